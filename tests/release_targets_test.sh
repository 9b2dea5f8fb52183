#!/usr/bin/env bash
# release/targets, the one list of release artifacts, and CMakePresets.json
# agree: every package preset makes an artifact of the list, and every
# artifact's preset exists, with a package preset of its name.
# Usage: release_targets_test.sh CMAKE SOURCE_DIR
set -euo pipefail
cmake=$1 source_dir=$2
# shellcheck source=release/targets.sh
source "$source_dir/release/targets.sh"
cd "$source_dir"
listed=$(release_targets | cut -d'|' -f1 | sort)
packaged=$("$cmake" --list-presets=package | sed -n 's/^ *"\(.*\)".*$/\1/p' | sort)
configured=$("$cmake" --list-presets=configure | sed -n 's/^ *"\(.*\)".*$/\1/p' | sort)
status=0
for preset in $packaged; do
  grep -qx "$preset" <<<"$listed" || { echo "package preset $preset makes no artifact of release/targets"; status=1; }
done
for preset in $listed; do
  grep -qx "$preset" <<<"$packaged" || { echo "release/targets names $preset, which is no package preset"; status=1; }
  grep -qx "$preset" <<<"$configured" || { echo "release/targets names $preset, which is no configure preset"; status=1; }
done
exit "$status"

#!/usr/bin/env bash
# release/targets, the one list of release artifacts, CMakePresets.json and
# the README's download table agree: every package preset makes an artifact
# of the list, and every artifact's preset exists, with a package preset of
# its name; every artifact has a row of the table, named for this version,
# and every package the table offers is an artifact.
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
version=$(sed -n 's/^project(sectorpack VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version found in CMakeLists.txt"; exit 1; }
artifacts=$(release_targets | cut -d'|' -f2 | sed "s/VERSION/$version/" | sort)
# The table's rows: | `FILE` | ... |, the build record and checksums aside.
offered=$(sed -n '/^## Download and install/,/^## /p' README.md | sed -n 's/^| `\([^`]*\)` |.*/\1/p' |
  grep -vE '\.buildinfo$|^SHA256SUMS$' | sort)
for file in $artifacts; do
  grep -qxF "$file" <<<"$offered" || { echo "the README's download table has no row for $file"; status=1; }
done
for file in $offered; do
  grep -qxF "$file" <<<"$artifacts" || { echo "the README's download table offers $file, which release/targets does not make"; status=1; }
done
exit "$status"

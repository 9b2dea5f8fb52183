#!/usr/bin/env bash
# release/run outside a git checkout (a source tarball) and without
# SOURCE_DATE_EPOCH stops at once, with one line that says what to set,
# before it builds anything.
# Usage: release_date_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/release"
cp "$source_dir/release/run" "$scratch/release/"
cp "$source_dir/CMakeLists.txt" "$scratch/"
status=0
output=$(cd "$scratch" && env -u SOURCE_DATE_EPOCH GIT_CEILING_DIRECTORIES="$scratch/.." bash release/run 2>&1) || status=$?
expected="release/run: not a git checkout: set SOURCE_DATE_EPOCH to the release's time (seconds since 1970)"
[ "$status" = 1 ] || { echo "status $status, not 1"; exit 1; }
[ "$output" = "$expected" ] || { printf 'printed:\n%s\n' "$output"; exit 1; }
[ ! -e "$scratch/dist" ] || { echo "it made dist/"; exit 1; }

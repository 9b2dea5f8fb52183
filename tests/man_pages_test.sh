#!/usr/bin/env bash
# Renders every man page with all of groff's warnings on; any output fails.
# Without groff it says so and exits with 77, which CTest counts as skipped.
# Each page is dated with the date of the CHANGELOG's newest heading.
# Usage: man_pages_test.sh GROFF DOC_DIR CHANGELOG
set -u
groff=$1 doc_dir=$2 changelog=$3
release_date=$(sed -n 's/^## [0-9.]* (\([0-9-]*\))$/\1/p' "$changelog" | head -n 1)
if ! command -v "$groff" >/dev/null; then
  echo "skipped: groff is not installed (Debian: groff-base)"
  exit 77
fi
status=0
for page in "$doc_dir"/*.1; do
  # As man shows the page on Linux, and as the Windows ZIP renders it.
  warnings=$("$groff" -man -t -ww -z "$page" 2>&1; "$groff" -man -t -ww -z -rW1 "$page" 2>&1)
  date=$(sed -n 's/^\.TH [^ ]* [^ ]* \([^ ]*\) .*/\1/p' "$page")
  if [ "$date" != "$release_date" ]; then
    echo "$page: dated $date, not $release_date as the CHANGELOG's newest version"
    status=1
  fi
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
done
exit "$status"

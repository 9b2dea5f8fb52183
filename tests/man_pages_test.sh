#!/usr/bin/env bash
# Renders every man page with all of groff's warnings on; any output fails.
# Without groff it says so and exits with 77, which CTest counts as skipped.
# Usage: man_pages_test.sh GROFF DOC_DIR
set -u
groff=$1 doc_dir=$2
if ! command -v "$groff" >/dev/null; then
  echo "skipped: groff is not installed (Debian: groff-base)"
  exit 77
fi
status=0
for page in "$doc_dir"/*.1; do
  warnings=$("$groff" -man -t -ww -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
done
exit "$status"

#!/usr/bin/env bash
# Every message the commands can print is in the README's tables and in the
# README for Windows, as the code words it: each message format named in
# src/, with NAME for the usage line's command and PATH for a path. The man
# pages list it too, its words before the path in bold.
# Usage: messages_documented_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
mapfile -t formats < <(grep -hoE 'constexpr const char\* [A-Z_]+ = "[^"]*%s[^"]*"' \
  "$source_dir"/src/*.cpp "$source_dir"/src/*.hpp | sed 's/^[^"]*"//; s/\\n"$//' | sort -u)
[ "${#formats[@]}" -gt 0 ] || { echo "no message formats found in src/"; exit 1; }
status=0
for format in "${formats[@]}"; do
  if [[ $format == usage:* ]]; then message=${format//%s/NAME}; else message=${format//%s/PATH}; fi
  for readme in README.md doc/README-windows.md; do
    if ! grep -qF "\`$message\`" "$source_dir/$readme"; then
      echo "$readme does not list: $message"
      status=1
    fi
  done
  # grep reads the pages itself: grep -q after a pipe would end the pipe's
  # writer early, and pipefail would take that for no match.
  if ! grep -qF ".BI \"${format%%%s*}\"" "$source_dir"/doc/*.1; then
    echo "no man page lists: $message"
    status=1
  fi
done
exit "$status"

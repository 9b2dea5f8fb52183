#!/usr/bin/env bash
# Every message the commands can print is in a man page, the reference, its
# words before the path in bold, and in the README for Windows as the code
# words it, with NAME for the usage line's command and PATH for a path
# (but a line that names --devices, or a station's: Windows lists no
# disks and flashes none): each format
# in src/messages.hpp, the one place a message can be made. Every string in
# that header is a message, so none can escape the check by how it is
# written; and no other file in src/ may print a failure with a format of
# its own. Every reason line's fact, each string in src/reasons.hpp, is in
# a man page beside its message: each of its words between the values it
# is filled with, on a line that shows a "reason: " line.
# Usage: messages_documented_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
mapfile -t formats < <(grep -oE '"[^"]*"' "$source_dir/src/messages.hpp" | sed 's/^"//; s/\\n"$//; s/"$//' | sort -u)
[ "${#formats[@]}" -gt 0 ] || { echo "no message formats found in src/messages.hpp"; exit 1; }
status=0
for format in "${formats[@]}"; do
  if [[ $format == usage:* ]]; then message=${format//%s/NAME}; else message=${format//%s/PATH}; fi
  if [[ $format != *--devices* && $format != "card already in: "* ]] && ! grep -qF "\`$message\`" "$source_dir/doc/README-windows.md"; then
    echo "doc/README-windows.md does not list: $message"
    status=1
  fi
  # grep reads the pages itself: grep -q after a pipe would end the pipe's
  # writer early, and pipefail would take that for no match.
  if ! grep -qF ".BI \"${format%%%s*}\"" "$source_dir"/doc/*.1; then
    echo "no man page lists: $message"
    status=1
  fi
done
for format in "${formats[@]}"; do
  [[ $format == *%s* ]] || { echo "src/messages.hpp: not a message with one %s: $format"; status=1; }
done
# The man pages' lines that show a reason line, as they read: \- is -.
reason_lines=$(grep -h 'reason: ' "$source_dir"/doc/*.1 | sed 's/\\-/-/g')
mapfile -t facts < <(grep -oE '"[^"]*"' "$source_dir/src/reasons.hpp" | sed 's/^"//; s/"$//' | sort -u)
[ "${#facts[@]}" -gt 0 ] || { echo "no reasons found in src/reasons.hpp"; status=1; }
for fact in "${facts[@]}"; do
  mapfile -t words < <(sed 's/%llu/\n/g; s/%s/\n/g' <<<"$fact")
  for piece in "${words[@]}"; do
    piece=${piece#[ ;:,]} piece=${piece%[ ;:,]}
    [ -z "$piece" ] || grep -qF -- "$piece" <<<"$reason_lines" ||
      { echo "no man page shows the reason: $fact (lacks: $piece)"; status=1; }
  done
done
# Each rule of what is no raw binary is in the manual's list, the one
# reference every other page points at, by the name the code gives it.
mapfile -t rules < <(sed -n '/RULES{{/,/^}};/p' "$source_dir/src/first_bytes.hpp" | grep -oE '"[^"]+"' | tr -d '"')
[ "${#rules[@]}" -gt 0 ] || { echo "src/first_bytes.hpp: no rules found where this test looks"; status=1; }
refused=$(sed -n '/^\.SS What is refused as input/,/^\.SH /p' "$source_dir/doc/sectorpack.1")
for rule in "${rules[@]}"; do
  grep -qxF ".B \"$rule\"" <<<"$refused" || { echo "sectorpack.1's list of what is refused lacks: $rule"; status=1; }
done
# A failure is printed only through fail(), which takes a message from the
# header; the one other line is the report of a lost standard output.
if grep -nE '"[^"]*(can.t|usage:|too large|too small|is in use|not an image|differs)[^"]*"' \
  "$source_dir"/src/*.cpp "$source_dir"/src/*.hpp | grep -vE "^$source_dir/src/(messages|reasons).hpp:"; then
  echo "message text outside src/messages.hpp (above)"
  status=1
fi
exit "$status"

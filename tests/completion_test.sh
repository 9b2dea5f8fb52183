#!/usr/bin/env bash
# The shell completion, sourced by a bash that has no bash-completion
# package loaded: a partial option completes to the command's option, an
# operand to file names, and where a command takes a disk, to the whole
# disks the system lists (a loop device of the test's own, with root).
# Usage: completion_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
# shellcheck source=tests/shell_support.sh
source "$source_dir/tests/shell_support.sh"
scratch=$(mktemp -d)
loop=
cleanup() {
  [ -z "$loop" ] || losetup -d "$loop"
  rm -rf "$scratch"
}
trap cleanup EXIT

# What completing WORDS (the last being the one completed) offers, a
# line each, sorted.
completions() {
  (cd "$scratch" && bash --norc --noprofile -c '
    source "$1"; shift
    [ "$(complete -p "$1")" = "complete -o filenames -F _sectorpack_complete $1" ] || exit 1
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _sectorpack_complete
    printf "%s\n" "${COMPREPLY[@]}"' sh "$source_dir/completion/sectorpack.bash" "$@" | sort)
}

[ "$(completions sectorpack --wr)" = "--write-all" ] || fail "sectorpack --wr: $(completions sectorpack --wr)"
[ "$(completions sectorpack --cards --wait --count 8 --j)" = "--json" ] ||
  fail "a count taken for an operand: $(completions sectorpack --cards --wait --count 8 --j)"
[ "$(completions sectorpack --a)" = $'--any-device\n--as-is' ] || fail "sectorpack --a: $(completions sectorpack --a)"
[ "$(completions sectorinfo --d)" = "--devices" ] || fail "sectorinfo --d: $(completions sectorinfo --d)"
[ "$(completions sectorinfo --as)" = "" ] || fail "sectorinfo offers sectorpack's option"
touch "$scratch/fw.bin" "$scratch/fw.img" "$scratch/--write-all.bin"
[ "$(completions sectorpack fw.bin fw)" = $'fw.bin\nfw.img' ] || fail "an output: $(completions sectorpack fw.bin fw)"
# After the first operand, and after --, what begins with - is a file name.
[ "$(completions sectorpack fw.bin --wr)" = "--write-all.bin" ] || fail "an option offered after an operand"
[ "$(completions sectorpack -- --wr)" = "--write-all.bin" ] || fail "an option offered after --"

if [ "$(id -u)" != 0 ] || ! command -v losetup >/dev/null; then
  echo "skipped the disks: a loop device of the test's own needs root and losetup"
  exit 77
fi
truncate -s 1M "$scratch/card.raw"
loop=$(losetup --find --show "$scratch/card.raw")
completions sectorpack fw.bin "$loop" | grep -qx "$loop" || fail "the loop device is not offered as an output"
completions sectorinfo "$loop" | grep -qx "$loop" || fail "the loop device is not offered as an image"
# Other nodes may begin with its name (/dev/loop1 and /dev/loop10).
[ "$(completions sectorpack "$loop" | grep -cx "$loop")" = 1 ] || fail "a disk offered as bin-file is offered once, as a file"
[ "$(completions sectorpack fw.bin "$loop" | grep -cx "$loop")" = 1 ] || fail "a disk offered as an output is offered once"
echo "passed"

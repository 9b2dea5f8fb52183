# Sourced by the shell tests: what they share.

# Ends the test with its reason.
fail() {
  echo "FAIL: $*"
  exit 1
}

# Succeeds when the command given fails: `fails CMD || fail WHY` reads as
# the expectation, and holds under set -e.
fails() {
  ! "$@"
}

# Prints the image that the packer must write for the binary FILE, built
# from the documented layout rather than from the code under test.
expected_image() {
  local size sectors
  size=$(stat -c %s "$1")
  sectors=$(((size + 511) / 512))
  printf '\032\377'
  printf "\\$(printf %03o $((sectors & 255)))\\$(printf %03o $((sectors >> 8)))"
  printf '\125\125\125\125\125\125\125\125\377\377\377\377'
  cat "$1"
  head -c $((sectors * 512 - size)) /dev/zero
}

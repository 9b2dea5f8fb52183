#!/usr/bin/env bash
# Each command carries only what it calls: the packer no disk listing, the
# checker no flash, no output rules and no first-bytes rules, as nm shows
# their symbols. Without nm the test says so and counts as skipped.
# Usage: commands_carry_test.sh NM SECTORPACK SECTORINFO
set -euo pipefail
nm_command=$1 packer=$2 checker=$3
command -v "$nm_command" >/dev/null || { echo "no nm"; exit 77; }
status=0
# Prints the symbols of `command` that match `pattern`; fails when there are none.
symbols() { "$nm_command" -C "$1" | grep -E "$2"; }
if symbols "$packer" 'disk_listing::|list_disks'; then
  echo "sectorpack carries the disk listing (above)"
  status=1
fi
if symbols "$checker" 'flash::|output_rules::|first_bytes::'; then
  echo "sectorinfo carries the flash, the output rules or the first-bytes rules (above)"
  status=1
fi
# The check itself finds what a command does call.
symbols "$checker" 'disk_listing::' >/dev/null || { echo "no disk listing found in sectorinfo"; status=1; }
symbols "$packer" 'flash::' >/dev/null || { echo "no flash found in sectorpack"; status=1; }
exit "$status"

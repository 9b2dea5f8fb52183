#!/usr/bin/env bash
# The README for Windows's batch checks, run by cmd under Wine on a pack
# that fails: each way it shows catches the failure (the exit is taken),
# and `if errorlevel 1`, which it warns against, lets it pass unseen.
# Usage: windows_batch_test.sh WINE_RUN SECTORPACK_EXE README
set -euo pipefail
wine_run=$(realpath "$1") sectorpack_exe=$2 readme=$(realpath "$3")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$sectorpack_exe" "$scratch/sectorpack.exe"
cd "$scratch"

# Runs the batch lines given, after a pack of a missing binary, with a
# marker line after them; prints what cmd printed.
run_batch() {
  { printf '@echo off\n'; cat; printf 'echo passed unseen\n'; } | sed 's/$/\r/' >check.bat
  "$wine_run" cmd /c check.bat 2>/dev/null || true
}

# The README's ways: in its bat block that exits on a failure, separated by
# empty lines.
block=$(awk '/^```bat/ { inside = 1; text = ""; next }
  inside && /^```/ { inside = 0; if (text ~ /exit \/b/) { printf "%s", text; exit } next }
  inside { text = text $0 "\n" }' "$readme")
[ -n "$block" ] || { echo "the README for Windows has no bat block"; exit 1; }
ways=0 status=0
while IFS= read -r -d '' way; do
  [ -n "${way//[[:space:]]/}" ] || continue
  ways=$((ways + 1))
  output=$(sed 's/firmware\.bin/missing.bin/g' <<<"$way" | run_batch)
  if [[ $output == *"passed unseen"* ]] || [[ $output != *"can't open file: missing.bin"* ]]; then
    printf 'this way lets a failed pack pass:\n%s\ncmd printed:\n%s\n' "$way" "$output"
    status=1
  fi
done < <(awk 'BEGIN { RS = ""; ORS = "\0" } { print }' <<<"$block")
[ "$ways" -ge 2 ] || { echo "the README for Windows shows $ways ways, not 2"; exit 1; }

output=$(printf 'sectorpack.exe missing.bin out.img\nif errorlevel 1 exit /b 1\n' | run_batch)
if [[ $output != *"passed unseen"* ]]; then
  printf 'if errorlevel 1 caught the failure, as the README says it does not:\n%s\n' "$output"
  status=1
fi
exit "$status"

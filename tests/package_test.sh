#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and packs a real
# input with the commands found there.
# Usage: package_test.sh CPACK BUILD_DIR INPUT
set -eu
cpack=$1 build_dir=$2 input=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/package" >/dev/null
packages=("$scratch"/package/*.deb)
[ "${#packages[@]}" -eq 1 ] || { echo "expected one package, found: ${packages[*]}"; exit 1; }
dpkg -x "${packages[0]}" "$scratch/root"

for page in sectorpack sectorinfo; do
  test -s "$scratch/root/usr/share/man/man1/$page.1.gz" || { echo "no $page page in the package"; exit 1; }
done
"$scratch/root/usr/bin/sectorpack" "$input" "$scratch/out.img"
expected_size=$(( 16 + ($(stat -c %s "$input") + 511) / 512 * 512 ))
[ "$(stat -c %s "$scratch/out.img")" -eq "$expected_size" ] || { echo "image of the wrong size"; exit 1; }
# The input fits in one sector, so the count reads 1.
cmp -n 16 "$scratch/out.img" <(printf '\032\377\001\000\125\125\125\125\125\125\125\125\377\377\377\377') \
  || { echo "wrong header"; exit 1; }
cmp -i 0:16 -n "$(stat -c %s "$input")" "$input" "$scratch/out.img" || { echo "payload differs"; exit 1; }
"$scratch/root/usr/bin/sectorinfo" "$scratch/out.img" "$input" >/dev/null || { echo "sectorinfo refused the image"; exit 1; }
echo "package installs a working sectorpack and sectorinfo"

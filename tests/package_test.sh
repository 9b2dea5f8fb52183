#!/usr/bin/env bash
# Builds the package cpack is configured for (a .deb, a static build's
# tarball, or on Windows a ZIP) under umask 077, unpacks it into a scratch
# folder and packs a real input with the commands found there, run through
# EMULATOR when given (Wine for the ZIP, qemu for another architecture).
# Whatever the umask, folders must be 0755 and files 0644 or 0755. A
# tarball must also hold static commands and a CMake package that a
# consumer finds where it was unpacked. With PACKAGE_POLICY_CHECKS=1 in the
# environment, the .deb's commands must load the C library alone and the
# package depend on libc6 alone, and it must pass lintian with no error or
# warning, and its commands hardening-check.
# Usage: package_test.sh CPACK BUILD_DIR INPUT [EMULATOR...]
set -eu
shopt -s nullglob
cpack=$1 build_dir=$2 input=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=tests/shell_support.sh
source "$(dirname "$0")/shell_support.sh"

(umask 077 && "$cpack" --config "$build_dir/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
packages=("$scratch"/package/*.deb "$scratch"/package/*.zip "$scratch"/package/*.tar.gz)
[ "${#packages[@]}" -eq 1 ] || fail "expected one package, found: ${packages[*]}"
package=${packages[0]}
# Its name is one of release/targets' files.
# shellcheck source=release/targets.sh
source "$(dirname "$0")/../release/targets.sh"
named=0
while IFS='|' read -r _ file _ _ _ _ _; do
  pattern=${file//./\\.}
  if [[ $(basename "$package") =~ ^${pattern//VERSION/[0-9]+\\.[0-9]+\\.[0-9]+}$ ]]; then named=1; fi
done < <(release_targets)
((named)) || fail "unexpected name: $(basename "$package")"
mkdir "$scratch/root"
case "$package" in
  *.deb)
    dpkg -x "$package" "$scratch/root"
    commands=$scratch/root/usr/bin suffix=
    expected_files=(usr/share/man/man1/sectorpack.1.gz usr/share/man/man1/sectorinfo.1.gz
      usr/share/doc/sectorpack/examples/Makefile usr/share/bash-completion/completions/{sectorpack,sectorinfo})
    docs=$scratch/root/usr/share
    modes=$(dpkg-deb --fsys-tarfile "$package" | tar -tvf -)
    ;;
  *.tar.gz)
    tar -xzf "$package" -C "$scratch/root"
    name=$(basename "$package" .tar.gz)
    commands=$scratch/root/$name/bin suffix=
    expected_files=("$name"/share/man/man1/{sectorpack,sectorinfo}.1.gz
      "$name"/share/doc/sectorpack/{README.md,LICENSE,CHANGELOG.md,examples/Makefile}
      "$name"/share/bash-completion/completions/{sectorpack,sectorinfo}
      "$name"/lib/cmake/sectorpack/sectorpackConfig.cmake)
    docs=$scratch/root/$name/share
    modes=$(tar -tvzf "$package")
    ;;
  *.zip)
    (cd "$scratch/root" && cmake -E tar xf "$package")
    name=$(basename "$package" .zip)
    commands=$scratch/root/$name suffix=.exe
    expected_files=("$name"/{sectorpack.exe,sectorinfo.exe,README.md,LICENSE,CHANGELOG.md,sectorpack.1.txt,sectorinfo.1.txt})
    ;;
esac
# Where the README says the .deb puts the CMake package is where it does.
if [[ $package == *.deb ]]; then
  readme=${SECTORPACK_README:?the README to check against}
  dirs=$(grep -oE 'sectorpack_DIR=/usr/[^ `]+' "$readme" | cut -d= -f2 | sort -u)
  [ -n "$dirs" ] || fail "the README gives no sectorpack_DIR for the Debian package"
  for dir in $dirs; do
    test -f "$scratch/root$dir/sectorpackConfig.cmake" || fail "the README's sectorpack_DIR=$dir is not where the .deb puts the package"
  done
fi
for file in "${expected_files[@]}"; do
  test -s "$scratch/root/$file" || fail "no $file in the package"
done
if [ -n "${modes:-}" ]; then
  ! grep -vE '^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x) ' <<<"$modes" || fail "entries with other modes than 0755 and 0644"
fi
if [ "${PACKAGE_POLICY_CHECKS:-0}" = 1 ]; then
  for tool in dpkg-shlibdeps file lintian hardening-check; do
    command -v "$tool" >/dev/null || fail "no $tool: apt-get install dpkg-dev file lintian devscripts"
  done
  # The packaged commands load the C library alone: nothing of the C++
  # runtime, whose loading costs more than a small run. The dynamic loader,
  # which loads every program, may be named too (arm64's holds the stack
  # protector's guard).
  for command in "$commands"/*; do
    loader=$(readelf -l "$command" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')
    needed=$(readelf -d "$command" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | grep -vxF "$(basename "$loader")")
    [ "$needed" = libc.so.6 ] || fail "$(basename "$command") loads more than the C library: $needed"
  done
  depends=$(dpkg-deb -f "$package" Depends)
  [[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "the package depends on more than libc6: $depends"
  # The C library it asks for is the one its commands need: the newest
  # symbol version they name (dpkg-shlibdeps's finding, or a cross build's
  # stated dependency).
  newest=$(for command in "$commands"/*; do readelf -V "$command"; done | grep -o 'GLIBC_[0-9.]*' |
    sed 's/^GLIBC_//' | sort -uV | tail -n 1)
  [ "$depends" = "libc6 (>= $newest)" ] || fail "the package depends on $depends; its commands need GLIBC_$newest"
  # lintian leaves files in the temporary folder: one of the test's own.
  mkdir "$scratch/lintian-tmp"
  TMPDIR=$scratch/lintian-tmp lintian --fail-on error,warning "$package" || fail "lintian found errors or warnings"
  # Exactly as DEVELOPERS.md tells to run it, on the unpacked commands, and
  # each line of its report is one DEVELOPERS.md shows. Debian 13's
  # hardening-check also checks branch protection, which it finds in no
  # amd64 program, and has an option to leave it out that Debian 12's lacks:
  # DEVELOPERS.md gives a command for each.
  developers=$(dirname "$0")/../DEVELOPERS.md
  if hardening-check --help 2>&1 | grep -q -- --nobranchprotection; then
    check=$(grep -m1 '^hardening-check .*--nobranchprotection' "$developers")
  else
    check=$(grep '^hardening-check ' "$developers" | grep -m1 -v -- --nobranchprotection)
  fi || fail "DEVELOPERS.md gives no hardening-check command for this release"
  check=${check%%#*}
  read -r -a words <<<"${check//\/usr\/bin\//$commands/}"
  report=$("${words[@]}") || { echo "$report"; fail "hardening-check failed"; }
  while IFS= read -r line; do
    [[ $line == " "* ]] || continue
    grep -qxF -- "$line" "$developers" || fail "DEVELOPERS.md does not show this line of hardening-check's report: $line"
  done <<<"$report"
fi
# A tarball's commands load nothing, so they run on any Linux of their
# architecture, whatever its C library; and the CMake package is found where
# the tarball was unpacked.
if [[ $package == *.tar.gz ]]; then
  for command in "$commands"/*; do
    ! readelf -l "$command" | grep -q INTERP || fail "$(basename "$command") is not static"
  done
  mkdir "$scratch/consumer"
  cat >"$scratch/consumer/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(consumer NONE)
find_package(sectorpack 1 REQUIRED)
get_target_property(packer sectorpack::sectorpack IMPORTED_LOCATION_RELEASE)
message(STATUS "packer: ${packer}")
EOF
  "$(dirname "$cpack")/cmake" -S "$scratch/consumer" -B "$scratch/consumer/build" \
    -DCMAKE_PREFIX_PATH="$scratch/root/$name" >"$scratch/consumer.log" 2>&1 \
    || { cat "$scratch/consumer.log"; fail "a consumer does not find the CMake package"; }
  grep -qF "packer: $commands/sectorpack" "$scratch/consumer.log" \
    || { cat "$scratch/consumer.log"; fail "the CMake package names another sectorpack"; }
fi
# A Windows build must run on its own: no DLL of the toolchain's runtime.
# Its README and manuals are for Windows: no apt-get or /dev, and plain
# ASCII text that copies as typed (no hyphen character splitting a word).
if [ "$suffix" = .exe ]; then
  ! grep -nE 'apt-get|/dev/' "$scratch/root/$name/README.md" || fail "the README is not for Windows"
  ! LC_ALL=C grep -n '[^[:print:][:space:]]' "$scratch/root/$name"/*.txt || fail "a manual is not plain ASCII"
  # The manuals are rendered for Windows: what holds on Linux only is left out.
  for manual in "$scratch/root/$name"/*.txt; do
    grep -q 'rendered for Windows' "$manual" || fail "$(basename "$manual") does not say it is for Windows"
    ! grep -nE '/dev|O_EXCL|lsblk' "$manual" || fail "$(basename "$manual") speaks of Linux's devices"
  done
  for exe in "$commands"/*.exe; do
    ! x86_64-w64-mingw32-objdump -p "$exe" | grep -iE 'DLL Name: *(libstdc|libgcc|libwinpthread)' \
      || fail "$(basename "$exe") needs a DLL of the toolchain"
  done
fi

# The Makefile rules, as installed and as copied from the rendered manual,
# indentation and all, make and check an image with the commands installed,
# where they run without an emulator.
if [ -n "${docs:-}" ] && (($# == 0)) && command -v make >/dev/null && command -v groff >/dev/null; then
  mkdir "$scratch/make"
  cp "$input" "$scratch/make/fw.bin"
  gzip -dc "$docs/man/man1/sectorpack.1.gz" | groff -man -Tascii -P-cbou 2>/dev/null \
    | sed -n '/^ *\.DELETE_ON_ERROR:/,/%\.img: %\.bin/p' >"$scratch/make/copied.mk"
  [ "$(wc -l <"$scratch/make/copied.mk")" = 2 ] || fail "the manual's Makefile rules are not where this test looks"
  for makefile in "$docs/doc/sectorpack/examples/Makefile" "$scratch/make/copied.mk"; do
    rm -f "$scratch/make/fw.img"
    PATH=$commands:$PATH make -s -C "$scratch/make" -f "$makefile" fw.img >/dev/null \
      || fail "make with $(basename "$makefile") failed"
    cmp <(expected_image "$input") "$scratch/make/fw.img" || fail "$(basename "$makefile") made a wrong image"
  done
fi

"$@" "$commands/sectorpack$suffix" "$input" "$scratch/out.img" || fail "sectorpack failed"
cmp <(expected_image "$input") "$scratch/out.img" || fail "wrong image"
"$@" "$commands/sectorinfo$suffix" "$scratch/out.img" "$input" >/dev/null || fail "sectorinfo refused the image"
echo "$(basename "$package") installs a working sectorpack and sectorinfo"

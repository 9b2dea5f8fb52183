#!/usr/bin/env bash
# What a newcomer and a user get on machines that have nothing yet, in
# minimal Debian systems made from the archive (mmdebstrap --variant=minbase)
# with this machine's /proc, /sys and /dev bind-mounted. Needs root.
#   Debian 12 and 13: the README's set-up line, as written, before anything
#     else; the release's .deb installs with the README's line, and its
#     commands pack and check an image; then the README's two commands,
#     taken from the README itself, pass with every test run and none
#     skipped; then the installed
#     CMake package builds the consumer project. On 13, the README's Debian
#     package block passes too, as written, with that release's lintian and
#     hardening-check, and its cppcheck, newer than 12's.
#   Each file where release/targets sends it ("fresh"): the .deb above; the
#     arm64 .deb in a fresh Debian 12 arm64 system, whose programs
#     qemu-user-static runs through binfmt_misc: installed with the README's
#     line, it packs and checks an image, its manual renders, it flashes a
#     loop device checked from the device, and a consumer project's
#     find_package finds its CMake package; the
#     "root" tarball packs and checks a byte-exact image on Debian 11 and in
#     a root that holds nothing but it (no C library, no shell); each
#     "emulated" one does the same under its emulator with an empty folder
#     as its library root, then flashes a loop device larger than 4 GiB,
#     checked from the device.
#   The README's download lines as written, from a fresh home folder: the
#     checksum check in DIST and the tarball's block; the .deb's line above.
# Usage: fresh_roots_test.sh SOURCE_DIR DIST_DIR
set -euo pipefail
# A loop device over FILE, taken under the lock on /sys/block that the
# test programs sharing every disk hold while they run: a station test's
# empty slots are loop devices left unbound, which losetup --find would
# take.
find_loop_device() { flock /sys/block losetup --find --show "$1"; }
source_dir=$(realpath "$1") dist=$(realpath "$2")
readme=$source_dir/README.md
# The version of the release under test, as its record of what built it says.
version=$(sed -n 's/^Version: //p' "$dist"/sectorpack-*.buildinfo)
scratch=$(mktemp -d /var/tmp/sectorpack-roots.XXXXXX)
step() { printf '\n== %s (at %d s)\n' "$*" "$SECONDS"; }
# shellcheck source=tests/shell_support.sh
source "$source_dir/tests/shell_support.sh"

# The systems made side by side, by the name of the file their output goes to.
declare -A root_pids=()
# The roots' bind mounts go before anything is removed, and nothing is
# removed while one is left: under them lies this machine's /dev.
cleanup() {
  local root pid
  for pid in "${root_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  for root in "$scratch"/*/; do
    if mountpoint -q "$root"; then umount -R "$root" || umount -R -l "$root"; fi
  done
  # No grep -q after a pipe: under pipefail, findmnt cut short by it would
  # read as nothing mounted.
  if grep -q "^$scratch" <<<"$(findmnt -rn -o TARGET)"; then
    echo "left $scratch in place: something is still mounted under it"
  else
    rm -rf --one-file-system "$scratch"
  fi
}
trap cleanup EXIT

# The packages the roots download are kept on this machine between runs, a
# folder for each suite and architecture (SECTORPACK_ROOTS_CACHE, by
# default /var/cache/sectorpack-roots): a root is still made fresh, its
# packages installed anew, but what the archive gave last time is not
# fetched again. A missing or stale cache only costs time: apt takes a
# package from it only when the archive's checksum matches.
roots_cache=${SECTORPACK_ROOTS_CACHE:-/var/cache/sectorpack-roots}

# A fresh minimal system of SUITE at $scratch/NAME, for ARCH if given (else
# this machine's), and how long it took, or status 1 when the archive does
# not give it. The cache's packages go into its own apt cache first, and
# stay there for what is installed in it later (keep_downloads takes them
# back out).
make_root() {
  local suite=$1 name=$2 arch=${3:-$(dpkg --print-architecture)}
  local cache=$roots_cache/$suite-$arch start=$SECONDS
  mkdir -p "$cache"
  mmdebstrap --quiet --variant=minbase --arch="$arch" --skip=essential/unlink --skip=cleanup/apt/cache \
    --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
    --setup-hook="sync-in $cache /var/cache/apt/archives/" \
    "$suite" "$scratch/$name" >"$scratch/$name.log" 2>&1 || return
  echo "$name: made in $((SECONDS - start)) s"
}

# Makes the cache of SUITE and ARCH hold what the root NAME downloaded,
# and nothing older, under a lock: roots of one suite and architecture
# made side by side each have an apt cache of their own, and share only
# the packages, copied in and out.
keep_downloads() {
  local name=$1 suite=$2 arch=${3:-$(dpkg --print-architecture)}
  local cache=$roots_cache/$suite-$arch
  flock "$cache.lock" sh -c 'find "$1" -name "*.deb" -delete && cp "$2"/var/cache/apt/archives/*.deb "$1"/' \
    _ "$cache" "$scratch/$name" || echo "$name: its packages were not kept for the next run"
}

# Makes $scratch/NAME a system to chroot into: a mount of its own (so that
# the tests' mount namespaces can make it private), with this machine's
# /proc, /sys and /dev, whose mounts inside do not reach back out.
enter_root() {
  local root=$scratch/$1 dir
  mount --bind "$root" "$root"
  mount --make-private "$root"
  for dir in proc sys dev; do
    mount --rbind "/$dir" "$root/$dir"
    mount --make-rslave "$root/$dir"
  done
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

# Runs the shell COMMANDS as root in $scratch/NAME, in a clean environment
# as on a fresh machine; their output goes to $scratch/NAME-LOG.log, and
# how long they took to standard output.
in_root() {
  local name=$1 log=$2 commands=$3 start=$SECONDS
  chroot "$scratch/$name" /usr/bin/env -i HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    sh -ec "$commands" >"$scratch/$name-$log.log" 2>&1 \
    || { tail -n 40 "$scratch/$name-$log.log"; fail "$name: $log"; }
  echo "$name: $log took $((SECONDS - start)) s"
}

# The README's set-up line (the apt-get span of the sentence before its
# first sh block), run as written, and its two commands (that block's
# non-comment lines).
setup=$(awk '/^```sh/ { exit } { print }' "$readme" | tr '\n' ' ' | grep -o '`apt-get update [^`]*`' |
  head -n 1 | tr -d '`' | tr -s ' ')
[ -n "$setup" ] || fail "the README has no apt-get line before its first sh block"
mapfile -t commands < <(awk '/^```sh/ { inside = 1; next } inside && /^```/ { exit } inside && NF && !/^#/' "$readme")
[ "${#commands[@]}" = 2 ] || fail "the README's first sh block has ${#commands[@]} commands, not 2"
# The README's Debian package block: the sh block that runs the deb workflow.
deb_block=$(awk '/^```sh/ { inside = 1; text = ""; next }
  inside && /^```/ { inside = 0; if (text ~ /--preset deb/) { printf "%s", text; exit } next }
  inside { text = text $0 "\n" }' "$readme")
[[ $deb_block == *"apt-get install"*"--preset deb"* ]] \
  || fail "the README's Debian package block does not install what it needs before the deb workflow"

# Where release/targets sends each file: the .deb into the fresh Debian
# systems, one tarball into an empty root, and each emulated one under its
# emulator, as "TARBALL:EMULATOR".
# shellcheck source=release/targets.sh
source "$source_dir/release/targets.sh"
files=() emulated=()
while IFS='|' read -r _ file _ _ _ emulator fresh; do
  file=${file//VERSION/$version}
  files+=("$file")
  case $fresh in
    deb) deb=$file ;;
    deb-arm64) deb_arm64=$file ;;
    root) native_tarball=${file%.tar.gz} ;;
    emulated) emulated+=("${file%.tar.gz}:$emulator") ;;
  esac
done < <(release_targets)
# The README's install line for a .deb.
install_line() {
  grep -o "\`sudo apt-get install ./$1\`" "$readme" | head -n 1 | tr -d '\`'
}
deb_line=$(install_line "$deb")
[ -n "$deb_line" ] || fail "the README gives no install line for $deb"
for file in "${files[@]}"; do
  [ -f "$dist/$file" ] || fail "no $file in $dist"
done
expected_image "$source_dir/examples/hello.bin" >"$scratch/hello.expected"

# The arm64 .deb in a fresh Debian 12 arm64 system, whose programs
# qemu-user-static runs through binfmt_misc.
arm64_root() {
  step "Debian 12 arm64: the arm64 .deb in a fresh system, run by qemu-user through binfmt_misc"
  local name=debian-12-arm64 root=$scratch/debian-12-arm64 arm64_line card status=0
  [ -n "${deb_arm64:-}" ] || fail "release/targets sends no .deb to a fresh arm64 system"
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] \
    || fail "binfmt_misc does not run arm64 programs here (.ci/run registers qemu-user-static)"
  arm64_line=$(install_line "$deb_arm64")
  [ -n "$arm64_line" ] || fail "the README gives no install line for $deb_arm64"
  make_root bookworm "$name" arm64 || { cat "$scratch/$name.log"; fail "$name: mmdebstrap"; }
  enter_root "$name"
  mkdir "$root/tmp/consumer"
  cp "$dist/$deb_arm64" "$source_dir/examples/hello.bin" "$root/tmp/"
  cp "$source_dir/examples/hello.bin" "$root/tmp/consumer/payload.bin"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(consumer NONE)' \
    'find_package(sectorpack 1 REQUIRED)' 'sectorpack_add_image(file_image INPUT payload.bin VERIFY)' \
    >"$root/tmp/consumer/CMakeLists.txt"
  card=$(truncate -s 4M "$scratch/arm64-card" && find_loop_device "$scratch/arm64-card")
  (in_root "$name" deb "apt-get update -q
    apt-get install -y -q --no-install-recommends sudo man-db cmake ninja-build
    cd /tmp
    $arm64_line
    [ \"\$(dpkg --print-architecture)\" = arm64 ] && [ \"\$(uname -m)\" = aarch64 ]
    sectorpack /tmp/hello.bin /tmp/hello.img
    sectorinfo /tmp/hello.img /tmp/hello.bin
    man sectorpack | grep -q 'pack a raw binary into a boot image'
    sectorpack /tmp/hello.bin $card
    sectorinfo $card /tmp/hello.bin
    cmake -S /tmp/consumer -B /tmp/consumer/build -G Ninja
    cmake --build /tmp/consumer/build
    grep -q '/usr/bin/sectorpack ' /tmp/consumer/build/build.ninja") || status=$?
  losetup --detach "$card"
  [ "$status" = 0 ] || exit "$status"
  cmp "$root/tmp/hello.img" "$scratch/hello.expected" || fail "$name: the packaged packer wrote a wrong image"
  cmp "$root/tmp/consumer/build/file_image.img" "$scratch/hello.expected" || fail "$name: the consumer's image is wrong"
  keep_downloads "$name" bookworm arm64
  umount -R "$root" || umount -R -l "$root"
  echo "$name: the arm64 .deb installed with the README's line; it packed, flashed a loop device and checked; its manual and CMake package at work"
}

# Debian NUMBER (SUITE) on this machine's architecture: the .deb, the
# README's set-up line and commands, the consumer project; on 13 the Debian
# package block and cppcheck too.
native_root() {
  local number=$1 suite=$2 name=debian-$1 root=$scratch/debian-$1 summary
  step "Debian $number: the .deb in a fresh system, then the README's set-up line and commands"
  make_root "$suite" "$name" || { cat "$scratch/$name.log"; fail "$name: mmdebstrap"; }
  enter_root "$name"
  # The set-up line first, as a newcomer types it into a system that has
  # nothing yet, not even package lists.
  in_root "$name" setup "$setup"
  cp "$dist/$deb" "$source_dir/examples/hello.bin" "$root/tmp/"
  in_root "$name" deb "apt-get update -q
    apt-get install -y -q --no-install-recommends sudo
    cd /tmp
    $deb_line
    sectorpack /tmp/hello.bin /tmp/hello.img
    sectorinfo /tmp/hello.img /tmp/hello.bin"
  cmp "$root/tmp/hello.img" "$scratch/hello.expected" || fail "$name: the packaged packer wrote a wrong image"
  [[ $(dpkg-deb -f "$dist/$deb" Depends) =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "the .deb depends on more than libc6"

  # The working tree as it is, committed or not, without what it built.
  mkdir "$root/root/sectorpack"
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$root/root/sectorpack"
  in_root "$name" commands "cd /root/sectorpack
    ${commands[0]}
    ${commands[1]}"
  cmp "$root/root/sectorpack/hello.img" "$scratch/hello.expected" || fail "$name: the README's hello.img is wrong"
  summary=$(grep -E '^[0-9]+% tests passed' "$scratch/$name-commands.log" | tail -n 1)
  echo "$summary"
  [[ $summary == "100% tests passed, 0 tests failed out of "* ]] || fail "$name: not every test passed"
  ! grep -A 20 'The following tests did not run' "$scratch/$name-commands.log" || fail "$name: tests were skipped"

  # The firmware project finds the package the .deb installed.
  cp -r "$source_dir/tests/consumer" "$root/tmp/consumer"
  cp "$source_dir/examples/hello.bin" "$root/tmp/consumer/payload.bin"
  in_root "$name" consumer "cmake -S /tmp/consumer -B /tmp/consumer/build -G Ninja
    cmake --build /tmp/consumer/build
    grep -q '/usr/bin/sectorpack ' /tmp/consumer/build/build.ninja"
  cmp "$root/tmp/consumer/build/images/file.img" "$scratch/hello.expected" \
    || fail "$name: the consumer's image is wrong"

  if [ "$number" = 13 ]; then
    # On 13 alone: installing the packaging tools in a fresh system takes
    # minutes, and CI's host, Debian 12, runs the deb workflow already.
    step "Debian 13: the README's Debian package block, as written, with Debian 13's lintian and hardening-check"
    in_root "$name" deb-workflow "cd /root/sectorpack
      $deb_block"
    # Debian 13's cppcheck is newer than 12's and finds more; clang-tidy
    # and clang-format are the same version 19 on both, and run on the host.
    step "Debian 13: cppcheck"
    in_root "$name" static-checks "apt-get install -y -q --no-install-recommends cppcheck
      cd /root/sectorpack
      cmake --preset dev >/dev/null
      cmake --build --preset dev --target cppcheck"
  fi
  keep_downloads "$name" "$suite"
  # A test's helper may still hold the root's /dev for a moment (a FIFO's
  # writer that outlives its command by a second): detached lazily then.
  umount -R "$root" || umount -R -l "$root"
}

# The three systems depend on nothing each other makes: they are made side
# by side, each one's output kept apart and printed in order once all are
# done. Their tests that share the machine's disks take turns
# (tests/every_disk_main.cpp).
beside() {
  local out=$1
  shift
  "$@" >"$scratch/$out.out" 2>&1 &
  root_pids[$out]=$!
}
beside debian-12 native_root 12 bookworm
beside debian-13 native_root 13 trixie
beside debian-12-arm64 arm64_root
failed=()
for out in debian-12 debian-13 debian-12-arm64; do
  status=0
  wait "${root_pids[$out]}" || status=$?
  unset "root_pids[$out]"
  cat "$scratch/$out.out"
  [ "$status" = 0 ] || failed+=("$out")
done
((${#failed[@]} == 0)) || fail "${failed[*]} (above)"

step "the static tarballs where they are sent"
mkdir -p "$scratch/empty/in" "$scratch/no-libraries"
tar -xzf "$dist/$native_tarball.tar.gz" -C "$scratch/empty"
cp "$source_dir/examples/hello.bin" "$scratch/empty/in/"
chroot "$scratch/empty" "/$native_tarball/bin/sectorpack" /in/hello.bin /in/hello.img
chroot "$scratch/empty" "/$native_tarball/bin/sectorinfo" /in/hello.img /in/hello.bin
cmp "$scratch/empty/in/hello.img" "$scratch/hello.expected" || fail "the empty root: a wrong image"
echo "$native_tarball: packed and checked in a root that holds only the tarball"

# A loop device over a sparse file just over 4 GiB, past every 32-bit offset.
losetup_card() {
  truncate -s $(((4 << 30) + (1 << 20))) "$scratch/card"
  find_loop_device "$scratch/card"
}
for build in "${emulated[@]}"; do
  tarball=${build%%:*} emulator=${build#*:}
  arch=${tarball##*-}
  tar -xzf "$dist/$tarball.tar.gz" -C "$scratch"
  run_emulated() { $emulator -L "$scratch/no-libraries" "$scratch/$tarball/bin/$1" "${@:2}"; }
  run_emulated sectorpack "$source_dir/examples/hello.bin" "$scratch/$arch.img"
  run_emulated sectorinfo "$scratch/$arch.img" "$source_dir/examples/hello.bin"
  cmp "$scratch/$arch.img" "$scratch/hello.expected" || fail "$arch: a wrong image"
  card=$(losetup_card)
  status=0
  { run_emulated sectorpack "$source_dir/examples/hello.bin" "$card" &&
    run_emulated sectorinfo "$card" "$source_dir/examples/hello.bin"; } || status=$?
  losetup --detach "$card"
  rm "$scratch/card"
  [ "$status" = 0 ] || fail "$arch: flashing or checking a card larger than 4 GiB"
  echo "$arch: packed, flashed onto a card larger than 4 GiB and checked, under $emulator with no libraries"
done

if make_root bullseye debian-11; then
  mkdir "$scratch/debian-11/in"
  tar -xzf "$dist/$native_tarball.tar.gz" -C "$scratch/debian-11/opt"
  cp "$source_dir/examples/hello.bin" "$scratch/debian-11/in/"
  chroot "$scratch/debian-11" /bin/sh -ec "
    /opt/$native_tarball/bin/sectorpack /in/hello.bin /in/hello.img
    /opt/$native_tarball/bin/sectorinfo /in/hello.img /in/hello.bin"
  cmp "$scratch/debian-11/in/hello.img" "$scratch/hello.expected" || fail "Debian 11: a wrong image"
  keep_downloads debian-11 bullseye
  echo "Debian 11: packed and checked"
else
  echo "Debian 11 (bullseye) is not in the archive this machine reaches: skipped ($(tail -n 1 "$scratch/debian-11.log"))"
fi

step "the README's download lines, as written, from a fresh home folder"
checksums=$(grep -m1 '^sha256sum -c ' "$readme")
(cd "$dist" && bash -ec "$checksums") || fail "the README's checksum line fails"
tarball_block=$(awk '/^```sh/ { inside = 1; block = ""; next }
  inside && /^```/ { inside = 0; if (block ~ /tar -xzf/) { printf "%s", block; exit } next }
  inside { block = block $0 "\n" }' "$readme")
[ -n "$tarball_block" ] || fail "the README has no block that unpacks the tarball"
mkdir -p "$scratch/home" "$scratch/firmware"
cp -r "$source_dir/tests/consumer/." "$scratch/firmware"
cp "$source_dir/examples/hello.bin" "$scratch/firmware/payload.bin"
cp "$dist/$native_tarball.tar.gz" "$scratch/firmware/"
(cd "$scratch/firmware" && env -i HOME="$scratch/home" PATH=/usr/bin:/bin bash -ec "$tarball_block
  cmake --build build
  [ \"\$(command -v sectorpack)\" = \"\$HOME/.local/opt/$native_tarball/bin/sectorpack\" ]") \
  >"$scratch/tarball-block.log" 2>&1 || { tail -n 30 "$scratch/tarball-block.log"; fail "the README's tarball block"; }
cmp "$scratch/firmware/build/images/file.img" "$scratch/hello.expected" || fail "the tarball's consumer image is wrong"
echo "the README's checksum line and tarball block run as written"
step "done"

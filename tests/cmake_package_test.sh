#!/usr/bin/env bash
# The CMake package as a firmware project uses it, one scenario a run, so
# that CTest runs them side by side: `install` installs the build to a
# staging prefix and moves it to PREFIX (the package must be relocatable),
# as the fixture every other scenario needs; each other scenario builds the
# consumer project in tests/consumer/ against PREFIX in one way and checks
# the images byte for byte against what the layout says.
# Without Ninja a scenario says so and exits with 77, which CTest counts as
# skipped.
# Usage: cmake_package_test.sh SCENARIO CMAKE BUILD_DIR SOURCE_DIR PREFIX
#        cmake_package_test.sh --list   (the scenarios, one a line, as CTest
#                                        registers them; install first)
set -euo pipefail
scenarios=(install native-ninja native-make inputs-ninja inputs-make corrupt windows-rule
  mistakes special-outputs device-output alongside cross)
if [ "$1" = --list ]; then
  printf '%s\n' "${scenarios[@]}"
  exit 0
fi
scenario=$1 cmake=$2 build_dir=$3 source_dir=$4 prefix=$5
if [ "$scenario" = install ]; then
  rm -rf "$prefix" "$prefix.staged"
  "$cmake" --install "$build_dir" --prefix "$prefix.staged" >/dev/null
  mv "$prefix.staged" "$prefix"
  exit 0
fi
if ! command -v ninja >/dev/null; then
  echo "skipped: ninja is not installed (Debian: ninja-build)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=tests/shell_support.sh
source "$source_dir/tests/shell_support.sh"
package_dir=$(dirname "$(find "$prefix" -name sectorpackConfig.cmake)")

# A fresh copy of the consumer in $scratch/NAME, configured with ARGS.
configure() {
  local name=$1
  shift
  mkdir -p "$scratch/$name"
  cp -r "$source_dir/tests/consumer/." "$scratch/$name/src"
  head -c 1000 /dev/urandom >"$scratch/$name/src/payload.bin"
  "$cmake" -S "$scratch/$name/src" -B "$scratch/$name/build" "$@" >"$scratch/$name/configure.log" 2>&1
}

# Builds $scratch/NAME; its output is kept in build.log.
build() { "$cmake" --build "$scratch/$1/build" >"$scratch/$1/build.log" 2>&1; }

# Both images of $scratch/NAME are what the layout says for their binaries.
expect_images() {
  local dir=$scratch/$1
  objcopy -O binary "$dir/build/firmware" "$dir/firmware.raw"
  cmp <(expected_image "$dir/firmware.raw") "$dir/build/firmware_image.img" || fail "$1: wrong firmware image"
  cmp <(expected_image "$dir/firmware.raw") "$dir/build/late_image.img" || fail "$1: wrong late firmware image"
  cmp <(expected_image "$dir/src/payload.bin") "$dir/build/images/file.img" || fail "$1: wrong file image"
}

modified() { stat -c %.9Y "$@"; }

# Built natively with GENERATOR: right images, nothing packed again that
# did not change, and a failed pack that leaves no image that looks up to
# date.
scenario_native() {
  local generator=$1 name dir before firmware_before
  name=native-${generator// /-}
  configure "$name" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" || fail "$name: configure"
  build "$name" || { cat "$scratch/$name/build.log"; fail "$name: first build"; }
  expect_images "$name"
  ! grep -q '^sectors:' "$scratch/$name/build.log" || fail "$name: VERIFY printed the checker's report on success"
  dir=$scratch/$name
  printf '%s\n' "$dir/build/firmware_image.img" "$dir/build/images/file.img" | cmp - "$dir/build/image-paths.txt" \
    || fail "$name: SECTORPACK_IMAGE_FILE does not give the images' paths"

  before=$(modified "$dir/build/firmware_image.img" "$dir/build/images/file.img")
  build "$name" || fail "$name: second build"
  [ "$(modified "$dir/build/firmware_image.img" "$dir/build/images/file.img")" = "$before" ] \
    || fail "$name: a second build packed again"
  fails grep -q Packing "$dir/build.log" || fail "$name: a second build packed again"
  # An up-to-date build runs nothing, as the usual check of a clean build
  # expects: Ninja has no work to do, and Make runs no step.
  if [ "$generator" = Ninja ]; then
    grep -qx 'ninja: no work to do.' "$dir/build.log" || { cat "$dir/build.log"; fail "$name: an up-to-date build ran a step"; }
  else
    "$cmake" --build "$dir/build" -- VERBOSE=1 >"$dir/build.log" 2>&1 || fail "$name: verbose build"
    fails grep -q SECTORPACK_STEP "$dir/build.log" || { cat "$dir/build.log"; fail "$name: an up-to-date build ran a step"; }
  fi

  firmware_before=$(modified "$dir/build/firmware_image.img")
  printf 'more' >>"$dir/src/payload.bin"
  build "$name" || fail "$name: build after a change"
  expect_images "$name"
  [ "$(modified "$dir/build/firmware_image.img")" = "$firmware_before" ] \
    || fail "$name: the firmware image was packed again though its input did not change"

  # Too large for the count: the build fails, leaves no image, and fails again.
  truncate -s 33553921 "$dir/src/payload.bin"
  fails build "$name" || fail "$name: a too-large input did not fail the build"
  grep -q "file too large: " "$dir/build.log" || fail "$name: no message for the too-large input"
  # Only the step's temporary is removed: the old image is left as it was,
  # older than its input, so no build takes it as up to date.
  [ ! "$dir/build/images/file.img" -nt "$dir/src/payload.bin" ] || fail "$name: a failed pack left a new image"
  [ ! -e "$dir/build/images/file.img.partial" ] || fail "$name: a failed pack left its temporary"
  fails build "$name" || fail "$name: the build after a failed pack took the image as up to date"
}

# VERIFY: an image that does not hold its binary fails the build.
scenario_corrupt() {
configure corrupt -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCORRUPT_IMAGES=ON || fail "corrupt: configure"
fails build corrupt || fail "corrupt: VERIFY let a wrong image through"
grep -q "payload differs from " "$scratch/corrupt/build.log" || fail "corrupt: no message from the check"
grep -q "^sectors: " "$scratch/corrupt/build.log" || fail "corrupt: the checker's report was not shown"
[ ! -e "$scratch/corrupt/build/firmware_image.img" ] || fail "corrupt: a wrong image was left"
[ ! -e "$scratch/corrupt/build/firmware_image.img.partial" ] || fail "corrupt: a wrong image's temporary was left"
}

# The README for Windows gives a CMake rule of its own: run here with this
# machine's commands under Ninja, a failed pack fails the build and leaves
# no image, and a good one makes the right image.
scenario_windows_rule() {
local windows_rule
windows_rule=$(awk '/^```cmake/ { inside = 1; next } inside && /^```/ { exit } inside' "$source_dir/doc/README-windows.md")
[ -n "$windows_rule" ] || fail "the README for Windows has no CMake rule"
mkdir -p "$scratch/windows-rule"
{
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(windows_rule NONE)\n'
  sed -e "s|sectorpack.exe|$prefix/bin/sectorpack|; s|sectorinfo.exe|$prefix/bin/sectorinfo|" <<<"$windows_rule"
} >"$scratch/windows-rule/CMakeLists.txt"
truncate -s 33553921 "$scratch/windows-rule/firmware.bin"
"$cmake" -S "$scratch/windows-rule" -B "$scratch/windows-rule/build" -G Ninja >/dev/null || fail "windows rule: configure"
fails "$cmake" --build "$scratch/windows-rule/build" >/dev/null 2>&1 || fail "windows rule: a too-large input did not fail the build"
[ ! -e "$scratch/windows-rule/build/firmware.img" ] || fail "windows rule: a failed pack left an image"
head -c 1000 /dev/urandom >"$scratch/windows-rule/firmware.bin"
"$cmake" --build "$scratch/windows-rule/build" >/dev/null || fail "windows rule: build"
cmp <(expected_image "$scratch/windows-rule/firmware.bin") "$scratch/windows-rule/build/firmware.img" \
  || fail "windows rule: wrong image"
}

# A mistake in a call, or in find_package, fails when the build files are
# generated, with an error that names it. Each case is a CMakeLists.txt
# body after project(), and a part of the error it must give, with its
# lead-in (a mere status line with the same words does not count).
scenario_mistakes() {
local mistake_cases i dir
mistake_cases=(
  'find_package(sectorpack REQUIRED)
sectorpack_add_image(no_input OUTPUT no_input.img)'
  '(message): sectorpack_add_image(no_input): INPUT is required'
  'find_package(sectorpack REQUIRED)
sectorpack_add_image(misspelt INPUT payload.bin VERYFY)'
  '(message): sectorpack_add_image(misspelt): unexpected arguments: VERYFY'
  'find_package(sectorpack REQUIRED COMPONENTS nothing)'
  'Reason given by package: sectorpack has no component "nothing"'
  'find_package(sectorpack REQUIRED)
add_custom_target(not_a_program)
sectorpack_add_image(from_target INPUT not_a_program)'
  '(message): sectorpack_add_image(from_target): INPUT not_a_program is not an executable target'
  'find_package(sectorpack REQUIRED)
unset(CMAKE_OBJCOPY CACHE)
add_executable(elf_firmware IMPORTED)
sectorpack_add_image(from_elf INPUT elf_firmware)'
  '(message): sectorpack_add_image(from_elf): the toolchain has no objcopy (CMAKE_OBJCOPY) to make a raw binary of elf_firmware'
  'find_package(sectorpack REQUIRED)
sectorpack_add_image(folder_out INPUT payload.bin OUTPUT images/)'
  '(message): sectorpack_add_image(folder_out): OUTPUT images/ names a folder'
)
for ((i = 0; i < ${#mistake_cases[@]}; i += 2)); do
  dir=$scratch/mistake-$i
  mkdir -p "$dir"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(mistake NONE)\n%s\n' "${mistake_cases[i]}" >"$dir/CMakeLists.txt"
  touch "$dir/payload.bin"
  fails "$cmake" -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix" >"$dir/configure.log" 2>&1 \
    || fail "a mistake passed the generation of the build files: ${mistake_cases[i]}"
  grep -qF "${mistake_cases[i + 1]}" <<<"$(tr -s ' \n' ' ' <"$dir/configure.log")" \
    || { cat "$dir/configure.log"; fail "no message naming the mistake: ${mistake_cases[i + 1]}"; }
done
}

# Only image files are removed or replaced. An existing OUTPUT that is no
# image file (a FIFO; as root, a block device node) fails the build and is
# left as it was.
scenario_special_outputs() {
local special_outputs node kind
mkdir "$scratch/nodes"
mkfifo "$scratch/nodes/fifo"
special_outputs=(fifo)
if [ "$(id -u)" = 0 ]; then
  mknod "$scratch/nodes/card" b 7 250
  special_outputs+=(card)
else
  echo "skipped the block device node as OUTPUT: making one needs root"
fi
for node in "${special_outputs[@]}"; do
  kind=$(stat -c %F "$scratch/nodes/$node")
  configure "$node" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DIMAGE_OUTPUT="$scratch/nodes/$node" \
    || fail "$node: configure"
  fails build "$node" || fail "$node: a build over a $kind succeeded"
  grep -q "not an image file, left as it is: $scratch/nodes/$node " "$scratch/$node/build.log" \
    || { cat "$scratch/$node/build.log"; fail "$node: no message for the $kind"; }
  [ "$(stat -c %F "$scratch/nodes/$node")" = "$kind" ] || fail "$node: the $kind at OUTPUT was replaced"
done
}

# An OUTPUT among the device nodes fails when the build files are
# generated. Tried in a private /dev (its own mount namespace), so that a
# fault would destroy a node of the test's own, not one of this machine's.
scenario_device_output() {
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  configure device-setup -G Ninja -DCMAKE_PREFIX_PATH="$prefix" || fail "device-setup: configure"
  fails unshare -m --propagation private bash -c '
    set -eu
    mount -t tmpfs private-dev /dev
    mknod -m 666 /dev/null c 1 3
    mknod /dev/loop5 b 7 5
    status=0
    "$1" -S "$2/src" -B "$2/build" -DIMAGE_OUTPUT=/dev/loop5 >"$2/device.log" 2>&1 || status=$?
    if [ "$status" = 0 ]; then
      "$1" --build "$2/build" >>"$2/device.log" 2>&1 || status=$?
    fi
    stat -c %F /dev/loop5
    exit "$status"' _ "$cmake" "$scratch/device-setup" >"$scratch/device-node.txt" \
    || fail "device: an OUTPUT in /dev passed the generation of the build files"
  [ "$(cat "$scratch/device-node.txt")" = "block special file" ] || fail "device: the node in /dev was removed"
  grep -q "OUTPUT /dev/loop5 is among the device" "$scratch/device-setup/device.log" \
    || { cat "$scratch/device-setup/device.log"; fail "device: no message for an OUTPUT in /dev"; }
else
  echo "skipped an OUTPUT in a private /dev: it needs root and unshare"
fi
}

# Built alongside, as with add_subdirectory or FetchContent.
scenario_alongside() {
configure alongside -G Ninja -DSECTORPACK_SOURCE_DIR="$source_dir" || fail "alongside: configure"
build alongside || { cat "$scratch/alongside/build.log"; fail "alongside: build"; }
expect_images alongside
# A new checker checks the VERIFY images again, and only those.
touch "$scratch/alongside/build/sectorpack/sectorinfo"
build alongside || fail "alongside: build after a new checker"
grep -q "Packing the boot image images/file.img" "$scratch/alongside/build.log" \
  || fail "alongside: a new checker did not check the VERIFY image again"
! grep -q "Packing the boot image late_image.img" "$scratch/alongside/build.log" \
  || fail "alongside: a new checker packed an image without VERIFY again"
fails grep -q "$prefix" "$scratch/alongside/build/build.ninja" || fail "alongside: used the installed commands"
# The firmware's own install and package hold its image alone; sectorpack
# installs beside it only when asked to.
"$cmake" --install "$scratch/alongside/build" --prefix "$scratch/alongside/installed" >/dev/null
[ "$(cd "$scratch/alongside/installed" && find . -type f)" = ./images/firmware_image.img ] \
  || fail "alongside: the firmware's install holds more than its image: $(find "$scratch/alongside/installed" -type f)"
(cd "$scratch/alongside/build" && cpack >/dev/null) || fail "alongside: the firmware's own cpack"
[ "$(tar -tzf "$scratch/alongside/build/firmware.tar.gz" | grep -v '/$')" = firmware/images/firmware_image.img ] \
  || fail "alongside: the firmware's package holds more than its image"
"$cmake" "$scratch/alongside/build" -DSECTORPACK_INSTALL=ON >/dev/null && build alongside \
  && "$cmake" --install "$scratch/alongside/build" --prefix "$scratch/alongside/asked" >/dev/null \
  || fail "alongside: installing with SECTORPACK_INSTALL"
test -x "$scratch/alongside/asked/bin/sectorpack" || fail "alongside: SECTORPACK_INSTALL=ON installed no sectorpack"
}

# Cross: the toolchain file hides this machine's packages, so the README's
# way, sectorpack_DIR, must find them, and the image steps must run this
# machine's installed commands.
scenario_cross() {
local toolchain command
toolchain=$scratch/cross/src/bare-metal.cmake
fails configure cross -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" \
  || fail "cross: the toolchain file did not hide the package, so this test proves nothing"
rm -rf "$scratch/cross"
configure cross -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dsectorpack_DIR="$package_dir" \
  || { cat "$scratch/cross/configure.log"; fail "cross: configure with sectorpack_DIR"; }
build cross || { cat "$scratch/cross/build.log"; fail "cross: build"; }
expect_images cross
for command in sectorpack sectorinfo; do
  grep -q "$prefix/bin/$command " "$scratch/cross/build/build.ninja" || fail "cross: $command is not this machine's"
done
}

# A project of its own in DIR (made here), with fw.bin, data/fw.bin and
# "fw copy.bin" beside it, all the same bytes, whose CMakeLists.txt is BODY
# after find_package(sectorpack).
small_project() {
  local dir=$1 body=$2
  mkdir -p "$dir/data"
  head -c 1000 /dev/urandom >"$dir/fw.bin"
  cp "$dir/fw.bin" "$dir/data/fw.bin"
  cp "$dir/fw.bin" "$dir/fw copy.bin"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(small C)\nfind_package(sectorpack REQUIRED)\n%s\n' \
    "$body" >"$dir/CMakeLists.txt"
  printf 'int answer(void) { return 42; }\n' >"$dir/lib.c"
}

# Every INPUT a user can write, in every folder, with GENERATOR; and what
# the step must refuse, with the input left byte for byte as it was. Each
# case: a name, the CMakeLists.txt body, and "image" or the message the
# build must fail with.
scenario_inputs() {
local generator=$1 input_cases i name dir src expected log
input_cases=(
  generated 'configure_file(fw.bin ${CMAKE_CURRENT_BINARY_DIR}/gen.bin COPYONLY)
sectorpack_add_image(img INPUT ${CMAKE_CURRENT_BINARY_DIR}/gen.bin)' image
  folder 'sectorpack_add_image(img INPUT data/fw.bin)' image
  dot 'sectorpack_add_image(img INPUT ./fw.bin)' image
  space 'sectorpack_add_image(img INPUT "fw copy.bin")' image
  bare 'sectorpack_add_image(img INPUT fw.bin)' image
  'comma,in,the,path' 'sectorpack_add_image(img INPUT fw.bin)' image
  same-file 'sectorpack_add_image(img INPUT fw.bin OUTPUT ${CMAKE_CURRENT_SOURCE_DIR}/same/fw.bin)' \
    'input and output are the same file: '
  library-after 'sectorpack_add_image(img INPUT fwlib)
add_library(fwlib SHARED lib.c)' 'INPUT fwlib is not an executable target'
)
for ((i = 0; i < ${#input_cases[@]}; i += 3)); do
  name=${input_cases[i]} expected=${input_cases[i + 2]}
  dir=$scratch/inputs/$name src=$scratch/inputs/$name/src
  small_project "$src" "${input_cases[i + 1]}"
  ln -s . "$src/same"
  cp "$src/fw.bin" "$dir/fw.bin.before"
  log=$dir/build.log
  "$cmake" -S "$src" -B "$dir/build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" >"$log" 2>&1 \
    || { cat "$log"; fail "$name: configure"; }
  if [ "$expected" = image ]; then
    "$cmake" --build "$dir/build" >>"$log" 2>&1 || { cat "$log"; fail "$name: build"; }
    cmp <(expected_image "$src/fw.bin") "$dir/build/img.img" || fail "$name: wrong image"
  else
    fails "$cmake" --build "$dir/build" >>"$log" 2>&1 || fail "$name: the build passed"
    grep -qF "$expected" <<<"$(tr -s ' \n' ' ' <"$log")" || { cat "$log"; fail "$name: no message: $expected"; }
  fi
  cmp "$dir/fw.bin.before" "$src/fw.bin" || fail "$name: the input changed"
done

# In a build in the source folder, an image named as its input's stem:
# built and cleaned, the input stays.
dir=$scratch/inputs/in-source
small_project "$dir" 'sectorpack_add_image(boot INPUT boot.bin)'
head -c 1000 /dev/urandom >"$dir/boot.bin"
cp "$dir/boot.bin" "$dir/../boot.bin.before"
"$cmake" -S "$dir" -B "$dir" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 || fail "in-source: configure"
"$cmake" --build "$dir" >"$dir/../in-source.log" 2>&1 || { cat "$dir/../in-source.log"; fail "in-source: build"; }
cmp <(expected_image "$dir/boot.bin") "$dir/boot.img" || fail "in-source: wrong image"
"$cmake" --build "$dir" --target clean >/dev/null 2>&1 || fail "in-source: clean"
cmp "$dir/../boot.bin.before" "$dir/boot.bin" || fail "in-source: the input was changed or deleted"

# A temporary left by a build cut short is the step's own: the next build
# removes it and packs, and clean removes one left again.
dir=$scratch/inputs/leftover
small_project "$dir/src" 'sectorpack_add_image(img INPUT fw.bin)'
"$cmake" -S "$dir/src" -B "$dir/build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 || fail "leftover: configure"
: >"$dir/build/img.img.partial"
"$cmake" --build "$dir/build" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; fail "leftover: a leftover temporary blocked the build"; }
cmp <(expected_image "$dir/src/fw.bin") "$dir/build/img.img" || fail "leftover: wrong image"
: >"$dir/build/img.img.partial"
"$cmake" --build "$dir/build" --target clean >/dev/null 2>&1 || fail "leftover: clean"
[ ! -e "$dir/build/img.img.partial" ] || fail "leftover: clean left the temporary"

# One step runs at a time for an image: while another holds the image's
# lock, the build waits (seen waiting in /proc/locks), then packs.
dir=$scratch/inputs/locked
small_project "$dir/src" 'sectorpack_add_image(img INPUT fw.bin)'
"$cmake" -S "$dir/src" -B "$dir/build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 || fail "locked: configure"
printf 'file(LOCK "%s" GUARD PROCESS)
file(TOUCH "%s")
while(NOT EXISTS "%s")
  execute_process(COMMAND sleep 0.01)
endwhile()
' \
  "$dir/build/CMakeFiles/sectorpack/img.lock" "$dir/held" "$dir/release" >"$dir/hold.cmake"
"$cmake" -P "$dir/hold.cmake" & holder=$!
until [ -e "$dir/held" ]; do sleep 0.01; done
"$cmake" --build "$dir/build" >"$dir/build.log" 2>&1 & builder=$!
lock_inode=$(stat -c %i "$dir/build/CMakeFiles/sectorpack/img.lock")
tries=0
until grep -q -- "-> POSIX *ADVISORY *WRITE [0-9]* [0-9a-f]*:[0-9a-f]*:$lock_inode " /proc/locks \
  || [ $tries -ge 3000 ]; do
  sleep 0.01
  tries=$((tries + 1))
done
[ ! -e "$dir/build/img.img" ] || fail "locked: packed while another step held the lock"
touch "$dir/release"
wait "$holder"
wait "$builder" || { cat "$dir/build.log"; fail "locked: build"; }
cmp <(expected_image "$dir/src/fw.bin") "$dir/build/img.img" || fail "locked: wrong image"

# An OUTPUT that exists, newer than the input, and is no image file (a
# FIFO, a folder) fails the build with one line, whatever the generator
# takes as up to date, and is left as it is.
for kind in fifo folder; do
  dir=$scratch/inputs/existing-$kind
  small_project "$dir/src" 'sectorpack_add_image(img INPUT fw.bin)'
  "$cmake" -S "$dir/src" -B "$dir/build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 || fail "$kind: configure"
  if [ "$kind" = fifo ]; then mkfifo "$dir/build/img.img"; else mkdir "$dir/build/img.img"; fi
  fails "$cmake" --build "$dir/build" >"$dir/build.log" 2>&1 || fail "$kind at OUTPUT: the build passed"
  grep -qF "not an image file, left as it is: $dir/build/img.img " <<<"$(tr -s ' \n' ' ' <"$dir/build.log")" \
    || { cat "$dir/build.log"; fail "$kind at OUTPUT: no message"; }
  if [ "$kind" = fifo ]; then test -p "$dir/build/img.img"; else test -d "$dir/build/img.img"; fi \
    || fail "$kind at OUTPUT: it was replaced"
done
# So does one that became no image file since a build that passed, though
# an up-to-date build runs nothing.
dir=$scratch/inputs/became-fifo
small_project "$dir/src" 'sectorpack_add_image(img INPUT fw.bin)'
"$cmake" -S "$dir/src" -B "$dir/build" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 || fail "became a FIFO: configure"
"$cmake" --build "$dir/build" >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; fail "became a FIFO: first build"; }
rm "$dir/build/img.img"
mkfifo "$dir/build/img.img"
fails "$cmake" --build "$dir/build" >"$dir/build.log" 2>&1 || fail "became a FIFO: the build passed"
grep -qF "not an image file, left as it is: $dir/build/img.img " <<<"$(tr -s ' \n' ' ' <"$dir/build.log")" \
  || { cat "$dir/build.log"; fail "became a FIFO: no message"; }
test -p "$dir/build/img.img" || fail "became a FIFO: it was replaced"
}

scenario_native_ninja() { scenario_native Ninja; }
scenario_native_make() { scenario_native "Unix Makefiles"; }
scenario_inputs_ninja() { scenario_inputs Ninja; }
scenario_inputs_make() { scenario_inputs "Unix Makefiles"; }
[[ " ${scenarios[*]} " == *" $scenario "* ]] || fail "no such scenario: $scenario"
"scenario_${scenario//-/_}"
echo "$scenario: passed"

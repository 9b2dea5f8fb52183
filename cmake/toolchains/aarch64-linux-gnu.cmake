# 64-bit Arm Linux (aarch64, Debian's arm64) with Debian's
# g++-aarch64-linux-gnu, run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(debian_architecture arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)

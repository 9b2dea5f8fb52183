# 32-bit Arm Linux with Debian's armel compiler, g++-arm-linux-gnueabi: ARMv5TE
# code, which runs on every Raspberry Pi, the ARMv6 Pi Zero and Pi 1 among
# them (Debian's armhf compiler makes ARMv7 code, which they cannot run).
# Built static, it does not care which float ABI the host's libraries use.
# Run under qemu-arm as the Pi Zero's CPU, so that a single ARMv7
# instruction fails the tests.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(debian_triplet arm-linux-gnueabi)
set(qemu_cpu arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)

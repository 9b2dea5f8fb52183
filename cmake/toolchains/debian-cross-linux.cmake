# Linux on another architecture with Debian's cross compiler for it
# (g++-TRIPLET). Programs built here run on this machine under qemu-user,
# with the cross sysroot. Included by a toolchain file that has set
# CMAKE_SYSTEM_PROCESSOR to the architecture, as qemu names it and as the
# tarball is named; and, where Debian's triplet is not PROCESSOR-linux-gnu,
# debian_triplet; and, where qemu's default CPU is newer than the oldest
# the build must run on, qemu_cpu; and, where a .deb is made for it,
# debian_architecture, Debian's name for it.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT DEFINED debian_triplet)
  set(debian_triplet ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()
set(triplet ${debian_triplet})

set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR} -L /usr/${triplet})
if(DEFINED qemu_cpu)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${qemu_cpu})
endif()

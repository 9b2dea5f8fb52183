# Big-endian Linux on s390x with Debian's g++-s390x-linux-gnu, run under
# qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)

# Shared by every target of the project: language level, 64-bit file
# offsets, warnings, sanitizers, and on Windows a static runtime.
option(SECTORPACK_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
option(SECTORPACK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer, halting on the first report" OFF)

add_library(sectorpack_options INTERFACE)
target_compile_features(sectorpack_options INTERFACE cxx_std_20)
# A 32-bit Linux (Raspberry Pi OS 32-bit, i386) has a 32-bit off_t unless
# asked: a card larger than 2 GiB could not be sized, nor a large input
# opened. The platform code fails to build without it.
if(NOT WIN32)
  target_compile_definitions(sectorpack_options INTERFACE _FILE_OFFSET_BITS=64)
endif()
target_compile_options(sectorpack_options INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  $<$<BOOL:${SECTORPACK_WARNINGS_AS_ERRORS}>:-Werror>)
# Paths of the build machine stay out of what is built (debug information,
# and through it the build ID of a stripped binary): one commit builds to
# the same bytes in any folder.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH sectorpack_root)
target_compile_options(sectorpack_options INTERFACE -ffile-prefix-map=${sectorpack_root}=.)
# The toolchain's C++ runtime, libgcc and threads DLLs are not part of
# Windows: link them in, so an .exe runs on its own.
target_link_options(sectorpack_options INTERFACE $<$<PLATFORM_ID:Windows>:-static>)
if(SECTORPACK_SANITIZE)
  set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(sectorpack_options INTERFACE ${sanitizer_flags})
  target_link_options(sectorpack_options INTERFACE ${sanitizer_flags})
endif()

// What the commands need of the operating system beyond the C library,
// where POSIX and Windows differ: file identity and file kinds. One
// implementation for each, chosen by the build: platform_posix.cpp and
// platform_windows.cpp.
#pragma once

#include <cstdio>

namespace platform {

// Whether `file`, opened for reading, is a directory: on Linux a directory
// opens and then fails every read.
bool is_directory(std::FILE* file);

// Whether `path` names the same file as the open `file`, by another name or
// the same one. False when `path` does not exist.
bool is_same_file(std::FILE* file, const char* path);

}  // namespace platform

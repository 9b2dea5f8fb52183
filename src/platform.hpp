// What the commands need of the operating system beyond the C library,
// where POSIX and Windows differ: file identity, file kinds and flushing to
// a device. One implementation for each, chosen by the build:
// platform_posix.cpp and platform_windows.cpp.
#pragma once

#include <cstdio>

namespace platform {

// Whether `file`, opened for reading, is a directory: on Linux a directory
// opens and then fails every read.
bool is_directory(std::FILE* file);

// Whether `path` names the same file as the open `file`, by another name or
// the same one. False when `path` does not exist.
bool is_same_file(std::FILE* file, const char* path);

// Whether `file` is a block device (a card, a disk, a loop device): an image
// written there is flushed, and read back only as far as its count says.
// Always false on Windows, which has no such files.
bool is_block_device(std::FILE* file);

// Makes what was written to `file` reach the device, reporting a write-back
// failure that would otherwise go unseen. The stream must be unbuffered.
bool flush_to_device(std::FILE* file);

}  // namespace platform

// What the commands need of the operating system beyond the C library,
// where POSIX and Windows differ: file identity, file kinds, opening an
// output, and flushing to and reading from a device. One implementation for
// each, chosen by the build: platform_posix.cpp and platform_windows.cpp.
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

// Makes the next reads of the device `file` come from the device itself,
// not from what the system still holds of it in memory: the memory copy
// outlives a writer's close while any other program holds the device open.
bool read_from_device(std::FILE* file);

// How opening an output went.
enum class output_open {
    opened,
    cannot_open,    // no such file may be made there, or it cannot be opened
    cannot_seek,    // a FIFO or a socket: refused unopened, since opening a
                    // FIFO waits for a reader, and neither can seek back
    device_in_use,  // a block device with a mounted file system, or held
                    // exclusively by another program
};

// Opens `path` for binary writing into `*file`, creating or emptying it as
// fopen's "wb" does, with three exceptions where that would harm or hang:
// a block device is opened exclusively and not emptied; a missing path
// among the device nodes (a card not yet present) is not created, since the
// new file would stand in for the card; and a FIFO or a socket is refused.
output_open open_output(const char* path, std::FILE** file);

}  // namespace platform

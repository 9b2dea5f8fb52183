// Files a run reads: owned while open, opened for reading, and read as
// fread reads them, a signal that does not stop the run notwithstanding.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

#include "image_format.hpp"
#include "platform.hpp"

namespace command_support {

// An open file and the path it was opened by, as messages name it.
struct named_file {
    std::FILE* file;
    const char* path;
};

// Closes a file left open when a run ends early, its failure already
// reported; a close whose result matters is checked where it happens.
struct file_closer {
    void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Opens `path` for binary reading, unbuffered: the caller's chunk-sized
// buffer sets the I/O size, and stdio's own would only add a copy. A
// directory opens on Linux and then fails every read, so it counts as a file
// that cannot be opened, as does a file whose kind the system will not
// tell, and a path to a standard stream that was closed at start. Null when
// the file cannot be read; else its kind goes to `*kind`.
file_handle open_for_reading(const char* path, platform::file_kind* kind = nullptr);

// Reads up to `size` bytes into `into` as fread does, taking a read up
// again where a signal that does not stop the run cut it short: an
// emulator passes on even a signal the caller ignores.
std::size_t read_up_to(std::FILE* file, unsigned char* into, std::size_t size);

// Fails the run for a header that `verdict` finds no image's, `got` bytes
// of it read from `path`, as the checker says it.
int fail_header(image_format::header_verdict verdict, const char* path, std::size_t got);

}  // namespace command_support

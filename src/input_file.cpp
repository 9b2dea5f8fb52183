// Opening a file for reading, and reading it through signals.
#include "input_file.hpp"

#include <cerrno>

namespace command_support {

// Opens input files and reads them up to a wanted size; the handle owns the stream from the start,
// so a refusal after a successful open also closes it.
file_handle open_for_reading(const char* path, platform::file_kind* kind) {
    file_handle file{std::fopen(path, "rb")};
    if (!file || platform::is_closed_standard_stream(file.get())) {
        return nullptr;
    }
    const platform::file_kind found = platform::kind_of(file.get());
    if (found == platform::file_kind::unknown || found == platform::file_kind::directory) {
        return nullptr;
    }
    if (kind != nullptr) {
        *kind = found;
    }
    // Unbuffering before any I/O cannot fail.
    (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

std::size_t read_up_to(std::FILE* file, unsigned char* into, std::size_t size) {
    std::size_t got = std::fread(into, 1, size, file);
    // The error flag is tested before errno, which may hold an old EINTR when the file merely
    // ended; after a stopping signal the flag stays set for the caller to see.
    while (got < size && std::ferror(file) != 0 && errno == EINTR && !platform::was_interrupted()) {
        // Left set, the flag would make a later full read or plain end of file look like a
        // failure.
        std::clearerr(file);
        // With 512 wanted and 200 read, this asks for 312 more at offset 200.
        got += std::fread(into + got, 1, size - got, file);
    }
    return got;
}

}  // namespace command_support

// What the commands share beyond the image format: the exit statuses, the
// chunk size of their I/O, owned files, and the one-line failure report.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace command_support {

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = -1;

// The largest read or write; one buffer of this size serves a whole run.
inline constexpr std::size_t CHUNK_SIZE = 65536;

inline constexpr const char* CANT_OPEN = "can't open file: %s\n";
inline constexpr const char* CANT_READ = "can't read file: %s\n";

// Closes a file left open when a run ends early, its failure already
// reported; a close whose result matters is checked where it happens.
struct file_closer {
    void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// Prints one line naming `path` (always an argument, never the format) and
// gives the failure status.
inline int fail(const char* message_format, const char* path) {
    std::printf(message_format, path);
    return STATUS_FAILED;
}

// Opens `path` for binary reading, unbuffered: the caller's chunk-sized
// buffer sets the I/O size, and stdio's own would only add a copy. A
// directory opens on Linux and then fails every read, so it counts as a file
// that cannot be opened. Null when the file cannot be read.
inline file_handle open_for_reading(const char* path) {
    file_handle file{std::fopen(path, "rb")};
    std::error_code error;
    if (!file || std::filesystem::is_directory(path, error)) {
        return nullptr;
    }
    // Unbuffering before any I/O cannot fail.
    (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

}  // namespace command_support

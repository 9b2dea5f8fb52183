// File identity, file kinds, opening an output and flushing on Windows,
// where stat's inode number is always 0: a file is known by its volume's
// serial number and its file index.
#include <io.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.hpp"

namespace platform {

namespace {

bool identify(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info) != 0;
}

// `path`, UTF-8 as the C library takes it here (the manifest's code page),
// as a whole wide path that Windows opens however long it is: the
// long-path prefix lifts the 260-character limit that the C library's own
// opens do not keep to. Empty when it cannot be converted.
std::wstring long_wide_path(const char* path) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    if (length <= 0 ||
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length) == 0) {
        return {};
    }
    const DWORD full_length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(full_length, L'\0');
    if (full_length == 0 ||
        GetFullPathNameW(wide.c_str(), full_length, full.data(), nullptr) >= full_length) {
        return {};
    }
    full.resize(full_length - 1);
    if (full.starts_with(L"\\\\?\\")) {
        return full;
    }
    return full.starts_with(L"\\\\") ? L"\\\\?\\UNC" + full.substr(1) : L"\\\\?\\" + full;
}

// Whether the last part of `path` is a DOS device name (CON, NUL, COM1,
// LPT1 and the like, with any extension), which Windows opens as that
// device in every folder: no file takes the image there.
bool names_dos_device(const char* path) {
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at) {
        name = *at == '/' || *at == '\\' || *at == ':' ? at + 1 : name;
    }
    std::string base;
    for (; *name != '\0' && *name != '.' && *name != ' '; ++name) {
        base += static_cast<char>(std::toupper(static_cast<unsigned char>(*name)));
    }
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (base == device) {
            return true;
        }
    }
    const bool numbered = base.size() == 4 && base[3] >= '0' && base[3] <= '9';
    return numbered && (base.starts_with("COM") || base.starts_with("LPT"));
}

}  // namespace

// The ZIP holds the manuals as text beside the programs.
const char* const DISKS_SOURCE = "";

// The commands write files only here.
bool list_disks(disk_visitor /*visit*/, void* /*context*/) { return false; }
const char* const MANUAL_FORMAT = "Manual: %s.1.txt, beside this program.\n";

// Windows has no file size limit to signal, and its C library gives a file
// none of the standard descriptors.
bool set_up_process() { return true; }

// Windows has no paths to its descriptors.
bool is_closed_standard_stream(std::FILE* /*file*/) { return false; }

bool regular_file_size(std::FILE* file, std::uint64_t* size) {
    struct _stat64 status{};
    if (_fstat64(_fileno(file), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        return false;
    }
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool regular_file_stamp(std::FILE* file, file_stamp* stamp) {
    struct _stat64 status{};
    if (_fstat64(_fileno(file), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        return false;
    }
    *stamp = {static_cast<std::uint64_t>(status.st_size), status.st_mtime, 0};
    return true;
}

// A folder cannot be opened as a file on Windows, and a disk is written
// through its own paths and tools, not as a file that fopen opens.
file_kind kind_of(std::FILE* /*file*/) { return file_kind::other; }

// Never asked: no output opens as a device.
bool use_direct(std::FILE* /*device*/, direct_descriptor* /*direct*/) { return false; }
bool read_direct(const direct_descriptor& /*device*/, std::uint64_t /*offset*/,
                 unsigned char* /*into*/, std::size_t /*size*/) {
    return false;
}
bool write_direct(const direct_descriptor& /*device*/, std::uint64_t /*offset*/,
                  const unsigned char* /*from*/, std::size_t /*size*/) {
    return false;
}
bool flush_direct(const direct_descriptor& /*device*/) { return false; }
bool begin_backing_bypass(const direct_descriptor& /*device*/) { return false; }
void end_backing_bypass(const direct_descriptor& /*device*/) {}
void reread_partitions(const direct_descriptor& /*device*/) {}

void* allocate_aligned(std::size_t alignment, std::size_t size) {
    return _aligned_malloc(size, alignment);
}

void free_aligned(void* memory) { _aligned_free(memory); }

namespace {

// Ctrl-C's handler runs on a thread of its own.
std::atomic<bool> interrupted{false};

extern "C" void note_interrupt(int signal) {
    interrupted = true;
    // Windows puts the default action back before calling a handler.
    (void)std::signal(signal, note_interrupt);
}

}  // namespace

void catch_interrupts() {
    for (const int signal : {SIGINT, SIGTERM}) {
        if (std::signal(signal, note_interrupt) == SIG_IGN) {
            (void)std::signal(signal, SIG_IGN);
        }
    }
}

bool was_interrupted() { return interrupted; }

// Ctrl-C's handler runs on a thread of the system's own.
bool start_thread_without_interrupts(pthread_t* thread, void* (*run)(void*), void* argument) {
    return pthread_create(thread, nullptr, run, argument) == 0;
}

bool is_terminal(std::FILE* file) { return _isatty(_fileno(file)) != 0; }

// Windows writes no device, and so draws no progress.
int terminal_columns(std::FILE* /*file*/) { return 0; }

bool mount_point_of(std::uint64_t /*device_number*/, char* /*into*/, std::size_t /*size*/) {
    return false;
}

void error_text(int error, char* into, std::size_t size) {
    if (strerror_s(into, size, error) != 0) {
        (void)std::snprintf(into, size, "%s", "unknown error");
    }
}

void* allocate_large(std::size_t size) { return std::malloc(size); }

// Windows has no device nodes, FIFOs or sockets among the paths fopen
// opens, but its DOS device names open as devices in every folder.
output_look look_at_output(const char* path) {
    output_look look{};
    std::FILE* existing = names_dos_device(path) ? nullptr : std::fopen(path, "rb");
    if (names_dos_device(path)) {
        look.kind = output_kind::among_devices;
    } else {
        look.kind =
            existing == nullptr && errno == ENOENT ? output_kind::missing : output_kind::existing;
    }
    if (existing != nullptr) {
        (void)std::fclose(existing);
    }
    return look;
}

output_open make_output_file(const char* path, std::FILE** file) {
    *file = std::fopen(path, "wb");
    return *file != nullptr ? output_open::file : output_open::failed;
}

output_open open_existing_output(const char* path, std::FILE** file) {
    *file = std::fopen(path, "r+b");
    return *file != nullptr ? output_open::file : output_open::failed;
}

output_open open_device_output(const char* /*path*/, std::uint64_t /*device_number*/,
                               std::FILE** /*file*/) {
    return output_open::failed;
}

backing backs_a_device(std::FILE* /*file*/) { return backing::none; }

bool device_size(std::FILE* /*file*/, std::uint64_t* /*size*/) { return false; }

// No station runs here: the build writes no devices.
bool look_at_slot(const char* /*path*/, slot_look* found) {
    *found = {};
    return false;
}

bool is_same_storage(std::FILE* first, std::FILE* second) {
    BY_HANDLE_FILE_INFORMATION one{};
    BY_HANDLE_FILE_INFORMATION other{};
    return identify(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(first))), one) &&
           identify(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(second))), other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
           one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// The C library opens files shared for reading and writing, and Windows
// has no advisory locks of flock's kind: runs are not kept apart here.
bool lock_to_read(std::FILE* /*file*/) { return true; }
bool lock_to_write(std::FILE* /*file*/) { return true; }

bool can_empty(std::FILE* /*file*/) { return true; }

bool empty_output(std::FILE* file) { return _chsize_s(_fileno(file), 0) == 0; }

// A path that exists but cannot be identified is taken for the same file:
// refused, never written over as if it were another.
bool is_same_file(std::FILE* file, const char* path) {
    BY_HANDLE_FILE_INFORMATION open_info{};
    if (!identify(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), open_info)) {
        return false;
    }
    const std::wstring wide = long_wide_path(path);
    if (wide.empty()) {
        return true;
    }
    // Opened for neither reading nor writing, only to be identified.
    const HANDLE other =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    const DWORD error = GetLastError();
    BY_HANDLE_FILE_INFORMATION path_info{};
    const bool known = identify(other, path_info);
    if (other != INVALID_HANDLE_VALUE) {
        CloseHandle(other);
    }
    if (!known) {
        return other != INVALID_HANDLE_VALUE ||
               (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND);
    }
    return open_info.dwVolumeSerialNumber == path_info.dwVolumeSerialNumber &&
           open_info.nFileIndexHigh == path_info.nFileIndexHigh &&
           open_info.nFileIndexLow == path_info.nFileIndexLow;
}

}  // namespace platform

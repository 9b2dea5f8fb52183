// File identity, file kinds, opening an output and device I/O on POSIX
// systems: a file is known by stat's device and inode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform.hpp"

namespace platform {

namespace {

// Device nodes live in /dev and the folders below it; /dev/shm is the one
// folder there meant for ordinary files.
bool is_device_folder(std::string_view folder) {
    const auto is_or_under = [folder](std::string_view root) {
        return folder == root || (folder.starts_with(root) && folder.size() > root.size() &&
                                  folder[root.size()] == '/');
    };
    return is_or_under("/dev") && !is_or_under("/dev/shm");
}

// Whether the folder that would hold a new file at `path` is a device folder,
// by its real path, whatever links or relative names lead there.
bool is_in_device_folder(const char* path) {
    const std::string_view whole{path};
    const std::size_t slash = whole.rfind('/');
    const std::string folder = slash == std::string_view::npos ? std::string{"."}
                               : slash == 0                    ? std::string{"/"}
                                            : std::string{whole.substr(0, slash)};
    std::array<char, PATH_MAX> resolved{};
    return realpath(folder.c_str(), resolved.data()) != nullptr &&
           is_device_folder(resolved.data());
}

// A block device is never created or emptied, only written over. O_EXCL on a
// block device makes Linux refuse it while a file system on it or on one of
// its partitions is mounted, or another program holds it exclusively.
output_open open_block_device(const char* path, std::FILE** file) {
    const int descriptor = open(path, O_WRONLY | O_EXCL | O_CLOEXEC);
    if (descriptor < 0) {
        return errno == EBUSY ? output_open::device_in_use : output_open::cannot_open;
    }
    *file = fdopen(descriptor, "wb");
    if (*file == nullptr) {
        (void)close(descriptor);
        return output_open::cannot_open;
    }
    return output_open::opened;
}

}  // namespace

bool is_directory(std::FILE* file) {
    struct stat status {};
    return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_same_file(std::FILE* file, const char* path) {
    struct stat open_status {};
    struct stat path_status {};
    return fstat(fileno(file), &open_status) == 0 && stat(path, &path_status) == 0 &&
           open_status.st_dev == path_status.st_dev && open_status.st_ino == path_status.st_ino;
}

bool is_block_device(std::FILE* file) {
    struct stat status {};
    return fstat(fileno(file), &status) == 0 && S_ISBLK(status.st_mode);
}

bool flush_to_device(std::FILE* file) { return fsync(fileno(file)) == 0; }

// Dropping the cached pages is what makes the next read go to the device;
// they are written back first, since a page not yet written back is kept.
// Reading with O_DIRECT would do it too, but only in aligned blocks of the
// device's own size, which the chunked reads of a file do not keep to.
bool read_from_device(std::FILE* file) {
    const int descriptor = fileno(file);
    return fdatasync(descriptor) == 0 && posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
}

output_open open_output(const char* path, std::FILE** file) {
    *file = nullptr;
    struct stat status {};
    if (stat(path, &status) == 0) {
        if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
            return output_open::cannot_seek;
        }
        if (S_ISBLK(status.st_mode)) {
            return open_block_device(path, file);
        }
    } else if (errno == ENOENT && is_in_device_folder(path)) {
        return output_open::cannot_open;
    }
    *file = std::fopen(path, "wb");
    return *file != nullptr ? output_open::opened : output_open::cannot_open;
}

}  // namespace platform

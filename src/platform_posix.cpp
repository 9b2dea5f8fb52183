// File identity, file kinds and flushing on POSIX systems: a file is known
// by stat's device and inode.
#include <sys/stat.h>
#include <unistd.h>

#include "platform.hpp"

namespace platform {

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

}  // namespace platform

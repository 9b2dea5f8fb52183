// Direct transfers on Linux: a block device's own descriptor switched to
// O_DIRECT, whole blocks moved past every cache, a loop device's file read
// past the system's cache of it, and memory aligned for them.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform.hpp"

namespace platform {

// The stream's own descriptor, the one the packer opened exclusively, so
// that no second open, and no path, stands between the checks and the
// transfers.
bool use_direct(std::FILE* device, direct_descriptor* direct) {
    const int descriptor = fileno(device);
    const int flags = fcntl(descriptor, F_GETFL);
    int block_size = 0;
    std::uint64_t size = 0;
    if (flags == -1 || fcntl(descriptor, F_SETFL, flags | O_DIRECT) != 0 ||
        ioctl(descriptor, BLKSSZGET, &block_size) != 0 || block_size <= 0 ||
        ioctl(descriptor, BLKGETSIZE64, &size) != 0) {
        return false;
    }
    *direct = {descriptor, static_cast<std::size_t>(block_size), size};
    return true;
}

namespace {

// Calls `transfer` (pread or pwrite) until all `size` bytes at `bytes` have
// moved; false on a failure, or at the device's end, with errno
// `at_end` then.
template <typename byte, typename call>
bool move_whole(const direct_descriptor& device, std::uint64_t offset, byte* bytes,
                std::size_t size, call transfer, int at_end) {
    const std::size_t block = device.block_size;
    const bool aligned = block != 0 && offset % block == 0 && size % block == 0 &&
                         reinterpret_cast<std::uintptr_t>(bytes) % block == 0;
    if (!aligned) {
        errno = EINVAL;
        return false;
    }
    const int descriptor = device.descriptor;
    for (std::size_t done = 0; done < size;) {
        const ssize_t moved =
            transfer(descriptor, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (moved <= 0) {
            errno = moved == 0 ? at_end : errno;
            return false;
        }
        done += static_cast<std::size_t>(moved);
    }
    return true;
}

}  // namespace

bool read_direct(const direct_descriptor& device, std::uint64_t offset, unsigned char* into,
                 std::size_t size) {
    return move_whole(device, offset, into, size, pread, EIO);
}

bool write_direct(const direct_descriptor& device, std::uint64_t offset, const unsigned char* from,
                  std::size_t size) {
    return move_whole(device, offset, from, size, pwrite, ENOSPC);
}

bool flush_direct(const direct_descriptor& device) { return fsync(device.descriptor) == 0; }

bool begin_backing_bypass(const direct_descriptor& device) {
    loop_info64 loop{};
    return ioctl(device.descriptor, LOOP_GET_STATUS64, &loop) == 0 &&
           (loop.lo_flags & LO_FLAGS_DIRECT_IO) == 0 &&
           ioctl(device.descriptor, LOOP_SET_DIRECT_IO, 1UL) == 0;
}

void end_backing_bypass(const direct_descriptor& device) {
    (void)ioctl(device.descriptor, LOOP_SET_DIRECT_IO, 0UL);
}

void reread_partitions(const direct_descriptor& device) {
    (void)ioctl(device.descriptor, BLKRRPART);
}

void* allocate_aligned(std::size_t alignment, std::size_t size) {
    return std::aligned_alloc(alignment, size);
}

void free_aligned(void* memory) { std::free(memory); }

}  // namespace platform

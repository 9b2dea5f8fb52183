// A block device read, and written, past every cache: what both commands
// take for the device's own word. The system's copy of a device in memory
// answers ordinary reads, and survives a drop while any program holds it
// mapped, so a read-back through it proves nothing of the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.hpp"

namespace device_io {

// Memory for direct transfers, aligned to the device's block size, freed
// when it goes.
class aligned_buffer {
public:
    aligned_buffer(std::size_t alignment, std::size_t size);
    ~aligned_buffer();
    aligned_buffer(const aligned_buffer&) = delete;
    aligned_buffer& operator=(const aligned_buffer&) = delete;
    aligned_buffer(aligned_buffer&&) = delete;
    aligned_buffer& operator=(aligned_buffer&&) = delete;

    [[nodiscard]] unsigned char* data() const { return bytes_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    unsigned char* bytes_;
    std::size_t size_;
};

// `size` rounded up to whole blocks of `block_size`.
constexpr std::uint64_t whole_blocks(std::uint64_t size, std::size_t block_size) {
    return (size + block_size - 1) / block_size * block_size;
}

// The device that an open stream is on, its descriptor switched to direct
// transfers; the stream keeps the descriptor, and closes it.
class direct_device {
public:
    bool open(std::FILE* device) { return platform::use_direct(device, &device_); }

    [[nodiscard]] const platform::direct_descriptor& get() const { return device_; }
    [[nodiscard]] std::size_t block_size() const { return device_.block_size; }
    // Where direct reads end: a last block that is not whole cannot be read.
    [[nodiscard]] std::uint64_t readable_end() const {
        return device_.size / device_.block_size * device_.block_size;
    }

private:
    platform::direct_descriptor device_;
};

// A loop device's file read past the system's cache of it while this
// lives, and as it was found after (platform::begin_backing_bypass).
class backing_bypass {
public:
    explicit backing_bypass(const direct_device& device)
        : device_(device), switched_(platform::begin_backing_bypass(device.get())) {}
    ~backing_bypass() {
        if (switched_) {
            platform::end_backing_bypass(device_.get());
        }
    }
    backing_bypass(const backing_bypass&) = delete;
    backing_bypass& operator=(const backing_bypass&) = delete;
    backing_bypass(backing_bypass&&) = delete;
    backing_bypass& operator=(backing_bypass&&) = delete;

private:
    const direct_device& device_;
    bool switched_;
};

// The most one direct transfer of either command moves, a flash's step
// among them: large enough that the device, not the system call, sets the
// pace, and a whole number of blocks of any size a device has. A flash
// reads a step found mostly new for nothing, so a small step keeps what a
// new image costs over writing it all small.
inline constexpr std::size_t DIRECT_TRANSFER_SIZE = std::size_t{1} << 20;

// Reads a device front to back from its start, past every cache, as fread
// reads a stream, up to its last whole block, where it ends.
class device_reader {
public:
    explicit device_reader(const direct_device& device);

    // Up to `size` bytes into `into`, fewer only at the end; 0 at the end
    // or when a read fails, which `failed` then tells. The device is read
    // no further than the blocks that hold what is asked for.
    std::size_t read(unsigned char* into, std::size_t size);

    [[nodiscard]] bool failed() const { return failed_; }

private:
    bool refill(std::size_t wanted);

    const direct_device& device_;
    aligned_buffer buffer_;
    std::uint64_t next_ = 0;  // the device's next byte to read
    std::size_t filled_ = 0;  // what the buffer holds
    std::size_t held_ = 0;    // what of it is handed on
    bool failed_ = false;
};

}  // namespace device_io

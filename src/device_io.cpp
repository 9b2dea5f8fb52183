// Reading a device past every cache, and memory for direct transfers.
#include "device_io.hpp"

#include <algorithm>
#include <cstring>

namespace device_io {

// A failed allocation leaves a null pointer with size 0, which device_reader::refill turns into a
// failed read.
aligned_buffer::aligned_buffer(std::size_t alignment, std::size_t size)
    : bytes_(static_cast<unsigned char*>(platform::allocate_aligned(alignment, size))),
      size_(bytes_ != nullptr ? size : 0) {}

aligned_buffer::~aligned_buffer() { platform::free_aligned(bytes_); }

// `device` must be open already, as its block size is a divisor here, and must outlive the reader,
// which keeps only a reference.
device_reader::device_reader(const direct_device& device)
    : device_(device),
      buffer_(device.block_size(),
              static_cast<std::size_t>(whole_blocks(DIRECT_TRANSFER_SIZE, device.block_size()))) {}

std::size_t device_reader::read(unsigned char* into, std::size_t size) {
    std::size_t done = 0;
    // Bytes left from an earlier refill go out first; the device is read again only once they run
    // out.
    while (done < size && (held_ < filled_ || refill(size - done))) {
        const std::size_t given = std::min(size - done, filled_ - held_);
        std::memcpy(into + done, buffer_.data() + held_, given);
        held_ += given;
        done += given;
    }
    return done;
}

bool device_reader::refill(std::size_t wanted) {
    if (failed_) {
        return false;
    }
    const std::uint64_t left = device_.readable_end() - next_;
    // With 512-byte blocks, a wanted 700 reads 1024, and the other 324 wait for the next call.
    filled_ = static_cast<std::size_t>(std::min<std::uint64_t>(
        {buffer_.size(), whole_blocks(wanted, device_.block_size()), left}));
    held_ = 0;
    failed_ =
        buffer_.data() == nullptr ||
        (filled_ != 0 && !platform::read_direct(device_.get(), next_, buffer_.data(), filled_));
    // A failure leaves `next_` unmoved, and `failed_` stops every later refill.
    filled_ = failed_ ? 0 : filled_;
    next_ += filled_;
    return filled_ != 0;
}

}  // namespace device_io

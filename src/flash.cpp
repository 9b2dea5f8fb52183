// The flash: the mark proven first, the image written in flushed steps of
// whole blocks through the one descriptor the packer holds, switched to
// direct I/O, read back from the device itself, and the real header last.
#include "flash.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "device_io.hpp"
#include "image_format.hpp"
#include "platform.hpp"

namespace flash {

namespace {

using namespace command_support;
using namespace image_format;
using device_io::direct_device;

// The image goes onto a device in steps of this size, each flushed before
// the next, so that progress counts what the device holds; a run takes the
// same steps whether or not anyone watches. A whole number of blocks of
// any size a device has.
constexpr std::size_t FLASH_STEP_SIZE = std::size_t{4} << 20;

// Puts the `size` bytes of `image` at `offset` into `step`, an aligned
// buffer, as whole blocks: a last block the image ends in is completed
// from a direct read of that block, so that the bytes past the image are
// written back exactly as the device held them. Gives the blocks' length,
// or 0 when the read failed.
std::size_t whole_blocks_of(const direct_device& direct, unsigned char* step, std::size_t offset,
                            const unsigned char* image, std::size_t size) {
    const std::size_t block = direct.block_size();
    const auto whole = static_cast<std::size_t>(device_io::whole_blocks(size, block));
    if (whole != size &&
        !platform::read_direct(direct.get(), offset + whole - block, step + whole - block, block)) {
        return 0;
    }
    std::memcpy(step, image + offset, size);
    return whole;
}

// The image, still with the unfinished header, from the device's start,
// in direct writes of whole blocks; a signal stops it between two steps.
int write_in_flushed_steps(const named_file& device, const direct_device& direct,
                           const unsigned char* image, std::size_t size) {
    const device_io::aligned_buffer step{direct.block_size(), FLASH_STEP_SIZE};
    if (step.data() == nullptr) {
        return fail(msg::CANT_WRITE, device.path);  // no room to write it from
    }
    for (std::size_t done = 0; done < size;) {
        const std::size_t length = std::min(FLASH_STEP_SIZE, size - done);
        const std::size_t blocks = whole_blocks_of(direct, step.data(), done, image, length);
        if (blocks == 0) {
            return fail(msg::CANT_READ, device.path);
        }
        if (!platform::write_direct(direct.get(), done, step.data(), blocks) ||
            !platform::flush_direct(direct.get())) {
            return fail(msg::CANT_WRITE, device.path);
        }
        done += length;
        progress_line::show("writing", device.path, done, size);
        if (const int status = stop_if_interrupted(); status != STATUS_OK) {
            return status;
        }
    }
    return STATUS_OK;
}

// What a write's read-back found: `unread` where not even the read before
// the write succeeded, so that nothing was written.
enum class read_back : std::uint8_t { kept, differs, unread, unreadable, unwritable };

const message& failure_for(read_back found) {
    switch (found) {
        case read_back::unread:
        case read_back::unreadable:
            return msg::CANT_READ;
        case read_back::unwritable:
            return msg::CANT_WRITE;
        case read_back::kept:
        case read_back::differs:
            break;
    }
    return msg::DEVICE_DID_NOT_KEEP;
}

// Whether the device itself, read past every cache, holds `expected`'s
// `size` bytes from its start.
read_back compare_with_device(const named_file& device, const direct_device& direct,
                              const unsigned char* expected, std::size_t size) {
    device_io::device_reader reader{direct};
    std::array<unsigned char, device_io::DIRECT_READ_SIZE> held{};
    for (std::size_t done = 0; done < size;) {
        const std::size_t chunk = std::min(held.size(), size - done);
        if (reader.read(held.data(), chunk) != chunk) {
            return read_back::unreadable;
        }
        if (std::memcmp(held.data(), expected + done, chunk) != 0) {
            return read_back::differs;
        }
        done += chunk;
        if (done % FLASH_STEP_SIZE == 0 || done == size) {
            progress_line::show("verifying", device.path, done, size);
        }
    }
    return read_back::kept;
}

// Puts `size` bytes (at most a block) at the device's start as one direct
// write of its whole first block, the rest of the block as a direct read
// found it, flushed; then reads the block back directly. How much of the
// device a buffered write of a few bytes rewrites is the kernel's choice; a
// direct block write's is not, and every byte it wrote is read back. The
// block as it was found goes into `was` (a block's room), when given.
read_back put_first_block(const direct_device& direct, const unsigned char* bytes, std::size_t size,
                          unsigned char* was = nullptr) {
    const std::size_t block = direct.block_size();
    // What is written, then what is read back, one block each.
    const device_io::aligned_buffer blocks{block, 2 * block};
    unsigned char* written = blocks.data();
    if (written == nullptr || !platform::read_direct(direct.get(), 0, written, block)) {
        return read_back::unread;
    }
    unsigned char* found = written + block;
    if (was != nullptr) {
        std::memcpy(was, written, block);
    }
    std::memcpy(written, bytes, std::min(size, block));
    if (!platform::write_direct(direct.get(), 0, written, block) ||
        !platform::flush_direct(direct.get())) {
        return read_back::unwritable;
    }
    if (!platform::read_direct(direct.get(), 0, found, block)) {
        return read_back::unreadable;
    }
    return std::memcmp(written, found, block) == 0 ? read_back::kept : read_back::differs;
}

// Makes the old header invalid, proven by a direct read, before anything
// else is written. A mark that the device does not show may have landed in
// part (a card that drops its first bytes keeps the count slot's new bytes
// under the old header, a valid image of one sector): the first block goes
// back exactly as it was found, proven in turn where the device allows, so
// that the device holds its old image whole, the mark, or nothing valid.
read_back put_mark(const direct_device& direct) {
    const device_io::aligned_buffer was{direct.block_size(), direct.block_size()};
    if (was.data() == nullptr) {
        return read_back::unread;
    }
    const read_back marked =
        put_first_block(direct, unfinished_header.data(), HEADER_SIZE, was.data());
    if (marked != read_back::kept && marked != read_back::unread) {
        (void)put_first_block(direct, was.data(), direct.block_size());
    }
    return marked;
}

// A device that did not keep what was written to it gets the unfinished
// header back, proven as the first was, so that no reader takes what it
// holds for the new image; that write's own failure changes nothing, the
// run fails anyway.
int refuse_what_the_device_holds(const named_file& device, const direct_device& direct,
                                 read_back found) {
    (void)put_first_block(direct, unfinished_header.data(), HEADER_SIZE);
    return fail(failure_for(found), device.path);
}

// A device holds the old image until the new one is whole and read back,
// and no image in between, whatever cuts the flash short, a power loss with
// writes still in the device's cache included; a device reports a failure
// to write back only to a flush, and a worn or fake card may report none at
// all, so status 0 must wait for the last flush and the last read back, all
// read from the device itself. Hence the order: the old header is made
// invalid (the unfinished header) and proven so before anything else lands,
// or nothing more is written; the image is written from the device's start,
// still with the mark, in flushed steps; it is read back and compared whole;
// only then the real header goes on, in the first block, which is flushed
// and read back.
int write_in_flash_order(const named_file& device, const direct_device& direct,
                         unsigned char* image, std::size_t size, std::uint16_t count) {
    if (const int status = stop_if_interrupted(); status != STATUS_OK) {
        return status;
    }
    if (const read_back marked = put_mark(direct); marked != read_back::kept) {
        return fail(failure_for(marked), device.path);
    }
    if (const int status = write_in_flushed_steps(device, direct, image, size);
        status != STATUS_OK) {
        return status;
    }
    if (const read_back found = compare_with_device(device, direct, image, size);
        found != read_back::kept) {
        return refuse_what_the_device_holds(device, direct, found);
    }
    if (const int status = stop_if_interrupted(); status != STATUS_OK) {
        return status;
    }
    finish_whatever_comes();
    std::ranges::copy(finished_header(count), image);
    if (const read_back found = put_first_block(direct, image, std::min(size, direct.block_size()));
        found != read_back::kept) {
        return refuse_what_the_device_holds(device, direct, found);
    }
    return STATUS_OK;
}

}  // namespace

// A device's old image is not touched until nothing known beforehand can
// fail the flash: the device is already opened exclusively and the input
// read whole; the device's length is checked before the first write. The
// read-back reads whole blocks, so the image's last block must be whole on
// the device too.
int write_image(const named_file& device, unsigned char* image, std::size_t size) {
    direct_device direct;
    if (!direct.open(device.file)) {
        return fail(msg::CANT_OPEN, device.path);
    }
    if (direct.readable_end() < device_io::whole_blocks(size, direct.block_size())) {
        return fail(msg::DEVICE_TOO_SMALL, device.path);
    }
    std::ranges::copy(unfinished_header, image);
    const auto count = static_cast<std::uint16_t>(sector_count(size - HEADER_SIZE));
    const int status = write_in_flash_order(device, direct, image, size, count);
    // Written over, the old partitions' nodes would stand for what is gone.
    platform::reread_partitions(direct.get());
    return status;
}

}  // namespace flash

// The flash: each step of the image compared first with what the device
// holds, read directly; the unfinished header proven before any other
// block is written; only the blocks that differ written, in flushed steps,
// through the one descriptor the packer holds, switched to direct I/O;
// the whole image read back from the device itself; and the real header
// last.
#include "flash.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "device_io.hpp"
#include "image_format.hpp"
#include "pack_report.hpp"
#include "platform.hpp"
#include "progress_line.hpp"
#include "run_report.hpp"
#include "stop_on_signal.hpp"

namespace flash {

namespace {

using namespace command_support;
using namespace image_format;
using device_io::aligned_buffer;
using device_io::direct_device;

// The image goes onto a device in steps of one direct transfer, each
// compared, then written and flushed before the next, so that progress
// counts what the device holds; a run takes the same steps whether or not
// anyone watches.
constexpr std::size_t FLASH_STEP_SIZE = device_io::DIRECT_TRANSFER_SIZE;

// Within a step, each write and each read back moves at most this much,
// so that the figures move at least this often, however slow the device.
constexpr std::size_t PIECE_SIZE = FLASH_STEP_SIZE / 4;

// One flash under way: the image with the unfinished header in its header, and
// what goes onto the device and what it held, one step of each.
struct flash_run {
    flash_run(output_report& report_, const named_file& device_, const direct_device& direct_,
              const unsigned char* image_, std::size_t size_, const header_bytes& header_,
              bool comparing_)
        : report(report_),
          device(device_),
          direct(direct_),
          image(image_),
          size(size_),
          header(header_),
          comparing(comparing_),
          step(direct_.block_size(), FLASH_STEP_SIZE),
          held(direct_.block_size(), FLASH_STEP_SIZE) {}

    output_report& report;
    const named_file& device;
    const direct_device& direct;
    const unsigned char* image;
    std::size_t size;
    header_bytes header;   // the real one, which goes on last
    bool comparing;        // each step is read and compared before it is written
    bool touched = false;  // the unfinished header was written: the device is no longer as found
    aligned_buffer step;
    aligned_buffer held;
};

// Puts the image's `length` bytes at `offset` into the run's step as whole
// blocks: a last block the image ends in is completed from a direct read
// of that block, so that the bytes past the image are written back exactly
// as the device held them. When comparing, the whole step is read into
// `held` first. Gives the blocks' length, or 0 when a read failed.
std::size_t fill_step(flash_run& run, std::size_t offset, std::size_t length) {
    const std::size_t block = run.direct.block_size();
    const auto whole = static_cast<std::size_t>(device_io::whole_blocks(length, block));
    unsigned char* tail = run.step.data() + whole - block;
    if (run.comparing) {
        if (!platform::read_direct(run.direct.get(), offset, run.held.data(), whole)) {
            return 0;
        }
        std::memcpy(tail, run.held.data() + whole - block, block);
    } else if (whole != length &&
               !platform::read_direct(run.direct.get(), offset + whole - block, tail, block)) {
        return 0;
    }
    std::memcpy(run.step.data(), run.image + offset, length);
    return whole;
}

// Whether the block at `at` of the step at `offset` differs from what the
// device holds; the image's first block is compared past the header,
// which goes on last and is compared apart.
bool block_differs(const flash_run& run, std::size_t offset, std::size_t at) {
    const std::size_t from = offset == 0 && at == 0 ? HEADER_SIZE : 0;
    return std::memcmp(run.step.data() + at + from, run.held.data() + at + from,
                       run.direct.block_size() - from) != 0;
}

// The blocks of a step that differ from what the device holds: how many,
// where the first begins and the last ends.
struct differing_blocks {
    std::size_t count = 0;
    std::size_t first = 0;
    std::size_t end = 0;
};

differing_blocks find_differing(const flash_run& run, std::size_t offset, std::size_t whole) {
    differing_blocks found;
    for (std::size_t at = 0; at < whole; at += run.direct.block_size()) {
        if (block_differs(run, offset, at)) {
            found.first = found.count == 0 ? at : found.first;
            found.end = at + run.direct.block_size();
            ++found.count;
        }
    }
    return found;
}

// The image's own bytes among the step's bytes from `from` to `to`: none
// past its end, and not the unfinished header the first block carries.
std::uint64_t image_bytes_in(const flash_run& run, std::size_t offset, std::size_t from,
                             std::size_t to) {
    const std::uint64_t start = std::max<std::uint64_t>(offset + from, HEADER_SIZE);
    const std::uint64_t end = std::min<std::uint64_t>(offset + to, run.size);
    return end > start ? end - start : 0;
}

// Writes the step's bytes from `from` to `to` in direct writes of a piece
// at most, each counted once written and shown as how far the phase has
// come: what comes before them was compared, and is as it should be.
bool write_blocks(const flash_run& run, std::size_t offset, std::size_t from, std::size_t to) {
    show_progress(run.report, WRITING, run.device.path, offset + from, run.size);
    for (std::size_t at = from; at < to; at += PIECE_SIZE) {
        const std::size_t end = std::min(to, at + PIECE_SIZE);
        if (!platform::write_direct(run.direct.get(), offset + at, run.step.data() + at,
                                    end - at)) {
            return false;
        }
        count_written(run.report, image_bytes_in(run, offset, at, end));
        show_progress(run.report, WRITING, run.device.path, std::min(offset + end, run.size),
                      run.size);
    }
    return true;
}

// Whether most blocks of a step `whole` bytes long differ: then the stretch
// from the first to the last goes in one write (one long write beats many
// short ones), and the later steps are written without comparing them
// first (a new image does not repay the reads).
bool is_mostly_new(const flash_run& run, std::size_t whole, const differing_blocks& found) {
    return 2 * found.count > whole / run.direct.block_size();
}

// Writes the blocks of the step at `offset` that differ from what the
// device holds: as one stretch, or each run of differing blocks apart.
bool write_differing_blocks(const flash_run& run, std::size_t offset, const differing_blocks& found,
                            bool as_one_stretch) {
    const std::size_t block = run.direct.block_size();
    if (as_one_stretch) {
        return write_blocks(run, offset, found.first, found.end);
    }
    for (std::size_t at = found.first; at < found.end;) {
        std::size_t end = at;
        while (end < found.end && block_differs(run, offset, end)) {
            end += block;
        }
        if (end != at && !write_blocks(run, offset, at, end)) {
            return false;
        }
        at = std::max(end, at + block);
    }
    return true;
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

// What `why` says of a read-back that differs: where the device first
// gave back other bytes than `expected`.
read_back differs_at(const unsigned char* expected, const unsigned char* found, std::size_t size,
                     std::uint64_t offset, reason* why) {
    const auto at =
        static_cast<std::size_t>(std::mismatch(expected, expected + size, found).first - expected);
    *why = reason::of_fact(fact::FIRST_DIFFERENCE, offset + at);
    return read_back::differs;
}

// Puts `size` bytes (at most a block) at the device's start as one direct
// write of its whole first block, the rest of the block as a direct read
// found it, flushed; then reads the block back directly. How much of the
// device a buffered write of a few bytes rewrites is the kernel's choice; a
// direct block write's is not, and every byte it wrote is read back. The
// block as it was found goes into `was` (a block's room), when given; why
// it failed, into `*why`.
read_back put_first_block(const direct_device& direct, const unsigned char* bytes, std::size_t size,
                          reason* why, unsigned char* was = nullptr) {
    const std::size_t block = direct.block_size();
    // What is written, then what is read back, one block each.
    const aligned_buffer blocks{block, 2 * block};
    unsigned char* written = blocks.data();
    if (written == nullptr || !platform::read_direct(direct.get(), 0, written, block)) {
        *why = reason::of_error(written == nullptr ? ENOMEM : errno);
        return read_back::unread;
    }
    unsigned char* found = written + block;
    if (was != nullptr) {
        std::memcpy(was, written, block);
    }
    std::memcpy(written, bytes, std::min(size, block));
    if (!platform::write_direct(direct.get(), 0, written, block) ||
        !platform::flush_direct(direct.get())) {
        *why = reason::of_error(errno);
        return read_back::unwritable;
    }
    if (!platform::read_direct(direct.get(), 0, found, block)) {
        *why = reason::of_error(errno);
        return read_back::unreadable;
    }
    return std::memcmp(written, found, block) == 0 ? read_back::kept
                                                   : differs_at(written, found, block, 0, why);
}

// Makes the old header invalid, proven by a direct read, before anything
// else is written. An unfinished header that the device does not show may have landed in
// part (a card that drops its first bytes keeps the count slot's new bytes
// under the old header, a valid image of one sector): the first block goes
// back exactly as it was found, proven in turn where the device allows, so
// that the device holds its old image whole, the unfinished header, or nothing valid.
read_back put_unfinished_header(const direct_device& direct, reason* why) {
    const aligned_buffer was{direct.block_size(), direct.block_size()};
    if (was.data() == nullptr) {
        *why = reason::of_error(ENOMEM);
        return read_back::unread;
    }
    const read_back found_header =
        put_first_block(direct, unfinished_header.data(), HEADER_SIZE, why, was.data());
    if (found_header != read_back::kept && found_header != read_back::unread) {
        reason put_back_why;
        (void)put_first_block(direct, was.data(), direct.block_size(), &put_back_why);
    }
    return found_header;
}

// Puts the step of `length` bytes at `offset` onto the device: compared
// first, unless a step before was mostly new, and where nothing differs
// (the header included) left as it is; else the unfinished header first, if it is not
// on yet, then what differs, flushed. A signal stops the flash after it.
// The writing phase has then come to the step's end.
int put_step(flash_run& run, std::size_t offset, std::size_t length) {
    const bool compared = run.comparing;
    show_progress(run.report, WRITING, run.device.path, offset, run.size);
    const std::size_t whole = fill_step(run, offset, length);
    if (whole == 0) {
        return fail(run.report, msg::CANT_READ, run.device.path, reason::of_error(errno));
    }
    const std::size_t done = offset + length;
    const differing_blocks found =
        compared ? find_differing(run, offset, whole)
                 : differing_blocks{whole / run.direct.block_size(), 0, whole};
    const bool header_differs = compared && offset == 0 &&
                                std::memcmp(run.held.data(), run.header.data(), HEADER_SIZE) != 0;
    if (found.count != 0 || header_differs) {
        if (!run.touched) {
            run.touched = true;
            reason why;
            if (const read_back marked = put_unfinished_header(run.direct, &why);
                marked != read_back::kept) {
                return fail(run.report, failure_for(marked), run.device.path, why);
            }
        }
        const bool mostly_new = is_mostly_new(run, whole, found);
        run.comparing = run.comparing && !mostly_new;
        if (found.count != 0 && (!write_differing_blocks(run, offset, found, mostly_new) ||
                                 !platform::flush_direct(run.direct.get()))) {
            return fail(run.report, msg::CANT_WRITE, run.device.path, reason::of_error(errno));
        }
    }
    show_progress(run.report, WRITING, run.device.path, done, run.size);
    return stop_if_interrupted(run.report);
}

// Whether the device itself, read past every cache, holds the whole image
// (the unfinished header in its header), read back once all was written:
// not only what was written, since a fake card's write lands on blocks the
// compare found equal, and another writer may change those meanwhile.
read_back read_back_image(const flash_run& run, reason* why) {
    const std::size_t block = run.direct.block_size();
    show_progress(run.report, VERIFYING, run.device.path, 0, run.size);
    for (std::size_t offset = 0; offset < run.size; offset += PIECE_SIZE) {
        const std::size_t length = std::min(PIECE_SIZE, run.size - offset);
        const auto whole = static_cast<std::size_t>(device_io::whole_blocks(length, block));
        if (!platform::read_direct(run.direct.get(), offset, run.held.data(), whole)) {
            *why = reason::of_error(errno);
            return read_back::unreadable;
        }
        if (std::memcmp(run.held.data(), run.image + offset, length) != 0) {
            return differs_at(run.image + offset, run.held.data(), length, offset, why);
        }
        show_progress(run.report, VERIFYING, run.device.path, offset + length, run.size);
    }
    return read_back::kept;
}

// Puts the real header on, in the image's first block as the image has it
// (past the image's end, as the device holds it), so that what is read back
// is compared with the image itself, not with what the device showed.
read_back put_real_header(const flash_run& run, reason* why) {
    const std::size_t block = run.direct.block_size();
    const aligned_buffer first{block, block};
    if (first.data() == nullptr) {
        *why = reason::of_error(ENOMEM);
        return read_back::unread;
    }
    const std::size_t length = std::min(run.size, block);
    std::memcpy(first.data(), run.image, length);
    std::memcpy(first.data(), run.header.data(), HEADER_SIZE);
    return put_first_block(run.direct, first.data(), length, why);
}

// A device that did not keep what was written to it gets the unfinished
// header back, proven as the first was, so that no reader takes what it
// holds for the new image; that write's own failure changes nothing, the
// run fails anyway.
int refuse_what_the_device_holds(const flash_run& run, read_back found, const reason& why) {
    reason put_back_why;
    (void)put_first_block(run.direct, unfinished_header.data(), HEADER_SIZE, &put_back_why);
    return fail(run.report, failure_for(found), run.device.path, why);
}

// A device holds the old image until the new one is whole and read back,
// and no image in between, whatever cuts the flash short, a power loss with
// writes still in the device's cache included; a device reports a failure
// to write back only to a flush, and a worn or fake card may report none at
// all, so status 0 must wait for the last flush and the last read back, all
// read from the device itself. Hence the order: each step is compared with
// what the device holds; before the first block that differs is written,
// the old header is made invalid (the unfinished header) and proven so, or
// nothing more is written; what differs is written, still with the unfinished header,
// in flushed steps; the whole image is read back and compared; only then
// the real header goes on, in the first block, which is flushed and read
// back. A device that holds the image already is not written at all: its
// compare was its verification.
int write_in_flash_order(flash_run& run) {
    if (const int status = stop_if_interrupted(run.report); status != STATUS_OK) {
        return status;
    }
    for (std::size_t offset = 0; offset < run.size; offset += FLASH_STEP_SIZE) {
        if (const int status = put_step(run, offset, std::min(FLASH_STEP_SIZE, run.size - offset));
            status != STATUS_OK) {
            return status;
        }
    }
    if (!run.touched) {
        return STATUS_OK;
    }
    reason why;
    if (const read_back found = read_back_image(run, &why); found != read_back::kept) {
        return refuse_what_the_device_holds(run, found, why);
    }
    if (const int status = stop_if_interrupted(run.report); status != STATUS_OK) {
        return status;
    }
    finish_whatever_comes(run.report);
    // The header is the image's one part that the writes before left out.
    const read_back found = put_real_header(run, &why);
    if (found != read_back::unread && found != read_back::unwritable) {
        count_written(run.report, HEADER_SIZE);
    }
    return found == read_back::kept ? STATUS_OK : refuse_what_the_device_holds(run, found, why);
}

}  // namespace

int write_image(output_report& report, const named_file& device, const direct_device& direct,
                const unsigned char* image, std::size_t size, bool compare_first) {
    const header_bytes header =
        finished_header(static_cast<std::uint16_t>(sector_count(size - HEADER_SIZE)));
    const device_io::backing_bypass bypass{direct};
    flash_run run{report, device, direct, image, size, header, compare_first};
    if (run.step.data() == nullptr || run.held.data() == nullptr) {
        // No room to write it from.
        return fail(report, msg::CANT_WRITE, device.path, reason::of_error(ENOMEM));
    }
    const int status = write_in_flash_order(run);
    // Written over, the old partitions' nodes would stand for what is gone.
    if (run.touched) {
        platform::reread_partitions(direct.get());
    }
    return status;
}

}  // namespace flash

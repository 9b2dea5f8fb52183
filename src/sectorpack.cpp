// sectorpack [--as-is] [--any-device] [--] bin-file output
//
// Looks at bin-file's first bytes and refuses what is plainly not a raw
// binary, then opens the output, writes the header marked unfinished,
// streams bin-file behind it, pads the payload to whole sectors, then seeks
// back and writes the real header. The input's length is learned only by
// reading it to the end. A block device is
// written only once the flash can succeed: the whole input is read into
// memory and the device's length checked first; and the image is read back
// from it before its real header goes on. Every failure prints one
// line on standard output and ends the run with status -1; the output is
// never deleted, since it may be a device.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "command_support.hpp"
#include "image_format.hpp"

namespace {

using namespace command_support;
using namespace image_format;

// What the packer reads of its input before it opens the output, to refuse
// what is plainly not a raw binary: a whole header, or the first line of an
// Intel HEX file. A record is its byte count, address, type, up to 255 data
// bytes and checksum, two digits a byte.
constexpr std::size_t HEX_RECORD_MAX_BYTES = 1 + 2 + 1 + 255 + 1;
constexpr std::size_t HEX_RECORD_MAX_DIGITS = 2 * HEX_RECORD_MAX_BYTES;
constexpr std::size_t HEX_RECORD_MIN_DIGITS = 10;
constexpr std::size_t LOOKAHEAD_CAPACITY = 1 + HEX_RECORD_MAX_DIGITS + 1;
constexpr std::array<unsigned char, 4> ELF_MAGIC{0x7F, 'E', 'L', 'F'};

// The input, read once front to back: its first bytes are read ahead and
// handed on before the rest. Every byte is counted against the largest
// payload, so an input too large is refused in the read that crosses it.
struct input_stream {
    std::FILE* file;
    const char* path;
    std::array<unsigned char, LOOKAHEAD_CAPACITY> ahead{};
    std::size_t ahead_size = 0;
    std::size_t ahead_given = 0;
    std::uint64_t total = 0;
};

// In either case, whatever the locale.
bool is_hex_digit(unsigned char byte) {
    const auto lower = static_cast<unsigned char>(byte | 0x20U);
    return (byte >= '0' && byte <= '9') || (lower >= 'a' && lower <= 'f');
}

// The digits of a HEX record line begun in `bytes`, that is a ':' then hex
// digits only; 0 when it is not one.
std::size_t hex_digits_so_far(const unsigned char* bytes, std::size_t size) {
    if (size == 0 || bytes[0] != ':') {
        return 0;
    }
    const unsigned char* end = std::find_if_not(bytes + 1, bytes + size, is_hex_digit);
    return static_cast<std::size_t>(end - bytes) - 1;
}

// Reads the first HEADER_SIZE bytes, and then, while they may be the first
// line of a HEX file (a ':' and nothing but digits so far), one byte at a
// time up to its end: a pipe is never waited on for more than the checks need.
int read_ahead(input_stream& input) {
    std::size_t& size = input.ahead_size;
    size = std::fread(input.ahead.data(), 1, HEADER_SIZE, input.file);
    while (size >= HEADER_SIZE && size < input.ahead.size() &&
           hex_digits_so_far(input.ahead.data(), size) + 1 == size &&
           std::fread(input.ahead.data() + size, 1, 1, input.file) == 1) {
        ++size;
    }
    return std::ferror(input.file) != 0 ? fail(msg::CANT_READ, input.path) : STATUS_OK;
}

// The refusal for what the input's first bytes show it to be, or null for
// what may be a raw binary.
const message* refusal_of(const input_stream& input) {
    const unsigned char* bytes = input.ahead.data();
    const std::size_t size = input.ahead_size;
    if (size >= HEADER_SIZE) {
        header_bytes header{};
        std::copy_n(bytes, HEADER_SIZE, header.begin());
        if (has_fixed_bytes(header)) {
            return &msg::ALREADY_AN_IMAGE;
        }
    }
    if (size >= ELF_MAGIC.size() && std::equal(ELF_MAGIC.begin(), ELF_MAGIC.end(), bytes)) {
        return &msg::NOT_A_RAW_BINARY;
    }
    const std::size_t digits = hex_digits_so_far(bytes, size);
    const bool line_ends =
        digits + 1 < size && (bytes[digits + 1] == '\r' || bytes[digits + 1] == '\n');
    if (digits >= HEX_RECORD_MIN_DIGITS && digits % 2 == 0 && line_ends) {
        return &msg::NOT_A_RAW_BINARY;
    }
    return nullptr;
}

// Reads up to `room` bytes into `into`, the bytes read ahead first, into
// `*got`; 0 at the end of the input.
int read_input(input_stream& input, unsigned char* into, std::size_t room, std::size_t* got) {
    const std::size_t given = std::min(room, input.ahead_size - input.ahead_given);
    std::copy_n(input.ahead.data() + input.ahead_given, given, into);
    input.ahead_given += given;
    *got = given + std::fread(into + given, 1, room - given, input.file);
    if (std::ferror(input.file) != 0) {
        return fail(msg::CANT_READ, input.path);
    }
    input.total += *got;
    if (input.total > MAX_PAYLOAD_SIZE) {
        return fail(msg::TOO_LARGE, input.path);
    }
    return STATUS_OK;
}

// Zeroes the padding that follows a payload of `payload_size` bytes ending
// at `end`, and gives its length: less than a sector, which every buffer
// has room for past the largest payload.
std::size_t zero_padding(unsigned char* end, std::uint64_t payload_size) {
    const auto padding = static_cast<std::size_t>(padding_size(payload_size));
    std::memset(end, 0, padding);
    return padding;
}

bool write_bytes(std::FILE* output, const unsigned char* bytes, std::size_t size) {
    return std::fwrite(bytes, 1, size, output) == size;
}

bool write_at_start(std::FILE* output, const unsigned char* bytes, std::size_t size) {
    return std::fseek(output, 0, SEEK_SET) == 0 && write_bytes(output, bytes, size);
}

bool write_header_at_start(std::FILE* output, const header_bytes& header) {
    return write_at_start(output, header.data(), header.size());
}

// A file is one stream: the header marked unfinished, the input a chunk at
// a time, the padding, then the real header over the mark. Until that last
// write no reader takes the file for an image, however the run ends.
// Memory stays one chunk, whatever the input's size.
int stream(input_stream& input, std::FILE* output, const char* output_path) {
    // The header leads the first chunk, so that every later write starts on
    // a chunk boundary of the image: writes that straddle page boundaries
    // cost the page cache about a third more time.
    std::array<unsigned char, CHUNK_SIZE> buffer{};
    std::ranges::copy(unfinished_header, buffer.begin());
    std::size_t pending = unfinished_header.size();
    for (;;) {
        std::size_t got = 0;
        const int status =
            read_input(input, buffer.data() + pending, buffer.size() - pending, &got);
        if (status != STATUS_OK) {
            return status;
        }
        pending += got;
        if (!write_bytes(output, buffer.data(), pending)) {
            return fail(msg::CANT_WRITE, output_path);
        }
        if (got == 0) {
            break;
        }
        pending = 0;
    }

    const std::size_t padding = zero_padding(buffer.data(), input.total);
    if (!write_bytes(output, buffer.data(), padding)) {
        return fail(msg::CANT_WRITE, output_path);
    }
    const auto count = static_cast<std::uint16_t>(sector_count(input.total + padding));
    if (!write_header_at_start(output, finished_header(count))) {
        return fail(msg::CANT_WRITE, output_path);
    }
    return STATUS_OK;
}

// The whole image of a flash, held in memory: one more byte than the
// largest image, so that an input too large shows in the same reads.
struct memory_freer {
    void operator()(unsigned char* bytes) const noexcept { std::free(bytes); }
};
using held_bytes = std::unique_ptr<unsigned char, memory_freer>;
constexpr std::size_t HELD_CAPACITY = MAX_IMAGE_SIZE + 1;

// Reads the whole input into `image` behind the header's room, then zeroes
// its padding; `*image_end` is then the image's length.
int read_whole_input(input_stream& input, unsigned char* image, std::size_t* image_end) {
    *image_end = HEADER_SIZE;
    for (std::size_t got = 1; got != 0; *image_end += got) {
        const std::size_t room = std::min(CHUNK_SIZE, HELD_CAPACITY - *image_end);
        const int status = read_input(input, image + *image_end, room, &got);
        if (status != STATUS_OK) {
            return status;
        }
    }
    *image_end += zero_padding(image + *image_end, input.total);
    return STATUS_OK;
}

// The image goes onto a device in steps of this size, each flushed before
// the next, so that progress counts what the device holds; a run takes the
// same steps whether or not anyone watches.
constexpr std::size_t FLASH_STEP_SIZE = std::size_t{4} << 20;

bool write_at(std::FILE* device, std::size_t offset, const unsigned char* bytes, std::size_t size) {
    return std::fseek(device, static_cast<long>(offset), SEEK_SET) == 0 &&
           write_bytes(device, bytes, size);
}

// The image, still with the unfinished header, from the device's start.
bool write_in_flushed_steps(std::FILE* device, const unsigned char* image, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const std::size_t step = std::min(FLASH_STEP_SIZE, size - done);
        if (!write_at(device, done, image + done, step) || !platform::flush_to_device(device)) {
            return false;
        }
        done += step;
        progress_line::show("writing", done, size);
    }
    return true;
}

enum class read_back : std::uint8_t { kept, differs, unreadable };

// Whether the device holds `expected`'s `size` bytes, read from the device
// itself, not from what the system holds of it in memory.
read_back compare_with_device(std::FILE* device, const unsigned char* expected, std::size_t size,
                              const char* phase) {
    if (!platform::drop_cached_pages(device) || std::fseek(device, 0, SEEK_SET) != 0) {
        return read_back::unreadable;
    }
    std::array<unsigned char, CHUNK_SIZE> held{};
    for (std::size_t done = 0; done < size;) {
        const std::size_t chunk = std::min(held.size(), size - done);
        if (std::fread(held.data(), 1, chunk, device) != chunk) {
            return read_back::unreadable;
        }
        if (std::memcmp(held.data(), expected + done, chunk) != 0) {
            return read_back::differs;
        }
        done += chunk;
        if (phase != nullptr && (done % FLASH_STEP_SIZE == 0 || done == size)) {
            progress_line::show(phase, done, size);
        }
    }
    return read_back::kept;
}

// A device that did not keep what was written to it gets the unfinished
// header back, so that no reader takes what it holds for the new image;
// that write's own failure changes nothing, the run fails anyway.
int refuse_what_the_device_holds(std::FILE* device, read_back found, const char* device_path) {
    (void)(write_header_at_start(device, unfinished_header) && platform::flush_to_device(device));
    return fail(found == read_back::unreadable ? msg::CANT_READ : msg::DEVICE_DID_NOT_KEEP,
                device_path);
}

// A device holds the old image until the new one is whole and read back,
// and no image in between, whatever cuts the flash short, a power loss with
// writes still in the device's cache included; a device reports a failure
// to write back only to a flush, and a worn or fake card may report none at
// all, so status 0 must wait for the last flush and the last read back.
// Hence the order: the old header is made invalid (the unfinished header)
// and flushed before anything else lands; the image is written from the
// device's start, still with the unfinished header, in flushed steps; it is
// read back and compared whole; only then the real header goes over the
// mark, is flushed, and is read back.
int write_in_flash_order(std::FILE* device, const unsigned char* image, std::size_t size,
                         std::uint16_t count, const char* device_path) {
    if (!write_header_at_start(device, unfinished_header) || !platform::flush_to_device(device) ||
        !write_in_flushed_steps(device, image, size)) {
        return fail(msg::CANT_WRITE, device_path);
    }
    if (const read_back found = compare_with_device(device, image, size, "verifying");
        found != read_back::kept) {
        return refuse_what_the_device_holds(device, found, device_path);
    }
    const header_bytes header = finished_header(count);
    if (!write_header_at_start(device, header) || !platform::flush_to_device(device)) {
        return fail(msg::CANT_WRITE, device_path);
    }
    if (const read_back found = compare_with_device(device, header.data(), header.size(), nullptr);
        found != read_back::kept) {
        return refuse_what_the_device_holds(device, found, device_path);
    }
    return STATUS_OK;
}

// A device's old image is not touched until nothing known beforehand can
// fail the flash: the device is already opened exclusively; the input is
// read whole, and the device's length checked, before the first write.
int flash(input_stream& input, std::FILE* device, const char* device_path) {
    const held_bytes image{static_cast<unsigned char*>(platform::allocate_large(HELD_CAPACITY))};
    if (!image) {
        return fail(msg::CANT_READ, input.path);  // no room to read it into
    }
    std::size_t image_end = 0;
    if (const int status = read_whole_input(input, image.get(), &image_end); status != STATUS_OK) {
        return status;
    }
    std::uint64_t device_length = 0;
    if (!platform::device_size(device, &device_length)) {
        return fail(msg::CANT_WRITE, device_path);
    }
    if (device_length < image_end) {
        return fail(msg::DEVICE_TOO_SMALL, device_path);
    }
    std::ranges::copy(unfinished_header, image.get());
    const auto count = static_cast<std::uint16_t>(sector_count(image_end - HEADER_SIZE));
    return write_in_flash_order(device, image.get(), image_end, count, device_path);
}

// Looks at the input's first bytes, unless told to pack it as it is: an
// image, an ELF or a HEX file given for the raw binary (the operands
// swapped, the build's other output) is refused before the output is
// opened, so that nothing is made, emptied or written.
int refuse_what_is_no_raw_binary(input_stream& input, bool as_is) {
    if (as_is) {
        return STATUS_OK;
    }
    if (const int status = read_ahead(input); status != STATUS_OK) {
        return status;
    }
    const message* refusal = refusal_of(input);
    return refusal != nullptr ? fail(*refusal, input.path) : STATUS_OK;
}

// Opens the output into `*output`, unbuffered (the caller's buffer sets the
// I/O size), and sets `*is_device` for a block device.
int open_output(const char* output_path, bool any_device, file_handle* output, bool* is_device) {
    std::FILE* opened = nullptr;
    const platform::output_open outcome = platform::open_output(output_path, any_device, &opened);
    output->reset(opened);
    if (outcome == platform::output_open::device_in_use) {
        return fail(msg::DEVICE_IN_USE, output_path);
    }
    if (outcome == platform::output_open::device_read_only) {
        return fail(msg::DEVICE_READ_ONLY, output_path);
    }
    if (outcome == platform::output_open::fixed_disk) {
        return fail(msg::FIXED_DISK, output_path);
    }
    if (outcome == platform::output_open::cannot_seek) {
        return fail(msg::CANT_WRITE, output_path);
    }
    if (!*output) {
        return fail(msg::CANT_OPEN, output_path);
    }
    (void)std::setvbuf(output->get(), nullptr, _IONBF, 0);
    *is_device = outcome == platform::output_open::opened_device;
    // The header is written last, so an output that cannot seek back (a
    // pipe, a terminal) would hand on a whole image with the wrong header
    // before failing: refuse it before writing a byte.
    return std::fseek(output->get(), 0, SEEK_SET) == 0 ? STATUS_OK
                                                       : fail(msg::CANT_WRITE, output_path);
}

// The options, by their place in ABOUT.options.
constexpr std::size_t AS_IS = 0;
constexpr std::size_t ANY_DEVICE = 1;

int pack(const char* bin_path, const char* output_path, const option_flags& given) {
    const file_handle opened_input = open_for_reading(bin_path);
    if (!opened_input) {
        return fail(msg::CANT_OPEN, bin_path);
    }
    input_stream input{opened_input.get(), bin_path};
    if (const int status = refuse_what_is_no_raw_binary(input, given[AS_IS]); status != STATUS_OK) {
        return status;
    }
    // Opening the output empties it, so an output that is the input under
    // another name (a symbolic or hard link) would lose the input unread.
    if (platform::is_same_file(input.file, output_path)) {
        return fail(msg::SAME_FILE, output_path);
    }
    file_handle output;
    bool is_device = false;
    if (const int status = open_output(output_path, given[ANY_DEVICE], &output, &is_device);
        status != STATUS_OK) {
        return status;
    }
    const int status = is_device ? flash(input, output.get(), output_path)
                                 : stream(input, output.get(), output_path);
    if (status != STATUS_OK) {
        return status;
    }
    // Some file systems report a failed write only at close, so its result counts.
    if (std::fclose(output.release()) != 0) {
        return fail(msg::CANT_WRITE, output_path);
    }
    return STATUS_OK;
}

int pack_command_line(const command_line& line) {
    return pack(line.operands[0], line.operands[1], line.given);
}

constexpr command_about ABOUT{
    .name = "sectorpack",
    .usage = msg::PACK_USAGE,
    .summary =
        "Packs bin-file into a boot image at output: a 16-byte header that carries\n"
        "a sector count, then bin-file's bytes zero-padded to whole 512-byte sectors.\n"
        "output must be able to seek back to its start: %s.\n"
        "An image, an ELF or an Intel HEX file given as bin-file is refused before\n"
        "output is opened: make the raw binary with objcopy -O binary. --as-is packs\n"
        "bin-file as it is, whatever it begins with; -- ends the options.\n"
        "A block device is written only if it is a card (an SD card, a USB or\n"
        "removable device, a loop device): --any-device writes any other disk.\n"
        "A flash is read back from the device before its header goes on.\n"
        "Prints nothing on success; on failure, one line and status -1.\n",
    .least_operands = 2,
    .most_operands = 2,
    .options = {"--as-is", "--any-device"},
};

}  // namespace

int main(int argc, char* argv[]) {
    return finish(run_command(ABOUT, argc, argv, pack_command_line));
}

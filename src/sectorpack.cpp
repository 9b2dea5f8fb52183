// sectorpack bin-file output
//
// Writes the header, streams bin-file behind it, pads the payload to whole
// sectors, then seeks back and patches the real sector count. The input's
// length is learned only by reading it to the end. A block device is
// written only once the flash can succeed: the whole input is read into
// memory and the device's length checked first. Every failure prints one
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

constexpr const char* USAGE = "usage: %s bin-file output\n";
constexpr const char* TOO_LARGE = "file too large: %s\n";
constexpr const char* SAME_FILE = "input and output are the same file: %s\n";
constexpr const char* DEVICE_IN_USE = "device is in use: %s\n";
constexpr const char* DEVICE_TOO_SMALL = "device too small: %s\n";

bool write_bytes(std::FILE* output, const unsigned char* bytes, std::size_t size) {
    return std::fwrite(bytes, 1, size, output) == size;
}

// A file gets the count patched over the template's placeholder.
bool patch_file_count(std::FILE* file, std::uint16_t count) {
    const count_bytes stored = encode_count(count);
    return std::fseek(file, COUNT_OFFSET, SEEK_SET) == 0 && std::fputc(stored[0], file) != EOF &&
           std::fputc(stored[1], file) != EOF;
}

// A file is one stream: the header, the input a chunk at a time, the
// padding, then the count patched in. Memory stays one chunk, whatever the
// input's size.
int stream(std::FILE* input, const char* bin_path, std::FILE* output, const char* output_path) {
    // The header leads the first chunk, so that every later write starts on
    // a chunk boundary of the image: writes that straddle page boundaries
    // cost the page cache about a third more time.
    std::array<unsigned char, CHUNK_SIZE> buffer{};
    std::copy(header_template.begin(), header_template.end(), buffer.begin());
    std::size_t pending = header_template.size();
    std::uint64_t payload_size = 0;
    for (;;) {
        const std::size_t got =
            std::fread(buffer.data() + pending, 1, buffer.size() - pending, input);
        if (std::ferror(input) != 0) {
            return fail(CANT_READ, bin_path);
        }
        payload_size += got;
        if (payload_size > MAX_PAYLOAD_SIZE) {
            return fail(TOO_LARGE, bin_path);
        }
        pending += got;
        if (!write_bytes(output, buffer.data(), pending)) {
            return fail(CANT_WRITE, output_path);
        }
        if (got == 0) {
            break;
        }
        pending = 0;
    }

    const std::uint64_t padding = padding_size(payload_size);
    std::memset(buffer.data(), 0, padding);
    if (!write_bytes(output, buffer.data(), padding)) {
        return fail(CANT_WRITE, output_path);
    }
    const auto count = static_cast<std::uint16_t>(sector_count(payload_size + padding));
    if (!patch_file_count(output, count)) {
        return fail(CANT_WRITE, output_path);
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

bool write_header_at_start(std::FILE* device, const header_bytes& header) {
    return std::fseek(device, 0, SEEK_SET) == 0 &&
           write_bytes(device, header.data(), header.size());
}

// A device holds the old image until the new one is whole, and no image in
// between, whatever cuts the flash short, a power loss with writes still in
// the device's cache included: before anything else lands the old header is
// made invalid and flushed, and the real header is written, and flushed, only
// once everything else is on the device.

// Leaves the device at its start, where the image is written.
bool invalidate_device_header(std::FILE* device) {
    return write_header_at_start(device, unfinished_header) && platform::flush_to_device(device) &&
           std::fseek(device, 0, SEEK_SET) == 0;
}

// A device takes writes into its cache and reports a failure to write them
// back only to a flush: status 0 must mean the image is on it.
bool complete_device_header(std::FILE* device, std::uint16_t count) {
    return platform::flush_to_device(device) &&
           write_header_at_start(device, finished_header(count)) &&
           platform::flush_to_device(device);
}

// A device's old image is not touched until nothing known beforehand can
// fail the flash: the device is already opened exclusively; the input is
// read whole, and the device's length checked, before the first write.
int flash(std::FILE* input, const char* bin_path, std::FILE* device, const char* device_path) {
    const held_bytes image{static_cast<unsigned char*>(platform::allocate_large(HELD_CAPACITY))};
    if (!image) {
        return fail(CANT_READ, bin_path);  // no room to read it into
    }
    std::size_t image_end = HEADER_SIZE;
    for (;;) {
        const std::size_t wanted = std::min(CHUNK_SIZE, HELD_CAPACITY - image_end);
        const std::size_t got = std::fread(image.get() + image_end, 1, wanted, input);
        if (std::ferror(input) != 0) {
            return fail(CANT_READ, bin_path);
        }
        image_end += got;
        if (image_end - HEADER_SIZE > MAX_PAYLOAD_SIZE) {
            return fail(TOO_LARGE, bin_path);
        }
        if (got == 0) {
            break;
        }
    }
    const std::uint64_t payload_size = image_end - HEADER_SIZE;
    const std::uint64_t padding = padding_size(payload_size);
    std::memset(image.get() + image_end, 0, padding);
    const std::uint64_t sectors = sector_count(payload_size + padding);
    const std::uint64_t size = image_size(sectors);

    std::uint64_t device_length = 0;
    if (!platform::device_size(device, &device_length)) {
        return fail(CANT_WRITE, device_path);
    }
    if (device_length < size) {
        return fail(DEVICE_TOO_SMALL, device_path);
    }

    std::copy(unfinished_header.begin(), unfinished_header.end(), image.get());
    if (!invalidate_device_header(device) || !write_bytes(device, image.get(), size) ||
        !complete_device_header(device, static_cast<std::uint16_t>(sectors))) {
        return fail(CANT_WRITE, device_path);
    }
    return STATUS_OK;
}

int pack(const char* bin_path, const char* output_path) {
    const file_handle input = open_for_reading(bin_path);
    if (!input) {
        return fail(CANT_OPEN, bin_path);
    }
    // Opening the output empties it, so an output that is the input under
    // another name (a symbolic or hard link) would lose the input unread.
    if (platform::is_same_file(input.get(), output_path)) {
        return fail(SAME_FILE, output_path);
    }
    std::FILE* opened = nullptr;
    const platform::output_open outcome = platform::open_output(output_path, &opened);
    file_handle output{opened};
    if (outcome == platform::output_open::device_in_use) {
        return fail(DEVICE_IN_USE, output_path);
    }
    if (outcome == platform::output_open::cannot_seek) {
        return fail(CANT_WRITE, output_path);
    }
    if (!output) {
        return fail(CANT_OPEN, output_path);
    }
    // Unbuffered, as the input: the caller's buffer sets the I/O size.
    (void)std::setvbuf(output.get(), nullptr, _IONBF, 0);
    // The count is written last, so an output that cannot seek back (a pipe,
    // a terminal) would hand on a whole image with the wrong count before
    // failing: refuse it before writing a byte.
    if (std::fseek(output.get(), 0, SEEK_SET) != 0) {
        return fail(CANT_WRITE, output_path);
    }

    const int status = outcome == platform::output_open::opened_device
                           ? flash(input.get(), bin_path, output.get(), output_path)
                           : stream(input.get(), bin_path, output.get(), output_path);
    if (status != STATUS_OK) {
        return status;
    }
    // Some file systems report a failed write only at close, so its result counts.
    if (std::fclose(output.release()) != 0) {
        return fail(CANT_WRITE, output_path);
    }
    return STATUS_OK;
}

int pack_arguments(char** arguments, int /*count*/) { return pack(arguments[0], arguments[1]); }

constexpr command_about ABOUT{
    .name = "sectorpack",
    .usage = USAGE,
    .summary =
        "Packs bin-file into a boot image at output: a 16-byte header that carries\n"
        "a sector count, then bin-file's bytes zero-padded to whole 512-byte sectors.\n"
        "output must be able to seek back to its start: %s.\n"
        "Prints nothing on success; on failure, one line and status -1.\n",
    .least_arguments = 2,
    .most_arguments = 2,
};

}  // namespace

int main(int argc, char* argv[]) { return finish(run_command(ABOUT, argc, argv, pack_arguments)); }

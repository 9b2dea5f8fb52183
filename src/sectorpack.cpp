// sectorpack bin-file output
//
// Writes the header, streams bin-file behind it, pads the payload to whole
// sectors, then seeks back and patches the real sector count. The input's
// length is learned only by reading it to the end. Every failure prints one
// line on standard output and ends the run with status -1; the output is
// never deleted, since it may be a device.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "command_support.hpp"
#include "image_format.hpp"

namespace {

using namespace command_support;
using namespace image_format;

constexpr const char* USAGE = "usage: %s bin-file output\n";
constexpr const char* TOO_LARGE = "file too large: %s\n";
constexpr const char* SAME_FILE = "input and output are the same file: %s\n";
constexpr const char* DEVICE_IN_USE = "device is in use: %s\n";

bool write_bytes(std::FILE* output, const unsigned char* bytes, std::size_t size) {
    return std::fwrite(bytes, 1, size, output) == size;
}

bool write_header_at_start(std::FILE* output, const header_bytes& header) {
    return std::fseek(output, 0, SEEK_SET) == 0 &&
           write_bytes(output, header.data(), header.size());
}

// A device holds the old image until the new one is whole, and no image in
// between, whatever cuts the flash short, a power loss with writes still in
// the device's cache included: before anything else lands the old header is
// made invalid and flushed, and the real header is written, and flushed, only
// once everything else is on the device.

// Leaves the device at its start, where the copy begins.
bool invalidate_device_header(std::FILE* device) {
    return write_header_at_start(device, unfinished_header) && platform::flush_to_device(device) &&
           std::fseek(device, 0, SEEK_SET) == 0;
}

bool complete_device_header(std::FILE* device, std::uint16_t count) {
    return platform::flush_to_device(device) &&
           write_header_at_start(device, finished_header(count)) &&
           platform::flush_to_device(device);
}

// A file gets the count patched over the template's placeholder.
bool patch_file_count(std::FILE* file, std::uint16_t count) {
    const count_bytes stored = encode_count(count);
    return std::fseek(file, COUNT_OFFSET, SEEK_SET) == 0 && std::fputc(stored[0], file) != EOF &&
           std::fputc(stored[1], file) != EOF;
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
    // Unbuffered, as the input: the transfer buffer sets the I/O size.
    (void)std::setvbuf(output.get(), nullptr, _IONBF, 0);
    // The count is written last, so an output that cannot seek back (a pipe,
    // a terminal) would hand on a whole image with the wrong count before
    // failing: refuse it before writing a byte.
    if (std::fseek(output.get(), 0, SEEK_SET) != 0) {
        return fail(CANT_WRITE, output_path);
    }
    const bool to_device = platform::is_block_device(output.get());
    if (to_device && !invalidate_device_header(output.get())) {
        return fail(CANT_WRITE, output_path);
    }

    // The header leads the first chunk, so that every later write starts on
    // a chunk boundary of the image: writes that straddle page boundaries
    // cost the page cache about a third more time.
    std::array<unsigned char, CHUNK_SIZE> buffer{};
    const header_bytes& first_header = to_device ? unfinished_header : header_template;
    std::copy(first_header.begin(), first_header.end(), buffer.begin());
    std::size_t pending = first_header.size();
    std::uint64_t payload_size = 0;
    for (;;) {
        const std::size_t got =
            std::fread(buffer.data() + pending, 1, buffer.size() - pending, input.get());
        if (std::ferror(input.get()) != 0) {
            return fail(CANT_READ, bin_path);
        }
        payload_size += got;
        if (payload_size > MAX_PAYLOAD_SIZE) {
            return fail(TOO_LARGE, bin_path);
        }
        pending += got;
        if (!write_bytes(output.get(), buffer.data(), pending)) {
            return fail(CANT_WRITE, output_path);
        }
        if (got == 0) {
            break;
        }
        pending = 0;
    }

    const std::uint64_t padding = padding_size(payload_size);
    std::memset(buffer.data(), 0, padding);
    if (!write_bytes(output.get(), buffer.data(), padding)) {
        return fail(CANT_WRITE, output_path);
    }
    payload_size += padding;

    const auto count = static_cast<std::uint16_t>(sector_count(payload_size));
    // A device takes writes into its cache and reports a failure to write
    // them back only to a flush: status 0 must mean the image is on it.
    if (to_device ? !complete_device_header(output.get(), count)
                  : !patch_file_count(output.get(), count)) {
        return fail(CANT_WRITE, output_path);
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
        "output must be able to seek back to its start: a file or a block device.\n"
        "Prints nothing on success; on failure, one line and status -1.\n"
        "Manual: sectorpack(1).\n",
    .least_arguments = 2,
    .most_arguments = 2,
};

}  // namespace

int main(int argc, char* argv[]) { return finish(run_command(ABOUT, argc, argv, pack_arguments)); }

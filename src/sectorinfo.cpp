// sectorinfo image [bin-file]
//
// Reads an image back: prints its sector count, payload size and image
// size, and checks that it is well formed: a whole header with the bytes
// every image has, and exactly as many bytes as its count describes. A
// device is read past every cache, from the device itself. Given
// the binary it was packed from, it also checks that the payload is that
// binary's bytes followed by nothing but the padding the packer writes.
// Both files are streamed a chunk at a time. Every failure prints one line
// on standard output and ends the run with status -1.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "command_support.hpp"
#include "device_io.hpp"
#include "image_format.hpp"
#include "platform.hpp"

namespace {

using namespace command_support;
using namespace image_format;

using chunk = std::array<unsigned char, CHUNK_SIZE>;

// Whether `size` bytes of image payload are `bin_got` bytes of the binary
// followed by zero padding.
bool chunk_matches(const chunk& payload, std::size_t size, const chunk& bin, std::size_t bin_got) {
    return std::equal(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(bin_got),
                      bin.begin()) &&
           std::all_of(payload.begin() + static_cast<std::ptrdiff_t>(bin_got),
                       payload.begin() + static_cast<std::ptrdiff_t>(size),
                       [](unsigned char byte) { return byte == 0; });
}

// A device holds the image at its start and whatever was there before after
// it: only the sectors the count describes are read from it. Elsewhere one
// byte more shows that the image is too long, and reading stops there, so
// that an endless stream is not read on.
std::uint64_t payload_read_limit(bool on_device, std::uint64_t sectors) {
    return (sectors * SECTOR_SIZE) + (on_device ? 0 : 1);
}

// The image, read front to back: a file through its stream, a device past
// every cache, so that the check sees what the device itself holds.
struct image_source {
    std::FILE* file;
    const char* path;
    device_io::device_reader* device;  // null for a file

    std::size_t read(unsigned char* into, std::size_t size) const {
        return device != nullptr ? device->read(into, size) : std::fread(into, 1, size, file);
    }
    [[nodiscard]] bool failed() const {
        return device != nullptr ? device->failed() : std::ferror(file) != 0;
    }
};

// Reads the header into `*sectors`; a short or foreign header is no image,
// and the packer's mark is an image cut short.
int read_header(const image_source& image, std::uint64_t* sectors) {
    header_bytes header{};
    const std::size_t got = image.read(header.data(), header.size());
    if (image.failed()) {
        return fail(msg::CANT_READ, image.path);
    }
    if (got == header.size() && header == unfinished_header) {
        return fail(msg::UNFINISHED_IMAGE, image.path);
    }
    if (got < header.size() || !has_fixed_bytes(header)) {
        return fail(msg::NOT_AN_IMAGE, image.path);
    }
    *sectors = decode_count(header);
    return STATUS_OK;
}

// What reading the payload found: its length, and whether it is the binary
// followed by the packer's padding and nothing else.
struct payload_found {
    std::uint64_t size = 0;
    bool matches = true;
    bool size_is_least = false;  // read to the limit of a stream: it may go on
};

// Reads the payload, up to `read_limit` bytes, and compares it a chunk at a
// time with the binary `bin` when one is given (its file null otherwise).
int compare_payload(const image_source& image, const named_file& bin, std::uint64_t read_limit,
                    payload_found* found) {
    chunk payload{};
    chunk bin_bytes{};
    std::uint64_t bin_size = 0;
    for (;;) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(payload.size(), read_limit - found->size));
        const std::size_t got = image.read(payload.data(), wanted);
        if (image.failed()) {
            return fail(msg::CANT_READ, image.path);
        }
        if (got == 0) {
            break;
        }
        found->size += got;
        if (bin.file != nullptr) {
            // Once the binary has ended, each read gives nothing, and all
            // that is left of the payload must be padding.
            const std::size_t bin_got = std::fread(bin_bytes.data(), 1, got, bin.file);
            if (std::ferror(bin.file) != 0) {
                return fail(msg::CANT_READ, bin.path);
            }
            bin_size += bin_got;
            found->matches = found->matches && chunk_matches(payload, got, bin_bytes, bin_got);
        }
    }
    if (bin.file != nullptr) {
        // One byte more tells whether the binary goes on past the payload.
        bin_size += std::fread(bin_bytes.data(), 1, 1, bin.file);
        if (std::ferror(bin.file) != 0) {
            return fail(msg::CANT_READ, bin.path);
        }
        // The packer pads to the next sector and no further.
        found->matches = found->matches && found->size == bin_size + padding_size(bin_size);
    }
    return STATUS_OK;
}

// Prints the fields, then the first rule the image breaks, if any.
int report(std::uint64_t sectors, const payload_found& found, const char* image_path,
           const char* bin_path) {
    const std::uint64_t total_size = HEADER_SIZE + found.size;
    std::printf("sectors: %" PRIu64 "\npayload: %" PRIu64 " bytes\n", sectors,
                sectors * SECTOR_SIZE);
    if (found.size_is_least) {
        std::printf("image: more than %" PRIu64 " bytes\n", image_size(sectors));
    } else {
        std::printf("image: %" PRIu64 " bytes\n", total_size);
    }
    if (total_size != image_size(sectors)) {
        return fail(msg::LENGTH_MISMATCH, image_path);
    }
    if (!found.matches) {
        return fail(msg::PAYLOAD_DIFFERS, bin_path);
    }
    return STATUS_OK;
}

// `bin_path` is null when only the image is checked.
int check(const char* image_path, const char* bin_path) {
    platform::file_kind image_kind{};
    const file_handle image = open_for_reading(image_path, &image_kind);
    if (!image) {
        return fail(msg::CANT_OPEN, image_path);
    }
    const file_handle bin = bin_path != nullptr ? open_for_reading(bin_path) : nullptr;
    if (bin_path != nullptr && !bin) {
        return fail(msg::CANT_OPEN, bin_path);
    }
    const bool on_device = image_kind == platform::file_kind::block_device;
    device_io::direct_device device;
    if (on_device && !device.open(image.get(), false)) {
        return fail(msg::CANT_READ, image_path);
    }
    std::optional<device_io::device_reader> device_reader;
    if (on_device) {
        device_reader.emplace(device);
    }
    std::uint64_t sectors = 0;
    const image_source opened_image{image.get(), image_path,
                                    device_reader ? &*device_reader : nullptr};
    if (const int status = read_header(opened_image, &sectors); status != STATUS_OK) {
        return status;
    }
    payload_found found;
    const std::uint64_t read_limit = payload_read_limit(on_device, sectors);
    if (const int status = compare_payload(opened_image, {bin.get(), bin_path}, read_limit, &found);
        status != STATUS_OK) {
        return status;
    }
    // Read to the limit, a regular file's size still tells its whole length.
    std::uint64_t file_size = 0;
    if (!on_device && found.size == read_limit) {
        found.size_is_least = !platform::regular_file_size(image.get(), &file_size);
        found.size = found.size_is_least ? found.size : file_size - HEADER_SIZE;
    }
    return report(sectors, found, image_path, bin_path);
}

int check_command_line(const command_line& line) {
    return check(line.operands[0], line.count == 2 ? line.operands[1] : nullptr);
}

constexpr command_about ABOUT{
    .name = "sectorinfo",
    .usage = msg::CHECK_USAGE,
    .synopsis = "[--] image [bin-file]",
    .summary =
        "Reads a boot image back and prints its sector count, the payload size that\n"
        "count describes and the image's size, then checks that the image is well\n"
        "formed and, given bin-file, that its payload is bin-file zero-padded to\n"
        "whole 512-byte sectors. Status 0 when all holds; else one line and -1.\n",
    .least_operands = 1,
    .most_operands = 2,
    .options = {},
};

}  // namespace

int main(int argc, char* argv[]) {
    return finish(run_command(ABOUT, argc, argv, check_command_line));
}

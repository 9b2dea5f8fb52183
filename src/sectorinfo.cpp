// sectorinfo image [bin-file]
//
// Reads an image back: prints its sector count, payload size and image
// size, and checks that it is well formed: a whole header with the bytes
// every image has, and exactly as many bytes as its count describes. Given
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
#include <limits>

#include "command_support.hpp"
#include "image_format.hpp"

namespace {

using namespace command_support;
using namespace image_format;

constexpr const char* USAGE = "usage: %s image [bin-file]\n";
constexpr const char* NOT_AN_IMAGE = "not an image: %s\n";
constexpr const char* LENGTH_MISMATCH = "length does not match sector count: %s\n";
constexpr const char* PAYLOAD_DIFFERS = "payload differs from %s\n";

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

// A device's check must see what the device holds, not the copy in memory
// that a writer's close leaves behind while another program holds it open.
bool reads_what_is_stored(std::FILE* image, bool on_device) {
    return !on_device || platform::read_from_device(image);
}

// A device holds the image at its start and whatever was there before after
// it: only the sectors the count describes are read from it.
std::uint64_t payload_read_limit(bool on_device, std::uint64_t sectors) {
    return on_device ? sectors * SECTOR_SIZE : std::numeric_limits<std::uint64_t>::max();
}

// `bin_path` is null when only the image is checked.
int check(const char* image_path, const char* bin_path) {
    platform::file_kind image_kind{};
    const file_handle image = open_for_reading(image_path, &image_kind);
    if (!image) {
        return fail(CANT_OPEN, image_path);
    }
    file_handle bin;
    if (bin_path != nullptr) {
        bin = open_for_reading(bin_path);
        if (!bin) {
            return fail(CANT_OPEN, bin_path);
        }
    }

    const bool on_device = image_kind == platform::file_kind::block_device;
    if (!reads_what_is_stored(image.get(), on_device)) {
        return fail(CANT_READ, image_path);
    }

    header_bytes header{};
    const std::size_t header_got = std::fread(header.data(), 1, header.size(), image.get());
    if (std::ferror(image.get()) != 0) {
        return fail(CANT_READ, image_path);
    }
    if (header_got < header.size() || !has_fixed_bytes(header)) {
        return fail(NOT_AN_IMAGE, image_path);
    }
    const std::uint64_t sectors = decode_count(header);

    chunk payload{};
    chunk bin_bytes{};
    std::uint64_t payload_size = 0;
    std::uint64_t bin_size = 0;
    bool payload_matches = true;
    const std::uint64_t read_limit = payload_read_limit(on_device, sectors);
    for (;;) {
        const auto wanted = static_cast<std::size_t>(
            std::min<std::uint64_t>(payload.size(), read_limit - payload_size));
        const std::size_t got = std::fread(payload.data(), 1, wanted, image.get());
        if (std::ferror(image.get()) != 0) {
            return fail(CANT_READ, image_path);
        }
        if (got == 0) {
            break;
        }
        payload_size += got;
        if (bin) {
            // Once the binary has ended, each read gives nothing, and all
            // that is left of the payload must be padding.
            const std::size_t bin_got = std::fread(bin_bytes.data(), 1, got, bin.get());
            if (std::ferror(bin.get()) != 0) {
                return fail(CANT_READ, bin_path);
            }
            bin_size += bin_got;
            payload_matches = payload_matches && chunk_matches(payload, got, bin_bytes, bin_got);
        }
    }
    if (bin) {
        // One byte more tells whether the binary goes on past the payload.
        bin_size += std::fread(bin_bytes.data(), 1, 1, bin.get());
        if (std::ferror(bin.get()) != 0) {
            return fail(CANT_READ, bin_path);
        }
        // The packer pads to the next sector and no further.
        payload_matches = payload_matches && payload_size == bin_size + padding_size(bin_size);
    }

    const std::uint64_t total_size = HEADER_SIZE + payload_size;
    std::printf("sectors: %" PRIu64 "\npayload: %" PRIu64 " bytes\nimage: %" PRIu64 " bytes\n",
                sectors, sectors * SECTOR_SIZE, total_size);
    if (total_size != image_size(sectors)) {
        return fail(LENGTH_MISMATCH, image_path);
    }
    if (!payload_matches) {
        return fail(PAYLOAD_DIFFERS, bin_path);
    }
    return STATUS_OK;
}

int check_command_line(const command_line& line) {
    return check(line.operands[0], line.count == 2 ? line.operands[1] : nullptr);
}

constexpr command_about ABOUT{
    .name = "sectorinfo",
    .usage = USAGE,
    .summary =
        "Reads a boot image back and prints its sector count, the payload size that\n"
        "count describes and the image's size, then checks that the image is well\n"
        "formed and, given bin-file, that its payload is bin-file zero-padded to\n"
        "whole 512-byte sectors. Status 0 when all holds; else one line and -1.\n",
    .least_operands = 1,
    .most_operands = 2,
    .option = nullptr,
};

}  // namespace

int main(int argc, char* argv[]) {
    return finish(run_command(ABOUT, argc, argv, check_command_line));
}

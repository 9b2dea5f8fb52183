// The boot image: a 16-byte header carrying a sector count, then the raw
// binary zero-padded to whole 512-byte sectors.
//
//   offset  length  content
//   0       1       0x1A
//   1       1       0xFF
//   2       2       sector count, unsigned 16-bit, low byte first
//   4       8       0x55 each
//   12      4       0xFF each
//   16      512*n   the binary unchanged, then zeros to the next sector
//
// The header is not counted in the sector count and is not padded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace image_format {

inline constexpr std::size_t HEADER_SIZE = 16;
inline constexpr std::size_t SECTOR_SIZE = 512;

// Where the sector count sits in the header, and how many bytes it takes.
inline constexpr std::size_t COUNT_OFFSET = 2;
inline constexpr std::size_t COUNT_SIZE = 2;

// The count is 16 bits wide, which bounds what an image can carry.
inline constexpr std::uint64_t MAX_SECTOR_COUNT = 0xFFFF;
inline constexpr std::uint64_t MAX_PAYLOAD_SIZE = MAX_SECTOR_COUNT * SECTOR_SIZE;

using header_bytes = std::array<unsigned char, HEADER_SIZE>;
using count_bytes = std::array<unsigned char, COUNT_SIZE>;

// Written before the input's length is known; the count slot holds a
// placeholder of 1 until the real count is patched over it.
inline constexpr header_bytes header_template{
    0x1A, 0xFF, 0x01, 0x00, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF,
};

// Zero bytes to append to an input of `input_size` bytes so that the
// payload ends on a sector boundary: none, or 1 to 511.
constexpr std::uint64_t padding_size(std::uint64_t input_size) {
    const std::uint64_t tail = input_size % SECTOR_SIZE;
    return tail == 0 ? 0 : SECTOR_SIZE - tail;
}

// Sectors in a padded payload of `payload_size` bytes.
constexpr std::uint64_t sector_count(std::uint64_t payload_size) {
    return payload_size / SECTOR_SIZE;
}

// Bytes in a whole image of `sectors` sectors.
constexpr std::uint64_t image_size(std::uint64_t sectors) {
    return HEADER_SIZE + (sectors * SECTOR_SIZE);
}

inline constexpr std::uint64_t MAX_IMAGE_SIZE = image_size(MAX_SECTOR_COUNT);

inline constexpr unsigned BYTE_BITS = 8;
inline constexpr unsigned BYTE_MASK = 0xFF;

// The count as it is stored at COUNT_OFFSET: low byte first.
constexpr count_bytes encode_count(std::uint16_t count) {
    return {static_cast<unsigned char>(count & BYTE_MASK),
            static_cast<unsigned char>((count >> BYTE_BITS) & BYTE_MASK)};
}

// The whole header of an image of `count` sectors.
constexpr header_bytes finished_header(std::uint16_t count) {
    header_bytes header = header_template;
    const count_bytes stored = encode_count(count);
    header[COUNT_OFFSET] = stored[0];
    header[COUNT_OFFSET + 1] = stored[1];
    return header;
}

// What an image's start holds while the image is being written, in a file
// or onto a device: the template without its two leading bytes, so that no
// reader (the checker, a boot ROM) takes a write cut short for an image.
inline constexpr header_bytes unfinished_header = [] {
    header_bytes header = header_template;
    header[0] = 0x00;
    header[1] = 0x00;
    return header;
}();

// The count as read back from a header.
constexpr std::uint16_t decode_count(const header_bytes& header) {
    return static_cast<std::uint16_t>(header[COUNT_OFFSET] |
                                      (header[COUNT_OFFSET + 1] << BYTE_BITS));
}

// Whether every byte of `header` but the count is the one every image has.
constexpr bool has_fixed_bytes(const header_bytes& header) {
    for (std::size_t at = 0; at < HEADER_SIZE; ++at) {
        const bool in_count = at >= COUNT_OFFSET && at < COUNT_OFFSET + COUNT_SIZE;
        if (!in_count && header[at] != header_template[at]) {
            return false;
        }
    }
    return true;
}

// What a file's first `got` bytes (at most a header's), `header`, say of
// it: the start of an image, the packer's unfinished header (an image cut short), or no
// image.
enum class header_verdict : std::uint8_t { image, unfinished, not_an_image };

constexpr header_verdict verdict_of_header(const header_bytes& header, std::size_t got) {
    if (got == HEADER_SIZE && header == unfinished_header) {
        return header_verdict::unfinished;
    }
    if (got < HEADER_SIZE || !has_fixed_bytes(header)) {
        return header_verdict::not_an_image;
    }
    return header_verdict::image;
}

}  // namespace image_format

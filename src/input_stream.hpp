// The packer's input, read once front to back: its first bytes read ahead
// and looked at, an image's header taken (--image), every byte counted
// against what the payload may hold, and, for a device or several
// outputs, the whole image held in memory before any output is touched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "command_line.hpp"
#include "first_bytes.hpp"
#include "image_format.hpp"
#include "input_file.hpp"
#include "platform.hpp"
#include "run_report.hpp"

namespace command_support {

// How long a payload may be: a raw binary up to the largest payload, an
// image's (--image) exactly what its count says; each with the message of
// an input that goes past the most.
struct payload_limits {
    std::uint64_t least;
    std::uint64_t most;
    const message* past_most;
};

// The most bytes one read of the input asks for, and the unit a file
// takes the image in: one buffer of this size serves the copy and the
// padding.
inline constexpr std::size_t CHUNK_SIZE = 65536;

inline constexpr payload_limits RAW_BINARY_LIMITS{0, image_format::MAX_PAYLOAD_SIZE,
                                                  &msg::TOO_LARGE};

// The input as it is read. A regular file's or a device's size is known
// before it is read; a regular file's stamp, when it was looked at, with
// the bytes taken before the payload (an image's header): read to its
// end, it must still be the file that was looked at. A device holds an
// image (--image) at its start and older bytes after it: it is read no
// further than the image.
struct input_stream {
    std::FILE* file;
    const char* path;
    std::array<unsigned char, first_bytes::MOST_BYTES> ahead{};
    std::size_t ahead_size = 0;
    std::size_t ahead_given = 0;
    std::uint64_t total = 0;
    bool size_known = false;
    std::uint64_t known_size = 0;
    bool is_regular = false;
    platform::file_stamp stamp{};
    std::uint64_t taken = 0;
    bool is_device = false;
    payload_limits limits = RAW_BINARY_LIMITS;
    bool at_end = false;  // a read delivered nothing
};

// The whole image, held in memory, in room that grows as the input comes;
// the unfinished header in its header's room once read.
struct held_image {
    held_image() = default;
    [[nodiscard]] bool is_held() const { return end != 0; }
    ~held_image();
    held_image(const held_image&) = delete;
    held_image& operator=(const held_image&) = delete;
    held_image(held_image&&) = delete;
    held_image& operator=(held_image&&) = delete;

    unsigned char* bytes = nullptr;
    std::size_t capacity = 0;
    std::size_t end = 0;  // the image so far, header room included
};

// Opens bin-file into `*opened`, refused while a run is writing it, so
// that it is read as one, and looks at it from its start: its size, where
// known before it is read, and its first bytes, unless told to pack it as
// it is: an image, or a build's other output, given for the raw binary is
// refused before any output is opened. Given an image (--image), its
// header and length are checked instead, and from a pipe it is held whole
// first, so that one cut short is refused before any output is touched.
// Failures go to the whole run's report.
int open_input(const char* path, const option_flags& given, file_handle* opened,
               input_stream* input, held_image& image);

// Reads up to `room` bytes into `into`, the bytes read ahead first, into
// `*got`; 0 at the end of the input. Failures go to `report`.
int read_input(output_report& report, input_stream& input, unsigned char* into, std::size_t room,
               std::size_t* got);

// Reads the whole input into `image` behind the header's room, then zeroes
// its padding and puts the unfinished header in that room; `image.end` is
// then the image's length, and `image` is only read from then on.
int read_whole_input(output_report& report, input_stream& input, held_image& image);

// Zeroes the padding that follows a payload of `payload_size` bytes ending
// at `end`, and gives its length: less than a sector, which every buffer
// has room for past the largest payload.
std::size_t put_zero_padding(unsigned char* end, std::uint64_t payload_size);

}  // namespace command_support

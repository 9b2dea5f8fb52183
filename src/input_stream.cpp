// Reading the packer's input: looked at, counted, and held whole when asked.
#include "input_stream.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "stop_on_signal.hpp"

namespace command_support {

namespace {

using namespace image_format;

// Reads up to `size` bytes of the input into `into`. A read that delivered
// nothing ended the input, once: it is never read again, since a terminal
// would wait for another end.
std::size_t read_more(input_stream& input, unsigned char* into, std::size_t size) {
    if (input.at_end || size == 0) {
        return 0;
    }
    const std::size_t got = read_up_to(input.file, into, size);
    input.at_end = std::feof(input.file) != 0;
    return got;
}

// Reads the first HEADER_SIZE bytes, and then one byte at a time while a
// rule of what is no raw binary is still undecided: a pipe is never waited
// on for more than the rules need.
int read_ahead(input_stream& input) {
    std::size_t& size = input.ahead_size;
    size = read_more(input, input.ahead.data(), HEADER_SIZE);
    while (size >= HEADER_SIZE && size < input.ahead.size() &&
           first_bytes::wants_more(input.ahead.data(), size) &&
           read_more(input, input.ahead.data() + size, 1) == 1) {
        ++size;
    }
    return std::ferror(input.file) != 0 ? fail(msg::CANT_READ, input.path, reason::of_error(errno))
                                        : STATUS_OK;
}

// Refuses an input that is plainly no raw binary (first_bytes.hpp's rules).
int refuse_by_first_bytes(input_stream& input) {
    if (const int status = read_ahead(input); status != STATUS_OK) {
        return status;
    }
    const first_bytes::rule* rule =
        first_bytes::refusing_rule(input.ahead.data(), input.ahead_size);
    return rule != nullptr
               ? fail(rule->refusal, input.path, reason::of_fact(fact::BEGINS_AS, rule->what))
               : STATUS_OK;
}

// Why an input is longer than its payload may be: `size` bytes, its
// known size, or (0) as many as were read when it went past the most.
// An image's own header is counted, as its length is spoken of.
reason past_most_reason(const input_stream& input, std::uint64_t size) {
    const bool is_raw = input.limits.past_most == &msg::TOO_LARGE;
    const std::uint64_t most = input.taken + input.limits.most;
    if (is_raw) {
        return size != 0 ? reason::of_fact(fact::PAST_LIMIT, size, most)
                         : reason::of_fact(fact::PAST_LIMIT_READ, most);
    }
    return size != 0 ? reason::of_fact(fact::LENGTH_SAYS, size, most)
                     : reason::of_fact(fact::LENGTH_AT_LEAST, most, most);
}

// Whether a regular file read to its end gave what it held when it was
// looked at: as many bytes as its size then, with its size and change time
// as they were. A file rewritten meanwhile (by cp, say) would give a mix
// of the two.
bool read_as_looked_at(const input_stream& input) {
    platform::file_stamp now{};
    return !input.is_regular || (platform::regular_file_stamp(input.file, &now) &&
                                 now == input.stamp && input.taken + input.total == now.size);
}

// An image given to be written as it is (--image): its header is read and
// checked here, as the checker checks it, and what follows is its payload,
// exactly as long as the header's count says. A regular file's size shows
// that before any output is opened, and a device's that it holds the whole
// image; every read counts against it too.
int take_image_header(input_stream& input) {
    header_bytes header{};
    const std::size_t got = read_more(input, header.data(), header.size());
    if (std::ferror(input.file) != 0) {
        return fail(msg::CANT_READ, input.path, reason::of_error(errno));
    }
    if (const header_verdict verdict = verdict_of_header(header, got);
        verdict != header_verdict::image) {
        return fail_header(verdict, input.path, got);
    }
    const std::uint64_t payload = decode_count(header) * SECTOR_SIZE;
    const bool fits = input.is_device ? input.known_size >= HEADER_SIZE + payload
                                      : input.known_size == HEADER_SIZE + payload;
    if (input.size_known && !fits) {
        return fail(msg::LENGTH_MISMATCH, input.path,
                    reason::of_fact(fact::LENGTH_SAYS, input.known_size, HEADER_SIZE + payload));
    }
    input.known_size = payload;
    input.taken = HEADER_SIZE;
    input.limits = {payload, payload, &msg::LENGTH_MISMATCH};
    return STATUS_OK;
}

// Takes an image's header, and holds an image from a pipe whole, whose
// length shows only at its end.
int take_image(input_stream& input, held_image& image) {
    const int status = take_image_header(input);
    return status != STATUS_OK || input.size_known
               ? status
               : read_whole_input(whole_run_report(), input, image);
}

// Never grown past one byte more than the largest image, so that an input
// too large shows in the same reads; a pipe's room doubles as it fills.
constexpr std::size_t HELD_CAPACITY = MAX_IMAGE_SIZE + 1;
constexpr std::size_t PIPE_FIRST_ROOM = std::size_t{1} << 20;

// Grows `image` to hold at least `wanted` bytes; false when it may not or
// the system gives no more memory.
bool make_room(held_image& image, std::size_t wanted) {
    if (wanted <= image.capacity) {
        return true;
    }
    const std::size_t capacity = std::min(HELD_CAPACITY, std::max(wanted, 2 * image.capacity));
    if (capacity < wanted) {
        return false;
    }
    // realloc leaves the old block where it was when it fails, still the
    // image's to free.
    void* grown = image.bytes == nullptr ? platform::allocate_large(capacity)
                                         : std::realloc(image.bytes, capacity);
    if (grown == nullptr) {
        return false;
    }
    image.bytes = static_cast<unsigned char*>(grown);
    image.capacity = capacity;
    return true;
}

}  // namespace

held_image::~held_image() { std::free(bytes); }

int open_input(const char* path, const option_flags& given, file_handle* opened,
               input_stream* input, held_image& image) {
    *opened = open_for_reading(path);
    if (!*opened) {
        return fail(msg::CANT_OPEN, path, reason::of_error(errno));
    }
    if (!platform::lock_to_read(opened->get())) {
        return fail(msg::CANT_READ, path, reason::of_fact(fact::LOCKED_ELSEWHERE));
    }
    *input = input_stream{opened->get(), path};
    input->is_regular = platform::regular_file_stamp(input->file, &input->stamp);
    input->known_size = input->stamp.size;
    input->is_device = !input->is_regular && platform::device_size(input->file, &input->known_size);
    input->size_known = input->is_regular || input->is_device;
    if (given.image) {
        if (const int status = take_image(*input, image); status != STATUS_OK) {
            return status;
        }
    } else if (!given.as_is) {
        if (const int status = refuse_by_first_bytes(*input); status != STATUS_OK) {
            return status;
        }
    }
    // A regular file's or a device's size shows at once whether it is too
    // large: refused before any output, maybe the last good image, is touched.
    if (input->size_known && input->known_size > input->limits.most) {
        return fail(*input->limits.past_most, path, past_most_reason(*input, input->known_size));
    }
    return STATUS_OK;
}

int read_input(output_report& report, input_stream& input, unsigned char* into, std::size_t room,
               std::size_t* got) {
    if (const int status = stop_if_interrupted(report); status != STATUS_OK) {
        return status;
    }
    if (input.is_device) {
        room = static_cast<std::size_t>(
            std::min<std::uint64_t>(room, input.limits.most - input.total));
    }
    const std::size_t given = std::min(room, input.ahead_size - input.ahead_given);
    std::copy_n(input.ahead.data() + input.ahead_given, given, into);
    input.ahead_given += given;
    *got = given + read_more(input, into + given, room - given);
    if (std::ferror(input.file) != 0) {
        return fail(report, msg::CANT_READ, input.path, reason::of_error(errno));
    }
    input.total += *got;
    if (input.total > input.limits.most) {
        return fail(report, *input.limits.past_most, input.path, past_most_reason(input, 0));
    }
    if (*got == 0 && input.total < input.limits.least) {
        return fail(report, msg::LENGTH_MISMATCH, input.path,
                    reason::of_fact(fact::LENGTH_SAYS, input.taken + input.total,
                                    input.taken + input.limits.least));
    }
    if (*got == 0 && !read_as_looked_at(input)) {
        return fail(report, msg::CANT_READ, input.path, reason::of_fact(fact::CHANGED_WHILE_READ));
    }
    return STATUS_OK;
}

// A regular file gets room for its image and one byte more, to see it end
// in the reads it takes.
int read_whole_input(output_report& report, input_stream& input, held_image& image) {
    const std::size_t first_room =
        input.size_known ? static_cast<std::size_t>(input.known_size + HEADER_SIZE +
                                                    padding_size(input.known_size) + 1)
                         : PIPE_FIRST_ROOM;
    image.end = HEADER_SIZE;
    for (std::size_t got = 1; got != 0; image.end += got) {
        if (!make_room(image, std::max(first_room, image.end + 1))) {
            // No room to read it into.
            return fail(report, msg::CANT_READ, input.path, reason::of_error(ENOMEM));
        }
        const std::size_t room = std::min(CHUNK_SIZE, image.capacity - image.end);
        const int status = read_input(report, input, image.bytes + image.end, room, &got);
        if (status != STATUS_OK) {
            return status;
        }
    }
    if (!make_room(image, image.end + static_cast<std::size_t>(padding_size(input.total)))) {
        return fail(report, msg::CANT_READ, input.path, reason::of_error(ENOMEM));
    }
    image.end += put_zero_padding(image.bytes + image.end, input.total);
    std::ranges::copy(unfinished_header, image.bytes);
    return STATUS_OK;
}

std::size_t put_zero_padding(unsigned char* end, std::uint64_t payload_size) {
    const auto padding = static_cast<std::size_t>(padding_size(payload_size));
    std::memset(end, 0, padding);
    return padding;
}

}  // namespace command_support

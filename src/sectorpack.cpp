// sectorpack [--as-is] [--any-device] [--write-all] [--json] [--] bin-file output
// sectorpack --image [--any-device] [--write-all] [--json] [--] image output
// sectorpack --cards [--as-is | --image] [--any-device] [--write-all] [--json]
//            [--] bin-file output...
//
// Looks at bin-file's first bytes and refuses what is plainly not a raw
// binary (given --image, checks the image's header and length instead, and
// packs its payload under the same header again), then opens the output,
// writes the unfinished header, streams bin-file behind it, pads the
// payload to whole sectors, then seeks back and writes the real header. The
// input's length is learned only by reading it to the end. A block device
// is written only once the flash can succeed: the whole input is read into
// memory and the device's length checked first; and the whole image is
// read back from the device itself before its header goes on. Every
// failure, a signal's included, prints one line on standard output and
// ends the run with status -1; the output is never deleted, since it may
// be a device. --cards writes the one image, read whole first, onto
// several outputs at once, each checked before any is emptied or written
// and each on a thread of its own; --json reports each output as JSON
// records instead of lines.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "command_line.hpp"
#include "first_bytes.hpp"
#include "flash.hpp"
#include "image_format.hpp"
#include "input_file.hpp"
#include "output_rules.hpp"
#include "platform.hpp"
#include "run_report.hpp"

namespace {

using namespace command_support;
using namespace image_format;

// The input, read once front to back: its first bytes are read ahead and
// handed on before the rest. Every byte is counted against the most the
// payload may hold, so an input too large is refused in the read that
// crosses it, and one too short in the read that finds its end.
struct input_stream {
    std::FILE* file;
    const char* path;
    std::array<unsigned char, first_bytes::MOST_BYTES> ahead{};
    std::size_t ahead_size = 0;
    std::size_t ahead_given = 0;
    std::uint64_t total = 0;
    bool size_known = false;  // a regular file's or a device's size, known before it is read
    std::uint64_t known_size = 0;
    // A regular file's stamp when it was looked at, and the bytes of it
    // taken before the payload (an image's header, with --image): read to
    // its end, it must still be the file that was looked at.
    bool is_regular = false;
    platform::file_stamp stamp{};
    std::uint64_t taken = 0;
    // A device holds an image (--image) at its start and older bytes after
    // it: it is read no further than the image.
    bool is_device = false;
    // A raw binary may hold up to the largest payload; an image's payload
    // (--image) exactly what its count says.
    std::uint64_t least = 0;
    std::uint64_t most = MAX_PAYLOAD_SIZE;
    const message* past_most = &msg::TOO_LARGE;
};

// Reads the first HEADER_SIZE bytes, and then one byte at a time while a
// rule of what is no raw binary is still undecided: a pipe is never waited
// on for more than the rules need.
int read_ahead(input_stream& input) {
    std::size_t& size = input.ahead_size;
    size = read_up_to(input.file, input.ahead.data(), HEADER_SIZE);
    while (size >= HEADER_SIZE && size < input.ahead.size() &&
           first_bytes::wants_more(input.ahead.data(), size) &&
           read_up_to(input.file, input.ahead.data() + size, 1) == 1) {
        ++size;
    }
    return std::ferror(input.file) != 0 ? fail(msg::CANT_READ, input.path) : STATUS_OK;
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

// Reads up to `room` bytes into `into`, the bytes read ahead first, into
// `*got`; 0 at the end of the input.
int read_input(input_stream& input, unsigned char* into, std::size_t room, std::size_t* got) {
    if (const int status = stop_if_interrupted(); status != STATUS_OK) {
        return status;
    }
    if (input.is_device) {
        room = static_cast<std::size_t>(std::min<std::uint64_t>(room, input.most - input.total));
    }
    const std::size_t given = std::min(room, input.ahead_size - input.ahead_given);
    std::copy_n(input.ahead.data() + input.ahead_given, given, into);
    input.ahead_given += given;
    *got = given + read_up_to(input.file, into + given, room - given);
    if (std::ferror(input.file) != 0) {
        return fail(msg::CANT_READ, input.path);
    }
    input.total += *got;
    if (input.total > input.most) {
        return fail(*input.past_most, input.path);
    }
    if (*got == 0 && input.total < input.least) {
        return fail(msg::LENGTH_MISMATCH, input.path);
    }
    if (*got == 0 && !read_as_looked_at(input)) {
        return fail(msg::CANT_READ, input.path);
    }
    return STATUS_OK;
}

// An image given to be written as it is (--image): its header is read and
// checked here, as the checker checks it, and what follows is its payload,
// exactly as long as the header's count says. A regular file's size shows
// that before the output is opened, and a device's that it holds the whole
// image; every read counts against it too.
int take_image_header(input_stream& input) {
    header_bytes header{};
    const std::size_t got = read_up_to(input.file, header.data(), header.size());
    if (std::ferror(input.file) != 0) {
        return fail(msg::CANT_READ, input.path);
    }
    if (const header_verdict verdict = verdict_of_header(header, got);
        verdict != header_verdict::image) {
        // As the checker says it.
        return fail(
            verdict == header_verdict::unfinished ? msg::UNFINISHED_IMAGE : msg::NOT_AN_IMAGE,
            input.path);
    }
    const std::uint64_t payload = decode_count(header) * SECTOR_SIZE;
    const bool fits = input.is_device ? input.known_size >= HEADER_SIZE + payload
                                      : input.known_size == HEADER_SIZE + payload;
    if (input.size_known && !fits) {
        return fail(msg::LENGTH_MISMATCH, input.path);
    }
    input.known_size = payload;
    input.taken = HEADER_SIZE;
    input.least = payload;
    input.most = payload;
    input.past_most = &msg::LENGTH_MISMATCH;
    return STATUS_OK;
}

// Zeroes the padding that follows a payload of `payload_size` bytes ending
// at `end`, and gives its length: less than a sector, which every buffer
// has room for past the largest payload.
std::size_t put_zero_padding(unsigned char* end, std::uint64_t payload_size) {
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

// Whether a file output holds an image of `size` bytes once written: a file
// that swallows writes (procfs's) takes every byte and keeps none.
bool holds_image_size(std::FILE* output, std::uint64_t size) {
    platform::file_stamp written{};
    return !platform::regular_file_stamp(output, &written) || written.size == size;
}

// The most bytes one read of the input asks for, and the unit the image is
// written in: one buffer of this size serves the copy and the padding.
constexpr std::size_t CHUNK_SIZE = 65536;

using chunk_buffer = std::array<unsigned char, CHUNK_SIZE>;

// Copies the rest of the input a chunk at a time, each written straight
// after the read that gave it.
int copy_in_chunks(input_stream& input, const named_file& output, chunk_buffer& buffer) {
    for (;;) {
        std::size_t got = 0;
        if (const int status = read_input(input, buffer.data(), buffer.size(), &got);
            status != STATUS_OK) {
            return status;
        }
        if (got == 0) {
            return STATUS_OK;
        }
        if (!write_bytes(output.file, buffer.data(), got)) {
            return fail(msg::CANT_WRITE, output.path);
        }
    }
}

// A file takes the image in one stream: the unfinished header, the input,
// the padding, then the real header over the unfinished one, which goes on
// alone before the first read, so that a run cut short while the input
// stalls leaves it; until the last write no reader takes the file for an
// image, however the run ends. Memory stays one chunk, whatever the
// input's size.
int pack_into_file(input_stream& input, const named_file& output) {
    if (!write_header_at_start(output.file, unfinished_header)) {
        return fail(msg::CANT_WRITE, output.path);
    }
    // The unfinished header leads the first chunk again, with the first bytes of the
    // payload, so that every later write starts on a chunk boundary of the
    // image: writes that straddle page boundaries cost the page cache about
    // half as much time again.
    chunk_buffer buffer{};
    std::ranges::copy(unfinished_header, buffer.begin());
    std::size_t got = 0;
    if (const int status =
            read_input(input, buffer.data() + HEADER_SIZE, buffer.size() - HEADER_SIZE, &got);
        status != STATUS_OK) {
        return status;
    }
    if (got != 0 && !write_at_start(output.file, buffer.data(), HEADER_SIZE + got)) {
        return fail(msg::CANT_WRITE, output.path);
    }
    if (got != 0) {
        if (const int status = copy_in_chunks(input, output, buffer); status != STATUS_OK) {
            return status;
        }
    }
    const std::size_t padding = put_zero_padding(buffer.data(), input.total);
    if (!write_bytes(output.file, buffer.data(), padding)) {
        return fail(msg::CANT_WRITE, output.path);
    }
    if (const int status = stop_if_interrupted(); status != STATUS_OK) {
        return status;
    }
    finish_whatever_comes();
    const auto count = static_cast<std::uint16_t>(sector_count(input.total + padding));
    if (!write_header_at_start(output.file, finished_header(count)) ||
        !holds_image_size(output.file, HEADER_SIZE + input.total + padding)) {
        return fail(msg::CANT_WRITE, output.path);
    }
    return STATUS_OK;
}

// The whole image of a flash, held in memory, in room that grows as the
// input comes: a regular file's size gives it at once, and a pipe's doubles
// as it fills. It never grows past one byte more than the largest image, so
// that an input too large shows in the same reads.
constexpr std::size_t HELD_CAPACITY = MAX_IMAGE_SIZE + 1;
constexpr std::size_t PIPE_FIRST_ROOM = std::size_t{1} << 20;

struct held_image {
    held_image() = default;
    [[nodiscard]] bool is_held() const { return end != 0; }
    ~held_image() { std::free(bytes); }
    held_image(const held_image&) = delete;
    held_image& operator=(const held_image&) = delete;
    held_image(held_image&&) = delete;
    held_image& operator=(held_image&&) = delete;

    unsigned char* bytes = nullptr;
    std::size_t capacity = 0;
    std::size_t end = 0;  // the image so far, header room included
};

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

// Reads the whole input into `image` behind the header's room, then zeroes
// its padding and puts the unfinished header in that room; `image.end` is
// then the image's length, and `image` is only read from then on. A regular file gets
// room for its image and one byte more, to see it end in the reads it takes.
int read_whole_input(input_stream& input, held_image& image) {
    const std::size_t first_room =
        input.size_known ? static_cast<std::size_t>(input.known_size + HEADER_SIZE +
                                                    padding_size(input.known_size) + 1)
                         : PIPE_FIRST_ROOM;
    image.end = HEADER_SIZE;
    for (std::size_t got = 1; got != 0; image.end += got) {
        if (!make_room(image, std::max(first_room, image.end + 1))) {
            return fail(msg::CANT_READ, input.path);  // no room to read it into
        }
        const std::size_t room = std::min(CHUNK_SIZE, image.capacity - image.end);
        const int status = read_input(input, image.bytes + image.end, room, &got);
        if (status != STATUS_OK) {
            return status;
        }
    }
    if (!make_room(image, image.end + static_cast<std::size_t>(padding_size(input.total)))) {
        return fail(msg::CANT_READ, input.path);
    }
    image.end += put_zero_padding(image.bytes + image.end, input.total);
    std::ranges::copy(unfinished_header, image.bytes);
    return STATUS_OK;
}

// A file takes a held image in one write, the unfinished header first,
// until the real one goes over it.
int write_held_into_file(const held_image& image, const named_file& output) {
    const header_bytes header =
        finished_header(static_cast<std::uint16_t>(sector_count(image.end - HEADER_SIZE)));
    if (!write_bytes(output.file, image.bytes, image.end)) {
        return fail(msg::CANT_WRITE, output.path);
    }
    if (const int status = stop_if_interrupted(); status != STATUS_OK) {
        return status;
    }
    finish_whatever_comes();
    if (!write_header_at_start(output.file, header) || !holds_image_size(output.file, image.end)) {
        return fail(msg::CANT_WRITE, output.path);
    }
    count_written(image.end);
    return STATUS_OK;
}

// A device's old image is not touched until nothing known beforehand can
// fail the flash: the input is read whole first, unless `image` holds it
// already.
int flash(input_stream& input, held_image& image, const named_file& device, bool compare_first) {
    if (!image.is_held()) {
        if (const int status = read_whole_input(input, image); status != STATUS_OK) {
            return status;
        }
    }
    return flash::write_image(device, image.bytes, image.end, compare_first);
}

// Writes the image onto the opened output: a device by a flash, which
// writes only what differs unless told to write all, a file from the held
// image, if the input was held, or else as the input streams in.
int write_output(input_stream& input, held_image& image, const named_file& output, bool is_device,
                 const option_flags& given) {
    if (is_device) {
        return flash(input, image, output, !given.write_all);
    }
    return image.is_held() ? write_held_into_file(image, output) : pack_into_file(input, output);
}

// Looks at the input's first bytes, unless told to pack it as it is: an
// image, or a build's other output (first_bytes.hpp's rules) given for
// the raw binary is refused before the output is opened, so that
// nothing is made, emptied or written. Given an image (--image), its
// header and length are checked instead, and from a pipe it is held whole
// first, so that one cut short is refused before the output is touched.
int refuse_what_is_no_raw_binary(input_stream& input, const option_flags& given,
                                 held_image& image) {
    if (given.image) {
        const int status = take_image_header(input);
        return status != STATUS_OK || input.size_known ? status : read_whole_input(input, image);
    }
    if (given.as_is) {
        return STATUS_OK;
    }
    if (const int status = read_ahead(input); status != STATUS_OK) {
        return status;
    }
    const message* refusal = first_bytes::refusal_for(input.ahead.data(), input.ahead_size);
    return refusal != nullptr ? fail(*refusal, input.path) : STATUS_OK;
}

// Opens the output into `*output`, unbuffered (the caller's buffer sets the
// I/O size), and sets `*is_device` for a block device.
int open_for_writing(const char* output_path, bool any_device, file_handle* output,
                     bool* is_device) {
    std::FILE* opened = nullptr;
    const output_rules::outcome outcome =
        output_rules::open_output(output_path, any_device, &opened);
    output->reset(opened);
    switch (outcome) {
        case output_rules::outcome::opened_file:
        case output_rules::outcome::opened_device:
            break;
        case output_rules::outcome::cannot_open:
            return fail(msg::CANT_OPEN, output_path);
        case output_rules::outcome::cannot_seek:
            return fail(msg::CANT_WRITE, output_path);
        case output_rules::outcome::device_in_use:
            return fail(msg::DEVICE_IN_USE, output_path);
        case output_rules::outcome::device_read_only:
            return fail(msg::DEVICE_READ_ONLY, output_path);
        case output_rules::outcome::fixed_disk:
            return fail(msg::FIXED_DISK, output_path);
        case output_rules::outcome::partition:
            return fail(msg::DEVICE_IS_PARTITION, output_path);
    }
    (void)std::setvbuf(output->get(), nullptr, _IONBF, 0);
    *is_device = outcome == output_rules::outcome::opened_device;
    // The header is written last, so an output that cannot seek back (a
    // pipe, a terminal) would hand on a whole image with the wrong header
    // before failing: refuse it before writing a byte.
    return std::fseek(output->get(), 0, SEEK_SET) == 0 ? STATUS_OK
                                                       : fail(msg::CANT_WRITE, output_path);
}

// Looks at the input from its start: its size, where known before it is
// read, and its first bytes. A regular file's or a device's size shows at
// once whether it is too large: refused before the output, maybe the last
// good image, is touched.
int look_at_input(input_stream& input, const option_flags& given, held_image& image) {
    input.is_regular = platform::regular_file_stamp(input.file, &input.stamp);
    input.known_size = input.stamp.size;
    input.is_device = !input.is_regular && platform::device_size(input.file, &input.known_size);
    input.size_known = input.is_regular || input.is_device;
    if (const int status = refuse_what_is_no_raw_binary(input, given, image); status != STATUS_OK) {
        return status;
    }
    if (input.size_known && input.known_size > input.most) {
        return fail(*input.past_most, input.path);
    }
    return STATUS_OK;
}

// What was opened decides whether the output is the input: a file by any
// name or link, a device by any node, or a loop device and the file it is
// made over; writing it would destroy the input. Any other file a loop
// device is made over is a disk in use. A message written where the image
// goes would corrupt it: when standard output is the output, every message
// goes to standard error. Then the output is taken for this run alone, or,
// where another run holds it, refused at once; and one that could not be
// emptied is refused before any output is.
int check_output(const input_stream& input, const named_file& output) {
    if (platform::is_same_storage(input.file, output.file)) {
        return fail(msg::SAME_FILE, output.path);
    }
    switch (platform::backs_a_device(output.file)) {
        case platform::backing::none:
            break;
        case platform::backing::device:
            return fail(msg::DEVICE_IN_USE, output.path);
        case platform::backing::unknown:
            return fail(msg::CANT_OPEN, output.path);
    }
    if (platform::is_same_storage(stdout, output.file)) {
        send_messages_to_standard_error();
    }
    if (!platform::lock_to_write(output.file)) {
        return fail(msg::CANT_OPEN, output.path);
    }
    return platform::can_empty(output.file) ? STATUS_OK : fail(msg::CANT_WRITE, output.path);
}

// Opens bin-file, refused while a run is writing it, so that it is read as
// one, and looks at it from its start.
int open_input(const char* bin_path, const option_flags& given, file_handle* opened,
               input_stream* input, held_image& image) {
    *opened = open_for_reading(bin_path);
    if (!*opened) {
        return fail(msg::CANT_OPEN, bin_path);
    }
    if (!platform::lock_to_read(opened->get())) {
        return fail(msg::CANT_READ, bin_path);
    }
    *input = input_stream{opened->get(), bin_path};
    return look_at_input(*input, given, image);
}

int pack(const command_line& line) {
    const char* bin_path = line.operands[0];
    const char* output_path = line.operands[1];
    // Messages before the output is opened go where its name says: not to
    // standard output when that is the output by any name.
    if (platform::is_same_file(stdout, output_path)) {
        send_messages_to_standard_error();
    }
    // A signal ends the run where what it leaves is known: nothing touched,
    // the unfinished header, or (once the real header is on its way) the image.
    stop_for_signals(line.operands + 1, 1);
    file_handle opened_input;
    input_stream input{};
    held_image image;
    if (const int status = open_input(bin_path, line.given, &opened_input, &input, image);
        status != STATUS_OK) {
        return status;
    }
    file_handle output;
    bool is_device = false;
    if (const int status =
            open_for_writing(output_path, line.given.any_device, &output, &is_device);
        status != STATUS_OK) {
        return status;
    }
    const named_file opened_output{output.get(), output_path};
    if (const int status = check_output(input, opened_output); status != STATUS_OK) {
        return status;
    }
    if (!platform::empty_output(output.get())) {
        return fail(msg::CANT_WRITE, output_path);
    }
    if (const int status = write_output(input, image, opened_output, is_device, line.given);
        status != STATUS_OK) {
        return status;
    }
    // Some file systems report a failed write only at close, so its result counts.
    if (std::fclose(output.release()) != 0) {
        return fail(msg::CANT_WRITE, output_path);
    }
    return STATUS_OK;
}

// One output of a run that writes several at once (--cards), or reports
// as data (--json): each is written on a thread of its own, from the one
// image held in memory, which every thread only reads.
struct output_card {
    const char* path = nullptr;
    file_handle file;
    bool is_device = false;
    output_report report;
    pthread_t thread{};
    bool started = false;
    int status = STATUS_OK;
    const held_image* image = nullptr;
    const option_flags* given = nullptr;
};

// The outputs of one run, in memory of their own that nothing but the
// C library gives.
class output_cards {
public:
    explicit output_cards(int count)
        : cards_(static_cast<output_card*>(
              std::calloc(static_cast<std::size_t>(count), sizeof(output_card)))),
          count_(cards_ != nullptr ? count : 0) {
        for (int each = 0; each < count_; ++each) {
            new (&cards_[each]) output_card{};
        }
    }
    ~output_cards() {
        for (int each = 0; each < count_; ++each) {
            if (cards_[each].started) {
                (void)pthread_join(cards_[each].thread, nullptr);
            }
            cards_[each].~output_card();
        }
        std::free(cards_);
    }
    output_cards(const output_cards&) = delete;
    output_cards& operator=(const output_cards&) = delete;
    output_cards(output_cards&&) = delete;
    output_cards& operator=(output_cards&&) = delete;

    [[nodiscard]] bool made() const { return cards_ != nullptr; }
    output_card& operator[](int at) { return cards_[at]; }

private:
    output_card* cards_;
    int count_;
};

// Whether the card at `at` is one opened before it, by any name or node:
// the same card twice would take two flashes at once. A card opened is
// held exclusively, so that a second name of it would only find it in use.
bool named_before(output_cards& cards, int at) {
    for (int before = 0; before < at; ++before) {
        std::FILE* opened = cards[before].file.get();
        if (opened != nullptr &&
            (cards[at].file ? platform::is_same_storage(opened, cards[at].file.get())
                            : platform::is_same_file(opened, cards[at].path))) {
            return true;
        }
    }
    return false;
}

// Opens the card at `at` and checks it as a single pack checks its output,
// its size against the image included, and against every card before it.
// A card refused has its report ended.
int open_card(output_cards& cards, int at, const input_stream& input, const held_image& image) {
    output_card& card = cards[at];
    if (named_before(cards, at)) {
        return end_report(fail(msg::DEVICE_NAMED_TWICE, card.path));
    }
    if (const int status =
            open_for_writing(card.path, card.given->any_device, &card.file, &card.is_device);
        status != STATUS_OK) {
        return end_report(status);
    }
    if (named_before(cards, at)) {
        return end_report(fail(msg::DEVICE_NAMED_TWICE, card.path));
    }
    const named_file named{card.file.get(), card.path};
    if (const int status = check_output(input, named); status != STATUS_OK) {
        return end_report(status);
    }
    if (const int status = card.is_device ? flash::check_fits(named, image.end) : STATUS_OK;
        status != STATUS_OK) {
        return end_report(status);
    }
    return STATUS_OK;
}

// A card's thread: the image written as a single pack writes it, then the
// card's report ended.
void* write_card(void* argument) {
    output_card& card = *static_cast<output_card*>(argument);
    report_on(&card.report);
    const named_file named{card.file.get(), card.path};
    int status = card.is_device ? flash::write_image(named, card.image->bytes, card.image->end,
                                                     !card.given->write_all)
                                : write_held_into_file(*card.image, named);
    if (status == STATUS_OK && std::fclose(card.file.release()) != 0) {
        status = fail(msg::CANT_WRITE, card.path);
    }
    card.status = end_report(status);
    return nullptr;
}

// Once a signal has come, every card whose report has not ended gets its
// interrupted line; false then.
bool no_card_interrupted(output_cards& cards, int count) {
    bool interrupted = false;
    for (int at = 0; at < count; ++at) {
        report_on(&cards[at].report);
        if (!cards[at].report.ended && stop_if_interrupted() != STATUS_OK) {
            (void)end_report(STATUS_FAILED);
            interrupted = true;
        }
    }
    report_on(nullptr);
    return !interrupted;
}

// Opens, checks and locks every card before any is emptied or written: a
// card refused gets its line, and then every output is left as it was
// found. Each card's report names it alone.
int open_every_card(output_cards& cards, int count, const input_stream& input,
                    const held_image& image) {
    bool refused = false;
    for (int at = 0; at < count; ++at) {
        report_on(&cards[at].report);
        refused = open_card(cards, at, input, image) != STATUS_OK || refused;
    }
    for (int at = 0; at < count && !refused; ++at) {
        report_on(&cards[at].report);
        refused = !platform::empty_output(cards[at].file.get()) &&
                  end_report(fail(msg::CANT_WRITE, cards[at].path)) != STATUS_OK;
    }
    report_on(nullptr);
    return no_card_interrupted(cards, count) && !refused ? STATUS_OK : STATUS_FAILED;
}

// Writes the one image onto every card at once, and reports their
// progress until each has ended; STATUS_OK only when every card holds it.
int write_every_card(output_cards& cards, int count) {
    for (int at = 0; at < count; ++at) {
        watch(&cards[at].report);
    }
    for (int at = 0; at < count; ++at) {
        output_card& card = cards[at];
        card.started = pthread_create(&card.thread, nullptr, write_card, &card) == 0;
        if (!card.started) {
            report_on(&card.report);
            card.status = end_report(fail(msg::CANT_WRITE, card.path));  // no thread to write it
            report_on(nullptr);
        }
    }
    report_until_all_end();
    int status = STATUS_OK;
    for (int at = 0; at < count; ++at) {
        if (cards[at].started) {
            (void)pthread_join(cards[at].thread, nullptr);
            cards[at].started = false;
        }
        status = cards[at].status != STATUS_OK ? STATUS_FAILED : status;
    }
    return status;
}

// Packs bin-file onto every output named after it at once (--cards), or
// onto one while reporting as data (--json): the input is read whole and
// checked once, and every output opened and checked, before any is
// written.
int pack_every_card(const command_line& line) {
    const char* bin_path = line.operands[0];
    char* const* paths = line.operands + 1;
    const int count = line.count - 1;
    for (int at = 0; at < count; ++at) {
        if (platform::is_same_file(stdout, paths[at])) {
            send_messages_to_standard_error();
        }
    }
    stop_for_signals(paths, count);
    file_handle opened_input;
    input_stream input{};
    held_image image;
    if (const int status = open_input(bin_path, line.given, &opened_input, &input, image);
        status != STATUS_OK) {
        return end_report(status);
    }
    if (!image.is_held()) {
        if (const int status = read_whole_input(input, image); status != STATUS_OK) {
            return end_report(status);
        }
    }
    output_cards cards{count};
    if (!cards.made()) {
        return end_report(fail(msg::CANT_READ, bin_path));  // no room to hold the cards
    }
    for (int at = 0; at < count; ++at) {
        cards[at].path = paths[at];
        cards[at].image = &image;
        cards[at].given = &line.given;
        cards[at].report.device = paths[at];
        cards[at].report.outputs = paths + at;
        cards[at].report.output_count = 1;
        cards[at].report.stops_for_signals = true;
    }
    if (const int status = open_every_card(cards, count, input, image); status != STATUS_OK) {
        return status;
    }
    return write_every_card(cards, count);
}

int pack_command_line(const command_line& line) {
    return line.given.cards || line.given.json ? pack_every_card(line) : pack(line);
}

// --as-is and --image say what the input is, each its own way; --cards
// takes one output or more, and a pack without it, one.
bool takes(const option_flags& given, int operands) {
    const bool outputs_taken = given.cards ? operands >= 2 : operands == 2;
    return outputs_taken && !(given.as_is && given.image);
}

// What --help says of block devices, where the system has them.
const char* const DEVICE_HELP =
    "A block device is written only if it is a whole card (an SD card, a USB or\n"
    "removable device, a loop device): name the disk, not a partition of it;\n"
    "--any-device writes any other disk or a partition. A flash compares the\n"
    "device first and writes only the blocks that differ (--write-all writes\n"
    "every block); what it wrote is read back from the device itself before\n"
    "its header goes on.\n";

const command_about ABOUT{
    .name = "sectorpack",
    .usage = msg::PACK_USAGE,
    .synopsis = "[--as-is] [--any-device] [--write-all] [--json] [--] bin-file output",
    .more_synopses = {"--image [--any-device] [--write-all] [--json] [--] image output",
                      "--cards [--as-is | --image] [--any-device] [--write-all] [--json] [--]\n"
                      "       bin-file output..."},
    .summary =
        "Packs bin-file into a boot image at output: a 16-byte header that carries\n"
        "a sector count, then bin-file's bytes zero-padded to whole 512-byte sectors.\n"
        "output must be able to seek back to its start: %s.\n"
        "An image, or a build's other output (an ELF file, HEX: the manual lists\n"
        "each kind), given as bin-file is refused before output is opened: make\n"
        "the raw binary with objcopy -O binary. --as-is packs bin-file as it is,\n"
        "whatever it begins with; -- ends the options. --image writes image, a\n"
        "finished image checked whole first (as sectorinfo checks it), as it is,\n"
        "with every care of a pack.\n"
        "%s"
        "--cards writes the one image onto every output named, all at once: each\n"
        "is opened and checked before any is written, and one that fails does not\n"
        "stop the others.\n"
        "Prints nothing on success; on failure or a signal (Ctrl-C), one line per\n"
        "output and status -1. --json prints one JSON record per line instead:\n"
        "progress, then each output's result (the manual lists the fields).\n",
    .summary_words = {platform::HAS_DEVICES ? "a file or a block device" : "a file",
                      platform::HAS_DEVICES ? DEVICE_HELP : ""},
    .options = {{{"--as-is", &option_flags::as_is},
                 {"--any-device", &option_flags::any_device},
                 {"--image", &option_flags::image},
                 {"--write-all", &option_flags::write_all},
                 {"--cards", &option_flags::cards},
                 {"--json", &option_flags::json}}},
    .takes = takes,
    .reports_records = true,
};

}  // namespace

int main(int argc, char* argv[]) {
    return finish(run_command(ABOUT, argc, argv, pack_command_line));
}

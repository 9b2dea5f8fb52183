// A file output: streamed, or written from the held image.
#include "file_output.hpp"

#include <algorithm>
#include <array>

#include "image_format.hpp"
#include "pack_report.hpp"
#include "stop_on_signal.hpp"

namespace command_support {

namespace {

using namespace image_format;

using chunk_buffer = std::array<unsigned char, CHUNK_SIZE>;

bool write_bytes(std::FILE* output, const unsigned char* bytes, std::size_t size) {
    return std::fwrite(bytes, 1, size, output) == size;
}

bool write_at_start(std::FILE* output, const unsigned char* bytes, std::size_t size) {
    return std::fseek(output, 0, SEEK_SET) == 0 && write_bytes(output, bytes, size);
}

// Whether a file output holds an image of `size` bytes once written: a file
// that swallows writes (procfs's) takes every byte and keeps none. Why
// not, into `*why`.
bool holds_image_size(std::FILE* output, std::uint64_t size, reason* why) {
    platform::file_stamp written{};
    if (!platform::regular_file_stamp(output, &written) || written.size == size) {
        return true;
    }
    *why = reason::of_fact(fact::KEPT_OTHER_SIZE, written.size, size);
    return false;
}

int fail_to_write(output_report& report, const named_file& output) {
    return fail(report, msg::CANT_WRITE, output.path, reason::of_error(errno));
}

// Writes `bytes` of the image, counted once they are written.
bool write_counted(output_report& report, std::FILE* output, const unsigned char* bytes,
                   std::size_t size) {
    if (!write_bytes(output, bytes, size)) {
        return false;
    }
    count_written(report, size);
    return true;
}

// Puts the real header over the unfinished one, once no signal may stop
// the output any more, and checks that the file holds the image's length.
int finish_file(output_report& report, const named_file& output, std::uint64_t image_size) {
    if (const int status = stop_if_interrupted(report); status != STATUS_OK) {
        return status;
    }
    finish_whatever_comes(report);
    const header_bytes header =
        finished_header(static_cast<std::uint16_t>(sector_count(image_size - HEADER_SIZE)));
    if (!write_at_start(output.file, header.data(), header.size())) {
        return fail_to_write(report, output);
    }
    if (reason why; !holds_image_size(output.file, image_size, &why)) {
        return fail(report, msg::CANT_WRITE, output.path, why);
    }
    count_written(report, HEADER_SIZE);
    return STATUS_OK;
}

// Copies the rest of the input a chunk at a time, each written straight
// after the read that gave it.
int copy_in_chunks(output_report& report, input_stream& input, const named_file& output,
                   chunk_buffer& buffer) {
    for (;;) {
        std::size_t got = 0;
        if (const int status = read_input(report, input, buffer.data(), buffer.size(), &got);
            status != STATUS_OK) {
            return status;
        }
        if (got == 0) {
            return STATUS_OK;
        }
        if (!write_counted(report, output.file, buffer.data(), got)) {
            return fail_to_write(report, output);
        }
    }
}

}  // namespace

// The unfinished header goes on alone before the first read, so that a run
// cut short while the input stalls leaves it.
int pack_into_file(output_report& report, input_stream& input, const named_file& output) {
    if (!write_at_start(output.file, unfinished_header.data(), HEADER_SIZE)) {
        return fail_to_write(report, output);
    }
    // The unfinished header leads the first chunk again, with the first
    // bytes of the payload, so that every later write starts on a chunk
    // boundary of the image: writes that straddle page boundaries cost the
    // page cache about half as much time again.
    chunk_buffer buffer{};
    std::ranges::copy(unfinished_header, buffer.begin());
    std::size_t got = 0;
    if (const int status = read_input(report, input, buffer.data() + HEADER_SIZE,
                                      buffer.size() - HEADER_SIZE, &got);
        status != STATUS_OK) {
        return status;
    }
    if (got != 0) {
        if (!write_at_start(output.file, buffer.data(), HEADER_SIZE + got)) {
            return fail_to_write(report, output);
        }
        count_written(report, got);
        if (const int status = copy_in_chunks(report, input, output, buffer); status != STATUS_OK) {
            return status;
        }
    }
    const std::size_t padding = put_zero_padding(buffer.data(), input.total);
    if (!write_counted(report, output.file, buffer.data(), padding)) {
        return fail_to_write(report, output);
    }
    return finish_file(report, output, HEADER_SIZE + input.total + padding);
}

int write_held_into_file(output_report& report, const held_image& image, const named_file& output) {
    if (!write_bytes(output.file, image.bytes, image.end)) {
        return fail_to_write(report, output);
    }
    count_written(report, image.end - HEADER_SIZE);
    return finish_file(report, output, image.end);
}

}  // namespace command_support

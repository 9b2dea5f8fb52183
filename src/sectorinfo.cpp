// sectorinfo [--quiet | --json] [--] image [bin-file]
// sectorinfo --devices [--json]
//
// Reads an image back: prints its sector count, payload size and image
// size, and checks that it is well formed: a whole header with the bytes
// every image has, and exactly as many bytes as its count describes. A
// device is read past every cache, from the device itself. Given
// the binary it was packed from, it also checks that the payload is that
// binary's bytes followed by nothing but the padding the packer writes, or,
// given an image, that the two are the same image. Both files are streamed
// a chunk at a time. Every failure prints one line on standard output, and
// why on standard error, and ends the run with status -1; with --json, the
// one JSON object holds both.
// --devices lists the whole disks, and what each card holds.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include "command_line.hpp"
#include "device_io.hpp"
#include "disk_listing.hpp"
#include "image_format.hpp"
#include "input_file.hpp"
#include "json_output.hpp"
#include "platform.hpp"
#include "run_report.hpp"

namespace {

using namespace command_support;
using namespace image_format;

// Each read of the image and of the other file asks for this much at most.
constexpr std::size_t CHECK_READ_SIZE = 131072;

using chunk = std::array<unsigned char, CHECK_READ_SIZE>;

// What the check found so far, for its report: a run that fails reports
// as much as it found.
struct findings {
    const char* image_path = nullptr;
    const char* other_path = nullptr;  // null when only the image is checked
    bool header_read = false;
    std::uint64_t sectors = 0;
    bool payload_read = false;
    std::uint64_t image_bytes = 0;
    bool image_bytes_known = true;  // false where a stream runs past its count
    bool other_matches = false;
    bool other_as_image = false;         // compared as an image, not as a raw binary
    std::uint64_t first_difference = 0;  // in the other file, where it does not match
};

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

// Reads the header into `*header`; a short or foreign header is no image,
// and the packer's unfinished header is an image cut short.
int read_header(const image_source& image, header_bytes* header) {
    const std::size_t got = image.read(header->data(), header->size());
    if (image.failed()) {
        return fail(msg::CANT_READ, image.path, reason::of_error(errno));
    }
    const header_verdict verdict = verdict_of_header(*header, got);
    return verdict == header_verdict::image ? STATUS_OK : fail_header(verdict, image.path, got);
}

// Where `size` bytes at `first` and at `second` first differ: `size` where
// they do not.
std::size_t first_mismatch(const unsigned char* first, const unsigned char* second,
                           std::size_t size) {
    return static_cast<std::size_t>(std::mismatch(first, first + size, second).first - first);
}

// The other file, compared with the payload both ways at once as the
// payload streams by: as the raw binary it was packed from (the payload is
// its bytes, then zeros to the next sector), and, where it begins with the
// image's own header, as the same image (the payload is what follows that
// header). `window` holds its bytes from the payload's offset so far on:
// a header's length more than the raw comparison needs.
struct other_file {
    named_file named;
    std::array<unsigned char, CHECK_READ_SIZE + HEADER_SIZE> window{};
    std::size_t held = 0;
    std::uint64_t total = 0;  // its bytes read so far
    bool ended = false;
    bool looks_like_image = false;  // it begins as an image does
    bool matches_as_raw = true;
    bool matches_as_image = false;
    // Where it first differs from the payload each way, in its own bytes,
    // once it does; and the payload's bytes compared so far.
    std::uint64_t raw_difference = 0;
    std::uint64_t image_difference = 0;
    std::uint64_t compared = 0;

    // Reads until the window holds `wanted` bytes or the file ends.
    bool fill(std::size_t wanted) {
        if (!ended && held < wanted) {
            const std::size_t asked = wanted - held;
            const std::size_t got = std::fread(window.data() + held, 1, asked, named.file);
            held += got;
            total += got;
            ended = got < asked;
        }
        return std::ferror(named.file) == 0;
    }
};

// Reads the other file's first bytes: whether it is the same image starts
// with its header.
int start_other(other_file& other, const header_bytes& header) {
    if (!other.fill(HEADER_SIZE)) {
        return fail(msg::CANT_READ, other.named.path, reason::of_error(errno));
    }
    header_bytes its_header{};
    std::copy_n(other.window.begin(), std::min(other.held, HEADER_SIZE), its_header.begin());
    other.looks_like_image = verdict_of_header(its_header, other.held) == header_verdict::image;
    other.image_difference = first_mismatch(header.data(), its_header.data(), other.held);
    other.matches_as_image = other.held == HEADER_SIZE && other.image_difference == HEADER_SIZE;
    return STATUS_OK;
}

// Notes where the other file first differs from `size` bytes of payload
// each way: as the raw binary, past whose end the payload holds zeros;
// as the image, whose header the window holds first.
void note_differences(other_file& other, const unsigned char* payload, std::size_t size) {
    const std::size_t raw = std::min(other.held, size);
    if (other.matches_as_raw) {
        std::size_t at = first_mismatch(payload, other.window.data(), raw);
        if (at == raw) {
            at = static_cast<std::size_t>(
                std::find_if(payload + raw, payload + size,
                             [](unsigned char byte) { return byte != 0; }) -
                payload);
        }
        other.matches_as_raw = at == size;
        other.raw_difference = other.compared + at;
    }
    if (other.matches_as_image) {
        const std::size_t held =
            other.held > HEADER_SIZE ? std::min(other.held - HEADER_SIZE, size) : 0;
        const std::size_t at = first_mismatch(payload, other.window.data() + HEADER_SIZE, held);
        other.matches_as_image = at == size;
        other.image_difference = HEADER_SIZE + other.compared + at;
    }
    other.compared += size;
}

// Compares `size` bytes of payload with the other file both ways.
int compare_with_other(other_file& other, const unsigned char* payload, std::size_t size) {
    if (!other.fill(size + HEADER_SIZE)) {
        return fail(msg::CANT_READ, other.named.path, reason::of_error(errno));
    }
    note_differences(other, payload, size);
    const std::size_t dropped = std::min(size, other.held);
    std::memmove(other.window.data(), other.window.data() + dropped, other.held - dropped);
    other.held -= dropped;
    return STATUS_OK;
}

// Once the payload, `payload_size` bytes, has ended: the other file must
// end as each way requires. One byte more tells whether it goes on.
int finish_other(other_file& other, std::uint64_t payload_size, findings* found) {
    if (!other.fill(other.held + 1)) {
        return fail(msg::CANT_READ, other.named.path, reason::of_error(errno));
    }
    const std::uint64_t length = other.ended ? other.total : UINT64_MAX;
    // The packer pads to the next sector and no further; where one of the
    // two goes on past the other, they differ at the shorter's end.
    const std::uint64_t padded = other.ended ? length + padding_size(length) : UINT64_MAX;
    if (other.matches_as_raw && payload_size != padded) {
        other.matches_as_raw = false;
        other.raw_difference = std::min(payload_size, padded);
    }
    if (other.matches_as_image && length != HEADER_SIZE + payload_size) {
        other.matches_as_image = false;
        other.image_difference = std::min(HEADER_SIZE + payload_size, length);
    }
    found->other_matches = other.matches_as_raw || other.matches_as_image;
    found->other_as_image =
        other.matches_as_image || (!other.matches_as_raw && other.looks_like_image);
    found->first_difference = found->other_as_image ? other.image_difference : other.raw_difference;
    return STATUS_OK;
}

// Reads the payload, up to `read_limit` bytes, and compares it a chunk at a
// time with the other file, when one is given (its file null otherwise).
int compare_payload(const image_source& image, other_file& other, std::uint64_t read_limit,
                    findings* found) {
    chunk payload{};
    std::uint64_t size = 0;
    for (;;) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(payload.size(), read_limit - size));
        const std::size_t got = image.read(payload.data(), wanted);
        if (image.failed()) {
            return fail(msg::CANT_READ, image.path, reason::of_error(errno));
        }
        if (got == 0) {
            break;
        }
        size += got;
        if (other.named.file != nullptr) {
            if (const int status = compare_with_other(other, payload.data(), got);
                status != STATUS_OK) {
                return status;
            }
        }
    }
    found->image_bytes = HEADER_SIZE + size;
    found->payload_read = true;
    return other.named.file != nullptr ? finish_other(other, size, found) : STATUS_OK;
}

// Prints what was found as one JSON object, a kept failure's line last.
void print_as_json(const findings& found) {
    (void)std::fputs("{\"image\": ", stdout);
    json_output::print_string(stdout, found.image_path);
    if (found.other_path != nullptr) {
        (void)std::fputs(", \"binary\": ", stdout);
        json_output::print_string(stdout, found.other_path);
    }
    if (found.header_read) {
        std::printf(", \"sectors\": %" PRIu64 ", \"payload_bytes\": %" PRIu64, found.sectors,
                    found.sectors * SECTOR_SIZE);
    }
    if (found.payload_read) {
        if (found.image_bytes_known) {
            std::printf(", \"image_bytes\": %" PRIu64, found.image_bytes);
        } else {
            (void)std::fputs(R"(, "image_bytes": null)", stdout);
        }
        if (found.other_path != nullptr) {
            std::printf(R"(, "binary_matches": %s, "compared_as": "%s")",
                        found.other_matches ? "true" : "false",
                        found.other_as_image ? "image" : "raw binary");
        }
    }
    print_kept_failure(", ");
    (void)std::puts("}");
}

// Prints the fields, unless asked to be quiet, then the first rule the
// image breaks, if any; or, where the other file was compared and every
// rule holds, that it matches.
int report(const findings& found, bool quiet) {
    const std::uint64_t expected_size = image_size(found.sectors);
    if (!quiet) {
        std::printf("sectors: %" PRIu64 "\npayload: %" PRIu64 " bytes\n", found.sectors,
                    found.sectors * SECTOR_SIZE);
        if (found.image_bytes_known) {
            std::printf("image: %" PRIu64 " bytes\n", found.image_bytes);
        } else {
            std::printf("image: more than %" PRIu64 " bytes\n", expected_size);
        }
    }
    if (!found.image_bytes_known || found.image_bytes != expected_size) {
        return fail(
            msg::LENGTH_MISMATCH, found.image_path,
            reason::of_fact(found.image_bytes_known ? fact::LENGTH_SAYS : fact::LENGTH_AT_LEAST,
                            found.image_bytes_known ? found.image_bytes : expected_size,
                            expected_size));
    }
    if (found.other_path == nullptr) {
        return STATUS_OK;
    }
    if (!found.other_matches) {
        return fail(msg::PAYLOAD_DIFFERS, found.other_path,
                    reason::of_fact(fact::FIRST_DIFFERENCE, found.first_difference));
    }
    if (!quiet) {
        std::printf("matches: %s\n", found.other_path);
    }
    return STATUS_OK;
}

// Reads the image whole, and the other file as far as the comparison
// needs, into `*found`.
int read_image(std::FILE* image_file, platform::file_kind image_kind, other_file& other,
               findings* found) {
    const bool on_device = image_kind == platform::file_kind::block_device;
    device_io::direct_device device;
    if (on_device && !device.open(image_file)) {
        return fail(msg::CANT_READ, found->image_path, reason::of_error(errno));
    }
    std::optional<device_io::device_reader> device_reader;
    if (on_device) {
        device_reader.emplace(device);
    }
    const image_source image{image_file, found->image_path,
                             device_reader ? &*device_reader : nullptr};
    header_bytes header{};
    if (const int status = read_header(image, &header); status != STATUS_OK) {
        return status;
    }
    found->header_read = true;
    found->sectors = decode_count(header);
    if (other.named.file != nullptr) {
        if (const int status = start_other(other, header); status != STATUS_OK) {
            return status;
        }
    }
    const std::uint64_t read_limit = payload_read_limit(on_device, found->sectors);
    if (const int status = compare_payload(image, other, read_limit, found); status != STATUS_OK) {
        return status;
    }
    // Read to the limit, a regular file's size still tells its whole length.
    std::uint64_t file_size = 0;
    if (!on_device && found->image_bytes == HEADER_SIZE + read_limit) {
        found->image_bytes_known = platform::regular_file_size(image_file, &file_size);
        found->image_bytes = found->image_bytes_known ? file_size : found->image_bytes;
    }
    return STATUS_OK;
}

// A file that did not open, errno saying why, or that a run is writing,
// is not read: it is read as one or not at all.
int refuse_unreadable(const file_handle& opened, const char* path) {
    if (!opened) {
        return fail(msg::CANT_OPEN, path, reason::of_error(errno));
    }
    return platform::lock_to_read(opened.get())
               ? STATUS_OK
               : fail(msg::CANT_OPEN, path, reason::of_fact(fact::LOCKED_ELSEWHERE));
}

int check(findings* found, bool quiet) {
    platform::file_kind image_kind{};
    const file_handle image = open_for_reading(found->image_path, &image_kind);
    if (const int status = refuse_unreadable(image, found->image_path); status != STATUS_OK) {
        return status;
    }
    const file_handle other_file_opened =
        found->other_path != nullptr ? open_for_reading(found->other_path) : nullptr;
    if (found->other_path != nullptr) {
        if (const int status = refuse_unreadable(other_file_opened, found->other_path);
            status != STATUS_OK) {
            return status;
        }
    }
    other_file other{{other_file_opened.get(), found->other_path}};
    if (const int status = read_image(image.get(), image_kind, other, found); status != STATUS_OK) {
        return status;
    }
    return report(*found, quiet);
}

int check_command_line(const command_line& line) {
    if (line.given.devices) {
        return disk_listing::list(line.given.json);
    }
    findings found;
    found.image_path = line.operands[0];
    found.other_path = line.count == 2 ? line.operands[1] : nullptr;
    const int status = check(&found, line.given.quiet || line.given.json);
    if (line.given.json) {
        print_as_json(found);
    }
    return status;
}

// --devices takes no operands; --quiet goes with nothing else.
reason fault_of(const option_flags& given, int operands) {
    constexpr unsigned MOST_OPERANDS = 2;  // image [bin-file]
    if (given.quiet && (given.json || given.devices)) {
        return reason::of_fact(fact::OPTIONS_CONFLICT, "--quiet",
                               given.json ? "--json" : "--devices");
    }
    if (given.devices) {
        return operands == 0 ? reason{} : reason::of_fact(fact::NO_OPERAND_TAKEN);
    }
    if (operands == 0) {
        return reason::of_fact(fact::NO_OPERANDS, "image");
    }
    return static_cast<unsigned>(operands) > MOST_OPERANDS
               ? reason::of_fact(fact::TOO_MANY_OPERANDS, static_cast<unsigned>(operands),
                                 MOST_OPERANDS)
               : reason{};
}

// What --help says of the disks' listing, where the system has disks.
const char* const DISKS_HELP =
    "--devices lists every whole disk: its size, its kind (a card, which the\n"
    "packer writes unasked, or a fixed disk), its model and state, and for a\n"
    "card what it holds.\n";

const command_about ABOUT{
    .name = "sectorinfo",
    .usage = platform::HAS_DEVICES ? msg::CHECK_USAGE_WITH_DEVICES : msg::CHECK_USAGE,
    .synopsis = "[--quiet | --json] [--] image [bin-file]",
    .more_synopses = {platform::HAS_DEVICES ? "--devices [--json]" : nullptr},
    .summary =
        "Reads a boot image back and prints its sector count, the payload size that\n"
        "count describes and the image's size, then checks that the image is well\n"
        "formed and, given bin-file, that its payload is bin-file zero-padded to\n"
        "whole 512-byte sectors, or that bin-file is the same image. Status 0 when\n"
        "all holds; else one line, why on standard error, and -1. --quiet prints\n"
        "nothing when all holds; --json prints what was found as one JSON object,\n"
        "a failure included.\n"
        "%s",
    .summary_words = {platform::HAS_DEVICES ? DISKS_HELP : "", ""},
    .options = {{{"--quiet", &option_flags::quiet},
                 {"--json", &option_flags::json},
                 {platform::HAS_DEVICES ? "--devices" : nullptr, &option_flags::devices}}},
    .fault_of = fault_of,
};

}  // namespace

int main(int argc, char* argv[]) {
    return finish(run_command(ABOUT, argc, argv, check_command_line));
}

// sectorinfo --devices: every whole disk the system has, with its size,
// kind, model and state, and what each card holds at its start, read past
// every cache; as a table, or as a JSON array.
#include "disk_listing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_io.hpp"
#include "image_format.hpp"
#include "input_file.hpp"
#include "json_output.hpp"
#include "platform.hpp"
#include "run_report.hpp"

namespace disk_listing {

namespace {

constexpr int DECIMAL = 10;

// What a listing has printed so far.
struct listing {
    bool json;
    int listed;
};

using namespace command_support;
using namespace image_format;

// What a card holds at its start, read past every cache: a fixed disk is
// not read, so that no sleeping disk is woken.
enum class holding : std::uint8_t {
    image,
    unfinished,
    partitions,
    file_system,
    none,
    not_read,
    unreadable
};

// How far into a disk its start is read: past ext's superblock magic.
constexpr std::size_t START_READ_SIZE = 2048;

// Whether `start`, `size` bytes, holds `bytes` at `offset`.
bool shows(const unsigned char* start, std::size_t size, std::size_t offset, const char* bytes) {
    const std::size_t length = std::strlen(bytes);
    return offset + length <= size && std::memcmp(start + offset, bytes, length) == 0;
}

// What a disk's start shows where it holds no image, checked in this order:
// a GPT header (whose disk carries a protective MBR), a file system (ext's
// magic; FAT's or exFAT's boot sector, which carries an MBR's signature),
// then an MBR.
holding foreign_holding(const unsigned char* start, std::size_t size) {
    constexpr std::size_t GPT_SIGNATURE = 512;
    constexpr std::size_t EXT_MAGIC = 1080;
    constexpr std::size_t FAT_TYPE = 54;
    constexpr std::size_t FAT32_TYPE = 82;
    constexpr std::size_t EXFAT_NAME = 3;
    constexpr std::size_t MBR_SIGNATURE = 510;
    if (shows(start, size, GPT_SIGNATURE, "EFI PART")) {
        return holding::partitions;
    }
    if (shows(start, size, EXT_MAGIC, "\x53\xEF") || shows(start, size, FAT_TYPE, "FAT1") ||
        shows(start, size, FAT32_TYPE, "FAT32   ") || shows(start, size, EXFAT_NAME, "EXFAT   ")) {
        return holding::file_system;
    }
    return shows(start, size, MBR_SIGNATURE, "\x55\xAA") ? holding::partitions : holding::none;
}

holding held_by(const platform::disk_entry& disk, std::uint16_t* sectors) {
    if (disk.kind == platform::disk_kind::fixed) {
        return holding::not_read;
    }
    platform::file_kind kind{};
    const file_handle opened = open_for_reading(disk.path.data(), &kind);
    device_io::direct_device device;
    if (!opened || kind != platform::file_kind::block_device || !device.open(opened.get())) {
        return holding::unreadable;
    }
    device_io::device_reader reader{device};
    std::array<unsigned char, START_READ_SIZE> start{};
    const std::size_t got = reader.read(start.data(), start.size());
    if (reader.failed()) {
        return holding::unreadable;
    }
    header_bytes header{};
    std::memcpy(header.data(), start.data(), header.size());
    *sectors = decode_count(header);
    switch (verdict_of_header(header, std::min(got, header.size()))) {
        case header_verdict::image:
            return holding::image;
        case header_verdict::unfinished:
            return holding::unfinished;
        case header_verdict::not_an_image:
            break;
    }
    return foreign_holding(start.data(), got);
}

constexpr std::array<const char*, 5> KIND_WORDS{"SD card", "USB", "removable", "loop", "fixed"};
constexpr std::array<const char*, 5> KIND_NAMES{"sd", "usb", "removable", "loop", "fixed"};
constexpr std::array<const char*, 7> HOLDING_NAMES{
    "\"image\"", "\"unfinished\"", "\"partitions\"", "\"file system\"", "\"none\"", "null", "null"};

// What tells a disk from others of its kind, by the names the JSON gives
// them, each "" where the system has none.
std::array<std::pair<const char*, const char*>, 3> distinctions(const platform::disk_entry& disk) {
    return {{{"backing_file", disk.backing_file.data()},
             {"slot", disk.slot.data()},
             {"serial", disk.serial.data()}}};
}

void print_disk_as_json(const platform::disk_entry& disk, holding held, std::uint16_t sectors,
                        bool first) {
    (void)std::fputs(first ? "\n  {\"path\": " : ",\n  {\"path\": ", stdout);
    json_output::print_string(stdout, disk.path.data());
    std::printf(", \"size_bytes\": %" PRIu64 ", \"kind\": \"%s\", \"card\": %s, \"model\": ",
                disk.size, KIND_NAMES[static_cast<std::size_t>(disk.kind)],
                disk.kind != platform::disk_kind::fixed ? "true" : "false");
    json_output::print_string(stdout, disk.model[0] != '\0' ? disk.model.data() : nullptr);
    std::printf(
        ", \"read_only\": %s, \"mounted\": %s, \"in_use\": %s, \"holds\": %s, "
        "\"sectors\": ",
        disk.is_read_only ? "true" : "false", disk.is_mounted ? "true" : "false",
        disk.is_in_use ? "true" : "false", HOLDING_NAMES[static_cast<std::size_t>(held)]);
    if (held == holding::image) {
        std::printf("%u", static_cast<unsigned>(sectors));
    } else {
        (void)std::fputs("null", stdout);
    }
    for (const auto& [name, text] : distinctions(disk)) {
        std::printf(", \"%s\": ", name);
        json_output::print_string(stdout, text[0] != '\0' ? text : nullptr);
    }
    (void)std::fputs("}", stdout);
}

// The model column's width, in characters.
constexpr std::size_t MODEL_COLUMNS = 20;
// Room for it: each column a whole UTF-8 character, at most four bytes.
using model_text = std::array<char, (4 * MODEL_COLUMNS) + 1>;

// The length of the whole character at `bytes` (of `left` bytes) that a
// terminal may be shown as it is, or 0 for a byte shown as \xNN: a control
// byte or one that is no part of a whole UTF-8 character, so that no
// device writes escape sequences to the user's terminal.
std::size_t shown_as_is(const unsigned char* bytes, std::size_t left) {
    constexpr unsigned char DELETE = 0x7F;
    if (bytes[0] >= ' ' && bytes[0] < DELETE) {
        return 1;
    }
    return bytes[0] > DELETE ? json_output::utf8_length(bytes, left) : 0;
}

// `model` as the table shows it, exactly MODEL_COLUMNS wide, each byte
// shown as shown_as_is says; cut where the next character or escape would
// not fit, and padded with spaces.
model_text model_column(const char* model) {
    constexpr std::size_t ESCAPE_COLUMNS = 4;
    model_text shown{};
    std::size_t columns = 0;
    std::size_t end = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(model);
    for (std::size_t at = 0, left = std::strlen(model); left > 0;) {
        const std::size_t length = shown_as_is(bytes + at, left);
        const std::size_t width = length != 0 ? 1 : ESCAPE_COLUMNS;
        if (columns + width > MODEL_COLUMNS) {
            break;
        }
        if (length != 0) {
            std::memcpy(shown.data() + end, model + at, length);
            end += length;
        } else {
            end += static_cast<std::size_t>(
                std::snprintf(shown.data() + end, shown.size() - end, "\\x%02x", bytes[at]));
        }
        columns += width;
        at += length != 0 ? length : 1;
        left -= length != 0 ? length : 1;
    }
    for (; columns < MODEL_COLUMNS; ++columns) {
        shown[end++] = ' ';
    }
    return shown;
}

void print_disk_as_line(const platform::disk_entry& disk, holding held, std::uint16_t sectors) {
    constexpr double MIB = messages::BYTES_PER_MIB;
    constexpr double GIB = 1024.0 * MIB;
    // Room for the longest each can be: "16777216.0 GiB",
    // "read-only,mounted,in use".
    constexpr std::size_t SIZE_TEXT_CAPACITY = 16;
    constexpr std::size_t STATE_TEXT_CAPACITY = 32;
    std::array<char, SIZE_TEXT_CAPACITY> size{};
    const auto bytes = static_cast<double>(disk.size);
    (void)std::snprintf(size.data(), size.size(), bytes < GIB ? "%.1f MiB" : "%.1f GiB",
                        bytes < GIB ? bytes / MIB : bytes / GIB);
    std::array<char, STATE_TEXT_CAPACITY> state{};
    (void)std::snprintf(state.data(), state.size(), "%s%s%s", disk.is_read_only ? "read-only," : "",
                        disk.is_mounted ? "mounted," : "", disk.is_in_use ? "in use," : "");
    const std::size_t state_length = std::strlen(state.data());
    if (state_length == 0) {
        state[0] = '-';
    } else {
        state[state_length - 1] = '\0';  // the last comma
    }
    std::printf("%-14s %10s  %-9s  %s  %-17s  ", disk.path.data(), size.data(),
                KIND_WORDS[static_cast<std::size_t>(disk.kind)],
                model_column(disk.model[0] != '\0' ? disk.model.data() : "-").data(), state.data());
    switch (held) {
        case holding::image:
            std::printf("image, %u sector%s\n", static_cast<unsigned>(sectors),
                        sectors == 1 ? "" : "s");
            break;
        case holding::unfinished:
            (void)std::puts("unfinished image");
            break;
        case holding::partitions:
            (void)std::puts("partitions");
            break;
        case holding::file_system:
            (void)std::puts("file system");
            break;
        case holding::none:
            (void)std::puts("no image");
            break;
        case holding::not_read:
            (void)std::puts("-");
            break;
        case holding::unreadable:
            (void)std::puts("?");
            break;
    }
}

// `text` as it is, each byte shown as shown_as_is says.
void print_shown(const char* text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0, left = std::strlen(text); left > 0;) {
        const std::size_t length = shown_as_is(bytes + at, left);
        if (length != 0) {
            (void)std::fwrite(text + at, 1, length, stdout);
        } else {
            std::printf("\\x%02x", bytes[at]);
        }
        at += length != 0 ? length : 1;
        left -= length != 0 ? length : 1;
    }
}

// Below a disk's line, one indented line for each thing that tells it from
// others of its kind that the system has: its loop device's file, its
// slot, its serial.
void print_distinctions(const platform::disk_entry& disk) {
    constexpr std::array<const char*, 3> WORDS{"file", "slot", "serial"};
    std::size_t word = 0;
    for (const auto& [name, text] : distinctions(disk)) {
        if (text[0] != '\0') {
            std::printf("  %s: ", WORDS[word]);
            print_shown(text);
            (void)std::putchar('\n');
        }
        ++word;
    }
}

void print_disk(const platform::disk_entry& disk, listing* so_far) {
    std::uint16_t sectors = 0;
    const holding held = held_by(disk, &sectors);
    if (so_far->json) {
        print_disk_as_json(disk, held, sectors, so_far->listed == 0);
    } else {
        print_disk_as_line(disk, held, sectors);
        print_distinctions(disk);
    }
    ++so_far->listed;
}

// Whether the name `first` comes before `second` in natural order: text as
// text, and each run of digits as the number it is.
bool comes_before(const char* first, const char* second) {
    while (*first != '\0' && *second != '\0') {
        if (std::isdigit(static_cast<unsigned char>(*first)) != 0 &&
            std::isdigit(static_cast<unsigned char>(*second)) != 0) {
            char* first_end = nullptr;
            char* second_end = nullptr;
            const unsigned long long first_number = std::strtoull(first, &first_end, DECIMAL);
            const unsigned long long second_number = std::strtoull(second, &second_end, DECIMAL);
            if (first_number != second_number) {
                return first_number < second_number;
            }
            first = first_end;
            second = second_end;
        } else if (*first != *second) {
            return static_cast<unsigned char>(*first) < static_cast<unsigned char>(*second);
        } else {
            ++first;
            ++second;
        }
    }
    return *first == '\0' && *second != '\0';
}

// The disks the system lists, held until it has listed them all: a listing
// that could not be whole prints nothing but its failure.
struct found_disks {
    found_disks() = default;
    ~found_disks() { std::free(entries); }
    found_disks(const found_disks&) = delete;
    found_disks& operator=(const found_disks&) = delete;
    found_disks(found_disks&&) = delete;
    found_disks& operator=(found_disks&&) = delete;

    platform::disk_entry* entries = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    bool out_of_memory = false;
};

void keep_disk(const platform::disk_entry& disk, void* context) {
    constexpr std::size_t FIRST_CAPACITY = 16;
    auto* found = static_cast<found_disks*>(context);
    if (found->count == found->capacity) {
        const std::size_t capacity = found->capacity == 0 ? FIRST_CAPACITY : 2 * found->capacity;
        // realloc leaves the old block where it was when it fails.
        void* grown = std::realloc(found->entries, capacity * sizeof(platform::disk_entry));
        if (grown == nullptr) {
            found->out_of_memory = true;
            return;
        }
        found->entries = static_cast<platform::disk_entry*>(grown);
        found->capacity = capacity;
    }
    found->entries[found->count++] = disk;
}

}  // namespace

// Where the system cannot list every disk, the run fails with one line (a
// JSON object), and lists none.
int list(bool json) {
    found_disks found;
    if (!platform::list_disks(keep_disk, &found) || found.out_of_memory) {
        const int status =
            command_support::fail(command_support::msg::CANT_READ, platform::DISKS_SOURCE,
                                  messages::reason::of_error(found.out_of_memory ? ENOMEM : errno));
        command_support::print_kept_failure_alone();
        return status;
    }
    // In natural order, as a person counts: loop2 before loop10.
    std::sort(found.entries, found.entries + found.count,
              [](const platform::disk_entry& first, const platform::disk_entry& second) {
                  return comes_before(first.path.data(), second.path.data());
              });
    listing so_far{json, 0};
    if (json) {
        (void)std::fputs("[", stdout);
    } else {
        std::printf("%-14s %10s  %-9s  %-20s  %-17s  %s\n", "DEVICE", "SIZE", "KIND", "MODEL",
                    "STATE", "HOLDS");
    }
    for (std::size_t at = 0; at < found.count; ++at) {
        print_disk(found.entries[at], &so_far);
    }
    if (json) {
        (void)std::puts(so_far.listed == 0 ? "]" : "\n]");
    }
    return command_support::STATUS_OK;
}

}  // namespace disk_listing

// What the packer will not take for a raw binary, told by its first bytes:
// an image of this format (the operands swapped), and what a firmware build
// leaves beside the raw binary (an ELF file, Intel HEX, Motorola
// S-records, hex text after an address line). Each rule says what it looks
// for and the most bytes it may need to decide, so that a pipe is read
// ahead only as far as some rule still needs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "image_format.hpp"
#include "messages.hpp"

namespace first_bytes {

// What a rule makes of the bytes read so far.
enum class verdict : std::uint8_t {
    no,    // not what the rule looks for, whatever follows
    yes,   // what it looks for
    more,  // undecided: a following byte may decide it
};

struct rule {
    const char* what;
    std::size_t most_bytes;  // it decides within this many bytes
    verdict (*looks_at)(const unsigned char* bytes, std::size_t size);
    messages::message refusal;
};

namespace detail {

inline constexpr std::array<unsigned char, 4> ELF_MAGIC{0x7F, 'E', 'L', 'F'};
inline constexpr std::array<unsigned char, 3> BYTE_ORDER_MARK{0xEF, 0xBB, 0xBF};

// An Intel HEX record is its byte count, address, type, up to 255 data
// bytes and checksum, two digits a byte; an S-record's digits (after "S"
// and its type) are a byte count, an address, data and a checksum, at
// most 255 bytes.
inline constexpr std::size_t HEX_MIN_DIGITS = 10;
inline constexpr std::size_t HEX_MAX_DIGITS = std::size_t{2} * (1 + 2 + 1 + 255 + 1);
inline constexpr std::size_t SREC_MIN_DIGITS = 8;
inline constexpr std::size_t SREC_MAX_DIGITS = std::size_t{2} * 256;
inline constexpr std::size_t ADDRESS_MAX_DIGITS = 8;

// In either case, whatever the locale.
constexpr bool is_hex_digit(unsigned char byte) {
    const auto lower = static_cast<unsigned char>(byte | 0x20U);
    return (byte >= '0' && byte <= '9') || (lower >= 'a' && lower <= 'f');
}

// Whether the bytes so far begin as `expected` does: `yes` once all of it
// is there.
template <std::size_t N>
constexpr verdict starts_with(const unsigned char* bytes, std::size_t size,
                              const std::array<unsigned char, N>& expected) {
    const std::size_t compared = std::min(size, N);
    if (!std::equal(bytes, bytes + compared, expected.begin())) {
        return verdict::no;
    }
    return compared == N ? verdict::yes : verdict::more;
}

// Whether `bytes` from `start` are a line of hex digits alone, between
// `least` and `most` of them (an even number, if `even`), ended by CR or LF.
constexpr verdict digit_line(const unsigned char* bytes, std::size_t size, std::size_t start,
                             std::size_t least, std::size_t most, bool even) {
    std::size_t at = start;
    while (at < size && at - start <= most && is_hex_digit(bytes[at])) {
        ++at;
    }
    const std::size_t digits = at - start;
    if (digits > most) {
        return verdict::no;
    }
    if (at == size) {
        return verdict::more;
    }
    const bool line_ends = bytes[at] == '\r' || bytes[at] == '\n';
    const bool counted = digits >= least && (!even || digits % 2 == 0);
    return line_ends && counted ? verdict::yes : verdict::no;
}

// A line that begins with `lead` bytes accepted by `leads`, then digits.
template <std::size_t LEAD>
constexpr verdict led_line(const unsigned char* bytes, std::size_t size,
                           bool (*leads)(const unsigned char*), std::size_t least, std::size_t most,
                           bool even) {
    if (size < LEAD) {
        // Undecided until the lead is whole, unless its first byte rules it out.
        return size == 0 || leads(bytes) ? verdict::more : verdict::no;
    }
    return leads(bytes) ? digit_line(bytes, size, LEAD, least, most, even) : verdict::no;
}

// The rule `looks_at` for what follows a UTF-8 byte-order mark.
constexpr verdict after_byte_order_mark(const unsigned char* bytes, std::size_t size,
                                        verdict (*looks_at)(const unsigned char*, std::size_t)) {
    const verdict mark = starts_with(bytes, size, BYTE_ORDER_MARK);
    if (mark != verdict::yes) {
        return mark;
    }
    return looks_at(bytes + BYTE_ORDER_MARK.size(), size - BYTE_ORDER_MARK.size());
}

constexpr verdict image(const unsigned char* bytes, std::size_t size) {
    if (size < image_format::HEADER_SIZE) {
        return verdict::more;
    }
    image_format::header_bytes header{};
    std::copy_n(bytes, image_format::HEADER_SIZE, header.begin());
    return image_format::has_fixed_bytes(header) ? verdict::yes : verdict::no;
}

constexpr verdict elf(const unsigned char* bytes, std::size_t size) {
    return starts_with(bytes, size, ELF_MAGIC);
}

// ":" then 10 to 520 digits, an even number.
constexpr verdict intel_hex(const unsigned char* bytes, std::size_t size) {
    return led_line<1>(
        bytes, size, [](const unsigned char* lead) { return lead[0] == ':'; }, HEX_MIN_DIGITS,
        HEX_MAX_DIGITS, true);
}

// "S" or "s", a record type (a digit), then 8 to 512 digits, an even number.
constexpr verdict s_record(const unsigned char* bytes, std::size_t size) {
    constexpr auto leads = [](const unsigned char* lead) {
        return (lead[0] == 'S' || lead[0] == 's');
    };
    if (size >= 2 && (bytes[1] < '0' || bytes[1] > '9')) {
        return verdict::no;
    }
    return led_line<2>(bytes, size, leads, SREC_MIN_DIGITS, SREC_MAX_DIGITS, true);
}

// "@" then an address of 1 to 8 digits: objcopy's verilog output, TI-TXT.
constexpr verdict address_line(const unsigned char* bytes, std::size_t size) {
    return led_line<1>(
        bytes, size, [](const unsigned char* lead) { return lead[0] == '@'; }, 1,
        ADDRESS_MAX_DIGITS, false);
}

constexpr verdict marked_intel_hex(const unsigned char* bytes, std::size_t size) {
    return after_byte_order_mark(bytes, size, intel_hex);
}

constexpr verdict marked_s_record(const unsigned char* bytes, std::size_t size) {
    return after_byte_order_mark(bytes, size, s_record);
}

}  // namespace detail

using messages::all;

inline constexpr std::array<rule, 7> RULES{{
    {"an image of this format", image_format::HEADER_SIZE, detail::image, all::ALREADY_AN_IMAGE},
    {"an ELF file", detail::ELF_MAGIC.size(), detail::elf, all::NOT_A_RAW_BINARY},
    {"Intel HEX", 1 + detail::HEX_MAX_DIGITS + 1, detail::intel_hex, all::NOT_A_RAW_BINARY},
    {"Intel HEX after a byte-order mark", 3 + 1 + detail::HEX_MAX_DIGITS + 1,
     detail::marked_intel_hex, all::NOT_A_RAW_BINARY},
    {"Motorola S-records", 2 + detail::SREC_MAX_DIGITS + 1, detail::s_record,
     all::NOT_A_RAW_BINARY},
    {"Motorola S-records after a byte-order mark", 3 + 2 + detail::SREC_MAX_DIGITS + 1,
     detail::marked_s_record, all::NOT_A_RAW_BINARY},
    {"hex text after an address line", 1 + detail::ADDRESS_MAX_DIGITS + 1, detail::address_line,
     all::NOT_A_RAW_BINARY},
}};

// The most bytes any rule needs: the packer's read-ahead.
inline constexpr std::size_t MOST_BYTES =
    std::ranges::max_element(RULES, {}, &rule::most_bytes)->most_bytes;

// Whether a following byte may change what the rules make of `bytes`.
constexpr bool wants_more(const unsigned char* bytes, std::size_t size) {
    return std::ranges::any_of(RULES, [&](const rule& each) {
        return size < each.most_bytes && each.looks_at(bytes, size) == verdict::more;
    });
}

// The refusal for an input whose first bytes, all of it there is when
// fewer than MOST_BYTES, are `bytes`; null for what may be a raw binary.
constexpr const messages::message* refusal_for(const unsigned char* bytes, std::size_t size) {
    const auto* found = std::ranges::find_if(
        RULES, [&](const rule& each) { return each.looks_at(bytes, size) == verdict::yes; });
    return found != RULES.end() ? &found->refusal : nullptr;
}

}  // namespace first_bytes

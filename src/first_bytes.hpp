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

// The shape of a first line that a rule looks for: one of the bytes
// `first` (a second one 0 where there is none), then a record type (a
// digit) if `typed`, then from `least` to `most` hex digits (an even number,
// if `even`), then CR or LF; after a UTF-8 byte-order mark, if
// `after_mark`. Its reach, the most bytes that decide it, follows from it:
// the longest such line, its line end included.
struct line_shape {
    std::array<unsigned char, 2> first;
    bool typed;
    std::size_t least;
    std::size_t most;
    bool even;
    bool after_mark;

    // The bytes before the digits.
    [[nodiscard]] constexpr std::size_t lead() const { return typed ? 2 : 1; }

    [[nodiscard]] constexpr std::size_t reach() const {
        return (after_mark ? BYTE_ORDER_MARK.size() : 0) + lead() + most + 1;
    }

    // Whether `size` bytes (1 up to the whole lead) begin such a lead.
    [[nodiscard]] constexpr bool leads(const unsigned char* bytes, std::size_t size) const {
        const bool first_fits = bytes[0] == first[0] || (first[1] != 0 && bytes[0] == first[1]);
        return first_fits && (!typed || size < 2 || (bytes[1] >= '0' && bytes[1] <= '9'));
    }
};

// What the bytes so far make of a line of `shape`.
template <line_shape SHAPE>
constexpr verdict line_of(const unsigned char* bytes, std::size_t size) {
    if constexpr (SHAPE.after_mark) {
        const verdict mark = starts_with(bytes, size, BYTE_ORDER_MARK);
        if (mark != verdict::yes) {
            return mark;
        }
        bytes += BYTE_ORDER_MARK.size();
        size -= BYTE_ORDER_MARK.size();
    }
    if (size == 0) {
        return verdict::more;
    }
    if (!SHAPE.leads(bytes, std::min(size, SHAPE.lead()))) {
        return verdict::no;
    }
    // Undecided until the lead is whole.
    return size < SHAPE.lead()
               ? verdict::more
               : digit_line(bytes, size, SHAPE.lead(), SHAPE.least, SHAPE.most, SHAPE.even);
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
constexpr line_shape INTEL_HEX{{':', 0}, false, HEX_MIN_DIGITS, HEX_MAX_DIGITS, true, false};
// "S" or "s", a record type, then 8 to 512 digits, an even number.
constexpr line_shape S_RECORD{{'S', 's'}, true, SREC_MIN_DIGITS, SREC_MAX_DIGITS, true, false};
// objcopy's verilog output and TI-TXT: a line of "@" and an address of 1
// to 8 digits, then a line that begins with a byte's two digits and a
// space or a line end. The address line alone is no refusal: a raw binary
// may begin with "@" and digits, and what follows shows it.
inline constexpr std::size_t HEX_BYTE_TEXT = 3;  // two digits, then a space or a line end
inline constexpr std::size_t ADDRESS_REACH = 1 + ADDRESS_MAX_DIGITS + 2 + HEX_BYTE_TEXT;

constexpr bool is_line_end(unsigned char byte) { return byte == '\r' || byte == '\n'; }

constexpr verdict address_then_hex_text(const unsigned char* bytes, std::size_t size) {
    if (size == 0) {
        return verdict::more;
    }
    if (bytes[0] != '@') {
        return verdict::no;
    }
    std::size_t at = 1;
    while (at < size && at <= ADDRESS_MAX_DIGITS + 1 && is_hex_digit(bytes[at])) {
        ++at;
    }
    if (at > ADDRESS_MAX_DIGITS + 1) {
        return verdict::no;
    }
    if (at == size) {
        return verdict::more;
    }
    if (at == 1 || !is_line_end(bytes[at])) {
        return verdict::no;
    }
    // CR, LF or CR LF ends the line.
    ++at;
    if (bytes[at - 1] == '\r') {
        if (at == size) {
            return verdict::more;
        }
        at += bytes[at] == '\n' ? 1 : 0;
    }
    for (std::size_t text = 0; text < HEX_BYTE_TEXT; ++text, ++at) {
        if (at == size) {
            return verdict::more;
        }
        const bool fits =
            text < 2 ? is_hex_digit(bytes[at]) : bytes[at] == ' ' || is_line_end(bytes[at]);
        if (!fits) {
            return verdict::no;
        }
    }
    return verdict::yes;
}

constexpr line_shape after_mark(line_shape shape) {
    shape.after_mark = true;
    return shape;
}

template <line_shape SHAPE>
constexpr rule line_rule(const char* what) {
    return {what, SHAPE.reach(), line_of<SHAPE>, messages::all::NOT_A_RAW_BINARY};
}

}  // namespace detail

using messages::all;

inline constexpr std::array<rule, 7> RULES{{
    {"an image of this format", image_format::HEADER_SIZE, detail::image, all::ALREADY_AN_IMAGE},
    {"an ELF file", detail::ELF_MAGIC.size(), detail::elf, all::NOT_A_RAW_BINARY},
    detail::line_rule<detail::INTEL_HEX>("Intel HEX"),
    detail::line_rule<detail::after_mark(detail::INTEL_HEX)>("Intel HEX after a byte-order mark"),
    detail::line_rule<detail::S_RECORD>("Motorola S-records"),
    detail::line_rule<detail::after_mark(detail::S_RECORD)>(
        "Motorola S-records after a byte-order mark"),
    {"hex text after an address line", detail::ADDRESS_REACH, detail::address_then_hex_text,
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

// The rule that refuses an input whose first bytes, all of it there is
// when fewer than MOST_BYTES, are `bytes`; null for what may be a raw
// binary.
constexpr const rule* refusing_rule(const unsigned char* bytes, std::size_t size) {
    const auto* found = std::ranges::find_if(
        RULES, [&](const rule& each) { return each.looks_at(bytes, size) == verdict::yes; });
    return found != RULES.end() ? found : nullptr;
}

}  // namespace first_bytes

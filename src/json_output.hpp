// JSON on standard output, for a run asked to report as data: strings
// escaped, and a path that is not UTF-8 shown with U+FFFD for each byte
// that is no part of a whole character, so that the output always parses.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "messages.hpp"

namespace json_output {

// The bytes that may continue a UTF-8 character.
inline constexpr unsigned char CONTINUATION_LEAST = 0x80;
inline constexpr unsigned char CONTINUATION_MOST = 0xBF;

// Each form of a UTF-8 character by its lead byte: its length, and the
// range its second byte may take, which rules out overlong forms,
// surrogates and code points past U+10FFFF.
struct utf8_form {
    unsigned char lead_least;
    unsigned char lead_most;
    std::size_t length;
    unsigned char second_least;
    unsigned char second_most;
};

inline constexpr std::array<utf8_form, 8> UTF8_FORMS{{
    {0xC2, 0xDF, 2, 0x80, 0xBF},
    {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF},
    {0xF4, 0xF4, 4, 0x80, 0x8F},
}};

// The length of the whole UTF-8 character at `text` (of `left` bytes,
// past ASCII), or 0 where none starts there.
inline std::size_t utf8_length(const unsigned char* text, std::size_t left) {
    const auto* form = std::ranges::find_if(UTF8_FORMS, [text](const utf8_form& each) {
        return text[0] >= each.lead_least && text[0] <= each.lead_most;
    });
    if (form == UTF8_FORMS.end() || left < form->length || text[1] < form->second_least ||
        text[1] > form->second_most) {
        return 0;
    }
    const bool continued = std::all_of(text + 2, text + form->length, [](unsigned char byte) {
        return byte >= CONTINUATION_LEAST && byte <= CONTINUATION_MOST;
    });
    return continued ? form->length : 0;
}

// Prints `size` bytes of `text` as the inside of a JSON string.
inline void print_escaped(const char* text, std::size_t size) {
    constexpr unsigned char ASCII_END = 0x80;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < size;) {
        const unsigned char byte = bytes[at];
        std::size_t length = 1;
        if (byte == '"' || byte == '\\') {
            (void)std::printf("\\%c", byte);
        } else if (byte < ' ') {
            (void)std::printf("\\u%04x", byte);
        } else if (byte < ASCII_END) {
            (void)std::putchar(byte);
        } else {
            length = utf8_length(bytes + at, size - at);
            if (length == 0) {
                (void)std::fputs("\\ufffd", stdout);
                length = 1;
            } else {
                (void)std::fwrite(bytes + at, 1, length, stdout);
            }
        }
        at += length;
    }
}

// Prints `text` as a JSON string, or null for a null pointer.
inline void print_string(const char* text) {
    if (text == nullptr) {
        (void)std::fputs("null", stdout);
        return;
    }
    (void)std::putchar('"');
    print_escaped(text, std::strlen(text));
    (void)std::putchar('"');
}

// Prints the line `failure` names `path` with, its line end dropped, as a
// JSON string.
inline void print_message(const messages::message& failure, const char* path) {
    const char* format = failure.format();
    const char* slot = std::strstr(format, "%s");
    const std::size_t tail = std::strlen(slot + 2);
    (void)std::putchar('"');
    print_escaped(format, static_cast<std::size_t>(slot - format));
    print_escaped(path, std::strlen(path));
    print_escaped(slot + 2, tail > 0 && slot[1 + tail] == '\n' ? tail - 1 : tail);
    (void)std::putchar('"');
}

}  // namespace json_output

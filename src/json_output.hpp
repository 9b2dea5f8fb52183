// JSON on standard output, for a run asked to report as data: strings
// escaped, and a path that is not UTF-8 shown with U+FFFD for each byte
// that is no part of a whole character, so that the output always parses.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "messages.hpp"

namespace json_output {

// The length of the whole UTF-8 character at `text` (of `left` bytes), or
// 0 where none starts: a stray byte, an overlong form, a surrogate, or a
// code point past U+10FFFF.
inline std::size_t utf8_length(const unsigned char* text, std::size_t left) {
    const unsigned char lead = text[0];
    std::size_t length = 0;
    unsigned least = 0;  // the least second byte, excluding overlong forms
    unsigned most = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        least = lead == 0xE0 ? 0xA0 : 0x80;
        most = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        least = lead == 0xF0 ? 0x90 : 0x80;
        most = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    }
    if (length == 0 || left < length || text[1] < least || text[1] > most) {
        return 0;
    }
    for (std::size_t at = 2; at < length; ++at) {
        if (text[at] < 0x80 || text[at] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Prints `size` bytes of `text` as the inside of a JSON string.
inline void print_escaped(const char* text, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < size;) {
        const unsigned char byte = bytes[at];
        if (byte == '"' || byte == '\\') {
            (void)std::printf("\\%c", byte);
        } else if (byte < 0x20) {
            (void)std::printf("\\u%04x", byte);
        } else if (byte >= 0x80) {
            const std::size_t length = utf8_length(bytes + at, size - at);
            if (length == 0) {
                (void)std::fputs("\\ufffd", stdout);
                ++at;
                continue;
            }
            (void)std::fwrite(bytes + at, 1, length, stdout);
            at += length;
            continue;
        } else {
            (void)std::putchar(byte);
        }
        ++at;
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

// Printing JSON strings: escaped, and valid UTF-8 whatever the bytes.
#include "json_output.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace json_output {

// The length of the whole UTF-8 character at `text` (of `left` bytes,
// past ASCII), or 0 where none starts there.
std::size_t utf8_length(const unsigned char* text, std::size_t left) {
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

namespace {

// Prints `size` bytes of `text` as the inside of a JSON string.
void print_escaped(std::FILE* to, const char* text, std::size_t size) {
    constexpr unsigned char ASCII_END = 0x80;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < size;) {
        const unsigned char byte = bytes[at];
        std::size_t length = 1;
        if (byte == '"' || byte == '\\') {
            (void)std::fprintf(to, "\\%c", byte);
        } else if (byte < ' ') {
            (void)std::fprintf(to, "\\u%04x", byte);
        } else if (byte < ASCII_END) {
            (void)std::fputc(byte, to);
        } else {
            length = utf8_length(bytes + at, size - at);
            if (length == 0) {
                (void)std::fputs("\\ufffd", to);
                length = 1;
            } else {
                (void)std::fwrite(bytes + at, 1, length, to);
            }
        }
        at += length;
    }
}

}  // namespace

// Prints `text` to `to` as a JSON string, or null for a null pointer.
void print_string(std::FILE* to, const char* text) {
    if (text == nullptr) {
        (void)std::fputs("null", to);
        return;
    }
    (void)std::fputc('"', to);
    print_escaped(to, text, std::strlen(text));
    (void)std::fputc('"', to);
}

// Prints to `to` the line `failure` names `path` with, its line end dropped, as a
// JSON string.
void print_message(std::FILE* to, const messages::message& failure, const char* path) {
    const char* format = failure.format();
    const char* slot = std::strstr(format, "%s");
    const std::size_t tail = std::strlen(slot + 2);
    (void)std::fputc('"', to);
    print_escaped(to, format, static_cast<std::size_t>(slot - format));
    print_escaped(to, path, std::strlen(path));
    print_escaped(to, slot + 2, tail > 0 && slot[1 + tail] == '\n' ? tail - 1 : tail);
    (void)std::fputc('"', to);
}

}  // namespace json_output

// JSON, for a run asked to report as data: strings
// escaped, and a path that is not UTF-8 shown with U+FFFD for each byte
// that is no part of a whole character, so that the output always parses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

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
std::size_t utf8_length(const unsigned char* text, std::size_t left);

// Prints `text` to `to` as a JSON string, or null for a null pointer.
void print_string(std::FILE* to, const char* text);

// Prints to `to` the line `failure` names `path` with, its line end dropped, as a
// JSON string.
void print_message(std::FILE* to, const messages::message& failure, const char* path);

}  // namespace json_output

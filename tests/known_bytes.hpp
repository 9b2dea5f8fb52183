// Bytes the tests know from the documented format, written out here by
// hand rather than taken from the code under test: an image's header, the
// packer's unfinished mark, and first bytes that the packer refuses or
// takes for a raw binary. Header only: the unit tests, built for the target
// in a cross build, include it without the test runner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The header of an image whose count slot holds `sectors`: 0x1A, 0xFF, the
// count low byte first, eight bytes of 0x55, four of 0xFF.
inline std::string image_header(std::uint64_t sectors) {
    std::string header{'\x1A', '\xFF', static_cast<char>(sectors & 0xFF),
                       static_cast<char>((sectors >> 8) & 0xFF)};
    header.append(8, '\x55');
    header.append(4, '\xFF');
    return header;
}

// What the packer writes first: the template's header, its count slot 1,
// with its first two bytes zero.
inline std::string unfinished_header() { return std::string(2, '\0') + image_header(1).substr(2); }

struct first_bytes_case {
    const char* what;
    std::string bytes;
    const char* rule;  // the rule that refuses it, by its name; null for a raw binary
};

// What a firmware build leaves beside the raw binary, and the image itself,
// given for the binary; and raw binaries that merely begin like them.
inline std::vector<first_bytes_case> first_bytes_cases() {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string tail(100, '\x01');  // what follows the first line
    const std::string hex_digits_520(520, 'A');
    const std::string srec_digits_512(512, 'F');
    constexpr const char* IMAGE = "an image of this format";
    constexpr const char* ELF = "an ELF file";
    constexpr const char* HEX = "Intel HEX";
    constexpr const char* MARKED_HEX = "Intel HEX after a byte-order mark";
    constexpr const char* SREC = "Motorola S-records";
    constexpr const char* MARKED_SREC = "Motorola S-records after a byte-order mark";
    constexpr const char* ADDRESS = "hex text after an address line";
    return {
        {"an image", image_header(2) + std::string(1024, '\x01'), IMAGE},
        {"an image of no sectors", image_header(0), IMAGE},
        {"an image whose count was changed", image_header(0x1234) + std::string(512, '\0'), IMAGE},
        {"an ELF file",
         "\x7F"
         "ELF\x02\x01\x01" +
             tail,
         ELF},
        {"an ELF file's magic alone",
         "\x7F"
         "ELF",
         ELF},
        {"Intel HEX, LF", ":10010000214601360121470136007EFE09D2190140\n:00000001FF\n", HEX},
        {"Intel HEX, CR LF, lower case", ":0b0010006164647265737320676170a7\r\n:00000001ff\r\n",
         HEX},
        {"the shortest HEX line", ":00000001FF\n", HEX},
        {"the longest HEX line", ":" + hex_digits_520 + "\n" + tail, HEX},
        {"Motorola S-records",
         "S00F000068656C6C6F202020202000003C\nS1130000285F245F2212226A000424290008237C2A\n", SREC},
        {"S-records, lower case, CR LF", "s9030000fc\r\n", SREC},
        {"the longest S-record line", "S3" + srec_digits_512 + "\n" + tail, SREC},
        {"Intel HEX after a byte-order mark", bom + ":00000001FF\r\n", MARKED_HEX},
        {"the longest HEX line after a byte-order mark", bom + ":" + hex_digits_520 + "\n" + tail,
         MARKED_HEX},
        {"S-records after a byte-order mark", bom + "S9030000FC\n", MARKED_SREC},
        {"the longest S-record line after a byte-order mark",
         bom + "s1" + srec_digits_512 + "\r\n" + tail, MARKED_SREC},
        {"hex text after an address line", "@00000000\n7F 45 4C 46\n", ADDRESS},
        {"TI-TXT", "@F000\r\n31 40 00 03\r\nq\r\n", ADDRESS},
        {"hex text after an address line, lower case, CR alone", "@1a\rff\r", ADDRESS},
        {"the longest address line, then a byte", "@ABCDEF01\r\n7f " + tail, ADDRESS},
        {"bytes that begin like nothing", std::string(20, '\x01'), nullptr},
        {"three of ELF's four bytes",
         "\x7F"
         "ELx" +
             tail,
         nullptr},
        {"a header with its last byte changed", image_header(1).substr(0, 15) + "\xFE" + tail,
         nullptr},
        {"a header with its first byte changed",
         std::string{"\x1B"} + image_header(1).substr(1) + tail, nullptr},
        {"fifteen bytes of a header", image_header(1).substr(0, 15), nullptr},
        {"a colon then text", ":hello, world\n" + tail, nullptr},
        {"a colon then nine digits", ":000000000\n", nullptr},
        {"a colon then an odd number of digits", ":00000000000\n", nullptr},
        {"HEX digits with no line end", ":00000001FF", nullptr},
        {"HEX digits, then more than fill a line", std::string{":"} + std::string(40, '0') + tail,
         nullptr},
        {"a line longer than any HEX record", ":" + hex_digits_520 + "AA\n", nullptr},
        {"HEX digits then a space", ":00000001FF \n", nullptr},
        {"S then seven digits", "S1030000F\n", nullptr},
        {"S-record digits, an odd number", "S10300000FC\n", nullptr},
        {"a line longer than any S-record", "S3" + srec_digits_512 + "FF\n", nullptr},
        {"S-record digits with no line end", "S9030000FC", nullptr},
        {"S then a letter that is no record type", "SX030000FC\n", nullptr},
        {"S then the byte below the digits", "S/030000FC\n", nullptr},
        {"S then the byte above the digits", "S:030000FC\n", nullptr},
        {"a byte-order mark then text", bom + "hello, world\n", nullptr},
        {"an address of nine digits", "@000000000\n", nullptr},
        {"an @ then text", "@home\n", nullptr},
        {"an @ then a line end", "@\n7F 45 4C 46\n", nullptr},
        {"an address line then machine code", "@0000\n\x7F\x45 " + tail, nullptr},
        {"an address line then three digits", "@0000\n7F4 5\n", nullptr},
        {"an address line alone", "@0000\n", nullptr},
    };
}

}  // namespace testing_support

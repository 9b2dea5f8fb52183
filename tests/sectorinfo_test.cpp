// The image checker run as a user runs it, on images the packer wrote and on
// images spoiled one way at a time.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"
#include "strace_log.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The status, standard output, and on standard error the line that says
// `why` ("" for a check that passes).
void expect_result(const run_result& result, int status, const std::string& out,
                   const std::string& why) {
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, reason_line(why));
}

TEST(RoundTrip, PackedImagesCheckOutAndHoldTheirBinary) {
    const scratch_dir dir;
    for (const std::uint64_t size : {0UL, 1UL, 511UL, 512UL, 513UL, 33553920UL}) {
        SCOPED_TRACE(size);
        write_file(dir / "in.bin", patterned_bytes(size));
        ASSERT_EQ(run(PACKER, {dir / "in.bin", dir / "out.img"}).status, 0);
        const std::uint64_t sectors = (size + 511) / 512;
        const std::string expected = sectorinfo_report(sectors);

        expect_result(run(CHECKER, {dir / "out.img"}), 0, expected, "");
        expect_result(run(CHECKER, {dir / "out.img", dir / "in.bin"}), 0,
                      expected + matches_line(dir / "in.bin"), "");
    }
}

TEST(Malformed, EachWayOfBeingMalformedIsNamed) {
    const scratch_dir dir;
    const std::string image = expected_image(patterned_bytes(1000));  // 2 sectors, 1040 bytes
    const std::string img = dir / "bad.img";
    std::string recounted = image;
    recounted[2] = 3;
    std::string changed_first = image;
    changed_first[0] = '\x1B';
    std::string changed_last = image;
    changed_last[15] = '\xFE';
    const std::string no_header = "its first 16 bytes are no image's header";
    struct malformed_case {
        const char* name;
        std::string bytes;
        std::string out;
        std::string why;
    };
    const std::vector<malformed_case> cases = {
        {"truncated", image.substr(0, 1039),
         sectorinfo_report(2, 1039) + "length does not match sector count: " + img + "\n",
         "1039 bytes, its sector count says 1040"},
        {"extra byte", image + '\0',
         sectorinfo_report(2, 1041) + "length does not match sector count: " + img + "\n",
         "1041 bytes, its sector count says 1040"},
        {"count disagrees", recounted,
         sectorinfo_report(3, 1040) + "length does not match sector count: " + img + "\n",
         "1040 bytes, its sector count says 1552"},
        {"first fixed byte", changed_first, "not an image: " + img + "\n", no_header},
        {"last fixed byte", changed_last, "not an image: " + img + "\n", no_header},
        {"shorter than a header", image.substr(0, 15), "not an image: " + img + "\n",
         "15 bytes, shorter than the 16-byte header"},
        {"empty", "", "not an image: " + img + "\n", "0 bytes, shorter than the 16-byte header"},
        // The unfinished header of a pack or flash cut short, and a near miss of it.
        {"unfinished", unfinished_header() + image.substr(16), "unfinished image: " + img + "\n",
         "its header is the one a pack writes first: the pack did not finish"},
        {"unfinished, with a count", std::string(2, '\0') + image.substr(2),
         "not an image: " + img + "\n", no_header},
    };
    for (const malformed_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(img, c.bytes);
        expect_result(run(CHECKER, {img}), FAILED, c.out, c.why);
    }
}

// A stream that goes on past its count's sectors is read one byte past
// them and no further: the check ends, even on an endless stream, and says
// only that the image is longer. A file far longer is read no further
// either, and its size is still given whole.
TEST(Malformed, ImageThatGoesOnIsReadOneBytePast) {
    SKIP_WITHOUT(why_no_fifos());
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(1000));
    write_file(dir / "in.img", expected_image(patterned_bytes(1000)) + std::string(5000000, '\0'));
    std::vector<std::string> endless = {
        "sh", "-c", R"(image=$1; shift; { cat "$image"; cat /dev/zero; } | "$@")", "sh",
        dir / "in.img"};
    const std::vector<std::string> checker = command_words(CHECKER, {"/dev/stdin", dir / "in.bin"});
    endless.insert(endless.end(), checker.begin(), checker.end());
    const std::string too_long = "length does not match sector count: ";

    const run_result streamed = run_words(endless);
    const run_result from_file = run(CHECKER, {dir / "in.img", dir / "in.bin"});

    expect_result(streamed, FAILED,
                  "sectors: 2\npayload: 1024 bytes\nimage: more than 1040 bytes\n" + too_long +
                      "/dev/stdin\n",
                  "more than 1040 bytes, its sector count says 1040");
    expect_result(from_file, FAILED,
                  sectorinfo_report(2, 5001040) + too_long + dir / "in.img" + "\n",
                  "5001040 bytes, its sector count says 1040");
    if (!runs_under_wrapper()) {
        (void)run_under_strace({"-y", "-o", dir / "reads", "-e", "trace=read"},
                               {CHECKER, dir / "in.img", dir / "in.bin"});
        const std::vector<call_on_file> reads =
            calls_on(read_file(dir / "reads"), {dir / "in.img"});
        const std::uint64_t read_of_image =
            std::accumulate(reads.begin(), reads.end(), std::uint64_t{0},
                            [](std::uint64_t sum, const call_on_file& call) {
                                return sum + std::stoull(call.result);
                            });
        EXPECT_EQ(read_of_image, 1041U);
    }
}

TEST(PayloadCheck, PayloadThatIsNotTheBinaryPaddedIsRefused) {
    const scratch_dir dir;
    const std::string input = patterned_bytes(1000);
    const std::string bin = dir / "in.bin";
    const std::string img = dir / "in.img";
    std::string one_byte_off = expected_image(input);
    one_byte_off[16 + 999] ^= 1;
    std::string dirty_padding = expected_image(input);
    dirty_padding[16 + 1023] = 1;
    // Well formed, but with a sector of padding more than the packer writes.
    std::string extra_sector = expected_image(input) + std::string(512, '\0');
    extra_sector[2] = 3;
    // Where the two first differ: a byte of the binary, or where one of the
    // two goes on past the other, the binary taken as padded.
    struct payload_case {
        const char* name;
        std::string image_bytes;
        std::string bin_bytes;
        std::uint64_t sectors;
        std::uint64_t first_difference;
    };
    const std::vector<payload_case> cases = {
        {"one byte differs", one_byte_off, input, 2, 999},
        {"padding not zero", dirty_padding, input, 2, 1023},
        {"extra sector of padding", extra_sector, input, 3, 1024},
        // The payload is whole sectors with no padding, and the binary has one byte more.
        {"binary longer than the payload", expected_image(patterned_bytes(1024)),
         patterned_bytes(1025), 2, 1024},
    };
    for (const payload_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(img, c.image_bytes);
        write_file(bin, c.bin_bytes);
        expect_result(run(CHECKER, {img, bin}), FAILED,
                      sectorinfo_report(c.sectors, c.image_bytes.size()) + "payload differs from " +
                          bin + "\n",
                      "first difference at byte " + std::to_string(c.first_difference));
    }
}

TEST(CheckerUsage, WrongArgumentCountShowsTheNameAsInvoked) {
    const scratch_dir dir;
    const std::string alias = dir / "checker-alias";
    fs::create_symlink(CHECKER, alias);
    // Its usage line shows both forms where the system has disks to list.
    const std::string usage = "usage: " + name_as_invoked(alias) + " image [bin-file]" +
                              (commands_run_on_windows() ? "" : " | --devices") + "\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no image given"},
        {{"a", "b", "c"}, "3 operands where at most 2 are taken"},
    };
    for (const auto& [args, fault] : cases) {
        SCOPED_TRACE(fault);
        expect_result(run(alias, args), FAILED, usage, fault + "; see --help");
    }
    if (!commands_run_on_windows()) {
        expect_result(run(alias, {"--devices", "/dev/sdb"}), FAILED, usage,
                      "--devices takes no operand; see --help");
        expect_result(run(alias, {"--devices", "--quiet"}), FAILED, usage,
                      "--quiet and --devices cannot go together; see --help");
    }
}

TEST(CheckerOpenFailure, FileThatCannotBeOpenedIsNamed) {
    const scratch_dir dir;
    write_file(dir / "in.img", expected_image("x"));
    fs::create_directory(dir / "folder");
    struct open_case {
        std::vector<std::string> args;
        std::string message;
        std::string why;
    };
    const std::vector<open_case> cases = {
        {{dir / "missing.img"},
         "can't open file: " + dir / "missing.img" + "\n",
         "no such file or directory"},
        // Windows will not open a folder to read it at all.
        {{dir / "folder"},
         "can't open file: " + dir / "folder" + "\n",
         commands_run_on_windows() ? "permission denied" : "is a directory"},
        {{dir / "in.img", dir / "missing.bin"},
         "can't open file: " + dir / "missing.bin" + "\n",
         "no such file or directory"},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_result(run(CHECKER, c.args), FAILED, c.message, c.why);
    }
}

// /proc/self/mem opens, and its first read fails: nothing is mapped at 0.
TEST(CheckerReadFailure, FileThatFailsToReadIsNamed) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no /proc/self/mem";
    }
    const scratch_dir dir;
    write_file(dir / "in.img", expected_image("x"));
    write_file(dir / "empty.img", expected_image(""));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"/proc/self/mem"}, "can't read file: /proc/self/mem\n"},
        // The binary fails inside the payload loop, or, after a bare header,
        // at the one-byte read that tells whether it goes past the payload.
        {{dir / "in.img", "/proc/self/mem"}, "can't read file: /proc/self/mem\n"},
        {{dir / "empty.img", "/proc/self/mem"}, "can't read file: /proc/self/mem\n"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(message);
        expect_result(run(CHECKER, args), FAILED, message, "input/output error");
    }
}

// The other file may be an image itself, as one built elsewhere: the same
// image, count and payload, passes; so does an image that holds another
// packed as it is (--as-is), checked against that image as its binary. An
// image that differs anywhere, or ends elsewhere, fails.
TEST(PayloadCheck, OtherImagePassesOnlyWhenItIsTheSameImage) {
    const scratch_dir dir;
    const std::string image = expected_image(patterned_bytes(1000));  // 2 sectors
    write_file(dir / "fw.img", image);
    write_file(dir / "same.img", image);
    write_file(dir / "holds_an_image.img", expected_image(image));  // 3 sectors
    std::string changed = image;
    changed[700] ^= 1;
    write_file(dir / "changed.img", changed);
    write_file(dir / "longer.img", image + '\0');
    write_file(dir / "shorter.img", image.substr(0, 1039));
    write_file(dir / "recounted.img",
               expected_image(patterned_bytes(1000) + std::string(600, '\0')));
    expect_result(run(CHECKER, {dir / "fw.img", dir / "same.img"}), 0,
                  sectorinfo_report(2) + matches_line(dir / "same.img"), "");
    expect_result(run(CHECKER, {dir / "holds_an_image.img", dir / "fw.img"}), 0,
                  sectorinfo_report(3) + matches_line(dir / "fw.img"), "");
    // Where the other image first differs, in its own bytes: the count is
    // the header's third.
    for (const auto& [other, first_difference] :
         std::vector<std::pair<std::string, int>>{{"changed.img", 700},
                                                  {"longer.img", 1040},
                                                  {"shorter.img", 1039},
                                                  {"recounted.img", 2}}) {
        SCOPED_TRACE(other);
        expect_result(run(CHECKER, {dir / "fw.img", dir / other}), FAILED,
                      sectorinfo_report(2) + "payload differs from " + dir / other + "\n",
                      "first difference at byte " + std::to_string(first_difference));
    }
}

// --quiet: nothing when the check passes; a failure still says its line.
TEST(Quiet, NothingWhenItPassesAndTheOneLineWhenItFails) {
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));
    write_file(dir / "fw.img", expected_image(patterned_bytes(1000)));
    write_file(dir / "other.bin", patterned_bytes(999));
    expect_result(run(CHECKER, {"--quiet", dir / "fw.img"}), 0, "", "");
    expect_result(run(CHECKER, {"--quiet", dir / "fw.img", dir / "fw.bin"}), 0, "", "");
    expect_result(run(CHECKER, {"--quiet", dir / "fw.img", dir / "other.bin"}), FAILED,
                  "payload differs from " + dir / "other.bin" + "\n",
                  "first difference at byte 999");
    expect_result(run(CHECKER, {"--quiet", dir / "fw.bin"}), FAILED,
                  "not an image: " + dir / "fw.bin" + "\n",
                  "its first 16 bytes are no image's header");
}

// --json: standard output is exactly one JSON value, whatever happens: the
// findings under the names the manual lists, each of its type, as far as
// the check got, and a failure's line without its line end under "error",
// its reason under "reason".
TEST(Json, FindingsAreOneValueWithTheirNamesAndTypes) {
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));
    write_file(dir / "fw.img", expected_image(patterned_bytes(1000)));
    write_file(dir / "other.bin", patterned_bytes(999));
    write_file(dir / "long.img", expected_image(patterned_bytes(1000)) + '\0');
    const std::string usage = "usage: " + name_as_invoked(CHECKER) + " image [bin-file]" +
                              (commands_run_on_windows() ? "" : " | --devices");
    struct json_case {
        std::vector<std::string> args;
        int status;
        std::string filter;  // $img and $bin: the operands; $usage: the usage line
    };
    const std::vector<json_case> cases = {
        {{dir / "fw.img"},
         0,
         R"(. == {image: $img, sectors: 2, payload_bytes: 1024, image_bytes: 1040})"},
        {{dir / "fw.img", dir / "fw.bin"},
         0,
         R"(. == {image: $img, binary: $bin, sectors: 2, payload_bytes: 1024, image_bytes: 1040,
                  binary_matches: true, compared_as: "raw binary"})"},
        {{dir / "fw.img", dir / "fw.img"},
         0,
         R"(.binary_matches == true and .compared_as == "image")"},
        {{dir / "fw.img", dir / "other.bin"},
         FAILED,
         R"(.binary_matches == false and .compared_as == "raw binary"
            and .error == "payload differs from " + $bin
            and .reason == "first difference at byte 999")"},
        {{dir / "long.img", dir / "fw.bin"},
         FAILED,
         R"(.image_bytes == 1041 and .binary_matches == false
            and .error == "length does not match sector count: " + $img
            and .reason == "1041 bytes, its sector count says 1040")"},
        {{dir / "fw.bin", dir / "fw.img"},
         FAILED,
         R"(. == {image: $img, binary: $bin, error: ("not an image: " + $img),
                  reason: "its first 16 bytes are no image's header"})"},
        {{dir / "missing.img"},
         FAILED,
         R"(. == {image: $img, error: ("can't open file: " + $img),
                  reason: "no such file or directory"})"},
        {{}, FAILED, R"(. == {error: $usage, reason: "no image given; see --help"})"},
        {{"--quiet", dir / "fw.img"},
         FAILED,
         R"(. == {error: $usage, reason: "--quiet and --json cannot go together; see --help"})"},
    };
    for (const json_case& c : cases) {
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.filter);
        const run_result result = run(CHECKER, args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
        const std::string img = !c.args.empty() ? c.args[0] : "";
        const std::string bin = c.args.size() > 1 ? c.args[1] : "";
        EXPECT_EQ(
            json_verdict(result.out, c.filter, {{"img", img}, {"bin", bin}, {"usage", usage}}), "");
    }
}

// A stream that runs past its count has no length to give; a path that is
// not UTF-8 is shown with U+FFFD for each stray byte, and still parses.
TEST(Json, StreamPastItsCountAndAPathThatIsNotUtf8) {
    SKIP_WITHOUT(why_no_fifos());
    const scratch_dir dir;
    write_file(dir / "long.img", expected_image(patterned_bytes(1000)) + '\0');
    write_file(dir / "fw\xFF.img", expected_image(patterned_bytes(1000)));
    std::vector<std::string> piped = {"sh", "-c", R"(image=$1; shift; cat "$image" | "$@")", "sh",
                                      dir / "long.img"};
    const std::vector<std::string> checker = command_words(CHECKER, {"--json", "/dev/stdin"});
    piped.insert(piped.end(), checker.begin(), checker.end());

    const run_result streamed = run_words(piped);
    const run_result stray = run(CHECKER, {"--json", dir / "fw\xFF.img"});

    EXPECT_EQ(streamed.status, FAILED);
    EXPECT_EQ(json_verdict(streamed.out, R"(.image_bytes == null and .sectors == 2)"), "");
    EXPECT_EQ(stray.status, 0);
    EXPECT_EQ(json_verdict(stray.out, R"(.image | endswith("/fw\ufffd.img"))"), "");
}

// Every path is printed as a JSON string exactly: a quote and a backslash
// escaped, every control byte as \u00XX, each whole UTF-8 character as it
// is up to the edges of each length, and each byte of an overlong form, a
// surrogate, a code point past U+10FFFF or a cut sequence as U+FFFD.
TEST(Json, PathsAreEscapedByteForByte) {
    const scratch_dir dir;
    const std::string stray = "\\ufffd";
    struct escape_case {
        std::string bytes;
        std::string shown;
    };
    std::vector<escape_case> cases = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\x7F", "\x7F"},
        {"\xC2\x80", "\xC2\x80"},                  // U+0080, the first of two bytes
        {"\xDF\xBF", "\xDF\xBF"},                  // U+07FF, the last
        {"\xE0\xA0\x80", "\xE0\xA0\x80"},          // U+0800, the first of three
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, below the surrogates
        {"\xEE\x80\x80", "\xEE\x80\x80"},          // U+E000, above them
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},          // U+FFFF, the last of three
        {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},  // U+10000, the first of four
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last
        {"\xC0\x80", stray + stray},               // overlong forms
        {"\xC1\xBF", stray + stray},
        {"\xE0\x9F\xBF", stray + stray + stray},
        {"\xF0\x8F\xBF\xBF", stray + stray + stray + stray},
        {"\xED\xA0\x80", stray + stray + stray},  // surrogates
        {"\xED\xBF\xBF", stray + stray + stray},
        {"\xF4\x90\x80\x80", stray + stray + stray + stray},  // past U+10FFFF
        {"\xF5", stray},
        {"\x80", stray},                     // a continuation alone
        {"\xE2\x82", stray + stray},         // cut by the end
        {"\xE2\x82z", stray + stray + "z"},  // cut by another character
        {"\xF0\x9F\x98", stray + stray + stray},
    };
    for (int byte = 1; byte < 0x20; ++byte) {
        std::array<char, 7> escaped{};
        (void)std::snprintf(escaped.data(), escaped.size(), "\\u%04x", byte);
        cases.push_back({std::string(1, static_cast<char>(byte)), escaped.data()});
    }
    for (const escape_case& escape : cases) {
        // Windows hands a program its arguments converted from UTF-16: a
        // byte that is no part of a character never reaches it.
        if (commands_run_on_windows() && escape.shown.find(stray) != std::string::npos) {
            continue;
        }
        const std::string path = dir / ("[" + escape.bytes + "]");
        const std::string shown = dir / ("[" + escape.shown + "]");
        SCOPED_TRACE(shown);

        const run_result result = run(CHECKER, {"--json", path});

        std::string expected = R"({"image": ")";
        expected.append(shown).append(R"(", "error": "can't open file: )").append(shown);
        EXPECT_EQ(result.status, FAILED);
        expected += R"(", "reason": ")";
        if (commands_run_on_windows()) {
            // Windows takes many of these for no file name at all: its reason differs.
            EXPECT_EQ(result.out.substr(0, expected.size()), expected);
            EXPECT_TRUE(result.out.ends_with("\"}\n")) << result.out;
        } else {
            EXPECT_EQ(result.out, expected + "no such file or directory\"}\n");
        }
    }
}

}  // namespace

// What the packer reports as data (--json): one JSON record a line on
// standard output, read back by jq: progress while a device is compared,
// written and read back, then one result for each output, and a failure
// before any output as one result that names none. Files everywhere; the
// devices' tests need root, and elsewhere say in one line why they skip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The one record of a run that failed before any output was opened.
TEST(PackRecords, AFailureBeforeAnyOutputIsOneRecordNamingNone) {
    const scratch_dir dir;
    write_file(dir / "image.img", expected_image("firmware"));
    const std::string usage = "usage: " + name_as_invoked(PACKER) + " bin-file output";
    struct failure_case {
        std::vector<std::string> args;
        std::string error;
        std::string reason;
    };
    const std::vector<failure_case> cases = {
        {{"--json", dir / "in.bin"}, usage, "no output given; see --help"},
        {{"--cards", "--json", dir / "in.bin"}, usage, "no output given; see --help"},
        // Asked for anywhere, JSON it is, a misplaced --json too.
        {{"--bogus", "--json", dir / "in.bin", dir / "out.img"},
         usage,
         "unknown option --bogus; see --help"},
        {{dir / "in.bin", dir / "out.img", "--json"},
         usage,
         "--json after the operands; see --help"},
        {{"--json", dir / "missing.bin", dir / "out.img"},
         "can't open file: " + dir / "missing.bin",
         "no such file or directory"},
        {{"--cards", "--json", dir / "image.img", dir / "a.img", dir / "b.img"},
         "input is already an image: " + dir / "image.img",
         "it begins as an image of this format; --as-is packs it as it is"},
    };
    for (const failure_case& failure : cases) {
        SCOPED_TRACE(failure.reason);
        const run_result result = run(PACKER, failure.args);
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(json_records_verdict(
                      result.out,
                      R"(. == [{type: "result", device: null, result: "failed", error: $error,
                                                 reason: $reason, written_bytes: 0}])",
                      {{"error", failure.error}, {"reason", failure.reason}}),
                  "");
        EXPECT_FALSE(fs::exists(dir / "out.img"));
        EXPECT_FALSE(fs::exists(dir / "a.img"));
    }
}

// Each output ends with its result; a list with an output refused gets a
// result for each output in the order named, the refused one's failed and
// the others' skipped, and nothing is written.
TEST(PackRecords, EachOutputEndsWithItsResult) {
    const scratch_dir dir;
    const std::string input = patterned_bytes(70000);
    write_file(dir / "in.bin", input);
    const std::string length = std::to_string(expected_image(input).size());

    const run_result one = run(PACKER, {"--json", dir / "in.bin", dir / "one.img"});
    const run_result refused = run(
        PACKER, {"--cards", "--json", dir / "in.bin", dir / "a.img", dir / "no/such/folder.img"});
    const run_result both =
        run(PACKER, {"--cards", "--json", dir / "in.bin", dir / "a.img", dir / "b.img"});

    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(json_records_verdict(
                  one.out,
                  R"(. == [{type: "result", device: $out, result: "ok", error: null, reason: null,
                                             written_bytes: ($length | tonumber)}])",
                  {{"out", dir / "one.img"}, {"length", length}}),
              "");
    EXPECT_EQ(read_file(dir / "one.img"), expected_image(input));
    EXPECT_EQ(refused.status, FAILED);
    EXPECT_EQ(json_records_verdict(refused.out,
                                   R"(. == [{type: "result", device: $a, result: "skipped",
                                             error: null, reason: null, written_bytes: 0},
                                            {type: "result", device: $out, result: "failed",
                                             error: ("can't open file: " + $out),
                                             reason: "no such file or directory",
                                             written_bytes: 0}])",
                                   {{"a", dir / "a.img"}, {"out", dir / "no/such/folder.img"}}),
              "");
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(json_records_verdict(
                  both.out,
                  R"(sort_by(.device) == ([$a, $b] | map({type: "result", device: ., result: "ok",
                                       error: null, reason: null,
                                       written_bytes: ($length | tonumber)})))",
                  {{"a", dir / "a.img"}, {"b", dir / "b.img"}, {"length", length}}),
              "");
    EXPECT_EQ(read_file(dir / "a.img"), expected_image(input));
    EXPECT_EQ(read_file(dir / "b.img"), expected_image(input));
    EXPECT_EQ(both.err, "");
}

// One file output streams under --json as it does without: an input that
// fails part-way (a pipe past the largest payload) leaves the output
// unfinished, and the output's record says why.
TEST(PackRecords, AFileOutputStreamsAndItsRecordSaysWhyItFailed) {
    SKIP_WITHOUT(why_no_fifos());
    const scratch_dir dir;
    constexpr std::uint64_t PAST_LARGEST_PAYLOAD = 33553921;
    std::vector<std::string> piped = {"sh", "-c", R"(head -c "$1" /dev/zero | { shift; "$@"; })",
                                      "sh", std::to_string(PAST_LARGEST_PAYLOAD)};
    const std::vector<std::string> packer =
        command_words(PACKER, {"--json", "/dev/stdin", dir / "out.img"});
    piped.insert(piped.end(), packer.begin(), packer.end());

    const run_result result = run_words(piped);

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(json_records_verdict(result.out,
                                   R"(. == [{type: "result", device: $out, result: "failed",
                                             error: "file too large: /dev/stdin",
                                             reason: "more than 33553920 bytes read, the most an image holds",
                                             written_bytes: .[0].written_bytes}]
                                      and .[0].written_bytes > 0)",
                                   {{"out", dir / "out.img"}}),
              "");
    EXPECT_EQ(run(CHECKER, {dir / "out.img"}).out, "unfinished image: " + dir / "out.img" + "\n");
}

// The records never go where the image goes: with standard output the
// output, they go to standard error.
TEST(PackRecords, StandardOutputThatIsTheOutputTakesNoRecord) {
    SKIP_WITHOUT(commands_run_on_windows() ? "Windows has no /dev/stdout" : "");
    const scratch_dir dir;
    write_file(dir / "in.bin", "firmware");
    write_file(dir / "out.img", "");

    const run_result result =
        run(PACKER, {"--json", dir / "in.bin", "/dev/stdout"}, {stdout_to::path, dir / "out.img"});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "out.img"), expected_image("firmware"));
    EXPECT_EQ(json_records_verdict(result.err, R"(map(.result) == ["ok"])"), "");
}

// A flash is reported in two phases, each of the image's length: writing
// (compared and, where it differs, written), then verifying (read back).
// Each phase's figure only grows and ends at its total, whether or not a
// step ended meanwhile (here each write of a step takes a second; how
// often is the benchmark's to show). written_bytes is the image's bytes
// the card took, each once: its whole length when every block differed. A
// flash that finds the card holding the image only compares it, and
// writes nothing.
TEST(PackRecords, AFlashReportsItsPhasesAndWhatItWrote) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    const std::string input = patterned_bytes(2 * MIB);
    write_file(dir / "fw.bin", input);
    write_file(dir / "old.img", expected_image(std::string(5000, 'U')));
    const misbehaving_card card{
        "good", dir / "old.img", 4 * MIB, {.read_rate = 8'000'000, .write_rate = 1'000'000}};
    const std::string length = std::to_string(expected_image(input).size());

    const run_result flashed = run(PACKER, {"--json", dir / "fw.bin", card.path()});
    const run_result again = run(PACKER, {"--json", dir / "fw.bin", card.path()});
    const run_result all = run(PACKER, {"--json", "--write-all", dir / "fw.bin", card.path()});

    EXPECT_EQ(flashed.status, 0) << flashed.out;
    const std::vector<std::pair<std::string, std::string>> facts = {{"card", card.path()},
                                                                    {"length", length}};
    // Each phase's records: their figures in order, grown or kept, and the
    // last at the total.
    const std::string phases_grow = R"(
        def grows: . as $d | [range(1; length)] | all($d[.] >= $d[. - 1]);
        def phase($name): map(select(.phase == $name) | .done_bytes);
        (.[:-1] | all(.type == "progress" and .device == $card
                      and .total_bytes == ($length | tonumber) and (keys | length) == 5))
        and (.[:-1] | phase("writing") | grows and .[-1] == ($length | tonumber)))";
    EXPECT_EQ(json_records_verdict(flashed.out, phases_grow + R"(
        and (.[:-1] | phase("verifying") | grows and .[-1] == ($length | tonumber))
        and (.[:-1] | map(.phase) | . == (map(select(. == "writing"))
                                           + map(select(. == "verifying"))))
        and .[-1] == {type: "result", device: $card, result: "ok", error: null, reason: null,
                      written_bytes: ($length | tonumber)})",
                                   facts),
              "");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(json_records_verdict(again.out, phases_grow + R"(
        and all(.[:-1][]; .phase == "writing")
        and .[-1] == {type: "result", device: $card, result: "ok", error: null,
                      reason: null, written_bytes: 0})",
                                   facts),
              "");
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(
        json_records_verdict(all.out, R"(.[-1].written_bytes == ($length | tonumber))", facts), "");
}

// However slow the card, the figure moves at least once for each 256 KiB
// it takes: here a card that writes 256 KiB a second.
TEST(PackRecords, TheFigureMovesOnASlowCard) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    constexpr std::uint64_t QUARTER_MIB = 262144;
    const std::string input = patterned_bytes(MIB);
    write_file(dir / "fw.bin", input);
    const misbehaving_card card{
        "good", older_image_file(dir), 2 * MIB, {.read_rate = 0, .write_rate = QUARTER_MIB}};

    const run_result result = run(PACKER, {"--json", dir / "fw.bin", card.path()});

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(json_records_verdict(result.out, R"(
        map(select(.phase == "writing") | .done_bytes) | unique as $figures
        | [range(1; $figures | length)] | all($figures[.] - $figures[. - 1] <= ($piece | tonumber)))",
                                   {{"piece", std::to_string(QUARTER_MIB)}}),
              "")
        << result.out;
}

// A write that fails is not counted: here every write that reaches past
// 1.5 MiB of the card fails, so the writes below it, in pieces of 256 KiB,
// are all that landed of the image, its unfinished header not counted.
TEST(PackRecords, WrittenBytesCountOnlyWhatLanded) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(2 * MIB));
    const misbehaving_card card{"fail-write:1572864", older_image_file(dir), 4 * MIB};

    const run_result result = run(PACKER, {"--json", "--write-all", dir / "fw.bin", card.path()});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(json_records_verdict(result.out,
                                   R"(.[-1] == {type: "result", device: $card, result: "failed",
                                                error: ("can't write file: " + $card),
                                                reason: "input/output error",
                                                written_bytes: 1572848})",
                                   {{"card", card.path()}}),
              "");
}

// With several cards each has its records, and a card that fails has its
// line as its error, while the others end well.
TEST(PackRecords, ACardThatFailsHasItsLineAsItsError) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(300000));
    const std::string old_image = older_image_file(dir);
    const misbehaving_card good{"good", old_image};
    const misbehaving_card worn{"drop", old_image};

    const run_result result =
        run(PACKER, {"--cards", "--json", dir / "fw.bin", good.path(), worn.path()});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(json_records_verdict(result.out,
                                   R"(map(select(.result)) | sort_by(.device != $good)
        | map({device, result, error, reason: (.reason // "" | sub("[0-9]+$"; "N"))}) == [
            {device: $good, result: "ok", error: null, reason: ""},
            {device: $worn, result: "failed",
             error: ("device did not keep the image: " + $worn),
             reason: "first difference at byte N"}])",
                                   {{"good", good.path()}, {"worn", worn.path()}}),
              "");
}

}  // namespace

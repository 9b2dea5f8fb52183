// One image written onto several cards at once (--cards): every card
// checked before any is written, a card that fails leaving the others to
// finish, a signal stopping each, and a progress line for each on a
// terminal. Cards served by FUSE under loop devices, and loop devices.
// Needs root; elsewhere each test says in one line why it is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The lines of `text`, sorted: the cards end in whatever order they end.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::istringstream lines{text};
    std::vector<std::string> sorted;
    for (std::string line; std::getline(lines, line);) {
        sorted.push_back(line);
    }
    std::ranges::sort(sorted);
    return sorted;
}

// Each card gets the image, whatever it held: one that holds it already is
// not written at all, and the one whose old image shares blocks with the
// new one is written only where it differs.
TEST(SeveralCards, EveryCardTakesTheImageWritingOnlyWhatDiffers) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    const std::string input = patterned_bytes(300000);
    write_file(dir / "new.bin", input);
    write_file(dir / "new.img", expected_image(input));
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    const misbehaving_card holding{"good", dir / "new.img"};
    const misbehaving_card older{"good", dir / "old.img"};
    const loop_device blank{MIB, MIB};
    const std::size_t held_log = holding.log().size();

    const run_result result =
        run(PACKER, {"--cards", dir / "new.bin", holding.path(), older.path(), blank.path()});

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    for (const std::string& card : {holding.path(), older.path(), blank.path()}) {
        EXPECT_EQ(run(CHECKER, {"--quiet", card, dir / "new.bin"}).status, 0) << card;
    }
    EXPECT_EQ(writes_in(holding.log().substr(held_log)), 0U) << holding.log();
}

// A list with a card that cannot be written is refused whole: each refused
// operand gets its line, in the order named, and no card is written.
TEST(SeveralCards, ARefusedCardStopsEveryCardBeforeAnyIsWritten) {
    SKIP_WITHOUT(why_no_loop_devices());
    const scratch_dir dir;
    write_file(dir / "new.bin", patterned_bytes(300000));
    const loop_device good{MIB, MIB};
    const loop_device small{MIB / 16, 0};
    fs::create_symlink(good.path(), dir / "same-card");

    const run_result result =
        run(PACKER, {"--cards", dir / "new.bin", good.path(), dir / "no/folder.img", small.path(),
                     dir / "same-card", good.path(), dir / "new.bin"});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "can't open file: " + dir / "no/folder.img" + "\n" +
                              "device too small: " + small.path() + "\n" +
                              "device named twice: " + dir / "same-card" + "\n" +
                              "device named twice: " + good.path() + "\n" +
                              "input and output are the same file: " + dir / "new.bin" + "\n");
    EXPECT_EQ(good.head(MIB), std::string(MIB, '\xEE'));
    EXPECT_EQ(read_file(dir / "new.bin"), patterned_bytes(300000));
}

// A card that does not keep the image fails with its line; the others
// finish, and hold the image.
TEST(SeveralCards, ACardThatFailsDoesNotStopTheOthers) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "new.bin", patterned_bytes(300000));
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    const misbehaving_card first{"good", dir / "old.img"};
    const misbehaving_card worn{"drop", dir / "old.img"};
    const misbehaving_card last{"good", dir / "old.img"};

    const run_result result =
        run(PACKER, {"--cards", dir / "new.bin", first.path(), worn.path(), last.path()});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "device did not keep the image: " + worn.path() + "\n");
    EXPECT_EQ(run(CHECKER, {"--quiet", first.path(), dir / "new.bin"}).status, 0);
    EXPECT_EQ(run(CHECKER, {"--quiet", last.path(), dir / "new.bin"}).status, 0);
    EXPECT_NE(run(CHECKER, {"--quiet", worn.path(), dir / "new.bin"}).status, 0);
}

// A signal stops every card where a single flash would stop, each with its
// line and the unfinished header: here each card holds its first write
// after the unfinished header until the signal has been sent.
TEST(SeveralCards, SignalStopsEveryCardAndEachSaysSo) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    write_file(dir / "new.bin", patterned_bytes(300000));
    const misbehaving_card first{"hold:2", dir / "old.img"};
    const misbehaving_card second{"hold:2", dir / "old.img"};
    std::string both_held = "true";
    std::string release = "true";
    for (const misbehaving_card* card : {&first, &second}) {
        both_held += " && grep -q '^hold$' '" + card->log_path() + "'";
        release += " && : >'" + card->release_path() + "'";
    }
    const std::string trigger =
        "for try in $(seq 2000); do " + both_held + " && break; sleep 0.01; done; " + both_held;

    const run_result result =
        run_interrupted("INT", false, trigger, PACKER,
                        {"--cards", dir / "new.bin", first.path(), second.path()}, release);

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(sorted_lines(result.out), sorted_lines("interrupted: " + first.path() +
                                                     "\ninterrupted: " + second.path() + "\n"));
    EXPECT_EQ(result.err, "");
    for (const misbehaving_card* card : {&first, &second}) {
        EXPECT_EQ(run(CHECKER, {card->path()}).out, "unfinished image: " + card->path() + "\n");
    }
}

// On a terminal each card has its progress line, redrawn in place, all
// erased before the run ends.
TEST(SeveralCards, ProgressShowsALinePerCardRedrawnInPlace) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(2 * MIB));
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    constexpr card_pace SLOW{.read_rate = 8'000'000, .write_rate = 2'000'000};
    const misbehaving_card first{"good", dir / "old.img", 4 * MIB, SLOW};
    const misbehaving_card second{"good", dir / "old.img", 4 * MIB, SLOW};
    std::string command;
    for (const std::string& word :
         command_words(PACKER, {"--cards", dir / "fw.bin", first.path(), second.path()})) {
        command += "'" + word + "' ";
    }

    const run_result result = run_words({"script", "-qec", command, "/dev/null"});

    EXPECT_EQ(result.status, 0) << result.out;
    for (const std::string& card : {first.path(), second.path()}) {
        EXPECT_NE(result.out.find("writing " + card + ": "), std::string::npos) << result.out;
    }
    EXPECT_NE(result.out.find(" MiB\x1b[K\r\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("\r\x1b[2A\x1b[J"), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\x1b[J")) << result.out;
}

}  // namespace

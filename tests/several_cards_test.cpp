// One image written onto several cards at once (--cards): every card
// checked before any is written, a card that fails leaving the others to
// finish, a signal stopping each, and a progress line for each on a
// terminal. Paced cards served by FUSE under loop devices, and loop
// devices.
// Needs root; elsewhere each test says in one line why it is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"
#include "terminal_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A card as fast as the test machine would finish its flash before the
// next started: these read at 40 MB/s and write at 10 MB/s.
constexpr card_pace PACED{.read_rate = 40'000'000, .write_rate = 10'000'000};

// Four cards at once each get the image, whatever they held, each then
// checked by a direct read of its own: one that holds it already is not
// written at all, and one whose old image shares blocks with the new one
// is written only where it differs.
TEST(SeveralCards, FourCardsAtOnceEachTakeTheImageWritingOnlyWhatDiffers) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    const std::string input = patterned_bytes(300000);
    write_file(dir / "new.bin", input);
    write_file(dir / "new.img", expected_image(input));
    const std::string old_image = older_image_file(dir);
    write_file(dir / "other.img", expected_image(std::string(5000, 'U')));
    const misbehaving_card holding{"good", dir / "new.img", MIB, PACED};
    const misbehaving_card older{"good", old_image, MIB, PACED};
    const misbehaving_card other{"good", dir / "other.img", MIB, PACED};
    const misbehaving_card another{"good", dir / "other.img", MIB, PACED};
    const std::size_t held_log = holding.log().size();

    const run_result result = run(PACKER, {"--cards", dir / "new.bin", holding.path(), older.path(),
                                           other.path(), another.path()});

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    for (const misbehaving_card* card : {&holding, &older, &other, &another}) {
        EXPECT_EQ(run(CHECKER, {"--quiet", card->path(), dir / "new.bin"}).status, 0)
            << card->path();
    }
    EXPECT_EQ(writes_in(holding.log().substr(held_log)), 0U) << holding.log();
}

// A list with a card that cannot be written is refused whole: each refused
// operand gets its line and its reason, in the order named, then each card
// left untouched says so, and no card is written.
TEST(SeveralCards, ARefusedCardStopsEveryCardBeforeAnyIsWritten) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_ext4());
    const scratch_dir dir;
    write_file(dir / "new.bin", patterned_bytes(300000));
    const loop_device good{MIB, MIB};
    const loop_device small{MIB / 16, 0};
    const loop_device mounted{8 * MIB, 0};
    ASSERT_EQ(run_words({"mkfs.ext4", "-q", mounted.path()}).status, 0);
    fs::create_directory(dir / "mnt");
    const mounted_file_system mounted_ext4{mounted.path(), dir / "mnt"};
    fs::create_symlink(good.path(), dir / "same-card");

    const run_result result =
        run(PACKER, {"--cards", dir / "new.bin", good.path(), dir / "no/folder.img", small.path(),
                     mounted.path(), dir / "same-card", good.path(), dir / "new.bin"});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "can't open file: " + dir / "no/folder.img" + "\n" +
                              "device too small: " + small.path() + "\n" + "device is in use: " +
                              mounted.path() + "\n" + "device named twice: " + dir / "same-card" +
                              "\n" + "device named twice: " + good.path() + "\n" +
                              "input and output are the same file: " + dir / "new.bin" + "\n" +
                              "not written: " + good.path() + "\n");
    // The image is 300048 bytes, whole 512-byte blocks 300544.
    EXPECT_EQ(result.err, reason_line("no such file or directory") +
                              reason_line("65536 bytes, the image needs 300544") +
                              reason_line("mounted on " + dir / "mnt") +
                              reason_line("the same output as " + good.path()) +
                              reason_line("the same output as " + good.path()) +
                              reason_line("writing the output would destroy the input"));
    EXPECT_EQ(good.head(MIB), std::string(MIB, '\xEE'));
    EXPECT_EQ(read_file(dir / "new.bin"), patterned_bytes(300000));
}

// An output that cannot be emptied (here a memory file sealed against
// shrinking) is refused before any output is emptied or written: the last
// good image named before it stays byte for byte.
TEST(SeveralCards, OutputThatCannotBeEmptiedLeavesEveryOtherAsFound) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no memory files";
    }
    const scratch_dir dir;
    write_file(dir / "new.bin", patterned_bytes(300000));
    const std::string last_good = expected_image(patterned_bytes(5000));
    write_file(dir / "last_good.img", last_good);
    // The test's own memory file, sealed, which the packer opens through /proc.
    const descriptor memory{memfd_create("sealed", MFD_ALLOW_SEALING)};
    ASSERT_GE(memory.get(), 0);
    ASSERT_EQ(write(memory.get(), last_good.data(), last_good.size()),
              static_cast<ssize_t>(last_good.size()));
    ASSERT_EQ(fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
    const std::string sealed =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(memory.get());

    const run_result result =
        run(PACKER, {"--cards", dir / "new.bin", dir / "last_good.img", sealed});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "can't write file: " + sealed + "\n" +
                              "not written: " + dir / "last_good.img" + "\n");
    EXPECT_EQ(result.err, reason_line("operation not permitted"));
    EXPECT_EQ(read_file(dir / "last_good.img"), last_good);
}

// A worn card among four, which does not keep the image, fails with its
// line; the others finish, and hold the image.
TEST(SeveralCards, AWornCardAmongFourFailsAlone) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "new.bin", patterned_bytes(300000));
    const std::string old_image = older_image_file(dir);
    const misbehaving_card first{"good", old_image, MIB, PACED};
    const misbehaving_card worn{"drop", old_image, MIB, PACED};
    const misbehaving_card third{"good", old_image, MIB, PACED};
    const misbehaving_card last{"good", old_image, MIB, PACED};

    const run_result result = run(
        PACKER, {"--cards", dir / "new.bin", first.path(), worn.path(), third.path(), last.path()});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "device did not keep the image: " + worn.path() + "\n");
    for (const misbehaving_card* card : {&first, &third, &last}) {
        EXPECT_EQ(run(CHECKER, {"--quiet", card->path(), dir / "new.bin"}).status, 0);
    }
    EXPECT_NE(run(CHECKER, {"--quiet", worn.path(), dir / "new.bin"}).status, 0);
}

// Ctrl-C stops every card of three where a single flash would stop, each
// with its line, in the order named whatever order they stop in, and the
// unfinished header: here each card holds its first write after the
// unfinished header until the signal has been sent.
TEST(SeveralCards, CtrlCStopsEveryCardAndEachSaysSo) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    const std::string old_image = older_image_file(dir);
    write_file(dir / "new.bin", patterned_bytes(300000));
    const misbehaving_card first{"hold:2", old_image};
    const misbehaving_card second{"hold:2", old_image};
    const misbehaving_card third{"hold:2", old_image};
    const std::vector<const misbehaving_card*> cards = {&first, &second, &third};
    std::string lines;
    std::vector<std::string> args = {"--cards", dir / "new.bin"};
    for (const misbehaving_card* card : cards) {
        lines += "interrupted: " + card->path() + "\n";
        args.push_back(card->path());
    }

    const run_result result = run_interrupted("INT", false, wait_until_held(cards), PACKER, args,
                                              once_signal_taken(release_held(cards)));

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, lines);
    EXPECT_EQ(result.err, "");
    for (const misbehaving_card* card : cards) {
        EXPECT_EQ(run(CHECKER, {card->path()}).out, "unfinished image: " + card->path() + "\n");
    }
}

// On a terminal of 60 columns, with cards named by the long links that
// tell a hub's slots apart: each card's progress line, in the order named,
// is cut to the width (the name shortened in its middle), so that no row
// drawn is wider than the terminal and a redraw never scrolls; after the
// run the screen holds one summary line per card, and no progress line.
TEST(SeveralCards, ProgressFitsTheTerminalAndEachCardLeavesASummary) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    SKIP_WITHOUT(why_no_tmux());
    SKIP_WITHOUT(why_no_clean_terminal());
    constexpr int COLUMNS = 60;
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(2 * MIB));
    const std::string old_image = older_image_file(dir);
    constexpr card_pace SLOW{.read_rate = 8'000'000, .write_rate = 2'000'000};
    const misbehaving_card first{"good", old_image, 4 * MIB, SLOW};
    const misbehaving_card second{"good", old_image, 4 * MIB, SLOW};
    const std::string slot = dir / "pci-0000:00:14.0-usb-0:1.4:1.0-scsi-0:0:0:";
    fs::create_symlink(first.path(), slot + "0");
    fs::create_symlink(second.path(), slot + "1");
    const std::string command = recorded_on_terminal(
        command_words(PACKER, {"--cards", dir / "fw.bin", slot + "0", slot + "1"}), dir / "drawn");

    const tmux_terminal terminal{dir, COLUMNS, command};
    const std::string screen = terminal.screen_after_the_command();

    const std::string drawn = drawn_on_terminal(dir / "drawn");
    const std::vector<std::string> rows = rows_drawn(drawn);
    const std::size_t widest = std::ranges::max(rows, {}, &std::string::size).size();
    EXPECT_LT(widest, static_cast<std::size_t>(COLUMNS)) << drawn;
    // Each redraw of both cards shows them in the order named.
    int redraws = 0;
    for (std::size_t at = 0; (at = drawn.find("\x1b[J", at)) != std::string::npos; ++at) {
        const std::string frame = drawn.substr(at, drawn.find("\x1b[J", at + 1) - at);
        const std::size_t first_at = frame.find("0: ");
        const std::size_t second_at = frame.find("1: ");
        if (frame.find("writing ") != std::string::npos && first_at != std::string::npos &&
            second_at != std::string::npos) {
            ++redraws;
            EXPECT_LT(first_at, second_at) << frame;
        }
    }
    EXPECT_GT(redraws, 0) << drawn;
    // Once the rate is known, a line says it, and while writing the time left.
    EXPECT_TRUE(std::regex_search(
        drawn,
        std::regex{"writing [^\n]*: [0-9]+% of 2\\.0 MiB, [0-9.]+ MiB/s, [0-9]+:[0-9]{2} left"}))
        << drawn;
    // The names are shortened in their middle.
    EXPECT_TRUE(std::regex_search(drawn, std::regex{"writing [^\n]*\\.\\.\\.[^\n]*:0: [0-9]+% of"}))
        << drawn;
    std::vector<std::string> shown;
    std::ranges::copy_if(rows_drawn(screen), std::back_inserter(shown),
                         [](const std::string& row) { return !row.empty(); });
    ASSERT_EQ(shown.size(), 2U) << screen;
    // Each card's summary, the name shortened to its last characters.
    std::vector<char> cards_shown;
    for (const std::string& row : shown) {
        EXPECT_TRUE(
            std::regex_match(row, std::regex{".*\\.\\.\\..*0:[01]: holds the image of fw\\.bin, "
                                             "2\\.0 MiB written, [0-9.]+ s"}))
            << screen;
        cards_shown.push_back(row[row.find(": holds") - 1]);
    }
    std::ranges::sort(cards_shown);
    EXPECT_EQ(cards_shown, (std::vector<char>{'0', '1'})) << screen;
    for (const misbehaving_card* card : {&first, &second}) {
        EXPECT_EQ(run(CHECKER, {"--quiet", card->path(), dir / "fw.bin"}).status, 0);
    }
}

// A standard output that is not read holds up no card: here a one-page
// pipe, full before the run starts, is left unread until both cards hold
// the whole image (a minute at most); then every record arrives, each
// card's result after its progress.
TEST(SeveralCards, AnUnreadStandardOutputHoldsUpNoCard) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(2 * MIB));
    const std::string old_image = older_image_file(dir);
    const misbehaving_card first{"good", old_image, 4 * MIB, PACED};
    const misbehaving_card second{"good", old_image, 4 * MIB, PACED};
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
    const descriptor reading{ends[0]};
    const long page = sysconf(_SC_PAGESIZE);
    const std::string filler(static_cast<std::size_t>(page) - 1, '-');
    pid_t packer = -1;
    {
        const descriptor writing{ends[1]};
        ASSERT_EQ(fcntl(writing.get(), F_SETPIPE_SZ, page), page);
        ASSERT_EQ(write(writing.get(), (filler + "\n").data(), static_cast<std::size_t>(page)),
                  page);
        packer = start_words(command_words(PACKER, {"--cards", "--json", dir / "fw.bin",
                                                    first.path(), second.path()}),
                             STDIN_FILENO, writing.get());
        ASSERT_GT(packer, 0);
    }

    const auto holds_image = [&dir](const misbehaving_card& card) {
        return run(CHECKER, {"--quiet", card.path(), dir / "fw.bin"}).status == 0;
    };
    bool both_held = false;
    for (int tries = 0; tries < 600 && !both_held; ++tries) {
        both_held = holds_image(first) && holds_image(second);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string records;
    std::array<char, 4096> chunk{};
    for (ssize_t got = 0; (got = read(reading.get(), chunk.data(), chunk.size())) > 0;) {
        records.append(chunk.data(), static_cast<std::size_t>(got));
    }
    const int status = wait_at_most(packer, 60);

    EXPECT_TRUE(both_held);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(records.starts_with(filler + "\n")) << records;
    EXPECT_EQ(json_records_verdict(records.substr(filler.size() + 1),
                                   R"(. as $records
                                      | (map(select(.type == "result") | {device, result})
                                         | sort_by(.device)
                                         == ([$a, $b] | sort | map({device: ., result: "ok"})))
                                      and all([$a, $b][]; . as $card
                                          | [$records[] | select(.device == $card)]
                                          | .[-1].type == "result"))",
                                   {{"a", first.path()}, {"b", second.path()}}),
              "");
}

}  // namespace

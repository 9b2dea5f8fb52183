// Which devices the packer writes, and what it makes sure they hold: cards
// that do not keep what is written to them (served by FUSE under a loop
// device), a fixed disk (a zram device), a write-protected card, and the
// progress shown on a terminal. Needs root; elsewhere each test says in one
// line why it is skipped.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"

namespace {

using namespace testing_support;

// How many writes the card's log shows.
std::size_t writes_in(const std::string& log) {
    std::size_t writes = 0;
    for (std::size_t at = log.find("write "); at != std::string::npos;
         at = log.find("\nwrite ", at + 1)) {
        ++writes;
    }
    return writes;
}

// A card that does not hold what was written to it fails the flash in one
// line, and is left with its old image whole or with no image at all:
// never a valid header over bytes that are not the binary's. Where the card
// does not show the mark, its first block goes back as it was found and
// nothing more is written. A good card of the same kind flashes silently.
TEST(Cards, CardThatDoesNotKeepTheImageFailsAndHoldsNoNewImage) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "old.bin", patterned_bytes(5000));
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    write_file(dir / "new.bin", std::string(300000, '\x5A'));

    struct card_case {
        std::string mode;
        std::string message;  // "" for success
        // new; old, nothing written but the mark and the first block put
        // back as it was; or unfinished
        std::string left_holding;
    };
    const std::string did_not_keep = "device did not keep the image: ";
    const std::vector<card_case> cases = {
        // mode                message        what it is left holding
        {"good", "", "new"},
        {"flip", did_not_keep, "unfinished"},
        {"drop", did_not_keep, "old"},
        {"wrap", did_not_keep, "unfinished"},
        // The payload's write over byte 100 (the mark's was the first),
        // the header block's, and the payload's over byte 600, past the
        // first block.
        {"corrupt:2:100", did_not_keep, "unfinished"},
        {"corrupt:3:100", did_not_keep, "unfinished"},
        {"corrupt:1:600", did_not_keep, "unfinished"},
        // The mark never shows, or shows in part: a card that keeps only the
        // count slot's bytes of it would read as an image of one sector.
        {"ignore-below:512", did_not_keep, "old"},
        {"ignore-below:1", did_not_keep, "old"},
        {"ignore-below:2", did_not_keep, "old"},
        {"ignore-below:3", did_not_keep, "old"},
        {"ignore-below:16", did_not_keep, "old"},
        {"stale-below:1", did_not_keep, "old"},
        {"stale-below:2", did_not_keep, "old"},
        {"stale-below:3", did_not_keep, "old"},
        {"stale-below:16", did_not_keep, "old"},
        {"stale-first", did_not_keep, "old"},
    };
    for (const card_case& card_case : cases) {
        SCOPED_TRACE(card_case.mode);
        const misbehaving_card card{card_case.mode, dir / "old.img"};
        const std::size_t writes_before = writes_in(card.log());

        const run_result result = run(PACKER, {dir / "new.bin", card.path()});

        const std::string message =
            card_case.message.empty() ? "" : card_case.message + card.path() + "\n";
        EXPECT_EQ(result.status, message.empty() ? 0 : FAILED);
        EXPECT_EQ(result.out, message);
        EXPECT_EQ(result.err, "");
        const run_result old = run(CHECKER, {card.path(), dir / "old.bin"});
        const run_result fresh = run(CHECKER, {card.path(), dir / "new.bin"});
        const run_result any = run(CHECKER, {card.path()});
        if (card_case.left_holding == "new") {
            EXPECT_EQ(fresh.status, 0) << fresh.out;
        } else if (card_case.left_holding == "old") {
            EXPECT_EQ(old.status, 0) << old.out;
            EXPECT_EQ(writes_in(card.log()) - writes_before, 2U) << card.log();
        } else {
            EXPECT_EQ(any.out, "unfinished image: " + card.path() + "\n");
        }
    }
}

// One thing the card received, as its log shows it, named by what it is
// in a flash: the mark or the header (a write of the first block, 512
// bytes on a loop device, by its first two bytes), another write, a read of
// the first block, another read, or a flush.
std::string name_of(const std::string& line, std::uint64_t* read_size) {
    std::istringstream fields{line};
    std::string kind;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string first;
    std::string second;
    fields >> kind >> offset >> size >> first >> second;
    const bool first_block = offset == 0 && size == 512;
    *read_size = kind == "read" ? size : 0;
    if (kind == "write" && first_block && first + second == "0000") {
        return "mark";
    }
    if (kind == "write" && first_block && first + second == "1aff") {
        return "header";
    }
    return kind == "read" && first_block ? "read-first" : kind;
}

// A flash reaches the card in the order that a power loss at any moment, or
// a card that does not keep a write, leaves the old image whole, no valid
// header, or the new image whole: the old header is made invalid in a block
// write that is flushed and read back before anything else is written; the
// image follows, flushed; it is read back whole; only then the real header
// goes on, as one block write, flushed and read back. Taken from what the
// card receives, whatever calls the packer makes.
TEST(Cards, FlashReachesTheCardInASafeOrder) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    write_file(dir / "new.bin", patterned_bytes(300000));
    const misbehaving_card card{"good", dir / "old.img"};
    const std::size_t before = card.log().size();  // what attaching the loop device read

    ASSERT_EQ(run(PACKER, {dir / "new.bin", card.path()}).status, 0);

    std::istringstream log{card.log().substr(before)};
    std::string story;
    std::uint64_t read_back = 0;  // bytes read since the last write or flush
    std::uint64_t read_before_header = 0;
    for (std::string line; std::getline(log, line);) {
        std::uint64_t read_size = 0;
        const std::string name = name_of(line, &read_size);
        read_before_header = name == "header" ? read_back : read_before_header;
        read_back = name == "read" || name == "read-first" ? read_back + read_size : 0;
        story += name + " ";
    }
    EXPECT_TRUE(std::regex_match(
        story, std::regex{"read-first mark flush read-first ((write|read) )*write flush "
                          "(read )+read-first header flush read-first "}))
        << story;
    // The image read back whole, its last block whole, then the first block
    // read again to go under the header.
    EXPECT_EQ(read_before_header, ((image_length(586) + 511) / 512 * 512) + 512);
    EXPECT_EQ(run(CHECKER, {card.path(), dir / "new.bin"}).status, 0);
}

// Another program's mapping of a card keeps the system's copy of it in
// memory, whatever a reader asks it to drop: a worn card that keeps no
// write, mapped while it is flashed and checked, still fails the flash, and
// the check still finds its old image, as both read the card itself.
TEST(Cards, MappedWornCardIsReadFromTheCardItself) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "old.bin", patterned_bytes(5000));
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    write_file(dir / "new.bin", std::string(300000, '\x5A'));
    const misbehaving_card card{"drop", dir / "old.img"};
    const mapped_device mapping{card.path(), MIB};

    const run_result flashed = run(PACKER, {dir / "new.bin", card.path()});
    const run_result fresh = run(CHECKER, {card.path(), dir / "new.bin"});
    const run_result old = run(CHECKER, {card.path(), dir / "old.bin"});

    EXPECT_EQ(flashed.status, FAILED);
    EXPECT_EQ(flashed.out, "device did not keep the image: " + card.path() + "\n");
    EXPECT_EQ(fresh.status, FAILED) << fresh.out;
    EXPECT_EQ(old.status, 0) << old.out;
}

// A signal during a flash ends it at the next point where it can stop
// safely, in one line and status -1, with the card holding the mark, so no
// image: here the card holds the first write after the mark until the
// signal has been sent. Ignored by the caller, the signal changes nothing.
TEST(Cards, SignalDuringAFlashLeavesTheMark) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    write_file(dir / "new.bin", patterned_bytes(300000));

    const auto held_write = [](const misbehaving_card& card) {
        const std::string held = "grep -q '^hold$' '" + card.log_path() + "'";
        return "for try in $(seq 2000); do " + held + " && break; sleep 0.01; done; " + held;
    };
    const auto release = [](const misbehaving_card& card) {
        return ": >'" + card.release_path() + "'";
    };

    for (const std::string signal : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(signal);
        const misbehaving_card card{"hold:2", dir / "old.img"};

        const run_result result = run_interrupted(signal, false, held_write(card), PACKER,
                                                  {dir / "new.bin", card.path()}, release(card));

        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "interrupted: " + card.path() + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(run(CHECKER, {card.path()}).out, "unfinished image: " + card.path() + "\n");
    }
    const misbehaving_card card{"hold:2", dir / "old.img"};
    const run_result ignored = run_interrupted("INT", true, held_write(card), PACKER,
                                               {dir / "new.bin", card.path()}, release(card));
    EXPECT_EQ(ignored.status, 0) << ignored.out;
    EXPECT_EQ(run(CHECKER, {card.path(), dir / "new.bin"}).status, 0);
}

// A disk that is no card (an internal disk, here a zram device) is refused
// before a byte is written to it; --any-device writes it, with --as-is in
// either order.
TEST(Cards, FixedDiskIsWrittenOnlyWhenAskedFor) {
    const zram_disk disk{MIB};
    SKIP_WITHOUT(disk.why_none());
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));
    write_file(disk.path(), std::string(100000, '\xEE'));
    const std::string before = read_file(disk.path());

    const run_result refused = run(PACKER, {dir / "fw.bin", disk.path()});

    EXPECT_EQ(refused.status, FAILED);
    EXPECT_EQ(refused.out, "device is a fixed disk: " + disk.path() + "\n");
    EXPECT_EQ(read_file(disk.path()), before);
    if (!runs_under_wrapper()) {
        EXPECT_EQ(device_writes({PACKER, dir / "fw.bin", disk.path()}, disk.path()), "");
    }
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--any-device"}, {"--any-device", "--as-is"}, {"--as-is", "--any-device", "--"}}) {
        SCOPED_TRACE(options.front() + " of " + std::to_string(options.size()));
        write_file(disk.path(), before);
        std::vector<std::string> args = options;
        args.insert(args.end(), {dir / "fw.bin", disk.path()});

        const run_result asked = run(PACKER, args);

        EXPECT_EQ(asked.status, 0) << asked.out;
        EXPECT_EQ(asked.out, "");
        const run_result checked = run(CHECKER, {disk.path(), dir / "fw.bin"});
        EXPECT_EQ(checked.status, 0) << checked.out;
    }
}

// A device the system reports read-only (a card's write-protect switch) is
// refused by name before any write, whatever the options.
TEST(Cards, ReadOnlyDeviceIsRefusedUnwritten) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device device{MIB, 100000};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));
    ASSERT_EQ(run_words({"blockdev", "--setro", device.path()}).status, 0);

    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{}, {"--any-device"}}) {
        SCOPED_TRACE(std::to_string(options.size()) + " options");
        std::vector<std::string> args = options;
        args.insert(args.end(), {dir / "fw.bin", device.path()});

        const run_result result = run(PACKER, args);

        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "device is read-only: " + device.path() + "\n");
        if (!runs_under_wrapper()) {
            std::vector<std::string> command = {PACKER};
            command.insert(command.end(), args.begin(), args.end());
            EXPECT_EQ(device_writes(command, device.path()), "");
        }
    }
    EXPECT_EQ(device.head(100000), std::string(100000, '\xEE'));
}

// Each option at most once: repeated, it is an operand, and so a usage error.
TEST(Cards, RepeatedOptionIsAnOperand) {
    const scratch_dir dir;
    write_file(dir / "fw.bin", "x");
    for (const std::string option : {"--any-device", "--as-is"}) {
        SCOPED_TRACE(option);
        const run_result result = run(PACKER, {option, option, dir / "fw.bin", dir / "fw.img"});

        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "usage: " + name_as_invoked(PACKER) + " bin-file output\n");
    }
}

// On a terminal, a flash shows how far it has come on standard error and
// erases the line before it ends; elsewhere both streams stay empty.
TEST(Cards, ProgressIsShownOnATerminalAndErased) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device device{16 * MIB, 0};
    const scratch_dir dir;
    // Three steps of writing, so the line is redrawn in place.
    write_file(dir / "fw.bin", patterned_bytes(9 * MIB));
    std::string command;
    for (const std::string& word : command_words(PACKER, {dir / "fw.bin", device.path()})) {
        command += "'" + word + "' ";
    }

    const run_result on_terminal = run_words({"script", "-qec", command, "/dev/null"});
    const run_result to_pipe = run(PACKER, {dir / "fw.bin", device.path()}, {stdout_to::pipe, ""});

    EXPECT_EQ(on_terminal.status, 0) << on_terminal.out;
    const std::string& path = device.path();
    for (const std::string& shown : {"\rwriting " + path + ": 4.0 of 9.0 MiB\x1b[K",
                                     "\rwriting " + path + ": 9.0 of 9.0 MiB\x1b[K",
                                     "\rverifying " + path + ": 9.0 of 9.0 MiB\x1b[K"}) {
        EXPECT_NE(on_terminal.out.find(shown), std::string::npos) << on_terminal.out;
    }
    EXPECT_TRUE(on_terminal.out.ends_with("\r\x1b[K")) << on_terminal.out;
    EXPECT_EQ(to_pipe.status, 0);
    EXPECT_EQ(to_pipe.out, "");
    EXPECT_EQ(to_pipe.err, "");
}

}  // namespace

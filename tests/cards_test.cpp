// Which devices the packer writes, and what it makes sure they hold: cards
// that do not keep what is written to them (served by FUSE under a loop
// device), a fixed disk (a zram device), a write-protected card, and the
// progress shown on a terminal. Needs root; elsewhere each test says in one
// line why it is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"

namespace {

using namespace testing_support;

// A card that does not hold what was written to it fails the flash in one
// line, and is left with its old image whole or with no image at all:
// never a valid header over bytes that are not the binary's. Where the card
// does not show the unfinished header, its first block goes back as it was found and
// nothing more is written. A good card of the same kind flashes silently.
TEST(Cards, CardThatDoesNotKeepTheImageFailsAndHoldsNoNewImage) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "old.bin", patterned_bytes(5000));
    const std::string old_image = older_image_file(dir);
    write_file(dir / "new.bin", std::string(300000, '\x5A'));

    struct card_case {
        std::string mode;
        std::string message;  // "" for success
        // new; old, nothing written but the unfinished header and the first block put
        // back as it was; or unfinished
        std::string left_holding;
        int first_difference;  // where the read-back first showed other bytes
    };
    const std::string did_not_keep = "device did not keep the image: ";
    const std::vector<card_case> cases = {
        // mode                message        what it is left holding, where it differed
        {"good", "", "new", 0},
        {"flip", did_not_keep, "unfinished", 100000},
        {"drop", did_not_keep, "old", 0},
        // A loop device reads its file through the system's cache of it.
        {"drop-cached", did_not_keep, "old", 0},
        // What went past 256 KiB landed on the start.
        {"wrap", did_not_keep, "unfinished", 0},
        // The payload's write over byte 100 (the unfinished header's was the first),
        // the header block's, and the payload's over byte 600, past the
        // first block.
        {"corrupt:2:100", did_not_keep, "unfinished", 100},
        {"corrupt:3:100", did_not_keep, "unfinished", 100},
        {"corrupt:1:600", did_not_keep, "unfinished", 600},
        // The unfinished header never shows, or shows in part: a card that keeps only the
        // count slot's bytes of it would read as an image of one sector.
        {"ignore-below:512", did_not_keep, "old", 0},
        {"ignore-below:1", did_not_keep, "old", 0},
        {"ignore-below:2", did_not_keep, "old", 0},
        {"ignore-below:3", did_not_keep, "old", 0},
        {"ignore-below:16", did_not_keep, "old", 0},
        {"stale-below:1", did_not_keep, "old", 0},
        {"stale-below:2", did_not_keep, "old", 0},
        {"stale-below:3", did_not_keep, "old", 0},
        {"stale-below:16", did_not_keep, "old", 0},
        {"stale-first", did_not_keep, "old", 0},
    };
    for (const card_case& card_case : cases) {
        SCOPED_TRACE(card_case.mode);
        const misbehaving_card card{card_case.mode, old_image};
        const std::size_t writes_before = writes_in(card.log());

        const run_result result = run(PACKER, {dir / "new.bin", card.path()});

        const std::string message =
            card_case.message.empty() ? "" : card_case.message + card.path() + "\n";
        EXPECT_EQ(result.status, message.empty() ? 0 : FAILED);
        EXPECT_EQ(result.out, message);
        EXPECT_EQ(result.err, message.empty()
                                  ? ""
                                  : reason_line("first difference at byte " +
                                                std::to_string(card_case.first_difference)));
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

// A flash that wrote anything reads the whole image back, not only what it
// wrote, and builds the header's block from the image, not from what the
// card shows: a fake card whose real cells already hold the image's start
// fails a re-flash; and another writer that changes a byte, in a block the
// compare found equal or in the header's block, at any of the card's reads
// of its start after the first write up to the last read of that byte,
// never leaves status 0 over a card that does not hold the image. Those
// reads: the unfinished header's read-back, the image's, then the header's
// block read before and after it goes on.
TEST(Cards, WholeImageIsReadBackWhateverTheCompareFound) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    const std::string did_not_keep = "device did not keep the image: ";
    write_file(dir / "large.bin", patterned_bytes(600000));
    write_file(dir / "large-start.img",
               expected_image(patterned_bytes(600000)).substr(0, std::size_t{256} << 10));
    {
        const misbehaving_card fake{"wrap", dir / "large-start.img"};
        const run_result result = run(PACKER, {dir / "large.bin", fake.path()});
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, did_not_keep + fake.path() + "\n");
        EXPECT_EQ(run(CHECKER, {fake.path()}).out, "unfinished image: " + fake.path() + "\n");
    }

    // One sector of the payload differs; the other writer changes a byte of
    // the header's block, or one far from the sector.
    const std::string binary = patterned_bytes(300000);
    std::string changed = binary;
    changed[150000] = static_cast<char>(~changed[150000]);
    write_file(dir / "new.bin", binary);
    write_file(dir / "changed.img", expected_image(changed));
    const std::vector<std::pair<int, int>> changes = {
        // nth read, offset
        {1, 100}, {2, 100}, {3, 100}, {4, 100}, {1, 200000}, {2, 200000},
    };
    for (const auto& [nth_read, offset] : changes) {
        const std::string mode =
            "change:" + std::to_string(nth_read) + ":" + std::to_string(offset);
        SCOPED_TRACE(mode);
        const misbehaving_card card{mode, dir / "changed.img"};

        const run_result result = run(PACKER, {dir / "new.bin", card.path()});

        const run_result checked = run(CHECKER, {card.path(), dir / "new.bin"});
        if (result.status == 0) {
            EXPECT_EQ(checked.status, 0) << checked.out;
        } else {
            EXPECT_EQ(result.out, did_not_keep + card.path() + "\n");
            EXPECT_NE(checked.status, 0);
        }
    }
}

// A write the card fails is the flash's failure, in whichever run of
// differing blocks it comes: here the second of two, in a re-flash.
TEST(Cards, FailedWriteOfAnyRunOfDifferingBlocksFailsTheFlash) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    const std::string binary = patterned_bytes(300000);
    std::string changed = binary;
    changed[50000] = static_cast<char>(~changed[50000]);
    changed[250000] = static_cast<char>(~changed[250000]);
    write_file(dir / "new.bin", binary);
    write_file(dir / "changed.img", expected_image(changed));
    const misbehaving_card card{"fail-write:250016", dir / "changed.img"};

    const run_result result = run(PACKER, {dir / "new.bin", card.path()});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "can't write file: " + card.path() + "\n");
    EXPECT_EQ(run(CHECKER, {card.path()}).out, "unfinished image: " + card.path() + "\n");
}

// One request the card received, as its log shows it.
struct card_request {
    std::string kind;  // write, read or flush
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string first_bytes;  // a write's first two, in hex
};

// What the card received after its log's first `from` bytes.
std::vector<card_request> requests_in(const std::string& log, std::size_t from = 0) {
    std::istringstream lines{log.substr(from)};
    std::vector<card_request> requests;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields{line};
        card_request request;
        std::string first;
        std::string second;
        fields >> request.kind >> request.offset >> request.size >> first >> second;
        request.first_bytes = first + second;
        requests.push_back(request);
    }
    return requests;
}

// A request named by what it is in a flash: the unfinished header or the real header (a
// write of the first block, 512 bytes on a loop device, by its first two
// bytes), another write, a read of the first block, another read, or a
// flush.
std::string name_of(const card_request& request) {
    const bool first_block = request.offset == 0 && request.size == 512;
    if (request.kind == "write" && first_block && request.first_bytes == "0000") {
        return "unfinished-header";
    }
    if (request.kind == "write" && first_block && request.first_bytes == "1aff") {
        return "header";
    }
    return request.kind == "read" && first_block ? "read-first" : request.kind;
}

// The names of `requests`, each followed by a space.
std::string story_of(const std::vector<card_request>& requests) {
    std::string story;
    for (const card_request& request : requests) {
        story += name_of(request) + " ";
    }
    return story;
}

// The bytes of the requests of `kind` that are neither the unfinished nor the real
// header, nor a read of the first block, between the `from`th request and
// the `to`th.
std::uint64_t bytes_of(const std::vector<card_request>& requests, const std::string& kind,
                       std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::uint64_t bytes = 0;
    for (std::size_t at = from; at < std::min(to, requests.size()); ++at) {
        bytes += name_of(requests[at]) == kind ? requests[at].size : 0;
    }
    return bytes;
}

// Where the first request named `name` is, from the `from`th on.
std::size_t first_named(const std::vector<card_request>& requests, const std::string& name,
                        std::size_t from = 0) {
    for (std::size_t at = from; at < requests.size(); ++at) {
        if (name_of(requests[at]) == name) {
            return at;
        }
    }
    return requests.size();
}

// A flash reaches the card in the order that a power loss at any moment, or
// a card that does not keep a write, leaves the old image whole, no valid
// header, or the new image whole: the image is compared with what the card
// holds first; the old header is made invalid in a block write that is
// flushed and read back before anything else is written; what differs
// follows, flushed; the whole image is read back, not only what was
// written; only then the real header goes on, as one block write, flushed
// and read back. Taken from what the card receives, whatever calls the
// packer makes; a loop device switched to reading its file directly first
// flushes that file.
TEST(Cards, FlashReachesTheCardInASafeOrder) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    // The new binary begins with the old one's 5,000 bytes: the blocks of
    // the old image before its padding stay as they are.
    const std::string old_image = older_image_file(dir);
    write_file(dir / "new.bin", patterned_bytes(300000));
    const misbehaving_card card{"good", old_image};
    const std::size_t before = card.log().size();  // what attaching the loop device read

    ASSERT_EQ(run(PACKER, {dir / "new.bin", card.path()}).status, 0);

    const std::vector<card_request> requests = requests_in(card.log(), before);
    EXPECT_TRUE(std::regex_match(
        story_of(requests),
        std::regex{"(flush )?(read )+read-first unfinished-header flush read-first (write )+flush "
                   "(read )+read-first header flush read-first "}))
        << story_of(requests);
    const std::size_t unfinished = first_named(requests, "unfinished-header");
    const std::size_t header = first_named(requests, "header");
    // The image compared whole, its last block whole; the blocks the old
    // image shares with the new one not written; the whole image read back.
    const std::uint64_t image_blocks = (image_length(586) + 511) / 512 * 512;
    EXPECT_EQ(bytes_of(requests, "read", 0, unfinished), image_blocks);
    EXPECT_EQ(requests[first_named(requests, "write")].offset, 5016 / 512 * 512);
    EXPECT_EQ(bytes_of(requests, "read", unfinished, header), image_blocks);
    EXPECT_EQ(run(CHECKER, {card.path(), dir / "new.bin"}).status, 0);
}

// A card that already holds a flash's work is written only where it
// differs: the same image again, nothing at all; one sector changed, that
// sector between the unfinished header and the real header; the same image
// behind the unfinished header a flash cut short left, the header alone.
// --write-all writes every block whatever the card holds. A flash that
// wrote anything reads the whole image back. Each case leaves the card
// holding the image.
TEST(Cards, FlashWritesOnlyWhatDiffers) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    const std::string binary = patterned_bytes(300000);
    std::string changed = binary;
    changed[150000] = static_cast<char>(~changed[150000]);
    std::string held_unfinished = expected_image(binary);
    held_unfinished[0] = held_unfinished[1] = '\0';
    write_file(dir / "new.bin", binary);
    const std::uint64_t image_blocks = (image_length(586) + 511) / 512 * 512;
    const std::string unfinished = "read-first unfinished-header flush read-first ";
    const std::string header = "read-first header flush read-first ";
    const std::string written = "(write )+flush ";
    const std::string read_back = "(read )+";

    struct reflash_case {
        std::string name;
        std::string card_holds;
        std::vector<std::string> options;
        std::string story;
        std::uint64_t written;  // besides the unfinished and the real header
    };
    const std::vector<reflash_case> cases = {
        {"same image", expected_image(binary), {}, "(flush )?(read )+", 0},
        {"one sector changed",
         expected_image(changed),
         {},
         "(flush )?(read )+" + unfinished + written + read_back + header,
         512},
        {"same image behind the unfinished header",
         held_unfinished,
         {},
         "(flush )?(read )+" + unfinished + read_back + header,
         0},
        // Not compared, only the block the image ends in is read first, to
        // be written back whole.
        {"--write-all",
         expected_image(binary),
         {"--write-all"},
         "(flush )?read " + unfinished + written + read_back + header,
         image_blocks},
    };
    for (const reflash_case& reflash : cases) {
        SCOPED_TRACE(reflash.name);
        write_file(dir / "held.img", reflash.card_holds);
        const misbehaving_card card{"good", dir / "held.img"};
        const std::size_t before = card.log().size();
        std::vector<std::string> args = reflash.options;
        args.insert(args.end(), {dir / "new.bin", card.path()});

        const run_result result = run(PACKER, args);

        EXPECT_EQ(result.status, 0) << result.out;
        const std::vector<card_request> requests = requests_in(card.log(), before);
        const std::string story = story_of(requests);
        EXPECT_TRUE(std::regex_match(story, std::regex{reflash.story})) << story;
        EXPECT_EQ(bytes_of(requests, "write"), reflash.written) << story;
        if (const std::size_t marked = first_named(requests, "unfinished-header");
            marked != requests.size()) {
            EXPECT_EQ(bytes_of(requests, "read", marked, first_named(requests, "header")),
                      image_blocks)
                << story;
        }
        EXPECT_EQ(run(CHECKER, {card.path(), dir / "new.bin"}).status, 0);
    }
}

// An image found mostly new in its first step of 1 MiB is written without
// comparing the later steps first: only that step is read before the
// unfinished header, and afterwards only what was written is read back, with the block
// the image ends in, read to be written back whole.
TEST(Cards, MostlyNewImageIsComparedInItsFirstStepOnly) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    write_file(dir / "old.img", std::string(1, '\0'));
    write_file(dir / "new.bin", patterned_bytes(9 * MIB));
    const misbehaving_card card{"good", dir / "old.img", 16 * MIB};
    const std::size_t before = card.log().size();

    ASSERT_EQ(run(PACKER, {dir / "new.bin", card.path()}).status, 0);

    const std::vector<card_request> requests = requests_in(card.log(), before);
    const std::size_t unfinished = first_named(requests, "unfinished-header");
    const std::size_t header = first_named(requests, "header");
    EXPECT_EQ(bytes_of(requests, "read", 0, unfinished), MIB);
    EXPECT_EQ(bytes_of(requests, "write", unfinished, header),
              (image_length(std::uint64_t{9} * 2048) + 511) / 512 * 512);
    EXPECT_EQ(bytes_of(requests, "read", unfinished, header),
              bytes_of(requests, "write", unfinished, header) + 512);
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
    const std::string old_image = older_image_file(dir);
    write_file(dir / "new.bin", std::string(300000, '\x5A'));
    const misbehaving_card card{"drop", old_image};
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
// safely, in one line and status -1, with the card holding the unfinished header, so no
// image: here the card holds the first write after the unfinished header until the
// signal has been sent. Ignored by the caller, the signal changes nothing.
TEST(Cards, SignalDuringAFlashLeavesTheMark) {
    SKIP_WITHOUT(why_no_misbehaving_cards());
    const scratch_dir dir;
    const std::string old_image = older_image_file(dir);
    write_file(dir / "new.bin", patterned_bytes(300000));

    for (const std::string signal : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(signal);
        const misbehaving_card card{"hold:2", old_image};

        const run_result result =
            run_interrupted(signal, false, wait_until_held({&card}), PACKER,
                            {dir / "new.bin", card.path()}, release_held({&card}));

        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "interrupted: " + card.path() + "\n");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(run(CHECKER, {card.path()}).out, "unfinished image: " + card.path() + "\n");
    }
    const misbehaving_card card{"hold:2", old_image};
    const run_result ignored =
        run_interrupted("INT", true, wait_until_held({&card}), PACKER,
                        {dir / "new.bin", card.path()}, release_held({&card}));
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

// On a terminal, a flash shows on standard error how far each phase has
// come (writing: compared and written where it differs; verifying: read
// back), as a percentage of the image, redrawn in place, and once it
// succeeds one summary line in its place that stays; a flash that finds
// the image on the device only compares. Elsewhere both streams stay
// empty.
TEST(Cards, ProgressIsShownOnATerminalAndASummaryStays) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device device{16 * MIB, 0};
    const scratch_dir dir;
    // Steps of writing, so the line is redrawn in place.
    write_file(dir / "fw.bin", patterned_bytes(9 * MIB));
    std::string command;
    for (const std::string& word : command_words(PACKER, {dir / "fw.bin", device.path()})) {
        command += "'" + word + "' ";
    }

    const run_result on_terminal = run_words({"script", "-qec", command, "/dev/null"});
    const run_result again = run_words({"script", "-qec", command, "/dev/null"});
    const run_result to_pipe = run(PACKER, {dir / "fw.bin", device.path()}, {stdout_to::pipe, ""});

    EXPECT_EQ(on_terminal.status, 0) << on_terminal.out;
    const std::string& path = device.path();
    for (const std::string& shown :
         {"\rwriting " + path + ": 0% of 9.0 MiB", "\rwriting " + path + ": 100% of 9.0 MiB\x1b[K",
          "\rverifying " + path + ": 100% of 9.0 MiB\x1b[K"}) {
        EXPECT_NE(on_terminal.out.find(shown), std::string::npos) << on_terminal.out;
    }
    const std::regex summary{
        "\r\x1b\\[K" + path +
        ": holds the image of fw\\.bin, 9\\.0 MiB written, [0-9]+\\.[0-9] s\r\n$"};
    EXPECT_TRUE(std::regex_search(on_terminal.out, summary)) << on_terminal.out;
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("\rwriting " + path + ": 100% of 9.0 MiB\x1b[K"), std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find("\rverifying "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(path + ": holds the image of fw.bin, 0.0 MiB written, "),
              std::string::npos)
        << again.out;
    EXPECT_EQ(to_pipe.status, 0);
    EXPECT_EQ(to_pipe.out, "");
    EXPECT_EQ(to_pipe.err, "");
}

}  // namespace

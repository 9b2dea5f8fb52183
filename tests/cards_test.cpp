// Which devices the packer writes, and what it makes sure they hold: cards
// that do not keep what is written to them (served by FUSE under a loop
// device), a fixed disk (a zram device), a write-protected card, and the
// progress shown on a terminal. Needs root; elsewhere each test says in one
// line why it is skipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"

namespace {

using namespace testing_support;

constexpr const char* PACKER = SECTORPACK_PATH;
constexpr const char* CHECKER = SECTORINFO_PATH;

// A card that does not hold what was written to it fails the flash in one
// line, and is left with its old image whole or with no image at all:
// never a valid header over bytes that are not the binary's. A good card of
// the same kind flashes silently.
TEST(Cards, CardThatDoesNotKeepTheImageFailsAndHoldsNoNewImage) {
    SKIP_WITHOUT_MISBEHAVING_CARDS();
    const scratch_dir dir;
    write_file(dir / "old.bin", patterned_bytes(5000));
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    write_file(dir / "new.bin", std::string(300000, '\x5A'));

    struct card_case {
        std::string mode;
        std::string message;       // "" for success
        std::string left_holding;  // what sectorinfo DEVICE old.bin says then
    };
    const std::string not_an_image = "not an image: ";
    const std::vector<card_case> cases = {
        // mode    message                              what it is left holding
        {"good", "", "new"},
        {"flip", "device did not keep the image: ", "none"},
        {"drop", "device did not keep the image: ", "old"},
        {"wrap", "device did not keep the image: ", "none"},
    };
    for (const card_case& card_case : cases) {
        SCOPED_TRACE(card_case.mode);
        const misbehaving_card card{card_case.mode, dir / "old.img"};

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
        } else {
            EXPECT_EQ(any.out, not_an_image + card.path() + "\n");
        }
    }
}

// A disk that is no card (an internal disk, here a zram device) is refused
// before a byte is written to it; --any-device writes it, with --as-is in
// either order.
TEST(Cards, FixedDiskIsWrittenOnlyWhenAskedFor) {
    SKIP_WITHOUT_ZRAM_DISKS();
    const zram_disk disk{MIB};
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
    SKIP_WITHOUT_LOOP_DEVICES();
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
    SKIP_WITHOUT_LOOP_DEVICES();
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
    for (const std::string shown :
         {"\rwriting 44%\x1b[K", "\rwriting 100%\x1b[K", "\rverifying 100%\x1b[K"}) {
        EXPECT_NE(on_terminal.out.find(shown), std::string::npos) << on_terminal.out;
    }
    EXPECT_TRUE(on_terminal.out.ends_with("\r\x1b[K")) << on_terminal.out;
    EXPECT_EQ(to_pipe.status, 0);
    EXPECT_EQ(to_pipe.out, "");
    EXPECT_EQ(to_pipe.err, "");
}

}  // namespace

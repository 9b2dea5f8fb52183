// One storage is one file: whatever names it (a link, a second device
// node, a loop device over a file or over another device) and whatever
// changes while a run goes (a link or a folder swapped, another run
// writing), the packer never writes over its input, never makes a file
// among the devices, and reads an input whole and as one. Each case ends
// with the bytes of every file and device compared to what they were.
// Needs root for its devices; elsewhere those cases say in one line why
// they are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"
#include "strace_log.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

void expect_same_file(const run_result& result, const std::string& output) {
    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "input and output are the same file: " + output + "\n");
    EXPECT_EQ(result.err, reason_line("writing the output would destroy the input"));
}

// A loop device and the file it is made over are one file, either way
// round, and so through a loop stacked on the first. Nothing is written to
// either.
TEST(Identity, LoopDeviceAndItsBackingFileAreOneFile) {
    SKIP_WITHOUT(why_no_loop_devices());
    const scratch_dir dir;
    write_file(dir / "card.raw", std::string(MIB, '\0'));
    const loop_device card{dir / "card.raw"};
    write_file(dir / "alias.bin", patterned_bytes(8192));
    const loop_device alias{dir / "alias.bin"};
    const loop_device stacked{alias.path()};

    expect_same_file(run(PACKER, {card.path(), dir / "card.raw"}), dir / "card.raw");
    expect_same_file(run(PACKER, {dir / "card.raw", card.path()}), card.path());
    expect_same_file(run(PACKER, {dir / "alias.bin", stacked.path()}), stacked.path());

    EXPECT_EQ(read_file(dir / "card.raw"), std::string(MIB, '\0'));
    EXPECT_EQ(read_file(dir / "alias.bin"), patterned_bytes(8192));
}

// A block device is known by its number, whatever node names it: a
// second node of the card is the card, as the input and as the standard
// output, where a refusal's message would land on the card.
TEST(Identity, SecondNodeOfADeviceIsTheDevice) {
    SKIP_WITHOUT(why_no_loop_devices());
    const device_with_an_older_image card{patterned_bytes(3 * MIB)};
    const std::string& device = card.device.path();
    const scratch_dir& dir = card.dir;
    struct stat status{};
    ASSERT_EQ(stat(device.c_str(), &status), 0);
    ASSERT_EQ(mknod((dir / "node").c_str(), S_IFBLK | 0600, status.st_rdev), 0);
    const std::string before = card.device.head(MIB);

    expect_same_file(run(PACKER, {"--as-is", dir / "node", device}), device);
    const run_result refused =
        run(PACKER, {dir / "new.bin", device}, {stdout_to::path, dir / "node"});

    EXPECT_EQ(refused.status, FAILED);
    EXPECT_EQ(refused.err, "device too small: " + device + "\n" +
                               reason_line("1048576 bytes, the image needs 3146240"));
    // cppcheck-suppress knownConditionTrueFalse
    EXPECT_TRUE(card.device.head(MIB) == before);
}

// A card whose storage is reached through another device is in use, idle
// or mounted, and the listing says so: a second loop device over the
// card's own file, and a loop device over a node of the card that has
// since been deleted. Nothing is written, and the file system stays whole.
TEST(Identity, CardReachedThroughAnotherDeviceIsInUse) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_ext4());
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));
    write_file(dir / "card.raw", "");
    fs::resize_file(dir / "card.raw", 8 * MIB);
    const loop_device card{dir / "card.raw"};
    const loop_device twin{dir / "card.raw"};
    const loop_device other_card{8 * MIB, 0};
    struct stat status{};
    ASSERT_EQ(stat(other_card.path().c_str(), &status), 0);
    ASSERT_EQ(mknod((dir / "node").c_str(), S_IFBLK | 0600, status.st_rdev), 0);
    const loop_device over_node{dir / "node"};
    fs::remove(dir / "node");
    ASSERT_EQ(run_words({"mkfs.ext4", "-q", twin.path()}).status, 0);
    ASSERT_EQ(run_words({"mkfs.ext4", "-q", over_node.path()}).status, 0);
    fs::create_directory(dir / "twin");
    fs::create_directory(dir / "over-node");
    mounted_file_system twin_mounted{twin.path(), dir / "twin"};
    mounted_file_system over_node_mounted{over_node.path(), dir / "over-node"};
    const std::string listing = run(CHECKER, {"--devices"}).out;

    // Each card, and the device its reason names.
    for (const auto& [used, built] :
         {std::pair{&card, &twin}, std::pair{&other_card, &over_node}}) {
        SCOPED_TRACE(used->path());
        const run_result result = run(PACKER, {dir / "fw.bin", used->path()});

        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "device is in use: " + used->path() + "\n");
        EXPECT_EQ(result.err, reason_line(built->path() + " is built on it"));
        EXPECT_NE(listing.find(used->path() + " "), std::string::npos) << listing;
        const std::string line = listing.substr(listing.find(used->path() + " "));
        EXPECT_NE(line.substr(0, line.find('\n')).find(" in use "), std::string::npos) << line;
    }
    ASSERT_EQ(twin_mounted.unmount().status, 0);
    ASSERT_EQ(over_node_mounted.unmount().status, 0);
    EXPECT_EQ(run_words({"fsck.ext4", "-n", twin.path()}).status, 0);
    EXPECT_EQ(run_words({"fsck.ext4", "-n", over_node.path()}).status, 0);
}

// A card given where bin-file goes (the operands swapped) is refused by its
// size, as a regular file is, before the output is touched.
TEST(Identity, CardGivenAsBinFileIsRefusedByItsSize) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device card{64 * MIB, 0};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(709));

    const run_result result = run(PACKER, {card.path(), dir / "fw.bin"});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "file too large: " + card.path() + "\n");
    EXPECT_EQ(read_file(dir / "fw.bin"), patterned_bytes(709));
}

// From a device, --image takes the image's own extent, the header and the
// sectors its count gives, and reads no further: a card is saved to a file
// and cloned onto another card.
TEST(Identity, ImageIsCopiedFromACard) {
    SKIP_WITHOUT(why_no_loop_devices());
    const device_with_an_older_image card{patterned_bytes(1000)};
    const loop_device clone{MIB, 4096};
    const scratch_dir& dir = card.dir;

    const run_result saved = run(PACKER, {"--image", card.device.path(), dir / "copy.img"});
    const run_result cloned = run(PACKER, {"--image", card.device.path(), clone.path()});

    EXPECT_EQ(saved.status, 0) << saved.out;
    EXPECT_EQ(read_file(dir / "copy.img"), expected_image(patterned_bytes(300000)));
    EXPECT_EQ(cloned.status, 0) << cloned.out;
    EXPECT_EQ(run(CHECKER, {clone.path(), dir / "old.bin"}).status, 0);
}

// How many runs a race gets: each is a few milliseconds natively, far more
// under a memory checker or an emulator.
int race_runs() { return runs_under_wrapper() ? 20 : 300; }

// A symbolic link swapped, again and again, between the input and another
// file while packs into it run: each run either refuses the pair as one
// file or writes the other file; the input is never touched.
TEST(Identity, LinkSwappedBetweenInputAndOutputNeverTouchesTheInput) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no symbolic links a test may make unasked";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(5000));
    write_file(dir / "other.img", "");
    fs::create_symlink(dir / "in.bin", dir / "to-in");
    fs::create_symlink(dir / "other.img", dir / "to-other");
    fs::create_symlink(dir / "in.bin", dir / "out.img");
    // Stopped and joined however the test ends.
    const std::jthread swapper{[&](const std::stop_token& racing) {
        for (bool toward_input = true; !racing.stop_requested(); toward_input = !toward_input) {
            fs::copy_symlink(dir / (toward_input ? "to-in" : "to-other"), dir / "next");
            fs::rename(dir / "next", dir / "out.img");
        }
    }};

    std::string unexpected;
    for (int attempt = 0; attempt < race_runs() && unexpected.empty(); ++attempt) {
        const run_result result = run(PACKER, {dir / "in.bin", dir / "out.img"});
        const bool refused =
            result.out == "input and output are the same file: " + dir / "out.img" + "\n";
        unexpected = result.status == 0 || refused ? "" : result.out;
        unexpected += read_file(dir / "in.bin") == patterned_bytes(5000) ? "" : "input changed";
    }
    EXPECT_EQ(unexpected, "");
}

// The output's folder exchanged, again and again, with a link to /dev
// while packs make a new file in it: the file is made in the folder that
// was checked, never in /dev.
TEST(Identity, NewOutputIsMadeInTheFolderThatWasChecked) {
    if (commands_run_on_windows() || geteuid() != 0) {
        GTEST_SKIP() << "only root can make files in /dev, and Windows has none";
    }
    const scratch_dir dir;
    const std::string name = "sectorpack-race-" + std::to_string(getpid()) + ".img";
    write_file(dir / "in.bin", patterned_bytes(1000));
    fs::create_directory(dir / "folder");
    fs::create_directory_symlink("/dev", dir / "devices");
    // Stopped and joined however the test ends.
    std::jthread swapper{[&](const std::stop_token& racing) {
        while (!racing.stop_requested()) {
            (void)syscall(SYS_renameat2, AT_FDCWD, (dir / "folder").c_str(), AT_FDCWD,
                          (dir / "devices").c_str(), RENAME_EXCHANGE);
        }
    }};

    int made_in_dev = 0;
    for (int attempt = 0; attempt < race_runs(); ++attempt) {
        (void)run(PACKER, {dir / "in.bin", dir / ("folder/" + name)});
        std::error_code ignored;
        made_in_dev += fs::remove("/dev/" + name, ignored) ? 1 : 0;
        fs::remove(dir / ("folder/" + name), ignored);
        fs::remove(dir / ("devices/" + name), ignored);
    }
    swapper.request_stop();
    swapper.join();
    EXPECT_EQ(made_in_dev, 0);
}

// An output that is a dangling link, or a chain of links ending in nothing,
// is made where the last one points, as an editor's or a shell's write
// would make it; the links stay links.
TEST(Identity, DanglingLinkAsOutputMakesItsTarget) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "links here are a POSIX file system's";
    }
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));
    fs::create_directory(dir / "images");
    fs::create_symlink("images/fw.img", dir / "link.img");
    fs::create_symlink("link.img", dir / "chain.img");

    const run_result result = run(PACKER, {dir / "fw.bin", dir / "chain.img"});

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(read_file(dir / "images/fw.img"), expected_image(patterned_bytes(1000)));
    EXPECT_TRUE(fs::is_symlink(dir / "link.img"));
    EXPECT_TRUE(fs::is_symlink(dir / "chain.img"));
}

// A new output that another run makes between this run's look and its make
// is opened as the file it then is: the make's EEXIST sends the run back to
// look again. Here strace makes the first make fail so.
TEST(Identity, OutputMadeMeanwhileByAnotherRunIsOpenedAsItIs) {
    SKIP_WITHOUT(why_no_strace());
    if (commands_run_on_windows() || runs_under_wrapper()) {
        GTEST_SKIP() << "strace follows the command itself, on Linux";
    }
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));
    fs::create_directory(dir / "out");
    const std::vector<std::string> command = {PACKER, dir / "fw.bin", dir / "out/fw.img"};
    (void)run_under_strace({"-y", "-o", dir / "calls", "-P", dir / "out", "-e", "trace=openat"},
                           command);
    const std::vector<call_on_file> calls = calls_on(read_file(dir / "calls"), {dir / "out"});
    const auto make = std::ranges::find_if(calls, [](const call_on_file& call) {
        return call.arguments.find("O_CREAT") != std::string::npos;
    });
    ASSERT_NE(make, calls.end()) << read_file(dir / "calls");
    fs::remove(dir / "out/fw.img");

    const run_result result =
        run_with_call_failing(command, {dir / "out"}, "openat", make->ordinal, "EEXIST");

    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(read_file(dir / "out/fw.img"), expected_image(patterned_bytes(1000)));
}

// A file that another program holds locked, as a run writing it does, is
// neither read nor written, and no run waits for it: here util-linux's
// flock holds x.img while each command runs under it (a wait would last
// for ever). Each ends at once with status -1, and x.img is left as it was.
TEST(Identity, FileLockedElsewhereIsRefusedAtOnceAndLeftAsItWas) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no advisory locks";
    }
    const scratch_dir dir;
    const std::string image = expected_image(patterned_bytes(1000));
    write_file(dir / "x.img", image);
    write_file(dir / "fw.bin", patterned_bytes(2000));
    write_file(dir / "fw.img", expected_image(patterned_bytes(2000)));
    const std::string x = dir / "x.img";
    struct locked_case {
        std::string program;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<locked_case> cases = {
        {PACKER, {"--image", x, dir / "copy.img"}, "can't read file: " + x + "\n"},
        {PACKER, {dir / "fw.bin", x}, "can't open file: " + x + "\n"},
        {PACKER,
         {"--cards", dir / "fw.bin", dir / "other.img", x},
         "can't open file: " + x + "\nnot written: " + dir / "other.img" + "\n"},
        {CHECKER, {x}, "can't open file: " + x + "\n"},
        {CHECKER, {dir / "fw.img", x}, "can't open file: " + x + "\n"},
    };
    for (const locked_case& locked : cases) {
        std::vector<std::string> words = {"timeout", "60", "flock", "-x", x};
        const std::vector<std::string> command = command_words(locked.program, locked.args);
        words.insert(words.end(), command.begin(), command.end());
        SCOPED_TRACE(locked.out + " from " + locked.args.back());

        const run_result result = run_words(words);

        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, locked.out);
        EXPECT_EQ(result.err, reason_line("another program holds a lock on it"));
        EXPECT_EQ(read_file(x), image);
    }
    EXPECT_FALSE(fs::exists(dir / "copy.img"));
    EXPECT_FALSE(fs::exists(dir / "other.img") && fs::file_size(dir / "other.img") != 0);
}

// Two runs at once that each hold what the other wants never wait for
// each other: each writing the image the other reads, two --cards runs
// naming two files in opposite orders, and a check of both beside them.
// Every run ends, with status 0 or refused at once, and both files stay
// whole images.
TEST(Identity, RunsThatWantWhatTheOtherHoldsNeverWaitForEachOther) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no advisory locks";
    }
    const scratch_dir dir;
    write_file(dir / "a.img", expected_image(patterned_bytes(300000)));
    write_file(dir / "b.img", expected_image(patterned_bytes(300000)));
    write_file(dir / "fw.bin", patterned_bytes(300000));
    const auto ends = [](const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> words = {"timeout", "60"};
        const std::vector<std::string> command = command_words(program, args);
        words.insert(words.end(), command.begin(), command.end());
        const int status = run_words(words).status;
        return status == 0 || status == FAILED;
    };
    const std::string a = dir / "a.img";
    const std::string b = dir / "b.img";
    const std::string bin = dir / "fw.bin";

    for (int round = 0; round < race_runs() / 10; ++round) {
        bool one_way = false;
        bool checked = false;
        std::thread one_way_run{[&] { one_way = ends(PACKER, {"--image", a, b}); }};
        std::thread check_run{[&] { checked = ends(CHECKER, {a, b}); }};
        const bool other_way = ends(PACKER, {"--image", b, a});
        one_way_run.join();
        check_run.join();
        ASSERT_TRUE(one_way && other_way && checked);

        std::thread cards_run{[&] { one_way = ends(PACKER, {"--cards", bin, a, b}); }};
        const bool cards_other_way = ends(PACKER, {"--cards", bin, b, a});
        cards_run.join();
        ASSERT_TRUE(one_way && cards_other_way);
    }
    EXPECT_EQ(run(CHECKER, {"--quiet", a}).status, 0);
    EXPECT_EQ(run(CHECKER, {"--quiet", b}).status, 0);
}

}  // namespace

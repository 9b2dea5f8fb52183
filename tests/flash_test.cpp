// Flashing real block devices (loop devices over sparse files): where the
// image lands, the order of its writes and flushes, what is refused, and
// what a failure leaves. Needs root and /dev/loop-control; elsewhere each
// test says in one line why it is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"
#include "strace_log.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The image lands at the device's start, and the rest is left alone; the
// loop device, switched to direct transfers on its file for the flash, is
// switched back.
TEST(Flash, ImageLandsAtTheDeviceStartAndTheRestIsLeftAlone) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device device{MIB, 100000};
    const scratch_dir dir;
    const std::string bin = patterned_bytes(70000);
    write_file(dir / "fw.bin", bin);
    const std::string direct_mode =
        "/sys/block/" + fs::path{device.path()}.filename().string() + "/loop/dio";
    const std::string mode_before = read_file(direct_mode);

    const run_result result = run(PACKER, {dir / "fw.bin", device.path()});

    EXPECT_EQ(read_file(direct_mode), mode_before);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    const std::string image = expected_image(bin);
    const std::string head = device.head(100000);
    EXPECT_EQ(head.substr(0, image.size()), image);
    EXPECT_EQ(head.substr(image.size()), std::string(100000 - image.size(), '\xEE'));
}

// The bytes past an image that ends inside a page are written back as the
// card holds them, whatever the system keeps of the card in memory: here
// another program holds the card's start mapped while the card's own bytes
// there change behind it (to bytes that differ from block to block), and
// a 5,000-byte image, which ends in the card's eleventh block, is flashed,
// compared first or written all.
TEST(Flash, BytesPastTheImageStayAsTheCardHeldThemWhateverIsCached) {
    SKIP_WITHOUT(why_no_loop_devices());
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(5000));
    const std::string image = expected_image(patterned_bytes(5000));
    const std::string held = patterned_bytes(8192 + 100).substr(100);
    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{}, {"--write-all"}}) {
        SCOPED_TRACE(options.empty() ? "compared" : options[0]);
        const loop_device device{MIB, 8192};
        const mapped_device mapping{device.path(), 8192};
        {
            std::fstream backing{device.backing(), std::ios::binary | std::ios::in | std::ios::out};
            backing.write(held.data(), 8192);
        }
        std::vector<std::string> args = options;
        args.insert(args.end(), {dir / "fw.bin", device.path()});

        const run_result result = run(PACKER, args);

        EXPECT_EQ(result.status, 0) << result.out;
        const std::string card = read_file(device.backing()).substr(0, 8192);
        EXPECT_EQ(card.substr(0, image.size()), image);
        EXPECT_EQ(card.substr(image.size()), held.substr(image.size()));
    }
}

// Past every 32-bit boundary of a file offset: a card larger than 4 GiB is
// sized, flashed and checked from the card, as on any 64-bit host. A build
// with 32-bit offsets cannot even measure it.
TEST(LargeFiles, CardLargerThanFourGibIsFlashedAndChecked) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device device{(std::uintmax_t{5} << 30) + MIB, 100000};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));

    const run_result flashed = run(PACKER, {dir / "fw.bin", device.path()});
    const run_result checked = run(CHECKER, {device.path(), dir / "fw.bin"});

    EXPECT_EQ(flashed.status, 0) << flashed.out;
    EXPECT_EQ(flashed.out, "");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, sectorinfo_report(137) + matches_line(dir / "fw.bin"));
}

// An input larger than 2 GiB, from a file or a pipe, is too large, and the
// card keeps its old image: a build with 32-bit offsets cannot open the
// file, and called it unopenable.
TEST(LargeFiles, InputLargerThanTwoGibIsTooLargeAndTheCardKeepsItsImage) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device device{MIB, 0};
    const scratch_dir dir;
    write_file(dir / "old.bin", patterned_bytes(300000));
    ASSERT_EQ(run(PACKER, {dir / "old.bin", device.path()}).status, 0);
    write_file(dir / "big.bin", "");
    fs::resize_file(dir / "big.bin", std::uintmax_t{3} << 30);  // sparse: costs no disk
    std::vector<std::string> piped = {"sh", "-c", R"(big=$1; shift; cat "$big" | "$@")", "sh",
                                      dir / "big.bin"};
    const std::vector<std::string> packer = command_words(PACKER, {"/dev/stdin", device.path()});
    piped.insert(piped.end(), packer.begin(), packer.end());

    const run_result from_file = run(PACKER, {dir / "big.bin", device.path()});
    const run_result from_pipe = run_words(piped);

    EXPECT_EQ(from_file.status, FAILED);
    EXPECT_EQ(from_file.out, "file too large: " + dir / "big.bin" + "\n");
    EXPECT_EQ(from_pipe.status, FAILED);
    EXPECT_EQ(from_pipe.out, "file too large: /dev/stdin\n");
    const run_result old = run(CHECKER, {device.path(), dir / "old.bin"});
    EXPECT_EQ(old.status, 0) << old.out;
}

// A device is flushed before the packer reports success (a failed flush is
// a failed write: the device fault sweep); a regular file is not flushed, as
// cp does not.
TEST(Flash, DeviceIsFlushedAndAFileIsNot) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_strace());
    const loop_device device{MIB, 0};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));

    const std::string flushed = traced_calls("fsync", {PACKER, dir / "fw.bin", device.path()});
    EXPECT_TRUE(flushed.starts_with("0\n")) << flushed;
    EXPECT_TRUE(std::regex_search(flushed, std::regex{R"(fsync\(\d+\)\s+= 0)"})) << flushed;

    const std::string regular = traced_calls("fsync", {PACKER, dir / "fw.bin", dir / "fw.img"});
    EXPECT_EQ(regular, "0\n");
}

// A device with a mounted file system is refused before anything is
// written to it: the file system stays whole.
TEST(Flash, DeviceWithAMountedFileSystemIsRefusedUntouched) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_ext4());
    const loop_device device{8 * MIB, 0};
    const scratch_dir dir;
    ASSERT_EQ(run_words({"mkfs.ext4", "-q", device.path()}).status, 0);
    fs::create_directory(dir / "mnt");
    mounted_file_system mounted{device.path(), dir / "mnt"};
    write_file(dir / "mnt/kept", "a file on the card");
    ASSERT_EQ(run_words({"sync"}).status, 0);
    write_file(dir / "fw.bin", patterned_bytes(70000));

    const run_result result = run(PACKER, {dir / "fw.bin", device.path()});
    std::string writes = "not traced";
    if (!runs_under_wrapper()) {
        const scratch_dir trace;
        (void)run_under_strace({"-o", trace / "log", "-e", "trace=write,pwrite64,writev,pwritev"},
                               {PACKER, dir / "fw.bin", device.path()});
        writes = read_file(trace / "log");
    }
    const std::string kept = read_file(dir / "mnt/kept");
    const run_result unmounted = mounted.unmount();
    const run_result checked = run_words({"fsck.ext4", "-n", device.path()});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "device is in use: " + device.path() + "\n");
    EXPECT_EQ(result.err, reason_line("mounted on " + dir / "mnt"));
    // The only writes are the message, to standard output, then its reason.
    EXPECT_TRUE(writes == "not traced" ||
                std::regex_match(writes, std::regex{"write\\(1, [^\n]*\nwrite\\(2, [^\n]*\n"}))
        << writes;
    EXPECT_EQ(kept, "a file on the card");
    EXPECT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// A card that its user may not open for writing says so, and that the
// system refused it: here a node of the card that no one may write, opened
// by root without the power to override a file's mode (CAP_DAC_OVERRIDE),
// as an ordinary user opens a card's node; with that power (sudo), the
// same flash goes through. Root still reads every loop device's file,
// FUSE cards' too, which the search for devices built on the card asks
// after.
TEST(Flash, DeviceAUserMayNotWriteSaysPermissionDenied) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device card{MIB, 0};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));
    struct stat status{};
    ASSERT_EQ(stat(card.path().c_str(), &status), 0);
    const std::string node = dir / "read-only-node";
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0444, status.st_rdev), 0);
    std::vector<std::string> without_override = {"setpriv", "--inh-caps=-dac_override",
                                                 "--bounding-set=-dac_override"};
    const std::vector<std::string> packer = command_words(PACKER, {dir / "fw.bin", node});
    without_override.insert(without_override.end(), packer.begin(), packer.end());

    const run_result refused = run_words(without_override);
    const run_result as_root = run(PACKER, {dir / "fw.bin", node});

    EXPECT_EQ(refused.status, FAILED) << refused.err;
    EXPECT_EQ(refused.out, "can't open file: " + node + "\n");
    EXPECT_EQ(refused.err, reason_line("permission denied"));
    EXPECT_EQ(as_root.status, 0) << as_root.out << as_root.err;
    EXPECT_EQ(run(CHECKER, {card.path(), dir / "fw.bin"}).status, 0);
}

// A device with another block device built on it is in use, mounted or
// not, whatever the options: here a loop device over the card's second
// MiB (losetup -o), with a file system on it. The card keeps its bytes, and
// the file system stays whole.
TEST(Flash, DeviceWithAnotherBuiltOnItIsRefusedUntouched) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_ext4());
    const loop_device card{8 * MIB, 0};
    const loop_device stacked{card.path(),
                              {"-o", std::to_string(MIB), "--sizelimit", std::to_string(4 * MIB)}};
    const scratch_dir dir;
    ASSERT_EQ(run_words({"mkfs.ext4", "-q", stacked.path()}).status, 0);
    fs::create_directory(dir / "mnt");
    write_file(dir / "fw.bin", patterned_bytes(2 * MIB));  // reaches past the offset
    // Mounting writes to the file system; the card's first MiB is outside it.
    const std::string before = card.head(MIB);

    std::unique_ptr<mounted_file_system> mounted;
    for (const bool mount : {false, true}) {
        SCOPED_TRACE(mount ? "mounted" : "not mounted");
        if (mount) {
            mounted = std::make_unique<mounted_file_system>(stacked.path(), dir / "mnt");
        }
        for (const std::vector<std::string>& options :
             std::vector<std::vector<std::string>>{{}, {"--any-device"}}) {
            std::vector<std::string> args = options;
            args.insert(args.end(), {dir / "fw.bin", card.path()});

            const run_result result = run(PACKER, args);

            EXPECT_EQ(result.status, FAILED);
            EXPECT_EQ(result.out, "device is in use: " + card.path() + "\n");
            EXPECT_EQ(result.err, reason_line(stacked.path() + " is built on it"));
        }
    }
    ASSERT_EQ(mounted->unmount().status, 0);
    // cppcheck-suppress knownConditionTrueFalse
    EXPECT_TRUE(card.head(MIB) == before);
    const run_result checked = run_words({"fsck.ext4", "-n", stacked.path()});
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// A file of `size` bytes holding an MBR partition table with one partition
// from sector 2048 to the end.
// A second loop device over a file that a first one holds mounted is in
// use, and so is that file itself as output; as bin-file it is read as any
// file. A search of sysfs that fails refuses the device: under every limit
// on open descriptors that lets the run start, and with each call of the
// search that opens or lists (openat, getdents64) or asks a device (ioctl)
// failing in turn. The file system stays whole.
TEST(Flash, FileMountedThroughALoopDeviceIsADiskInUseHoweverTheSearchFails) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_ext4());
    const loop_device mounted_loop{8 * MIB, 0};
    ASSERT_EQ(run_words({"mkfs.ext4", "-q", mounted_loop.path()}).status, 0);
    const loop_device second{mounted_loop.backing()};
    const scratch_dir dir;
    fs::create_directory(dir / "mnt");
    mounted_file_system mounted{mounted_loop.path(), dir / "mnt"};
    write_file(dir / "mnt/kept", "a file on the card");
    write_file(dir / "fw.bin", patterned_bytes(70000));
    const std::string in_use = "device is in use: " + second.path() + "\n";
    const std::string built_on = reason_line(mounted_loop.path() + " is built on it");
    const std::string cannot_tell =
        reason_line("cannot tell whether another device is built on it");

    const run_result twin = run(PACKER, {dir / "fw.bin", second.path()});
    EXPECT_EQ(twin.out, in_use);
    EXPECT_EQ(twin.err, built_on);
    const run_result backing = run(PACKER, {dir / "fw.bin", mounted_loop.backing()});
    EXPECT_EQ(backing.status, FAILED);
    EXPECT_EQ(backing.out, "device is in use: " + mounted_loop.backing() + "\n");
    EXPECT_EQ(backing.err, reason_line("a loop device is made over it"));
    {
        // Its file system writes the file at any moment (its journal's
        // commits), which a read would rightly find changed.
        const frozen_file_system frozen{dir / "mnt"};
        const run_result copied = run(PACKER, {mounted_loop.backing(), dir / "copy.img"});
        EXPECT_EQ(copied.status, 0) << copied.out << copied.err;
    }
    if (!runs_under_wrapper()) {  // valgrind needs descriptors of its own
        for (int limit = 3; limit <= 20; ++limit) {
            SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
            const std::string nofile = "--nofile=" + std::to_string(limit);
            if (run_words({"prlimit", nofile, PACKER, "--version"}).status != 0) {
                continue;  // too few for the program to be loaded at all
            }
            const run_result limited =
                run_words({"prlimit", nofile, PACKER, dir / "fw.bin", second.path()});
            EXPECT_EQ(limited.status, FAILED);
            EXPECT_TRUE((limited.out == in_use &&
                         (limited.err == built_on || limited.err == cannot_tell)) ||
                        (limited.out == "can't open file: " + second.path() + "\n" &&
                         (limited.err == reason_line("too many open files") ||
                          limited.err == reason_line("the system does not describe this device"))))
                << limited.out << limited.err;
        }
    }
    if (why_no_strace().empty() && !runs_under_wrapper()) {
        const std::vector<std::string> command = {PACKER, dir / "fw.bin", second.path()};
        (void)run_under_strace({"-o", dir / "calls"}, command);
        std::map<std::string, unsigned> made;
        for (const traced_call& call : read_strace_log(read_file(dir / "calls"))) {
            made[call.name] = call.ordinal;
        }
        for (const std::string name : {"openat", "getdents64", "ioctl"}) {
            for (unsigned ordinal = 1; ordinal <= made[name]; ++ordinal) {
                SCOPED_TRACE(name + " #" + std::to_string(ordinal) + " failed");
                const run_result failed = run_under_strace(
                    {"-o", "/dev/null", "-e",
                     "inject=" + name + ":error=EMFILE:when=" + std::to_string(ordinal)},
                    command);
                EXPECT_EQ(failed.status, FAILED) << failed.out;
            }
        }
    }
    EXPECT_EQ(read_file(dir / "mnt/kept"), "a file on the card");
    ASSERT_EQ(mounted.unmount().status, 0);
    const run_result checked = run_words({"fsck.ext4", "-fn", mounted_loop.path()});
    EXPECT_EQ(checked.status, 0) << checked.out;
}

void write_partitioned_disk(const std::string& path, std::uintmax_t size) {
    std::string sector(512, '\0');
    const auto put_le32 = [&sector](std::size_t at, std::uint32_t value) {
        for (std::size_t byte = 0; byte < 4; ++byte) {
            sector[at + byte] = static_cast<char>((value >> (8 * byte)) & 0xFF);
        }
    };
    constexpr std::size_t ENTRY = 446;
    constexpr std::uint32_t START = 2048;
    sector[ENTRY + 4] = '\x83';  // a Linux partition
    put_le32(ENTRY + 8, START);
    put_le32(ENTRY + 12, static_cast<std::uint32_t>(size / 512) - START);
    sector[510] = '\x55';
    sector[511] = '\xAA';
    write_file(path, sector);
    fs::resize_file(path, size);
}

// A partition is refused by name before any write: a boot ROM reads the
// whole disk from its start. --any-device writes it; the whole disk is
// written as ever, and then the system reads the disk's partition table
// again: the image holds none, so no node of an old partition is left.
TEST(Flash, PartitionIsWrittenOnlyWhenAskedFor) {
    SKIP_WITHOUT(why_no_loop_devices());
    const scratch_dir dir;
    write_partitioned_disk(dir / "disk", 8 * MIB);
    const loop_device disk{dir / "disk", {"-P"}};
    const std::string partition = disk.path() + "p1";
    // This kernel does not always read the table itself.
    if (!fs::exists(partition)) {
        ASSERT_EQ(run_words({"partx", "-a", disk.path()}).status, 0);
    }
    ASSERT_TRUE(fs::exists(partition));
    write_file(dir / "fw.bin", patterned_bytes(70000));
    write_file(partition, std::string(100000, '\xEE'));

    const run_result refused = run(PACKER, {dir / "fw.bin", partition});
    EXPECT_EQ(refused.status, FAILED);
    EXPECT_EQ(refused.out, "device is a partition: " + partition + "\n");
    EXPECT_EQ(read_file(partition).substr(0, 100000), std::string(100000, '\xEE'));

    const run_result asked = run(PACKER, {"--any-device", dir / "fw.bin", partition});
    EXPECT_EQ(asked.status, 0) << asked.out;
    EXPECT_EQ(run(CHECKER, {partition, dir / "fw.bin"}).status, 0);
    const run_result whole = run(PACKER, {dir / "fw.bin", disk.path()});
    EXPECT_EQ(whole.status, 0) << whole.out;
    EXPECT_EQ(run(CHECKER, {disk.path(), dir / "fw.bin"}).status, 0);
    EXPECT_FALSE(fs::exists(partition));
}

// A device of 4096-byte logical blocks whose length is not a whole number
// of them: its last partial block cannot be read directly, so an image
// that would end in it is refused as too large for the device, unwritten;
// one that ends before it is flashed and checked in 4096-byte blocks; and
// the check of one that reaches into it (written by a plain copy) says the
// image is cut short, never that the device cannot be read.
TEST(Flash, LastBlockThatIsNotWholeIsNoPlaceForAnImage) {
    SKIP_WITHOUT(why_no_loop_devices());
    const scratch_dir dir;
    write_file(dir / "card", "");
    fs::resize_file(dir / "card", MIB + 1024);
    const loop_device device{dir / "card", {"--sector-size", "4096"}};
    write_file(dir / "fits.bin", patterned_bytes(1000000));
    write_file(dir / "reaches.bin", patterned_bytes(MIB));  // an image of MIB + 16 bytes
    ASSERT_EQ(run(PACKER, {dir / "fits.bin", device.path()}).status, 0);

    const run_result refused = run(PACKER, {dir / "reaches.bin", device.path()});
    EXPECT_EQ(refused.status, FAILED);
    EXPECT_EQ(refused.out, "device too small: " + device.path() + "\n");
    const run_result kept = run(CHECKER, {device.path(), dir / "fits.bin"});
    EXPECT_EQ(kept.status, 0) << kept.out;

    ASSERT_EQ(run(PACKER, {dir / "reaches.bin", dir / "reaches.img"}).status, 0);
    // Into the file behind the device: the device takes no write in its
    // last partial block.
    const std::string image = read_file(dir / "reaches.img");
    std::fstream{dir / "card", std::ios::binary | std::ios::in | std::ios::out}.write(
        image.data(), static_cast<std::streamsize>(image.size()));
    const run_result cut_short = run(CHECKER, {device.path()});
    EXPECT_EQ(cut_short.status, FAILED);
    EXPECT_EQ(cut_short.out, sectorinfo_report(2048, MIB) +
                                 "length does not match sector count: " + device.path() + "\n");
}

// A signal while a flash still reads its input, waiting on a FIFO whose
// writer stalls, ends the run in one line and status -1 before anything is
// written: the card keeps its old image.
TEST(Flash, SignalWhileReadingTheInputLeavesTheCardAsItWas) {
    SKIP_WITHOUT(why_no_loop_devices());
    const device_with_an_older_image card{patterned_bytes(200000)};
    const std::string& device = card.device.path();
    const scratch_dir& dir = card.dir;

    for (const std::string signal : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(signal);
        // A FIFO for each run: a stalled writer of the last one may still
        // hold its FIFO.
        make_fifo(dir / signal);
        const std::string stalls = "exec 3>'" + dir / signal + "'; head -c 200000 /dev/zero >&3";

        const run_result result =
            run_interrupted(signal, false, stalls, PACKER, {dir / signal, device});

        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "interrupted: " + device + "\n");
        const run_result old = run(CHECKER, {device, dir / "old.bin"});
        EXPECT_EQ(old.status, 0) << old.out;
    }
}

// A flash that fails for a reason that can be known before writing (an
// image given for the binary, an input too large, from a file or a pipe, or
// unreadable part-way; a device too small for the image) says so and leaves
// the device as it was: by strace, nothing written to it and no flush.
TEST(Flash, FailureKnownBeforeWritingLeavesTheDeviceUnwritten) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_strace());
    const device_with_an_older_image card{patterned_bytes(200000)};
    const std::string& device = card.device.path();
    const scratch_dir& dir = card.dir;
    write_file(dir / "big.bin", "");
    fs::resize_file(dir / "big.bin", 40000000);  // the ELF, or a disk dump, given by mistake
    write_file(dir / "new.img", expected_image(patterned_bytes(1000)));  // the operands swapped
    // Padded to the device's 2048 sectors, the image is one sector more.
    write_file(dir / "one-sector-over.bin", patterned_bytes(MIB - 100));
    const std::string writes_and_flushes =
        "trace=write,pwrite64,writev,pwritev,fsync,fdatasync,sync_file_range";

    struct doomed_flash {
        std::string what;
        std::vector<std::string> strace_options;
        std::vector<std::string> command;
        std::string message;
    };
    const std::vector<doomed_flash> flashes = {
        {"an input too large",
         {},
         {PACKER, dir / "big.bin", device},
         "file too large: " + dir / "big.bin"},
        {"the same bytes from a pipe",
         {"-f"},
         {"sh", "-c", R"(cat "$1" | "$0" /dev/stdin "$2")", PACKER, dir / "big.bin", device},
         "file too large: /dev/stdin"},
        {"a read that fails part-way",
         // The input's second read, counted among the calls on the two
         // files only: how many the device's description takes varies.
         {"-P", dir / "new.bin", "-P", device, "-e", "inject=read:error=EIO:when=2"},
         {PACKER, dir / "new.bin", device},
         "can't read file: " + dir / "new.bin"},
        {"an image given for the binary",
         {},
         {PACKER, dir / "new.img", device},
         "input is already an image: " + dir / "new.img"},
        {"a device one sector too small",
         {},
         {PACKER, dir / "one-sector-over.bin", device},
         "device too small: " + device},
    };
    for (const doomed_flash& flash : flashes) {
        SCOPED_TRACE(flash.what);
        std::vector<std::string> options = {"-y", "-o", dir / "trace", "-e",
                                            writes_and_flushes + ",read"};
        options.insert(options.end(), flash.strace_options.begin(), flash.strace_options.end());

        const run_result result = run_under_strace(options, flash.command);

        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, flash.message + "\n");
        const std::string trace = read_file(dir / "trace");
        EXPECT_EQ(trace.find("<" + device + ">"), std::string::npos) << trace;
        const run_result old = run(CHECKER, {device, dir / "old.bin"});
        EXPECT_EQ(old.status, 0) << old.out;
    }
}

// A flash holds the whole image in memory, as much as the image needs: a
// small image flashes under a small limit, and where the system gives too
// little, it says so, and the card keeps its old image. The address-space
// limit is below the large image's 30 MB and above what a pack into a file
// needs.
TEST(Flash, NoMemoryForTheImageLeavesTheCardAsItWas) {
    SKIP_WITHOUT(why_no_loop_devices());
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
    if (runs_under_wrapper()) {
        GTEST_SKIP() << "qemu or valgrind needs more address space than the limit";
    }
    const loop_device device{32 * MIB, 0};
    const scratch_dir dir;
    write_file(dir / "small.bin", patterned_bytes(1000));
    write_file(dir / "large.bin", patterned_bytes(30000000));
    const auto limited = [&](const std::string& input, const std::string& output) {
        return run_words(
            {"sh", "-c", R"(ulimit -v 16384 && exec "$@")", "sh", PACKER, dir / input, output});
    };

    const run_result small = limited("small.bin", device.path());
    const run_result large = limited("large.bin", device.path());
    const run_result packed = limited("large.bin", dir / "large.img");

    EXPECT_EQ(small.status, 0) << small.out;
    EXPECT_EQ(large.status, FAILED);
    EXPECT_EQ(large.out, "can't read file: " + dir / "large.bin" + "\n");
    const run_result kept = run(CHECKER, {device.path(), dir / "small.bin"});
    EXPECT_EQ(kept.status, 0) << kept.out;
    EXPECT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(read_file(dir / "large.img"), expected_image(patterned_bytes(30000000)));
}

// Started with standard input, output and error closed, a flash that fails
// for a reason known beforehand, and a check of the card, leave the card
// as it was: the card is never the descriptor a message is written to.
TEST(Flash, ClosedStandardStreamsLeaveTheCardAsItWas) {
    SKIP_WITHOUT(why_no_loop_devices());
    if (runs_under_wrapper()) {
        GTEST_SKIP() << "qemu or valgrind runs in the command's process and takes the closed "
                        "descriptors itself";
    }
    const device_with_an_older_image card{patterned_bytes(200000)};
    const std::string& device = card.device.path();
    const scratch_dir& dir = card.dir;
    write_file(dir / "big.bin", "");
    fs::resize_file(dir / "big.bin", 40000000);
    write_file(dir / "one-sector-over.bin", patterned_bytes(MIB - 100));
    const std::string before = card.device.head(MIB);

    for (const std::string input : {"big.bin", "one-sector-over.bin"}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(run_with_standard_streams_closed(PACKER, {dir / input, device}), FAILED);
    }
    EXPECT_EQ(run_with_standard_streams_closed(CHECKER, {device, dir / "old.bin"}), FAILED);
    // Read from the device again: cppcheck takes head() for a pure function.
    // cppcheck-suppress knownConditionTrueFalse
    EXPECT_EQ(card.device.head(MIB), before);
}

// Started with its standard streams closed, a command opens none of its
// files, a card among them, as descriptor 0, 1 or 2, where a message would
// be written into it: by strace, every open that gives a descriptor on the
// input or the output (a new output is made in its opened folder, by a
// name relative to it) gives one past them.
TEST(Flash, NoFileTheCommandOpensTakesAStandardDescriptor) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_strace());
    const loop_device device{MIB, 0};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));

    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{PACKER, dir / "fw.bin", dir / "fw.img"},
                                               {PACKER, dir / "fw.bin", device.path()},
                                               {CHECKER, device.path(), dir / "fw.bin"}}) {
        SCOPED_TRACE(command.back());
        std::vector<std::string> closed = {"sh", "-c", R"(exec "$@" <&- >&- 2>&-)", "sh"};
        closed.insert(closed.end(), command.begin(), command.end());

        (void)run_under_strace({"-f", "-y", "-o", dir / "opens", "-e", "trace=open,openat"},
                               closed);

        unsigned opens = 0;
        for (const traced_call& call : read_strace_log(read_file(dir / "opens"))) {
            const bool on_a_file =
                std::any_of(command.begin() + 1, command.end(), [&call](const std::string& path) {
                    return call.result.find(std::string{"<"} + path + ">") != std::string::npos;
                });
            if (on_a_file) {
                ++opens;
                EXPECT_GT(std::stoi(call.result), 2) << call.arguments;
            }
        }
        EXPECT_GE(opens, 2U);
    }
}

// An input too large from a FIFO onto a card is refused in the read that
// crosses the bound, within the room held for it: the card is not touched.
TEST(Flash, InputTooLargeFromAFifoLeavesTheCardUntouched) {
    SKIP_WITHOUT(why_no_loop_devices());
    const device_with_an_older_image card{patterned_bytes(200000)};
    const std::string& device = card.device.path();
    const scratch_dir& dir = card.dir;
    make_fifo(dir / "in.fifo");
    // Whole chunks, one sector past the largest payload.
    const std::string writer =
        R"(head -c 33554432 /dev/zero > "$1" 2>/dev/null & shift; "$@"; status=$?; wait; exit $status)";
    std::vector<std::string> words = {"sh", "-c", writer, "sh", dir / "in.fifo"};
    const std::vector<std::string> packer = command_words(PACKER, {dir / "in.fifo", device});
    words.insert(words.end(), packer.begin(), packer.end());

    const run_result result = run_words(words);

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "file too large: " + dir / "in.fifo" + "\n");
    const run_result old = run(CHECKER, {device, dir / "old.bin"});
    EXPECT_EQ(old.status, 0) << old.out;
}

// --image flashes a finished image with every step of a flash: the card
// then holds it, the same image to the checker. What is no whole image is
// refused before the card is opened, and the card keeps its old image.
TEST(Flash, ImageGivenWholeIsFlashedAndABadOneLeavesTheCardAsItWas) {
    SKIP_WITHOUT(why_no_loop_devices());
    const device_with_an_older_image older{patterned_bytes(70000)};
    const scratch_dir& dir = older.dir;
    const std::string image = expected_image(patterned_bytes(70000));
    const std::string before = older.device.head(MIB);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {dir / "new.bin", "not an image: "},
        {dir / "cut-short.img", "length does not match sector count: "},
        {dir / "too-long.img", "length does not match sector count: "},
    };
    write_file(dir / "cut-short.img", image.substr(0, image.size() - 1));
    write_file(dir / "too-long.img", image + '\0');
    write_file(dir / "new.img", image);
    for (const auto& [input, message] : refused) {
        SCOPED_TRACE(input);
        const run_result result = run(PACKER, {"--image", input, older.device.path()});
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, message + input + "\n");
    }
    // cppcheck-suppress knownConditionTrueFalse
    EXPECT_TRUE(older.device.head(MIB) == before);

    const run_result flashed = run(PACKER, {"--image", dir / "new.img", older.device.path()});
    const run_result checked = run(CHECKER, {older.device.path(), dir / "new.img"});

    EXPECT_EQ(flashed.status, 0) << flashed.out;
    EXPECT_EQ(flashed.out, "");
    EXPECT_EQ(older.device.head(image.size()), image);
    EXPECT_EQ(checked.status, 0) << checked.out;
}

}  // namespace

// Flash and verify on real block devices: loop devices over sparse files in
// a scratch folder, made with losetup. Needs root and /dev/loop-control;
// elsewhere each test says in one line why it is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command_runner.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* PACKER = SECTORPACK_PATH;
constexpr const char* CHECKER = SECTORINFO_PATH;
constexpr std::uintmax_t MIB = std::uintmax_t{1} << 20;

// Why loop devices cannot be made here, or "" when they can.
std::string why_no_loop_devices() {
    if (commands_run_on_windows()) {
        return "Windows has no block devices that a file name opens";
    }
    if (geteuid() != 0) {
        return "making a loop device needs root";
    }
    if (!fs::exists("/dev/loop-control")) {
        return "no /dev/loop-control";
    }
    if (const run_result free = run_words({"losetup", "--find"}); free.status != 0) {
        return "losetup finds no free loop device: " + free.err;
    }
    return "";
}

// A loop device over a sparse file of `size` bytes whose first `fill`
// bytes are 0xEE, standing in for a card's old contents.
class loop_device {
public:
    loop_device(std::uintmax_t size, std::size_t fill) {
        write_file(dir_ / "backing", std::string(fill, '\xEE'));
        fs::resize_file(dir_ / "backing", size);
        const run_result attached = run_words({"losetup", "--find", "--show", dir_ / "backing"});
        if (attached.status != 0) {
            throw std::runtime_error("losetup failed: " + attached.err);
        }
        path_ = attached.out.substr(0, attached.out.find('\n'));
    }
    ~loop_device() { (void)run_words({"losetup", "--detach", path_}); }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    loop_device(loop_device&&) = delete;
    loop_device& operator=(loop_device&&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    // The file behind the device: what a card holds, changed behind the
    // device's back.
    [[nodiscard]] std::string backing() const { return dir_ / "backing"; }

    // The device's first `size` bytes.
    [[nodiscard]] std::string head(std::size_t size) const {
        std::ifstream device{path_, std::ios::binary};
        std::string bytes(size, '\0');
        device.read(bytes.data(), static_cast<std::streamsize>(size));
        return bytes.substr(0, static_cast<std::size_t>(device.gcount()));
    }

private:
    scratch_dir dir_;
    std::string path_;
};

#define SKIP_WITHOUT_LOOP_DEVICES()                                    \
    if (const std::string why = why_no_loop_devices(); !why.empty()) { \
        GTEST_SKIP() << why;                                           \
    }

TEST(Flash, ImageLandsAtTheDeviceStartAndTheRestIsLeftAlone) {
    SKIP_WITHOUT_LOOP_DEVICES();
    const loop_device device{MIB, 100000};
    const scratch_dir dir;
    const std::string bin = patterned_bytes(70000);
    write_file(dir / "fw.bin", bin);

    const run_result result = run(PACKER, {dir / "fw.bin", device.path()});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    const std::string image = expected_image(bin);
    const std::string head = device.head(100000);
    EXPECT_EQ(head.substr(0, image.size()), image);
    EXPECT_EQ(head.substr(image.size()), std::string(100000 - image.size(), '\xEE'));
}

TEST(Verify, FlashedDeviceIsCheckedAgainstItsBinaryByItsCount) {
    SKIP_WITHOUT_LOOP_DEVICES();
    const loop_device device{MIB, MIB};  // old contents all the way
    const scratch_dir dir;
    const std::string bin = patterned_bytes(70000);  // 137 sectors
    write_file(dir / "fw.bin", bin);
    ASSERT_EQ(run(PACKER, {dir / "fw.bin", device.path()}).status, 0);
    std::string changed = bin;
    changed[69999] ^= 1;
    write_file(dir / "changed.bin", changed);
    const std::string report = sectorinfo_report(137, 16 + (137 * 512));

    const run_result alone = run(CHECKER, {device.path()});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out, report);
    const run_result verified = run(CHECKER, {device.path(), dir / "fw.bin"});
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.out, report);
    const run_result differs = run(CHECKER, {device.path(), dir / "changed.bin"});
    EXPECT_EQ(differs.status, FAILED);
    EXPECT_EQ(differs.out, report + "payload differs from " + dir / "changed.bin" + "\n");
}

// Past every 32-bit boundary of a file offset: a card larger than 4 GiB is
// sized, flashed and checked from the card, as on any 64-bit host. A build
// with 32-bit offsets cannot even measure it.
TEST(LargeFiles, CardLargerThanFourGibIsFlashedAndChecked) {
    SKIP_WITHOUT_LOOP_DEVICES();
    const loop_device device{(std::uintmax_t{5} << 30) + MIB, 100000};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));

    const run_result flashed = run(PACKER, {dir / "fw.bin", device.path()});
    const run_result checked = run(CHECKER, {device.path(), dir / "fw.bin"});

    EXPECT_EQ(flashed.status, 0) << flashed.out;
    EXPECT_EQ(flashed.out, "");
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(checked.out, sectorinfo_report(137, 16 + (137 * 512)));
}

// An input larger than 2 GiB, from a file or a pipe, is too large, and the
// card keeps its old image: a build with 32-bit offsets cannot open the
// file, and called it unopenable.
TEST(LargeFiles, InputLargerThanTwoGibIsTooLargeAndTheCardKeepsItsImage) {
    SKIP_WITHOUT_LOOP_DEVICES();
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

TEST(Verify, CountThatRunsPastTheDeviceEndIsALengthMismatch) {
    SKIP_WITHOUT_LOOP_DEVICES();
    const loop_device device{MIB, 0};  // 2048 sectors
    const scratch_dir dir;
    std::string header = expected_image("").substr(0, 16);
    header[2] = static_cast<char>(4000 & 0xFF);
    header[3] = static_cast<char>(4000 >> 8);
    write_file(dir / "header.img", header);
    ASSERT_EQ(run_words({"dd", "if=" + dir / "header.img", "of=" + device.path(), "conv=notrunc",
                         "status=none"})
                  .status,
              0);

    const run_result result = run(CHECKER, {device.path()});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out,
              sectorinfo_report(4000, MIB) + "length does not match sector count: " + device.path() + "\n");
}

// The system calls of one run of a command, as strace logged them.
std::string traced_calls(const std::string& calls, const std::vector<std::string>& command,
                         const std::string& inject = "") {
    const scratch_dir dir;
    std::vector<std::string> options = {"-o", dir / "trace", "-e", "trace=" + calls};
    if (!inject.empty()) {
        options.insert(options.end(), {"-e", "inject=" + inject});
    }
    const run_result result = run_under_strace(options, command);
    return std::to_string(result.status) + "\n" + result.out + read_file(dir / "trace");
}

#define SKIP_WITHOUT_STRACE()                                                           \
    if (runs_under_wrapper()) {                                                         \
        GTEST_SKIP() << "strace would see the calls of the wrapper, not the command's"; \
    }

// Only the sectors of the image are read from a device: a check of a 16 GiB
// device with a small image reads as much as the image.
TEST(Verify, OnlyTheImageIsReadFromALargeDevice) {
    SKIP_WITHOUT_LOOP_DEVICES();
    SKIP_WITHOUT_STRACE();
    const loop_device device{std::uintmax_t{16} << 30, 0};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));
    ASSERT_EQ(run(PACKER, {dir / "fw.bin", device.path()}).status, 0);

    const std::string log = traced_calls("openat,read", {CHECKER, device.path()});

    std::smatch opened;
    ASSERT_TRUE(
        std::regex_search(log, opened, std::regex{"\"" + device.path() + "\", [^)]*\\) = (\\d+)"}));
    const std::regex device_read{"read\\(" + opened[1].str() + ", .*\\) = (\\d+)"};
    const std::string after_open = opened.suffix();
    std::uint64_t bytes_read = 0;
    for (std::sregex_iterator read{after_open.begin(), after_open.end(), device_read}, end;
         read != end; ++read) {
        bytes_read += std::stoull((*read)[1]);
    }
    EXPECT_EQ(bytes_read, 16 + (137 * 512));
}

// A device is flushed before the packer reports success, and a failed flush
// is a failed write; a regular file is not flushed, as cp does not.
TEST(Flash, DeviceIsFlushedAndAFailedFlushIsReported) {
    SKIP_WITHOUT_LOOP_DEVICES();
    SKIP_WITHOUT_STRACE();
    const loop_device device{MIB, 0};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));

    const std::string flushed = traced_calls("fsync", {PACKER, dir / "fw.bin", device.path()});
    EXPECT_TRUE(flushed.starts_with("0\n")) << flushed;
    EXPECT_TRUE(std::regex_search(flushed, std::regex{R"(fsync\(\d+\)\s+= 0)"})) << flushed;

    const std::string failed =
        traced_calls("fsync", {PACKER, dir / "fw.bin", device.path()}, "fsync:error=EIO");
    EXPECT_TRUE(failed.starts_with("255\ncan't write file: " + device.path() + "\n")) << failed;

    const std::string regular = traced_calls("fsync", {PACKER, dir / "fw.bin", dir / "fw.img"});
    EXPECT_EQ(regular, "0\n");
}

// Overwrites `bytes` at `offset` of the file at `path`, in place.
void overwrite(const std::string& path, std::size_t offset, const std::string& bytes) {
    std::fstream file{path, std::ios::binary | std::ios::in | std::ios::out};
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) {
        throw std::runtime_error("cannot overwrite " + path);
    }
}

// While another program holds a device open, the system keeps in memory
// what was written to it after the writer has closed it. The check must
// read the device: here the card's contents change behind the device's
// back, as a card that did not keep what it was sent would show them.
TEST(Verify, DeviceHeldOpenIsReadFromTheDeviceNotFromMemory) {
    SKIP_WITHOUT_LOOP_DEVICES();
    const loop_device device{MIB, 0};
    const descriptor holder{open(device.path().c_str(), O_RDONLY)};
    ASSERT_GE(holder.get(), 0);
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));
    ASSERT_EQ(run(PACKER, {dir / "fw.bin", device.path()}).status, 0);
    ASSERT_EQ(run(CHECKER, {device.path(), dir / "fw.bin"}).status, 0);

    overwrite(device.backing(), 16 + 1000, "\x7F");
    const run_result changed = run(CHECKER, {device.path(), dir / "fw.bin"});
    EXPECT_EQ(changed.status, FAILED);
    EXPECT_EQ(changed.out,
              sectorinfo_report(137, 16 + (137 * 512)) + "payload differs from " + dir / "fw.bin" + "\n");

    overwrite(device.backing(), 0, std::string(2, '\0'));
    const run_result spoiled = run(CHECKER, {device.path()});
    EXPECT_EQ(spoiled.status, FAILED);
    EXPECT_EQ(spoiled.out, "not an image: " + device.path() + "\n");
}

// A device with a mounted file system is refused before anything is
// written to it: the file system stays whole.
TEST(Flash, DeviceWithAMountedFileSystemIsRefusedUntouched) {
    SKIP_WITHOUT_LOOP_DEVICES();
    if (run_words({"sh", "-c", "command -v mkfs.ext4 && command -v fsck.ext4"}).status != 0) {
        GTEST_SKIP() << "mkfs.ext4 and fsck.ext4 are not installed (Debian: e2fsprogs)";
    }
    const loop_device device{8 * MIB, 0};
    const scratch_dir dir;
    ASSERT_EQ(run_words({"mkfs.ext4", "-q", device.path()}).status, 0);
    fs::create_directory(dir / "mnt");
    ASSERT_EQ(run_words({"mount", device.path(), dir / "mnt"}).status, 0);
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
    const run_result unmounted = run_words({"umount", dir / "mnt"});
    const run_result checked = run_words({"fsck.ext4", "-n", device.path()});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, "device is in use: " + device.path() + "\n");
    EXPECT_EQ(result.err, "");
    // The one write is the message, to standard output.
    EXPECT_TRUE(writes == "not traced" ||
                std::regex_match(writes, std::regex{"write\\(1, [^\n]*\n"}))
        << writes;
    EXPECT_EQ(kept, "a file on the card");
    EXPECT_EQ(unmounted.status, 0) << unmounted.err;
    EXPECT_EQ(checked.status, 0) << checked.out;
}

// A card that is not there has no device node. The packer makes no file in
// its place, which would take the image and report success; /dev/shm, the
// one folder under /dev meant for files, takes a new image as any folder.
TEST(Flash, MissingDeviceNodeIsNotMadeAFile) {
    SKIP_WITHOUT_LOOP_DEVICES();
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));
    const std::string tag = std::to_string(getpid());
    const std::string folder = "/dev/sectorpack-test-" + tag;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    const std::string in_dev = "/dev/sectorpack-test-" + tag + "-sdz";
    const std::string below_dev = folder + "/by-id-usb-card";
    const std::string through_dots = folder + "/../sdz-" + tag;
    for (const std::string& missing : {in_dev, below_dev, through_dots}) {
        SCOPED_TRACE(missing);
        const run_result result = run(PACKER, {dir / "fw.bin", missing});
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "can't open file: " + missing + "\n");
        EXPECT_FALSE(fs::exists(missing));
    }
    fs::remove(folder);

    // /dev/shm takes files only where it is a file system of its own, as
    // on every Linux; a chroot whose /dev was bound without its submounts
    // has it as a folder of the devices' file system, and rightly refuses.
    struct stat devices {};
    struct stat shm {};
    if (stat("/dev", &devices) != 0 || stat("/dev/shm", &shm) != 0 ||
        devices.st_dev == shm.st_dev) {
        GTEST_SKIP() << "/dev/shm is not a file system of its own here";
    }
    const std::string in_shm = "/dev/shm/sectorpack-test-" + tag + ".img";
    EXPECT_EQ(run(PACKER, {dir / "fw.bin", in_shm}).status, 0);
    EXPECT_EQ(read_file(in_shm), expected_image(patterned_bytes(1000)));
    fs::remove(in_shm);
}

// What a system call traced with -y -xx did to the device, in order.
struct device_call {
    std::string name;     // write, lseek or fsync
    std::string leading;  // a write's first two bytes, as strace shows them
    std::uint64_t size;   // a write's length, or where an lseek went
};

// A pattern for `text` as strace -xx shows it, paths included: every byte as
// \xHH.
std::string strace_hex_pattern(const std::string& text) {
    constexpr const char* DIGITS = "0123456789abcdef";
    std::string pattern;
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        pattern += std::string{R"(\\x)"} + DIGITS[byte >> 4] + DIGITS[byte & 0xF];
    }
    return pattern;
}

std::vector<device_call> calls_on(const std::string& device, const std::string& log) {
    const std::regex call{
        "(write|lseek|fsync)\\(\\d+<" + strace_hex_pattern(device) +
        R"(>(?:, \"((?:\\x[0-9a-f]{2}){0,2})\"(?:\.\.\.)?)?(?:, \d+)?(?:, SEEK_SET)?\) += (\d+))"};
    std::vector<device_call> calls;
    for (std::sregex_iterator at{log.begin(), log.end(), call}, end; at != end; ++at) {
        calls.push_back({(*at)[1], (*at)[2], std::stoull((*at)[3])});
    }
    return calls;
}

// A 1 MiB device that holds an older image, of old.bin, to be flashed over
// with new.bin, both in `dir`.
struct device_with_an_older_image {
    explicit device_with_an_older_image(const std::string& new_bin) {
        write_file(dir / "old.bin", patterned_bytes(300000));
        write_file(dir / "new.bin", new_bin);
        if (run(PACKER, {dir / "old.bin", device.path()}).status != 0) {
            throw std::runtime_error("cannot flash the older image");
        }
    }

    loop_device device{MIB, 0};
    scratch_dir dir;
};

// A flash is written in the order that a power loss at any moment, with any
// of the writes not yet flushed lost, leaves the old image whole, no valid
// header, or the new image whole: the old header is made invalid and flushed
// before anything else lands, and the valid header is written only over
// flushed data, as the last write, and flushed.
TEST(Flash, ValidHeaderIsWrittenOnlyOverFlushedData) {
    SKIP_WITHOUT_LOOP_DEVICES();
    SKIP_WITHOUT_STRACE();
    const device_with_an_older_image card{patterned_bytes(200000)};
    const loop_device& device = card.device;
    const scratch_dir& dir = card.dir;

    const run_result traced = run_under_strace(
        {"-y", "-xx", "-s", "2", "-o", dir / "calls", "-e", "trace=write,lseek,fsync"},
        {PACKER, dir / "new.bin", device.path()});
    ASSERT_EQ(traced.status, 0) << traced.out;
    const std::vector<device_call> calls = calls_on(device.path(), read_file(dir / "calls"));
    ASSERT_FALSE(calls.empty()) << read_file(dir / "calls");

    std::uint64_t position = 0;
    bool invalidating = false;    // the old header is being overwritten
    bool invalidated = false;     // and that has been flushed
    bool unflushed = false;       // a write not yet flushed
    bool header_written = false;  // the valid header
    bool header_flushed = false;
    for (const device_call& call : calls) {
        SCOPED_TRACE(call.name + " " + call.leading + " " + std::to_string(call.size));
        if (call.name == "lseek") {
            position = call.size;
            continue;
        }
        if (call.name == "fsync") {
            invalidated = invalidated || invalidating;
            header_flushed = header_written;
            unflushed = false;
            continue;
        }
        const bool valid_header = position == 0 && call.leading == "\\x1a\\xff";
        if (valid_header) {
            EXPECT_FALSE(unflushed) << "a valid header over data not yet flushed";
            header_written = true;
        } else if (position == 0 && call.size <= 16 && !invalidated) {
            invalidating = true;
        } else {
            EXPECT_TRUE(invalidated) << "data written while the old header may still be valid";
            EXPECT_FALSE(header_written) << "data written after the valid header";
        }
        unflushed = true;
        position += call.size;
    }
    EXPECT_TRUE(header_written);
    EXPECT_TRUE(header_flushed);
    EXPECT_FALSE(unflushed);
    EXPECT_EQ(device.head(16 + (391 * 512)), expected_image(patterned_bytes(200000)));
}

// Each write and each flush of a flash onto a device that holds an older
// image fails in turn. Whatever failed, the packer says so, and the device
// holds the older image whole, no image at all, or the new image whole.
TEST(Flash, FailedWriteOrFlushLeavesTheOldImageOrNoImage) {
    SKIP_WITHOUT_LOOP_DEVICES();
    SKIP_WITHOUT_STRACE();
    const device_with_an_older_image card{std::string(200000, '\x42')};
    const loop_device& device = card.device;
    const scratch_dir& dir = card.dir;
    const std::vector<std::string> flash = {PACKER, dir / "new.bin", device.path()};
    const std::string clean = traced_calls("write,fsync", flash);
    ASSERT_TRUE(clean.starts_with("0\n")) << clean;

    for (const std::string name : {"write", "fsync"}) {
        const std::regex named{"\n" + name + "\\("};
        const auto calls = static_cast<unsigned>(std::distance(
            std::sregex_iterator{clean.begin(), clean.end(), named}, std::sregex_iterator{}));
        ASSERT_GT(calls, 0U) << clean;
        for (unsigned when = 1; when <= calls; ++when) {
            SCOPED_TRACE(name + " " + std::to_string(when));
            ASSERT_EQ(run(PACKER, {dir / "old.bin", device.path()}).status, 0);

            const std::string failed =
                traced_calls(name, flash, name + ":error=EIO:when=" + std::to_string(when));

            EXPECT_TRUE(failed.starts_with("255\ncan't write file: " + device.path() + "\n"))
                << failed;
            const bool old_whole = run(CHECKER, {device.path(), dir / "old.bin"}).status == 0;
            const bool no_image = run(CHECKER, {device.path()}).status != 0;
            const bool new_whole = run(CHECKER, {device.path(), dir / "new.bin"}).status == 0;
            EXPECT_TRUE(old_whole || no_image || new_whole);
        }
    }
}

// Runs `script` with sh in a mount namespace of its own, where it may mount
// over /dev without touching this machine's. $packer is the packer, $dir the
// scratch folder `dir`, $wrapper the test's wrapper, if any, and
// `pack OUTPUT` packs $dir/fw.bin into OUTPUT, then prints its status.
run_result run_with_private_mounts(const scratch_dir& dir, const std::string& script) {
    const char* wrapper = std::getenv("TEST_COMMAND_WRAPPER");
    const std::string prelude =
        "set -eu\nexport LC_ALL=C\npacker=$1 dir=$2 wrapper=$3\n"
        "pack() { status=0; $wrapper \"$packer\" \"$dir/fw.bin\" \"$1\" || status=$?; "
        "echo \"status $status\"; }\n";
    return run_words({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                      prelude + script, "sh", PACKER, dir.path().string(),
                      wrapper != nullptr ? wrapper : ""});
}

std::string why_no_private_mounts() {
    if (commands_run_on_windows()) {
        return "Windows has no /dev";
    }
    if (geteuid() != 0) {
        return "a mount namespace of the test's own needs root";
    }
    if (run_words({"unshare", "--mount", "true"}).status != 0) {
        return "unshare cannot make a mount namespace here";
    }
    return "";
}

#define SKIP_WITHOUT_PRIVATE_MOUNTS()                                    \
    if (const std::string why = why_no_private_mounts(); !why.empty()) { \
        GTEST_SKIP() << why;                                             \
    }

// What either kind of /dev must show: a regular file among the devices is
// never written or made, whatever path leads there, and the folder for
// files, the null device and standard output redirected to a file still
// take an image. $dir keeps the images that did land.
constexpr const char* AMONG_THE_DEVICES = R"(
mknod -m 666 /dev/null c 1 3
ln -s /proc/self/fd/1 /dev/stdout
mkdir -p /dev/disk /dev/shm
printf 'left by an earlier copy' >/dev/sdy
ln -s /dev/sdz "$dir/card"
pack /dev/sdy
pack "$dir/card"
pack /dev/disk/../sdw
pack /dev/shm/fw.img
cp /dev/shm/fw.img "$dir/shm.img"
pack /dev/null
$wrapper "$packer" "$dir/fw.bin" /dev/stdout >"$dir/stdout.img"
echo "status $?"
cat /dev/sdy; echo
ls -A /dev
)";

std::string refused(const std::string& path) {
    return "can't open file: " + path + "\nstatus 255\n";
}

// The transcript of AMONG_THE_DEVICES.
std::string among_the_devices_transcript(const scratch_dir& dir) {
    return refused("/dev/sdy") + refused(dir / "card") + refused("/dev/disk/../sdw") +
           "status 0\nstatus 0\nstatus 0\nleft by an earlier copy\n"
           "disk\nnull\nsdy\nshm\nstdout\n";
}

// /dev as a file system of its own, as on any running Linux: a tmpfs here,
// with another tmpfs mounted on /dev/shm, and /dev also reached through
// another mount of it, as a chroot's /dev bind-mounted and seen from outside.
TEST(Flash, RegularFileAmongTheDevicesIsNeverWrittenOrMade) {
    SKIP_WITHOUT_PRIVATE_MOUNTS();
    const scratch_dir dir;
    const std::string bin = patterned_bytes(1000);
    write_file(dir / "fw.bin", bin);

    const run_result result = run_with_private_mounts(
        dir,
        std::string{"mount -t tmpfs private-dev /dev\nmkdir /dev/shm\n"
                    "mount -t tmpfs private-shm /dev/shm\n"} +
            AMONG_THE_DEVICES +
            "mkdir \"$dir/chroot\"\nmount --bind /dev \"$dir/chroot\"\npack \"$dir/chroot/sdx\"\n"
            "ls -A /dev\n");

    EXPECT_EQ(result.out, among_the_devices_transcript(dir) + refused(dir / "chroot/sdx") +
                              "disk\nnull\nsdy\nshm\nstdout\n")
        << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "shm.img"), expected_image(bin));
    EXPECT_EQ(read_file(dir / "stdout.img"), expected_image(bin));
}

// /dev as a mere folder of the root file system, as in a bare chroot: the
// rule goes by the real path, with /dev/shm, a folder here, aside.
TEST(Flash, RegularFileAmongTheDevicesIsRefusedByPathWhereDevIsAFolder) {
    SKIP_WITHOUT_PRIVATE_MOUNTS();
    const scratch_dir dir;
    struct stat folder{};
    struct stat root{};
    if (stat(dir.path().c_str(), &folder) != 0 || stat("/", &root) != 0 ||
        folder.st_dev != root.st_dev) {
        GTEST_SKIP() << "the scratch folder is not on the root file system, so it cannot stand in "
                        "for a /dev that is a folder of it";
    }
    const std::string bin = patterned_bytes(1000);
    write_file(dir / "fw.bin", bin);
    fs::create_directory(dir / "dev");

    const run_result result = run_with_private_mounts(
        dir,
        std::string{
            "mount --bind \"$dir/dev\" /dev\n"
            "[ \"$(stat -c %d /)\" = \"$(stat -c %d /dev)\" ] && echo 'one file system'\n"} +
            AMONG_THE_DEVICES);

    EXPECT_EQ(result.out, "one file system\n" + among_the_devices_transcript(dir)) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "shm.img"), expected_image(bin));
    EXPECT_EQ(read_file(dir / "stdout.img"), expected_image(bin));
}

// The ordinal, among all read calls in a strace log taken with -y, of the
// `nth` read of the file at `path`; 0 if there is none.
unsigned ordinal_of_read(const std::string& log, const std::string& path, unsigned nth) {
    std::istringstream lines{log};
    unsigned reads = 0;
    unsigned of_path = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("read(")) {
            continue;
        }
        ++reads;
        if (line.find("<" + path + ">") != std::string::npos && ++of_path == nth) {
            return reads;
        }
    }
    return 0;
}

// A flash that fails for a reason that can be known before writing (an
// image given for the binary, an input too large, from a file or a pipe, or unreadable part-way; a
// device too small for the image) says so and leaves the device as it was: by strace, nothing
// written to it and no flush.
TEST(Flash, FailureKnownBeforeWritingLeavesTheDeviceUnwritten) {
    SKIP_WITHOUT_LOOP_DEVICES();
    SKIP_WITHOUT_STRACE();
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

    const scratch_dir probe;
    (void)run_under_strace({"-y", "-o", probe / "reads", "-e", "trace=read"},
                           {PACKER, dir / "new.bin", probe / "new.img"});
    const unsigned second_read = ordinal_of_read(read_file(probe / "reads"), dir / "new.bin", 2);
    ASSERT_GT(second_read, 0U) << read_file(probe / "reads");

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
         {"-e", "inject=read:error=EIO:when=" + std::to_string(second_read)},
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

// Started with standard input, output and error closed, a flash that fails
// for a reason known beforehand, and a check of the card, leave the card
// as it was: the card is never the descriptor a message is written to.
TEST(Flash, ClosedStandardStreamsLeaveTheCardAsItWas) {
    SKIP_WITHOUT_LOOP_DEVICES();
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
    EXPECT_EQ(card.device.head(MIB), before);
}

// One system call of a run that touched the device, by its path or by a
// descriptor open on it, as strace -y shows them.
struct call_on_device {
    std::string name;
    unsigned ordinal;  // 1 for the first call of that name in the run
};

std::vector<call_on_device> calls_touching(const std::string& device, const std::string& log) {
    static const std::regex call{R"(^(\w+)\()"};
    std::map<std::string, unsigned> seen;
    std::vector<call_on_device> calls;
    std::istringstream lines{log};
    for (std::string line; std::getline(lines, line);) {
        std::smatch named;
        // The start of the command is not a call it makes.
        if (!std::regex_search(line, named, call) || named[1] == "execve") {
            continue;
        }
        const unsigned ordinal = ++seen[named[1]];
        if (line.find("<" + device + ">") != std::string::npos ||
            line.find("\"" + device + "\"") != std::string::npos) {
            calls.push_back({named[1], ordinal});
        }
    }
    return calls;
}

// Every system call that a flash or a check makes on the device fails in
// turn (EIO, and ENOSPC for writes), the device-only ones included: the
// exclusive open, the size query, the flushes, the cache drop. Each run ends
// in one line naming the device and status -1, or in the normal result; the
// device holds the old image whole or no image, or the new image whole
// where the flash succeeded or the failed call came after its last write.
TEST(FaultSweep, EveryFailedCallOnADeviceLeavesAWholeImageOrNone) {
    SKIP_WITHOUT_LOOP_DEVICES();
    SKIP_WITHOUT_STRACE();
    const device_with_an_older_image card{patterned_bytes(200000)};
    const std::string& device = card.device.path();
    const scratch_dir& dir = card.dir;
    const std::string old_report = sectorinfo_report(586, 16 + (586 * 512));

    struct device_run {
        std::string what;
        std::vector<std::string> command;
        bool flashes;
    };
    const std::vector<device_run> runs = {
        {"flash", {PACKER, dir / "new.bin", device}, true},
        {"check", {CHECKER, device}, false},
        {"check against the binary", {CHECKER, device, dir / "old.bin"}, false},
    };
    const auto holds = [&](const std::string& bin) {
        return run(CHECKER, {device, dir / bin}).status == 0;
    };
    const auto restore_old_image = [&] {
        ASSERT_EQ(run(PACKER, {dir / "old.bin", device}).status, 0);
    };
    for (const device_run& device_run : runs) {
        SCOPED_TRACE(device_run.what);
        restore_old_image();
        (void)run_under_strace({"-y", "-o", dir / "calls"}, device_run.command);
        const std::vector<call_on_device> calls = calls_touching(device, read_file(dir / "calls"));
        ASSERT_FALSE(calls.empty()) << read_file(dir / "calls");
        std::size_t last_write = 0;
        for (std::size_t at = 0; at < calls.size(); ++at) {
            last_write = calls[at].name == "write" ? at : last_write;
        }

        for (std::size_t at = 0; at < calls.size(); ++at) {
            const call_on_device& failed = calls[at];
            for (const std::string error : {"EIO", "ENOSPC"}) {
                if (error == "ENOSPC" && failed.name != "write") {
                    continue;
                }
                SCOPED_TRACE(failed.name + " #" + std::to_string(failed.ordinal) + " failed with " +
                             error);
                restore_old_image();

                const run_result result =
                    run_under_strace({"-o", "/dev/null", "-e", "trace=" + failed.name, "-e",
                                      "inject=" + failed.name + ":error=" + error +
                                          ":when=" + std::to_string(failed.ordinal)},
                                     device_run.command);

                EXPECT_EQ(result.err, "");
                if (result.status == 0) {
                    EXPECT_EQ(result.out, device_run.flashes ? "" : old_report);
                    EXPECT_TRUE(holds(device_run.flashes ? "new.bin" : "old.bin"));
                    continue;
                }
                EXPECT_EQ(result.status, FAILED);
                EXPECT_TRUE(result.out == "can't open file: " + device + "\n" ||
                            result.out == "can't read file: " + device + "\n" ||
                            result.out == "can't write file: " + device + "\n")
                    << result.out;
                const bool after_last_write = device_run.flashes && at > last_write;
                const bool no_image = run(CHECKER, {device}).status != 0;
                EXPECT_TRUE(holds("old.bin") || (device_run.flashes && no_image) ||
                            (after_last_write && holds("new.bin")));
            }
        }
        std::cout << device_run.what << ": " << calls.size() << " calls on the device\n";
    }
}

}  // namespace

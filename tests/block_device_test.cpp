// Flash and verify on real block devices: loop devices over sparse files in
// a scratch folder, made with losetup. Needs root and /dev/loop-control;
// elsewhere each test says in one line why it is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command_runner.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr int FAILED = 255;  // -1 as the shell sees it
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

std::string fields(std::uint64_t sectors, std::uint64_t image_bytes) {
    return "sectors: " + std::to_string(sectors) + "\npayload: " + std::to_string(sectors * 512) +
           " bytes\nimage: " + std::to_string(image_bytes) + " bytes\n";
}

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
    const std::string report = fields(137, 16 + 137 * 512);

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
              fields(4000, MIB) + "length does not match sector count: " + device.path() + "\n");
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
    EXPECT_EQ(bytes_read, 16 + 137 * 512);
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

}  // namespace

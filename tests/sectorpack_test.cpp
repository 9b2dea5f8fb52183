// The packer run as a user runs it: the built binary, real files, real faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr const char* PACKER = SECTORPACK_PATH;
constexpr int FAILED = 255;  // -1 as the shell sees it
constexpr std::uint64_t LARGEST_INPUT = 33553920;

run_result pack(const std::string& input, const std::string& output) {
    return run(PACKER, {input, output});
}

void expect_failure(const run_result& result, const std::string& message) {
    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, message);
    EXPECT_EQ(result.err, "");
}

TEST(Packing, ImageIsByteExactAroundSectorAndChunkBoundaries) {
    const scratch_dir dir;
    for (const std::size_t size : {0UL, 1UL, 511UL, 512UL, 513UL, 65519UL, 65520UL, 65521UL,
                                   65535UL, 65536UL, 65537UL, 131072UL, 131073UL}) {
        SCOPED_TRACE(size);
        const std::string input = patterned_bytes(size);
        write_file(dir / "in.bin", input);

        const run_result result = pack(dir / "in.bin", dir / "out.img");

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir / "out.img"), expected_image(input));
        EXPECT_EQ(read_file(dir / "in.bin"), input);
    }
}

TEST(Packing, ExistingOutputIsReplacedWhole) {
    const scratch_dir dir;
    write_file(dir / "in.bin", "x");
    write_file(dir / "out.img", std::string(100000, '\xEE'));

    EXPECT_EQ(pack(dir / "in.bin", dir / "out.img").status, 0);
    EXPECT_EQ(read_file(dir / "out.img"), expected_image("x"));
}

TEST(Packing, LargestInputFillsTheCount) {
    const scratch_dir dir;
    { std::ofstream create{dir / "in.bin"}; }
    fs::resize_file(dir / "in.bin", LARGEST_INPUT);  // sparse: costs no disk

    EXPECT_EQ(pack(dir / "in.bin", dir / "out.img").status, 0);
    EXPECT_EQ(read_file(dir / "out.img"), expected_image(std::string(LARGEST_INPUT, '\0')));
}

TEST(Packing, InputTooLargeForTheCountIsRefused) {
    const scratch_dir dir;
    for (const std::uint64_t size : {LARGEST_INPUT + 1, std::uint64_t{10} << 30}) {
        SCOPED_TRACE(size);
        { std::ofstream create{dir / "in.bin"}; }
        fs::resize_file(dir / "in.bin", size);

        expect_failure(pack(dir / "in.bin", dir / "out.img"),
                       "file too large: " + dir / "in.bin" + "\n");
        EXPECT_EQ(fs::file_size(dir / "in.bin"), size);
        EXPECT_TRUE(fs::exists(dir / "out.img"));  // never deleted: it may be a device
    }
}

TEST(Packing, ShortReadsFromAFifoAreCopiedWhole) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no FIFO";
    }
    const scratch_dir dir;
    const std::string fifo = dir / "in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string input = patterned_bytes(70000);
    std::thread writer{[&] {
        std::ofstream stream{fifo, std::ios::binary};
        // Pieces that straddle sector and chunk boundaries, flushed apart.
        for (std::size_t at = 0; at < input.size(); at += 7001) {
            stream.write(input.data() + at, static_cast<std::streamsize>(
                                                std::min<std::size_t>(7001, input.size() - at)));
            stream.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }};

    const run_result result = pack(fifo, dir / "out.img");
    writer.join();

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir / "out.img"), expected_image(input));
}

// Any Unicode file name works, and a message shows it as typed.
TEST(Packing, UnicodePathsPackAndArePrintedAsTyped) {
    const scratch_dir dir;
    const std::string input = patterned_bytes(700);
    write_file(dir / "固件.bin", input);

    const run_result result = pack(dir / "固件.bin", dir / "镜像.img");

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir / "镜像.img"), expected_image(input));
    expect_failure(pack(dir / "缺失.bin", dir / "镜像.img"),
                   "can't open file: " + dir / "缺失.bin" + "\n");
}

TEST(Usage, WrongArgumentCountShowsTheNameAsInvokedAndTouchesNothing) {
    const scratch_dir dir;
    const std::string alias = dir / "packer-alias";
    fs::create_symlink(PACKER, alias);
    write_file(dir / "in.bin", "input");
    write_file(dir / "out.img", "old image");
    const std::vector<std::vector<std::string>> arg_lists = {
        {},
        {dir / "in.bin"},
        {dir / "in.bin", dir / "out.img", dir / "extra.img"},
    };
    for (const std::vector<std::string>& args : arg_lists) {
        SCOPED_TRACE(args.size());
        expect_failure(run(alias, args), "usage: " + name_as_invoked(alias) + " bin-file output\n");
        EXPECT_EQ(read_file(dir / "in.bin"), "input");
        EXPECT_EQ(read_file(dir / "out.img"), "old image");
        EXPECT_FALSE(fs::exists(dir / "extra.img"));
    }
}

TEST(OpenFailure, InputThatCannotBeReadLeavesTheOutputAlone) {
    const scratch_dir dir;
    fs::create_directory(dir / "folder");
    write_file(dir / "out.img", "old image");
    // A path with conversion specifiers is printed as typed, never used as a format.
    for (const std::string& input : {dir / "missing.bin", dir / "folder", dir / "100%s%n%d.bin"}) {
        SCOPED_TRACE(input);
        expect_failure(pack(input, dir / "out.img"), "can't open file: " + input + "\n");
        EXPECT_EQ(read_file(dir / "out.img"), "old image");
    }
}

TEST(OpenFailure, OutputInAMissingFolder) {
    const scratch_dir dir;
    write_file(dir / "in.bin", "input");
    const std::string output = dir / "no-such-folder/out.img";

    expect_failure(pack(dir / "in.bin", output), "can't open file: " + output + "\n");
    EXPECT_EQ(read_file(dir / "in.bin"), "input");
}

TEST(SameFile, InputNamedAgainAsOutputIsLeftAsItWas) {
    const scratch_dir dir;
    const std::string input = patterned_bytes(1000);
    write_file(dir / "in.bin", input);
    fs::create_symlink(dir / "in.bin", dir / "symbolic.img");
    fs::create_hard_link(dir / "in.bin", dir / "hard.img");
    for (const std::string& output : {dir / "in.bin", dir / "symbolic.img", dir / "hard.img"}) {
        SCOPED_TRACE(output);
        expect_failure(pack(dir / "in.bin", output),
                       "input and output are the same file: " + output + "\n");
        EXPECT_EQ(read_file(dir / "in.bin"), input);
    }
}

TEST(WriteFailure, DeviceThatRefusesWrites) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no /dev/full";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(1000));

    expect_failure(pack(dir / "in.bin", "/dev/full"), "can't write file: /dev/full\n");
}

// The count is written last, so an output that cannot seek back would carry
// a whole image with the placeholder count to its reader.
// A FIFO or a socket cannot seek back to the count, and opening a FIFO
// waits for a reader: each is refused at once, unopened, reader or none. A
// packer that opened the FIFO with no reader would hang here until the test
// is timed out.
TEST(WriteFailure, FifoOrSocketIsRefusedUnopened) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no FIFO or socket among its file names";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(1000));
    const std::string lone_fifo = dir / "lone.fifo";
    const std::string read_fifo = dir / "read.fifo";
    const std::string socket_path = dir / "out.socket";
    ASSERT_EQ(mkfifo(lone_fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(read_fifo.c_str(), 0600), 0);
    const descriptor reader{open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK)};
    ASSERT_GE(reader.get(), 0);
    const descriptor listener{socket(AF_UNIX, SOCK_STREAM, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    for (const std::string& output : {lone_fifo, read_fifo, socket_path}) {
        SCOPED_TRACE(output);
        expect_failure(pack(dir / "in.bin", output), "can't write file: " + output + "\n");
    }
    std::array<char, 16> got{};
    EXPECT_LE(read(reader.get(), got.data(), got.size()), 0);  // no writer ever came
}

TEST(WriteFailure, StandardOutputAsAPipeGetsTheMessageAlone) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no /dev/stdout";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(1000));

    expect_failure(run(PACKER, {dir / "in.bin", "/dev/stdout"}, {stdout_to::pipe, ""}),
                   "can't write file: /dev/stdout\n");
}

// Lowers the soft limit on the size of files that commands started while it
// lives may write. With SIGXFSZ ignored, a write past it writes what fits and
// then fails, as on a disk that fills at that byte.
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
            throw std::runtime_error("cannot read the file size limit");
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) {
            throw std::runtime_error("cannot lower the file size limit");
        }
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~file_size_limit() {
        (void)setrlimit(RLIMIT_FSIZE, &saved_);
        (void)std::signal(SIGXFSZ, previous_handler_);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;
    file_size_limit(file_size_limit&&) = delete;
    file_size_limit& operator=(file_size_limit&&) = delete;

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

TEST(WriteFailure, DiskThatFillsInsideThePadding) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no file size limit";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin",
               patterned_bytes(1000));  // header and data end at 1016, padding at 1040

    run_result result{};
    {
        const file_size_limit limit{1030};
        result = pack(dir / "in.bin", dir / "out.img");
    }

    expect_failure(result, "can't write file: " + dir / "out.img" + "\n");
}

TEST(ReadFailure, ErrorMidReadIsNotTakenForEndOfFile) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no /proc/self/mem";
    }
    const scratch_dir dir;
    // Opens fine; reading its first page fails, as nothing is mapped there.
    expect_failure(pack("/proc/self/mem", dir / "out.img"), "can't read file: /proc/self/mem\n");
}

}  // namespace

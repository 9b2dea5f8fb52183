// The packer run as a user runs it: the built binary, real files, real faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"
#include "strace_log.hpp"

namespace {

using namespace testing_support;
using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t LARGEST_INPUT = 33553920;

run_result pack(const std::string& input, const std::string& output) {
    return run(PACKER, {input, output});
}

// A failure: status -1, its line on standard output, and the line that
// says `why` on standard error ("" where it gives none).
void expect_failure(const run_result& result, const std::string& message, const std::string& why) {
    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, message);
    EXPECT_EQ(result.err, reason_line(why));
}

// A pack cut short leaves a file that neither the checker nor a boot ROM
// takes for an image: its first two bytes are zero until the last write,
// and the checker names the unfinished header.
void expect_no_image(const std::string& path) {
    EXPECT_EQ(read_file(path).substr(0, 2), std::string(2, '\0'));
    const run_result checked = run(CHECKER, {path});
    EXPECT_EQ(checked.status, FAILED);
    EXPECT_EQ(checked.out, "unfinished image: " + path + "\n");
}

// Chunk boundaries for any chunk of 64, 128 or 256 KiB: where the first
// chunk, which carries the header, ends, and where each later one does.
TEST(Packing, ImageIsByteExactAroundSectorAndChunkBoundaries) {
    const scratch_dir dir;
    for (const std::size_t size :
         {0UL,      1UL,      511UL,    512UL,    513UL,    65519UL,  65520UL,
          65521UL,  65535UL,  65536UL,  65537UL,  131055UL, 131056UL, 131057UL,
          131072UL, 131073UL, 262127UL, 262128UL, 262129UL, 262144UL, 262145UL}) {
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

// What the packer asks of its input and where its writes land, from its
// calls as strace logs them: "read ASKED=GOT" for each read of `input`
// that delivered bytes, then "ASKED at OFFSET" for each write to `output`.
// Reads that find the end are dropped (the C library may try twice), but
// none may ask for more than a chunk.
std::string copy_as_traced(const std::string& input, const std::string& output) {
    const scratch_dir trace;
    const run_result result = run_under_strace(
        {"-y", "-o", trace / "log", "-e", "trace=read,write,lseek"}, {PACKER, input, output});
    EXPECT_EQ(result.status, 0) << result.out;
    std::string reads;
    std::string writes;
    std::uint64_t offset = 0;
    for (const call_on_file& call : calls_on(read_file(trace / "log"), {input, output})) {
        const std::string asked = call.arguments.substr(call.arguments.rfind(", ") + 2);
        if (call.name == "read") {
            EXPECT_LE(std::stoul(asked), 65536U) << call.arguments;
            reads += call.result == "0" ? "" : "read " + asked + "=" + call.result + "\n";
        } else if (call.name == "lseek") {
            offset = std::stoull(call.arguments.substr(call.arguments.find(", ") + 2));
        } else if (call.name == "write") {
            writes += asked + " at " + std::to_string(offset) + "\n";
            offset += std::stoull(asked);
        }
    }
    return reads + writes;
}

// The unfinished header is written alone as soon as the output is open, before the copy
// reads; then the image goes out in 64 KiB units from its start, the first
// carrying the unfinished header again, and the real header goes over the unfinished header last.
// An input a byte longer than a chunk ends in the copy's second read; one of exactly two chunks is
// not padded.
TEST(Packing, CopyReadsAChunkAtATimeBehindTheMark) {
    SKIP_WITHOUT(why_no_strace());
    const scratch_dir dir;
    write_file(dir / "chunk-and-a-byte.bin", patterned_bytes(65537));
    write_file(dir / "two-chunks.bin", patterned_bytes(131072));

    EXPECT_EQ(copy_as_traced(dir / "chunk-and-a-byte.bin", dir / "out.img"),
              "read 16=16\nread 65504=65504\nread 65536=17\n"
              "16 at 0\n65536 at 0\n17 at 65536\n511 at 65553\n16 at 0\n");
    EXPECT_EQ(read_file(dir / "out.img").substr(0, 4), "\x1A\xFF\x81\x00"s);
    EXPECT_EQ(copy_as_traced(dir / "two-chunks.bin", dir / "out.img"),
              "read 16=16\nread 65504=65504\nread 65536=65536\nread 65536=16\n"
              "16 at 0\n65536 at 0\n65536 at 65536\n16 at 131072\n16 at 0\n");
    EXPECT_EQ(read_file(dir / "out.img").substr(0, 4), "\x1A\xFF\x00\x01"s);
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
    {
        std::ofstream create{dir / "in.bin"};
    }
    fs::resize_file(dir / "in.bin", LARGEST_INPUT);  // sparse: costs no disk

    EXPECT_EQ(pack(dir / "in.bin", dir / "out.img").status, 0);
    EXPECT_EQ(read_file(dir / "out.img"), expected_image(std::string(LARGEST_INPUT, '\0')));
}

// A regular file's size shows it too large before the output is touched:
// the output, maybe the last good image, keeps its bytes.
TEST(Packing, InputTooLargeForTheCountIsRefused) {
    const scratch_dir dir;
    write_file(dir / "out.img", expected_image("the last good image"));
    for (const std::uint64_t size : {LARGEST_INPUT + 1, std::uint64_t{10} << 30}) {
        SCOPED_TRACE(size);
        {
            std::ofstream create{dir / "in.bin"};
        }
        fs::resize_file(dir / "in.bin", size);

        expect_failure(pack(dir / "in.bin", dir / "out.img"),
                       "file too large: " + dir / "in.bin" + "\n",
                       std::to_string(size) + " bytes, an image holds at most 33553920");
        EXPECT_EQ(fs::file_size(dir / "in.bin"), size);
        EXPECT_EQ(read_file(dir / "out.img"), expected_image("the last good image"));
    }
}

// A pipe is never asked its size: it is refused in the read that crosses
// the bound, and the output left holds no image.
TEST(Packing, InputTooLargeFromAPipeLeavesNoImage) {
    SKIP_WITHOUT(why_no_fifos());
    const scratch_dir dir;
    std::vector<std::string> piped = {"sh", "-c", R"(head -c "$1" /dev/zero | { shift; "$@"; })",
                                      "sh", std::to_string(LARGEST_INPUT + 1)};
    const std::vector<std::string> packer = command_words(PACKER, {"/dev/stdin", dir / "out.img"});
    piped.insert(piped.end(), packer.begin(), packer.end());

    expect_failure(run_words(piped), "file too large: /dev/stdin\n",
                   "more than 33553920 bytes read, the most an image holds");
    expect_no_image(dir / "out.img");  // never deleted: it may be a device
}

TEST(Packing, ShortReadsFromAFifoAreCopiedWhole) {
    SKIP_WITHOUT(why_no_fifos());
    const scratch_dir dir;
    const std::string fifo = dir / "in.fifo";
    make_fifo(fifo);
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
                   "can't open file: " + dir / "缺失.bin" + "\n", "no such file or directory");
}

TEST(Usage, WrongArgumentCountShowsTheNameAsInvokedAndTouchesNothing) {
    const scratch_dir dir;
    const std::string alias = dir / "packer-alias";
    fs::create_symlink(PACKER, alias);
    write_file(dir / "in.bin", "input");
    write_file(dir / "out.img", "old image");
    // The words, and the fault the reason names.
    const std::vector<std::pair<std::vector<std::string>, std::string>> arg_lists = {
        {{}, "no bin-file or output given"},
        {{dir / "in.bin"}, "no output given"},
        {{"--image"}, "no image or output given"},
        {{dir / "in.bin", dir / "out.img", dir / "extra.img"},
         "3 operands: several outputs take --cards"},
        {{"--cards", dir / "in.bin"}, "no output given"},
        {{"--cards", "--as-is", "--image", dir / "in.bin", dir / "out.img"},
         "--as-is and --image cannot go together"},
    };
    for (const auto& [args, fault] : arg_lists) {
        SCOPED_TRACE(fault);
        expect_failure(run(alias, args), "usage: " + name_as_invoked(alias) + " bin-file output\n",
                       fault + "; see --help");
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
    // Windows will not open a folder to read it at all.
    const std::string folder_reason =
        commands_run_on_windows() ? "permission denied" : "is a directory";
    for (const auto& [input, why] : std::vector<std::pair<std::string, std::string>>{
             {dir / "missing.bin", "no such file or directory"},
             {dir / "folder", folder_reason},
             {dir / "100%s%n%d.bin", "no such file or directory"}}) {
        SCOPED_TRACE(input);
        expect_failure(pack(input, dir / "out.img"), "can't open file: " + input + "\n", why);
        EXPECT_EQ(read_file(dir / "out.img"), "old image");
    }
}

// No file is made where its folder is missing, nor at a path longer than
// the system takes (PATH_MAX, 4096 bytes on Linux), whose place cannot be
// worked out.
TEST(OpenFailure, OutputInAMissingFolderOrAtAPathTooLong) {
    const scratch_dir dir;
    write_file(dir / "in.bin", "input");
    for (const auto& [output, why] : std::vector<std::pair<std::string, std::string>>{
             {dir / "no-such-folder/out.img", "no such file or directory"},
             {dir / std::string(4100, 'b'),
              commands_run_on_windows() ? "no such file or directory" : "file name too long"}}) {
        SCOPED_TRACE(output.size());
        expect_failure(pack(dir / "in.bin", output), "can't open file: " + output + "\n", why);
        EXPECT_EQ(read_file(dir / "in.bin"), "input");
    }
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
                       "input and output are the same file: " + output + "\n",
                       "writing the output would destroy the input");
        EXPECT_EQ(read_file(dir / "in.bin"), input);
    }
}

// A path longer than Windows' old 260-character limit is still known for
// the input's: the check reads as long a path as the open does.
TEST(SameFile, LongPathNamedTwiceIsLeftAsItWas) {
    const scratch_dir dir;
    std::string folder = dir.path().string();
    while (folder.size() < 270) {
        folder += "/a-folder-with-a-name-long-enough";
        fs::create_directory(folder);
    }
    const std::string path = folder + "/in.bin";
    const std::string input = patterned_bytes(100000);
    write_file(path, input);

    expect_failure(pack(path, path), "input and output are the same file: " + path + "\n",
                   "writing the output would destroy the input");
    EXPECT_EQ(read_file(path), input);
}

// Windows opens a DOS device name (NUL, CON, COM1, LPT1, with any
// extension, in any folder) as that device: no image would be written, and
// success reported. Refused unopened there; elsewhere each is a file name
// like any other.
TEST(OpenFailure, DosDeviceNameIsNoOutputOnWindows) {
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(1000));
    for (const std::string name : {"nul.img", "NUL", "con.txt", "Com1.bin", "lpt9", "aux.tar.gz"}) {
        SCOPED_TRACE(name);
        const run_result result = pack(dir / "in.bin", dir / name);
        if (commands_run_on_windows()) {
            expect_failure(result, "can't open file: " + dir / name + "\n",
                           "the name is a device's: a file made there would stand in for it");
        } else {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_EQ(read_file(dir / name), expected_image(patterned_bytes(1000)));
        }
    }
}

// A device that refuses writes, and a file that takes every write and keeps
// none (procfs's), are failed writes, never a pack reported done.
TEST(WriteFailure, OutputThatDoesNotKeepTheImage) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no /dev/full or /proc";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(3000));

    expect_failure(pack(dir / "in.bin", "/dev/full"), "can't write file: /dev/full\n",
                   "no space left on device");
    expect_failure(pack(dir / "in.bin", "/proc/self/comm"), "can't write file: /proc/self/comm\n",
                   "it holds 0 bytes after the write, the image is 3088");
}

// The count is written last, so an output that cannot seek back would carry
// a whole image with the placeholder count to its reader.
// A FIFO cannot seek back to the count, and opening it waits for a reader:
// it is refused at once, unopened, reader or none, as an output that cannot
// be written. A socket cannot be opened at all. A packer that opened the
// FIFO with no reader would hang here until the test is timed out.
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

    for (const std::string& output : {lone_fifo, read_fifo}) {
        SCOPED_TRACE(output);
        expect_failure(pack(dir / "in.bin", output), "can't write file: " + output + "\n",
                       "a pipe cannot be sought back to write the header; name a file");
    }
    expect_failure(pack(dir / "in.bin", socket_path), "can't open file: " + socket_path + "\n",
                   "a socket cannot be opened as a file");
    std::array<char, 16> got{};
    EXPECT_LE(read(reader.get(), got.data(), got.size()), 0);  // no writer ever came
}

// Standard output given as the output, by name or by redirection, takes no
// message: in a pipe to a card, or in the image file, the line would be
// written where the image goes. The line goes to standard error instead.
TEST(WriteFailure, StandardOutputThatIsTheOutputGetsNoMessage) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no /dev/stdout";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(1000));
    write_file(dir / "old.img", expected_image(patterned_bytes(1000)));

    for (const std::string output : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(output);
        const run_result piped = run(PACKER, {dir / "in.bin", output}, {stdout_to::pipe, ""});

        EXPECT_EQ(piped.status, FAILED);
        EXPECT_EQ(piped.out, "");
        EXPECT_EQ(piped.err, "can't write file: " + output + "\n" +
                                 reason_line("a pipe cannot be sought back to write the header; "
                                             "name a file"));
    }
    write_file(dir / "out.img", "what the output held");  // opened as it is, not emptied
    const run_result redirected =
        run(PACKER, {dir / "old.img", dir / "out.img"}, {stdout_to::path, dir / "out.img"});

    EXPECT_EQ(redirected.status, FAILED);
    EXPECT_EQ(redirected.err, "input is already an image: " + dir / "old.img" + "\n" +
                                  reason_line("it begins as an image of this format; --as-is "
                                              "packs it as it is"));
    EXPECT_EQ(read_file(dir / "out.img"), "what the output held");
}

// Lowers the soft limit on the size of files that commands started while it
// lives may write. SIGXFSZ is left to kill them, as a shell's ulimit leaves
// it: the packer must ignore it itself, so that a write past the limit writes
// what fits and then fails, as on a disk that fills at that byte.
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
        previous_handler_ = std::signal(SIGXFSZ, SIG_DFL);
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

    expect_failure(result, "can't write file: " + dir / "out.img" + "\n", "file too large");
    expect_no_image(dir / "out.img");
}

// A read that delivers nothing ends the input, once: from a terminal,
// "abc" then Ctrl-D hands on "abc", the next Ctrl-D ends the input, and the
// run ends there, without waiting on a third; as it is or looked at.
TEST(Packing, TerminalInputEndsAtItsFirstEnd) {
    SKIP_WITHOUT(why_no_fifos());
    for (const bool as_is : {false, true}) {
        SCOPED_TRACE(as_is);
        const scratch_dir dir;
        const descriptor terminal{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
        ASSERT_GE(terminal.get(), 0);
        ASSERT_EQ(grantpt(terminal.get()), 0);
        ASSERT_EQ(unlockpt(terminal.get()), 0);
        const descriptor typed_at{open(ptsname(terminal.get()), O_RDWR | O_NOCTTY | O_CLOEXEC)};
        ASSERT_GE(typed_at.get(), 0);
        std::vector<std::string> args = {"/dev/stdin", dir / "out.img"};
        if (as_is) {
            args.insert(args.begin(), "--as-is");
        }
        const pid_t packer =
            start_words(command_words(PACKER, args), typed_at.get(), typed_at.get());
        ASSERT_GT(packer, 0);
        const std::string typed = "abc\x04\x04";
        ASSERT_EQ(write(terminal.get(), typed.data(), typed.size()),
                  static_cast<ssize_t>(typed.size()));

        EXPECT_EQ(wait_at_most(packer, 30), 0);
        EXPECT_EQ(read_file(dir / "out.img"), expected_image("abc"));
    }
}

// A terminal as the output cannot seek back to the header: refused before
// a byte is written, and the reason says so.
TEST(WriteFailure, TerminalAsOutputIsRefusedAndSaysWhy) {
    SKIP_WITHOUT(why_no_fifos());
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(1000));
    const descriptor terminal{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    ASSERT_GE(terminal.get(), 0);
    ASSERT_EQ(grantpt(terminal.get()), 0);
    ASSERT_EQ(unlockpt(terminal.get()), 0);
    const std::string typed_at = ptsname(terminal.get());

    expect_failure(pack(dir / "in.bin", typed_at), "can't write file: " + typed_at + "\n",
                   "a terminal cannot be sought back to write the header; name a file");
}

TEST(ReadFailure, ErrorMidReadIsNotTakenForEndOfFile) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no /proc/self/mem";
    }
    const scratch_dir dir;
    // Opens fine; reading its first page fails, as nothing is mapped there.
    expect_failure(pack("/proc/self/mem", dir / "out.img"), "can't read file: /proc/self/mem\n",
                   "input/output error");
}

// An input rewritten while it is packed (in place, with bytes of the same
// length, while the third read of it is held back) is a failed read,
// and the output is left unfinished, never an image of a mix of the two.
TEST(ReadFailure, InputRewrittenMidPackIsAFailedRead) {
    SKIP_WITHOUT(why_no_strace());
    if (runs_under_wrapper()) {
        GTEST_SKIP() << "strace runs the command itself";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(2000000));
    write_file(dir / "new.bin", std::string(2000000, '\x5A'));
    std::thread rewriter{[&dir] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        fs::copy_file(dir / "new.bin", dir / "in.bin", fs::copy_options::overwrite_existing);
    }};

    const run_result result =
        run_under_strace({"-o", "/dev/null", "-P", dir / "in.bin", "-e", "trace=read", "-e",
                          "inject=read:delay_enter=2000000:when=3"},
                         {PACKER, dir / "in.bin", dir / "out.img"});
    rewriter.join();

    expect_failure(result, "can't read file: " + dir / "in.bin" + "\n",
                   "it changed while it was read");
    EXPECT_EQ(run(CHECKER, {dir / "out.img"}).out, "unfinished image: " + dir / "out.img" + "\n");
}

// The packer's line for what `rule` refuses, before the path.
std::string refusal_for(const char* rule) {
    return std::string(rule) == "an image of this format" ? "input is already an image: "
                                                          : "input is not a raw binary: ";
}

// Why it refuses what `rule` finds.
std::string refusal_reason(const char* rule) {
    return "it begins as " + std::string(rule) + "; --as-is packs it as it is";
}

// A refused input creates, empties and writes nothing; one that merely
// begins like one packs byte for byte.
TEST(RefusedInput, WhatIsPlainlyNotARawBinaryIsRefusedBeforeTheOutputIsOpened) {
    const scratch_dir dir;
    for (const first_bytes_case& input : first_bytes_cases()) {
        SCOPED_TRACE(input.what);
        write_file(dir / "in.bin", input.bytes);
        write_file(dir / "old.img", "old image");

        const run_result into_old = pack(dir / "in.bin", dir / "old.img");
        const run_result into_new = pack(dir / "in.bin", dir / "new.img");

        if (input.rule != nullptr) {
            expect_failure(into_old, refusal_for(input.rule) + dir / "in.bin" + "\n",
                           refusal_reason(input.rule));
            expect_failure(into_new, refusal_for(input.rule) + dir / "in.bin" + "\n",
                           refusal_reason(input.rule));
            EXPECT_EQ(read_file(dir / "old.img"), "old image");
            EXPECT_FALSE(fs::exists(dir / "new.img"));
        } else {
            EXPECT_EQ(into_old.status, 0) << into_old.out << into_old.err;
            EXPECT_EQ(into_new.status, 0) << into_new.out << into_new.err;
            EXPECT_EQ(read_file(dir / "old.img"), expected_image(input.bytes));
            EXPECT_EQ(read_file(dir / "new.img"), expected_image(input.bytes));
        }
        EXPECT_EQ(read_file(dir / "in.bin"), input.bytes);
        fs::remove(dir / "new.img");
    }
}

// --as-is packs every input as it is, and refuses nothing else it did not.
TEST(RefusedInput, AsIsPacksAnyInputAsItIs) {
    const scratch_dir dir;
    for (const first_bytes_case& input : first_bytes_cases()) {
        SCOPED_TRACE(input.what);
        write_file(dir / "in.bin", input.bytes);

        const run_result result = run(PACKER, {"--as-is", dir / "in.bin", dir / "out.img"});

        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(dir / "out.img"), expected_image(input.bytes));
    }
    expect_failure(run(PACKER, {"--as-is", dir / "in.bin", dir / "in.bin"}),
                   "input and output are the same file: " + dir / "in.bin" + "\n",
                   "writing the output would destroy the input");
}

// Before the output is opened the packer reads ahead only as far as a rule
// still needs: given a first line and then nothing more, from a writer that
// stalls until the output appears or the packer has ended, it decides on
// that line alone. Sixteen bytes are always read; each rule's longest line
// needs all of its reach, and a near miss no more than it takes to rule out.
TEST(RefusedInput, AFirstLineIsDecidedWithoutWaitingForMore) {
    SKIP_WITHOUT(why_no_fifos());
    const scratch_dir dir;
    const std::string bom = "\xEF\xBB\xBF";
    struct first_line {
        std::string what;
        std::string bytes;  // all the writer sends before it stalls
        const char* rule;   // null for a raw binary, which packs
    };
    const std::vector<first_line> lines = {
        {"sixteen bytes of a raw binary", patterned_bytes(16), nullptr},
        {"an image's header", image_header(3), "an image of this format"},
        {"an ELF file's magic",
         std::string{"\x7F"
                     "ELF"} +
             std::string(12, '\x02'),
         "an ELF file"},
        {"the shortest HEX line", ":00000001FF\n\x01\x02\x03\x04", "Intel HEX"},
        {"the longest HEX line", std::string{":"} + std::string(520, 'A') + "\n", "Intel HEX"},
        {"the longest HEX line after a byte-order mark",
         bom + std::string{":"} + std::string(520, 'A') + "\n",
         "Intel HEX after a byte-order mark"},
        {"the longest S-record line", std::string{"S3"} + std::string(512, 'F') + "\r",
         "Motorola S-records"},
        {"the longest address line, CR LF, then bytes", "@00000000\r\n7F 45",
         "hex text after an address line"},
        {"an address line, then machine code", "@0000\n\x7F\x45\x4C\x46" + std::string(12, '\x02'),
         nullptr},
        {"HEX digits past the longest record", std::string{":"} + std::string(521, 'A'), nullptr},
        {"S-record digits past the longest record", std::string{"S3"} + std::string(513, 'F'),
         nullptr},
    };
    const std::string script = R"sh(fifo=$1 input=$2 out=$3 ended=$4; shift 4
        {
            cat "$input"
            tries=0
            until [ -e "$out" ] || [ -e "$ended" ] || [ $tries -ge 2000 ]; do
                sleep 0.01; tries=$((tries + 1))
            done
            [ $tries -lt 2000 ] || echo "the packer waited for more" >&2
        } >"$fifo" &
        "$@" "$fifo" "$out"; echo "status: $?"
        : >"$ended"; wait)sh";
    for (const first_line& line : lines) {
        SCOPED_TRACE(line.what);
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        make_fifo(dir / "in.fifo");
        write_file(dir / "line.bin", line.bytes);
        std::vector<std::string> words = {
            "sh",         "-c", script, "sh", dir / "in.fifo", dir / "line.bin", dir / "out.img",
            dir / "ended"};
        const std::vector<std::string> packer = command_words(PACKER, {});
        words.insert(words.end(), packer.begin(), packer.end());

        const run_result result = run_words(words);

        EXPECT_EQ(result.err, line.rule != nullptr ? reason_line(refusal_reason(line.rule)) : "");
        if (line.rule != nullptr) {
            EXPECT_EQ(result.out, refusal_for(line.rule) + dir / "in.fifo" + "\nstatus: 255\n");
        } else {
            EXPECT_EQ(result.out, "status: 0\n");
            EXPECT_EQ(read_file(dir / "out.img"), expected_image(line.bytes));
        }
    }
}

// Killed once it has written its first chunk (the input is longer than
// any chunk), and waiting for more input, the packer leaves a file that is
// no image.
TEST(Packing, PackKilledPartWayLeavesNoImage) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no FIFO or SIGKILL";
    }
    const scratch_dir dir;
    const std::string fifo = dir / "in.fifo";
    make_fifo(fifo);
    write_file(dir / "first.bin", patterned_bytes(300000));
    // The writer holds the FIFO open for more until the packer is killed.
    const std::string script = R"sh(
        { cat "$1"; sleep 600; } > "$2" & writer=$!
        shift 3
        "$@" & packer=$!
        tries=0
        until [ "$(stat -c %s "$out" 2>/dev/null || echo 0)" -gt 0 ] || [ $tries -ge 6000 ]; do
            sleep 0.01; tries=$((tries + 1))
        done
        kill -KILL "$packer"; wait "$packer" || echo "killed: $?"
        kill "$writer")sh";
    std::vector<std::string> words = {
        "sh", "-c", "out=$3;" + script, "sh", dir / "first.bin", fifo, dir / "out.img"};
    const std::vector<std::string> packer = command_words(PACKER, {fifo, dir / "out.img"});
    words.insert(words.end(), packer.begin(), packer.end());

    const run_result result = run_words(words);

    EXPECT_EQ(result.out, "killed: 137\n");
    EXPECT_GT(fs::file_size(dir / "out.img"), 0U);
    expect_no_image(dir / "out.img");
}

// Two packs into one file at once: the second fails at once, `can't open
// file`, without waiting, and leaves the first's image to be written whole.
// Here the first stalls, reading a FIFO, until the second has ended.
TEST(Packing, SecondPackIntoAFileBeingWrittenFailsAtOnce) {
    SKIP_WITHOUT(why_no_fifos());
    const scratch_dir dir;
    make_fifo(dir / "first.fifo");
    write_file(dir / "second.bin", patterned_bytes(300000));
    const std::string script = R"sh(fifo=$1 second=$2 out=$3; shift 3
        "$@" "$fifo" "$out" & first=$!
        exec 3>"$fifo"
        head -c 200000 /dev/zero >&3
        # Until /proc/locks shows the first run's lock on the output.
        tries=0
        until grep -q -- "FLOCK *ADVISORY *WRITE *$first " /proc/locks || [ $tries -ge 3000 ]; do
            sleep 0.01; tries=$((tries + 1))
        done
        timeout 60 "$@" "$second" "$out" 3>&-; echo "second: $?"
        exec 3>&-
        wait $first; echo "first: $?")sh";
    std::vector<std::string> words = {
        "sh", "-c", script, "sh", dir / "first.fifo", dir / "second.bin", dir / "out.img"};
    const std::vector<std::string> packer = command_words(PACKER, {});
    words.insert(words.end(), packer.begin(), packer.end());

    const run_result result = run_words(words);

    EXPECT_EQ(result.out, "can't open file: " + dir / "out.img" + "\nsecond: 255\nfirst: 0\n");
    EXPECT_EQ(read_file(dir / "out.img"), expected_image(std::string(200000, '\0')));
}

// Packing into a file, memory stays one chunk whatever the input's size.
// The packer's peak is read while it waits on a FIFO for the input's end,
// all but its last chunk and a pipe's fill already written.
TEST(Packing, MemoryStaysFlatWhateverTheInputsSize) {
    SKIP_WITHOUT(why_no_fifos());
    if (runs_under_wrapper()) {
        GTEST_SKIP() << "the wrapper's memory would be measured, not the command's";
    }
    const scratch_dir dir;
    const auto peak_kib = [&dir](std::size_t size) {
        const std::string name = std::to_string(size);
        make_fifo(dir / name);
        write_file(dir / (name + ".bin"), patterned_bytes(size));
        const std::string script = R"sh(fifo=$1 in=$2 out=$3; shift 3
            "$@" "$fifo" "$out" & packer=$!
            exec 3>"$fifo"
            cat "$in" >&3
            sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$packer/status"
            exec 3>&-
            wait $packer; echo "status: $?")sh";
        std::vector<std::string> words = {
            "sh", "-c", script, "sh", dir / name, dir / (name + ".bin"), dir / "out.img"};
        const std::vector<std::string> packer = command_words(PACKER, {});
        words.insert(words.end(), packer.begin(), packer.end());

        const run_result result = run_words(words);

        const std::size_t line_end = result.out.find('\n');
        EXPECT_EQ(result.out.substr(line_end + 1), "status: 0\n");
        EXPECT_EQ(read_file(dir / "out.img"), expected_image(patterned_bytes(size)));
        return std::stol(result.out.substr(0, line_end));
    };

    const long small = peak_kib(1 << 20);
    const long large = peak_kib(24 << 20);

    // Holding the input would add the 23 MiB more that the large one reads.
    EXPECT_LT(large - small, 2048) << small << " KiB, then " << large << " KiB";
}

// A signal while a pack waits on a FIFO whose writer stalls ends the run
// at once, in one line naming the output and status -1, and leaves the
// unfinished header: the blocked read is not taken for a read error, nor the end for
// the input's. The writer stalls after the read-ahead's 16 bytes, once the
// output holds the unfinished header, so the run is cut in the copy's first read, or
// after more than a chunk and a pipe's fill: either way the checker names
// the unfinished header. Ignored by the caller, as
// nohup leaves it, the signal changes nothing and the pack goes on to the
// input's end.
TEST(Interrupts, SignalWhileAPackWaitsLeavesTheMark) {
    SKIP_WITHOUT(why_no_fifos());
    const scratch_dir dir;
    // A FIFO for each run: a stalled writer of the last one may still hold
    // its FIFO, and with it what the pipe held.
    const auto stalls = [&dir](const std::string& fifo, int bytes) {
        make_fifo(dir / fifo);
        return "exec 3>'" + dir / fifo + "'; head -c " + std::to_string(bytes) +
               " /dev/zero >&3; for try in $(seq 1000); do [ -s '" + dir / fifo +
               ".img' ] && break; sleep 0.01; done";
    };

    for (const std::string signal : {"INT", "TERM", "HUP"}) {
        for (const int bytes : {16, 300000}) {
            SCOPED_TRACE(signal + " after " + std::to_string(bytes));
            const std::string fifo = signal + std::to_string(bytes);
            const std::string output = dir / (fifo + ".img");
            const run_result result =
                run_interrupted(signal, false, stalls(fifo, bytes), PACKER, {dir / fifo, output});

            expect_failure(result, "interrupted: " + output + "\n", "");
            expect_no_image(output);
        }
    }
    const run_result ignored = run_interrupted("INT", true, stalls("ignored", 300000), PACKER,
                                               {dir / "ignored", dir / "ignored.img"});
    EXPECT_EQ(ignored.status, 0) << ignored.out;
    EXPECT_EQ(read_file(dir / "ignored.img"), expected_image(std::string(300000, '\0')));
}

// Runs the packer with `args`, its input the file `input` through a pipe,
// named /dev/stdin.
run_result pack_from_pipe(const std::string& input, const std::vector<std::string>& args) {
    std::vector<std::string> words = {"sh", "-c", R"(input=$1; shift; cat "$input" | "$@")", "sh",
                                      input};
    const std::vector<std::string> packer = command_words(PACKER, args);
    words.insert(words.end(), packer.begin(), packer.end());
    return run_words(words);
}

// --image writes a finished image as it is, byte for byte, from a file or
// from a pipe, the empty image and the largest included.
TEST(ImageOption, FinishedImageIsWrittenAsItIs) {
    const scratch_dir dir;
    for (const std::uint64_t size : {0UL, 1000UL, LARGEST_INPUT}) {
        SCOPED_TRACE(size);
        const std::string image = expected_image(patterned_bytes(size));
        write_file(dir / "fw.img", image);

        const run_result from_file = run(PACKER, {"--image", dir / "fw.img", dir / "out.img"});

        EXPECT_EQ(from_file.status, 0) << from_file.out;
        EXPECT_EQ(from_file.out, "");
        EXPECT_EQ(read_file(dir / "out.img"), image);
        if (!commands_run_on_windows()) {
            fs::remove(dir / "out.img");
            const run_result piped =
                pack_from_pipe(dir / "fw.img", {"--image", "/dev/stdin", dir / "out.img"});
            EXPECT_EQ(piped.status, 0) << piped.out;
            EXPECT_EQ(read_file(dir / "out.img"), image);
        }
    }
}

// What is no whole image is refused with the checker's own line, before
// the output is opened: the old output keeps its bytes, whether the image
// comes from a file (its size tells) or from a pipe (held whole first).
TEST(ImageOption, WhatIsNoWholeImageLeavesTheOutputAsItWas) {
    const scratch_dir dir;
    const std::string image = expected_image(patterned_bytes(1000));
    const std::string unfinished =
        "its header is the one a pack writes first: the pack did not finish";
    struct refused_case {
        const char* name;
        std::string bytes;
        std::string message;  // before the path
        std::string file_reason;
        std::string pipe_reason;  // a pipe's length shows only as it is read
    };
    const std::vector<refused_case> cases = {
        {"a raw binary", patterned_bytes(1000), "not an image: ",
         "its first 16 bytes are no image's header", "its first 16 bytes are no image's header"},
        {"cut short", image.substr(0, 1039), "length does not match sector count: ",
         "1039 bytes, its sector count says 1040", "1039 bytes, its sector count says 1040"},
        {"a byte too long", image + '\0',
         "length does not match sector count: ", "1041 bytes, its sector count says 1040",
         "more than 1040 bytes, its sector count says 1040"},
        {"unfinished", unfinished_header() + image.substr(16), "unfinished image: ", unfinished,
         unfinished},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "in.img", c.bytes);
        write_file(dir / "out.img", "old image");
        expect_failure(run(PACKER, {"--image", dir / "in.img", dir / "out.img"}),
                       c.message + dir / "in.img" + "\n", c.file_reason);
        EXPECT_EQ(read_file(dir / "out.img"), "old image");
        if (!commands_run_on_windows()) {
            expect_failure(
                pack_from_pipe(dir / "in.img", {"--image", "/dev/stdin", dir / "out.img"}),
                c.message + "/dev/stdin\n", c.pipe_reason);
            EXPECT_EQ(read_file(dir / "out.img"), "old image");
        }
    }
}

}  // namespace

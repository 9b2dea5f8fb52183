// What both commands share on the command line: --help and --version, the
// options and where they are taken, and a standard output that must take
// every line printed, or the status says so.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

struct command_case {
    const char* name;
    const char* const& path;  // PACKER or CHECKER, defined in the runner
    const char* usage_operands;
    const char* no_operands;                   // the reason of a run given none
    const char* synopsis;                      // --help's first line after the name
    std::array<const char*, 3> more_synopses;  // the lines after it, null where fewer
};

// Windows lists no disks: its commands write files only.
constexpr auto COMMANDS = std::to_array<command_case>({
    {"sectorpack",
     PACKER,
     " bin-file output\n",
     "no bin-file or output given; see --help",
     " [--as-is] [--any-device] [--write-all] [--json] [--] bin-file output\n",
     {" --image [--any-device] [--write-all] [--json] [--] image output\n",
      " --cards [--as-is | --image] [--any-device] [--write-all] [--json] [--]\n"
      "       bin-file output...\n",
      commands_run_on_windows()
          ? nullptr
          : " --cards --wait [--now] [--count N] [--as-is | --image] [--any-device]\n"
            "       [--write-all] [--json] [--] bin-file slot...\n"}},
    {"sectorinfo",
     CHECKER,
     commands_run_on_windows() ? " image [bin-file]\n" : " image [bin-file] | --devices\n",
     "no image given; see --help",
     " [--quiet | --json] [--] image [bin-file]\n",
     {commands_run_on_windows() ? nullptr : " --devices [--json]\n", nullptr, nullptr}},
});

TEST(Options, VersionPrintsTheNameAndTheProjectVersion) {
    for (const command_case& command : COMMANDS) {
        for (const std::string option : {"--version", "-V"}) {
            SCOPED_TRACE(std::string(command.name) + " " + option);
            const run_result result = run(command.path, {option});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, std::string(command.name) + " " + SECTORPACK_VERSION + "\n");
            EXPECT_EQ(result.err, "");
        }
    }
}

// --help (-h) leads with the synopsis, options included, as invoked.
TEST(Options, HelpStartsWithTheSynopsisAsInvokedAndNamesTheManualAsShipped) {
    const scratch_dir dir;
    for (const command_case& command : COMMANDS) {
        const std::string alias = dir / (std::string(command.name) + "-alias");
        fs::create_symlink(command.path, alias);
        for (const std::string option : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(command.name) + " " + option);

            const run_result result = run(alias, {option});

            EXPECT_EQ(result.status, 0);
            const std::string invoked = name_as_invoked(alias);
            std::string synopsis = invoked;
            synopsis += command.synopsis;
            for (const char* more : command.more_synopses) {
                if (more != nullptr) {
                    synopsis += invoked;
                    synopsis += more;
                }
            }
            synopsis += invoked;
            synopsis += " -h | --help | -V | --version\n";
            EXPECT_EQ(result.out.substr(0, synopsis.size()), synopsis);
            // The manual as it is shipped: a page for man, or text in the ZIP.
            const std::string manual =
                commands_run_on_windows() ? ".1.txt, beside this program.\n" : "(1).\n";
            EXPECT_NE(result.out.find(std::string("Manual: ") + command.name + manual),
                      std::string::npos);
            // Windows has files only: no block devices, no /dev.
            if (commands_run_on_windows()) {
                EXPECT_EQ(result.out.find("block device"), std::string::npos) << result.out;
                EXPECT_EQ(result.out.find("/dev"), std::string::npos) << result.out;
            }
            EXPECT_EQ(result.out.back(), '\n');
            EXPECT_EQ(result.err, "");
        }
    }
}

// A word before "--" that begins with "-" is an option or a usage error,
// whatever the count of operands, never a file name: the usage line, then
// a reason that names the fault and points to --help. Nothing is opened.
TEST(Options, AWordThatIsNoOptionHereIsAUsageErrorNamingIt) {
    const scratch_dir dir;
    write_file(dir / "fw.bin", "x");
    const std::string fw = dir / "fw.bin";
    const std::string out = dir / "out.img";
    struct usage_case {
        std::vector<std::string> words;  // the command, then its arguments
        std::string fault;
    };
    const std::vector<usage_case> cases = {
        {{PACKER, "--bogus", out}, "unknown option --bogus"},
        {{PACKER, "--bogus", fw, out}, "unknown option --bogus"},
        {{PACKER, "-x", fw, out}, "unknown option -x"},
        {{PACKER, fw, out, "--any-device"}, "--any-device after the operands"},
        {{PACKER, "--cards", fw, out, "--write-all"}, "--write-all after the operands"},
        {{PACKER, fw, "--", out}, "-- after the operands"},
        {{PACKER, "--help", out}, "--help is given alone"},
        {{PACKER, "--version", out}, "--version is given alone"},
        {{PACKER, "-h", out}, "-h is given alone"},
        {{CHECKER, "--version", "--help"}, "--version is given alone"},
        {{CHECKER, "-V", "-h"}, "-V is given alone"},
        {{CHECKER, "--as-is", out}, "unknown option --as-is"},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.fault);
        const run_result result = run(c.words[0], {c.words.begin() + 1, c.words.end()});
        const std::string operands =
            c.words[0] == PACKER ? COMMANDS[0].usage_operands : COMMANDS[1].usage_operands;
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "usage: " + name_as_invoked(c.words[0]) + operands);
        EXPECT_EQ(result.err, reason_line(c.fault + "; see --help"));
        EXPECT_FALSE(fs::exists(out));
    }
}

// "-" alone is a file name, as every such command takes it.
TEST(Options, ADashAloneIsAFileName) {
    const run_result result = run(CHECKER, {"-"});
    EXPECT_EQ(result.out, "can't open file: -\n");
    EXPECT_EQ(result.err, reason_line("no such file or directory"));
}

// "--" ends the options, so that a file name may begin with "-", as the
// commands' own option words may.
TEST(Options, DoubleDashEndsTheOptions) {
    const scratch_dir dir;
    write_file(dir / "in.bin", "x");
    write_file(dir / "--help", "x");

    const run_result packed = run(PACKER, {"--", dir / "in.bin", dir / "out.img"});
    const run_result checked = run(CHECKER, {"--", dir / "out.img", dir / "in.bin"});
    const run_result help_packed = run(PACKER, {"--", dir / "--help", dir / "help.img"});

    EXPECT_EQ(packed.status, 0) << packed.out;
    EXPECT_EQ(read_file(dir / "out.img"), expected_image("x"));
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_EQ(help_packed.status, 0) << help_packed.out;
    EXPECT_EQ(read_file(dir / "help.img"), expected_image("x"));
    EXPECT_EQ(run(CHECKER, {"--", "--help"}).out, "can't open file: --help\n");
    EXPECT_EQ(run(CHECKER, {"--", "--as-is", dir / "out.img"}).out, "can't open file: --as-is\n");
}

// Messages end with the platform's line ending: CRLF on Windows, as its
// console programs' do.
TEST(Messages, EndWithThePlatformLineEnding) {
    for (const command_case& command : COMMANDS) {
        SCOPED_TRACE(command.name);
        // Appended piece by piece: GCC 12 at -O3 takes an insert into a
        // string sum for an overlapping copy (-Wrestrict).
        std::string usage = "usage: ";
        usage += name_as_invoked(command.path);
        usage += command.usage_operands;
        if (commands_run_on_windows()) {
            usage.pop_back();
            usage += "\r\n";
        }
        const run_result result = run(command.path, {});
        EXPECT_EQ(result.raw_out, usage);
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.err, reason_line(command.no_operands));
    }
}

// A report or a message lost on a full standard output is a failure, and
// standard error, the one place left, says so.
TEST(FullStandardOutput, ALostLineEndsInFailure) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no /dev/full";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", "x");
    write_file(dir / "in.img", expected_image("x"));
    // A failure's reason goes to standard error as ever; the lost line's
    // own follows it.
    const std::string lost =
        "can't write file: standard output\n" + reason_line("no space left on device");
    const std::string missing = reason_line("no such file or directory");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{CHECKER, dir / "in.img"}, lost},                  // the report of a good image
        {{CHECKER, dir / "in.img", dir / "in.bin"}, lost},  // the same, against its binary
        {{CHECKER, dir / "missing.img"}, missing + lost},   // a failure's message
        {{PACKER, dir / "missing.bin", dir / "out.img"}, missing + lost},
        {{PACKER, "--help"}, lost},
        {{CHECKER, "--version"}, lost},
    };
    for (const auto& [words, err] : cases) {
        SCOPED_TRACE(words.back());
        const run_result result =
            run(words[0], {words.begin() + 1, words.end()}, {stdout_to::path, "/dev/full"});
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.err, err);
    }
}

// Started with standard input, output and error closed, the commands keep
// their files off descriptors 0 to 2: an image is right, and a message
// meant for standard output never lands in the output, it just fails.
TEST(ClosedStandardStreams, NoMessageLandsInAFile) {
    if (runs_under_wrapper()) {
        GTEST_SKIP() << "Wine, qemu or valgrind runs in the command's process and takes the "
                        "closed descriptors itself";
    }
    const scratch_dir dir;
    const std::string bin = patterned_bytes(1000);
    write_file(dir / "in.bin", bin);
    write_file(dir / "in.img", expected_image(bin));

    EXPECT_EQ(run_with_standard_streams_closed(PACKER, {dir / "in.bin", dir / "out.img"}), 0);
    EXPECT_EQ(read_file(dir / "out.img"), expected_image(bin));
    EXPECT_EQ(run_with_standard_streams_closed(PACKER, {dir / "in.img", dir / "re.img"}), FAILED);
    EXPECT_FALSE(fs::exists(dir / "re.img"));
    // Its first page unreadable, it fails once the output is open.
    EXPECT_EQ(
        run_with_standard_streams_closed(PACKER, {"--as-is", "/proc/self/mem", dir / "mem.img"}),
        FAILED);
    EXPECT_EQ(read_file(dir / "mem.img").find("can't"), std::string::npos);
    // The report cannot be written: the check fails, as with a full disk.
    EXPECT_EQ(run_with_standard_streams_closed(CHECKER, {dir / "in.img", dir / "in.bin"}), FAILED);
    EXPECT_EQ(read_file(dir / "in.bin"), bin);
    EXPECT_EQ(read_file(dir / "in.img"), expected_image(bin));
}

// A path to a standard stream that was closed at start names no file,
// however it is spelled: it would read as empty, or write nowhere, and
// report success. An output already there keeps its bytes. /dev/null by
// its own name still works.
TEST(ClosedStandardStreams, PathToAClosedStreamIsNoFile) {
    if (commands_run_on_windows() || runs_under_wrapper()) {
        GTEST_SKIP() << "Windows has no such paths; qemu or valgrind takes closed descriptors";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(1000));
    const std::string old_image = expected_image(patterned_bytes(3000));
    fs::create_symlink("/dev/stdin", dir / "link-to-stdin");
    fs::create_symlink("/proc/self/fd/1", dir / "link-to-stdout");
    // Each spelling of descriptor N, N standing for its number.
    const std::vector<std::string> spellings = {"/dev/fd/N",
                                                "/dev/fd//N",
                                                "/dev/fd/./N",
                                                "/proc/self/fd/N",
                                                "/proc/self//fd/N",
                                                "/proc/self/./fd/N",
                                                "/proc/thread-self/fd/N",
                                                "/proc/$$/fd/N"};
    const auto spelled = [](std::string spelling, int descriptor) {
        spelling.back() = static_cast<char>('0' + descriptor);
        return spelling;
    };
    // The shell becomes the command, so $$ is its process.
    const auto run_closed = [](int closed, const std::string& program, const std::string& first,
                               const std::string& second) {
        std::vector<std::string> words = {
            "sh",
            "-c",
            R"(program=$1 first=$2 second=$3 closed=$4; eval "exec \"\$program\" \"$first\" \"$second\" $closed>&-")",
            "sh",
            program,
            first,
            second,
            std::to_string(closed)};
        return run_words(words);
    };

    std::vector<std::string> inputs = {"/dev/stdin", dir / "link-to-stdin"};
    std::vector<std::string> outputs = {"/dev/stdout", dir / "link-to-stdout"};
    for (const std::string& spelling : spellings) {
        inputs.push_back(spelled(spelling, 0));
        outputs.push_back(spelled(spelling, 1));
    }
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        write_file(dir / "out.img", old_image);
        const run_result packed = run_closed(0, PACKER, input, dir / "out.img");
        const run_result checked = run_closed(0, CHECKER, input, dir / "in.bin");

        EXPECT_EQ(packed.status, FAILED);
        EXPECT_TRUE(packed.out.starts_with("can't open file: ")) << packed.out;
        EXPECT_EQ(read_file(dir / "out.img"), old_image);
        EXPECT_EQ(checked.status, FAILED);
        EXPECT_TRUE(checked.out.starts_with("can't open file: ")) << checked.out;
    }
    for (const std::string& output : outputs) {
        SCOPED_TRACE(output);
        const run_result packed = run_closed(1, PACKER, dir / "in.bin", output);

        EXPECT_EQ(packed.status, FAILED);
        EXPECT_TRUE(packed.err.starts_with("can't open file: ")) << packed.err;
    }
    const run_result from_null =
        run_with_descriptor_closed(0, PACKER, {"/dev/null", dir / "null.img"});
    EXPECT_EQ(from_null.status, 0) << from_null.out;
    EXPECT_EQ(read_file(dir / "null.img"), expected_image(""));
}

// A reader gone from standard output is a failed write, said on standard
// error, not a death by SIGPIPE. The pipe's reader is closed before the
// command starts.
TEST(FullStandardOutput, PipeWithoutAReaderIsAFailedWrite) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no SIGPIPE";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", patterned_bytes(1000));
    write_file(dir / "in.img", expected_image(patterned_bytes(1000)));
    const stdout_to no_reader{stdout_to::pipe_without_reader, ""};

    const run_result checked = run(CHECKER, {dir / "in.img"}, no_reader);
    const run_result packed = run(PACKER, {dir / "missing.bin", dir / "out.img"}, no_reader);

    const std::string lost = "can't write file: standard output\n" + reason_line("broken pipe");
    EXPECT_EQ(checked.status, FAILED);
    EXPECT_EQ(checked.err, lost);
    EXPECT_EQ(packed.status, FAILED);
    EXPECT_EQ(packed.err, reason_line("no such file or directory") + lost);
}

// Nothing printed, nothing to lose: a packer that succeeds stays silent.
TEST(FullStandardOutput, ASilentSuccessStaysASuccess) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows has no /dev/full";
    }
    const scratch_dir dir;
    write_file(dir / "in.bin", "x");

    const run_result result =
        run(PACKER, {dir / "in.bin", dir / "out.img"}, {stdout_to::path, "/dev/full"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "out.img"), expected_image("x"));
}

// --as-is is an option only before the operands; after "--" it is a file
// name, and anywhere else a usage error that says what is wrong.
TEST(Options, AsIsIsAnOptionOnlyBeforeTheOperands) {
    const scratch_dir dir;
    const std::string image = expected_image(patterned_bytes(700));
    write_file(dir / "in.img", image);
    const std::string usage = "usage: " + name_as_invoked(PACKER) + " bin-file output\n";

    EXPECT_EQ(run(PACKER, {"--as-is", "--", dir / "in.img", dir / "out.img"}).status, 0);
    EXPECT_EQ(read_file(dir / "out.img"), expected_image(image));
    const std::vector<std::pair<std::vector<std::string>, std::string>> misplaced = {
        {{"--", "--as-is", dir / "in.img", dir / "out.img"},
         "3 operands: several outputs take --cards"},
        {{dir / "in.img", "--as-is", dir / "out.img"}, "--as-is after the operands"},
        {{"--as-is", dir / "in.img"}, "no output given"},
        {{"--as-is", "--as-is", dir / "in.img", dir / "out.img"}, "--as-is given twice"},
        // Each says what the input is, its own way.
        {{"--as-is", "--image", dir / "in.img", dir / "out.img"},
         "--as-is and --image cannot go together"},
        {{"--image", "--as-is", dir / "in.img", dir / "out.img"},
         "--as-is and --image cannot go together"},
    };
    for (const auto& [args, fault] : misplaced) {
        SCOPED_TRACE(fault);
        const run_result result = run(PACKER, args);
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, usage);
        EXPECT_EQ(result.err, reason_line(fault + "; see --help"));
    }
    EXPECT_EQ(run(PACKER, {"--", "--as-is", dir / "out.img"}).out, "can't open file: --as-is\n");
}

// The options for devices are taken before the operands, in any order, and
// change nothing for a file, which is written whole anyway.
TEST(Options, DeviceOptionsChangeNothingForAFile) {
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(700));
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--any-device"}, {"--write-all"}, {"--write-all", "--as-is", "--any-device", "--"}}) {
        SCOPED_TRACE(options.front() + " of " + std::to_string(options.size()));
        std::vector<std::string> args = options;
        args.insert(args.end(), {dir / "fw.bin", dir / "fw.img"});

        const run_result result = run(PACKER, args);

        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(read_file(dir / "fw.img"), expected_image(patterned_bytes(700)));
    }
}

// Each option at most once: repeated, it is a usage error that says so.
TEST(Options, RepeatedOptionIsAUsageError) {
    const scratch_dir dir;
    write_file(dir / "fw.bin", "x");
    for (const std::string option : {"--any-device", "--as-is", "--write-all", "--cards"}) {
        SCOPED_TRACE(option);
        const run_result result = run(PACKER, {option, option, dir / "fw.bin", dir / "fw.img"});

        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "usage: " + name_as_invoked(PACKER) + " bin-file output\n");
        EXPECT_EQ(result.err, reason_line(option + " given twice; see --help"));
        EXPECT_FALSE(fs::exists(dir / "fw.img"));
    }
}

}  // namespace

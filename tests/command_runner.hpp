// Runs the built commands as a user would, in scratch folders of real files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "known_bytes.hpp"

namespace testing_support {

// The commands under test, as built. Their paths are compiled into this
// library alone, so that the test programs' own objects do not depend on
// where the build is.
extern const char* const PACKER;
extern const char* const CHECKER;

// A command's failure status, -1, as the shell sees it.
constexpr int FAILED = 255;

struct run_result {
    int status;           // exit status as the shell sees it, or -1 if killed
    std::string out;      // everything written to standard output, lines ending in "\n"
    std::string err;      // everything written to standard error, lines ending in "\n"
    std::string raw_out;  // standard output as written, with the platform's line ending
};

// Whether the commands under test are Windows programs, run under Wine.
constexpr bool commands_run_on_windows() { return COMMANDS_ON_WINDOWS != 0; }

// argv[0] as a command started as `program` sees it: under Wine, the Windows
// form of the path.
std::string name_as_invoked(const std::string& program);

// Where the command's standard output goes: a file read back into `out`
// (the default), a pipe drained into `out`, a pipe whose reader is gone
// before the command starts, or a path of the test's own such as /dev/full,
// opened as it is (`out` is then empty).
struct stdout_to {
    enum : std::uint8_t { capture_file, pipe, pipe_without_reader, path } kind = capture_file;
    std::string path_name;
};

// Runs `program` with `args`, argv[0] being `program` as given. When
// TEST_COMMAND_WRAPPER is set (a space-separated command such as a memory
// checker), the program runs under it.
run_result run(const std::string& program, const std::vector<std::string>& args,
               const stdout_to& target = {});

// `program` and `args` as run() runs them: under TEST_COMMAND_WRAPPER, if set.
std::vector<std::string> command_words(const std::string& program,
                                       const std::vector<std::string>& args);

// Runs `program` with `args` as run() does, but with standard input, output
// and error closed, as a careless caller may start it; gives its status.
int run_with_standard_streams_closed(const std::string& program,
                                     const std::vector<std::string>& args);

// Runs `program` with `args` as run() does, but with the one standard
// descriptor `closed` (0, 1 or 2) closed, as a script run from cron may be.
run_result run_with_descriptor_closed(int closed, const std::string& program,
                                      const std::vector<std::string>& args);

// Runs `program` with `args` as run() does, and sends it the signal named
// `signal` (INT, TERM, HUP) once the shell command `trigger` has succeeded,
// then runs the shell command `after_signal`; both run beside it, their
// descriptors their own, and keep any they open for a second after the
// signal (a FIFO's writer that stalls). With `ignored`, the command starts
// with that signal ignored, as nohup starts it.
run_result run_interrupted(const std::string& signal, bool ignored, const std::string& trigger,
                           const std::string& program, const std::vector<std::string>& args,
                           const std::string& after_signal = ":");

// As run_interrupted's `after_signal`: waits until the command has taken the
// signal (it is no longer pending), then runs the shell command `command`.
// A command of several threads takes a signal on whichever thread the
// system picks, when that thread next runs; a card released before then
// could finish its flash before the command knew of any signal. (A command
// of one thread held in a card's write cannot take it until the write ends.)
std::string once_signal_taken(const std::string& command);

// Runs `words` as they are, words[0] being the program: no wrapper.
run_result run_words(std::vector<std::string> words, const stdout_to& target = {});

// Starts `words` as they are, words[0] being the program, with the test's
// descriptors `input` and `output` as its standard input and output, and
// the test's standard error; its process ID, or -1 when it did not start.
pid_t start_words(std::vector<std::string> words, int input, int output);

// Waits, a `seconds` at most, for the process `pid` to end: its status as
// the shell sees it, or -1 when it was killed, by then or before.
int wait_at_most(pid_t pid, int seconds);

// Whether TEST_COMMAND_WRAPPER puts the commands under another program.
bool runs_under_wrapper();

// Skips the test, saying why in one line, when `why` (what stands in its
// way, or "" for nothing) is not empty.
#define SKIP_WITHOUT(why)                                              \
    if (const std::string skip_reason = (why); !skip_reason.empty()) { \
        GTEST_SKIP() << skip_reason;                                   \
    }

}  // namespace testing_support

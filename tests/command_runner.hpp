// Runs the built commands as a user would, in scratch folders of real files.
#pragma once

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

// Runs `command` (a program and its arguments, no wrapper) under strace
// with `strace_options`, its standard output going to `target`.
// LeakSanitizer cannot run under ptrace, so a sanitized command runs
// without it there.
run_result run_under_strace(const std::vector<std::string>& strace_options,
                            const std::vector<std::string>& command, const stdout_to& target = {});

// One system call as strace logged it.
struct traced_call {
    std::string name;       // as strace names it
    std::string arguments;  // between its parentheses, as logged (with -y, paths in <>)
    std::string result;     // what it returned: a number, or "?"
    unsigned ordinal;       // 1 for the first call of that name in the log
};

// The calls of a strace log, in order; a process ID before a call (-f) is
// dropped. The one reader of strace's logs for every test.
std::vector<traced_call> read_strace_log(const std::string& log);

// A call of a strace log on one of the files a test names.
struct call_on_file {
    std::string name;
    unsigned ordinal;  // 1 for the first call of its name on those files
    std::string path;  // the one it touched
    std::string arguments;
    std::string result;
};

// The calls in `log` (strace -y) that touched one of `paths`, by naming it
// or through a descriptor open on it, in order, counted as strace -P counts
// them: other calls, whose number may vary from run to run (a device's
// description reads more of sysfs while other tests make loop devices),
// change no ordinal. The command's own start (execve) is none of them.
std::vector<call_on_file> calls_on(const std::string& log, const std::vector<std::string>& paths);

// Runs `command` (no wrapper) under strace with the `ordinal`th call
// `name` on `paths`, counted as calls_on counts them, failing with `error`
// (EIO, ENOSPC), its standard output going to `target`.
run_result run_with_call_failing(const std::vector<std::string>& command,
                                 const std::vector<std::string>& paths, const std::string& name,
                                 unsigned ordinal, const std::string& error,
                                 const stdout_to& target = {});

// Whether TEST_COMMAND_WRAPPER puts the commands under another program.
bool runs_under_wrapper();

// A fresh folder, removed with everything in it when the test ends.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    scratch_dir(scratch_dir&&) = delete;
    scratch_dir& operator=(scratch_dir&&) = delete;

    [[nodiscard]] std::string operator/(const std::string& name) const;
    [[nodiscard]] const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
};

// A file descriptor of the test's own, closed when the test ends, however it
// ends; negative when opening it failed.
class descriptor {
public:
    explicit descriptor(int number) : number_(number) {}
    ~descriptor();
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&&) = delete;
    descriptor& operator=(descriptor&&) = delete;

    [[nodiscard]] int get() const { return number_; }

private:
    int number_;
};

// Skips the test, saying why in one line, when `why` (what stands in its
// way, or "" for nothing) is not empty.
#define SKIP_WITHOUT(why)                                              \
    if (const std::string skip_reason = (why); !skip_reason.empty()) { \
        GTEST_SKIP() << skip_reason;                                   \
    }

// Why the commands cannot be given a FIFO here, or "".
std::string why_no_fifos();

// Why strace cannot see the commands' own calls here, or "": a wrapper
// (a memory checker) would run in between.
std::string why_no_strace();

// Makes a FIFO at `path`, which must not exist.
void make_fifo(const std::string& path);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// `size` bytes that vary from byte to byte, so a misplaced byte shows.
std::string patterned_bytes(std::size_t size);

// The length of a well-formed image of `sectors` sectors, as the layout
// gives it: the 16-byte header, then whole 512-byte sectors.
constexpr std::uint64_t image_length(std::uint64_t sectors) { return 16 + (sectors * 512); }

// The report sectorinfo prints of an image of `sectors` sectors that is
// `image_bytes` long, or as long as its count describes.
std::string sectorinfo_report(std::uint64_t sectors, std::uint64_t image_bytes);
std::string sectorinfo_report(std::uint64_t sectors);

// The line sectorinfo adds when the file it compared, `other`, matches.
std::string matches_line(const std::string& other);

// The image the packer must write for `input`, built from the layout as
// documented rather than from the code under test.
std::string expected_image(const std::string& input);

// "" when `json` is exactly one JSON value for which jq's `filter` holds,
// each of `arguments` given to it as $NAME, a string; else what jq says.
// A real parser reads it: the commands' JSON is never compared as text.
std::string json_verdict(const std::string& json, const std::string& filter,
                         const std::vector<std::pair<std::string, std::string>>& arguments = {});

// "" when `records` is JSON values, one a line, each line ended, whose
// array jq's `filter` holds for, each of `arguments` given to it as $NAME;
// else what jq says.
std::string json_records_verdict(
    const std::string& records, const std::string& filter,
    const std::vector<std::pair<std::string, std::string>>& arguments = {});

}  // namespace testing_support

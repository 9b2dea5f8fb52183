// Runs the commands under strace and reads what it logged: which calls
// touched the files a test names, and in what order.
#pragma once

#include <string>
#include <vector>

#include "command_runner.hpp"

namespace testing_support {

// Why strace cannot see the commands' own calls here, or "": a wrapper
// (a memory checker) would run in between.
std::string why_no_strace();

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

}  // namespace testing_support

// Commands under strace, and its logs read.
#include "strace_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::string why_no_strace() {
    return runs_under_wrapper() ? "strace would see the calls of the wrapper, not the command's"
                                : "";
}

std::vector<traced_call> read_strace_log(const std::string& log) {
    // The three groups are name, arguments and result: `123 read(3</dev/loop0>, "", 512) = -1 EIO
    // (Input/output error)` gives `read`, the text between the parentheses, and `-1`. Lines of
    // another shape, such as signals or calls logged as unfinished, do not match and are passed
    // over.
    static const std::regex line_pattern{R"(^(?:\d+ +)?(\w+)\((.*)\)\s+= (\S+))"};
    std::vector<traced_call> calls;
    std::map<std::string, unsigned> seen;  // calls so far of each name
    std::istringstream lines{log};
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, line_pattern)) {
            // A name not seen before starts at 0 in the map, so its first call gets ordinal 1.
            calls.push_back({match[1], match[2], match[3], ++seen[match[1]]});
        }
    }
    return calls;
}

run_result run_under_strace(const std::vector<std::string>& strace_options,
                            const std::vector<std::string>& command, const stdout_to& target) {
#ifdef __SANITIZE_ADDRESS__
    // Being static, this runs once per process; the variable stays set for every command started
    // afterwards.
    static const bool leaks_off = [] {
        const char* options = std::getenv("ASAN_OPTIONS");
        // Appended last because the later of two settings wins: `detect_leaks=1` becomes
        // `detect_leaks=1:detect_leaks=0`.
        const std::string without_leaks =
            (options != nullptr ? options + std::string(":") : "") + "detect_leaks=0";
        return setenv("ASAN_OPTIONS", without_leaks.c_str(), 1) == 0;
    }();
    if (!leaks_off) {
        throw std::runtime_error("cannot turn LeakSanitizer off");
    }
#endif
    std::vector<std::string> words = {"strace", "-qq"};
    words.insert(words.end(), strace_options.begin(), strace_options.end());
    // Ends strace's own options, so that nothing in `command` is taken for one.
    words.emplace_back("--");
    words.insert(words.end(), command.begin(), command.end());
    return run_words(words, target);
}

std::vector<call_on_file> calls_on(const std::string& log, const std::vector<std::string>& paths) {
    std::vector<call_on_file> calls;
    // Counts matching calls only, so the log's own ordinals are not used: an `openat` of a library
    // followed by one of the card is 2 there and 1 here.
    std::map<std::string, unsigned> seen;
    for (const traced_call& call : read_strace_log(log)) {
        // Appended, not summed: GCC 12 at -O3 takes "<" + path for an
        // overlapping copy (-Wrestrict).
        const auto touched = std::ranges::find_if(paths, [&call](const std::string& path) {
            // The closing `>` or quote keeps `/dev/loop1` from matching `/dev/loop10`.
            std::string descriptor = "<";
            descriptor += path;
            descriptor += ">";
            std::string named = "\"";
            named += path;
            named += "\"";
            return call.arguments.find(descriptor) != std::string::npos ||
                   call.arguments.find(named) != std::string::npos;
        });
        // A call that touches several of `paths` is recorded once, under the first of them in the
        // list.
        if (call.name != "execve" && touched != paths.end()) {
            calls.push_back({call.name, ++seen[call.name], *touched, call.arguments, call.result});
        }
    }
    return calls;
}

run_result run_with_call_failing(const std::vector<std::string>& command,
                                 const std::vector<std::string>& paths, const std::string& name,
                                 unsigned ordinal, const std::string& error,
                                 const stdout_to& target) {
    std::vector<std::string> options = {"-o", "/dev/null"};
    for (const std::string& path : paths) {
        options.insert(options.end(), {"-P", path});
    }
    // For `fsync`, 2 and `EIO` this is `inject=fsync:error=EIO:when=2`: the second matching call
    // fails, and those after it go through.
    options.insert(options.end(),
                   {"-e", "trace=" + name, "-e",
                    "inject=" + name + ":error=" + error + ":when=" + std::to_string(ordinal)});
    return run_under_strace(options, command, target);
}

}  // namespace testing_support

// Every system call of a run that touches its files fails once, in turn.
// A first run under strace lists the calls; then, for each call on an input,
// the output, the image or standard output, the run is repeated with
// exactly that call failing (EIO, and ENOSPC for writes), injected by
// strace. After each, the run must have ended in one of two ways:
//   - status 0 with exactly the normal result: the byte-exact image and no
//     message from the packer, the exact report from the checker;
//   - status -1 with exactly one of the command's messages, naming the file
//     the failed call touched, or, when standard output failed, the line
//     that says so on standard error; and one reason line on standard
//     error, which for a failed read or write is the system's word for the
//     error injected.
// The inputs are never changed, whatever fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"
#include "strace_log.hpp"

namespace {

using namespace testing_support;

// The calls that open, read, write, seek, stat or close a file.
constexpr const char* TRACED_CALLS =
    "trace=openat,open,read,write,lseek,newfstatat,fstat,statx,close,fsync,fdatasync";

struct sweep_case {
    const char* name;
    std::size_t bin_size;  // the binary packed, or checked against
    bool packs;            // sectorpack BIN IMAGE, else sectorinfo IMAGE [BIN]
    bool checks_binary;    // the checker is given BIN too
};

constexpr auto CASES = std::to_array<sweep_case>({
    {"pack an input of several chunks", 200000, true, false},
    {"pack an empty input", 0, true, false},
    {"check an image against its binary", 200000, false, true},
    {"check an image alone", 200000, false, false},
});

// A run of one case in a fresh folder: its files and its arguments.
class case_run {
public:
    explicit case_run(const sweep_case& c) : case_(c), bin_(patterned_bytes(c.bin_size)) {
        write_file(dir_ / "in.bin", bin_);
        write_file(stdout_path(), "");
        if (!c.packs) {
            write_file(dir_ / "in.img", expected_image(bin_));
        }
    }

    [[nodiscard]] std::vector<std::string> command_words() const {
        if (case_.packs) {
            return {PACKER, dir_ / "in.bin", dir_ / "out.img"};
        }
        if (case_.checks_binary) {
            return {CHECKER, dir_ / "in.img", dir_ / "in.bin"};
        }
        return {CHECKER, dir_ / "in.img"};
    }

    // Its files, standard output among them: a file of its own, so that
    // strace can name it.
    [[nodiscard]] std::vector<std::string> paths() const {
        return {dir_ / "in.bin", dir_ / "out.img", dir_ / "in.img", stdout_path()};
    }
    [[nodiscard]] std::string stdout_path() const { return dir_ / "stdout"; }
    [[nodiscard]] stdout_to stdout_target() const { return {stdout_to::path, stdout_path()}; }

    // The file `failed` touched, in this run's folder or any other's, by
    // its name there, or "standard output".
    [[nodiscard]] static std::string file_of(const call_on_file& failed) {
        const std::string name = std::filesystem::path(failed.path).filename().string();
        return name == "stdout" ? "standard output" : name;
    }

    // What a run that succeeds prints.
    [[nodiscard]] std::string normal_out() const {
        if (case_.packs) {
            return "";
        }
        const std::size_t sectors = (bin_.size() + 511) / 512;
        return sectorinfo_report(sectors) +
               (case_.checks_binary ? matches_line(dir_ / "in.bin") : "");
    }

    // Why `result` breaks the rules after `failed` failed with `error`
    // ("no space left on device", say), or "" if it keeps them; its
    // standard output is in its file.
    [[nodiscard]] std::string broken_rule(run_result result, const call_on_file& failed,
                                          const std::string& error) const {
        result.out = read_file(stdout_path());
        if (read_file(dir_ / "in.bin") != bin_ ||
            (!case_.packs && read_file(dir_ / "in.img") != expected_image(bin_))) {
            return "an input was changed";
        }
        if (result.status == 0) {
            if (result.out != normal_out() || !result.err.empty()) {
                return "status 0, but it printed \"" + result.out + result.err + "\"";
            }
            if (case_.packs && read_file(dir_ / "out.img") != expected_image(bin_)) {
                return "status 0, but the image is wrong";
            }
            return "";
        }
        if (result.status != FAILED) {
            return "status " + std::to_string(result.status) + " (a crash?)";
        }
        const bool moved_bytes = failed.name == "read" || failed.name == "write";
        const std::regex one_reason{moved_bytes ? "reason: " + error + "\n" : "reason: [^\n]+\n"};
        if (file_of(failed) == "standard output") {
            const std::string lost = "can't write file: standard output\n";
            return result.err.starts_with(lost) && result.out.empty() &&
                           std::regex_match(result.err.substr(lost.size()), one_reason)
                       ? ""
                       : "status -1, but standard error says \"" + result.err + "\"";
        }
        const std::string path = dir_ / file_of(failed);
        const auto names_the_file = [&](const char* message) {
            return result.out == message + path + "\n";
        };
        const auto messages =
            std::to_array({"can't open file: ", "can't read file: ", "can't write file: "});
        if (std::regex_match(result.err, one_reason) &&
            std::ranges::any_of(messages, names_the_file)) {
            return "";
        }
        return "status -1, but it printed \"" + result.out + result.err + "\"";
    }

    [[nodiscard]] std::string trace_path() const { return dir_ / "trace"; }

private:
    const sweep_case& case_;
    const std::string bin_;
    scratch_dir dir_;
};

TEST(FaultSweep, EveryFailedCallEndsInAMessageOrTheNormalResult) {
    if (commands_run_on_windows() || runs_under_wrapper()) {
        GTEST_SKIP() << "strace sees the system calls of Wine, qemu or valgrind, not the command's";
    }
    for (const sweep_case& c : CASES) {
        SCOPED_TRACE(c.name);
        std::vector<call_on_file> calls;
        {
            const case_run traced{c};
            const run_result result =
                run_under_strace({"-y", "-o", traced.trace_path(), "-e", TRACED_CALLS},
                                 traced.command_words(), traced.stdout_target());
            ASSERT_EQ(result.status, 0) << result.out << result.err;
            ASSERT_EQ(traced.broken_rule(result, {}, ""), "");
            calls = calls_on(read_file(traced.trace_path()), traced.paths());
            ASSERT_FALSE(calls.empty());
        }

        unsigned injected = 0;
        for (const call_on_file& failed : calls) {
            const std::vector<std::string> errors = failed.name == "write"
                                                        ? std::vector<std::string>{"EIO", "ENOSPC"}
                                                        : std::vector<std::string>{"EIO"};
            for (const std::string& error : errors) {
                const case_run rerun{c};
                const run_result result =
                    run_with_call_failing(rerun.command_words(), rerun.paths(), failed.name,
                                          failed.ordinal, error, rerun.stdout_target());
                ++injected;
                EXPECT_EQ(rerun.broken_rule(
                              result, failed,
                              error == "EIO" ? "input/output error" : "no space left on device"),
                          "")
                    << failed.name << " #" << failed.ordinal << " on " << case_run::file_of(failed)
                    << " failed with " << error;
            }
        }
        std::cout << c.name << ": " << calls.size() << " calls on its files, " << injected
                  << " failures injected\n";
    }
}

}  // namespace

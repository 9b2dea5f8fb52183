// The run's report: the one state a run keeps of its output, and the
// lines it prints.
#include "run_report.hpp"

#include <cstdio>

#include "json_output.hpp"
#include "platform.hpp"

namespace command_support {

namespace {

// The one state a run keeps of its output, each set once the run knows it.
// Plain flags, constant-initialised: a static initialised from stdout, which
// is no constant, would need the C++ runtime's guard.
struct run_output {
    // Failure messages go to standard error: standard output takes them
    // unless the run finds that standard output is where its image goes.
    bool messages_on_standard_error = false;
    // A progress line is on the screen, to be erased.
    bool progress_shown = false;
    // The output that an interrupted run names, while the run may still stop
    // for a signal; null before, and once the run must finish.
    const char* stops_for_signals = nullptr;
    // A run that reports as data (--json) keeps its failure for the report
    // instead of printing its line: the message, and the path it names.
    bool keeps_failure = false;
    const message* kept_failure = nullptr;
    const char* kept_path = nullptr;
};

constinit run_output output;

}  // namespace

void progress_line::show(const char* phase, const char* path, std::uint64_t done,
                         std::uint64_t total) {
    constexpr double MIB = 1024.0 * 1024.0;
    if (platform::is_terminal(stderr)) {
        (void)std::fprintf(stderr, "\r%s %s: %.1f of %.1f MiB\033[K", phase, path,
                           static_cast<double>(done) / MIB, static_cast<double>(total) / MIB);
        output.progress_shown = true;
    }
}

void progress_line::erase() {
    if (output.progress_shown) {
        (void)std::fputs("\r\033[K", stderr);
        output.progress_shown = false;
    }
}

void send_messages_to_standard_error() { output.messages_on_standard_error = true; }

void keep_failures() { output.keeps_failure = true; }

int fail(const message& failure, const char* path) {
    progress_line::erase();
    const bool interrupted = output.stops_for_signals != nullptr && platform::was_interrupted();
    const message& said = interrupted ? msg::INTERRUPTED : failure;
    const char* named = interrupted ? output.stops_for_signals : path;
    if (output.keeps_failure) {
        output.kept_failure = &said;
        output.kept_path = named;
        return STATUS_FAILED;
    }
    (void)std::fprintf(output.messages_on_standard_error ? stderr : stdout, said.format(), named);
    return STATUS_FAILED;
}

void print_kept_failure(const char* separator) {
    if (output.kept_failure != nullptr) {
        (void)std::printf("%s\"error\": ", separator);
        json_output::print_message(*output.kept_failure, output.kept_path);
    }
}

void print_kept_failure_alone() {
    if (output.kept_failure != nullptr) {
        print_kept_failure("{");
        (void)std::puts("}");
    }
}

void stop_for_signals(const char* output_path) {
    output.stops_for_signals = output_path;
    platform::catch_interrupts();
}

int stop_if_interrupted() {
    const bool stop = output.stops_for_signals != nullptr && platform::was_interrupted();
    return stop ? fail(msg::INTERRUPTED, output.stops_for_signals) : STATUS_OK;
}

void finish_whatever_comes() { output.stops_for_signals = nullptr; }

int finish(int status) {
    progress_line::erase();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // Nothing is left to report a failure of standard error to.
        (void)std::fprintf(stderr, msg::CANT_WRITE.format(), "standard output");
        return STATUS_FAILED;
    }
    return status;
}

}  // namespace command_support

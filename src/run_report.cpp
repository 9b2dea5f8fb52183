// The run's report: failure lines and kept failures, where they go, and
// the last flush of standard output.
#include "run_report.hpp"

#include <pthread.h>

#include <cerrno>
#include <cinttypes>

#include "json_output.hpp"
#include "stop_on_signal.hpp"

namespace command_support {

namespace {

// What the whole run keeps of its printing. Plain values,
// constant-initialised: a static initialised from stdout, which is no
// constant, would need the C++ runtime's guard.
struct run_output {
    // Failure messages go to standard error: standard output takes them
    // unless the run finds that standard output is where its image goes.
    bool messages_on_standard_error = false;
    // A run that reports as data (--json) keeps each failure for its
    // output's record instead of printing its line.
    bool keeps_failures = false;
    bool reports_records = false;
    // Progress on the screen to be erased: this many lines, or one line
    // redrawn in place (-1).
    int progress_lines = 0;
    // Why standard output first failed to take what was printed, kept for
    // the run's end.
    int standard_output_error = 0;
};

constinit run_output output;
constinit output_report whole_run;

pthread_mutex_t report_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t print_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t report_change = PTHREAD_COND_INITIALIZER;

// The line of `report`'s failure, or its interrupted lines, read under the
// report lock and printed after it.
struct failure_line {
    const message* failure;
    const char* path;
    const char* const* outputs;
    int output_count;
    reason why;
};

// Sends what standard output holds on its way, keeping why it failed.
int flush_standard_output() {
    const int flushed = std::fflush(stdout);
    if (flushed != 0 && output.standard_output_error == 0) {
        output.standard_output_error = errno;
    }
    return flushed;
}

// The reason goes to standard error, whatever stream takes the line: a
// caller that compares the line, as the commands' callers do, finds it as
// it always was. The line goes out first, so that the two stay in order
// where both streams go to one place (2>&1).
void print_reason_line(const reason& why) {
    if (!why.empty()) {
        (void)flush_standard_output();
        (void)std::fprintf(stderr, "reason: %s\n", why.text());
    }
}

void print_failure_line(const failure_line& line) {
    const print_lock printing;
    erase_progress();
    if (line.failure != &msg::INTERRUPTED) {
        (void)std::fprintf(messages_stream(), line.failure->format(), line.path);
        print_reason_line(line.why);
        return;
    }
    for (int each = 0; each < line.output_count; ++each) {
        (void)std::fprintf(messages_stream(), msg::INTERRUPTED.format(), line.outputs[each]);
    }
}

void print_json_reason(std::FILE* to, const reason& why) {
    json_output::print_string(to, why.empty() ? nullptr : why.text());
}

}  // namespace

output_report& whole_run_report() { return whole_run; }

report_lock::report_lock() { (void)pthread_mutex_lock(&report_mutex); }
report_lock::~report_lock() { (void)pthread_mutex_unlock(&report_mutex); }
bool wait_for_report_change(const report_lock& /*held*/, const timespec& until) {
    return pthread_cond_timedwait(&report_change, &report_mutex, &until) == 0;
}
void report_changed() { (void)pthread_cond_broadcast(&report_change); }
print_lock::print_lock() { (void)pthread_mutex_lock(&print_mutex); }
print_lock::~print_lock() { (void)pthread_mutex_unlock(&print_mutex); }

std::FILE* messages_stream() { return output.messages_on_standard_error ? stderr : stdout; }

void send_messages_to_standard_error() { output.messages_on_standard_error = true; }

void keep_failures(bool as_records) {
    output.keeps_failures = true;
    output.reports_records = as_records;
}

bool keeps_failures() { return output.keeps_failures; }
bool reports_records() { return output.reports_records; }

void erase_progress() {
    if (output.progress_lines < 0) {
        (void)std::fputs("\r\033[K", stderr);
    } else if (output.progress_lines > 0) {
        (void)std::fprintf(stderr, "\r\033[%dA\033[J", output.progress_lines);
    }
    output.progress_lines = 0;
}

void note_progress_shown(int lines) { output.progress_lines = lines; }

int fail(output_report& report, const message& failure, const char* path, const reason& why) {
    failure_line line{};
    {
        const report_lock lock;
        report.phase = nullptr;
        const bool interrupted = is_stopped_by_signal(report);
        line = {interrupted ? &msg::INTERRUPTED : &failure, interrupted ? report.outputs[0] : path,
                report.outputs, report.output_count, interrupted ? reason{} : why};
        if (output.keeps_failures || (interrupted && report.holds_interrupted_line)) {
            report.failure = line.failure;
            report.failure_path = line.path;
            report.failure_reason = line.why;
            return STATUS_FAILED;
        }
    }
    print_failure_line(line);
    return STATUS_FAILED;
}

void print_held_failure(const output_report& report) {
    failure_line line{};
    {
        const report_lock lock;
        if (output.keeps_failures || report.failure == nullptr) {
            return;
        }
        line = {report.failure, report.failure_path, report.outputs, report.output_count,
                report.failure_reason};
    }
    print_failure_line(line);
}

int fail(const message& failure, const char* path, const reason& why) {
    return fail(whole_run, failure, path, why);
}

void print_kept_failure(const char* separator) {
    if (whole_run.failure != nullptr) {
        (void)std::printf("%s\"error\": ", separator);
        json_output::print_message(stdout, *whole_run.failure, whole_run.failure_path);
        (void)std::fputs(", \"reason\": ", stdout);
        print_json_reason(stdout, whole_run.failure_reason);
    }
}

void print_kept_failure_alone() {
    if (output.reports_records) {
        const print_lock printing;
        print_result_record(nullptr, nullptr, whole_run.failure, whole_run.failure_path,
                            whole_run.failure_reason, 0);
    } else if (whole_run.failure != nullptr) {
        print_kept_failure("{");
        (void)std::puts("}");
    }
}

// Starts a result record naming `device` (and `node`, if not null), whose
// result is `result`, up to its "error".
std::FILE* start_result_record(const char* device, const char* node, const char* result) {
    std::FILE* to = messages_stream();
    (void)std::fputs(R"({"type": "result", "device": )", to);
    json_output::print_string(to, device);
    print_node_field(to, node);
    (void)std::fprintf(to, R"(, "result": "%s", "error": )", result);
    return to;
}

void print_node_field(std::FILE* to, const char* node) {
    if (node != nullptr) {
        (void)std::fputs(R"(, "node": )", to);
        json_output::print_string(to, node);
    }
}

void print_result_record(const char* device, const char* node, const message* failure,
                         const char* failure_path, const reason& why, std::uint64_t written) {
    std::FILE* to = start_result_record(device, node, failure == nullptr ? "ok" : "failed");
    if (failure == nullptr) {
        (void)std::fputs("null", to);
    } else {
        json_output::print_message(to, *failure, failure_path);
    }
    (void)std::fputs(R"(, "reason": )", to);
    print_json_reason(to, failure == nullptr ? reason{} : why);
    (void)std::fprintf(to, R"(, "written_bytes": %)" PRIu64 "}\n", written);
}

void print_skipped_record(const char* device) {
    std::FILE* to = start_result_record(device, nullptr, "skipped");
    (void)std::fputs(R"(null, "reason": null, "written_bytes": 0})"
                     "\n",
                     to);
}

int finish(int status) {
    {
        const print_lock printing;
        erase_progress();
    }
    (void)flush_standard_output();
    if (std::ferror(stdout) != 0) {
        // Nothing is left to report a failure of standard error to. A
        // failure seen only by a write that did not flush left no error to
        // tell.
        const reason why = reason::of_error(output.standard_output_error);
        (void)std::fprintf(stderr, msg::CANT_WRITE.format(), "standard output");
        print_reason_line(why);
        return STATUS_FAILED;
    }
    return status;
}

}  // namespace command_support

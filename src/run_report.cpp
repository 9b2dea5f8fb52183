// The run's report: failure lines and kept failures, where they go, and
// the last flush of standard output.
#include "run_report.hpp"

#include <pthread.h>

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
};

void print_failure_line(const failure_line& line) {
    const print_lock printing;
    erase_progress();
    if (line.failure != &msg::INTERRUPTED) {
        (void)std::fprintf(messages_stream(), line.failure->format(), line.path);
        return;
    }
    for (int each = 0; each < line.output_count; ++each) {
        (void)std::fprintf(messages_stream(), msg::INTERRUPTED.format(), line.outputs[each]);
    }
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

int fail(output_report& report, const message& failure, const char* path) {
    failure_line line{};
    {
        const report_lock lock;
        report.phase = nullptr;
        const bool interrupted = is_stopped_by_signal(report);
        line = {interrupted ? &msg::INTERRUPTED : &failure, interrupted ? report.outputs[0] : path,
                report.outputs, report.output_count};
        if (output.keeps_failures) {
            report.failure = line.failure;
            report.failure_path = line.path;
            return STATUS_FAILED;
        }
    }
    print_failure_line(line);
    return STATUS_FAILED;
}

int fail(const message& failure, const char* path) { return fail(whole_run, failure, path); }

void print_kept_failure(const char* separator) {
    if (whole_run.failure != nullptr) {
        (void)std::printf("%s\"error\": ", separator);
        json_output::print_message(stdout, *whole_run.failure, whole_run.failure_path);
    }
}

void print_kept_failure_alone() {
    if (output.reports_records) {
        const print_lock printing;
        print_result_record(nullptr, whole_run.failure, whole_run.failure_path, 0);
    } else if (whole_run.failure != nullptr) {
        print_kept_failure("{");
        (void)std::puts("}");
    }
}

void print_result_record(const char* device, const message* failure, const char* failure_path,
                         std::uint64_t written) {
    std::FILE* to = messages_stream();
    (void)std::fputs("{\"device\": ", to);
    json_output::print_string(to, device);
    (void)std::fprintf(to, R"(, "result": "%s", "error": )", failure == nullptr ? "ok" : "failed");
    if (failure == nullptr) {
        (void)std::fputs("null", to);
    } else {
        json_output::print_message(to, *failure, failure_path);
    }
    (void)std::fprintf(to, R"(, "written_bytes": %)" PRIu64 "}\n", written);
}

int finish(int status) {
    {
        const print_lock printing;
        erase_progress();
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // Nothing is left to report a failure of standard error to.
        (void)std::fprintf(stderr, msg::CANT_WRITE.format(), "standard output");
        return STATUS_FAILED;
    }
    return status;
}

}  // namespace command_support

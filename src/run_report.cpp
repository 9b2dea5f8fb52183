// The run's report: what each output's thread keeps of it, and the lines
// and records the run prints, one whole at a time.
#include "run_report.hpp"

#include <pthread.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "json_output.hpp"
#include "platform.hpp"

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
    // One progress line is on the screen, or this many lines of the watched
    // outputs, to be erased.
    bool progress_shown = false;
    int lines_drawn = 0;
    output_report* watched = nullptr;  // the first of a list
};

constinit run_output output;
constinit output_report run_report;
constinit thread_local output_report* current = &run_report;

// Held while anything is printed or a report is read or changed, so that
// each line and record is printed whole, and no thread reads a report
// that another is changing.
pthread_mutex_t report_mutex = PTHREAD_MUTEX_INITIALIZER;
// Signalled when a report ends.
pthread_cond_t report_ended = PTHREAD_COND_INITIALIZER;

struct report_lock {
    report_lock() { (void)pthread_mutex_lock(&report_mutex); }
    ~report_lock() { (void)pthread_mutex_unlock(&report_mutex); }
    report_lock(const report_lock&) = delete;
    report_lock& operator=(const report_lock&) = delete;
    report_lock(report_lock&&) = delete;
    report_lock& operator=(report_lock&&) = delete;
};

std::FILE* messages_stream() { return output.messages_on_standard_error ? stderr : stdout; }

constexpr double MIB = 1024.0 * 1024.0;

void print_progress(const output_report& report) {
    (void)std::fprintf(stderr, "%s %s: %.1f of %.1f MiB\033[K", report.phase, report.device,
                       static_cast<double>(report.done) / MIB,
                       static_cast<double>(report.total) / MIB);
}

// Erases what progress is on the screen; the report lock is held.
void erase_progress() {
    if (output.progress_shown) {
        (void)std::fputs("\r\033[K", stderr);
        output.progress_shown = false;
    }
    if (output.lines_drawn != 0) {
        (void)std::fprintf(stderr, "\r\033[%dA\033[J", output.lines_drawn);
        output.lines_drawn = 0;
    }
}

bool in_phase(const output_report& report) { return report.phase != nullptr && !report.ended; }

// Redraws a line for each watched output in a phase; the report lock is held.
void draw_watched_lines() {
    erase_progress();
    for (const output_report* each = output.watched; each != nullptr; each = each->next_watched) {
        if (in_phase(*each)) {
            print_progress(*each);
            (void)std::fputc('\n', stderr);
            ++output.lines_drawn;
        }
    }
}

void print_progress_record(const output_report& report) {
    std::FILE* to = messages_stream();
    (void)std::fputs("{\"device\": ", to);
    json_output::print_string(to, report.device);
    (void)std::fprintf(
        to, R"(, "phase": "%s", "done_bytes": %)" PRIu64 R"(, "total_bytes": %)" PRIu64 "}\n",
        report.phase, report.done, report.total);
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

// Shows every watched output's progress; the report lock is held.
void report_progress() {
    if (output.keeps_failures) {
        for (const output_report* each = output.watched; each != nullptr;
             each = each->next_watched) {
            if (in_phase(*each)) {
                print_progress_record(*each);
            }
        }
        (void)std::fflush(messages_stream());
    } else if (platform::is_terminal(stderr)) {
        draw_watched_lines();
    }
}

bool all_watched_ended() {
    for (const output_report* each = output.watched; each != nullptr; each = each->next_watched) {
        if (!each->ended) {
            return false;
        }
    }
    return true;
}

}  // namespace

void report_on(output_report* report) { current = report != nullptr ? report : &run_report; }

void watch(output_report* report) {
    const report_lock lock;
    report->next_watched = output.watched;
    output.watched = report;
}

void report_until_all_end() {
    constexpr long QUARTER_SECOND = 250'000'000;
    constexpr long SECOND = 1'000'000'000;
    const report_lock lock;
    timespec next{};
    (void)clock_gettime(CLOCK_REALTIME, &next);
    while (!all_watched_ended()) {
        next.tv_nsec += QUARTER_SECOND;
        next.tv_sec += next.tv_nsec / SECOND;
        next.tv_nsec %= SECOND;
        // Wakes at each quarter second, and as soon as a report ends.
        while (!all_watched_ended() &&
               pthread_cond_timedwait(&report_ended, &report_mutex, &next) == 0) {
        }
        if (!all_watched_ended()) {
            report_progress();
        }
    }
    erase_progress();
}

int end_report(int status) {
    const report_lock lock;
    output_report& report = *current;
    report.ended = true;
    (void)pthread_cond_broadcast(&report_ended);
    if (!output.keeps_failures) {
        return status;
    }
    if (report.failure == &msg::INTERRUPTED && report.output_count > 1) {
        for (int each = 0; each < report.output_count; ++each) {
            print_result_record(report.outputs[each], report.failure, report.outputs[each], 0);
        }
    } else {
        const message* failure = status == STATUS_OK ? nullptr : report.failure;
        print_result_record(report.device, failure, report.failure_path, report.written);
    }
    (void)std::fflush(messages_stream());
    return status;
}

void count_written(std::uint64_t bytes) {
    const report_lock lock;
    current->written += bytes;
}

void progress_line::show(const char* phase, const char* path, std::uint64_t done,
                         std::uint64_t total) {
    const report_lock lock;
    output_report& report = *current;
    report.phase = phase;
    report.device = path;
    report.done = done;
    report.total = total;
    if (output.watched == nullptr && !output.keeps_failures && platform::is_terminal(stderr)) {
        (void)std::fputc('\r', stderr);
        print_progress(report);
        output.progress_shown = true;
    }
}

void progress_line::erase() {
    const report_lock lock;
    erase_progress();
}

void send_messages_to_standard_error() { output.messages_on_standard_error = true; }

void keep_failures(bool as_records) {
    output.keeps_failures = true;
    output.reports_records = as_records;
}

int fail(const message& failure, const char* path) {
    const report_lock lock;
    output_report& report = *current;
    report.phase = nullptr;
    const bool interrupted = report.stops_for_signals && platform::was_interrupted();
    if (output.keeps_failures) {
        report.failure = interrupted ? &msg::INTERRUPTED : &failure;
        report.failure_path = interrupted ? report.outputs[0] : path;
        return STATUS_FAILED;
    }
    erase_progress();
    if (!interrupted) {
        (void)std::fprintf(messages_stream(), failure.format(), path);
        return STATUS_FAILED;
    }
    for (int each = 0; each < report.output_count; ++each) {
        (void)std::fprintf(messages_stream(), msg::INTERRUPTED.format(), report.outputs[each]);
    }
    return STATUS_FAILED;
}

void print_kept_failure(const char* separator) {
    const output_report& report = *current;
    if (report.failure != nullptr) {
        (void)std::printf("%s\"error\": ", separator);
        json_output::print_message(stdout, *report.failure, report.failure_path);
    }
}

void print_kept_failure_alone() {
    if (output.reports_records) {
        const report_lock lock;
        print_result_record(nullptr, current->failure, current->failure_path, 0);
    } else if (current->failure != nullptr) {
        print_kept_failure("{");
        (void)std::puts("}");
    }
}

void stop_for_signals(const char* const* outputs, int count) {
    {
        const report_lock lock;
        current->outputs = outputs;
        current->output_count = count;
        current->stops_for_signals = true;
    }
    platform::catch_interrupts();
}

int stop_if_interrupted() {
    const bool stop = current->stops_for_signals && platform::was_interrupted();
    return stop ? fail(msg::INTERRUPTED, current->outputs[0]) : STATUS_OK;
}

void finish_whatever_comes() {
    const report_lock lock;
    current->stops_for_signals = false;
}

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

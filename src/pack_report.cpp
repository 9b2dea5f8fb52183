// The packer's progress and result records, and the reporter that shows
// the progress of outputs written at once.
#include "pack_report.hpp"

#include <cinttypes>

#include "json_output.hpp"
#include "platform.hpp"
#include "progress_line.hpp"

namespace command_support {

namespace {

// The watched reports' list, in the order the outputs were named, fixed
// before the reporter runs: its first and its last.
constinit output_report* watched = nullptr;
constinit output_report* last_watched = nullptr;
// A run that shows its outputs' progress itself (a station's): set before
// any output is written.
constinit bool progress_apart = false;

// What a progress line or record shows of a report, copied under the
// report lock: its phase now, and the phases that ended since the last
// records, each to be recorded at its end.
struct progress {
    phase_figures now;
    const char* node;
    std::array<const char*, 2> ended;
    int ended_count;
};

// `report`'s progress, when it is in a phase; the report lock is held.
// Taking what ended leaves it to the taker alone.
bool progress_of(output_report& report, progress* found, bool take_ended) {
    *found = {
        {report.phase, report.device, report.done, report.total, seconds_since(report.phase_began)},
        report.node,
        report.phases_ended,
        report.phases_ended_count};
    if (take_ended) {
        report.phases_ended_count = 0;
    }
    return report.phase != nullptr && !report.ended;
}

bool copy_progress(output_report& report, progress* found, bool take_ended) {
    const report_lock lock;
    return progress_of(report, found, take_ended);
}

void print_progress(const progress& shown) {
    (void)std::fprintf(stderr, "%s\033[K", progress_line(shown.now, columns_shown()).data());
}

void print_progress_record(const char* phase, const progress& shown, std::uint64_t done) {
    std::FILE* to = messages_stream();
    (void)std::fputs(R"({"type": "progress", "device": )", to);
    json_output::print_string(to, shown.now.device);
    print_node_field(to, shown.node);
    (void)std::fprintf(
        to, R"(, "phase": "%s", "done_bytes": %)" PRIu64 R"(, "total_bytes": %)" PRIu64 "}\n",
        phase, done, shown.now.total);
}

// Each phase that ended since the last records, at its end; the phase now,
// unless it is the last of those, still at its end.
void print_progress_records(const progress& shown, bool in_a_phase) {
    const phase_figures& now = shown.now;
    for (int each = 0; each < shown.ended_count; ++each) {
        print_progress_record(shown.ended[static_cast<std::size_t>(each)], shown, now.total);
    }
    const bool still_at_end =
        shown.ended_count > 0 && now.done == now.total &&
        shown.ended[static_cast<std::size_t>(shown.ended_count - 1)] == now.phase;
    if (in_a_phase && !still_at_end) {
        print_progress_record(now.phase, shown, now.done);
    }
}

// Shows every watched output's progress, each copied in turn.
void report_progress() {
    const print_lock printing;
    if (keeps_failures()) {
        for (output_report* each = watched; each != nullptr; each = each->next_watched) {
            progress shown{};
            const bool in_a_phase = copy_progress(*each, &shown, true);
            print_progress_records(shown, in_a_phase);
        }
        (void)std::fflush(messages_stream());
    } else if (platform::is_terminal(stderr)) {
        erase_progress();
        int lines = 0;
        for (output_report* each = watched; each != nullptr; each = each->next_watched) {
            if (progress shown{}; copy_progress(*each, &shown, false)) {
                print_progress(shown);
                (void)std::fputc('\n', stderr);
                ++lines;
            }
        }
        note_progress_shown(lines);
    }
}

// A flash that succeeded, on a terminal: its one summary line, which
// stays, in place of its progress; the print lock is held.
void print_summary(const output_report& ended) {
    erase_progress();
    (void)std::fprintf(stderr, "%s\n",
                       summary_line(ended.device, ended.image_name, ended.image_is_raw,
                                    ended.written, seconds_since(ended.began), columns_shown())
                           .data());
}

// The report lock is held.
bool all_watched_ended() {
    for (const output_report* each = watched; each != nullptr; each = each->next_watched) {
        if (!each->ended) {
            return false;
        }
    }
    // An empty list counts as ended, so a reporter with nothing watched returns at once.
    return true;
}

bool wait_a_quarter_second() {
    constexpr long QUARTER_SECOND = 250'000'000;
    constexpr long SECOND = 1'000'000'000;
    timespec next{};
    (void)clock_gettime(CLOCK_REALTIME, &next);
    // The deadline is a point in time, so waking early for one ended report does not lengthen the
    // wait for the others. Nanoseconds must stay below a second: 900,000,000 becomes
    // 1,150,000,000, carried as one second and 150,000,000.
    next.tv_nsec += QUARTER_SECOND;
    next.tv_sec += next.tv_nsec / SECOND;
    next.tv_nsec %= SECOND;
    const report_lock lock;
    // Wakes at the quarter second, and as soon as a report ends.
    while (!all_watched_ended() && wait_for_report_change(lock, next)) {
    }
    return !all_watched_ended();
}

}  // namespace

double seconds_since(const timespec& since) {
    constexpr double NANOSECONDS = 1e9;
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - since.tv_sec) +
           (static_cast<double>(now.tv_nsec - since.tv_nsec) / NANOSECONDS);
}

int columns_shown() {
    constexpr int USUAL_COLUMNS = 80;
    const int columns = platform::terminal_columns(stderr);
    return columns > 0 ? columns : USUAL_COLUMNS;
}

void show_progress_apart() {
    const report_lock lock;
    progress_apart = true;
}

bool show_progress_of(output_report* const* shown, line_text* line) {
    progress found{};
    bool in_a_phase = false;
    {
        const report_lock lock;
        if (*shown == nullptr) {
            return false;
        }
        in_a_phase = progress_of(**shown, &found, keeps_failures());
    }
    if (keeps_failures()) {
        print_progress_records(found, in_a_phase);
        return false;
    }
    if (in_a_phase) {
        *line = progress_line(found.now, columns_shown());
    }
    return in_a_phase;
}

void watch(output_report& report) {
    const report_lock lock;
    report.next_watched = nullptr;
    (last_watched != nullptr ? last_watched->next_watched : watched) = &report;
    last_watched = &report;
}

void report_until_all_end() {
    // The wait comes first, so outputs that all end within a quarter second show no progress.
    while (wait_a_quarter_second()) {
        report_progress();
    }
    const print_lock printing;
    erase_progress();
}

int end_report(output_report& report, int status) {
    output_report ended{};
    progress shown{};
    {
        const report_lock lock;
        (void)progress_of(report, &shown, true);
        report.ended = true;
        report_changed();
        ended = report;
    }
    if (!keeps_failures()) {
        if (status == STATUS_OK && ended.shows_summary && platform::is_terminal(stderr)) {
            const print_lock printing;
            print_summary(ended);
        }
        return status;
    }
    const print_lock printing;
    print_progress_records(shown, false);
    if (ended.failure == &msg::INTERRUPTED && ended.output_count > 1) {
        for (int each = 0; each < ended.output_count; ++each) {
            print_result_record(ended.outputs[each], nullptr, ended.failure, ended.outputs[each],
                                reason{}, 0);
        }
    } else {
        const message* failure = status == STATUS_OK ? nullptr : ended.failure;
        print_result_record(ended.device, ended.node, failure, ended.failure_path,
                            ended.failure_reason, ended.written);
    }
    (void)std::fflush(messages_stream());
    return status;
}

void skip(output_report& report, const char* path) {
    {
        const report_lock lock;
        report.ended = true;
        report_changed();
    }
    const print_lock printing;
    if (keeps_failures()) {
        print_skipped_record(path);
        (void)std::fflush(messages_stream());
    } else {
        erase_progress();
        (void)std::fprintf(messages_stream(), msg::NOT_WRITTEN.format(), path);
    }
}

void count_written(output_report& report, std::uint64_t bytes) {
    const report_lock lock;
    // Adds to the count, so each write passes only its own bytes, not a running total as `done`
    // is.
    report.written += bytes;
}

void show_progress(output_report& report, const char* phase, const char* path, std::uint64_t done,
                   std::uint64_t total) {
    progress shown{};
    {
        const report_lock lock;
        if (report.phase != phase) {
            (void)clock_gettime(CLOCK_MONOTONIC, &report.phase_began);
        }
        const bool came_to_end = done == total && (report.phase != phase || report.done != done);
        if (came_to_end &&
            report.phases_ended_count < static_cast<int>(report.phases_ended.size())) {
            report.phases_ended[static_cast<std::size_t>(report.phases_ended_count++)] = phase;
        }
        report.phase = phase;
        report.device = path;
        report.done = done;
        report.total = total;
        if (watched != nullptr || progress_apart || keeps_failures() ||
            !progress_of(report, &shown, false)) {
            return;
        }
    }
    if (platform::is_terminal(stderr)) {
        const print_lock printing;
        (void)std::fputc('\r', stderr);
        print_progress(shown);
        note_progress_shown(-1);
    }
}

}  // namespace command_support

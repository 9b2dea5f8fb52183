// The packer's progress and result records, and the reporter that shows
// the progress of outputs written at once.
#include "pack_report.hpp"

#include <cinttypes>

#include "json_output.hpp"
#include "platform.hpp"

namespace command_support {

namespace {

// The watched reports' list, in the order the outputs were named, fixed
// before the reporter runs: its first and its last.
constinit output_report* watched = nullptr;
constinit output_report* last_watched = nullptr;

// What a progress line or record shows of a report, copied under the
// report lock.
struct progress {
    const char* phase;
    const char* device;
    std::uint64_t done;
    std::uint64_t total;
};

// `report`'s progress, when it is in a phase; the report lock is held.
bool progress_of(const output_report& report, progress* found) {
    *found = {report.phase, report.device, report.done, report.total};
    return report.phase != nullptr && !report.ended;
}

bool copy_progress(const output_report& report, progress* found) {
    const report_lock lock;
    return progress_of(report, found);
}

void print_progress(const progress& shown) {
    (void)std::fprintf(stderr, "%s %s: %.1f of %.1f MiB\033[K", shown.phase, shown.device,
                       static_cast<double>(shown.done) / messages::BYTES_PER_MIB,
                       static_cast<double>(shown.total) / messages::BYTES_PER_MIB);
}

void print_progress_record(const progress& shown) {
    std::FILE* to = messages_stream();
    (void)std::fputs(R"({"type": "progress", "device": )", to);
    json_output::print_string(to, shown.device);
    (void)std::fprintf(
        to, R"(, "phase": "%s", "done_bytes": %)" PRIu64 R"(, "total_bytes": %)" PRIu64 "}\n",
        shown.phase, shown.done, shown.total);
}

// Shows every watched output's progress, each copied in turn.
void report_progress() {
    const print_lock printing;
    if (keeps_failures()) {
        for (const output_report* each = watched; each != nullptr; each = each->next_watched) {
            if (progress shown{}; copy_progress(*each, &shown)) {
                print_progress_record(shown);
            }
        }
        (void)std::fflush(messages_stream());
    } else if (platform::is_terminal(stderr)) {
        erase_progress();
        int lines = 0;
        for (const output_report* each = watched; each != nullptr; each = each->next_watched) {
            if (progress shown{}; copy_progress(*each, &shown)) {
                print_progress(shown);
                (void)std::fputc('\n', stderr);
                ++lines;
            }
        }
        note_progress_shown(lines);
    }
}

// The report lock is held.
bool all_watched_ended() {
    for (const output_report* each = watched; each != nullptr; each = each->next_watched) {
        if (!each->ended) {
            return false;
        }
    }
    return true;
}

bool wait_a_quarter_second() {
    constexpr long QUARTER_SECOND = 250'000'000;
    constexpr long SECOND = 1'000'000'000;
    timespec next{};
    (void)clock_gettime(CLOCK_REALTIME, &next);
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

void watch(output_report& report) {
    const report_lock lock;
    report.next_watched = nullptr;
    (last_watched != nullptr ? last_watched->next_watched : watched) = &report;
    last_watched = &report;
}

void report_until_all_end() {
    while (wait_a_quarter_second()) {
        report_progress();
    }
    const print_lock printing;
    erase_progress();
}

int end_report(output_report& report, int status) {
    output_report ended{};
    {
        const report_lock lock;
        report.ended = true;
        report_changed();
        ended = report;
    }
    if (!keeps_failures()) {
        return status;
    }
    const print_lock printing;
    if (ended.failure == &msg::INTERRUPTED && ended.output_count > 1) {
        for (int each = 0; each < ended.output_count; ++each) {
            print_result_record(ended.outputs[each], ended.failure, ended.outputs[each], reason{},
                                0);
        }
    } else {
        const message* failure = status == STATUS_OK ? nullptr : ended.failure;
        print_result_record(ended.device, failure, ended.failure_path, ended.failure_reason,
                            ended.written);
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
    report.written += bytes;
}

void show_progress(output_report& report, const char* phase, const char* path, std::uint64_t done,
                   std::uint64_t total) {
    progress shown{};
    {
        const report_lock lock;
        report.phase = phase;
        report.device = path;
        report.done = done;
        report.total = total;
        if (watched != nullptr || keeps_failures() || !progress_of(report, &shown)) {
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

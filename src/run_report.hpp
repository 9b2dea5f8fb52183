// A run's report: what each output keeps of it, the failure line (or, for
// a run that reports as data, the failure kept for its record), where
// messages go, and the run's last check of standard output. Whoever
// reports is handed the report of the output it stands for.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "messages.hpp"
#include "reasons.hpp"

namespace command_support {

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = -1;

using message = messages::message;
using msg = messages::all;
using messages::reason;
using fact = messages::facts;

// What a run reports of an output, or of the whole run before any output
// is opened. Read and changed only under a report_lock, since the thread
// that writes an output and the one that shows its progress both do.
struct output_report {
    // What an interrupted line names: the outputs a signal leaves as found,
    // or as far as their writes came.
    const char* const* outputs = nullptr;
    int output_count = 0;
    // The output a JSON record names: null for the whole run's; and for a
    // station's card, the device node it came up as.
    const char* device = nullptr;
    const char* node = nullptr;
    // A signal may still stop these outputs: false before, and once each
    // must finish.
    bool stops_for_signals = false;
    // Its interrupted line waits for print_held_failure, so that the lines
    // of outputs written at once come in the order named.
    bool holds_interrupted_line = false;
    // A failure kept for the JSON record: the message, the path it names
    // and why.
    const message* failure = nullptr;
    const char* failure_path = nullptr;
    reason failure_reason;
    // How far a long step has come: `phase` is null outside one; since
    // when (CLOCK_MONOTONIC); and the phases that came to their end since
    // their last record, whose records of the end are still to come.
    const char* phase = nullptr;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    timespec phase_began{};
    std::array<const char*, 2> phases_ended{};
    int phases_ended_count = 0;
    // A flash's summary, for a terminal: the image it writes (as named, a
    // raw binary's or an image's) and when it began.
    const char* image_name = nullptr;
    bool image_is_raw = false;
    bool shows_summary = false;
    timespec began{};
    // The image's bytes that landed on the output (the unfinished header's
    // own writes not counted), and whether its report has ended.
    std::uint64_t written = 0;
    bool ended = false;
    output_report* next_watched = nullptr;
};

// The report of the whole run: failures that name no output of a pack, and
// every failure of a command that writes none.
output_report& whole_run_report();

// Held while a report is read or changed: never while anything is
// printed, so that an output that is not read holds up no writer.
class report_lock {
public:
    report_lock();
    ~report_lock();
    report_lock(const report_lock&) = delete;
    report_lock& operator=(const report_lock&) = delete;
    report_lock(report_lock&&) = delete;
    report_lock& operator=(report_lock&&) = delete;
};

// Waits under `held`, let go meanwhile, until a report has changed or the
// time `until` (of CLOCK_REALTIME) has come: false once it has.
bool wait_for_report_change(const report_lock& held, const timespec& until);

// Wakes whoever waits for a change; the report lock is held.
void report_changed();

// Held while anything is printed, so that each line and record is printed
// whole. A report_lock may be taken under it, never the other way round.
class print_lock {
public:
    print_lock();
    ~print_lock();
    print_lock(const print_lock&) = delete;
    print_lock& operator=(const print_lock&) = delete;
    print_lock(print_lock&&) = delete;
    print_lock& operator=(print_lock&&) = delete;
};

// Where failure lines and records go: standard output, unless it is
// where an image goes.
std::FILE* messages_stream();

// Sends this run's failure messages and records to standard error:
// standard output is where its image goes.
void send_messages_to_standard_error();

// From now on a failure is kept for the run's JSON report instead of
// printed as a line; with `as_records`, a run reports each output as a
// record, and a failure alone is one that names no output.
void keep_failures(bool as_records);
bool keeps_failures();
bool reports_records();

// Erases what progress is on a terminal, before any other line is printed
// there and before the run ends; the print lock is held. `lines` progress
// lines, or a line being redrawn in place (-1), are then on the screen.
void erase_progress();
void note_progress_shown(int lines);

// Prints one line naming `path` (always an argument, never the format),
// then on standard error the line that says `why`, where a reason is
// known, and gives the failure status; for a run that reports as data,
// keeps both in `report` instead. An output that a signal stopped says
// only that, naming each output it stands for, whatever the call that the
// signal cut short reported.
int fail(output_report& report, const message& failure, const char* path, const reason& why);

// Prints the failure `report` holds, if any: its held interrupted line.
void print_held_failure(const output_report& report);

// fail() on the whole run's report.
int fail(const message& failure, const char* path, const reason& why);

// Prints `"error": LINE, "reason": WHY` for the whole run's kept failure,
// LINE being its line and WHY its reason as JSON strings (null where none
// is known), led by `separator`; nothing when none was kept.
void print_kept_failure(const char* separator);

// Prints the whole run's kept failure as the run's one JSON value: an
// object holding it, or a record.
void print_kept_failure_alone();

// Prints a result record of a run that reports as data, its failure's
// reason null where `why` is empty; the print lock is held.
void print_result_record(const char* device, const char* node, const message* failure,
                         const char* failure_path, const reason& why, std::uint64_t written);

// Prints a record's `"node": NODE` field, led by a comma, when `node` is
// not null.
void print_node_field(std::FILE* to, const char* node);

// Prints the result record of an output left untouched, since another was
// refused; the print lock is held.
void print_skipped_record(const char* device);

// Ends a run: whatever was printed must have reached standard output, or the
// run failed, however it went until then. Standard error is the one place
// left to say so, and why.
int finish(int status);

}  // namespace command_support

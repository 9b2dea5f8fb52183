// A run's report: each output's failure line (or, for a run that reports
// as data, its JSON record), the progress lines on a terminal, the signals
// that stop it, and its last check of standard output. A run that writes
// several outputs at once reports each from the thread that writes it.
#pragma once

#include <cstdint>

#include "messages.hpp"

namespace command_support {

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = -1;

using message = messages::message;
using msg = messages::all;

// What a run reports of the outputs one thread stands for: one output
// while it is written, every output before any is opened.
struct output_report {
    // What an interrupted line names: the outputs a signal leaves as found,
    // or as far as their writes came.
    const char* const* outputs = nullptr;
    int output_count = 0;
    // The output a JSON record names: set once its opening is tried.
    const char* device = nullptr;
    // A signal may still stop these outputs: false before, and once each
    // must finish.
    bool stops_for_signals = false;
    // A failure kept for the JSON record: the message and the path it names.
    const message* failure = nullptr;
    const char* failure_path = nullptr;
    // How far a long step has come: `phase` is null outside one.
    const char* phase = nullptr;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // The image's bytes written onto the output (the unfinished header not
    // counted), and whether its report has ended.
    std::uint64_t written = 0;
    bool ended = false;
    output_report* next_watched = nullptr;
};

// From now on, what this thread reports goes into `report`, or with null
// into the run's own report, which a run starts with.
void report_on(output_report* report);

// Adds `report` to the outputs written at once, each on a thread of its
// own, whose progress report_until_all_end shows.
void watch(output_report* report);

// Waits until every watched output's report has ended, showing their
// progress every quarter second meanwhile: one JSON record each in a phase
// when the run reports as data, else a line each, redrawn in place, on a
// terminal.
void report_until_all_end();

// Ends this thread's report with `status`: for a run that reports as data,
// its JSON record (one per output an interrupted report stands for). Gives
// `status`.
int end_report(int status);

// Counts `bytes` of the image written onto this thread's output.
void count_written(std::uint64_t bytes);

// The progress of a long step, kept in this thread's report and, unless
// the run watches several outputs, shown at once as one line on standard
// error, redrawn in place, where a person may be watching: only when
// standard error is a terminal. Erased before any other line and before
// the run ends, so that a success leaves nothing on the screen.
struct progress_line {
    // "PHASE PATH: D of T MiB", D being `done` of `total` bytes.
    static void show(const char* phase, const char* path, std::uint64_t done, std::uint64_t total);
    static void erase();
};

// Sends this run's failure messages and records to standard error:
// standard output is where its image goes.
void send_messages_to_standard_error();

// From now on a failure is kept for the run's JSON report instead of
// printed as a line; with `as_records`, a run reports each output as a
// record, and a failure alone is one that names no output.
void keep_failures(bool as_records);

// Prints one line naming `path` (always an argument, never the format) and
// gives the failure status. A run that a signal stopped says only that,
// naming each of its outputs, whatever the call that the signal cut short
// reported.
int fail(const message& failure, const char* path);

// Prints `"error": LINE` for a kept failure, LINE being its line as a JSON
// string, led by `separator`; nothing when none was kept.
void print_kept_failure(const char* separator);

// Prints a kept failure as the run's one JSON value: an object holding
// it, or a record.
void print_kept_failure_alone();

// From now on SIGINT, SIGTERM and SIGHUP end the run where it calls
// stop_if_interrupted, or where a call they cut short fails, with one line
// for each of the `count` outputs named at `outputs`.
void stop_for_signals(const char* const* outputs, int count);

// STATUS_OK, or the failure status once a signal has come.
int stop_if_interrupted();

// From now on this thread's outputs go to their end, whatever signal comes:
// stopping there would leave less than finishing.
void finish_whatever_comes();

// Ends a run: whatever was printed must have reached standard output, or the
// run failed, however it went until then. Standard error is the one place
// left to say so.
int finish(int status);

}  // namespace command_support

// A run's report: its one failure line (or, for a run that reports as
// data, the failure kept for its JSON), the progress line on a terminal,
// the signals that stop it, and its last check of standard output.
#pragma once

#include <cstdint>

#include "messages.hpp"

namespace command_support {

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = -1;

using message = messages::message;
using msg = messages::all;

// One line on standard error, redrawn in place, that tells how far a long
// step has come, where a person may be watching: only when standard error
// is a terminal. Erased before any other line and before the run ends, so
// that a success leaves nothing on the screen.
struct progress_line {
    // "PHASE PATH: D of T MiB", D being `done` of `total` bytes.
    static void show(const char* phase, const char* path, std::uint64_t done, std::uint64_t total);
    static void erase();
};

// Sends this run's failure messages to standard error: standard output is
// where its image goes.
void send_messages_to_standard_error();

// From now on a failure is kept for the run's JSON report instead of
// printed as a line.
void keep_failures();

// Prints one line naming `path` (always an argument, never the format) and
// gives the failure status. A run that a signal stopped says only that,
// naming its output, whatever the call that the signal cut short reported.
int fail(const message& failure, const char* path);

// Prints `"error": LINE` for a kept failure, LINE being its line as a JSON
// string, led by `separator`; nothing when none was kept.
void print_kept_failure(const char* separator);

// Prints a kept failure as the run's one JSON value: an object holding it.
void print_kept_failure_alone();

// From now on SIGINT, SIGTERM and SIGHUP end the run where it calls
// stop_if_interrupted, or where a call they cut short fails, with one line
// naming `output_path`.
void stop_for_signals(const char* output_path);

// STATUS_OK, or the failure status once a signal has come.
int stop_if_interrupted();

// From now on the run goes to its end, whatever signal comes: stopping
// there would leave less than finishing.
void finish_whatever_comes();

// Ends a run: whatever was printed must have reached standard output, or the
// run failed, however it went until then. Standard error is the one place
// left to say so.
int finish(int status);

}  // namespace command_support

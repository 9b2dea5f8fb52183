// What the packer reports of its outputs as they are written: the progress
// of a long step, on a terminal as a line redrawn in place, or as a JSON
// record; each output's result record; and the bytes that landed.
#pragma once

#include <cstdint>
#include <ctime>

#include "progress_line.hpp"
#include "run_report.hpp"

namespace command_support {

// Adds `report` to the outputs whose progress report_until_all_end shows,
// after those added before it: shown in the order the outputs were named.
void watch(output_report& report);

// Shows every watched output's progress every quarter second until each
// one's report has ended: one JSON record each in a phase when the run
// reports as data, else a line each, redrawn in place, on a terminal. What
// it shows is copied under the report lock and printed outside it.
void report_until_all_end();

// Ends `report` with `status`: for a run that reports as data, its result
// record (one per output an interrupted report stands for). Gives
// `status`.
int end_report(output_report& report, int status);

// Ends `report`, of the output `path`, left untouched since another output
// was refused: its "not written" line, or for a run that reports as data
// its "skipped" record.
void skip(output_report& report, const char* path);

// Seconds since `since`, of CLOCK_MONOTONIC.
double seconds_since(const timespec& since);

// The columns of the terminal standard error is on: 80 where it will not
// say, as a terminal has unless told otherwise.
int columns_shown();

// From now on the run shows its outputs' progress itself: show_progress
// keeps it in the report alone.
void show_progress_apart();

// The progress of the report at `*shown`, if any: for a run that reports
// as data, its records, printed; else, when it is in a phase, its line
// into `*line`, and true. The report lock is taken to read `*shown`, which
// its writer clears under that lock before the report ends; the print lock
// is held.
bool show_progress_of(output_report* const* shown, line_text* line);

// Counts `bytes` of the image that landed on `report`'s output.
void count_written(output_report& report, std::uint64_t bytes);

// The progress of a long step on `report`'s output, named `path`: kept in
// the report and, unless some output is watched or the run reports as
// data, shown at once as one line on standard error, redrawn in place,
// where a person may be watching: only when standard error is a terminal.
// "PHASE PATH: D of T MiB", D being `done` of `total` bytes.
void show_progress(output_report& report, const char* phase, const char* path, std::uint64_t done,
                   std::uint64_t total);

}  // namespace command_support

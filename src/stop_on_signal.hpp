// When a signal stops a run: SIGINT, SIGTERM and SIGHUP end each output
// where what it leaves is known (nothing touched, the unfinished header,
// or, once the real header is on its way, the image), each saying so.
#pragma once

#include "run_report.hpp"

namespace command_support {

// From now on a signal ends `report`'s outputs, the `count` named at
// `outputs`, where stop_if_interrupted is called, or where a call it cut
// short fails, with an interrupted line for each.
void stop_for_signals(output_report& report, const char* const* outputs, int count);

// Whether a signal has stopped `report`'s outputs; the report lock is held.
bool is_stopped_by_signal(const output_report& report);

// STATUS_OK, or the failure status once a signal has stopped `report`'s
// outputs.
int stop_if_interrupted(output_report& report);

// From now on `report`'s output goes to its end, whatever signal comes:
// stopping there would leave less than finishing.
void finish_whatever_comes(output_report& report);

}  // namespace command_support

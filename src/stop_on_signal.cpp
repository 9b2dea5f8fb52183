// The stop-on-signal policy, above what the platform catches.
#include "stop_on_signal.hpp"

#include "platform.hpp"

namespace command_support {

void stop_for_signals(output_report& report, const char* const* outputs, int count) {
    {
        const report_lock lock;
        // Only the pointer is kept, so the array of names must outlive the report's use of it.
        report.outputs = outputs;
        report.output_count = count;
        report.stops_for_signals = true;
    }
    // Comes last, so the report already names its outputs when a signal is first caught.
    platform::catch_interrupts();
}

bool is_stopped_by_signal(const output_report& report) {
    return report.stops_for_signals && platform::was_interrupted();
}

int stop_if_interrupted(output_report& report) {
    const char* first = nullptr;
    {
        const report_lock lock;
        // Null stands for "not stopped", so the first output's name must not be null.
        first = is_stopped_by_signal(report) ? report.outputs[0] : nullptr;
    }
    return first != nullptr ? fail(report, msg::INTERRUPTED, first, reason{}) : STATUS_OK;
}

void finish_whatever_comes(output_report& report) {
    const report_lock lock;
    // Even a signal already caught no longer counts, as is_stopped_by_signal needs this flag too.
    report.stops_for_signals = false;
}

}  // namespace command_support

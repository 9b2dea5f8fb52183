// The outputs of a pack, from their opening to their result.
#include "outputs.hpp"

#include <pthread.h>

#include <cerrno>

#include "device_io.hpp"
#include "file_output.hpp"
#include "flash.hpp"
#include "output_rules.hpp"
#include "owned_list.hpp"
#include "pack_report.hpp"
#include "stop_on_signal.hpp"

namespace command_support {

namespace {

// One output and what its sequence found; `report` stands for it alone.
struct pack_output {
    const char* path = nullptr;
    const char* path_as_named = nullptr;  // a card's, that its report's list of outputs holds
    file_handle file;
    bool is_device = false;
    device_io::direct_device direct;
    output_report report;
    const held_image* image = nullptr;
    input_stream* input = nullptr;
    const option_flags* given = nullptr;
    pthread_t thread{};
    bool started = false;
    int status = STATUS_OK;
};

using output_list = owned_list<pack_output>;

// A message written where the image goes would corrupt it: when standard
// output is an output, by its name or as opened, every message goes to
// standard error.
void send_messages_away_from(std::FILE* opened, const char* path) {
    if (opened != nullptr ? platform::is_same_storage(stdout, opened)
                          : platform::is_same_file(stdout, path)) {
        send_messages_to_standard_error();
    }
}

int refuse(pack_output& output, const message* refusal, const reason& why) {
    return refusal != nullptr ? fail(output.report, *refusal, output.path, why) : STATUS_OK;
}

// The flash reads and writes whole blocks, so the image's last block must
// be whole on the device too.
int check_fits(pack_output& output, std::size_t image_size) {
    const std::uint64_t needed = device_io::whole_blocks(image_size, output.direct.block_size());
    const std::uint64_t size = output.direct.readable_end();
    return size < needed ? fail(output.report, msg::DEVICE_TOO_SMALL, output.path,
                                reason::of_fact(fact::SMALLER_THAN_IMAGE, size, needed))
                         : STATUS_OK;
}

// Refuses the output at `at` when it is one opened before it: by name
// before it is opened (`opened` null), by what was opened after.
int refuse_if_named_before(output_list& outputs, int at, std::FILE* opened) {
    pack_output& output = outputs[at];
    for (int before = 0; before < at; ++before) {
        if (std::FILE* earlier = outputs[before].file.get(); earlier != nullptr) {
            if (const int status =
                    refuse(output, output_rules::refuse_named_twice(earlier, opened, output.path),
                           reason::of_fact(fact::NAMED_BEFORE, outputs[before].path));
                status != STATUS_OK) {
                return status;
            }
        }
    }
    return STATUS_OK;
}

// The output at `at`, before any that comes later: compared with each
// opened before it, by name, then as opened; then checked against the
// input. A device is switched to direct transfers and, once the image is
// held, its size checked. A card opened is held exclusively, so that a
// second name of it would only find it in use.
int claim(output_list& outputs, int at, const input_stream& input) {
    pack_output& output = outputs[at];
    if (const int status = refuse_if_named_before(outputs, at, nullptr); status != STATUS_OK) {
        return status;
    }
    std::FILE* opened = nullptr;
    reason why;
    const message* refusal = output_rules::open_output(output.path, output.given->any_device,
                                                       &opened, &output.is_device, &why);
    output.file.reset(opened);
    if (refusal != nullptr) {
        return fail(output.report, *refusal, output.path, why);
    }
    if (const int status = refuse_if_named_before(outputs, at, opened); status != STATUS_OK) {
        return status;
    }
    send_messages_away_from(opened, output.path);
    if (const int status =
            refuse(output, output_rules::check_output(input.file, opened, &why), why);
        status != STATUS_OK) {
        return status;
    }
    if (output.is_device && !output.direct.open(opened)) {
        return fail(output.report, msg::CANT_OPEN, output.path, reason::of_error(errno));
    }
    return output.is_device && output.image->is_held() ? check_fits(output, output.image->end)
                                                       : STATUS_OK;
}

// Claims every output, then empties each, before any is written: one
// refused gets its line, and then every output is left as it was found,
// each one that was not refused saying that it was not written. A signal
// meanwhile ends every output not yet ended, each saying so. Every output
// is accounted for in the order named.
int claim_every_output(output_list& outputs, int count, const input_stream& input) {
    bool refused = false;
    for (int at = 0; at < count; ++at) {
        outputs[at].status = claim(outputs, at, input);
        refused = refused || outputs[at].status != STATUS_OK;
    }
    for (int at = 0; at < count && !refused; ++at) {
        if (!platform::empty_output(outputs[at].file.get())) {
            outputs[at].status = fail(outputs[at].report, msg::CANT_WRITE, outputs[at].path,
                                      reason::of_error(errno));
            refused = true;
        }
    }
    for (int at = 0; at < count; ++at) {
        if (outputs[at].status == STATUS_OK) {
            outputs[at].status = stop_if_interrupted(outputs[at].report);
            refused = refused || outputs[at].status != STATUS_OK;
        }
    }
    for (int at = 0; at < count && refused; ++at) {
        if (outputs[at].status != STATUS_OK) {
            (void)end_report(outputs[at].report, STATUS_FAILED);
        } else {
            skip(outputs[at].report, outputs[at].path);
        }
    }
    return refused ? STATUS_FAILED : STATUS_OK;
}

// A flash's report: what its summary names, and when it began.
void begin_flash_report(pack_output& output, const input_stream& input) {
    const report_lock lock;
    output.report.shows_summary = true;
    output.report.image_name = input.path;
    output.report.image_is_raw = !output.given->image;
    (void)clock_gettime(CLOCK_MONOTONIC, &output.report.began);
}

// Writes the image onto the claimed output and closes it, then ends its
// report: a device by a flash, which writes only what differs unless told
// to write all; a file from the held image, if the input was held, or else
// as the input streams in.
int write_output(pack_output& output, input_stream& input, const held_image& image) {
    const named_file named{output.file.get(), output.path};
    int status = STATUS_OK;
    if (output.is_device) {
        begin_flash_report(output, input);
        status = flash::write_image(output.report, named, output.direct, image.bytes, image.end,
                                    !output.given->write_all);
    } else {
        status = image.is_held() ? write_held_into_file(output.report, image, named)
                                 : pack_into_file(output.report, input, named);
    }
    // Some file systems report a failed write only at close, so its result counts.
    if (status == STATUS_OK && std::fclose(output.file.release()) != 0) {
        status = fail(output.report, msg::CANT_WRITE, output.path, reason::of_error(errno));
    }
    return end_report(output.report, status);
}

// A device's old image is not touched until nothing known beforehand can
// fail the flash: the input is read whole first, and the device's size
// checked against it.
int hold_for_device(pack_output& output, input_stream& input, held_image& image) {
    if (!output.is_device || image.is_held()) {
        return STATUS_OK;
    }
    const int status = read_whole_input(output.report, input, image);
    return status != STATUS_OK ? status : check_fits(output, image.end);
}

// The thread of an output written beside others, from the held image,
// which every such thread only reads.
void* write_beside_others(void* argument) {
    pack_output& output = *static_cast<pack_output*>(argument);
    output.status = write_output(output, *output.input, *output.image);
    return nullptr;
}

// What the run shows of outputs written meanwhile: every quarter second,
// from a thread of its own that a signal never interrupts, until each
// output's report has ended.
class progress_reporter {
public:
    explicit progress_reporter(bool needed)
        : started_(needed && platform::start_thread_without_interrupts(&thread_, report, nullptr)) {
    }
    ~progress_reporter() {
        if (started_) {
            (void)pthread_join(thread_, nullptr);
        }
    }
    progress_reporter(const progress_reporter&) = delete;
    progress_reporter& operator=(const progress_reporter&) = delete;
    progress_reporter(progress_reporter&&) = delete;
    progress_reporter& operator=(progress_reporter&&) = delete;

private:
    static void* report(void* /*unused*/) {
        report_until_all_end();
        return nullptr;
    }
    pthread_t thread_{};
    bool started_;
};

// Writes every claimed output: one on this thread, as the input streams
// in where it may; several at once, a thread each. Progress is shown from
// a thread of its own where more than one line or records are shown.
int write_every_output(output_list& outputs, int count, input_stream& input, held_image& image) {
    const bool reported_apart = count > 1 || keeps_failures();
    for (int at = 0; at < count && reported_apart; ++at) {
        watch(outputs[at].report);
    }
    const progress_reporter reporter{reported_apart};
    if (count == 1) {
        if (const int status = hold_for_device(outputs[0], input, image); status != STATUS_OK) {
            return end_report(outputs[0].report, status);
        }
        return write_output(outputs[0], input, image);
    }
    for (int at = 0; at < count; ++at) {
        const report_lock lock;
        outputs[at].report.holds_interrupted_line = true;
    }
    for (int at = 0; at < count; ++at) {
        pack_output& output = outputs[at];
        output.input = &input;
        const int started = pthread_create(&output.thread, nullptr, write_beside_others, &output);
        output.started = started == 0;
        if (!output.started) {
            // No thread to write it.
            output.status = end_report(output.report, fail(output.report, msg::CANT_WRITE,
                                                           output.path, reason::of_error(started)));
        }
    }
    int status = STATUS_OK;
    for (int at = 0; at < count; ++at) {
        if (outputs[at].started) {
            (void)pthread_join(outputs[at].thread, nullptr);
        }
        status = outputs[at].status != STATUS_OK ? STATUS_FAILED : status;
    }
    for (int at = 0; at < count; ++at) {
        print_held_failure(outputs[at].report);
    }
    return status;
}

// Names the output at `*path` of the image `image`, given `given`: its
// report stands for it alone, and a signal may stop it.
void name_output(pack_output& output, const char* const* path, const held_image& image,
                 const option_flags& given) {
    output.path = *path;
    output.image = &image;
    output.given = &given;
    output.report.device = *path;
    output.report.outputs = path;
    output.report.output_count = 1;
    output.report.stops_for_signals = true;
}

}  // namespace

void send_messages_away_from_outputs(char* const* paths, int count) {
    for (int at = 0; at < count; ++at) {
        send_messages_away_from(nullptr, paths[at]);
    }
}

int pack_outputs(char* const* paths, int count, input_stream& input, held_image& image,
                 const option_flags& given) {
    output_list outputs{count};
    if (!outputs.made()) {
        // No room to hold the outputs.
        return end_report(whole_run_report(),
                          fail(msg::CANT_READ, input.path, reason::of_error(ENOMEM)));
    }
    for (int at = 0; at < count; ++at) {
        name_output(outputs[at], paths + at, image, given);
    }
    if (const int status = claim_every_output(outputs, count, input); status != STATUS_OK) {
        return status;
    }
    return write_every_output(outputs, count, input, image);
}

int pack_card(const char* path, const char* node, input_stream& input, const held_image& image,
              const option_flags& given, output_report** shown) {
    output_list outputs{1};
    if (!outputs.made()) {
        return end_report(whole_run_report(),
                          fail(msg::CANT_WRITE, path, reason::of_error(ENOMEM)));
    }
    pack_output& output = outputs[0];
    output.path_as_named = path;
    name_output(output, &output.path_as_named, image, given);
    output.report.node = node;
    {
        const report_lock lock;
        *shown = &output.report;
    }
    int status = claim_every_output(outputs, 1, input);
    if (status == STATUS_OK) {
        status = write_output(output, input, image);
    }
    const report_lock lock;
    *shown = nullptr;
    return status;
}

}  // namespace command_support

// sectorpack [--as-is] [--any-device] [--write-all] [--json] [--] bin-file output
// sectorpack --image [--any-device] [--write-all] [--json] [--] image output
// sectorpack --cards [--as-is | --image] [--any-device] [--write-all] [--json]
//            [--] bin-file output...
// sectorpack --cards --wait [--now] [--count N] [--as-is | --image]
//            [--any-device] [--write-all] [--json] [--] bin-file slot...
//
// Looks at bin-file's first bytes and refuses what is plainly not a raw
// binary (given --image, checks the image's header and length instead, and
// packs its payload under the same header again), then opens the output,
// writes the unfinished header, streams bin-file behind it, pads the
// payload to whole sectors, then seeks back and writes the real header. The
// input's length is learned only by reading it to the end. A block device
// is written only once the flash can succeed: the whole input is read into
// memory and the device's length checked first; and the whole image is
// read back from the device itself before its header goes on. Every
// failure, a signal's included, prints one line on standard output (and
// on standard error why) and ends the run with status -1; the output is never deleted, since it may
// be a device. --cards writes the one image, read whole first, onto
// several outputs at once, each checked before any is emptied or written
// and each on a thread of its own; --wait flashes each card put into one
// of the slots named, as it comes; --json reports each output as JSON
// records instead of lines.
#include "command_line.hpp"
#include "input_stream.hpp"
#include "outputs.hpp"
#include "pack_report.hpp"
#include "platform.hpp"
#include "run_report.hpp"
#include "station.hpp"
#include "stop_on_signal.hpp"

namespace {

using namespace command_support;

// Opens the input and looks at its first bytes, then writes it onto every
// output: several from the input held whole, read once. A signal ends the
// run where what it leaves is known: nothing touched, the unfinished
// header, or (once the real header is on its way) the image.
int pack(const command_line& line) {
    char* const* outputs = line.operands + 1;
    const int output_count = line.count - 1;
    send_messages_away_from_outputs(outputs, output_count);
    output_report& whole_run = whole_run_report();
    stop_for_signals(whole_run, outputs, output_count);
    file_handle opened_input;
    input_stream input{};
    held_image image;
    if (const int status = open_input(line.operands[0], line.given, &opened_input, &input, image);
        status != STATUS_OK) {
        return end_report(whole_run, status);
    }
    if ((output_count > 1 || line.given.wait) && !image.is_held()) {
        if (const int status = read_whole_input(whole_run, input, image); status != STATUS_OK) {
            return end_report(whole_run, status);
        }
    }
    if (line.given.wait) {
        return run_station(outputs, output_count, input, image, line.given);
    }
    return pack_outputs(outputs, output_count, input, image, line.given);
}

// --as-is and --image say what the input is, each its own way; --cards
// takes one output or more, and a pack without it, one; a station is
// --cards waiting, and only a station waits for cards or counts them.
reason fault_of(const option_flags& given, int operands) {
    if (given.as_is && given.image) {
        return reason::of_fact(fact::OPTIONS_CONFLICT, "--as-is", "--image");
    }
    if (given.wait && !given.cards) {
        return reason::of_fact(fact::NEEDS_OPTION, "--wait", "--cards");
    }
    if ((given.now || given.count != 0) && !given.wait) {
        return reason::of_fact(fact::NEEDS_OPTION, given.now ? "--now" : "--count", "--wait");
    }
    if (operands < 2) {
        const char* missing = given.image ? "image or output" : "bin-file or output";
        return reason::of_fact(fact::NO_OPERANDS, operands == 0 ? missing : "output");
    }
    return operands > 2 && !given.cards
               ? reason::of_fact(fact::SEVERAL_OUTPUTS, static_cast<unsigned>(operands))
               : reason{};
}

// What --help says of block devices, where the system has them.
const char* const DEVICE_HELP =
    "A block device is written only if it is a whole card (an SD card, a USB or\n"
    "removable device, a loop device): name the disk, not a partition of it;\n"
    "--any-device writes any other disk or a partition. A flash compares the\n"
    "device first and writes only the blocks that differ (--write-all writes\n"
    "every block); what it wrote is read back from the device itself before\n"
    "its header goes on. --wait makes a station: each card put into a slot\n"
    "named (a reader's disk node, or its /dev/disk/by-path link) is flashed,\n"
    "until Ctrl-C or --count cards; --now flashes the cards already in too.\n";

const command_about ABOUT{
    .name = "sectorpack",
    .usage = msg::PACK_USAGE,
    .synopsis = "[--as-is] [--any-device] [--write-all] [--json] [--] bin-file output",
    .more_synopses =
        {"--image [--any-device] [--write-all] [--json] [--] image output",
         "--cards [--as-is | --image] [--any-device] [--write-all] [--json] [--]\n"
         "       bin-file output...",
         platform::HAS_DEVICES
             ? "--cards --wait [--now] [--count N] [--as-is | --image] [--any-device]\n"
               "       [--write-all] [--json] [--] bin-file slot..."
             : nullptr},
    .summary =
        "Packs bin-file into a boot image at output: a 16-byte header that carries\n"
        "a sector count, then bin-file's bytes zero-padded to whole 512-byte sectors.\n"
        "output must be able to seek back to its start: %s.\n"
        "An image, or a build's other output (an ELF file, HEX: the manual lists\n"
        "each kind), given as bin-file is refused before output is opened: make\n"
        "the raw binary with objcopy -O binary. --as-is packs bin-file as it is,\n"
        "whatever it begins with; -- ends the options. --image writes image, a\n"
        "finished image checked whole first (as sectorinfo checks it), as it is,\n"
        "with every care of a pack.\n"
        "%s"
        "--cards writes the one image onto every output named, all at once: each\n"
        "is opened and checked before any is written, and one that fails does not\n"
        "stop the others.\n"
        "Prints nothing on success; on failure or a signal (Ctrl-C), one line per\n"
        "output, a line on standard error that says why, and status -1. --json\n"
        "prints one JSON record per line instead: progress, then each output's\n"
        "result (the manual lists the fields).\n",
    .summary_words = {platform::HAS_DEVICES ? "a file or a block device" : "a file",
                      platform::HAS_DEVICES ? DEVICE_HELP : ""},
    .options = {{{"--as-is", &option_flags::as_is},
                 {"--any-device", &option_flags::any_device},
                 {"--image", &option_flags::image},
                 {"--write-all", &option_flags::write_all},
                 {"--cards", &option_flags::cards},
                 {"--json", &option_flags::json},
                 {platform::HAS_DEVICES ? "--wait" : nullptr, &option_flags::wait},
                 {platform::HAS_DEVICES ? "--now" : nullptr, &option_flags::now},
                 {platform::HAS_DEVICES ? "--count" : nullptr, nullptr, &option_flags::count}}},
    .fault_of = fault_of,
    .reports_records = true,
};

}  // namespace

int main(int argc, char* argv[]) { return finish(run_command(ABOUT, argc, argv, pack)); }

// The outputs of a pack, each taking one sequence of steps: opened and
// checked (against the input, standard output and the outputs before it),
// locked, emptied, written as a file or flashed as a device, and closed.
// One output is written as the input streams in, unless it is a device;
// several are written at once, each on a thread of its own, from the one
// image held in memory, every output checked before any is emptied.
#pragma once

#include "command_line.hpp"
#include "input_stream.hpp"

namespace command_support {

// Sends messages to standard error where any of the `count` outputs named
// at `paths` is standard output by name, before any is opened.
void send_messages_away_from_outputs(char* const* paths, int count);

// Writes the image of `input` (held in `image` when it is held) onto the
// `count` outputs named at `paths`: STATUS_OK only when each holds it.
int pack_outputs(char* const* paths, int count, input_stream& input, held_image& image,
                 const option_flags& given);

// Writes the held `image` onto the card in a station's slot `path`, which
// came up as the device `node`, as a pack writes its one output: claimed,
// checked and flashed, its result reported. While it runs, `*shown` points
// to its report, and is cleared, under the report lock, before it ends.
int pack_card(const char* path, const char* node, input_stream& input, const held_image& image,
              const option_flags& given, output_report** shown);

}  // namespace command_support

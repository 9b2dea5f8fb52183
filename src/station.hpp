// A flashing station: the slots named once (readers' disk nodes, or their
// stable links), each looked at four times a second; each card put into
// one is flashed, checked and reported as a pack's one output is, on a
// thread of its own, once it has settled; the slot then waits for that
// card to be taken out. The run ends on a signal, or after a count of cards.
#pragma once

#include "command_line.hpp"
#include "input_stream.hpp"

namespace command_support {

// Runs a station over the `count` slots named at `slots`, with the image
// of `input` held in `image`: STATUS_OK only if every card it took holds
// the image, none refused.
int run_station(char* const* slots, int count, input_stream& input, held_image& image,
                const option_flags& given);

}  // namespace command_support

// The lines a terminal shows of a flash: how far a phase has come, and the
// summary that stays once it succeeded. Each is cut to the terminal's
// width, so that a redraw never scrolls: a long device name is shortened
// in its middle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace command_support {

// The two phases a flash shows, each of the image's whole length: the
// image compared with the device and, where it differed, written; then
// read back. A phase is told by its text: a literal may stand at another
// address in each file that names it.
inline constexpr const char* WRITING = "writing";
inline constexpr const char* VERIFYING = "verifying";

// Room for a line of the widest terminal the lines are drawn on.
inline constexpr std::size_t LINE_CAPACITY = 512;
using line_text = std::array<char, LINE_CAPACITY>;

// How far a phase of a flash has come on `device`: `done` of `total` bytes
// in `seconds` since the phase began.
struct phase_figures {
    const char* phase;
    const char* device;
    std::uint64_t done;
    std::uint64_t total;
    double seconds;
};

// "PHASE DEVICE: P% of T MiB, R MiB/s" and, while WRITING, ", M:SS left",
// at most `columns` - 1 characters wide.
line_text progress_line(const phase_figures& figures, int columns);

// "DEVICE: holds WHAT, W MiB written, S s" for a flash that wrote `written`
// bytes in `seconds`, WHAT being the file name of `image`, or, for a raw
// binary, "the image of" it; at most `columns` - 1 characters wide.
line_text summary_line(const char* device, const char* image, bool is_raw_binary,
                       std::uint64_t written, double seconds, int columns);

// "SLOT: STATE", a station's slot in a state but a flash's, at most
// `columns` - 1 characters wide.
line_text slot_line(const char* slot, const char* state, int columns);

}  // namespace command_support

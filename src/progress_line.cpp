// The progress and summary lines of a flash, and a station's slot lines,
// cut to the terminal's width.
#include "progress_line.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "messages.hpp"

namespace command_support {

namespace {

// Below this, a rate is not yet known: the first moments say nothing.
constexpr double LEAST_SECONDS = 0.5;
constexpr int SECONDS_PER_MINUTE = 60;
constexpr std::uint64_t PERCENT = 100;

bool is_continuation(char byte) {
    constexpr unsigned char CONTINUATION_MASK = 0xC0;
    constexpr unsigned char CONTINUATION = 0x80;
    return (static_cast<unsigned char>(byte) & CONTINUATION_MASK) == CONTINUATION;
}

// Where to cut `text` back to at most `length` bytes, on a character's
// first byte.
std::size_t cut_at(const char* text, std::size_t length) {
    while (length > 0 && is_continuation(text[length])) {
        --length;
    }
    return length;
}

// `before`, `name` and `after` in one line at most `columns` - 1 wide:
// `name` shortened in its middle where the three do not fit, and the whole
// cut at its end where even that is too wide.
line_text fitted(const char* before, const char* name, const char* after, int columns) {
    constexpr std::size_t ELLIPSIS = 3;  // "..."
    constexpr std::size_t LEAST_KEPT = 4;
    const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns) - 1 : 0;
    const std::size_t fixed = std::strlen(before) + std::strlen(after);
    const std::size_t name_length = std::strlen(name);
    line_text line{};
    if (fixed + name_length > width && fixed + ELLIPSIS + LEAST_KEPT <= width) {
        const std::size_t kept = width - fixed - ELLIPSIS;
        const std::size_t head = cut_at(name, kept / 2);
        std::size_t tail = name_length - (kept - kept / 2);
        while (tail < name_length && is_continuation(name[tail])) {
            ++tail;
        }
        (void)std::snprintf(line.data(), line.size(), "%s%.*s...%s%s", before,
                            static_cast<int>(head), name, name + tail, after);
    } else {
        (void)std::snprintf(line.data(), line.size(), "%s%s%s", before, name, after);
    }
    line[cut_at(line.data(), std::min(width, std::strlen(line.data())))] = '\0';
    return line;
}

}  // namespace

line_text progress_line(const phase_figures& figures, int columns) {
    constexpr std::size_t FIGURES_CAPACITY = 96;
    const std::uint64_t percent =
        figures.total == 0 ? PERCENT : figures.done * PERCENT / figures.total;
    std::array<char, FIGURES_CAPACITY> after{};
    int length = std::snprintf(after.data(), after.size(), ": %u%% of %.1f MiB",
                               static_cast<unsigned>(percent),
                               static_cast<double>(figures.total) / messages::BYTES_PER_MIB);
    if (figures.seconds >= LEAST_SECONDS && figures.done > 0 && figures.done < figures.total) {
        const double rate = static_cast<double>(figures.done) / figures.seconds;
        length +=
            std::snprintf(after.data() + length, after.size() - static_cast<std::size_t>(length),
                          ", %.1f MiB/s", rate / messages::BYTES_PER_MIB);
        if (std::strcmp(figures.phase, WRITING) == 0) {
            const auto left =
                static_cast<long>(static_cast<double>(figures.total - figures.done) / rate);
            (void)std::snprintf(after.data() + length,
                                after.size() - static_cast<std::size_t>(length), ", %ld:%02ld left",
                                left / SECONDS_PER_MINUTE, left % SECONDS_PER_MINUTE);
        }
    }
    std::array<char, FIGURES_CAPACITY> before{};
    (void)std::snprintf(before.data(), before.size(), "%s ", figures.phase);
    return fitted(before.data(), figures.device, after.data(), columns);
}

line_text summary_line(const char* device, const char* image, bool is_raw_binary,
                       std::uint64_t written, double seconds, int columns) {
    const char* slash = std::strrchr(image, '/');
    line_text after{};
    (void)std::snprintf(after.data(), after.size(), ": holds %s%s, %.1f MiB written, %.1f s",
                        is_raw_binary ? "the image of " : "", slash != nullptr ? slash + 1 : image,
                        static_cast<double>(written) / messages::BYTES_PER_MIB, seconds);
    return fitted("", device, after.data(), columns);
}

line_text slot_line(const char* slot, const char* state, int columns) {
    line_text after{};
    (void)std::snprintf(after.data(), after.size(), ": %s", state);
    return fitted("", slot, after.data(), columns);
}

}  // namespace command_support

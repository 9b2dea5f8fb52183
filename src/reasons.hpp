// Why a run failed, as the line after its message says: the C library's
// text for a system error, or the fact that decided a refusal. Every fact's
// text is here, so that the list the man pages must document is this file.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace messages {

class reason {
public:
    // Longer than any the commands make but for a long path, which is cut.
    static constexpr std::size_t CAPACITY = 320;

    // No reason known: no line is printed, and a record says null.
    constexpr reason() = default;

    // The C library's text for `error`, its first letter lower-cased, as
    // the commands' messages are; none for 0.
    static reason of_error(int error);

    // A fact that is a fixed text.
    static reason of_fact(const char* fact);

    // A fact made from `format` (a text of this file) and its words: texts
    // (%s) and counts (%llu).
    template <typename... words>
    static reason of_fact(const char* format, words... filled) {
        static_assert(sizeof...(words) > 0);
        reason made;
        made.mark_if_cut(
            std::snprintf(made.text_.data(), made.text_.size(), format, widened(filled)...));
        return made;
    }

    [[nodiscard]] bool empty() const { return text_[0] == '\0'; }
    [[nodiscard]] const char* text() const { return text_.data(); }

private:
    // Ends a text that `length`, what snprintf would have written, says was
    // cut (a long path) with three dots.
    void mark_if_cut(int length);

    static const char* widened(const char* text) { return text; }
    template <typename count>
        requires std::is_unsigned_v<count>
    static unsigned long long widened(count value) {
        return value;
    }
    std::array<char, CAPACITY> text_{};
};

// Keeps errno over what a failure does before it is reported (putting back
// what it changed, letting go of what it held), so that the report says
// what failed, not what came after.
class errno_kept {
public:
    errno_kept() : kept_(errno) {}
    ~errno_kept() { errno = kept_; }
    errno_kept(const errno_kept&) = delete;
    errno_kept& operator=(const errno_kept&) = delete;
    errno_kept(errno_kept&&) = delete;
    errno_kept& operator=(errno_kept&&) = delete;

private:
    int kept_;
};

// The facts that decide a refusal or a failure, by message.
struct facts {
    // A usage line: what was wrong with the command line.
    static constexpr const char* UNKNOWN_OPTION = "unknown option %s; see --help";
    static constexpr const char* REPEATED_OPTION = "%s given twice; see --help";
    static constexpr const char* OPTION_AFTER_OPERANDS = "%s after the operands; see --help";
    static constexpr const char* GIVEN_ALONE = "%s is given alone; see --help";
    static constexpr const char* OPTIONS_CONFLICT = "%s and %s cannot go together; see --help";
    static constexpr const char* NO_OPERANDS = "no %s given; see --help";
    static constexpr const char* TOO_MANY_OPERANDS =
        "%llu operands where at most %llu are taken; see --help";
    static constexpr const char* SEVERAL_OUTPUTS =
        "%llu operands: several outputs take --cards; see --help";
    static constexpr const char* NO_OPERAND_TAKEN = "--devices takes no operand; see --help";
    static constexpr const char* NOT_A_WHOLE_NUMBER =
        "%s takes a whole number from 1 to %llu, not %s; see --help";
    static constexpr const char* NEEDS_OPTION = "%s is given only with %s; see --help";

    // can't open file, can't read file: a lock another run holds.
    static constexpr const char* LOCKED_ELSEWHERE = "another program holds a lock on it";
    // can't read file: an input rewritten while it was read.
    static constexpr const char* CHANGED_WHILE_READ = "it changed while it was read";
    // can't write file: a file that kept other than it was given.
    static constexpr const char* KEPT_OTHER_SIZE =
        "it holds %llu bytes after the write, the image is %llu";
    // can't write file: an output that cannot seek back to its start.
    static constexpr const char* PIPE_CANNOT_SEEK =
        "a pipe cannot be sought back to write the header; name a file";
    static constexpr const char* TERMINAL_CANNOT_SEEK =
        "a terminal cannot be sought back to write the header; name a file";
    // can't open file: what is no file to write.
    static constexpr const char* SOCKET = "a socket cannot be opened as a file";
    static constexpr const char* AMONG_DEVICES =
        "the name is a device's: a file made there would stand in for it";
    static constexpr const char* SWAPPED = "it changed into another file as it was opened";
    static constexpr const char* CLOSED_STREAM =
        "it is a standard stream that was closed when the run began";
    static constexpr const char* UNDESCRIBED = "the system does not describe this device";
    static constexpr const char* BACKING_UNKNOWN =
        "cannot tell whether a loop device is made over it";

    // input is already an image, input is not a raw binary.
    static constexpr const char* BEGINS_AS = "it begins as %s; --as-is packs it as it is";
    // input and output are the same file.
    static constexpr const char* SAME_STORAGE = "writing the output would destroy the input";
    // file too large.
    static constexpr const char* PAST_LIMIT = "%llu bytes, an image holds at most %llu";
    static constexpr const char* PAST_LIMIT_READ =
        "more than %llu bytes read, the most an image holds";
    // length does not match sector count.
    static constexpr const char* LENGTH_SAYS = "%llu bytes, its sector count says %llu";
    static constexpr const char* LENGTH_AT_LEAST =
        "more than %llu bytes, its sector count says %llu";
    // not an image, unfinished image.
    static constexpr const char* SHORTER_THAN_HEADER =
        "%llu bytes, shorter than the 16-byte header";
    static constexpr const char* NO_FIXED_BYTES = "its first 16 bytes are no image's header";
    static constexpr const char* HEADER_UNFINISHED =
        "its header is the one a pack writes first: the pack did not finish";
    // payload differs, device did not keep the image.
    static constexpr const char* FIRST_DIFFERENCE = "first difference at byte %llu";

    // device is in use.
    static constexpr const char* MOUNTED_ON = "mounted on %s";
    static constexpr const char* HELD_EXCLUSIVELY = "another program holds it exclusively";
    static constexpr const char* BUILT_ON_IT = "%s is built on it";
    static constexpr const char* MAY_BE_BUILT_ON =
        "cannot tell whether another device is built on it";
    static constexpr const char* BACKS_A_LOOP = "a loop device is made over it";
    // device too small.
    static constexpr const char* SMALLER_THAN_IMAGE = "%llu bytes, the image needs %llu";
    // device is read-only, a fixed disk, a partition; named twice.
    static constexpr const char* READ_ONLY =
        "the system has it read-only: a write-protect switch, or blockdev --setro";
    static constexpr const char* NOT_A_CARD =
        "not an SD card, on USB, removable or a loop device; --any-device writes it";
    static constexpr const char* PARTITION_OF =
        "a partition of %s; name the whole disk, or give --any-device";
    static constexpr const char* NAMED_BEFORE = "the same output as %s";
};

}  // namespace messages

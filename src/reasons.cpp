// The reason line's text: the system's words for an error, or a fact.
#include "reasons.hpp"

#include <cctype>
#include <cstring>

#include "platform.hpp"

namespace messages {

reason reason::of_error(int error) {
    reason made;
    if (error != 0) {
        platform::error_text(error, made.text_.data(), made.text_.size());
        // The cast to unsigned char matters: tolower is undefined for a negative char other than
        // EOF.
        made.text_[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(made.text_[0])));
    }
    return made;
}

reason reason::of_fact(const char* fact) {
    reason made;
    // Passed through "%s", so a percent sign in `fact` stays plain text.
    made.mark_if_cut(std::snprintf(made.text_.data(), made.text_.size(), "%s", fact));
    return made;
}

void reason::mark_if_cut(int length) {
    constexpr std::size_t ELLIPSIS = 3;
    // A negative length is snprintf's error and would turn huge in the cast; 320 already means one
    // character was lost to the terminator.
    if (length >= 0 && static_cast<std::size_t>(length) >= text_.size()) {
        // Overwrites bytes 316 to 318 of 320, leaving the terminator at 319.
        std::memset(text_.data() + text_.size() - 1 - ELLIPSIS, '.', ELLIPSIS);
    }
}

}  // namespace messages

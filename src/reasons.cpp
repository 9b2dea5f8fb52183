// The reason line's text: the system's words for an error, or a fact.
#include "reasons.hpp"

#include <cctype>

#include "platform.hpp"

namespace messages {

reason reason::of_error(int error) {
    reason made;
    if (error != 0) {
        platform::error_text(error, made.text_.data(), made.text_.size());
        made.text_[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(made.text_[0])));
    }
    return made;
}

reason reason::of_fact(const char* fact) {
    reason made;
    (void)std::snprintf(made.text_.data(), made.text_.size(), "%s", fact);
    return made;
}

}  // namespace messages

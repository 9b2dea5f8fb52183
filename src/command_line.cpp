// Reading a command's line: --help, --version, the options, the operands.
#include "command_line.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform.hpp"
#include "run_report.hpp"

namespace command_support {

namespace {

bool is_argument(const char* argument, const char* word) {
    return word != nullptr && std::strcmp(argument, word) == 0;
}

// Sets in `*given` the flag of the option that `argument` is, if it is one
// of `about`'s not given yet: a repeated option is an operand like any word.
bool take_option(const command_about& about, const char* argument, option_flags* given) {
    const auto* option = std::ranges::find_if(about.options, [&](const option_word& each) {
        return each.flag != nullptr && !(given->*each.flag) && is_argument(argument, each.word);
    });
    if (option == about.options.end()) {
        return false;
    }
    given->*option->flag = true;
    return true;
}

// Prints --help's text: the synopsis lines, then the summary and the manual.
void print_help(const command_about& about, const char* invoked_as) {
    // A failed write to standard output is caught by finish().
    std::printf("%s %s\n", invoked_as, about.synopsis);
    for (const char* synopsis : about.more_synopses) {
        if (synopsis != nullptr) {
            std::printf("%s %s\n", invoked_as, synopsis);
        }
    }
    std::printf("%s -h | --help | -V | --version\n", invoked_as);
    std::printf(about.summary, about.summary_words[0], about.summary_words[1]);
    std::printf(platform::MANUAL_FORMAT, about.name);
}

}  // namespace

int run_command(const command_about& about, int argc, char** argv,
                int (*run_with)(const command_line& line)) {
    if (!platform::set_up_process()) {
        return STATUS_FAILED;  // with no standard streams to say so on
    }
    // argv[0] may be missing when the command is started with an empty vector.
    const char* invoked_as = argc > 0 ? argv[0] : about.name;
    const bool alone = argc == 2;
    if (alone && (is_argument(argv[1], "--version") || is_argument(argv[1], "-V"))) {
        std::printf("%s %s\n", about.name, SECTORPACK_VERSION);
        return STATUS_OK;
    }
    if (alone && (is_argument(argv[1], "--help") || is_argument(argv[1], "-h"))) {
        print_help(about, invoked_as);
        return STATUS_OK;
    }
    int next = 1;
    option_flags given{};
    while (next < argc && take_option(about, argv[next], &given)) {
        ++next;
    }
    next += next < argc && is_argument(argv[next], "--") ? 1 : 0;
    const int count = argc - std::min(next, argc);
    if (given.json) {
        keep_failures(about.reports_records);
    }
    if (!about.takes(given, count)) {
        const int status = fail(about.usage, invoked_as);
        print_kept_failure_alone();
        return status;
    }
    return run_with({argv + next, count, given});
}

}  // namespace command_support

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

// The option of `about` that `argument` is, or null.
const option_word* option_named(const command_about& about, const char* argument) {
    const auto* option = std::ranges::find_if(about.options, [&](const option_word& each) {
        return (each.flag != nullptr || each.number != nullptr) && is_argument(argument, each.word);
    });
    return option != about.options.end() ? option : nullptr;
}

// Whether `argument` is written as an option is: a file name that begins
// with "-" follows "--".
bool looks_like_option(const char* argument) { return argument[0] == '-' && argument[1] != '\0'; }

bool is_help_or_version(const char* argument) {
    return is_argument(argument, "--help") || is_argument(argument, "-h") ||
           is_argument(argument, "--version") || is_argument(argument, "-V");
}

// What is wrong with `argument`, a word written as an option: one not
// known, or known (or "--") but given where it is not taken.
reason misplaced_option(const command_about& about, const char* argument) {
    if (is_help_or_version(argument)) {
        return reason::of_fact(fact::GIVEN_ALONE, argument);
    }
    return option_named(about, argument) != nullptr || is_argument(argument, "--")
               ? reason::of_fact(fact::OPTION_AFTER_OPERANDS, argument)
               : reason::of_fact(fact::UNKNOWN_OPTION, argument);
}

// The whole number from 1 that `text` is, all digits, or 0 for none.
unsigned whole_number(const char* text) {
    unsigned number = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || number > LARGEST_OPTION_NUMBER) {
            return 0;
        }
        constexpr unsigned BASE = 10;
        number = (number * BASE) + static_cast<unsigned>(*digit - '0');
    }
    return number > LARGEST_OPTION_NUMBER ? 0 : number;
}

// Reads the options from argv[1] into `*given` and gives where the
// operands begin in `*first`; what makes no run, as its reason says it.
reason read_options(const command_about& about, int argc, char** argv, option_flags* given,
                    int* first) {
    int next = 1;
    for (; next < argc && looks_like_option(argv[next]); ++next) {
        if (is_argument(argv[next], "--")) {
            *first = next + 1;
            return {};
        }
        const option_word* option = option_named(about, argv[next]);
        if (option == nullptr) {
            return misplaced_option(about, argv[next]);
        }
        if (option->number != nullptr) {
            if (given->*option->number != 0) {
                return reason::of_fact(fact::REPEATED_OPTION, argv[next]);
            }
            const char* value = next + 1 < argc ? argv[++next] : "nothing";
            given->*option->number = whole_number(value);
            if (given->*option->number == 0) {
                return reason::of_fact(fact::NOT_A_WHOLE_NUMBER, option->word,
                                       LARGEST_OPTION_NUMBER, value);
            }
            continue;
        }
        if (given->*option->flag) {
            return reason::of_fact(fact::REPEATED_OPTION, argv[next]);
        }
        given->*option->flag = true;
    }
    *first = next;
    for (; next < argc; ++next) {
        if (looks_like_option(argv[next])) {
            return misplaced_option(about, argv[next]);
        }
    }
    return {};
}

// Whether a line that makes no run asks for JSON, wherever it says so
// before "--": a script that asks reads its failure as JSON too.
bool asks_for_json(const command_about& about, int argc, char** argv) {
    for (int next = 1; next < argc && !is_argument(argv[next], "--"); ++next) {
        const option_word* option = option_named(about, argv[next]);
        if (option != nullptr && option->flag == &option_flags::json) {
            return true;
        }
    }
    return false;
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
    int first = argc;
    option_flags given{};
    reason fault = read_options(about, argc, argv, &given, &first);
    const int count = argc - first;
    if (given.json || (!fault.empty() && asks_for_json(about, argc, argv))) {
        keep_failures(about.reports_records);
    }
    fault = fault.empty() ? about.fault_of(given, count) : fault;
    if (!fault.empty()) {
        const int status = fail(about.usage, invoked_as, fault);
        print_kept_failure_alone();
        return status;
    }
    return run_with({argv + first, count, given});
}

}  // namespace command_support

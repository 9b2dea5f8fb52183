// What the commands share beyond the image format: the exit statuses, owned
// files, the one-line failure report, the options and operands, and the
// last check of standard output.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "image_format.hpp"
#include "json_output.hpp"
#include "messages.hpp"
#include "platform.hpp"

namespace command_support {

inline constexpr int STATUS_OK = 0;
inline constexpr int STATUS_FAILED = -1;

using message = messages::message;
using msg = messages::all;

// An open file and the path it was opened by, as messages name it.
struct named_file {
    std::FILE* file;
    const char* path;
};

// Closes a file left open when a run ends early, its failure already
// reported; a close whose result matters is checked where it happens.
struct file_closer {
    void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// The one state a run keeps of its output, each set once the run knows it.
// Plain flags, constant-initialised: a static initialised from stdout, which
// is no constant, would need the C++ runtime's guard.
struct run_output {
    // Failure messages go to standard error: standard output takes them
    // unless the run finds that standard output is where its image goes.
    static inline bool messages_on_standard_error = false;
    // A progress line is on the screen, to be erased.
    static inline bool progress_shown = false;
    // The output that an interrupted run names, while the run may still stop
    // for a signal; null before, and once the run must finish.
    static inline const char* stops_for_signals = nullptr;
    // A run that reports as data (--json) keeps its failure for the report
    // instead of printing its line: the message, and the path it names.
    static inline bool keeps_failure = false;
    static inline const message* kept_failure = nullptr;
    static inline const char* kept_path = nullptr;
};

// One line on standard error, redrawn in place, that tells how far a long
// step has come, where a person may be watching: only when standard error
// is a terminal. Erased before any other line and before the run ends, so
// that a success leaves nothing on the screen.
struct progress_line {
    // "PHASE PATH: D of T MiB", D being `done` of `total` bytes.
    static void show(const char* phase, const char* path, std::uint64_t done, std::uint64_t total) {
        constexpr double MIB = 1024.0 * 1024.0;
        if (platform::is_terminal(stderr)) {
            (void)std::fprintf(stderr, "\r%s %s: %.1f of %.1f MiB\033[K", phase, path,
                               static_cast<double>(done) / MIB, static_cast<double>(total) / MIB);
            run_output::progress_shown = true;
        }
    }

    static void erase() {
        if (run_output::progress_shown) {
            (void)std::fputs("\r\033[K", stderr);
            run_output::progress_shown = false;
        }
    }
};

// Sends this run's failure messages to standard error: standard output is
// where its image goes.
inline void send_messages_to_standard_error() { run_output::messages_on_standard_error = true; }

// Prints one line naming `path` (always an argument, never the format) and
// gives the failure status. A run that a signal stopped says only that,
// naming its output, whatever the call that the signal cut short reported.
inline int fail(const message& failure, const char* path) {
    progress_line::erase();
    const bool interrupted =
        run_output::stops_for_signals != nullptr && platform::was_interrupted();
    const message& said = interrupted ? msg::INTERRUPTED : failure;
    const char* named = interrupted ? run_output::stops_for_signals : path;
    if (run_output::keeps_failure) {
        run_output::kept_failure = &said;
        run_output::kept_path = named;
        return STATUS_FAILED;
    }
    (void)std::fprintf(run_output::messages_on_standard_error ? stderr : stdout, said.format(),
                       named);
    return STATUS_FAILED;
}

// Prints `"error": LINE` for a kept failure, LINE being its line as a JSON
// string, led by `separator`; nothing when none was kept.
inline void print_kept_failure(const char* separator) {
    if (run_output::kept_failure != nullptr) {
        (void)std::printf("%s\"error\": ", separator);
        json_output::print_message(*run_output::kept_failure, run_output::kept_path);
    }
}

// Prints a kept failure as the run's one JSON value: an object holding it.
inline void print_kept_failure_alone() {
    if (run_output::kept_failure != nullptr) {
        print_kept_failure("{");
        (void)std::puts("}");
    }
}

// From now on SIGINT, SIGTERM and SIGHUP end the run where it calls
// stop_if_interrupted, or where a call they cut short fails, with one line
// naming `output_path`.
inline void stop_for_signals(const char* output_path) {
    run_output::stops_for_signals = output_path;
    platform::catch_interrupts();
}

// STATUS_OK, or the failure status once a signal has come.
inline int stop_if_interrupted() {
    const bool stop = run_output::stops_for_signals != nullptr && platform::was_interrupted();
    return stop ? fail(msg::INTERRUPTED, run_output::stops_for_signals) : STATUS_OK;
}

// From now on the run goes to its end, whatever signal comes: stopping
// there would leave less than finishing.
inline void finish_whatever_comes() { run_output::stops_for_signals = nullptr; }

// Opens `path` for binary reading, unbuffered: the caller's chunk-sized
// buffer sets the I/O size, and stdio's own would only add a copy. A
// directory opens on Linux and then fails every read, so it counts as a file
// that cannot be opened, as does a file whose kind the system will not
// tell, and a path to a standard stream that was closed at start. Null when
// the file cannot be read; else its kind goes to `*kind`.
inline file_handle open_for_reading(const char* path, platform::file_kind* kind = nullptr) {
    file_handle file{std::fopen(path, "rb")};
    if (!file || platform::is_closed_standard_stream(file.get())) {
        return nullptr;
    }
    const platform::file_kind found = platform::kind_of(file.get());
    if (found == platform::file_kind::unknown || found == platform::file_kind::directory) {
        return nullptr;
    }
    if (kind != nullptr) {
        *kind = found;
    }
    // Unbuffering before any I/O cannot fail.
    (void)std::setvbuf(file.get(), nullptr, _IONBF, 0);
    return file;
}

// What is wrong with an image whose first `got` bytes (at most a header's)
// are `header`, as its line says; null when it begins as an image does. The
// packer's mark is an image cut short.
inline const message* refusal_of_header(const image_format::header_bytes& header, std::size_t got) {
    if (got == header.size() && header == image_format::unfinished_header) {
        return &msg::UNFINISHED_IMAGE;
    }
    if (got < header.size() || !image_format::has_fixed_bytes(header)) {
        return &msg::NOT_AN_IMAGE;
    }
    return nullptr;
}

// Reads up to `size` bytes into `into` as fread does, taking a read up
// again where a signal that does not stop the run cut it short: an
// emulator passes on even a signal the caller ignores.
inline std::size_t read_up_to(std::FILE* file, unsigned char* into, std::size_t size) {
    std::size_t got = std::fread(into, 1, size, file);
    while (got < size && std::ferror(file) != 0 && errno == EINTR && !platform::was_interrupted()) {
        std::clearerr(file);
        got += std::fread(into + got, 1, size - got, file);
    }
    return got;
}

// Every option of the two commands, by name: a command takes those its
// table lists.
struct option_flags {
    bool as_is = false;       // sectorpack: pack the input whatever it begins with
    bool any_device = false;  // sectorpack: write a fixed disk or a partition too
    bool image = false;       // sectorpack: the input is a finished image
    bool write_all = false;   // sectorpack: a flash writes every block, compared or not
    bool quiet = false;       // sectorinfo: nothing on standard output when it passes
    bool json = false;        // sectorinfo: standard output is one JSON value
    bool devices = false;     // sectorinfo: list the disks
};

// An option's word and the flag it sets; a null word is an option this
// system does not have.
struct option_word {
    const char* word;
    bool option_flags::* flag;
};

// The most options a command takes before its operands.
inline constexpr std::size_t MOST_OPTIONS = 4;

// What a run is given once the options are read.
struct command_line {
    char** operands;
    int count;
    option_flags given;
};

// What a command says of itself when asked with --help or --version, and
// what it takes.
struct command_about {
    const char* name;                          // as --version prints it
    message usage;                             // the usage line, filled with the name as invoked
    const char* synopsis;                      // what follows the name in --help's first line
    const char* more_synopsis;                 // a second such line, or null
    const char* summary;                       // lines printed after the synopsis by --help: a
                                               // format, given `summary_words`
    std::array<const char*, 2> summary_words;  // what this system puts in it
    // The options taken before the operands, in any order, each at most
    // once; a word that is null where there are fewer.
    std::array<option_word, MOST_OPTIONS> options;
    // Whether these options and this many operands make a run.
    bool (*takes)(const option_flags& given, int operands);
};

inline bool is_argument(const char* argument, const char* word) {
    return word != nullptr && std::strcmp(argument, word) == 0;
}

// Sets in `*given` the flag of the option that `argument` is, if it is one
// of `about`'s not given yet: a repeated option is an operand like any word.
inline bool take_option(const command_about& about, const char* argument, option_flags* given) {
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
inline void print_help(const command_about& about, const char* invoked_as) {
    // A failed write to standard output is caught by finish().
    std::printf("%s %s\n", invoked_as, about.synopsis);
    if (about.more_synopsis != nullptr) {
        std::printf("%s %s\n", invoked_as, about.more_synopsis);
    }
    std::printf("%s -h | --help | -V | --version\n", invoked_as);
    std::printf(about.summary, about.summary_words[0], about.summary_words[1]);
    std::printf(platform::MANUAL_FORMAT, about.name);
}

// The start every run shares: --help or --version (-h, -V), as the one and
// only argument, is answered on standard output (anywhere else each is a
// file name like any other). Then the command's own options, if given, and
// "--", which ends the options so that a file name may begin with "-";
// options or a number of operands that make no run get the usage line
// (with --json, as a JSON object). Otherwise `run_with` runs.
inline int run_command(const command_about& about, int argc, char** argv,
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
    run_output::keeps_failure = given.json;
    if (!about.takes(given, count)) {
        const int status = fail(about.usage, invoked_as);
        print_kept_failure_alone();
        return status;
    }
    return run_with({argv + next, count, given});
}

// Ends a run: whatever was printed must have reached standard output, or the
// run failed, however it went until then. Standard error is the one place
// left to say so.
inline int finish(int status) {
    progress_line::erase();
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        // Nothing is left to report a failure of standard error to.
        (void)std::fprintf(stderr, msg::CANT_WRITE.format(), "standard output");
        return STATUS_FAILED;
    }
    return status;
}

}  // namespace command_support

// A command's line: its options and operands, --help and --version, and
// the usage line for what makes no run.
#pragma once

#include <array>
#include <cstddef>

#include "messages.hpp"
#include "reasons.hpp"

namespace command_support {

// Every option of the two commands, by name: a command takes those its
// table lists.
struct option_flags {
    bool as_is = false;       // sectorpack: pack the input whatever it begins with
    bool any_device = false;  // sectorpack: write a fixed disk or a partition too
    bool image = false;       // sectorpack: the input is a finished image
    bool write_all = false;   // sectorpack: a flash writes every block, compared or not
    bool quiet = false;       // sectorinfo: nothing on standard output when it passes
    bool json = false;     // standard output is JSON: sectorinfo's one value, sectorpack's records
    bool cards = false;    // sectorpack: every operand after bin-file is an output
    bool devices = false;  // sectorinfo: list the disks
    bool wait = false;     // sectorpack --cards: a station, flashing each card put into a slot
    bool now = false;      // sectorpack --wait: the cards already in are flashed too
    unsigned count = 0;    // sectorpack --wait: the cards after which the run ends; 0: none
};

// An option's word and the flag it sets, or the number that the word
// after it gives; a null word is an option this system does not have.
struct option_word {
    const char* word;
    bool option_flags::* flag;
    unsigned option_flags::* number = nullptr;
};

// The most options a command takes before its operands.
inline constexpr std::size_t MOST_OPTIONS = 9;

// The largest number an option takes.
inline constexpr unsigned LARGEST_OPTION_NUMBER = 1000000;

// What a run is given once the options are read.
struct command_line {
    char** operands;
    int count;
    option_flags given;
};

// What a command says of itself when asked with --help or --version, and
// what it takes.
struct command_about {
    const char* name;         // as --version prints it
    messages::message usage;  // the usage line, filled with the name as invoked
    const char* synopsis;     // what follows the name in --help's first line
    std::array<const char*, 3>
        more_synopses;    // the lines after it, each null where there are fewer
    const char* summary;  // lines printed after the synopsis by --help: a
                          // format, given `summary_words`
    std::array<const char*, 2> summary_words;  // what this system puts in it
    // The options taken before the operands, in any order, each at most
    // once; a word that is null where there are fewer.
    std::array<option_word, MOST_OPTIONS> options;
    // What keeps these options and this many operands from making a run,
    // as a usage line's reason says it; none when they make one.
    messages::reason (*fault_of)(const option_flags& given, int operands);
    // With --json, a run that makes no run is reported as an output's
    // record that names none, not as an object alone.
    bool reports_records = false;
};

// The start every run shares: --help or --version (-h, -V), as the one and
// only argument, is answered on standard output. Then the command's own
// options, each at most once, if given, and "--", which ends the options so
// that a file name may begin with "-"; before it, any other word that
// begins with "-" (but "-" itself) is no file name but a usage error, an
// option after the operands too. What makes no run gets the usage line
// and a reason that names the fault (with --json, as a JSON object).
// Otherwise `run_with` runs.
int run_command(const command_about& about, int argc, char** argv,
                int (*run_with)(const command_line& line));

}  // namespace command_support

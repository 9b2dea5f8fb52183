// Terminals for the tests: one of the test's own, made by tmux, and the
// rows of what a command drew on one.
#pragma once

#include <string>
#include <vector>

#include "scratch_files.hpp"

namespace testing_support {

// A terminal of the test's own, `columns` wide, made by tmux, on which a
// shell command runs; killed with its server when it goes, whatever the
// test's outcome.
class tmux_terminal {
public:
    tmux_terminal(const scratch_dir& dir, int columns, const std::string& command);
    ~tmux_terminal();
    tmux_terminal(const tmux_terminal&) = delete;
    tmux_terminal& operator=(const tmux_terminal&) = delete;
    tmux_terminal(tmux_terminal&&) = delete;
    tmux_terminal& operator=(tmux_terminal&&) = delete;

    // Waits until the command has ended, then gives what the screen holds,
    // each row a line, wrapped rows joined.
    [[nodiscard]] std::string screen_after_the_command() const;

private:
    std::string socket_;
    bool started_ = false;
};

// Why tmux cannot give a test a terminal here, or "".
std::string why_no_tmux();

// Why the command's drawing on a terminal cannot be judged here: valgrind
// writes notes of its own on the terminal under test; or "".
std::string why_no_clean_terminal();

// A shell command that runs `words` under script, on the terminal it is
// given, recording what they draw into the file `record`.
std::string recorded_on_terminal(const std::vector<std::string>& words, const std::string& record);

// What script recorded in the file `record`, its own first and last lines
// left out.
std::string drawn_on_terminal(const std::string& record);

// The rows that `drawn`, what a terminal was sent, puts on the screen one
// after another: split where the cursor goes back to a row's start, its
// escape sequences left out.
std::vector<std::string> rows_drawn(const std::string& drawn);

}  // namespace testing_support

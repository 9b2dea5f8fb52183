// Terminals for the tests.
#include "terminal_support.hpp"

#include <cstdlib>
#include <regex>

#include "command_runner.hpp"

namespace testing_support {

tmux_terminal::tmux_terminal(const scratch_dir& dir, int columns, const std::string& command)
    : socket_(dir / "tmux.socket") {
    // The signal on `ended` is kept by the server until someone waits for it, so a command that
    // ends before the wait begins is not missed.
    const run_result started = run_words(
        {"tmux", "-S", socket_, "new-session", "-d", "-x", std::to_string(columns), "-y", "20",
         // The pane stays, for its screen to be read, until the server goes.
         command + "; tmux -S '" + socket_ + "' wait-for -S ended; exec sleep 600"});
    started_ = started.status == 0;
}

tmux_terminal::~tmux_terminal() { (void)run_words({"tmux", "-S", socket_, "kill-server"}); }

std::string tmux_terminal::screen_after_the_command() const {
    // One signal ends one wait, so call this once per terminal. After 120 seconds `timeout` gives
    // a nonzero status, so a hung command cannot hang the test.
    if (!started_ ||
        run_words({"timeout", "120", "tmux", "-S", socket_, "wait-for", "ended"}).status != 0) {
        return "the command did not end";
    }
    return run_words({"tmux", "-S", socket_, "capture-pane", "-p", "-J"}).out;
}

std::string why_no_tmux() {
    return run_words({"tmux", "-V"}).status == 0 ? "" : "no tmux (Debian: tmux)";
}

std::string why_no_clean_terminal() {
    const char* wrapper = std::getenv("TEST_COMMAND_WRAPPER");
    return wrapper != nullptr && std::string(wrapper).find("valgrind") != std::string::npos
               ? "valgrind writes notes of its own on the terminal under test"
               : "";
}

std::string recorded_on_terminal(const std::vector<std::string>& words, const std::string& record) {
    std::string command = "script -qefc \"";
    for (const std::string& word : words) {
        // {"ls", "-l"} recorded into `log` gives: script -qefc "'ls' '-l' " 'log'. Two shells read
        // the words, so they must hold no quotes, `$` or backquotes.
        command += "'" + word + "' ";
    }
    return command + "\" '" + record + "'";
}

std::string drawn_on_terminal(const std::string& record) {
    std::string drawn = read_file(record);
    // Without a newline, find gives npos, npos + 1 wraps to 0, and nothing is erased.
    drawn.erase(0, drawn.find('\n') + 1);
    // Searched from the end, so the same text drawn earlier by the command stays.
    if (const std::size_t done = drawn.rfind("\nScript done"); done != std::string::npos) {
        drawn.resize(done);
    }
    return drawn;
}

std::vector<std::string> rows_drawn(const std::string& drawn) {
    const std::string plain = std::regex_replace(drawn, std::regex{"\x1b\\[[0-9;]*[A-Za-z]"}, "");
    std::vector<std::string> rows;
    std::string row;
    for (const char byte : plain) {
        // Each of the two bytes ends a row: "ab\r\ncd" gives "ab", "" and "cd".
        if (byte == '\r' || byte == '\n') {
            rows.push_back(row);
            row.clear();
        } else {
            row += byte;
        }
    }
    // The last row needs no ending; empty input gives one empty row.
    rows.push_back(row);
    return rows;
}

}  // namespace testing_support

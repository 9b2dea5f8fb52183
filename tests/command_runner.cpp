// Runs the built commands as a user runs them: under a wrapper where one
// is set, their streams captured or redirected, signals sent on cue.
#include "command_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "scratch_files.hpp"

namespace testing_support {

const char* const PACKER = SECTORPACK_PATH;
const char* const CHECKER = SECTORINFO_PATH;

namespace {

std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    if (const char* wrapper = std::getenv("TEST_COMMAND_WRAPPER")) {
        std::istringstream stream{wrapper};
        for (std::string word; stream >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

// Everything that can still be read from `fd`, which is then closed.
std::string drain(int fd) {
    std::string bytes;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(got));
    }
    close(fd);
    return bytes;
}

// Windows ends lines with CRLF; `out` and `err` show them as "\n", so that
// one expected text serves every platform.
std::string with_unix_line_ends(std::string text) {
    if (commands_run_on_windows()) {
        for (std::size_t at = text.find("\r\n"); at != std::string::npos;
             at = text.find("\r\n", at)) {
            text.erase(at, 1);
        }
    }
    return text;
}

}  // namespace

std::string name_as_invoked(const std::string& program) {
    if (!commands_run_on_windows()) {
        return program;
    }
    std::string name = "Z:" + program;  // Wine's drive for the root folder
    std::ranges::replace(name, '/', '\\');
    return name;
}

std::vector<std::string> command_words(const std::string& program,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> words = wrapper_words();
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

run_result run(const std::string& program, const std::vector<std::string>& args,
               const stdout_to& target) {
    return run_words(command_words(program, args), target);
}

namespace {

// `program` and `args` run by a shell that first applies `redirections`.
run_result run_redirected(const std::string& redirections, const std::string& program,
                          const std::vector<std::string>& args) {
    std::vector<std::string> words = {"sh", "-c", R"(exec "$@" )" + redirections, "sh"};
    const std::vector<std::string> command = command_words(program, args);
    words.insert(words.end(), command.begin(), command.end());
    return run_words(words);
}

}  // namespace

int run_with_standard_streams_closed(const std::string& program,
                                     const std::vector<std::string>& args) {
    return run_redirected("<&- >&- 2>&-", program, args).status;
}

run_result run_with_descriptor_closed(int closed, const std::string& program,
                                      const std::vector<std::string>& args) {
    return run_redirected(std::to_string(closed) + ">&-", program, args);
}

run_result run_interrupted(const std::string& signal, bool ignored, const std::string& trigger,
                           const std::string& program, const std::vector<std::string>& args,
                           const std::string& after_signal) {
    // The shell's own process becomes the command, so $$ names it. A command
    // started in the background would have SIGINT ignored, hence the trigger
    // runs there instead.
    const std::string script = R"(signal=$1 ignored=$2 trigger=$3 after=$4; shift 4
( eval "$trigger" && kill -s "$signal" $$; eval "$after"; sleep 1 ) </dev/null >/dev/null 2>&1 &
if [ "$ignored" = yes ]; then trap '' "$signal"; fi
exec "$@")";
    std::vector<std::string> words = {
        "sh", "-c", script, "sh", signal, ignored ? "yes" : "no", trigger, after_signal};
    const std::vector<std::string> command = command_words(program, args);
    words.insert(words.end(), command.begin(), command.end());
    return run_words(words);
}

std::string once_signal_taken(const std::string& command) {
    // $$ is the command: the shell that ran run_interrupted's script became it.
    const std::string taken = "grep -Eq '^ShdPnd:[[:space:]]+0+$' /proc/$$/status";
    return "for try in $(seq 1000); do " + taken + " && break; sleep 0.01; done; " + command;
}

bool runs_under_wrapper() { return !wrapper_words().empty(); }

namespace {

// `err` with the platform's line ends made LF and, under a wrapper, without
// valgrind's notes that it does not know three ioctls the commands make:
// the loop driver's status (LOOP_GET_STATUS64, 0x4c05; the kernel fills the
// zeroed structure all the same), its switch to direct transfers
// (LOOP_SET_DIRECT_IO, 0x4c08, which takes a number) and the partition
// table's re-read (BLKRRPART, 0x125f, which takes no argument).
std::string without_wrapper_notes(const std::string& err) {
    static const std::regex unknown_ioctl_note{
        R"(==\d+== Warning: noted but unhandled ioctl 0x(4c05|4c08|125f) with no size/direction hints\.\n)"
        R"(==\d+==    This could cause spurious value errors to appear\.\n)"
        R"(==\d+==    See README_MISSING_SYSCALL_OR_IOCTL for guidance on writing a proper wrapper\.\n)"};
    const std::string lines = with_unix_line_ends(err);
    return runs_under_wrapper() ? std::regex_replace(lines, unknown_ioctl_note, "") : lines;
}

}  // namespace

run_result run_words(std::vector<std::string> words, const stdout_to& target) {
    const scratch_dir capture;
    const std::string out_path = capture / "stdout";
    const std::string err_path = capture / "stderr";

    std::vector<char*> argv(words.size() + 1, nullptr);
    // The argument vector is of non-const char*, so the words cannot be const.
    // cppcheck-suppress constParameterReference
    std::ranges::transform(words, argv.begin(), [](std::string& word) { return word.data(); });

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::array<int, 2> pipe_ends{-1, -1};
    const bool piped_out =
        target.kind == stdout_to::pipe || target.kind == stdout_to::pipe_without_reader;
    if (piped_out) {
        if (pipe(pipe_ends.data()) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        if (target.kind == stdout_to::pipe_without_reader) {
            close(pipe_ends[0]);
            pipe_ends[0] = -1;
        } else {
            posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    } else {
        const bool own_path = target.kind == stdout_to::path;
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                         own_path ? target.path_name.c_str() : out_path.c_str(),
                                         own_path ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawn_error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    std::string piped;
    if (piped_out) {
        close(pipe_ends[1]);
    }
    if (target.kind == stdout_to::pipe) {
        piped = drain(pipe_ends[0]);
    }
    if (spawn_error != 0) {
        throw std::runtime_error("cannot start " + words.front());
    }
    int wait_status = 0;
    if (waitpid(pid, &wait_status, 0) != pid) {
        throw std::runtime_error("cannot wait for " + words.front());
    }
    const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    std::string out;
    if (target.kind == stdout_to::pipe) {
        out = piped;
    } else if (target.kind == stdout_to::capture_file) {
        out = read_file(out_path);
    }
    return {status, with_unix_line_ends(out), without_wrapper_notes(read_file(err_path)), out};
}

pid_t start_words(std::vector<std::string> words, int input, int output) {
    std::vector<char*> argv(words.size() + 1, nullptr);
    // cppcheck-suppress constParameterReference
    std::ranges::transform(words, argv.begin(), [](std::string& word) { return word.data(); });
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    pid_t pid = 0;
    const int spawn_error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawn_error == 0 ? pid : -1;
}

int wait_at_most(pid_t pid, int seconds) {
    constexpr int TRIES_A_SECOND = 20;
    int status = 0;
    for (int tries = 0; tries < seconds * TRIES_A_SECOND; ++tries) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / TRIES_A_SECOND));
    }
    kill(pid, SIGKILL);
    (void)waitpid(pid, &status, 0);
    return -1;
}

}  // namespace testing_support

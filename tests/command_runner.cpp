#include "command_runner.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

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

std::vector<traced_call> read_strace_log(const std::string& log) {
    static const std::regex line_pattern{R"(^(?:\d+ +)?(\w+)\((.*)\)\s+= (\S+))"};
    std::vector<traced_call> calls;
    std::map<std::string, unsigned> seen;  // calls so far of each name
    std::istringstream lines{log};
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, line_pattern)) {
            calls.push_back({match[1], match[2], match[3], ++seen[match[1]]});
        }
    }
    return calls;
}

bool runs_under_wrapper() { return !wrapper_words().empty(); }

run_result run_under_strace(const std::vector<std::string>& strace_options,
                            const std::vector<std::string>& command, const stdout_to& target) {
#ifdef __SANITIZE_ADDRESS__
    static const bool leaks_off = [] {
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string without_leaks =
            (options != nullptr ? options + std::string(":") : "") + "detect_leaks=0";
        return setenv("ASAN_OPTIONS", without_leaks.c_str(), 1) == 0;
    }();
    if (!leaks_off) {
        throw std::runtime_error("cannot turn LeakSanitizer off");
    }
#endif
    std::vector<std::string> words = {"strace", "-qq"};
    words.insert(words.end(), strace_options.begin(), strace_options.end());
    words.emplace_back("--");
    words.insert(words.end(), command.begin(), command.end());
    return run_words(words, target);
}

std::vector<call_on_file> calls_on(const std::string& log, const std::vector<std::string>& paths) {
    std::vector<call_on_file> calls;
    std::map<std::string, unsigned> seen;
    for (const traced_call& call : read_strace_log(log)) {
        // Appended, not summed: GCC 12 at -O3 takes "<" + path for an
        // overlapping copy (-Wrestrict).
        const auto touched = std::ranges::find_if(paths, [&call](const std::string& path) {
            std::string descriptor = "<";
            descriptor += path;
            descriptor += ">";
            std::string named = "\"";
            named += path;
            named += "\"";
            return call.arguments.find(descriptor) != std::string::npos ||
                   call.arguments.find(named) != std::string::npos;
        });
        if (call.name != "execve" && touched != paths.end()) {
            calls.push_back({call.name, ++seen[call.name], *touched, call.arguments, call.result});
        }
    }
    return calls;
}

run_result run_with_call_failing(const std::vector<std::string>& command,
                                 const std::vector<std::string>& paths, const std::string& name,
                                 unsigned ordinal, const std::string& error,
                                 const stdout_to& target) {
    std::vector<std::string> options = {"-o", "/dev/null"};
    for (const std::string& path : paths) {
        options.insert(options.end(), {"-P", path});
    }
    options.insert(options.end(),
                   {"-e", "trace=" + name, "-e",
                    "inject=" + name + ":error=" + error + ":when=" + std::to_string(ordinal)});
    return run_under_strace(options, command, target);
}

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

scratch_dir::scratch_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("sectorpack-test." + std::to_string(getpid()) + ".XXXXXX"))
                              .string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder");
    }
    root_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::string scratch_dir::operator/(const std::string& name) const {
    return (root_ / name).string();
}

descriptor::~descriptor() {
    if (number_ >= 0) {
        close(number_);
    }
}

void make_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) {
        throw std::runtime_error("cannot make a FIFO at " + path);
    }
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream file{path, std::ios::binary | std::ios::trunc};
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    if (!file) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return std::move(bytes).str();
}

std::string patterned_bytes(std::size_t size) {
    constexpr std::size_t PRIME = 251;  // not a divisor of any sector or chunk size
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i % PRIME) + 1);
    }
    return bytes;
}

std::string sectorinfo_report(std::uint64_t sectors, std::uint64_t image_bytes) {
    return "sectors: " + std::to_string(sectors) + "\npayload: " + std::to_string(sectors * 512) +
           " bytes\nimage: " + std::to_string(image_bytes) + " bytes\n";
}

std::string sectorinfo_report(std::uint64_t sectors) {
    return sectorinfo_report(sectors, image_length(sectors));
}

std::string matches_line(const std::string& other) { return "matches: " + other + "\n"; }

std::string expected_image(const std::string& input) {
    const std::size_t sectors = (input.size() + 511) / 512;
    std::string image = image_header(sectors);
    image += input;
    image.resize(image_length(sectors), '\0');
    return image;
}

}  // namespace testing_support

namespace testing_support {

std::string why_no_fifos() { return commands_run_on_windows() ? "Windows has no FIFO" : ""; }

std::string why_no_strace() {
    return runs_under_wrapper() ? "strace would see the calls of the wrapper, not the command's"
                                : "";
}

namespace {

// "" when jq, run with `options` and `program` over `text`, each of
// `arguments` given as $NAME, exits 0; else what jq says.
std::string jq_verdict(const std::string& text, const std::vector<std::string>& options,
                       const std::string& program,
                       const std::vector<std::pair<std::string, std::string>>& arguments) {
    const scratch_dir dir;
    write_file(dir / "text", text);
    std::vector<std::string> words = {"jq", "--exit-status"};
    words.insert(words.end(), options.begin(), options.end());
    for (const auto& [name, value] : arguments) {
        words.insert(words.end(), {"--arg", name, value});
    }
    words.insert(words.end(), {program, dir / "text"});
    const run_result verdict = run_words(words);
    return verdict.status == 0 ? "" : "jq says " + verdict.out + verdict.err + "of " + text;
}

}  // namespace

std::string json_verdict(const std::string& json, const std::string& filter,
                         const std::vector<std::pair<std::string, std::string>>& arguments) {
    return jq_verdict(json, {"--slurp"}, "length == 1 and (.[0] | " + filter + ")", arguments);
}

std::string json_records_verdict(
    const std::string& records, const std::string& filter,
    const std::vector<std::pair<std::string, std::string>>& arguments) {
    // Each line read alone: one whole JSON value a line, the last one ended.
    return jq_verdict(
        records, {"--raw-input", "--slurp"},
        R"(endswith("\n") and (rtrimstr("\n") | split("\n") | map(fromjson) | )" + filter + ")",
        arguments);
}

}  // namespace testing_support

// Scratch folders and the files tests make in them.
#include "scratch_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "command_runner.hpp"

namespace testing_support {

std::string why_no_fifos() { return commands_run_on_windows() ? "Windows has no FIFO" : ""; }

scratch_dir::scratch_dir() {
    // mkdtemp overwrites the six trailing X's in place, so the pattern must be a writable string;
    // afterwards it holds the folder's real name.
    std::string pattern = (std::filesystem::temp_directory_path() /
                           ("sectorpack-test." + std::to_string(getpid()) + ".XXXXXX"))
                              .string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder");
    }
    root_ = pattern;
}

scratch_dir::~scratch_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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
    // Flushing first brings out errors still held in the buffer; a failed open also ends here,
    // since the stream is already in a failed state.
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
    // An empty file sets failbit on `bytes`, which goes unchecked, so the result is "".
    bytes << file.rdbuf();
    return std::move(bytes).str();
}

std::string patterned_bytes(std::size_t size) {
    constexpr std::size_t PRIME = 251;  // not a divisor of any sector or chunk size
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Values run from 1 to 251, so no byte can pass for zero padding, and sectors differ:
        // offset 0 holds 1, offset 512 holds 512 % 251 + 1 = 11.
        bytes[i] = static_cast<char>((i % PRIME) + 1);
    }
    return bytes;
}

}  // namespace testing_support

// The files a test makes: scratch folders removed when it ends, its own
// descriptors, FIFOs, and files written and read whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace testing_support {

// A fresh folder, removed with everything in it when the test ends.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    scratch_dir(scratch_dir&&) = delete;
    scratch_dir& operator=(scratch_dir&&) = delete;

    [[nodiscard]] std::string operator/(const std::string& name) const;
    [[nodiscard]] const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
};

// A file descriptor of the test's own, closed when the test ends, however it
// ends; negative when opening it failed.
class descriptor {
public:
    explicit descriptor(int number) : number_(number) {}
    ~descriptor();
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&&) = delete;
    descriptor& operator=(descriptor&&) = delete;

    [[nodiscard]] int get() const { return number_; }

private:
    int number_;
};

// Why the commands cannot be given a FIFO here, or "".
std::string why_no_fifos();

// Makes a FIFO at `path`, which must not exist.
void make_fifo(const std::string& path);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// `size` bytes that vary from byte to byte, so a misplaced byte shows.
std::string patterned_bytes(std::size_t size);

}  // namespace testing_support

// Real block devices for the tests: loop devices over sparse files in a
// scratch folder, made with losetup, and what the device tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_runner.hpp"

namespace testing_support {

inline constexpr std::uintmax_t MIB = std::uintmax_t{1} << 20;

// Why loop devices cannot be made here, or "" when they can.
std::string why_no_loop_devices();

#define SKIP_WITHOUT_LOOP_DEVICES()                                    \
    if (const std::string why = why_no_loop_devices(); !why.empty()) { \
        GTEST_SKIP() << why;                                           \
    }

#define SKIP_WITHOUT_STRACE()                                                           \
    if (runs_under_wrapper()) {                                                         \
        GTEST_SKIP() << "strace would see the calls of the wrapper, not the command's"; \
    }

// A loop device over a sparse file of `size` bytes whose first `fill`
// bytes are 0xEE, standing in for a card's old contents.
class loop_device {
public:
    loop_device(std::uintmax_t size, std::size_t fill);
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    loop_device(loop_device&&) = delete;
    loop_device& operator=(loop_device&&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    // The file behind the device: what a card holds, changed behind the
    // device's back.
    [[nodiscard]] std::string backing() const { return dir_ / "backing"; }
    // The device's first `size` bytes.
    [[nodiscard]] std::string head(std::size_t size) const;

private:
    scratch_dir dir_;
    std::string path_;
};

// A 1 MiB device that holds an older image, of old.bin, to be flashed over
// with new.bin, both in `dir`.
struct device_with_an_older_image {
    explicit device_with_an_older_image(const std::string& new_bin);

    loop_device device{MIB, 0};
    scratch_dir dir;
};

// One run of `command` under strace, tracing `calls` and injecting `inject`
// if given: its status, a newline, its standard output, then the log.
std::string traced_calls(const std::string& calls, const std::vector<std::string>& command,
                         const std::string& inject = "");

}  // namespace testing_support

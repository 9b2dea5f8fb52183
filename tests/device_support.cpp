#include "device_support.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

// Why loop devices cannot be made here, or "" when they can.
std::string why_no_loop_devices() {
    if (commands_run_on_windows()) {
        return "Windows has no block devices that a file name opens";
    }
    if (geteuid() != 0) {
        return "making a loop device needs root";
    }
    if (!fs::exists("/dev/loop-control")) {
        return "no /dev/loop-control";
    }
    if (const run_result free = run_words({"losetup", "--find"}); free.status != 0) {
        return "losetup finds no free loop device: " + free.err;
    }
    return "";
}

loop_device::loop_device(std::uintmax_t size, std::size_t fill) {
    write_file(dir_ / "backing", std::string(fill, '\xEE'));
    fs::resize_file(dir_ / "backing", size);
    const run_result attached = run_words({"losetup", "--find", "--show", dir_ / "backing"});
    if (attached.status != 0) {
        throw std::runtime_error("losetup failed: " + attached.err);
    }
    path_ = attached.out.substr(0, attached.out.find('\n'));
}

loop_device::~loop_device() { (void)run_words({"losetup", "--detach", path_}); }

std::string loop_device::head(std::size_t size) const {
    std::ifstream device{path_, std::ios::binary};
    std::string bytes(size, '\0');
    device.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes.substr(0, static_cast<std::size_t>(device.gcount()));
}

device_with_an_older_image::device_with_an_older_image(const std::string& new_bin) {
    write_file(dir / "old.bin", patterned_bytes(300000));
    write_file(dir / "new.bin", new_bin);
    if (run(SECTORPACK_PATH, {dir / "old.bin", device.path()}).status != 0) {
        throw std::runtime_error("cannot flash the older image");
    }
}

std::string traced_calls(const std::string& calls, const std::vector<std::string>& command,
                         const std::string& inject) {
    const scratch_dir dir;
    std::vector<std::string> options = {"-o", dir / "trace", "-e", "trace=" + calls};
    if (!inject.empty()) {
        options.insert(options.end(), {"-e", "inject=" + inject});
    }
    const run_result result = run_under_strace(options, command);
    return std::to_string(result.status) + "\n" + result.out + read_file(dir / "trace");
}

}  // namespace testing_support

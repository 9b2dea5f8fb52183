#include "device_support.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <utility>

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

loop_device::loop_device(std::uintmax_t size, std::size_t fill) : backing_(dir_ / "backing") {
    write_file(backing_, std::string(fill, '\xEE'));
    fs::resize_file(backing_, size);
    attach({});
}

loop_device::loop_device(std::string file, const std::vector<std::string>& options)
    : backing_(std::move(file)) {
    attach(options);
}

void loop_device::attach(const std::vector<std::string>& options) {
    std::vector<std::string> words = {"losetup", "--find", "--show"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(backing_);
    const run_result attached = run_words(words);
    if (attached.status != 0) {
        throw std::runtime_error("losetup failed: " + attached.err);
    }
    path_ = attached.out.substr(0, attached.out.find('\n'));
}

// A device set read-only stays so after its loop's file is gone: cleared first.
loop_device::~loop_device() {
    (void)run_words({"blockdev", "--setrw", path_});
    (void)run_words({"losetup", "--detach", path_});
}

std::string loop_device::head(std::size_t size) const {
    std::ifstream device{path_, std::ios::binary};
    std::string bytes(size, '\0');
    device.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes.substr(0, static_cast<std::size_t>(device.gcount()));
}

std::string why_no_misbehaving_cards() {
    if (std::string why = why_no_loop_devices(); !why.empty()) {
        return why;
    }
    if (std::string{MISBEHAVING_CARD_PATH}.empty()) {
        return "built without libfuse3 (Debian: libfuse3-dev), so no card can misbehave";
    }
    return fs::exists("/dev/fuse") ? "" : "no /dev/fuse";
}

misbehaving_card::mount::mount(const std::string& mode, std::string mount_point,
                               const std::string& old, const std::string& log)
    : point(std::move(mount_point)) {
    fs::create_directory(point);
    // It returns once mounted, and serves the card in the background.
    const run_result mounted = run_words({MISBEHAVING_CARD_PATH, mode, point, old, log});
    if (mounted.status != 0) {
        throw std::runtime_error("cannot mount the card: " + mounted.err);
    }
}

// Unmounting ends the program that serves the card.
misbehaving_card::mount::~mount() { (void)run_words({"umount", point}); }

misbehaving_card::misbehaving_card(const std::string& mode, const std::string& old)
    : mount_(mode, dir_ / "mnt", old, dir_ / "log"),
      device_(std::make_unique<loop_device>(dir_ / "mnt/card")) {}

std::string misbehaving_card::log() const { return read_file(log_path()); }

mapped_device::mapped_device(const std::string& path, std::size_t size)
    : device_(open(path.c_str(), O_RDONLY | O_CLOEXEC)),
      mapped_(device_.get() < 0 ? MAP_FAILED
                                : mmap(nullptr, size, PROT_READ, MAP_SHARED, device_.get(), 0)),
      size_(size) {
    if (mapped_ == MAP_FAILED) {
        throw std::runtime_error("cannot map " + path);
    }
    const long page = sysconf(_SC_PAGESIZE);
    volatile unsigned char sum = 0;
    for (std::size_t at = 0; at < size; at += static_cast<std::size_t>(page)) {
        sum = sum + static_cast<const unsigned char*>(mapped_)[at];
    }
}

mapped_device::~mapped_device() { (void)munmap(mapped_, size_); }

std::string why_no_zram_disks() {
    if (std::string why = why_no_loop_devices(); !why.empty()) {
        return why;
    }
    return fs::exists("/sys/class/zram-control/hot_add")
               ? ""
               : "no /sys/class/zram-control (load the zram module: modprobe zram)";
}

// Reading hot_add makes a zram device and gives its number.
std::string new_zram_number() {
    std::string number = read_file("/sys/class/zram-control/hot_add");
    number.erase(number.find_last_not_of('\n') + 1);
    return number;
}

zram_disk::zram_disk(std::uintmax_t size) : number_(new_zram_number()) {
    write_file("/sys/block/zram" + number_ + "/disksize", std::to_string(size));
}

zram_disk::~zram_disk() {
    try {
        write_file("/sys/block/zram" + number_ + "/reset", "1");
        write_file("/sys/class/zram-control/hot_remove", number_);
    } catch (const std::exception& error) {
        std::cerr << "zram" << number_ << " left in place: " << error.what() << "\n";
    }
}

device_with_an_older_image::device_with_an_older_image(const std::string& new_bin) {
    write_file(dir / "old.bin", patterned_bytes(300000));
    write_file(dir / "new.bin", new_bin);
    if (run(SECTORPACK_PATH, {dir / "old.bin", device.path()}).status != 0) {
        throw std::runtime_error("cannot flash the older image");
    }
}

std::string traced_calls(const std::string& calls, const std::vector<std::string>& command) {
    const scratch_dir dir;
    const run_result result =
        run_under_strace({"-o", dir / "trace", "-e", "trace=" + calls}, command);
    return std::to_string(result.status) + "\n" + result.out + read_file(dir / "trace");
}

std::string device_writes(const std::vector<std::string>& command, const std::string& device) {
    const scratch_dir dir;
    (void)run_under_strace(
        {"-y", "-o", dir / "log", "-e", "trace=write,pwrite64,writev,pwritev,fsync,fdatasync"},
        command);
    std::string writes;
    for (const call_on_file& call : calls_on(read_file(dir / "log"), {device})) {
        writes += call.name + "(" + call.arguments + ")\n";
    }
    return writes;
}

}  // namespace testing_support

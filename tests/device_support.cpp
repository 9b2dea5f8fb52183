/*
 * Makes and releases the real devices, mounts and disks that the device tests run on, by calling
 * losetup, mount, umount and the kernel's control files. The why_no_ functions come first in a
 * test: each gives a reason to skip or an empty string, and why_no_loop_devices also releases,
 * once in a process, what killed runs left. Each guard then takes its resource in the constructor,
 * throws if that fails, and gives it back in the destructor; zram_disk instead reports most
 * failures through why_none. Guards that build on one another must end in reverse order: a frozen
 * file system before its mount, a card before its slot. The last functions build shell commands
 * and read logs for the tests.
 */
#include "device_support.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "expected_output.hpp"
#include "strace_log.hpp"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// The scratch folders of test runs that are gone: scratch_dir names each
// after the process that made it.
std::vector<fs::path> folders_of_dead_runs() {
    // The process number starts right after this prefix: in sectorpack-test.1234.ab, strtol starts
    // at offset 16 and stops at the second dot, giving 1234. The lock file
    // sectorpack-test-zram.lock has a hyphen where the prefix has its last dot, so it is never
    // taken for a run's folder.
    const std::string prefix = "sectorpack-test.";
    std::vector<fs::path> dead;
    std::error_code error;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(fs::temp_directory_path(), error)) {
        const std::string name = entry.path().filename().string();
        const std::size_t dot = name.find('.', prefix.size());
        if (!name.starts_with(prefix) || dot == std::string::npos) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only asks whether the process exists. ESRCH alone means it is gone: EPERM would
        // mean a live process of another user. Zero and negative numbers are kept out because kill
        // would address process groups with them. If the number has been reused, the folder simply
        // stays until a later run.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            dead.push_back(entry.path());
        }
    }
    return dead;
}

// The added slash keeps a folder ending in .12 from claiming paths under one ending in .123. The
// folder itself does not count as lying in it.
bool lies_in(const std::string& path, const fs::path& folder) {
    return path.starts_with(folder.string() + "/");
}

// The mount points under `folder`, deepest first; mountinfo escapes a
// space as \040, which no scratch path holds.
std::vector<std::string> mounts_in(const fs::path& folder) {
    std::vector<std::string> points;
    std::istringstream lines{read_file("/proc/self/mountinfo")};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields{line};
        std::string point;
        // The mount point is the fifth field of a mountinfo line, so the fifth read leaves it in
        // `point`.
        for (int field = 0; field < 5; ++field) {
            fields >> point;
        }
        if (lies_in(point, folder)) {
            points.push_back(point);
        }
    }
    // A path sorts after any prefix of itself, so descending order puts mnt/card before mnt, and
    // an inner mount is released before the one it sits on.
    std::ranges::sort(points, std::ranges::greater{});
    return points;
}

// The loop devices over files in `folder`, and those stacked on them, the
// stacked ones first.
std::vector<std::string> loops_in(const fs::path& folder) {
    std::vector<std::string> loops;
    // Passes repeat until one adds nothing, since a stacked device may be listed before the one
    // under it. With loop3 over /dev/loop5 over a file in the folder, a pass that meets loop3
    // first adds only loop5, the next adds loop3, and the reversal at the end gives loop3, loop5.
    for (bool found = true; found;) {
        found = false;
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator("/sys/block", error)) {
            const std::string device = "/dev/" + entry.path().filename().string();
            std::ifstream backing_file{entry.path() / "loop/backing_file"};
            std::string backing;
            std::getline(backing_file, backing);
            // Disks that are not loop devices, and loop devices with nothing bound, have no
            // backing_file to read, so `backing` stays empty. The second test keeps later passes
            // from adding a device twice, which would also keep the loop from ending.
            if (backing.empty() || std::ranges::find(loops, device) != loops.end()) {
                continue;
            }
            if (lies_in(backing, folder) || std::ranges::find(loops, backing) != loops.end()) {
                loops.push_back(device);
                found = true;
            }
        }
    }
    std::ranges::reverse(loops);
    return loops;
}

// The reset comes first because it drops the disk's contents and size. A borrowed device stays on
// the machine, unused again; only one that hot_add made is removed.
void release_zram(const std::string& number, bool made) {
    write_file("/sys/block/zram" + number + "/reset", "1");
    if (made) {
        write_file("/sys/class/zram-control/hot_remove", number);
    }
}

// Releases what a killed test run left: its mounts (a file system, a FUSE
// card), its loop devices, its zram disk, then its folder.
void remove_what_dead_runs_left() {
    // Mounts go before loop devices because a mounted file system keeps its device in use. The
    // folder goes last: the zram record is read from it.
    for (const fs::path& folder : folders_of_dead_runs()) {
        std::cerr << "releasing what a killed test run left in " << folder << "\n";
        for (const std::string& point : mounts_in(folder)) {
            (void)run_words({"umount", "--lazy", point});
        }
        for (const std::string& loop : loops_in(folder)) {
            (void)run_words({"blockdev", "--setrw", loop});
            (void)run_words({"losetup", "--detach", loop});
        }
        // The record holds two words, such as "3 made" or "3 borrowed", written by the zram_disk
        // constructor. A run that took no zram disk has no such file.
        if (std::ifstream record{folder / "zram"}; record) {
            std::string number;
            std::string how;
            record >> number >> how;
            // A failure is only reported, so that the remaining folders are still dealt with.
            try {
                release_zram(number, how == "made");
            } catch (const std::exception& error) {
                std::cerr << "zram" << number << " left in place: " << error.what() << "\n";
            }
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

}  // namespace

// Why loop devices cannot be made here, or "" when they can. The first
// call of a run, as root, releases what killed runs left.
std::string why_no_loop_devices() {
    if (commands_run_on_windows()) {
        return "Windows has no block devices that a file name opens";
    }
    if (geteuid() != 0) {
        return "making a loop device needs root";
    }
    // A static local is initialised once, so the release runs on the first call that gets this far
    // and not again, even with several threads. Calls on Windows or without root return earlier
    // and release nothing.
    static const bool released = [] {
        remove_what_dead_runs_left();
        return true;
    }();
    (void)released;
    if (!fs::exists("/dev/loop-control")) {
        return "no /dev/loop-control";
    }
    // This only asks for a free device and binds none; the constructors do the binding.
    if (const run_result free = run_words({"losetup", "--find"}); free.status != 0) {
        return "losetup finds no free loop device: " + free.err;
    }
    return "";
}

// The file is written with `fill` bytes and then resized, so the rest is a hole that reads as
// zeros. A `fill` above `size` is cut back to `size`.
loop_device::loop_device(std::uintmax_t size, std::size_t fill) : backing_(dir_ / "backing") {
    write_file(backing_, std::string(fill, '\xEE'));
    fs::resize_file(backing_, size);
    attach({});
}

loop_device::loop_device(std::uintmax_t size, loop_number number) : backing_(dir_ / "backing") {
    constexpr unsigned TRIES = 100;
    write_file(backing_, "");
    // Tries up to 100 numbers: from 300, /dev/loop300 to /dev/loop399. The first success sets
    // path_, which ends the loop.
    fs::resize_file(backing_, size);
    // losetup makes a device of that number, unless another is bound there.
    for (unsigned at = number.least; at < number.least + TRIES && path_.empty(); ++at) {
        const std::string node = "/dev/loop" + std::to_string(at);
        if (run_words({"losetup", node, backing_}).status == 0) {
            path_ = node;
        }
    }
    if (path_.empty()) {
        throw std::runtime_error("no free loop device from " + std::to_string(number.least));
    }
}

loop_device::loop_device(std::string file, const std::vector<std::string>& options)
    : backing_(std::move(file)) {
    attach(options);
}

// Binds the slot's own device by name instead of asking for a free one. The destructor detaches
// the file but leaves the device itself to card_slot, so the slot must outlive this object.
loop_device::loop_device(std::string file, const card_slot& slot)
    : backing_(std::move(file)), path_(slot.path()) {
    const run_result attached = run_words({"losetup", path_, backing_});
    if (attached.status != 0) {
        throw std::runtime_error("losetup failed: " + attached.err);
    }
}

// The options must stand before the file: --sector-size 4096 gives losetup --find --show
// --sector-size 4096 FILE. Finding and binding happen in one command, and --show prints the device
// that was chosen.
void loop_device::attach(const std::vector<std::string>& options) {
    std::vector<std::string> words = {"losetup", "--find", "--show"};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back(backing_);
    const run_result attached = run_words(words);
    if (attached.status != 0) {
        throw std::runtime_error("losetup failed: " + attached.err);
    }
    // Drops the line end: "/dev/loop7\n" becomes "/dev/loop7".
    path_ = attached.out.substr(0, attached.out.find('\n'));
}

// A device set read-only stays so after its loop's file is gone: cleared first.
loop_device::~loop_device() {
    (void)run_words({"blockdev", "--setrw", path_});
    (void)run_words({"losetup", "--detach", path_});
}

// Opens the device anew on each call. The result is shorter than `size` where the device ends
// early, and empty if it cannot be opened.
std::string loop_device::head(std::size_t size) const {
    std::ifstream device{path_, std::ios::binary};
    std::string bytes(size, '\0');
    device.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes.substr(0, static_cast<std::size_t>(device.gcount()));
}

// The word "sh" after the script becomes $0, so that the packer, the folder and the wrapper arrive
// as $1, $2 and $3. Private propagation keeps the script's mounts from spreading back to the
// machine.
run_result run_with_private_mounts(const scratch_dir& dir, const std::string& script) {
    const char* wrapper = std::getenv("TEST_COMMAND_WRAPPER");
    // In pack, $wrapper is unquoted on purpose of effect: an empty one vanishes and one of several
    // words splits into a command and its arguments. The "|| status=$?" keeps set -e from ending
    // the script when the packer fails, so the status is still printed.
    const std::string prelude =
        "set -eu\nexport LC_ALL=C\npacker=$1 dir=$2 wrapper=$3\n"
        "pack() { status=0; $wrapper \"$packer\" \"$dir/fw.bin\" \"$1\" || status=$?; "
        "echo \"status $status\"; }\n";
    return run_words({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                      prelude + script, "sh", PACKER, dir.path().string(),
                      wrapper != nullptr ? wrapper : ""});
}

std::string why_no_private_mounts() {
    if (commands_run_on_windows()) {
        return "Windows has no /dev";
    }
    if (geteuid() != 0) {
        return "a mount namespace of the test's own needs root";
    }
    // Makes a namespace for real and runs true in it, since root alone may not be enough, as in a
    // container.
    if (run_words({"unshare", "--mount", "true"}).status != 0) {
        return "unshare cannot make a mount namespace here";
    }
    return "";
}

std::string why_no_ext4() {
    const bool tools =
        run_words({"sh", "-c", "command -v mkfs.ext4 && command -v fsck.ext4"}).status == 0;
    return tools ? "" : "mkfs.ext4 and fsck.ext4 are not installed (Debian: e2fsprogs)";
}

mounted_file_system::mounted_file_system(const std::string& device, std::string point)
    : point_(std::move(point)) {
    if (const run_result mounted = run_words({"mount", device, point_}); mounted.status != 0) {
        throw std::runtime_error("cannot mount " + device + ": " + mounted.err);
    }
}

mounted_file_system::~mounted_file_system() {
    if (mounted_) {
        (void)run_words({"umount", "--lazy", point_});
    }
}

// A plain umount, unlike the destructor's lazy one, fails while the file system is busy. After a
// failure mounted_ stays true, so the destructor still tries; after a success it leaves the mount
// point alone.
run_result mounted_file_system::unmount() {
    run_result unmounted = run_words({"umount", point_});
    mounted_ = unmounted.status != 0;
    return unmounted;
}

frozen_file_system::frozen_file_system(std::string point) : point_(std::move(point)) {
    if (run_words({"fsfreeze", "--freeze", point_}).status != 0) {
        throw std::runtime_error("fsfreeze failed: " + point_);
    }
}

// fsfreeze works on the mount point, so this must run while the file system is still mounted:
// declare the freeze after the mount.
frozen_file_system::~frozen_file_system() { (void)run_words({"fsfreeze", "--unfreeze", point_}); }

// The loop device check comes first, which also releases what killed runs left before a card is
// made.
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
                               const std::string& old, const std::string& log, std::uint64_t size,
                               card_pace pace)
    : point(std::move(mount_point)) {
    fs::create_directory(point);
    std::vector<std::string> words = {MISBEHAVING_CARD_PATH, mode, point, old, log,
                                      std::to_string(size)};
    // Both rates are passed if either is set, so that their positions stay fixed: a pace of 0 and
    // 1000 adds "0" and "1000", and a pace of 0 and 0 adds nothing.
    if (pace.read_rate != 0 || pace.write_rate != 0) {
        words.insert(words.end(),
                     {std::to_string(pace.read_rate), std::to_string(pace.write_rate)});
    }
    // It returns once mounted, and serves the card in the background.
    const run_result mounted = run_words(words);
    if (mounted.status != 0) {
        throw std::runtime_error("cannot mount the card: " + mounted.err);
    }
}

// Unmounting ends the program that serves the card.
misbehaving_card::mount::~mount() { (void)run_words({"umount", point}); }

card_slot::card_slot() {
    const descriptor control{open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/block", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("loop")) {
            // Ends one above the highest number present: with loop0 and loop7 listed, number_
            // becomes 8.
            number_ =
                std::max(number_, 1 + static_cast<int>(std::strtol(name.c_str() + 4, nullptr, 10)));
        }
    }
    // Another test may take the next number meanwhile.
    constexpr int TRIES = 100;
    // LOOP_CTL_ADD fails for a number that exists, and the loop moves on to the next. number_ is
    // left at the one that was made, which path() and the destructor use. If the control file did
    // not open, every try fails and the constructor throws.
    for (int tried = 0; tried < TRIES; ++tried, ++number_) {
        if (control.get() >= 0 && ioctl(control.get(), LOOP_CTL_ADD, number_) >= 0) {
            return;
        }
    }
    throw std::runtime_error("cannot make a loop device for a slot");
}

// The kernel refuses to remove a loop device that is still bound or open, and the result is
// ignored, so the card in the slot must be gone by now.
card_slot::~card_slot() {
    const descriptor control{open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
    (void)ioctl(control.get(), LOOP_CTL_REMOVE, number_);
}

// Members are made in the order of their declaration: the folder, the mount, then the loop device
// over the file that the mount serves. They go in reverse, so the device is detached before its
// file is unmounted.
misbehaving_card::misbehaving_card(const card_slot& slot, const std::string& mode,
                                   const std::string& old, std::uint64_t size, card_pace pace)
    : mount_(mode, dir_ / "mnt", old, dir_ / "log", size, pace),
      device_(std::make_unique<loop_device>(dir_ / "mnt/card", slot)) {}

// After this call device_ is null and path() must not be used; a test that still needs the path
// copies it first.
void misbehaving_card::take_out() {
    constexpr int POLLS = 1000;
    const std::string pid_file = log_path() + ".pid";
    // The number of the serving process is read from a file beside the log, which may not be there
    // yet: 1000 polls of 10 ms wait about 10 seconds for it.
    for (int polls = 0; polls < POLLS && !fs::exists(pid_file); ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto server = static_cast<pid_t>(std::stol(read_file(pid_file)));
    (void)kill(server, SIGKILL);
    // SIGKILL takes effect a little later, so this waits, again about 10 seconds at most, for the
    // process to be gone before the device is detached.
    for (int polls = 0; polls < POLLS && kill(server, 0) == 0; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Runs the loop_device destructor now, not at the end of the test. The mount's own destructor
    // will call umount once more, and its failure is ignored.
    device_.reset();
    (void)run_words({"umount", "--lazy", mount_.point});
}

misbehaving_card::misbehaving_card(const std::string& mode, const std::string& old,
                                   std::uint64_t size, card_pace pace, std::size_t block_size)
    : mount_(mode, dir_ / "mnt", old, dir_ / "log", size, pace),
      device_(std::make_unique<loop_device>(
          dir_ / "mnt/card",
          std::vector<std::string>{"--sector-size", std::to_string(block_size)})) {}

// A write the card still holds would keep the loop device from detaching.
misbehaving_card::~misbehaving_card() {
    // An exception leaving a destructor would end the whole test program, so a failure is printed
    // instead. This body runs before the members are destroyed, hence before the loop device is
    // detached.
    try {
        write_file(release_path(), "");
    } catch (const std::exception& error) {
        std::cerr << "a held write was not released: " << error.what() << "\n";
    }
}

std::string misbehaving_card::log() const { return read_file(log_path()); }

// Joins one grep for each card with &&, starting from true so that an empty list succeeds. The
// loop makes 6000 tries with sleeps of 0.01 s, about 60 seconds. The check is repeated after the
// loop because the loop's own status would be success even when time ran out. Paths stand in
// single quotes and so must hold none.
std::string wait_until_held(const std::vector<const misbehaving_card*>& cards) {
    std::string all_held = "true";
    for (const misbehaving_card* card : cards) {
        all_held += " && grep -q '^hold$' '" + card->log_path() + "'";
    }
    return "for try in $(seq 6000); do " + all_held + " && break; sleep 0.01; done; " + all_held;
}

std::string release_held(const std::vector<const misbehaving_card*>& cards) {
    std::string release = "true";
    for (const misbehaving_card* card : cards) {
        // The redirection creates an empty file, whose presence is the signal.
        release += " && : >'" + card->release_path() + "'";
    }
    return release;
}

// The first search has no newline in it, as a write on the log's first line has none before it.
// Later ones do, and start past the last match: "read 0\nwrite 0\nwrite 8\n" matches at 7 and then
// at 14, giving 2.
std::size_t writes_in(const std::string& log) {
    std::size_t writes = 0;
    for (std::size_t at = log.find("write "); at != std::string::npos;
         at = log.find("\nwrite ", at + 1)) {
        ++writes;
    }
    return writes;
}

// device_ is declared before mapped_, so the descriptor is open when mmap needs it. If the
// constructor throws, the destructor does not run, but device_ still closes.
mapped_device::mapped_device(const std::string& path, std::size_t size)
    : device_(open(path.c_str(), O_RDONLY | O_CLOEXEC)),
      mapped_(device_.get() < 0 ? MAP_FAILED
                                : mmap(nullptr, size, PROT_READ, MAP_SHARED, device_.get(), 0)),
      size_(size) {
    if (mapped_ == MAP_FAILED) {
        throw std::runtime_error("cannot map " + path);
    }
    const long page = sysconf(_SC_PAGESIZE);
    // Being volatile, the sum keeps the compiler from dropping the reads. One byte brings in a
    // whole page: with 4096-byte pages, a size of 10000 reads at 0, 4096 and 8192. The size must
    // not go past the device's end, where touching a page raises SIGBUS.
    volatile unsigned char sum = 0;
    for (std::size_t at = 0; at < size; at += static_cast<std::size_t>(page)) {
        sum = sum + static_cast<const unsigned char*>(mapped_)[at];
    }
}

mapped_device::~mapped_device() { (void)munmap(mapped_, size_); }

namespace {

// Reading hot_add makes a zram device and gives its number; "" where it
// cannot be read (zram built in, the file closed even to root).
std::string made_zram_number() {
    const descriptor control{open("/sys/class/zram-control/hot_add", O_RDONLY | O_CLOEXEC)};
    std::array<char, 32> number{};
    const ssize_t got =
        control.get() < 0 ? -1 : read(control.get(), number.data(), number.size() - 1);
    // Leaves out the line end: "3\n" is 2 bytes read and gives "3".
    return got > 0 ? std::string(number.data(), static_cast<std::size_t>(got - 1)) : "";
}

// A zram device that nobody has set up (initstate 0), or "".
std::string unused_zram_number() {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/block", error)) {
        const std::string name = entry.path().filename().string();
        std::ifstream initstate{entry.path() / "initstate"};
        std::string state;
        if (name.starts_with("zram") && std::getline(initstate, state) && state == "0") {
            return name.substr(4);
        }
    }
    return "";
}

}  // namespace

// Where no disk can be had, the constructor returns with why_none_ set and number_ empty, so that
// the test can skip. It throws only after a device has been chosen, if the record or the size
// cannot be written.
zram_disk::zram_disk(std::uintmax_t size)
    : lock_(open((fs::temp_directory_path() / "sectorpack-test-zram.lock").c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
      why_none_(why_no_loop_devices()) {
    if (!why_none_.empty()) {
        return;
    }
    if (!fs::exists("/sys/class/zram-control")) {
        why_none_ = "no /sys/class/zram-control (load the zram module: modprobe zram)";
        return;
    }
    // Other runs on this machine may be choosing a device too: the state
    // is read again under the lock.
    if (lock_.get() < 0 || flock(lock_.get(), LOCK_EX) != 0) {
        why_none_ = "cannot lock the zram devices";
        return;
    }
    // Prefers a new device and falls back to an unused one. made_ must be set before number_ is
    // replaced, as it decides whether the release also removes the device.
    number_ = made_zram_number();
    made_ = !number_.empty();
    number_ = made_ ? number_ : unused_zram_number();
    if (number_.empty()) {
        why_none_ = "zram-control's hot_add cannot be read and no zram device is unused";
        return;
    }
    // Written before the disk gets its size, so that a run killed from here on leaves a record for
    // remove_what_dead_runs_left.
    write_file(record_ / "zram", number_ + (made_ ? " made" : " borrowed"));
    try {
        write_file("/sys/block/zram" + number_ + "/disksize", std::to_string(size));
    } catch (const std::exception&) {
        // The destructor does not run for an object whose constructor throws, so the device is
        // released here.
        release_zram(number_, made_);
        throw;
    }
}

// The device is reset while the lock is still held, since lock_ closes only after this body;
// another run cannot choose the device in between.
zram_disk::~zram_disk() {
    if (number_.empty()) {
        return;
    }
    try {
        release_zram(number_, made_);
    } catch (const std::exception& error) {
        std::cerr << "zram" << number_ << " left in place: " << error.what() << "\n";
    }
}

std::string older_image_file(const scratch_dir& dir) {
    write_file(dir / "old.img", expected_image(patterned_bytes(5000)));
    return dir / "old.img";
}

device_with_an_older_image::device_with_an_older_image(const std::string& new_bin) {
    write_file(dir / "old.bin", patterned_bytes(300000));
    write_file(dir / "new.bin", new_bin);
    // If this throws, the members are already built and are destroyed, so the loop device is still
    // detached.
    if (run(PACKER, {dir / "old.bin", device.path()}).status != 0) {
        throw std::runtime_error("cannot flash the older image");
    }
}

std::string traced_calls(const std::string& calls, const std::vector<std::string>& command) {
    const scratch_dir dir;
    const run_result result =
        run_under_strace({"-o", dir / "trace", "-e", "trace=" + calls}, command);
    return std::to_string(result.status) + "\n" + result.out + read_file(dir / "trace");
}

// The -y option makes strace print the path beside each descriptor, which ties a call to the
// device. The command's status is ignored: a failed run still gives the calls it made.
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

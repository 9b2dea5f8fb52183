// Real block devices for the tests: loop devices over sparse files in a
// scratch folder, made with losetup, and what the device tests share. What
// a test makes (loop devices, mounts, FUSE cards, zram disks) is released
// by its guard however the test ends; what a killed run left is released
// by the next run's first device test, known by the dead run's scratch
// folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "scratch_files.hpp"

namespace testing_support {

inline constexpr std::uintmax_t MIB = std::uintmax_t{1} << 20;

// Why loop devices cannot be made here, or "" when they can.
std::string why_no_loop_devices();

// A loop device over a sparse file of `size` bytes whose first `fill`
// bytes are 0xEE, standing in for a card's old contents; or over `file`, a
// file or another device, with losetup's `options` (-P, -o OFFSET).
// The least number a loop device is to have: the first free one from it.
struct loop_number {
    unsigned least;
};

class card_slot;

class loop_device {
public:
    loop_device(std::uintmax_t size, std::size_t fill);
    // Over a file of `size` zero bytes, numbered from `number` on.
    loop_device(std::uintmax_t size, loop_number number);
    explicit loop_device(std::string file, const std::vector<std::string>& options = {});
    // Over `file`, at the loop device of `slot`, which no file backs yet.
    loop_device(std::string file, const card_slot& slot);
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    loop_device(loop_device&&) = delete;
    loop_device& operator=(loop_device&&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    // The file behind the device: what a card holds, changed behind the
    // device's back.
    [[nodiscard]] const std::string& backing() const { return backing_; }
    // The device's first `size` bytes.
    [[nodiscard]] std::string head(std::size_t size) const;

private:
    void attach(const std::vector<std::string>& options);

    scratch_dir dir_;
    std::string backing_;
    std::string path_;
};

// Runs `script` with sh in a mount namespace of its own, where it may mount
// over /dev without touching this machine's. $packer is the packer, $dir the
// scratch folder `dir`, $wrapper the test's wrapper, if any, and
// `pack OUTPUT` packs $dir/fw.bin into OUTPUT, then prints its status.
run_result run_with_private_mounts(const scratch_dir& dir, const std::string& script);

// Why a mount namespace of the test's own cannot be made here, or "".
std::string why_no_private_mounts();

// Why an ext4 file system cannot be made and checked here, or "".
std::string why_no_ext4();

// `device`'s file system mounted at `point`, a folder that exists,
// unmounted when the test ends unless the test has unmounted it.
class mounted_file_system {
public:
    mounted_file_system(const std::string& device, std::string point);
    ~mounted_file_system();
    mounted_file_system(const mounted_file_system&) = delete;
    mounted_file_system& operator=(const mounted_file_system&) = delete;
    mounted_file_system(mounted_file_system&&) = delete;
    mounted_file_system& operator=(mounted_file_system&&) = delete;

    // Unmounts it now, as a user does before checking the file system.
    run_result unmount();

private:
    std::string point_;
    bool mounted_ = true;
};

// A mounted file system frozen (fsfreeze) while it lives: nothing writes
// the device it is on meanwhile, not even the journal's own commits.
class frozen_file_system {
public:
    explicit frozen_file_system(std::string point);
    ~frozen_file_system();
    frozen_file_system(const frozen_file_system&) = delete;
    frozen_file_system& operator=(const frozen_file_system&) = delete;
    frozen_file_system(frozen_file_system&&) = delete;
    frozen_file_system& operator=(frozen_file_system&&) = delete;

private:
    std::string point_;
};

// A slot of a card reader: a loop device of the test's own, numbered
// above every one the machine has, made unbound (LOOP_CTL_ADD), as a
// reader with no card is: size 0. Removed when the test ends.
class card_slot {
public:
    card_slot();
    ~card_slot();
    card_slot(const card_slot&) = delete;
    card_slot& operator=(const card_slot&) = delete;
    card_slot(card_slot&&) = delete;
    card_slot& operator=(card_slot&&) = delete;

    [[nodiscard]] std::string path() const { return "/dev/loop" + std::to_string(number_); }

private:
    int number_ = 0;
};

// Why a card that misbehaves (tests/misbehaving_card.cpp, over FUSE)
// cannot be made here, or "" when it can.
std::string why_no_misbehaving_cards();

// How fast a card reads and writes, in bytes a second: 0 for as fast as
// the test machine.
struct card_pace {
    std::uint64_t read_rate = 0;
    std::uint64_t write_rate = 0;
};

// A card of `size` bytes, a loop device over the file that misbehaving_card
// serves in `mode` (see tests/misbehaving_card.cpp), holding the file `old`
// at first, at `pace`, its blocks of `block_size` bytes; unmounted when the
// test ends, any write it holds released first.
class misbehaving_card {
public:
    misbehaving_card(const std::string& mode, const std::string& old, std::uint64_t size = MIB,
                     card_pace pace = {}, std::size_t block_size = 512);
    // The same card put into `slot`: its file attached to the slot's loop
    // device.
    misbehaving_card(const card_slot& slot, const std::string& mode, const std::string& old,
                     std::uint64_t size, card_pace pace);
    ~misbehaving_card();
    misbehaving_card(const misbehaving_card&) = delete;
    misbehaving_card& operator=(const misbehaving_card&) = delete;
    misbehaving_card(misbehaving_card&&) = delete;
    misbehaving_card& operator=(misbehaving_card&&) = delete;

    [[nodiscard]] const std::string& path() const { return device_->path(); }
    // What the card has received so far: one write, read or flush a line.
    [[nodiscard]] std::string log() const;
    [[nodiscard]] std::string log_path() const { return dir_ / "log"; }
    // Made to let a card in a hold mode go on with the write it holds.
    [[nodiscard]] std::string release_path() const { return log_path() + ".release"; }
    // The journal mode's journal.
    [[nodiscard]] std::string journal_path() const { return log_path() + ".journal"; }
    // Takes the card out, as a card is pulled from its reader: its FUSE
    // program killed, so that every request fails, then its loop device
    // detached, at once or, while a program holds it, once that lets go.
    void take_out();

private:
    struct mount {
        mount(const std::string& mode, std::string point, const std::string& old,
              const std::string& log, std::uint64_t size, card_pace pace);
        ~mount();
        mount(const mount&) = delete;
        mount& operator=(const mount&) = delete;
        mount(mount&&) = delete;
        mount& operator=(mount&&) = delete;
        std::string point;
    };

    scratch_dir dir_;
    mount mount_;
    std::unique_ptr<loop_device> device_;
};

// How many writes a misbehaving card's log shows.
std::size_t writes_in(const std::string& log);

// A shell command that waits, a minute at most, until every one of
// `cards` (in a hold mode) holds its write, and fails if one does not.
std::string wait_until_held(const std::vector<const misbehaving_card*>& cards);

// A shell command that lets every one of `cards` go on with the write it
// holds.
std::string release_held(const std::vector<const misbehaving_card*>& cards);

// The first `size` bytes of the device at `path`, mapped shared and read
// page by page, held until the test ends: the system then keeps its copy of
// them in memory, whatever a reader asks it to drop.
class mapped_device {
public:
    mapped_device(const std::string& path, std::size_t size);
    ~mapped_device();
    mapped_device(const mapped_device&) = delete;
    mapped_device& operator=(const mapped_device&) = delete;
    mapped_device(mapped_device&&) = delete;
    mapped_device& operator=(mapped_device&&) = delete;

private:
    descriptor device_;
    void* mapped_;
    std::size_t size_;
};

// A fixed disk of `size` bytes, as an internal disk is: a zram device of
// the test's own where zram-control makes one, else an unused one the
// machine has, given the size. Taken under a lock that every test run on
// the machine shares, held until the test ends; then reset, and removed
// if it was made. Where none can be had, `why_none` says why.
class zram_disk {
public:
    explicit zram_disk(std::uintmax_t size);
    ~zram_disk();
    zram_disk(const zram_disk&) = delete;
    zram_disk& operator=(const zram_disk&) = delete;
    zram_disk(zram_disk&&) = delete;
    zram_disk& operator=(zram_disk&&) = delete;

    [[nodiscard]] std::string path() const { return "/dev/zram" + number_; }
    // Why there is no disk, or "" when there is one. A copy: SKIP_WITHOUT
    // keeps its reason as a string of its own.
    // cppcheck-suppress returnByReference
    [[nodiscard]] std::string why_none() const { return why_none_; }

private:
    descriptor lock_;
    scratch_dir record_;  // names the device, for a later run if this one is killed
    std::string number_;
    bool made_ = false;
    std::string why_none_;
};

// Writes `old.img` in `dir`: the image of older firmware that a card holds
// before the flash under test; gives its path.
std::string older_image_file(const scratch_dir& dir);

// A 1 MiB device that holds an older image, of old.bin, to be flashed over
// with new.bin, both in `dir`.
struct device_with_an_older_image {
    explicit device_with_an_older_image(const std::string& new_bin);

    loop_device device{MIB, 0};
    scratch_dir dir;
};

// One run of `command` under strace, tracing `calls`: its status, a
// newline, its standard output, then the log.
std::string traced_calls(const std::string& calls, const std::vector<std::string>& command);

// The writes and flushes that `command` (a program and its arguments, no
// wrapper), run under strace, makes on `device`, one a line: "" for none.
std::string device_writes(const std::vector<std::string>& command, const std::string& device);

}  // namespace testing_support

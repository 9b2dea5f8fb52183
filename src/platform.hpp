// What the commands need of the operating system beyond the C library,
// where POSIX and Windows differ: file identity, file kinds, opening an
// output, and flushing to, sizing and reading from a device. One
// implementation for each, chosen by the build: platform_posix.cpp and
// platform_windows.cpp.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// Whether the system has block devices to write and disks to list, as the
// build says: Windows, whose commands write files only, has none.
inline constexpr bool HAS_DEVICES = SECTORPACK_HAS_DEVICES;

// Where a command's manual is installed, with the command's name for %s.
extern const char* const MANUAL_FORMAT;

// Readies the process for a run whose every failure is reported: a write
// past the file size limit, or to a pipe whose reader is gone, fails, as on
// a full disk, instead of killing the process unheard; and descriptors 0, 1
// and 2, if the caller left any of them closed, are taken by placeholders
// of their own, so that no file the command opens becomes its standard
// output, where a message would land in an image or on a card. False when
// they cannot be.
bool set_up_process();

// Whether the open `file` is the placeholder of a standard descriptor that
// was closed when the process started, by whatever path it was opened
// (/dev/stdin, /dev/fd//0, /proc/PID/fd/1, a link to one): no file to read
// or write.
bool is_closed_standard_stream(std::FILE* file);

// What an open file is, as far as the commands treat kinds differently.
enum class file_kind : std::uint8_t {
    unknown,       // the system would not say
    directory,     // on Linux a directory opens and then fails every read
    block_device,  // a card, a disk, a loop device: never on Windows
    other,         // a regular file, a pipe, a character device
};

file_kind kind_of(std::FILE* file);

// The size of `file` into `*size`, when it is a regular file; false for a
// pipe, a device or any file whose size is not known without reading it.
bool regular_file_size(std::FILE* file, std::uint64_t* size);

// What shows that a regular file changed while it was read: its size and
// the time of its last change, which every write moves (on Windows, the
// last write's time).
struct file_stamp {
    std::uint64_t size = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
    bool operator==(const file_stamp&) const = default;
};

// The stamp of `file` into `*stamp`, when it is a regular file; false for
// any other file.
bool regular_file_stamp(std::FILE* file, file_stamp* stamp);

// The length of `file` into `*size`, when it is a block device; false for
// any other file.
bool device_size(std::FILE* file, std::uint64_t* size);

// Whether `path` names the same file as the open `file`, by another name or
// the same one, a block device by any node of it. False when `path` does
// not exist.
bool is_same_file(std::FILE* file, const char* path);

// Whether the open files `first` and `second` hold the same bytes: one
// file by any name or link, one block device by any node, or a loop device
// and the file or device it is made over (a loop over a loop too).
bool is_same_storage(std::FILE* first, std::FILE* second);

// Whether the open `file` is a regular file that a block device is made
// over (a loop device's backing file), or that cannot be ruled out: a disk
// in use, whose file system writing it would destroy. `unknown` where the
// file itself cannot be asked what it is. None on Windows, which makes no
// such devices.
enum class backing : std::uint8_t { none, device, unknown };
backing backs_a_device(std::FILE* file);

// Takes a lock on `file`, if it is a regular file, without waiting:
// shared to read it (other readers read too), for this run alone to write
// it. False when another run holds a lock that conflicts, or the wait would
// be needed: a run never waits on another, so two runs that each hold
// what the other wants both end at once. A file system without locks
// still takes images.
bool lock_to_read(std::FILE* file);
bool lock_to_write(std::FILE* file);

// Whether `file`, an output, can be emptied, asked without emptying it, so
// that a run with several outputs refuses one that cannot before any is
// emptied: a file system that cannot shorten files, or a file sealed
// against it, says so here, errno saying why. Anything but a regular file
// needs no emptying.
bool can_empty(std::FILE* file);

// Empties `file`, an output opened as a file, now that it
// is known to be no input and is locked: nothing of an older image is left
// past the new one. False when the system will not, errno saying why.
bool empty_output(std::FILE* file);

// Whether `file` is a terminal, where a person may be watching.
bool is_terminal(std::FILE* file);

// How many columns the terminal `file` is on has, or 0 where it will not
// say.
int terminal_columns(std::FILE* file);

// The C library's text for the system error `error` into `into`, `size`
// bytes, as any thread may ask at once.
void error_text(int error, char* into, std::size_t size);

// `size` bytes from the C library's allocator, to be filled once and
// written once, or null; released with std::free. Where the system has
// them, in huge pages: faulting in a 32 MiB image 4 KiB at a time costs a
// flash about a fifth of its time.
void* allocate_large(std::size_t size);

// A block device read and written past every cache and every other
// program's mapping of it, so that what is read is the device's own word,
// and what is written reaches it as written. Each transfer is whole blocks
// of the device's logical size, at an offset that is a multiple of it,
// through memory aligned to it: read_direct and write_direct refuse any
// other, on every kernel, though some take less.
struct direct_descriptor {
    int descriptor = -1;
    std::size_t block_size = 0;
    std::uint64_t size = 0;  // the device's length in bytes, whole blocks or not
};

// Switches the descriptor of `device`, a block device's stream, to direct
// transfers, into `*direct`; from then on the stream's own reads and
// writes are not used. False when the system will not, or on Windows,
// which opens no devices.
bool use_direct(std::FILE* device, direct_descriptor* direct);
bool read_direct(const direct_descriptor& device, std::uint64_t offset, unsigned char* into,
                 std::size_t size);
bool write_direct(const direct_descriptor& device, std::uint64_t offset, const unsigned char* from,
                  std::size_t size);
// Makes the direct writes reach the device's medium: a direct write can
// still sit in the device's own cache.
bool flush_direct(const direct_descriptor& device);

// A loop device over a file reads that file through the system's cache of
// it, which a direct read of the loop device does not pass: a file whose
// storage drops writes (a caching or network file system's) would still
// show them. Switches such a device to reading and writing its file
// directly, where it does not already; whether it was switched, to be
// switched back by end_backing_bypass. A file system with no direct
// transfers keeps its files in that cache alone (tmpfs): it stays.
bool begin_backing_bypass(const direct_descriptor& device);
void end_backing_bypass(const direct_descriptor& device);

// Asks the system to read the device's partition table again, so that no
// node of a partition that a flash wrote over is left. The device may have
// no table to read (a loop device without partition scanning, a
// partition): that is no failure of the flash, and nothing is reported.
void reread_partitions(const direct_descriptor& device);

// `size` bytes aligned to `alignment` (a power of two that divides `size`),
// or null; released with free_aligned.
void* allocate_aligned(std::size_t alignment, std::size_t size);
void free_aligned(void* memory);

// The longest name of a device node a station's look keeps, its end included.
inline constexpr std::size_t NODE_NAME_CAPACITY = 256;

// What a station's slot leads to now, looked at without holding it: the
// name opened read-only and at once closed (an open makes a reader look
// for a card), the device's size asked. A reader with no card has size 0.
struct slot_look {
    bool is_device = false;    // the name leads to a block device
    std::uint64_t size = 0;    // its length, 0 with no card in it
    std::uint64_t number = 0;  // the device's number, the same for each of its nodes
    // The system's count of what the device has held: another card, another count.
    std::uint64_t sequence = 0;
    // The node the name leads to, as the system names it; "" when too long.
    std::array<char, NODE_NAME_CAPACITY> node{};
};

// Looks at `path` into `*found`; false when it leads to nothing that can be
// opened (no such name yet, or a slot whose node comes and goes), errno
// saying why.
bool look_at_slot(const char* path, slot_look* found);

// Makes SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C and SIGTERM) end the
// run where it can stop safely, instead of killing it between two writes:
// from now on such a signal only sets what `was_interrupted` reports, and a
// read that waits for input returns at once. A signal the caller set to be
// ignored (nohup) stays ignored.
void catch_interrupts();
bool was_interrupted();

// Starts `run` with `argument` on a thread that such a signal never
// interrupts, so that it reaches a thread that reads or writes: a
// thread that only shows progress would take it for nothing.
bool start_thread_without_interrupts(pthread_t* thread, void* (*run)(void*), void* argument);

// What kind of disk a whole disk is, by the rules that tell a card, which
// the packer writes unasked, from a fixed disk; the first that holds.
enum class disk_kind : std::uint8_t { sd_card, usb, removable, loop, fixed };

// Room for a disk's node and model, each longer than any the system gives.
inline constexpr std::size_t DISK_TEXT_CAPACITY = 64;
// Room for a disk's serial and slot, and a loop device's file.
inline constexpr std::size_t DISK_NAME_CAPACITY = 256;
inline constexpr std::size_t DISK_PATH_CAPACITY = 4096;

// A whole disk, as the listing of disks shows it.
struct disk_entry {
    std::array<char, DISK_TEXT_CAPACITY> path;  // its node, /dev/NAME
    std::uint64_t size;                         // in bytes, never 0
    disk_kind kind;
    std::array<char, DISK_TEXT_CAPACITY> model;  // "" where the system names none
    bool is_read_only;
    bool is_mounted;  // a file system on it or on a partition of it
    bool is_in_use;   // another block device built on it (device_facts::is_stacked_on)
    // What tells it from others of its kind, each "" where the system has
    // none: a loop device's file, as the loop driver names it; the serial
    // of the device that holds it (an SD card's, a USB device's); the name
    // of its bus slot, as udev links it under /dev/disk/by-path.
    std::array<char, DISK_PATH_CAPACITY> backing_file;
    std::array<char, DISK_NAME_CAPACITY> serial;
    std::array<char, DISK_NAME_CAPACITY> slot;
};

using disk_visitor = void (*)(const disk_entry& disk, void* context);

// Calls `visit` with `context` for each whole disk that has a size, in the
// order of their names (as text: loop10 before loop2): no partition, no empty device (an unused
// loop or zram device), no optical drive. False when the system will not list them all, as on
// Windows, or where what DISKS_SOURCE holds cannot be read; some may have been visited then.
bool list_disks(disk_visitor visit, void* context);

// Where the disks are listed from, as a failure to read it names it.
extern const char* const DISKS_SOURCE;

// What the system says of a block device: an output path's, or a disk's
// that the listing shows. Read, on Linux, from sysfs (block_device.hpp).
struct device_facts {
    // What kind of disk it is, or the disk that holds it.
    disk_kind kind;
    // An SD card in an MMC reader, a device attached through USB, a device
    // that reports itself removable, or a loop device (a file its user made
    // into a device). Any other disk, a soldered eMMC and its boot areas
    // among them, is fixed: on many boards it holds the running system.
    bool is_card;
    // Written to, it would fail: an SD card's write-protect switch, or a
    // device set read-only (blockdev --setro).
    bool is_read_only;
    // A partition: a boot ROM reads the whole disk from its start, never a
    // partition's.
    bool is_partition;
    // Another block device is built on it, mounted or not, which writing it
    // would corrupt: a loop device made over it (by any node, one since
    // deleted too), a loop device made over the same file as it when it is
    // a loop device itself, or a holder that sysfs lists (device-mapper,
    // RAID). For a disk, on any of its partitions too; for a partition, on
    // its disk too, which holds it. O_EXCL sees none of these loops: the
    // loop driver holds its backing device open without claiming it. Set
    // too where the search cannot tell (a folder or a loop device that
    // cannot be opened, no descriptor left): only a device known to stand
    // under nothing is written.
    bool is_stacked_on;
    // The node of the device found built on it, as /dev names it; "" where
    // the search could not tell.
    std::array<char, DISK_TEXT_CAPACITY> stacked_by;
    // The node of the whole disk that holds it, itself for a disk.
    std::array<char, DISK_TEXT_CAPACITY> disk;
};

// Where a file system on the block device numbered `device_number`, on a
// partition of it or on the disk that holds it, is mounted, into `into`,
// `size` bytes; false where none is, or the system will not say.
bool mount_point_of(std::uint64_t device_number, char* into, std::size_t size);

// What an output path is before it is opened.
enum class output_kind : std::uint8_t {
    missing,             // nothing there: a new file is to be made
    fifo,                // it cannot seek back, and opening it waits
    socket,              // it cannot be opened
    block_device,        // described in `device`
    undescribed_device,  // a block device the system will not describe
    among_devices,       // a file on the file system of the device nodes,
                         // or a name that opens a device wherever it is
    existing,            // any other file, as it is
};

struct output_look {
    output_kind kind;
    std::uint64_t device_number;  // a block device's
    device_facts device;
};

// Looks at `path`, following links, as an output is about to be opened.
output_look look_at_output(const char* path);

// What opening an output found; only `file` and `device` leave it open.
enum class output_open : std::uint8_t {
    file,            // a regular file or a character device, as it is
    device,          // the block device described, opened exclusively
    failed,          // the system would not open or make it, errno saying why
    fifo_or_socket,  // what is there is a FIFO (none reading it) or a socket
    swapped,         // what was opened is not what was looked at: a block
                     // device swapped in, or another device for the one described
    closed_stream,   // what was opened is a closed standard stream's placeholder
    held_elsewhere,  // a block device that another program holds
                     // exclusively, or whose file system is mounted
    made_meanwhile,  // a new file could not be made: another run made it
    among_devices,   // a new file would be made among the device nodes
};

// Makes a new output at `path`, following a link to its missing target,
// in the very folder that was looked at. Nothing is emptied.
output_open make_output_file(const char* path, std::FILE** file);

// Opens the existing output at `path` for writing as it is, without
// waiting (a FIFO swapped in has no reader).
output_open open_existing_output(const char* path, std::FILE** file);

// Opens the block device at `path` exclusively, for reading back too, when
// what opens is the device numbered `device_number`.
output_open open_device_output(const char* path, std::uint64_t device_number, std::FILE** file);

}  // namespace platform

// What the commands need of the operating system beyond the C library,
// where POSIX and Windows differ: file identity, file kinds, opening an
// output, and flushing to, sizing and reading from a device. One
// implementation for each, chosen by the build: platform_posix.cpp and
// platform_windows.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// What --help says of this system: the outputs the packer writes (they
// must seek back to their start), what it does with a block device (lines,
// or nothing where there are none), the checker's listing of disks (its
// synopsis, or null, and lines, or nothing, where there are none), and
// where a command's manual is, with the command's name for %s.
extern const char* const SEEKABLE_OUTPUTS;
extern const char* const DEVICE_HELP;
extern const char* const DISKS_SYNOPSIS;
extern const char* const DISKS_HELP;
extern const char* const MANUAL_FORMAT;

// The checker's option that lists the disks, or null where the system has
// no disks to list (Windows, whose commands write files only).
extern const char* const LIST_DISKS_OPTION;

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

// How taking a run's locks went.
enum class locking : std::uint8_t {
    locked,
    relocked,  // the reader's lock, held before, was let go meanwhile
    failed,    // a wait failed: a signal cut it short
};

// Takes a lock on each regular file of `reader` (shared: other readers
// read too) and `other` (null for none; exclusive if `other_writes`),
// waiting for any other run's conflicting lock, both in the one order
// every run takes them (by device, then inode), so that two runs never
// wait for each other. A reader locked already keeps its lock unless the
// other comes first and is held elsewhere: then it is let go while the
// other is waited for, and the file may have changed meanwhile. A file
// system without locks still takes images.
locking lock_files(std::FILE* reader, std::FILE* other, bool other_writes);

// Empties `file`, an output that open_output opened as a file, now that it
// is known to be no input and is locked: nothing of an older image is left
// past the new one. False when the system will not.
bool empty_output(std::FILE* file);

// Whether `file` is a terminal, where a person may be watching.
bool is_terminal(std::FILE* file);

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
struct direct_device {
    int descriptor = -1;
    std::size_t block_size = 0;
    std::uint64_t size = 0;  // the device's length in bytes, whole blocks or not
};

// Switches the descriptor of `device`, a block device's stream, to direct
// transfers, into `*direct`; from then on the stream's own reads and
// writes are not used. False when the system will not, or on Windows,
// which opens no devices.
bool use_direct(std::FILE* device, direct_device* direct);
bool read_direct(const direct_device& device, std::uint64_t offset, unsigned char* into,
                 std::size_t size);
bool write_direct(const direct_device& device, std::uint64_t offset, const unsigned char* from,
                  std::size_t size);
// Makes the direct writes reach the device's medium: a direct write can
// still sit in the device's own cache.
bool flush_direct(const direct_device& device);

// Asks the system to read the device's partition table again, so that no
// node of a partition that a flash wrote over is left. The device may have
// no table to read (a loop device without partition scanning, a
// partition): that is no failure of the flash, and nothing is reported.
void reread_partitions(const direct_device& device);

// `size` bytes aligned to `alignment` (a power of two that divides `size`),
// or null; released with free_aligned.
void* allocate_aligned(std::size_t alignment, std::size_t size);
void free_aligned(void* memory);

// Makes SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C and SIGTERM) end the
// run where it can stop safely, instead of killing it between two writes:
// from now on such a signal only sets what `was_interrupted` reports, and a
// read that waits for input returns at once. A signal the caller set to be
// ignored (nohup) stays ignored.
void catch_interrupts();
bool was_interrupted();

// What kind of disk a whole disk is, by the rules that tell a card, which
// the packer writes unasked, from a fixed disk; the first that holds.
enum class disk_kind : std::uint8_t { sd_card, usb, removable, loop, fixed };

// Room for a disk's node and model, each longer than any the system gives.
inline constexpr std::size_t DISK_TEXT_CAPACITY = 64;

// A whole disk, as the listing of disks shows it.
struct disk_entry {
    std::array<char, DISK_TEXT_CAPACITY> path;  // its node, /dev/NAME
    std::uint64_t size;                         // in bytes, never 0
    disk_kind kind;
    std::array<char, DISK_TEXT_CAPACITY> model;  // "" where the system names none
    bool is_read_only;
    bool is_mounted;  // a file system on it or on a partition of it
    bool is_in_use;   // another block device built on it (see output_open)
};

using disk_visitor = void (*)(const disk_entry& disk, void* context);

// Calls `visit` with `context` for each whole disk that has a size, in the
// order of their names: no partition, no empty device (an unused loop or
// zram device), no optical drive. False when the system will not list
// them all, as on Windows, or where what DISKS_SOURCE holds cannot be
// read; some may have been visited then.
bool list_disks(disk_visitor visit, void* context);

// Where the disks are listed from, as a failure to read it names it.
extern const char* const DISKS_SOURCE;

// How opening an output went.
enum class output_open : std::uint8_t {
    opened_file,
    opened_device,     // a block device, opened exclusively
    cannot_open,       // no such file may be made there, or it cannot be opened
    cannot_seek,       // a FIFO or a socket: refused unopened, since opening a
                       // FIFO waits for a reader, and neither can seek back
    device_in_use,     // a block device with a mounted file system, held
                       // exclusively by another program, or with another
                       // device built on it (a loop device, a mapping)
    device_read_only,  // a block device the system reports read-only: a
                       // card's write-protect switch
    fixed_disk,        // a block device that is no card, not asked for
    partition,         // a partition, not asked for: a boot ROM reads the
                       // whole disk from its start
};

// Opens `path` for binary writing into `*file`, creating it as fopen's "wb"
// does but never emptying it (empty_output does that, once the caller knows
// the output is no input), with these exceptions where that would harm or
// hang. What is opened decides, not what the path named a moment before: a
// closed standard stream cannot be opened; a block device is opened
// exclusively, for reading back too, and only when it is a whole card
// unless `any_device` (never a read-only device, nor one that another
// device is built on, whatever is asked); a regular file is neither made
// nor written on the file system that holds the device nodes, however the
// path leads there, since such a file would stand in for a card: a new one
// is made in the very folder that was checked; and a FIFO or a socket is
// refused.
output_open open_output(const char* path, bool any_device, std::FILE** file);

}  // namespace platform

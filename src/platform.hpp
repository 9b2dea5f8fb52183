// What the commands need of the operating system beyond the C library,
// where POSIX and Windows differ: file identity, file kinds, opening an
// output, and flushing to, sizing and reading from a device. One
// implementation for each, chosen by the build: platform_posix.cpp and
// platform_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

// What --help says of this system: the outputs the packer writes (they
// must seek back to their start), what it does with a block device (lines,
// or nothing where there are none), and where a command's manual is, with
// the command's name for %s.
extern const char* const SEEKABLE_OUTPUTS;
extern const char* const DEVICE_HELP;
extern const char* const MANUAL_FORMAT;

// Readies the process for a run whose every failure is reported: a write
// past the file size limit, or to a pipe whose reader is gone, fails, as on
// a full disk, instead of killing the process unheard; and descriptors 0, 1
// and 2, if the caller left any of them closed, are taken, so that no file
// the command opens becomes its standard output, where a message would land
// in an image or on a card. False when they cannot be.
bool set_up_process();

// Whether `path` leads, link by link, to a standard descriptor that was
// closed when the process started (/dev/stdin, /dev/fd/1, /proc/self/fd/2
// and the like): what it names now is only what set_up_process put there,
// and no file to read or write.
bool names_closed_standard_stream(const char* path);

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

// Whether `path` names the same file as the open `file`, by another name or
// the same one. False when `path` does not exist.
bool is_same_file(std::FILE* file, const char* path);

// Makes what was written to `file` reach the device, reporting a write-back
// failure that would otherwise go unseen. The stream must be unbuffered.
bool flush_to_device(std::FILE* file);

// The length in bytes of the device `file`, into `*size`; the stream's
// position afterwards is unspecified.
bool device_size(std::FILE* file, std::uint64_t* size);

// Whether `file` is a terminal, where a person may be watching.
bool is_terminal(std::FILE* file);

// `size` bytes from the C library's allocator, to be filled once and
// written once, or null; released with std::free. Where the system has
// them, in huge pages: faulting in a 32 MiB image 4 KiB at a time costs a
// flash about a fifth of its time.
void* allocate_large(std::size_t size);

// Makes the next reads of the device `file` come from the device itself,
// not from what the system still holds of it in memory: the memory copy
// outlives a writer's close while any other program holds the device open.
bool drop_cached_pages(std::FILE* file);

// How opening an output went.
enum class output_open : std::uint8_t {
    opened_file,
    opened_device,     // a block device, opened exclusively
    cannot_open,       // no such file may be made there, or it cannot be opened
    cannot_seek,       // a FIFO or a socket: refused unopened, since opening a
                       // FIFO waits for a reader, and neither can seek back
    device_in_use,     // a block device with a mounted file system, or held
                       // exclusively by another program
    device_read_only,  // a block device the system reports read-only: a
                       // card's write-protect switch
    fixed_disk,        // a block device that is no card, not asked for
};

// Opens `path` for binary writing into `*file`, creating or emptying it as
// fopen's "wb" does, with four exceptions where that would harm or hang: a
// path to a closed standard stream cannot be opened;
// a block device is opened exclusively, for reading back too, and not
// emptied, and only when it is a card unless `any_device` (neither a
// read-only device, whatever is asked); a regular file is
// neither made nor emptied on the file system that holds the device nodes,
// however the path leads there, since such a file would stand in for a card;
// and a FIFO or a socket is refused.
output_open open_output(const char* path, bool any_device, std::FILE** file);

}  // namespace platform

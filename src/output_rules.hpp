// Which outputs the packer writes, and why it refuses the others: what
// cannot seek back, a file that would stand in for a card, and a block
// device that is not a whole, writable, unshared card unless asked for.
#pragma once

#include <cstdint>
#include <cstdio>

namespace output_rules {

// How opening an output went: opened, or refused for a reason of its own.
enum class outcome : std::uint8_t {
    opened_file,
    opened_device,
    cannot_open,
    cannot_seek,
    device_in_use,
    device_read_only,
    fixed_disk,
    partition,
};

// Opens `path` for binary writing into `*file`, creating it as fopen's "wb"
// does but never emptying it (the caller does, once it knows the output is
// no input). What is opened decides, not what the path named a moment
// before. A FIFO or a socket is refused unopened; a regular file is neither
// made nor written among the device nodes, however the path leads there,
// since it would stand in for a card; a block device is written only when
// it is a whole card, unless `any_device`, and never when it is read-only
// or another device is built on it, whatever is asked; it is opened
// exclusively, for reading back too.
outcome open_output(const char* path, bool any_device, std::FILE** file);

}  // namespace output_rules

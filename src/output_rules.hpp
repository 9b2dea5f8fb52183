// Which outputs the packer writes, and why it refuses the others: what
// cannot seek back, a file that would stand in for a card, a block device
// that is not a whole, writable, unshared card unless asked for, the input
// itself, a disk in use, an output another run holds, and one output named
// twice. Each rule gives the message of its refusal, or null.
#pragma once

#include <cstdio>

#include "messages.hpp"
#include "reasons.hpp"

namespace output_rules {

using messages::message;

// Opens `path` for binary writing into `*file`, unbuffered (the caller's
// buffer sets the I/O size) and at its start, creating it as fopen's "wb"
// does but never emptying it (the caller does, once every rule holds).
// What is opened decides, not what the path named a moment before. A
// regular file is neither made nor written among the device nodes,
// however the path leads there, since it would stand in for a card; a
// block device is written only when it is a whole card, unless
// `any_device`, and never when it is read-only or another device is built
// on it, whatever is asked; it is opened exclusively, for reading back
// too, and `*is_device` set. Why it is refused goes into `*why`.
const message* open_output(const char* path, bool any_device, std::FILE** file, bool* is_device,
                           messages::reason* why);

// Whether the output `opened`, or `path` where it did not open, is one
// opened before it (`earlier`), by any name or node: the same card twice
// would take two flashes at once.
const message* refuse_named_twice(std::FILE* earlier, std::FILE* opened, const char* path);

// What was opened decides whether the output is the input: a file by any
// name or link, a device by any node, or a loop device and the file it is
// made over; writing it would destroy the input. Any other file a loop
// device is made over is a disk in use. Then the output is taken for this
// run alone, or, where another run holds it, refused at once; and one that
// could not be emptied is refused before any output is emptied. Why it is
// refused goes into `*why`.
const message* check_output(std::FILE* input, std::FILE* output, messages::reason* why);

}  // namespace output_rules

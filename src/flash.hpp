// Writing an image onto a block device, a card, so that a flash cut short
// at any moment leaves the old image whole or no image, and status 0 means
// the card itself, read past every cache, holds the new one.
#pragma once

#include <cstddef>

#include "input_file.hpp"

namespace flash {

// Writes `size` bytes of `image` (a whole image of at most MAX_IMAGE_SIZE
// bytes, the unfinished header in its header's room) onto `device`, opened
// exclusively for reading and writing; STATUS_OK, or the failure status
// once reported. With `compare_first`, only the blocks that differ from
// what the device holds are written; else every block is. `image` is only
// read: several flashes may share it.
int write_image(const command_support::named_file& device, const unsigned char* image,
                std::size_t size, bool compare_first);

// Whether an image of `size` bytes fits on `device`: STATUS_OK, or the
// failure status once reported.
int check_fits(const command_support::named_file& device, std::size_t size);

}  // namespace flash

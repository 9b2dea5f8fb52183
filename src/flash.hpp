// Writing an image onto a block device, a card, so that a flash cut short
// at any moment leaves the old image whole or no image, and status 0 means
// the card itself, read past every cache, holds the new one.
#pragma once

#include <cstddef>

#include "device_io.hpp"
#include "input_file.hpp"
#include "run_report.hpp"

namespace flash {

// Writes `size` bytes of `image` (a whole image of at most MAX_IMAGE_SIZE
// bytes, the unfinished header in its header's room) onto `device`, opened
// exclusively for reading and writing and switched to direct transfers in
// `direct`, which is known to hold the image; STATUS_OK, or the failure
// status once reported in `report`. With `compare_first`, only the blocks
// that differ from what the device holds are written; else every block
// is. `image` is only read: several flashes may share it.
int write_image(command_support::output_report& report, const command_support::named_file& device,
                const device_io::direct_device& direct, const unsigned char* image,
                std::size_t size, bool compare_first);

}  // namespace flash

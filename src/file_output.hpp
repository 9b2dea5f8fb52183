// Writing the image into a file: the unfinished header first, then the
// payload and its padding, then the real header over the unfinished one,
// so that until the last write no reader takes the file for an image,
// however the run ends.
#pragma once

#include "input_file.hpp"
#include "input_stream.hpp"
#include "run_report.hpp"

namespace command_support {

// Streams the input into `output` as it is read, a chunk at a time: memory
// stays one chunk, whatever the input's size.
int pack_into_file(output_report& report, input_stream& input, const named_file& output);

// Writes the held `image` into `output` in one write.
int write_held_into_file(output_report& report, const held_image& image, const named_file& output);

}  // namespace command_support

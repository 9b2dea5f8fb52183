#include "image_format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using namespace image_format;

// A header as the layout gives it, byte by byte, with `low` and `high` at
// offsets 2 and 3: written out here, never taken from the code under test.
constexpr header_bytes literal_header(unsigned char low, unsigned char high) {
    return {0x1A, 0xFF, low,  high, 0x55, 0x55, 0x55, 0x55,
            0x55, 0x55, 0x55, 0x55, 0xFF, 0xFF, 0xFF, 0xFF};
}

TEST(ImageFormat, TemplateAndUnfinishedHeaderAreTheLayoutsBytes) {
    EXPECT_EQ(header_template, literal_header(0x01, 0x00));
    header_bytes unfinished = literal_header(0x01, 0x00);
    unfinished[0] = 0x00;
    unfinished[1] = 0x00;
    EXPECT_EQ(unfinished_header, unfinished);
}

struct size_case {
    std::uint64_t input_size;
    std::uint64_t padding;
    std::uint64_t sectors;
    count_bytes stored;  // the count as it lands at offsets 2 and 3
};

// Lengths around the sector and chunk boundaries, and the largest image.
constexpr auto SIZE_CASES = std::to_array<size_case>({
    {0, 0, 0, {0x00, 0x00}},
    {1, 511, 1, {0x01, 0x00}},
    {511, 1, 1, {0x01, 0x00}},
    {512, 0, 1, {0x01, 0x00}},
    {513, 511, 2, {0x02, 0x00}},
    {65535, 1, 128, {0x80, 0x00}},
    {65537, 511, 129, {0x81, 0x00}},
    {131072, 0, 256, {0x00, 0x01}},
    {33553919, 1, 65535, {0xFF, 0xFF}},
    {33553920, 0, 65535, {0xFF, 0xFF}},
});

TEST(ImageFormat, PaddingCountAndEncodingFollowTheInputSize) {
    for (const size_case& c : SIZE_CASES) {
        SCOPED_TRACE(c.input_size);
        EXPECT_EQ(padding_size(c.input_size), c.padding);
        const std::uint64_t payload = c.input_size + padding_size(c.input_size);
        EXPECT_EQ(payload % SECTOR_SIZE, 0U);
        EXPECT_EQ(sector_count(payload), c.sectors);
        EXPECT_EQ(encode_count(static_cast<std::uint16_t>(c.sectors)), c.stored);

        const header_bytes header = literal_header(c.stored[0], c.stored[1]);
        EXPECT_EQ(decode_count(header), c.sectors);
        EXPECT_TRUE(has_fixed_bytes(header));
        EXPECT_EQ(finished_header(static_cast<std::uint16_t>(c.sectors)), header);
    }
}

// What an image's start holds while it is written is no image.
TEST(ImageFormat, UnfinishedHeaderIsNoImage) { EXPECT_FALSE(has_fixed_bytes(unfinished_header)); }

TEST(ImageFormat, EveryHeaderByteButTheCountIsFixed) {
    for (std::size_t at = 0; at < HEADER_SIZE; ++at) {
        SCOPED_TRACE(at);
        header_bytes header = literal_header(0x01, 0x00);
        header[at] ^= 0x01;
        EXPECT_EQ(has_fixed_bytes(header), at == 2 || at == 3);
    }
}

}  // namespace

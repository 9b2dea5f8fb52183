// What the commands must print and write, built from the layout and the
// manual rather than from the code under test, and JSON read by a real
// parser.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "known_bytes.hpp"

namespace testing_support {

// The length of a well-formed image of `sectors` sectors, as the layout
// gives it: the 16-byte header, then whole 512-byte sectors.
constexpr std::uint64_t image_length(std::uint64_t sectors) { return 16 + (sectors * 512); }

// The report sectorinfo prints of an image of `sectors` sectors that is
// `image_bytes` long, or as long as its count describes.
std::string sectorinfo_report(std::uint64_t sectors, std::uint64_t image_bytes);
std::string sectorinfo_report(std::uint64_t sectors);

// The line that follows a failure's message on standard error and says
// `why`, as the manual words it; "" for a failure that gives no reason.
std::string reason_line(const std::string& why);

// The line sectorinfo adds when the file it compared, `other`, matches.
std::string matches_line(const std::string& other);

// The image the packer must write for `input`, built from the layout as
// documented rather than from the code under test.
std::string expected_image(const std::string& input);

// "" when `json` is exactly one JSON value for which jq's `filter` holds,
// each of `arguments` given to it as $NAME, a string; else what jq says.
// A real parser reads it: the commands' JSON is never compared as text.
std::string json_verdict(const std::string& json, const std::string& filter,
                         const std::vector<std::pair<std::string, std::string>>& arguments = {});

// "" when `records` is JSON values, one a line, each line ended, whose
// array jq's `filter` holds for, each of `arguments` given to it as $NAME;
// else what jq says.
std::string json_records_verdict(
    const std::string& records, const std::string& filter,
    const std::vector<std::pair<std::string, std::string>>& arguments = {});

}  // namespace testing_support

// The rules of what is no raw binary, run as the packer runs them: the
// bytes read ahead one at a time while a rule is undecided, then the first
// rule that matches. The packer's own tests run the same inputs end to end.
#include "first_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct looked_at {
    std::size_t read;  // how many bytes the packer reads ahead
    std::string rule;  // the rule that matched, or "" for none
};

// Reads `input` as the packer does: 16 bytes, then a byte at a time while
// a rule wants more.
looked_at look_at(const std::string& input) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t size = std::min(input.size(), image_format::HEADER_SIZE);
    while (size >= image_format::HEADER_SIZE && size < input.size() &&
           size < first_bytes::MOST_BYTES && first_bytes::wants_more(bytes, size)) {
        ++size;
    }
    const auto* matched =
        std::ranges::find_if(first_bytes::RULES, [&](const first_bytes::rule& rule) {
            return rule.looks_at(bytes, size) == first_bytes::verdict::yes;
        });
    if (matched == first_bytes::RULES.end()) {
        EXPECT_EQ(first_bytes::refusal_for(bytes, size), nullptr);
        return {size, ""};
    }
    EXPECT_EQ(first_bytes::refusal_for(bytes, size), &matched->refusal);
    return {size, matched->what};
}

struct rule_case {
    std::string input;
    std::string rule;  // "" for a raw binary
    std::size_t read;  // bytes read ahead
};

TEST(FirstBytes, EachRuleDecidesWithinItsBytesAndReadsNoFurther) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string tail(600, '\x01');  // what follows the first line
    const std::string longest_hex = std::string{":"} + std::string(520, 'A') + "\n";
    const std::string longest_srec = std::string{"S1"} + std::string(512, 'a') + "\n";
    const std::vector<rule_case> cases = {
        // input                                   rule matched                            read
        {std::string(20, '\x01'), "", 16},
        {std::string{'\x1A', '\xFF', '\x01', '\x00'} + std::string(8, 'U') +
             std::string(4, '\xFF') + tail,
         "an image of this format", 16},
        {"\x7F"
         "ELF" +
             tail,
         "an ELF file", 16},
        {":00000001FF\n" + tail, "Intel HEX", 16},
        {":0B0010006164647265737320676170A7\r\n" + tail, "Intel HEX", 34},
        {longest_hex + tail, "Intel HEX", longest_hex.size()},
        {std::string{":"} + std::string(522, 'A') + "\n", "", 522},
        {bom + ":00000001FF\r\n" + tail, "Intel HEX after a byte-order mark", 16},
        {bom + longest_hex + tail, "Intel HEX after a byte-order mark", 3 + longest_hex.size()},
        {"S9030000FC\n" + tail, "Motorola S-records", 16},
        {longest_srec + tail, "Motorola S-records", longest_srec.size()},
        {std::string{"S1"} + std::string(514, 'a') + "\n", "", 2 + 513},
        {bom + "s9030000fc\r\n" + tail, "Motorola S-records after a byte-order mark", 16},
        {"@00000000\n" + tail, "hex text after an address line", 16},
        {"@F000\r\n31 40\nq\n" + tail, "hex text after an address line", 16},
        {"@000000000\n" + tail, "", 16},
        {"SX030000FC\n" + tail, "", 16},
        {std::string{":"} + std::string(40, '0') + tail, "", 42},
    };
    for (const rule_case& each : cases) {
        SCOPED_TRACE(each.input.substr(0, 40));
        const looked_at found = look_at(each.input);

        EXPECT_EQ(found.rule, each.rule);
        EXPECT_EQ(found.read, each.read);
    }
}

TEST(FirstBytes, ReadAheadIsTheMostAnyRuleNeeds) {
    for (const first_bytes::rule& rule : first_bytes::RULES) {
        EXPECT_LE(rule.most_bytes, first_bytes::MOST_BYTES) << rule.what;
    }
    EXPECT_EQ(first_bytes::MOST_BYTES, 3U + 1 + 520 + 1);
}

}  // namespace

// The rules of what is no raw binary: the verdict on each input of the one
// table of first bytes, and how far each rule must read. How far the packer
// reads is seen through the packer itself, in its own tests.
#include "first_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "known_bytes.hpp"

namespace {

using namespace testing_support;

// The first of the rules that refuses `input`, as much of it as the packer
// reads ahead; null for a raw binary.
const first_bytes::rule* refusing_rule(const std::string& input) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t size = std::min(input.size(), first_bytes::MOST_BYTES);
    const auto* found =
        std::ranges::find_if(first_bytes::RULES, [&](const first_bytes::rule& rule) {
            return rule.looks_at(bytes, size) == first_bytes::verdict::yes;
        });
    const first_bytes::rule* refusing = first_bytes::refusing_rule(bytes, size);
    if (found == first_bytes::RULES.end()) {
        EXPECT_EQ(refusing, nullptr);
        return nullptr;
    }
    EXPECT_EQ(refusing, found);
    return found;
}

TEST(FirstBytes, EachInputGetsItsRulesVerdict) {
    for (const first_bytes_case& input : first_bytes_cases()) {
        SCOPED_TRACE(input.what);
        const first_bytes::rule* found = refusing_rule(input.bytes);
        EXPECT_EQ(found != nullptr ? std::string(found->what) : "",
                  input.rule != nullptr ? input.rule : "");
    }
}

// The longest first line each line rule accepts is undecided until its
// last byte, and decided there: a rule whose reach fell a byte short would
// stop the packer's read-ahead early and let the file pack as raw. The
// largest reach is the packer's read-ahead.
TEST(FirstBytes, EachLongestFirstLineIsDecidedWithinItsRulesReach) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string hex = std::string{":"} + std::string(520, 'A') + "\n";
    const std::string srec = std::string{"S3"} + std::string(512, 'f') + "\r";
    const std::vector<std::pair<std::string, std::string>> longest = {
        {"Intel HEX", hex},
        {"Intel HEX after a byte-order mark", bom + hex},
        {"Motorola S-records", srec},
        {"Motorola S-records after a byte-order mark", bom + srec},
        {"hex text after an address line", "@ABCDEF01\r\n7F "},
    };
    for (const auto& [what, line] : longest) {
        SCOPED_TRACE(what);
        const auto* rule = std::ranges::find_if(
            first_bytes::RULES, [&](const first_bytes::rule& each) { return each.what == what; });
        ASSERT_NE(rule, first_bytes::RULES.end());
        const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());

        EXPECT_EQ(rule->most_bytes, line.size());
        EXPECT_EQ(rule->looks_at(bytes, line.size()), first_bytes::verdict::yes);
        for (std::size_t size = 0; size < line.size(); ++size) {
            ASSERT_EQ(rule->looks_at(bytes, size), first_bytes::verdict::more) << size;
        }
    }
    EXPECT_EQ(first_bytes::MOST_BYTES, 525U);
}

}  // namespace

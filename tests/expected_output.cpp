// Expected texts and images, and JSON checked by jq.
#include "expected_output.hpp"

#include "command_runner.hpp"
#include "scratch_files.hpp"

namespace testing_support {

std::string sectorinfo_report(std::uint64_t sectors, std::uint64_t image_bytes) {
    return "sectors: " + std::to_string(sectors) + "\npayload: " + std::to_string(sectors * 512) +
           " bytes\nimage: " + std::to_string(image_bytes) + " bytes\n";
}

std::string sectorinfo_report(std::uint64_t sectors) {
    // The length follows from the count: 2 sectors give 16 + 2 * 512 = 1040 bytes.
    return sectorinfo_report(sectors, image_length(sectors));
}

std::string reason_line(const std::string& why) {
    return why.empty() ? "" : "reason: " + why + "\n";
}

std::string matches_line(const std::string& other) { return "matches: " + other + "\n"; }

std::string expected_image(const std::string& input) {
    // Rounds up to whole sectors: 1000 bytes give 1511 / 512 = 2, and an empty input gives 0, so
    // its image is the header alone.
    const std::size_t sectors = (input.size() + 511) / 512;
    std::string image = image_header(sectors);
    image += input;
    // Zeros fill the last sector: for 1000 bytes, 24 of them after the input.
    image.resize(image_length(sectors), '\0');
    return image;
}

namespace {

// "" when jq, run with `options` and `program` over `text`, each of
// `arguments` given as $NAME, exits 0; else what jq says.
std::string jq_verdict(const std::string& text, const std::vector<std::string>& options,
                       const std::string& program,
                       const std::vector<std::pair<std::string, std::string>>& arguments) {
    const scratch_dir dir;
    write_file(dir / "text", text);
    // Without --exit-status, jq would exit 0 even when the filter yields false or null, and a
    // failed check would pass.
    std::vector<std::string> words = {"jq", "--exit-status"};
    words.insert(words.end(), options.begin(), options.end());
    // --arg binds strings, so a filter that compares a number must convert it first.
    for (const auto& [name, value] : arguments) {
        words.insert(words.end(), {"--arg", name, value});
    }
    words.insert(words.end(), {program, dir / "text"});
    const run_result verdict = run_words(words);
    return verdict.status == 0 ? "" : "jq says " + verdict.out + verdict.err + "of " + text;
}

}  // namespace

std::string json_verdict(const std::string& json, const std::string& filter,
                         const std::vector<std::pair<std::string, std::string>>& arguments) {
    // Slurping gathers the values into an array, so empty text or a second value fails the length
    // test. The parentheses keep an "or" or a pipe within the filter from bypassing that test.
    return jq_verdict(json, {"--slurp"}, "length == 1 and (.[0] | " + filter + ")", arguments);
}

// The text reaches the program as one string: "1\n2\n" becomes [1,2], while empty text, a missing
// last newline or a value spread over two lines fails.
std::string json_records_verdict(
    const std::string& records, const std::string& filter,
    const std::vector<std::pair<std::string, std::string>>& arguments) {
    // Each line read alone: one whole JSON value a line, the last one ended.
    return jq_verdict(
        records, {"--raw-input", "--slurp"},
        R"(endswith("\n") and (rtrimstr("\n") | split("\n") | map(fromjson) | )" + filter + ")",
        arguments);
}

}  // namespace testing_support

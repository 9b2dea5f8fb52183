// A power cut at any moment of a flash: each flash of the matrix goes onto
// a card that journals every write and flush it receives; the states a cut
// can leave are built from that journal (crash_states.hpp), each put on a
// loop device and read by sectorinfo as a user would read the card. Every
// cut of the small images' flashes and a seeded sample of the large one's
// are judged, each outcome for each; a sample of the states, one of each
// outcome and kind of flash at least, is flashed again, and a state of
// that second flash is cut in turn. The run prints one table.
//
// What must hold: a state read as an image is the old image or the new one,
// byte for byte over what its count says (but where garbage lands in part
// of a large block that the header is in: no order of writes can rule that
// out, and the format has no checksum, so that row is shown apart); a
// flash that ended with status 0 left the new image whole, whatever then
// became of its unflushed writes; the flash run again on any state ends
// with status 0 and the card holding the new image, read directly.
//
// SECTORPACK_POWER_CUT_SEED sets the seed the trials' seeds come from; a
// failing trial prints its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "command_runner.hpp"
#include "crash_states.hpp"
#include "device_support.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"

namespace {

using namespace testing_support;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t DEFAULT_SEED = 0x5EC7019ACC;
// Cuts judged in a flash sampled, besides its first and its last.
constexpr std::size_t SAMPLED_CUTS = 10;

struct image_case {
    const char* name;
    std::size_t input;        // the new binary's bytes
    std::size_t older_input;  // the older image's binary's, of another sector count
    std::uint64_t card_size;
    bool every_cut;  // else a sample of them
};

const std::array<image_case, 4> IMAGES{{
    {"1 sector", 512, 1400, 256 * KIB, true},
    {"8 sectors", 4096, 10000, 256 * KIB, true},
    {"ending inside a block", 5000, 700, 256 * KIB, true},
    {"4 MiB", 4 * MIB, MIB + 300, 5 * MIB, false},
}};

enum class card_start : std::uint8_t { zeros, same_image, older_image, random_bytes };
constexpr std::array<const char*, 4> CARD_NAMES{"zeros", "the same image", "an older image",
                                                "random bytes"};
constexpr std::array<std::size_t, 2> BLOCK_SIZES{512, 4096};

// The kinds of flash: a first flash; a re-flash over an earlier build of
// the same firmware, which writes only the blocks that differ;
// --write-all; the first card of a --cards run of two.
enum class flash_kind : std::uint8_t { first, reflash, write_all, cards };
constexpr std::array<const char*, 4> KIND_NAMES{"first flash", "re-flash", "--write-all",
                                                "--cards"};

// The table's rows: each outcome, then a second cut.
constexpr std::size_t SECOND_CUT_ROW = EVERY_CUT_OUTCOME.size();
constexpr auto FIRST_BLOCK_GARBAGE_ROW =
    static_cast<std::size_t>(cut_outcome::garbage_in_first_block);
constexpr std::array<const char*, SECOND_CUT_ROW + 1> ROW_NAMES{
    "1 none lands",
    "2 some land, in order",
    "3 some land, any order",
    "4 last lands in part",
    "5 last torn",
    "6 a block of garbage",
    "6 garbage in part of the header's 4096-byte block",
    "7 a second cut"};

struct tally {
    std::size_t judged = 0;
    std::size_t neither = 0;      // read as a valid image of neither the old nor the new
    std::size_t not_durable = 0;  // a success whose state lacks the new image
    std::size_t reruns = 0;
    std::size_t reruns_failed = 0;
};

using tally_table = std::array<std::array<tally, KIND_NAMES.size()>, ROW_NAMES.size()>;

struct trial {
    const image_case& image;
    card_start card;
    std::size_t block_size;
    flash_kind kind;
    std::uint64_t seed;

    [[nodiscard]] std::string name() const {
        std::ostringstream text;
        text << KIND_NAMES.at(static_cast<std::size_t>(kind)) << " of " << image.name << " onto "
             << CARD_NAMES.at(static_cast<std::size_t>(card)) << ", " << block_size
             << "-byte blocks, seed " << seed;
        return text.str();
    }
};

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random{seed};
    std::string bytes(size, '\0');
    std::ranges::generate(bytes, [&random] { return static_cast<char>(random()); });
    return bytes;
}

// The files of one image case: its binary, its image, and the start of
// each kind of card.
struct image_files {
    explicit image_files(const image_case& source, std::size_t number)
        : source_(source),
          bin(random_bytes(source.input, number)),
          image(expected_image(bin)),
          older(expected_image(random_bytes(source.older_input, number + IMAGES.size()))),
          earlier(expected_image(earlier_build())) {
        write_file(dir / "new.bin", bin);
    }

    // The same firmware built before: a byte changed every 64 KiB, and
    // two sectors longer.
    [[nodiscard]] std::string earlier_build() const {
        std::string build = bin + std::string(1000, '\x5A');
        for (std::size_t at = 100; at < bin.size(); at += 64 * KIB) {
            build[at] = static_cast<char>(~build[at]);
        }
        return build;
    }

    [[nodiscard]] std::string card(card_start start, flash_kind kind) const {
        const auto size = static_cast<std::size_t>(source_.card_size);
        std::string held =
            start == card_start::random_bytes ? random_bytes(size, size) : std::string(size, '\0');
        if (start == card_start::same_image) {
            held.replace(0, image.size(), image);
        } else if (start == card_start::older_image) {
            const std::string& old = kind == flash_kind::reflash ? earlier : older;
            held.replace(0, old.size(), old);
        }
        return held;
    }

    const image_case& source_;
    scratch_dir dir;
    std::string bin;
    std::string image;
    std::string older;
    std::string earlier;
};

// The first `size` bytes of `device`, read directly from it, past every
// cache, in whole blocks of `block_size`.
std::string read_directly(const std::string& device, std::size_t size, std::size_t block_size) {
    const descriptor opened{open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC)};
    const std::size_t whole = (size + block_size - 1) / block_size * block_size;
    const std::unique_ptr<char, decltype(&std::free)> room{
        static_cast<char*>(std::aligned_alloc(block_size, whole)), &std::free};
    if (opened.get() < 0 || room == nullptr || pread(opened.get(), room.get(), whole, 0) < 0) {
        return "";
    }
    return {room.get(), size};
}

// One flash of a trial onto a journaling card that holds `start`: its
// status, what the card received, and the card's image read directly after.
struct flash_record {
    int status = -1;
    card_journal journal;
    std::string held;
};

flash_record flash_onto(const trial& flash, const image_files& files, const std::string& start) {
    const scratch_dir dir;
    write_file(dir / "start", start);
    write_file(dir / "zeros", std::string(static_cast<std::size_t>(flash.image.card_size), '\0'));
    const misbehaving_card card{
        "journal", dir / "start", flash.image.card_size, {}, flash.block_size};
    std::unique_ptr<misbehaving_card> other;
    std::vector<std::string> args = {files.dir / "new.bin", card.path()};
    if (flash.kind == flash_kind::write_all) {
        args.insert(args.begin(), "--write-all");
    } else if (flash.kind == flash_kind::cards) {
        other = std::make_unique<misbehaving_card>("good", dir / "zeros", flash.image.card_size,
                                                   card_pace{}, flash.block_size);
        args.insert(args.begin(), "--cards");
        args.push_back(other->path());
    }
    flash_record record;
    record.status = run(PACKER, args).status;
    record.journal = read_journal(card.journal_path());
    record.held = read_directly(card.path(), files.image.size(), flash.block_size);
    return record;
}

// What sectorinfo makes of a state: an image `extent` bytes long, or none
// (unfinished, not an image, or a length that does not match).
struct verdict {
    bool image = false;
    std::size_t extent = 0;
};

// States read as a user reads a card: each put on a loop device of the
// trial's block size, then read by sectorinfo. A state already read is
// not read again.
class state_judge {
public:
    state_judge(std::uint64_t card_size, std::size_t block_size)
        : state_(dir_ / "state"),
          file_((write_file(state_, std::string(static_cast<std::size_t>(card_size), '\0')),
                 open(state_.c_str(), O_WRONLY | O_CLOEXEC))),
          device_(state_, std::vector<std::string>{"--sector-size", std::to_string(block_size)}) {}

    verdict judge(const std::string& state) {
        const std::size_t key = std::hash<std::string>{}(state);
        if (const auto found = seen_.find(key); found != seen_.end()) {
            return found->second;
        }
        if (pwrite(file_.get(), state.data(), state.size(), 0) !=
            static_cast<ssize_t>(state.size())) {
            throw std::runtime_error("cannot write a state to judge");
        }
        const run_result read = run(CHECKER, {"--json", device_.path()});
        static const std::regex SECTORS{R"("sectors": ([0-9]+))"};
        std::smatch sectors;
        verdict found;
        if (read.status == 0 && std::regex_search(read.out, sectors, SECTORS)) {
            found = {true, static_cast<std::size_t>(image_length(std::stoull(sectors[1])))};
        }
        ++read_on_a_device;
        return seen_[key] = found;
    }

    std::size_t read_on_a_device = 0;

private:
    scratch_dir dir_;
    std::string state_;  // the file the device is over
    descriptor file_;
    loop_device device_;
    std::unordered_map<std::size_t, verdict> seen_;
};

// What the whole matrix found.
struct matrix_results {
    tally_table table{};
    std::vector<std::string> failures;  // a line each, naming its trial and seed
    std::size_t read_on_a_device = 0;
};

// A state kept for a flash again, drawn from the states offered.
struct kept_state {
    std::string state;
    std::size_t candidates = 0;  // states it was drawn from, one chance each
};

// The cuts of a flash of `events` events to judge: every one, or a sample
// drawn from `seed`, its first and its last among them.
std::vector<std::size_t> cuts_to_judge(std::size_t events, bool every_cut, std::uint64_t seed) {
    std::mt19937_64 random{seed};
    std::vector<std::size_t> cuts = {0, events};
    for (std::size_t cut = 1; cut < events; ++cut) {
        if (every_cut) {
            cuts.push_back(cut);
        }
    }
    for (std::size_t sampled = 0; !every_cut && events > 1 && sampled < SAMPLED_CUTS; ++sampled) {
        cuts.push_back(1 + static_cast<std::size_t>(random() % (events - 1)));
    }
    std::ranges::sort(cuts);
    const auto repeated = std::ranges::unique(cuts);
    cuts.erase(repeated.begin(), repeated.end());
    return cuts;
}

// One trial: its flash, its states judged, a state of them flashed again and
// that flash cut in turn, and one of those states flashed again.
class trial_run {
public:
    trial_run(const trial& run, const image_files& files, matrix_results& results)
        : run_(run),
          files_(files),
          results_(results),
          random_(run.seed),
          judge_(run.image.card_size, run.block_size) {}

    void go() {
        const std::string start = files_.card(run_.card, run_.kind);
        const flash_record first = flash_onto(run_, files_, start);
        std::array<kept_state, EVERY_CUT_OUTCOME.size()> kept{};
        judge_flash(first, start,
                    [&](std::size_t row, const std::string& state) { keep(kept.at(row), state); });
        const std::size_t row = least_run_again(kept);
        const flash_record again = flash_again(kept.at(row).state, row);
        kept_state second{};
        judge_flash(
            again, kept.at(row).state,
            [&](std::size_t, const std::string& state) { keep(second, state); }, SECOND_CUT_ROW);
        (void)flash_again(second.state, SECOND_CUT_ROW);
        results_.read_on_a_device += judge_.read_on_a_device;
    }

private:
    tally& tally_of(std::size_t row) {
        return results_.table.at(row).at(static_cast<std::size_t>(run_.kind));
    }

    void fail(const std::string& what) { results_.failures.push_back(run_.name() + ": " + what); }

    // Draws `state` into `kept` with the chance each of its candidates has.
    void keep(kept_state& kept, const std::string& state) {
        if (random_() % ++kept.candidates == 0) {
            kept.state = state;
        }
    }

    // The row with a kept state whose outcome this kind of flash has been
    // run again on the fewest times.
    std::size_t least_run_again(const std::array<kept_state, EVERY_CUT_OUTCOME.size()>& kept) {
        std::size_t least = 0;
        for (std::size_t row = 0; row < kept.size(); ++row) {
            if (kept.at(row).candidates != 0 &&
                (kept.at(least).candidates == 0 || tally_of(row).reruns < tally_of(least).reruns)) {
                least = row;
            }
        }
        return least;
    }

    // The flash run again, with no cut, on `state`, a state of `row`.
    flash_record flash_again(const std::string& state, std::size_t row) {
        flash_record again = flash_onto(run_, files_, state);
        ++tally_of(row).reruns;
        if (again.status != 0 || again.held != files_.image) {
            ++tally_of(row).reruns_failed;
            fail(std::string{ROW_NAMES.at(row)} + ": run again on that state, it ended with " +
                 std::to_string(again.status) +
                 (again.held == files_.image ? "" : ", the card not holding the new image"));
        }
        return again;
    }

    // The image `start` holds, as judged: none, or its counted bytes.
    std::string old_image_of(const std::string& start) {
        const verdict read = judge_.judge(start);
        return read.image ? start.substr(0, read.extent) : "";
    }

    // Judges the states that cuts of the flash of `record`, made onto a card
    // holding `start`, can leave: each outcome in its own row, or one
    // drawn at each cut, in `only_row`; each state is offered to `offer`.
    template <typename offer_state>
    void judge_flash(const flash_record& record, const std::string& start, offer_state offer,
                     std::size_t only_row = ROW_NAMES.size()) {
        const std::string old_image = old_image_of(start);
        power_cut cut{record.journal, run_.block_size};
        const std::size_t events = record.journal.events.size();
        for (const std::size_t received : cuts_to_judge(events, run_.image.every_cut, random_())) {
            cut.move_to(received);
            for (std::size_t row = 0; row < EVERY_CUT_OUTCOME.size(); ++row) {
                const cut_outcome outcome = EVERY_CUT_OUTCOME.at(row);
                if (!drawn(cut, row, only_row) || (row != 0 && !cut.can_have(outcome))) {
                    continue;
                }
                const std::string state = cut.state(outcome, random_);
                const std::size_t tally_row = only_row == ROW_NAMES.size() ? row : only_row;
                judge_state(state, tally_row, old_image, record.status == 0 && received == events,
                            std::string{tally_row == row ? "" : "run again, "} + "cut after " +
                                std::to_string(received) + " of " + std::to_string(events) +
                                " events, " + ROW_NAMES.at(row));
                offer(tally_row, state);
            }
        }
    }

    // Whether the outcome of `row` is judged at this cut: every one, or one
    // drawn among those the cut can have, garbage in part of the first
    // block aside, when `only_row` takes them all.
    bool drawn(const power_cut& cut, std::size_t row, std::size_t only_row) {
        if (only_row == ROW_NAMES.size()) {
            return true;
        }
        std::vector<std::size_t> rows = {0};
        for (std::size_t other = 1; other + 1 < EVERY_CUT_OUTCOME.size(); ++other) {
            if (cut.can_have(EVERY_CUT_OUTCOME.at(other))) {
                rows.push_back(other);
            }
        }
        if (row == 0) {
            draw_ = rows.at(random_() % rows.size());
        }
        return row == draw_;
    }

    void judge_state(const std::string& state, std::size_t row, const std::string& old_image,
                     bool after_success, const std::string& where) {
        ++tally_of(row).judged;
        const verdict read = judge_.judge(state);
        const auto holds = [&](const std::string& image) {
            return !image.empty() && read.extent == image.size() && state.starts_with(image);
        };
        if (read.image && !holds(files_.image) && !holds(old_image)) {
            ++tally_of(row).neither;
            if (row != FIRST_BLOCK_GARBAGE_ROW) {
                fail(where + ": read as an image of neither the old nor the new");
            }
        }
        if (after_success && !state.starts_with(files_.image)) {
            ++tally_of(row).not_durable;
            fail(where + ": the flash had succeeded, and the card lacks the new image");
        }
    }

    const trial& run_;
    const image_files& files_;
    matrix_results& results_;
    std::mt19937_64 random_;
    state_judge judge_;
    std::size_t draw_ = 0;
};

std::uint64_t master_seed() {
    const char* given = std::getenv("SECTORPACK_POWER_CUT_SEED");
    return given == nullptr ? DEFAULT_SEED : std::strtoull(given, nullptr, 0);
}

// A trial's seed: the master seed's, mixed with the trial's number.
std::uint64_t trial_seed(std::uint64_t master, std::uint64_t number) {
    std::uint64_t mixed = master + (number * 0x9E3779B97F4A7C15U);
    mixed = (mixed ^ (mixed >> 30U)) * 0xBF58476D1CE4E5B9U;
    mixed = (mixed ^ (mixed >> 27U)) * 0x94D049BB133111EBU;
    return mixed ^ (mixed >> 31U);
}

// Runs every trial of the matrix.
matrix_results run_matrix() {
    matrix_results results;
    const std::uint64_t master = master_seed();
    std::uint64_t number = 0;
    for (std::size_t at = 0; at < IMAGES.size(); ++at) {
        const image_files files{IMAGES.at(at), at};
        for (const auto kind :
             {flash_kind::first, flash_kind::reflash, flash_kind::write_all, flash_kind::cards}) {
            for (const auto card : {card_start::zeros, card_start::same_image,
                                    card_start::older_image, card_start::random_bytes}) {
                for (const std::size_t block_size : BLOCK_SIZES) {
                    const trial run{IMAGES.at(at), card, block_size, kind,
                                    trial_seed(master, number++)};
                    trial_run{run, files, results}.go();
                }
            }
        }
    }
    return results;
}

void print_table(const matrix_results& results, std::ostream& out) {
    std::size_t judged = 0;
    out << std::left << std::setw(52) << "outcome" << std::setw(13) << "flash" << std::right
        << std::setw(8) << "states" << std::setw(9) << "neither" << std::setw(13) << "not durable"
        << std::setw(9) << "re-runs" << std::setw(8) << "failed\n";
    for (std::size_t row = 0; row < ROW_NAMES.size(); ++row) {
        for (std::size_t kind = 0; kind < KIND_NAMES.size(); ++kind) {
            const tally& cell = results.table.at(row).at(kind);
            judged += cell.judged;
            out << std::left << std::setw(52) << ROW_NAMES.at(row) << std::setw(13)
                << KIND_NAMES.at(kind) << std::right << std::setw(8) << cell.judged << std::setw(9)
                << cell.neither << std::setw(13) << cell.not_durable << std::setw(9) << cell.reruns
                << std::setw(7) << cell.reruns_failed << "\n";
        }
    }
    out << judged << " states judged, " << results.read_on_a_device
        << " of them told apart and read on a device; seed " << master_seed() << "\n";
}

class PowerCut : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        why_not_ = why_no_misbehaving_cards();
        if (why_not_.empty()) {
            results_ = std::make_unique<matrix_results>(run_matrix());
            print_table(*results_, std::cout);
        }
    }
    static void TearDownTestSuite() { results_.reset(); }

    // Expects no failure whose line holds `what`; shows the first few.
    static void expect_none_that(const std::string& what) {
        constexpr std::size_t SHOWN = 20;
        std::size_t count = 0;
        std::string shown;
        for (const std::string& failure : results_->failures) {
            if (failure.find(what) != std::string::npos && ++count <= SHOWN) {
                shown += failure + "\n";
            }
        }
        EXPECT_EQ(count, 0U) << shown;
    }

    static std::string why_not_;
    static std::unique_ptr<matrix_results> results_;
};

std::string PowerCut::why_not_;
std::unique_ptr<matrix_results> PowerCut::results_;

TEST_F(PowerCut, EveryOutcomeOfEveryKindOfFlashIsJudgedAndRunAgain) {
    SKIP_WITHOUT(why_not_);
    for (std::size_t row = 0; row < ROW_NAMES.size(); ++row) {
        for (std::size_t kind = 0; kind < KIND_NAMES.size(); ++kind) {
            EXPECT_GT(results_->table.at(row).at(kind).judged, 0U)
                << ROW_NAMES.at(row) << ", " << KIND_NAMES.at(kind);
            EXPECT_GT(results_->table.at(row).at(kind).reruns, 0U)
                << ROW_NAMES.at(row) << ", " << KIND_NAMES.at(kind);
        }
    }
}

TEST_F(PowerCut, AStateReadAsAnImageIsTheOldImageOrTheNewOne) {
    SKIP_WITHOUT(why_not_);
    expect_none_that("read as an image of neither");
}

TEST_F(PowerCut, ASuccessIsReportedOnlyOnceTheNewImageIsDurable) {
    SKIP_WITHOUT(why_not_);
    expect_none_that("the flash had succeeded");
}

TEST_F(PowerCut, TheFlashRunAgainOnAnyStateSucceeds) {
    SKIP_WITHOUT(why_not_);
    expect_none_that("run again on that state");
}

}  // namespace

// Builds a power cut's states from a card's journal.
#include "crash_states.hpp"

#include <algorithm>
#include <ranges>
#include <sstream>
#include <stdexcept>

#include "scratch_files.hpp"

namespace testing_support {

namespace {

// Reads a card's journal into its starting bytes and events, then makes the images a power cut at
// a chosen event may leave. As move_to advances, power_cut puts writes on its durable image at
// each flush and holds later ones as pointers into the journal. state copies that image, lands the
// writes landing picks, then has spoil do the outcome's damage. Call move_to first, then can_have,
// and state with an outcome it accepts.
constexpr std::size_t SECTOR = 512;

// The journal's text, taken a line or a run of bytes at a time.
class journal_text {
public:
    explicit journal_text(std::string text) : text_(std::move(text)) {}

    [[nodiscard]] bool done() const { return at_ == text_.size(); }
    std::istringstream line() {
        const std::size_t end = text_.find('\n', at_);
        if (end == std::string::npos) {
            throw std::runtime_error("a journal's line has no end");
        }
        std::istringstream words{text_.substr(at_, end - at_)};
        at_ = end + 1;
        return words;
    }
    std::string bytes(std::size_t size) {
        // Subtracting cannot wrap, as at_ never passes the end of the text; adding a huge size to
        // at_ could.
        if (text_.size() - at_ < size) {
            throw std::runtime_error("a journal ends inside a write");
        }
        std::string taken = text_.substr(at_, size);
        at_ += size;
        return taken;
    }

private:
    std::string text_;
    std::size_t at_ = 0;
};

// Puts the bytes of `write` from `from` to `to` onto `card`.
void land(std::string& card, const card_journal::event& write, std::size_t from, std::size_t to) {
    // The same range goes out and in, so the card keeps its length as long as the write ends
    // inside it.
    card.replace(write.offset + from, to - from, write.bytes, from, to - from);
}

void land(std::string& card, const card_journal::event& write) {
    land(card, write, 0, write.bytes.size());
}

// cppcheck-suppress constParameterReference
std::size_t below(std::size_t bound, std::mt19937_64& chance) {
    // Gives 0 to bound - 1, so bound must not be 0.
    return static_cast<std::size_t>(chance() % bound);
}

bool coin(std::mt19937_64& chance) { return below(2, chance) == 1; }

void put_garbage(std::string& card, std::size_t offset, std::size_t size, std::mt19937_64& chance) {
    std::generate_n(card.begin() + static_cast<std::ptrdiff_t>(offset), size,
                    [&chance] { return static_cast<char>(chance()); });
}

}  // namespace

// Sizes, not separators, mark where raw bytes end, as these may hold newlines: after the line
// "write 1024 512" come 512 bytes, and the next record follows at once.
card_journal read_journal(const std::string& path) {
    journal_text text{read_file(path)};
    card_journal journal;
    std::string word;
    std::size_t size = 0;
    if (!(text.line() >> word >> size) || word != "start") {
        throw std::runtime_error(path + " does not start as a journal does");
    }
    journal.start = text.bytes(size);
    while (!text.done()) {
        card_journal::event event;
        std::istringstream line = text.line();
        line >> word;
        event.flush = word == "flush";
        if (!event.flush && (word != "write" || !(line >> event.offset >> size))) {
            throw std::runtime_error(path + " holds a record of no write or flush");
        }
        event.bytes = event.flush ? "" : text.bytes(size);
        journal.events.push_back(std::move(event));
    }
    return journal;
}

// The journal must outlive the cut, its events unchanged, as they are referred to and not copied.
power_cut::power_cut(const card_journal& journal, std::size_t block_size)
    : journal_(journal), block_size_(block_size), durable_(journal.start) {}

// With events write, write, flush, write, moving to 2 leaves two writes unflushed, 3 lands both in
// the order sent, and 4 leaves one. A number past the last event throws.
void power_cut::move_to(std::size_t received) {
    for (; received_ < received; ++received_) {
        const card_journal::event& event = journal_.events.at(received_);
        if (!event.flush) {
            unflushed_.push_back(&event);
            continue;
        }
        for (const card_journal::event* write : unflushed_) {
            land(durable_, *write);
        }
        unflushed_.clear();
    }
}

bool power_cut::can_have(cut_outcome outcome) const {
    if (outcome != cut_outcome::garbage_in_first_block) {
        return !unflushed_.empty();
    }
    // A block of 512 bytes has no second sector to hold the garbage.
    return block_size_ > SECTOR &&
           std::ranges::any_of(unflushed_, [](const auto* write) { return write->offset == 0; });
}

std::vector<const card_journal::event*> power_cut::landing(cut_outcome outcome,
                                                           std::mt19937_64& chance) const {
    std::vector<const card_journal::event*> landing;
    if (outcome == cut_outcome::none_lands) {
        return landing;
    }
    const bool all_but_last =
        outcome == cut_outcome::last_lands_in_part || outcome == cut_outcome::last_torn;
    for (const card_journal::event* write : unflushed_) {
        if (all_but_last || coin(chance)) {
            landing.push_back(write);
        }
    }
    if (all_but_last) {
        // The last write is left to spoil; there must be one, which can_have tells.
        landing.pop_back();
    }
    if (outcome == cut_outcome::some_land_any_order) {
        std::shuffle(landing.begin(), landing.end(), chance);
    }
    return landing;
}

void power_cut::spoil(std::string& card, cut_outcome outcome, std::mt19937_64& chance) const {
    const card_journal::event& last = *unflushed_.back();
    const std::size_t sectors = last.bytes.size() / SECTOR;
    if (outcome == cut_outcome::last_lands_in_part) {
        for (std::size_t sector = 0; sector < sectors; ++sector) {
            if (coin(chance)) {
                land(card, last, sector * SECTOR, (sector + 1) * SECTOR);
            }
        }
    } else if (outcome == cut_outcome::last_torn) {
        // Its sectors before the torn one land, and the torn one but for
        // its last 1 to 511 bytes.
        const std::size_t torn = below(sectors, chance);
        // With torn at 2 the end falls from 1025 to 1535, so at least one byte of that sector
        // lands and at least its last does not.
        land(card, last, 0, ((torn + 1) * SECTOR) - 1 - below(SECTOR - 1, chance));
    } else if (outcome == cut_outcome::block_of_garbage) {
        const card_journal::event& hit = *unflushed_[below(unflushed_.size(), chance)];
        // A write shorter than a block counts as one block, which keeps the bound above 0.
        const std::size_t blocks = std::max<std::size_t>(1, hit.bytes.size() / block_size_);
        put_garbage(card, hit.offset + (below(blocks, chance) * block_size_), block_size_, chance);
    } else if (outcome == cut_outcome::garbage_in_first_block) {
        // Takes the latest write at offset 0, whose first sector then lands even if the random
        // subset left it out.
        const auto* first = *std::ranges::find_if(
            unflushed_ | std::views::reverse, [](const auto* write) { return write->offset == 0; });
        land(card, *first, 0, SECTOR);
        // With blocks of 4096 bytes this picks one of sectors 1 to 7, so sector 0 stays as landed.
        put_garbage(card, (1 + below((block_size_ / SECTOR) - 1, chance)) * SECTOR, SECTOR, chance);
    }
}

std::string power_cut::state(cut_outcome outcome, std::mt19937_64& chance) const {
    std::string card = durable_;
    for (const card_journal::event* write : landing(outcome, chance)) {
        land(card, *write);
    }
    // Damage comes after the whole writes, which could otherwise cover it.
    if (!unflushed_.empty()) {
        spoil(card, outcome, chance);
    }
    return card;
}

}  // namespace testing_support

// The states a power cut can leave a card in, built from the journal of
// what the card received (misbehaving_card's journal mode): the card as it
// was, every write up to the last flush before the cut, and one of the
// ways the writes after that flush can have fared. A card keeps what it
// acknowledged before a flush; what came after may land whole, in part,
// out of order, torn, or as garbage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

// What a card received: its bytes at the start, then every write and
// flush in the order received.
struct card_journal {
    struct event {
        bool flush = false;
        std::uint64_t offset = 0;  // a write's
        std::string bytes;         // a write's
    };
    std::string start;
    std::vector<event> events;
};

// The journal at `path`; throws when it is not one.
card_journal read_journal(const std::string& path);

// What becomes of the writes that the last flush before a cut did not
// cover.
enum class cut_outcome : std::uint8_t {
    none_lands,
    some_land_in_order,     // a random subset, in the order sent
    some_land_any_order,    // a random subset, in a random order
    last_lands_in_part,     // the ones before land; the last, some of its sectors
    last_torn,              // the ones before land; the last stops inside a sector
    block_of_garbage,       // a random subset lands; one block they touch holds garbage
    garbage_in_first_block  // as that, in part of the device's first block, whose
                            // first sector lands: only where a block holds several sectors
};

inline constexpr std::array<cut_outcome, 7> EVERY_CUT_OUTCOME{cut_outcome::none_lands,
                                                              cut_outcome::some_land_in_order,
                                                              cut_outcome::some_land_any_order,
                                                              cut_outcome::last_lands_in_part,
                                                              cut_outcome::last_torn,
                                                              cut_outcome::block_of_garbage,
                                                              cut_outcome::garbage_in_first_block};

// A cut after each number of events of a journal in turn, from none on:
// what the card holds for certain, and the writes left to chance.
class power_cut {
public:
    // `block_size`: the device's logical block, a multiple of 512.
    power_cut(const card_journal& journal, std::size_t block_size);

    // Moves the cut to just after the first `received` events, no fewer
    // than before.
    void move_to(std::size_t received);
    // Whether the cut can have `outcome`, one unlike no write landing.
    [[nodiscard]] bool can_have(cut_outcome outcome) const;
    // A state the cut can leave with `outcome`, its chances drawn from
    // `chance`.
    [[nodiscard]] std::string state(cut_outcome outcome, std::mt19937_64& chance) const;

private:
    // The unflushed writes that land whole, in the order they land.
    std::vector<const card_journal::event*> landing(cut_outcome outcome,
                                                    std::mt19937_64& chance) const;
    // What `outcome` does to the last unflushed write, or to the blocks
    // they touch, on `card`.
    void spoil(std::string& card, cut_outcome outcome, std::mt19937_64& chance) const;

    const card_journal& journal_;
    std::size_t block_size_;
    std::size_t received_ = 0;
    std::string durable_;  // the start and every write up to the last flush
    std::vector<const card_journal::event*> unflushed_;
};

}  // namespace testing_support

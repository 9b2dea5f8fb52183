// The flashing station: a slot's card, from the look that finds it to the
// one that finds it gone.
#include "station.hpp"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "json_output.hpp"
#include "outputs.hpp"
#include "owned_list.hpp"
#include "pack_report.hpp"
#include "platform.hpp"
#include "progress_line.hpp"

namespace command_support {

namespace {

// Each slot is looked at every quarter second, and a card is flashed once
// its size has held for half a second: a card just put in may still be
// coming up.
constexpr long TICK_NANOSECONDS = 250'000'000;
constexpr double SETTLE_SECONDS = 0.5;

enum class slot_state : std::uint8_t { empty, already_in, settling, flashing, done, failed };

// What a terminal shows of a slot in each state but a flash's.
const char* state_text(slot_state state) {
    switch (state) {
        case slot_state::empty:
            return "empty";
        case slot_state::already_in:
            return "card already in: take it out";
        case slot_state::settling:
            return "settling";
        case slot_state::flashing:
            return "checking";
        case slot_state::done:
            return "done: take it out";
        case slot_state::failed:
            return "failed: take it out";
    }
    return "";
}

struct station_slot {
    const char* path = nullptr;
    slot_state state = slot_state::empty;
    platform::slot_look card{};  // the card it holds, as last looked at
    timespec settling_since{};
    // The flash under way: its report while it runs (under the report
    // lock), its thread, and its status once `ended`.
    output_report* shown = nullptr;
    pthread_t thread{};
    std::atomic<bool> ended{false};
    int status = STATUS_OK;
    input_stream* input = nullptr;
    const held_image* image = nullptr;
    const option_flags* given = nullptr;
};

using slot_list = owned_list<station_slot>;

// The cards a run has taken (flashed, or refused), and how they ended.
struct station_tally {
    unsigned taken = 0;
    unsigned done = 0;
    unsigned failed = 0;
};

// Whether `found` holds a card: a device with a size.
bool holds_card(bool looked, const platform::slot_look& found) {
    return looked && found.is_device && found.size > 0;
}

// The node `slot`'s card came up as, or null where its name is too long.
const char* node_of(const station_slot& slot) {
    return slot.card.node[0] != '\0' ? slot.card.node.data() : nullptr;
}

// `{"type": "TYPE", "device": SLOT, "node": NODE` and the rest, a station's
// record of its slot.
void print_slot_record(const char* type, const station_slot& slot, const char* rest) {
    const print_lock printing;
    std::FILE* to = messages_stream();
    (void)std::fprintf(to, R"({"type": "%s", "device": )", type);
    json_output::print_string(to, slot.path);
    print_node_field(to, node_of(slot));
    (void)std::fprintf(to, "%s}\n", rest);
    (void)std::fflush(to);
}

void note_inserted(const station_slot& slot, bool already_in) {
    if (keeps_failures()) {
        print_slot_record("inserted", slot,
                          already_in ? R"(, "already_in": true)" : R"(, "already_in": false)");
    } else if (already_in) {
        const print_lock printing;
        erase_progress();
        (void)std::fprintf(messages_stream(), msg::CARD_ALREADY_IN.format(), slot.path);
        (void)std::fflush(messages_stream());
    }
}

void note_removed(const station_slot& slot) {
    if (keeps_failures()) {
        print_slot_record("removed", slot, "");
    }
}

// The thread of a card's flash.
void* flash_card(void* argument) {
    station_slot& slot = *static_cast<station_slot*>(argument);
    slot.status =
        pack_card(slot.path, node_of(slot), *slot.input, *slot.image, *slot.given, &slot.shown);
    slot.ended.store(true);
    return nullptr;
}

void start_flash(station_slot& slot, station_tally& tally) {
    ++tally.taken;
    slot.ended.store(false);
    slot.state = slot_state::flashing;
    const int started = pthread_create(&slot.thread, nullptr, flash_card, &slot);
    if (started != 0) {
        // No thread to write it.
        output_report report{};
        report.device = slot.path;
        slot.status =
            end_report(report, fail(report, msg::CANT_WRITE, slot.path, reason::of_error(started)));
        slot.state = slot_state::failed;
        ++tally.failed;
    }
}

// A flash that has ended: its thread joined, its outcome counted.
void collect_flash(station_slot& slot, station_tally& tally) {
    if (slot.state != slot_state::flashing || !slot.ended.load()) {
        return;
    }
    (void)pthread_join(slot.thread, nullptr);
    const bool done = slot.status == STATUS_OK;
    slot.state = done ? slot_state::done : slot_state::failed;
    ++(done ? tally.done : tally.failed);
}

// Moves `slot` on by what a look at it finds now. No card is taken once
// the run is `closing`.
void step(station_slot& slot, station_tally& tally, bool closing) {
    platform::slot_look found{};
    const bool looked = platform::look_at_slot(slot.path, &found);
    const bool card = holds_card(looked, found);
    // Where the system counts no sequence (or an emulator does not pass the
    // question on), another card is told by its size.
    const bool same_card = card && found.number == slot.card.number &&
                           found.sequence == slot.card.sequence && found.size == slot.card.size;
    switch (slot.state) {
        case slot_state::empty:
            if (card && !closing) {
                slot.card = found;
                slot.state = slot_state::settling;
                (void)clock_gettime(CLOCK_MONOTONIC, &slot.settling_since);
                note_inserted(slot, false);
            }
            break;
        case slot_state::settling:
            if (!same_card) {
                slot.state = card ? slot_state::settling : slot_state::empty;
                (void)clock_gettime(CLOCK_MONOTONIC, &slot.settling_since);
                if (!card) {
                    note_removed(slot);
                }
                slot.card = card ? found : slot.card;
            } else if (seconds_since(slot.settling_since) >= SETTLE_SECONDS && !closing) {
                start_flash(slot, tally);
            }
            break;
        case slot_state::already_in:
        case slot_state::done:
        case slot_state::failed:
            if (!same_card) {
                note_removed(slot);
                slot.state = slot_state::empty;
            }
            break;
        case slot_state::flashing:
            break;
    }
}

// One line a slot, then the count, on a terminal, in place of the last.
void draw(slot_list& slots, const station_tally& tally) {
    const print_lock printing;
    if (keeps_failures()) {
        line_text unused{};
        for (int at = 0; at < slots.count(); ++at) {
            (void)show_progress_of(&slots[at].shown, &unused);
        }
        (void)std::fflush(messages_stream());
        return;
    }
    if (!platform::is_terminal(stderr)) {
        return;
    }
    erase_progress();
    const int columns = columns_shown();
    for (int at = 0; at < slots.count(); ++at) {
        line_text line{};
        if (!show_progress_of(&slots[at].shown, &line)) {
            line = slot_line(slots[at].path, state_text(slots[at].state), columns);
        }
        (void)std::fprintf(stderr, "%s\033[K\n", line.data());
    }
    (void)std::fprintf(stderr, "%u done, %u failed\033[K\n", tally.done, tally.failed);
    note_progress_shown(slots.count() + 1);
}

bool flash_under_way(const slot_list& slots) {
    for (int at = 0; at < slots.count(); ++at) {
        if (slots[at].state == slot_state::flashing) {
            return true;
        }
    }
    return false;
}

// Two slots that lead to one device would flash it twice at once: refused
// before anything starts, as two outputs naming one device are.
int refuse_slots_named_twice(slot_list& slots) {
    for (int at = 0; at < slots.count(); ++at) {
        platform::slot_look found{};
        if (!platform::look_at_slot(slots[at].path, &found) || !found.is_device) {
            continue;
        }
        slots[at].card.number = found.number;
        for (int before = 0; before < at; ++before) {
            if (slots[before].card.number == found.number) {
                return fail(msg::DEVICE_NAMED_TWICE, slots[at].path,
                            reason::of_fact(fact::NAMED_BEFORE, slots[before].path));
            }
        }
    }
    return STATUS_OK;
}

// The cards in their slots at the start: flashed given --now, else each
// said to be in already, and left alone until taken out.
void take_first_look(slot_list& slots, bool now) {
    for (int at = 0; at < slots.count(); ++at) {
        station_slot& slot = slots[at];
        platform::slot_look found{};
        const bool looked = platform::look_at_slot(slot.path, &found);
        slot.card = found;
        if (holds_card(looked, found) && !now) {
            slot.state = slot_state::already_in;
            note_inserted(slot, true);
        }
    }
}

void wait_a_tick() {
    const timespec tick{0, TICK_NANOSECONDS};
    (void)nanosleep(&tick, nullptr);
}

}  // namespace

int run_station(char* const* slots, int count, input_stream& input, held_image& image,
                const option_flags& given) {
    slot_list list{count};
    if (!list.made()) {
        return end_report(whole_run_report(),
                          fail(msg::CANT_WRITE, slots[0], reason::of_error(ENOMEM)));
    }
    for (int at = 0; at < count; ++at) {
        list[at].path = slots[at];
        list[at].input = &input;
        list[at].image = &image;
        list[at].given = &given;
    }
    if (const int status = refuse_slots_named_twice(list); status != STATUS_OK) {
        return end_report(whole_run_report(), status);
    }
    show_progress_apart();
    take_first_look(list, given.now);
    station_tally tally{};
    // No card is taken after a signal, or once the count is taken.
    const auto closing = [&] {
        return platform::was_interrupted() || (given.count != 0 && tally.taken >= given.count);
    };
    for (;;) {
        for (int at = 0; at < count; ++at) {
            collect_flash(list[at], tally);
        }
        if (closing() && !flash_under_way(list)) {
            break;
        }
        for (int at = 0; at < count; ++at) {
            step(list[at], tally, closing());
        }
        draw(list, tally);
        wait_a_tick();
    }
    return tally.failed == 0 ? STATUS_OK : STATUS_FAILED;
}

}  // namespace command_support

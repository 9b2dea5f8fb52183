// The flashing station (--cards --wait): slots are loop devices of the
// test's own, made unbound, as readers with no card; a card is put in by
// attaching a FUSE card's file to a slot, and taken out by killing its
// FUSE program, then detaching it, mid-flash too. An empty slot is an
// unbound loop device, which losetup --find would take: no device of
// these tests is made that way, and no other test runs beside them. Needs
// root, loop devices and FUSE; elsewhere each test says why it skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"
#include "terminal_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A flash at this pace takes about a second: long enough to act during it.
constexpr card_pace SLOW{4 * MIB, std::uint64_t{320} << 10};
constexpr std::size_t IMAGE_INPUT = 300000;

// Waits, `seconds` at most, until `holds` does; whether it did.
bool wait_until(const std::function<bool()>& holds, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Whether a station run waits for the station's first look at its slots.
enum class first_look : std::uint8_t { awaited, not_awaited };

// A station run in the background, its standard output into a file; ended
// by the test, or killed when the test ends without it. Awaiting its first
// look, a slot that holds a card from the start follows the slots of
// `args`, which come last: once the station says that card is in already,
// it has looked at every slot, and the run is under way.
class station_run {
public:
    explicit station_run(std::vector<std::string> args, first_look look = first_look::awaited)
        : present_(look == first_look::awaited ? card_in(present_slot_, dir_) : nullptr),
          nothing_(open("/dev/null", O_RDONLY | O_CLOEXEC)),
          out_(open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {
        if (present_ != nullptr) {
            args.push_back(present_->path());
        }
        pid_ = start_words(command_words(PACKER, args), nothing_.get(), out_.get());
        if (present_ != nullptr) {
            (void)wait_until([&] { return out().find(present_->path()) != std::string::npos; });
        }
    }
    ~station_run() {
        if (status_ == NOT_ENDED) {
            (void)wait_at_most(pid_, 0);
        }
    }
    station_run(const station_run&) = delete;
    station_run& operator=(const station_run&) = delete;
    station_run(station_run&&) = delete;
    station_run& operator=(station_run&&) = delete;

    [[nodiscard]] std::string out() const { return read_file(dir_ / "out"); }
    // The line its first look printed, of the card in from the start.
    [[nodiscard]] std::string first_look_line() const {
        return "card already in: " + present_->path() + "\n";
    }
    // Waits until standard output holds `part` `count` times.
    [[nodiscard]] bool shows(const std::string& part, std::size_t count = 1) const {
        return wait_until([&] { return count_of(out(), part) >= count; });
    }
    void interrupt() const { (void)kill(pid_, SIGINT); }
    int status(int seconds = 60) {
        status_ = status_ == NOT_ENDED ? wait_at_most(pid_, seconds) : status_;
        return status_;
    }

private:
    // A card in `slot`: a loop device there over a file of `dir`'s. None
    // is taken with losetup --find, which could take an empty slot.
    static std::unique_ptr<loop_device> card_in(const card_slot& slot, const scratch_dir& dir) {
        write_file(dir / "present", std::string(MIB, '\xEE'));
        return std::make_unique<loop_device>(dir / "present", slot);
    }

    static constexpr int NOT_ENDED = -2;
    scratch_dir dir_;
    card_slot present_slot_;
    std::unique_ptr<loop_device> present_;
    descriptor nothing_;
    descriptor out_;
    pid_t pid_ = -1;
    int status_ = NOT_ENDED;
};

// The binary, the cards' old contents, and a card put into a slot.
class station_files {
public:
    station_files() {
        write_file(dir / "fw.bin", patterned_bytes(IMAGE_INPUT));
        write_file(dir / "old", std::string(MIB, '\xEE'));
    }

    [[nodiscard]] std::unique_ptr<misbehaving_card> put_in(const card_slot& slot,
                                                           card_pace pace = SLOW) const {
        return std::make_unique<misbehaving_card>(slot, "good", dir / "old", MIB, pace);
    }
    // Whether the card at `device` holds the image, as sectorinfo reads it
    // from the device itself.
    [[nodiscard]] bool holds_image(const std::string& device) const {
        return run(CHECKER, {"--quiet", device, dir / "fw.bin"}).status == 0;
    }

    scratch_dir dir;
};

std::string why_no_station() { return why_no_misbehaving_cards(); }

// Only a station waits for cards or counts them, and a count is a whole
// number from 1: anything else is a usage error that says so.
TEST(Station, OptionsOfAStationAloneAreUsageErrorsElsewhere) {
    if (commands_run_on_windows()) {
        GTEST_SKIP() << "Windows flashes no cards";
    }
    const scratch_dir dir;
    write_file(dir / "fw.bin", "x");
    const std::string bin = dir / "fw.bin";
    const std::string slot = dir / "slot";
    const std::string count_takes = "--count takes a whole number from 1 to 1000000, not ";
    const std::vector<std::pair<std::vector<std::string>, std::string>> faults = {
        {{"--wait", bin, slot}, "--wait is given only with --cards"},
        {{"--cards", "--now", bin, slot}, "--now is given only with --wait"},
        {{"--cards", "--count", "2", bin, slot}, "--count is given only with --wait"},
        {{"--cards", "--wait", "--count", "0", bin, slot}, count_takes + "0"},
        {{"--cards", "--wait", "--count", "2x", bin, slot}, count_takes + "2x"},
        {{"--cards", "--wait", "--count", "1000001", bin, slot}, count_takes + "1000001"},
        {{"--cards", "--wait", "--count"}, count_takes + "nothing"},
        {{"--cards", "--wait", "--count", "1", "--count", "2", bin, slot}, "--count given twice"},
    };
    for (const auto& [args, fault] : faults) {
        SCOPED_TRACE(fault);
        const run_result result = run(PACKER, args);
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "usage: " + name_as_invoked(PACKER) + " bin-file output\n");
        EXPECT_EQ(result.err, reason_line(fault + "; see --help"));
    }
}

TEST(Station, ThreeCardsPutInOneAfterAnotherInTwoSlotsAreEachFlashedOnce) {
    SKIP_WITHOUT(why_no_station());
    const station_files files;
    const card_slot first;
    const card_slot second;
    station_run station{{"--cards", "--wait", "--count", "3", "--json", files.dir / "fw.bin",
                         first.path(), second.path()}};
    auto one = files.put_in(first);
    const auto two = files.put_in(second);
    ASSERT_TRUE(station.shows(R"("type": "result")", 2)) << station.out();
    EXPECT_TRUE(files.holds_image(one->path()));
    EXPECT_TRUE(files.holds_image(two->path()));
    one->take_out();
    ASSERT_TRUE(station.shows(R"("type": "removed")"));
    const auto three = files.put_in(first);

    EXPECT_EQ(station.status(), 0);
    EXPECT_TRUE(files.holds_image(three->path()));
    EXPECT_EQ(json_records_verdict(station.out(), R"(
        (map(select(.type == "result") | [.device, .result]) | sort
            == ([[$a, "ok"], [$a, "ok"], [$b, "ok"]]))
        and (map(select(.type == "inserted" and (.already_in | not)) | .device) | sort
             == [$a, $a, $b])
        and (map(select(.type == "removed") | .device) == [$a])
        and all(.[]; .node == .device))",
                                   {{"a", first.path()}, {"b", second.path()}}),
              "");
}

TEST(Station, CardAlreadyInIsLeftAloneUnlessNow) {
    SKIP_WITHOUT(why_no_station());
    const station_files files;
    const card_slot slot;
    const auto card = files.put_in(slot, {});
    {
        station_run station{{"--cards", "--wait", files.dir / "fw.bin", slot.path()},
                            first_look::not_awaited};
        ASSERT_TRUE(station.shows("card already in"));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        station.interrupt();
        EXPECT_EQ(station.status(), 0);
        EXPECT_EQ(station.out(), "card already in: " + slot.path() + "\n");
        EXPECT_EQ(writes_in(card->log()), 0U);
    }
    station_run now{
        {"--cards", "--wait", "--now", "--count", "1", files.dir / "fw.bin", slot.path()},
        first_look::not_awaited};
    EXPECT_EQ(now.status(), 0);
    EXPECT_EQ(now.out(), "");
    EXPECT_TRUE(files.holds_image(card->path()));
}

TEST(Station, CardMountedAsItIsPutInIsRefusedAndTheNextIsFlashed) {
    SKIP_WITHOUT(why_no_station());
    SKIP_WITHOUT(why_no_ext4());
    const station_files files;
    write_file(files.dir / "fs", std::string(4 * MIB, '\0'));
    ASSERT_EQ(run_words({"mkfs.ext4", "-q", "-F", files.dir / "fs"}).status, 0);
    const card_slot slot;
    station_run station{{"--cards", "--wait", "--count", "2", files.dir / "fw.bin", slot.path()}};
    auto mounted_card =
        std::make_unique<misbehaving_card>(slot, "good", files.dir / "fs", 4 * MIB, card_pace{});
    fs::create_directory(files.dir / "mnt");
    auto mounted = std::make_unique<mounted_file_system>(slot.path(), files.dir / "mnt");
    ASSERT_TRUE(station.shows("device is in use: " + slot.path()));
    mounted.reset();
    mounted_card->take_out();
    const auto card = files.put_in(slot);

    EXPECT_EQ(station.status(), 255);
    EXPECT_EQ(station.out(), station.first_look_line() + "device is in use: " + slot.path() + "\n");
    EXPECT_TRUE(files.holds_image(card->path()));
}

TEST(Station, CardTakenOutMidFlashFailsAlone) {
    SKIP_WITHOUT(why_no_station());
    const station_files files;
    const card_slot first;
    const card_slot second;
    station_run station{{"--cards", "--wait", "--count", "2", "--json", files.dir / "fw.bin",
                         first.path(), second.path()}};
    const auto pulled = files.put_in(first);
    const auto kept = files.put_in(second);
    ASSERT_TRUE(wait_until([&] { return writes_in(pulled->log()) > 2; }));
    pulled->take_out();

    EXPECT_EQ(station.status(), 255);
    EXPECT_TRUE(files.holds_image(kept->path()));
    EXPECT_EQ(json_records_verdict(station.out(), R"(
        map(select(.type == "result") | [.device, .result]) | sort
            == ([[$a, "failed"], [$b, "ok"]] | sort))",
                                   {{"a", first.path()}, {"b", second.path()}}),
              "");
}

TEST(Station, CountEndsTheRunOnceThatManyCardsAreTaken) {
    SKIP_WITHOUT(why_no_station());
    const station_files files;
    const card_slot first;
    const card_slot second;
    const card_slot third;
    station_run station{{"--cards", "--wait", "--count", "2", "--json", files.dir / "fw.bin",
                         first.path(), second.path(), third.path()}};
    const auto one = files.put_in(first, {});
    const auto two = files.put_in(second, {});
    const auto three = files.put_in(third, {});

    EXPECT_EQ(station.status(), 0);
    EXPECT_EQ(count_of(station.out(), R"("result": "ok")"), 2U);
    const auto untouched = [](const misbehaving_card& card) {
        return writes_in(card.log()) == 0 ? 1 : 0;
    };
    EXPECT_EQ(untouched(*one) + untouched(*two) + untouched(*three), 1);
}

TEST(Station, InterruptStopsEveryFlashUnderWayAndEachSaysSo) {
    SKIP_WITHOUT(why_no_station());
    const station_files files;
    const card_slot first;
    const card_slot second;
    station_run station{{"--cards", "--wait", files.dir / "fw.bin", first.path(), second.path()}};
    const auto one = files.put_in(first);
    const auto two = files.put_in(second);
    ASSERT_TRUE(wait_until([&] { return writes_in(one->log()) > 2 && writes_in(two->log()) > 2; }));
    station.interrupt();

    EXPECT_EQ(station.status(), 255);
    const std::string out = station.out();
    EXPECT_EQ(count_of(out, "interrupted: " + first.path() + "\n"), 1U) << out;
    EXPECT_EQ(count_of(out, "interrupted: " + second.path() + "\n"), 1U) << out;
    for (const auto* card : {one.get(), two.get()}) {
        EXPECT_NE(run(CHECKER, {card->path()}).status, 0) << "a card reads as an image";
    }
}

TEST(Station, SlotNamedByALinkThatAppearsAfterTheStartIsWatched) {
    SKIP_WITHOUT(why_no_station());
    const station_files files;
    const card_slot slot;
    const auto card = files.put_in(slot, {});
    const std::string link = files.dir / "usb-reader-slot";
    station_run station{{"--cards", "--wait", "--count", "1", files.dir / "fw.bin", link}};
    fs::create_symlink(slot.path(), link);

    EXPECT_EQ(station.status(), 0);
    EXPECT_EQ(station.out(), station.first_look_line());
    EXPECT_TRUE(files.holds_image(card->path()));
}

TEST(Station, TwoSlotsLeadingToOneDeviceAreRefusedBeforeAnythingStarts) {
    SKIP_WITHOUT(why_no_station());
    const station_files files;
    const card_slot slot;
    const auto card = files.put_in(slot, {});
    const std::string link = files.dir / "link";
    fs::create_symlink(slot.path(), link);

    const run_result refused =
        run(PACKER, {"--cards", "--wait", "--now", files.dir / "fw.bin", slot.path(), link});

    EXPECT_EQ(refused.status, FAILED);
    EXPECT_EQ(refused.out, "device named twice: " + link + "\n");
    EXPECT_EQ(refused.err, reason_line("the same output as " + slot.path()));
    EXPECT_EQ(writes_in(card->log()), 0U);
}

TEST(Station, DiskAttachedOutsideTheSlotsIsNeverWritten) {
    SKIP_WITHOUT(why_no_station());
    const station_files files;
    const card_slot slot;
    station_run station{{"--cards", "--wait", "--count", "1", files.dir / "fw.bin", slot.path()}};
    // In a reader of its own, not named: losetup --find could take the slot.
    const card_slot elsewhere;
    const misbehaving_card outside{elsewhere, "good", files.dir / "old", MIB, {}};
    const auto card = files.put_in(slot, {});

    EXPECT_EQ(station.status(), 0);
    EXPECT_TRUE(files.holds_image(card->path()));
    EXPECT_EQ(writes_in(outside.log()), 0U);
}

// On a terminal of 60 columns, slots named by the long links that tell a
// hub's slots apart: one line a slot and the count, each cut to the width,
// showing each state a slot goes through; a card that succeeded leaves its
// summary line.
TEST(Station, TerminalShowsEachSlotsStateAndTheCount) {
    SKIP_WITHOUT(why_no_station());
    SKIP_WITHOUT(why_no_tmux());
    SKIP_WITHOUT(why_no_clean_terminal());
    constexpr int COLUMNS = 60;
    const station_files files;
    const card_slot first;
    const card_slot second;
    const std::string slot = files.dir / "pci-0000:00:14.0-usb-0:1.4:1.0-scsi-0:0:0:";
    fs::create_symlink(first.path(), slot + "0");
    fs::create_symlink(second.path(), slot + "1");
    const std::string record = files.dir / "drawn";
    // A station that failed to end is ended, not left behind.
    std::vector<std::string> station_words = {"timeout", "120"};
    const std::vector<std::string> packer = command_words(
        PACKER,
        {"--cards", "--wait", "--count", "2", files.dir / "fw.bin", slot + "0", slot + "1"});
    station_words.insert(station_words.end(), packer.begin(), packer.end());
    const tmux_terminal terminal{files.dir, COLUMNS, recorded_on_terminal(station_words, record)};
    const auto drawn_holds = [&](const std::string& part) {
        return wait_until([&] {
            return fs::exists(record) && drawn_on_terminal(record).find(part) != std::string::npos;
        });
    };
    ASSERT_TRUE(drawn_holds("0 done, 0 failed"));
    const auto one = files.put_in(first);
    ASSERT_TRUE(drawn_holds("done: take it out")) << drawn_on_terminal(record);
    const auto two = files.put_in(second);
    const std::string screen = terminal.screen_after_the_command();

    const std::string drawn = drawn_on_terminal(record);
    const std::vector<std::string> rows = rows_drawn(drawn);
    EXPECT_LT(std::ranges::max(rows, {}, &std::string::size).size(),
              static_cast<std::size_t>(COLUMNS))
        << drawn;
    for (const char* state : {"0: empty", "1: empty", "0: settling", "writing ", "1 done, 0 failed",
                              "0: done: take it out"}) {
        EXPECT_NE(drawn.find(state), std::string::npos) << state << " in\n" << drawn;
    }
    EXPECT_EQ(count_of(screen, "holds the image of fw.bin"), 2U) << screen;
    EXPECT_EQ(screen.find("empty"), std::string::npos) << screen;
}

}  // namespace

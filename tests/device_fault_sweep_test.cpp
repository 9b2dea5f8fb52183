// Every system call that a flash or a check makes on a real block device
// (a loop device) fails in turn, injected by strace. Needs root and
// /dev/loop-control; elsewhere the test says in one line why it is skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "command_runner.hpp"
#include "device_support.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"
#include "strace_log.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Every system call that a flash or a check makes on the device fails in
// turn (EIO, and ENOSPC for writes), the device-only ones included: the
// exclusive open, the size query, the switch to direct transfers, the
// flushes, the partition table's re-read. This is the
// one table of the device's write failures: a flash's failed write or flush
// is "can't write file" and status -1. Each run ends
// in one line naming the device, its reason (for a failed transfer or
// flush, the system's word for the error) and status -1, or in the normal
// result; the
// device holds the old image whole or no image, or the new image whole
// where the flash succeeded or the failed call came after its last write.
TEST(DeviceFaultSweep, EveryFailedCallOnADeviceLeavesAWholeImageOrNone) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_strace());
    const device_with_an_older_image card{patterned_bytes(200000)};
    const std::string& device = card.device.path();
    const scratch_dir& dir = card.dir;
    const std::string old_report = sectorinfo_report(586);

    struct device_run {
        std::string what;
        std::vector<std::string> command;
        bool flashes;
        std::string normal_out;
    };
    const std::vector<device_run> runs = {
        {"flash", {PACKER, dir / "new.bin", device}, true, ""},
        {"check", {CHECKER, device}, false, old_report},
        {"check against the binary",
         {CHECKER, device, dir / "old.bin"},
         false,
         old_report + matches_line(dir / "old.bin")},
    };
    const auto holds = [&](const std::string& bin) {
        return run(CHECKER, {device, dir / bin}).status == 0;
    };
    const auto restore_old_image = [&] {
        ASSERT_EQ(run(PACKER, {dir / "old.bin", device}).status, 0);
    };
    for (const device_run& device_run : runs) {
        SCOPED_TRACE(device_run.what);
        restore_old_image();
        (void)run_under_strace({"-y", "-o", dir / "calls"}, device_run.command);
        const std::vector<call_on_file> calls = calls_on(read_file(dir / "calls"), {device});
        ASSERT_FALSE(calls.empty()) << read_file(dir / "calls");
        std::size_t last_write = 0;
        for (std::size_t at = 0; at < calls.size(); ++at) {
            const bool writes = calls[at].name == "write" || calls[at].name == "pwrite64";
            last_write = writes ? at : last_write;
        }

        for (std::size_t at = 0; at < calls.size(); ++at) {
            const call_on_file& failed = calls[at];
            for (const std::string error : {"EIO", "ENOSPC"}) {
                if (error == "ENOSPC" && failed.name != "write") {
                    continue;
                }
                SCOPED_TRACE(failed.name + " #" + std::to_string(failed.ordinal) + " failed with " +
                             error);
                restore_old_image();

                const run_result result = run_with_call_failing(device_run.command, {device},
                                                                failed.name, failed.ordinal, error);

                const bool transfers = failed.name == "read" || failed.name == "pread64" ||
                                       failed.name == "write" || failed.name == "pwrite64" ||
                                       failed.name == "fsync";
                const std::string error_text =
                    error == "EIO" ? "input/output error" : "no space left on device";
                if (result.status != 0) {
                    EXPECT_TRUE(transfers
                                    ? result.err == reason_line(error_text)
                                    : std::regex_match(result.err, std::regex{"reason: [^\n]+\n"}))
                        << result.err;
                } else {
                    EXPECT_EQ(result.err, "");
                }
                // Every write and flush of a flash is checked: one that
                // fails is a failed write, never a success.
                if (device_run.flashes && (failed.name == "write" || failed.name == "pwrite64" ||
                                           failed.name == "fsync")) {
                    EXPECT_EQ(result.status, FAILED);
                    EXPECT_EQ(result.out, "can't write file: " + device + "\n");
                }
                if (result.status == 0) {
                    EXPECT_EQ(result.out, device_run.normal_out);
                    EXPECT_TRUE(holds(device_run.flashes ? "new.bin" : "old.bin"));
                    continue;
                }
                EXPECT_EQ(result.status, FAILED);
                EXPECT_TRUE(result.out == "can't open file: " + device + "\n" ||
                            result.out == "can't read file: " + device + "\n" ||
                            result.out == "can't write file: " + device + "\n")
                    << result.out;
                const bool after_last_write = device_run.flashes && at > last_write;
                const bool no_image = run(CHECKER, {device}).status != 0;
                EXPECT_TRUE(holds("old.bin") || (device_run.flashes && no_image) ||
                            (after_last_write && holds("new.bin")));
            }
        }
        std::cout << device_run.what << ": " << calls.size() << " calls on the device\n";
    }
}

}  // namespace

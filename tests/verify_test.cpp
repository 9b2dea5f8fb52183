// Checking an image on a real block device (a loop device): by its count,
// reading no more than the image, from the device and not from memory.
// Needs root and /dev/loop-control; elsewhere each test says why it skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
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

TEST(Verify, FlashedDeviceIsCheckedAgainstItsBinaryByItsCount) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device device{MIB, MIB};  // old contents all the way
    const scratch_dir dir;
    const std::string bin = patterned_bytes(70000);  // 137 sectors
    write_file(dir / "fw.bin", bin);
    ASSERT_EQ(run(PACKER, {dir / "fw.bin", device.path()}).status, 0);
    std::string changed = bin;
    changed[69999] ^= 1;
    write_file(dir / "changed.bin", changed);
    const std::string report = sectorinfo_report(137);

    const run_result alone = run(CHECKER, {device.path()});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out, report);
    const run_result verified = run(CHECKER, {device.path(), dir / "fw.bin"});
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.out, report + matches_line(dir / "fw.bin"));
    const run_result differs = run(CHECKER, {device.path(), dir / "changed.bin"});
    EXPECT_EQ(differs.status, FAILED);
    EXPECT_EQ(differs.out, report + "payload differs from " + dir / "changed.bin" + "\n");
}

TEST(Verify, CountThatRunsPastTheDeviceEndIsALengthMismatch) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device device{MIB, 0};  // 2048 sectors
    const scratch_dir dir;
    std::string header = expected_image("").substr(0, 16);
    header[2] = static_cast<char>(4000 & 0xFF);
    header[3] = static_cast<char>(4000 >> 8);
    write_file(dir / "header.img", header);
    ASSERT_EQ(run_words({"dd", "if=" + dir / "header.img", "of=" + device.path(), "conv=notrunc",
                         "status=none"})
                  .status,
              0);

    const run_result result = run(CHECKER, {device.path()});

    EXPECT_EQ(result.status, FAILED);
    EXPECT_EQ(result.out, sectorinfo_report(4000, MIB) +
                              "length does not match sector count: " + device.path() + "\n");
}

// Only the sectors of the image are read from a device, in whole blocks of
// its own (a loop device's are 512 bytes): a check of a 16 GiB device with
// a small image reads as much as the image, its last block whole.
TEST(Verify, OnlyTheImageIsReadFromALargeDevice) {
    SKIP_WITHOUT(why_no_loop_devices());
    SKIP_WITHOUT(why_no_strace());
    const loop_device device{std::uintmax_t{16} << 30, 0};
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));
    ASSERT_EQ(run(PACKER, {dir / "fw.bin", device.path()}).status, 0);

    (void)run_under_strace({"-y", "-o", dir / "log", "-e", "trace=read,pread64,readv,preadv"},
                           {CHECKER, device.path()});

    const std::vector<call_on_file> reads = calls_on(read_file(dir / "log"), {device.path()});
    const std::uint64_t bytes_read = std::accumulate(
        reads.begin(), reads.end(), std::uint64_t{0},
        [](std::uint64_t sum, const call_on_file& call) { return sum + std::stoull(call.result); });
    constexpr std::uint64_t BLOCK = 512;
    EXPECT_EQ(bytes_read, (image_length(137) + BLOCK - 1) / BLOCK * BLOCK);
}

// Overwrites `bytes` at `offset` of the file at `path`, in place.
void overwrite(const std::string& path, std::size_t offset, const std::string& bytes) {
    std::fstream file{path, std::ios::binary | std::ios::in | std::ios::out};
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) {
        throw std::runtime_error("cannot overwrite " + path);
    }
}

// While another program holds a device open, the system keeps in memory
// what was written to it after the writer has closed it; while one holds it
// mapped, no reader can have that copy dropped. The check must read the
// device: here the card's contents change behind the device's back, as a
// card that did not keep what it was sent would show them.
TEST(Verify, DeviceHeldOpenAndMappedIsReadFromTheDeviceNotFromMemory) {
    SKIP_WITHOUT(why_no_loop_devices());
    const loop_device device{MIB, 0};
    const descriptor holder{open(device.path().c_str(), O_RDONLY)};
    ASSERT_GE(holder.get(), 0);
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(70000));
    ASSERT_EQ(run(PACKER, {dir / "fw.bin", device.path()}).status, 0);
    const mapped_device mapping{device.path(), MIB};
    ASSERT_EQ(run(CHECKER, {device.path(), dir / "fw.bin"}).status, 0);

    overwrite(device.backing(), 16 + 1000, "\x7F");
    const run_result changed = run(CHECKER, {device.path(), dir / "fw.bin"});
    EXPECT_EQ(changed.status, FAILED);
    EXPECT_EQ(changed.out,
              sectorinfo_report(137) + "payload differs from " + dir / "fw.bin" + "\n");

    overwrite(device.backing(), 0, std::string(2, '\0'));
    const run_result spoiled = run(CHECKER, {device.path()});
    EXPECT_EQ(spoiled.status, FAILED);
    EXPECT_EQ(spoiled.out, "not an image: " + device.path() + "\n");
}

// One disk's line of the listing, each run of spaces between its columns
// made " | ", or "" when the listing has none for `path`.
std::string listed_line(const std::string& listing, const std::string& path) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(path + " ")) {
            return std::regex_replace(line, std::regex("  +"), " | ");
        }
    }
    return "";
}

// The line below `path`'s in the listing, when it is indented (what tells
// the disk apart), or "".
std::string line_after(const std::string& listing, const std::string& path) {
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(path + " ")) {
            return std::getline(lines, line) && line.starts_with("  ") ? line : "";
        }
    }
    return "";
}

// The disks come in natural order, as a person counts (loop9x before
// loop1xx, whose name sorts first as text), and an image of one sector
// says "1 sector".
TEST(DiskListing, DisksInNaturalOrderAndOneSector) {
    SKIP_WITHOUT(why_no_loop_devices());
    const scratch_dir dir;
    write_file(dir / "fw.bin", "one sector");
    const loop_device ninety{MIB, loop_number{90}};
    const loop_device hundred{MIB, loop_number{100}};
    ASSERT_EQ(run(PACKER, {dir / "fw.bin", ninety.path()}).status, 0);

    const run_result table = run(CHECKER, {"--devices"});
    const run_result json = run(CHECKER, {"--devices", "--json"});

    EXPECT_LT(table.out.find(ninety.path() + " "), table.out.find(hundred.path() + " "))
        << table.out;
    EXPECT_TRUE(listed_line(table.out, ninety.path()).ends_with(" | image, 1 sector")) << table.out;
    EXPECT_EQ(json_verdict(json.out, "map(.path) | index($ninety) < index($hundred)",
                           {{"ninety", ninety.path()}, {"hundred", hundred.path()}}),
              "");
}

// --devices lists each whole disk once, with its size, kind and state,
// and what a card holds, read from the card itself; a fixed disk is not
// read. The table and the JSON array say the same, each name of its type;
// no device without a size is listed (an unused loop device).
TEST(DiskListing, EachDiskWithItsKindStateAndWhatACardHolds) {
    const zram_disk fixed{MIB};
    SKIP_WITHOUT(fixed.why_none());
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));
    const loop_device with_image{MIB, 0};
    ASSERT_EQ(run(PACKER, {dir / "fw.bin", with_image.path()}).status, 0);
    const loop_device unfinished{MIB, 0};
    // The file keeps the device's length: a loop device reads past the end
    // of a shorter one as a failed read, on some kernels.
    write_file(unfinished.backing(), unfinished_header() + std::string(MIB - 16, '\0'));
    const loop_device read_only{2 * MIB, 0};
    ASSERT_EQ(run_words({"blockdev", "--setro", read_only.path()}).status, 0);
    const loop_device mounted{8 * MIB, 0};
    ASSERT_EQ(run_words({"mkfs.ext4", "-q", mounted.path()}).status, 0);
    fs::create_directory(dir / "mnt");
    mounted_file_system mounted_ext4{mounted.path(), dir / "mnt"};
    const loop_device under{MIB, 0};
    const loop_device over{under.path()};
    struct listed_disk {
        std::string path;
        std::string line;    // after the path
        std::string object;  // jq's form, after the path and before its file
        std::string file;    // a loop device's, shown below its line; "" for none
    };
    const std::vector<listed_disk> expected = {
        {with_image.path(), "1.0 MiB | loop | - | - | image, 2 sectors",
         R"(size_bytes: 1048576, kind: "loop", card: true, model: null, read_only: false,
            mounted: false, in_use: false, holds: "image", sectors: 2)",
         with_image.backing()},
        {unfinished.path(), "1.0 MiB | loop | - | - | unfinished image",
         R"(size_bytes: 1048576, kind: "loop", card: true, model: null, read_only: false,
            mounted: false, in_use: false, holds: "unfinished", sectors: null)",
         unfinished.backing()},
        {read_only.path(), "2.0 MiB | loop | - | read-only | no image",
         R"(size_bytes: 2097152, kind: "loop", card: true, model: null, read_only: true,
            mounted: false, in_use: false, holds: "none", sectors: null)",
         read_only.backing()},
        {mounted.path(), "8.0 MiB | loop | - | mounted | file system",
         R"(size_bytes: 8388608, kind: "loop", card: true, model: null, read_only: false,
            mounted: true, in_use: false, holds: "file system", sectors: null)",
         mounted.backing()},
        {under.path(), "1.0 MiB | loop | - | in use | no image",
         R"(size_bytes: 1048576, kind: "loop", card: true, model: null, read_only: false,
            mounted: false, in_use: true, holds: "none", sectors: null)",
         under.backing()},
        {fixed.path(), "1.0 MiB | fixed | - | - | -",
         R"(size_bytes: 1048576, kind: "fixed", card: false, model: null, read_only: false,
            mounted: false, in_use: false, holds: null, sectors: null)",
         ""},
    };

    const run_result table = run(CHECKER, {"--devices"});
    const run_result json = run(CHECKER, {"--devices", "--json"});
    ASSERT_EQ(mounted_ext4.unmount().status, 0);

    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(listed_line(table.out, "DEVICE"), "DEVICE | SIZE | KIND | MODEL | STATE | HOLDS");
    EXPECT_EQ(table.out.find(" 0.0 MiB "), std::string::npos) << table.out;
    EXPECT_EQ(json_verdict(json.out, "all(.[]; .size_bytes > 0)"), "");
    for (const listed_disk& disk : expected) {
        SCOPED_TRACE(disk.path);
        EXPECT_EQ(listed_line(table.out, disk.path), disk.path + " | " + disk.line) << table.out;
        EXPECT_EQ(line_after(table.out, disk.path), disk.file.empty() ? "" : "  file: " + disk.file)
            << table.out;
        EXPECT_EQ(json_verdict(json.out,
                               "[.[] | select(.path == $path)] == [{path: $path, " + disk.object +
                                   R"(, backing_file: (if $file == "" then null else $file end),
                                      slot: null, serial: null}])",
                               {{"path", disk.path}, {"file", disk.file}}),
                  "");
    }
}

// A card that holds no image says what its first sectors show: a GPT (its
// protective MBR notwithstanding), a file system (a real ext4; FAT and
// exFAT boot sectors, MBR signature and all), a bare MBR; else no image.
TEST(DiskListing, CardWithoutAnImageSaysWhatItsStartHolds) {
    SKIP_WITHOUT(why_no_loop_devices());
    const auto start_with = [](std::initializer_list<std::pair<std::size_t, std::string>> fields) {
        std::string start(4096, '\0');
        for (const auto& [offset, bytes] : fields) {
            start.replace(offset, bytes.size(), bytes);
        }
        return start;
    };
    const std::string mbr_signature = "\x55\xAA";
    struct start_case {
        std::string name;
        std::string start;  // "" for a real ext4
        std::string line;
        std::string json;
    };
    const std::vector<start_case> cases = {
        {"GPT", start_with({{510, mbr_signature}, {512, "EFI PART"}}), "partitions", "partitions"},
        {"ext4", "", "file system", "file system"},
        {"FAT16", start_with({{3, "MSDOS5.0"}, {54, "FAT16   "}, {510, mbr_signature}}),
         "file system", "file system"},
        {"FAT32", start_with({{3, "MSDOS5.0"}, {82, "FAT32   "}, {510, mbr_signature}}),
         "file system", "file system"},
        {"exFAT", start_with({{3, "EXFAT   "}, {510, mbr_signature}}), "file system",
         "file system"},
        {"MBR", start_with({{446, "\x80"}, {510, mbr_signature}}), "partitions", "partitions"},
        {"nothing known", start_with({{0, "hello"}}), "no image", "none"},
    };
    for (const start_case& card : cases) {
        SCOPED_TRACE(card.name);
        const loop_device device{8 * MIB, 0};
        if (card.start.empty()) {
            ASSERT_EQ(run_words({"mkfs.ext4", "-q", device.path()}).status, 0);
        } else {
            write_file(device.path(), card.start);
        }

        const run_result table = run(CHECKER, {"--devices"});
        const run_result json = run(CHECKER, {"--devices", "--json"});

        EXPECT_TRUE(listed_line(table.out, device.path()).ends_with(" | " + card.line))
            << table.out;
        EXPECT_EQ(json_verdict(json.out, "[.[] | select(.path == $path) | .holds] == [$holds]",
                               {{"path", device.path()}, {"holds", card.json}}),
                  "");
    }
}

}  // namespace

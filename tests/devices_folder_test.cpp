// A folder of devices of the test's own: no regular file is made or
// written on the file system that holds the device nodes, whatever path
// leads there, tried in a mount namespace with a private /dev; and the
// disk listing read from a fake sysfs, for what real disks cannot show.
// Needs root; elsewhere each test says in one line why it is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "command_runner.hpp"
#include "device_support.hpp"
#include "expected_output.hpp"
#include "scratch_files.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// A card that is not there has no device node. The packer makes no file in
// its place, which would take the image and report success; /dev/shm, the
// one folder under /dev meant for files, takes a new image as any folder.
TEST(DevicesFolder, MissingDeviceNodeIsNotMadeAFile) {
    SKIP_WITHOUT(why_no_loop_devices());
    const scratch_dir dir;
    write_file(dir / "fw.bin", patterned_bytes(1000));
    const std::string tag = std::to_string(getpid());
    const std::string folder = "/dev/sectorpack-test-" + tag;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

    const std::string in_dev = "/dev/sectorpack-test-" + tag + "-sdz";
    const std::string below_dev = folder + "/by-id-usb-card";
    const std::string through_dots = folder + "/../sdz-" + tag;
    for (const std::string& missing : {in_dev, below_dev, through_dots}) {
        SCOPED_TRACE(missing);
        const run_result result = run(PACKER, {dir / "fw.bin", missing});
        EXPECT_EQ(result.status, FAILED);
        EXPECT_EQ(result.out, "can't open file: " + missing + "\n");
        EXPECT_FALSE(fs::exists(missing));
    }
    fs::remove(folder);

    // /dev/shm takes files only where it is a file system of its own, as
    // on every Linux; a chroot whose /dev was bound without its submounts
    // has it as a folder of the devices' file system, and rightly refuses.
    struct stat devices{};
    struct stat shm{};
    if (stat("/dev", &devices) != 0 || stat("/dev/shm", &shm) != 0 ||
        devices.st_dev == shm.st_dev) {
        GTEST_SKIP() << "/dev/shm is not a file system of its own here";
    }
    const std::string in_shm = "/dev/shm/sectorpack-test-" + tag + ".img";
    EXPECT_EQ(run(PACKER, {dir / "fw.bin", in_shm}).status, 0);
    EXPECT_EQ(read_file(in_shm), expected_image(patterned_bytes(1000)));
    fs::remove(in_shm);
}

// What either kind of /dev must show: a regular file among the devices is
// never written or made, whatever path leads there, and the folder for
// files, the null device and standard output redirected to a file still
// take an image. $dir keeps the images that did land.
constexpr const char* AMONG_THE_DEVICES = R"(
mknod -m 666 /dev/null c 1 3
ln -s /proc/self/fd/1 /dev/stdout
mkdir -p /dev/disk /dev/shm
printf 'left by an earlier copy' >/dev/sdy
ln -s /dev/sdz "$dir/card"
pack /dev/sdy
pack "$dir/card"
pack /dev/disk/../sdw
pack /dev/shm/fw.img
cp /dev/shm/fw.img "$dir/shm.img"
pack /dev/null
$wrapper "$packer" "$dir/fw.bin" /dev/stdout >"$dir/stdout.img"
echo "status $?"
cat /dev/sdy; echo
ls -A /dev
)";

std::string refused(const std::string& path) {
    return "can't open file: " + path + "\nstatus 255\n";
}

// The transcript of AMONG_THE_DEVICES.
std::string among_the_devices_transcript(const scratch_dir& dir) {
    return refused("/dev/sdy") + refused(dir / "card") + refused("/dev/disk/../sdw") +
           "status 0\nstatus 0\nstatus 0\nleft by an earlier copy\n"
           "disk\nnull\nsdy\nshm\nstdout\n";
}

// /dev as a file system of its own, as on any running Linux: a tmpfs here,
// with another tmpfs mounted on /dev/shm, and /dev also reached through
// another mount of it, as a chroot's /dev bind-mounted and seen from outside.
TEST(DevicesFolder, RegularFileAmongTheDevicesIsNeverWrittenOrMade) {
    SKIP_WITHOUT(why_no_private_mounts());
    const scratch_dir dir;
    const std::string bin = patterned_bytes(1000);
    write_file(dir / "fw.bin", bin);

    const run_result result = run_with_private_mounts(
        dir,
        std::string{"mount -t tmpfs private-dev /dev\nmkdir /dev/shm\n"
                    "mount -t tmpfs private-shm /dev/shm\n"} +
            AMONG_THE_DEVICES +
            "mkdir \"$dir/chroot\"\nmount --bind /dev \"$dir/chroot\"\npack \"$dir/chroot/sdx\"\n"
            "ls -A /dev\n");

    EXPECT_EQ(result.out, among_the_devices_transcript(dir) + refused(dir / "chroot/sdx") +
                              "disk\nnull\nsdy\nshm\nstdout\n")
        << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "shm.img"), expected_image(bin));
    EXPECT_EQ(read_file(dir / "stdout.img"), expected_image(bin));
}

// /dev as a mere folder of the root file system, as in a bare chroot: the
// rule goes by the real path, with /dev/shm, a folder here, aside.
TEST(DevicesFolder, RegularFileAmongTheDevicesIsRefusedByPathWhereDevIsAFolder) {
    SKIP_WITHOUT(why_no_private_mounts());
    const scratch_dir dir;
    struct stat folder{};
    struct stat root{};
    if (stat(dir.path().c_str(), &folder) != 0 || stat("/", &root) != 0 ||
        folder.st_dev != root.st_dev) {
        GTEST_SKIP() << "the scratch folder is not on the root file system, so it cannot stand in "
                        "for a /dev that is a folder of it";
    }
    const std::string bin = patterned_bytes(1000);
    write_file(dir / "fw.bin", bin);
    fs::create_directory(dir / "dev");

    const run_result result = run_with_private_mounts(
        dir,
        std::string{
            "mount --bind \"$dir/dev\" /dev\n"
            "[ \"$(stat -c %d /)\" = \"$(stat -c %d /dev)\" ] && echo 'one file system'\n"} +
            AMONG_THE_DEVICES);

    EXPECT_EQ(result.out, "one file system\n" + among_the_devices_transcript(dir)) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(dir / "shm.img"), expected_image(bin));
    EXPECT_EQ(read_file(dir / "stdout.img"), expected_image(bin));
}

// A system without disks to list (here /sys/block an empty folder) lists
// the header line alone, or an empty JSON array, with status 0.
TEST(DevicesFolder, NoDisksToListIsTheHeaderLineAlone) {
    SKIP_WITHOUT(why_no_private_mounts());
    const scratch_dir dir;
    std::string script = "mount -t tmpfs no-disks /sys/block\nchecker='";
    script += CHECKER;
    script +=
        "'\n$wrapper \"$checker\" --devices\necho \"status $?\"\n"
        "$wrapper \"$checker\" --devices --json\necho \"status $?\"\n";

    const run_result result = run_with_private_mounts(dir, script);

    EXPECT_EQ(
        result.out,
        "DEVICE               SIZE  KIND       MODEL                 STATE              HOLDS\n"
        "status 0\n[]\nstatus 0\n")
        << result.err;
}

// Runs the checker's listing, as a table and as JSON, after `setup` has
// made the system's disks what a case needs in a mount namespace of the
// test's own: its standard output, each run's status after it.
run_result listing_after(const scratch_dir& dir, const std::string& setup) {
    std::string script = setup + "\nchecker='";
    script += CHECKER;
    script +=
        "'\nstatus=0; $wrapper \"$checker\" --devices || status=$?; echo \"status $status\"\n"
        "status=0; $wrapper \"$checker\" --devices --json || status=$?; echo \"status $status\"\n";
    return run_with_private_mounts(dir, script);
}

// A listing that cannot be whole fails with one line, or one JSON object
// that holds it, and lists nothing: where /sys/block cannot be listed, and
// where a disk's attribute is there but cannot be read; its reason is the
// system's word for what failed.
TEST(DevicesFolder, ListingThatCannotBeWholeFailsWithOneLine) {
    SKIP_WITHOUT(why_no_private_mounts());
    const scratch_dir dir;
    for (const auto& [setup, why] : std::vector<std::pair<std::string, std::string>>{
             {"mount -t tmpfs no-sysfs /sys", "no such file or directory"},
             {"mount -t tmpfs disks /sys/block\nmkdir -p /sys/block/sdz/size", "is a directory"}}) {
        SCOPED_TRACE(setup);

        const run_result result = listing_after(dir, setup);

        std::istringstream lines{result.out};
        std::string table;
        std::string table_status;
        std::string json;
        std::string json_status;
        std::getline(lines, table);
        std::getline(lines, table_status);
        std::getline(lines, json);
        std::getline(lines, json_status);
        EXPECT_EQ(table, "can't read file: /sys/block") << result.out << result.err;
        EXPECT_EQ(result.err, reason_line(why));  // from the table's run alone
        EXPECT_EQ(table_status, "status 255");
        EXPECT_EQ(json_verdict(json, ". == {error: \"can't read file: /sys/block\", reason: $why}",
                               {{"why", why}}),
                  "");
        EXPECT_EQ(json_status, "status 255");
    }
}

// A device's model is shown, never played to the terminal: a control byte
// and a byte that is no UTF-8 as \xNN in the table, the column cut on a
// character's boundary; in the JSON, a string that parses.
TEST(DevicesFolder, ModelIsShownEscapedAndCutOnACharacter) {
    SKIP_WITHOUT(why_no_private_mounts());
    const scratch_dir dir;
    const std::string setup = R"(mount -t tmpfs disks /sys/block
mount -t tmpfs numbers /sys/dev/block
mkdir -p /sys/block/sdz/device
echo 2048 >/sys/block/sdz/size
echo 8:240 >/sys/block/sdz/dev
echo 0 >/sys/block/sdz/ro
echo 1 >/sys/block/sdz/removable
printf '\033[2J\377AAAAAAAA\303\204\303\204  \n' >/sys/block/sdz/device/model
ln -s /sys/block/sdz /sys/dev/block/8:240)";

    const run_result result = listing_after(dir, setup);

    EXPECT_EQ(result.out.find('\033'), std::string::npos) << result.out;
    EXPECT_NE(
        result.out.find("/dev/sdz          1.0 MiB  removable  \\x1b[2J\\xffAAAAAAAA\xC3\x84  -"),
        std::string::npos)
        << result.out << result.err;
    const std::size_t json_start = result.out.find("\n[") + 1;
    EXPECT_EQ(json_verdict(result.out.substr(json_start, result.out.rfind("status") - json_start),
                           "length == 1 and (.[0].model | startswith(\"\\u001b[2J\"))"),
              "");
}

}  // namespace

// Which block devices are cards, and which read-only, from what sysfs shows
// of real machines' devices, rebuilt as trees of folders, files and links:
// a disk's folder lies on the path of the bus it hangs off, a partition's
// in its disk's, and /sys/dev/block/MAJOR:MINOR links to either.
#include "block_device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A sysfs of the test's own, removed when the test ends.
class fake_sysfs {
public:
    fake_sysfs() {
        std::string name = (fs::temp_directory_path() / "sectorpack-sysfs.XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = name;
        fs::create_directories(root_ / "dev/block");
        fs::create_directories(root_ / "block");
    }
    ~fake_sysfs() { fs::remove_all(root_); }
    fake_sysfs(const fake_sysfs&) = delete;
    fake_sysfs& operator=(const fake_sysfs&) = delete;
    fake_sysfs(fake_sysfs&&) = delete;
    fake_sysfs& operator=(fake_sysfs&&) = delete;

    // A device's folder at devices/`folder`, numbered `number` (MAJOR:MINOR),
    // with `attributes` (name, value: a name with a slash lies in a folder).
    void add(const std::string& folder, const std::string& number,
             const std::vector<std::pair<std::string, std::string>>& values) const {
        const fs::path device = root_ / "devices" / folder;
        fs::create_directories(device);
        for (const auto& [name, value] : values) {
            fs::create_directories((device / name).parent_path());
            std::ofstream{device / name} << value << "\n";
        }
        fs::create_directory_symlink(fs::relative(device, root_ / "dev/block"),
                                     root_ / "dev/block" / number);
    }

    // Lists the device at devices/`folder` among the disks, as block/`name`.
    void list_as_disk(const std::string& folder, const std::string& name) const {
        fs::create_directory_symlink(fs::relative(root_ / "devices" / folder, root_ / "block"),
                                     root_ / "block" / name);
    }

    [[nodiscard]] std::string dev_block() const { return (root_ / "dev/block").string(); }
    [[nodiscard]] std::string block() const { return (root_ / "block").string(); }
    [[nodiscard]] std::string path(const std::string& name) const {
        return (root_ / name).string();
    }

private:
    fs::path root_;
};

using attribute_list = std::vector<std::pair<std::string, std::string>>;

attribute_list with(attribute_list some, const attribute_list& more) {
    some.insert(some.end(), more.begin(), more.end());
    return some;
}

struct device_case {
    std::string what;
    std::string folder;  // below devices/; a partition's below its disk's
    attribute_list attributes;
    bool is_card;
    bool is_read_only;
    platform::disk_kind kind;  // the first rule that holds, as the listing of disks shows it
};

constexpr const char* USB_DISK =
    "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr const char* SD_CARD = "platform/soc/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
constexpr const char* EMMC = "platform/soc/fe330000.mmc/mmc_host/mmc1/mmc1:0001/block/mmcblk1";
constexpr const char* SATA_DISK =
    "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
constexpr const char* NVME_DISK = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
constexpr const char* VIRTIO_DISK = "pci0000:00/0000:00:04.0/virtio1/block/vda";
constexpr const char* LOOP = "virtual/block/loop3";

// Each disk, then a partition of it, which is what its disk is.
std::vector<device_case> devices() {
    using platform::disk_kind;
    const std::string usb = USB_DISK;
    const std::string sd = SD_CARD;
    const std::string emmc = EMMC;
    const std::string sata = SATA_DISK;
    const std::string nvme = NVME_DISK;
    const std::string virtio = VIRTIO_DISK;
    const attribute_list whole{{"removable", "0"}, {"ro", "0"}};
    const attribute_list removable{{"removable", "1"}, {"ro", "0"}};
    const attribute_list part{{"partition", "1"}, {"ro", "0"}};
    const attribute_list read_only{{"removable", "0"}, {"ro", "1"}};
    const attribute_list backed{{"loop/backing_file", "/srv/card"}};
    // clang-format off
    return {
        // what                        folder                 attributes                                          card   read-only  kind
        {"USB reader",                 usb,                   removable,                                          true,  false, disk_kind::usb},
        {"USB disk, not removable",    usb,                   whole,                                              true,  false, disk_kind::usb},
        {"USB partition",              usb + "/sdb1",         part,                                               true,  false, disk_kind::usb},
        {"built-in reader, SD card",   sd,                    with(whole, {{"device/type", "SD"}}),               true,  false, disk_kind::sd_card},
        {"SD card's partition",        sd + "/mmcblk0p1",     part,                                               true,  false, disk_kind::sd_card},
        {"SD card, write-protected",   sd,                    with(read_only, {{"device/type", "SD"}}),           true,  true, disk_kind::sd_card},
        {"eMMC boot area",             emmc + "boot0",        with(read_only, {{"device/type", "MMC"}}),          false, true, disk_kind::fixed},
        {"soldered eMMC",              emmc,                  with(whole, {{"device/type", "MMC"}}),              false, false, disk_kind::fixed},
        {"eMMC partition",             emmc + "/mmcblk1p2",   part,                                               false, false, disk_kind::fixed},
        {"SATA disk",                  sata,                  whole,                                              false, false, disk_kind::fixed},
        {"SATA partition",             sata + "/sda1",        part,                                               false, false, disk_kind::fixed},
        {"SATA, removable",            sata,                  removable,                                          true,  false, disk_kind::removable},
        {"NVMe disk",                  nvme,                  whole,                                              false, false, disk_kind::fixed},
        {"NVMe partition",             nvme + "/nvme0n1p1",   part,                                               false, false, disk_kind::fixed},
        {"virtio disk",                virtio,                whole,                                              false, false, disk_kind::fixed},
        {"virtio partition",           virtio + "/vda1",      part,                                               false, false, disk_kind::fixed},
        {"loop device",                LOOP,                  with(whole, backed),                                true,  false, disk_kind::loop},
        {"a disk below a folder named usb and a letter", "platform/usbdock/ata2/host1/target1:0:0/1:0:0:0/block/sdc", whole, false, false, disk_kind::fixed},
        {"loop device, read-only",     LOOP,                  with(read_only, backed),                             true,  true, disk_kind::loop},
    };
    // clang-format on
}

TEST(BlockDevice, CardsAreTheDevicesOfAReaderAndFixedDisksAreTheRest) {
    const std::vector<device_case> all = devices();
    for (const device_case& device : all) {
        SCOPED_TRACE(device.what);
        const fake_sysfs sysfs;
        // A partition's disk: the folder above, with its own attributes.
        const bool is_partition = device.attributes.front().first == "partition";
        if (is_partition) {
            const device_case& disk = *std::ranges::find_if(all, [&](const device_case& other) {
                return device.folder.starts_with(other.folder + "/");
            });
            sysfs.add(disk.folder, "8:0", disk.attributes);
        }
        sysfs.add(device.folder, "8:1", device.attributes);

        platform::device_facts found{};
        ASSERT_TRUE(block_device::describe(sysfs.dev_block().c_str(), 8, 1, &found));

        EXPECT_EQ(found.is_card, device.is_card);
        EXPECT_EQ(found.is_read_only, device.is_read_only);
        EXPECT_EQ(found.kind, device.kind);
        EXPECT_EQ(found.is_partition, is_partition);
        EXPECT_FALSE(found.is_stacked_on);
    }
}

// A device that sysfs lists a holder of (device-mapper, RAID) has another
// built on it; so does a disk whose partition has one, and a partition
// whose disk has one. A sibling partition's holder is not this one's.
TEST(BlockDevice, HolderOfTheDiskOrOfAPartitionIsADeviceBuiltOnIt) {
    const std::string disk = SATA_DISK;
    const attribute_list whole{{"removable", "1"}, {"ro", "0"}};
    const attribute_list part{{"partition", "1"}, {"ro", "0"}};
    const attribute_list held{{"holders/dm-0/dev", "254:0"}};
    struct holder_case {
        std::string what;
        attribute_list disk;
        attribute_list first;   // sda1
        attribute_list second;  // sda2
        std::string number;     // the device described
        bool is_stacked_on;
    };
    const std::vector<holder_case> cases = {
        {"disk held", with(whole, held), part, part, "8:0", true},
        {"partition held, its disk", whole, with(part, held), part, "8:0", true},
        {"partition held, itself", whole, with(part, held), part, "8:1", true},
        {"disk held, a partition", with(whole, held), part, part, "8:2", true},
        {"sibling held", whole, with(part, held), part, "8:2", false},
        {"nothing held", whole, part, part, "8:0", false},
    };
    for (const holder_case& held_case : cases) {
        SCOPED_TRACE(held_case.what);
        const fake_sysfs sysfs;
        sysfs.add(disk, "8:0", held_case.disk);
        sysfs.add(disk + "/sda1", "8:1", held_case.first);
        sysfs.add(disk + "/sda2", "8:2", held_case.second);
        const auto colon = held_case.number.find(':');
        platform::device_facts found{};

        ASSERT_TRUE(block_device::describe(
            sysfs.dev_block().c_str(), 8,
            static_cast<unsigned>(std::stoul(held_case.number.substr(colon + 1))), &found));

        EXPECT_EQ(found.is_stacked_on, held_case.is_stacked_on);
    }
}

// Where the search cannot tell whether another device is built on one, it
// is taken as built on: a holders folder that cannot be listed, and a loop
// device's name of its file that cannot be read, with no loop device to
// ask (here a file and a folder where the other should be). A name that
// leads to no file names no output.
TEST(BlockDevice, WhatCannotBeToldIsADeviceBuiltOn) {
    const attribute_list whole{{"removable", "1"}, {"ro", "0"}};
    const std::vector<std::pair<std::string, attribute_list>> cases = {
        {"holders unlisted", with(whole, {{"holders", "not a folder"}})},
        {"loop's file unread", with(whole, {{"loop/backing_file/a folder", "x"}})},
    };
    for (const auto& [what, attributes] : cases) {
        SCOPED_TRACE(what);
        const fake_sysfs sysfs;
        sysfs.add(LOOP, "7:3", attributes);
        platform::device_facts found{};

        ASSERT_TRUE(block_device::describe(sysfs.dev_block().c_str(), 7, 3, &found));

        EXPECT_TRUE(found.is_stacked_on);
    }
}

TEST(BlockDevice, DeviceTheSystemDoesNotDescribeIsUnknown) {
    const fake_sysfs sysfs;
    sysfs.add(SATA_DISK, "8:0", attribute_list{{"ro", "0"}});  // no removable attribute
    platform::device_facts found{};

    EXPECT_FALSE(block_device::describe(sysfs.dev_block().c_str(), 8, 0, &found));
    EXPECT_FALSE(block_device::describe(sysfs.dev_block().c_str(), 8, 16, &found));
}

// The real devices this machine gives a test: a loop device is a card.
TEST(BlockDevice, EveryDiskOfThisMachineIsDescribed) {
    if (!fs::exists("/sys/dev/block")) {
        GTEST_SKIP() << "no /sys/dev/block";
    }
    for (const fs::directory_entry& entry : fs::directory_iterator{"/sys/dev/block"}) {
        const std::string number = entry.path().filename().string();
        SCOPED_TRACE(number + " " + fs::canonical(entry.path()).string());
        const auto colon = number.find(':');
        platform::device_facts found{};
        EXPECT_TRUE(block_device::describe(
            "/sys/dev/block", static_cast<unsigned>(std::stoul(number.substr(0, colon))),
            static_cast<unsigned>(std::stoul(number.substr(colon + 1))), &found));
        if (fs::exists(entry.path() / "loop")) {
            EXPECT_TRUE(found.is_card);
        }
    }
}

// The listing of disks takes each whole disk that has a size, in the order
// of their names: its node, size (sysfs counts 512-byte units), kind, model
// (without the spaces that pad it) and state, mounted where a partition of
// it is; the serial of the USB device that holds it (never its hub's), its
// slot where a by-path link leads to it (not a partition's), and a loop
// device's file. An empty device and an optical drive are left out.
TEST(BlockDevice, ListingHoldsEachDiskWithASize) {
    const fake_sysfs sysfs;
    const std::string sata = SATA_DISK;
    const attribute_list whole{{"removable", "0"}, {"ro", "0"}};
    sysfs.add(
        sata, "8:0",
        with(whole, {{"size", "1000"}, {"dev", "8:0"}, {"device/model", "SSD 860         "}}));
    sysfs.add(sata + "/sda1", "8:1", {{"partition", "1"}, {"ro", "0"}, {"size", "900"}});
    sysfs.add(USB_DISK, "8:16", with(whole, {{"size", "2048"}, {"dev", "8:16"}}));
    sysfs.add(LOOP, "7:3", with(whole, {{"size", "0"}, {"dev", "7:3"}}));
    const std::string optical = "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sr0";
    sysfs.add(
        optical, "11:0",
        {{"removable", "1"}, {"ro", "0"}, {"size", "2048"}, {"dev", "11:0"}, {"device/type", "5"}});
    // A second USB disk, on a device with no serial, under the same hub.
    const std::string bare_usb =
        "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/"
        "7:0:0:0/block/sdc";
    sysfs.add(bare_usb, "8:32", with(whole, {{"size", "2048"}, {"dev", "8:32"}}));
    const std::string loop_with_file = "virtual/block/loop4";
    sysfs.add(
        loop_with_file, "7:4",
        with(whole, {{"size", "2048"}, {"dev", "7:4"}, {"loop/backing_file", "/srv/card.raw"}}));
    for (const auto& [folder, serial] : std::vector<std::pair<std::string, std::string>>{
             {"usb2", "0000:00:14.0"}, {"usb2/2-1", "AA1234  "}, {"usb2/2-2", ""}}) {
        const std::string usb = sysfs.path("devices/pci0000:00/0000:00:14.0/" + folder);
        std::ofstream{usb + "/idVendor"} << "0781\n";
        if (!serial.empty()) {
            std::ofstream{usb + "/serial"} << serial << "\n";
        }
    }
    fs::create_directory(sysfs.path("by-path"));
    const std::string slot = "pci-0000:00:14.0-usb-0:1:1.0-scsi-0:0:0:0";
    fs::create_symlink("../../sdb", sysfs.path("by-path/" + slot));
    fs::create_symlink("../../sdb1", sysfs.path("by-path/" + slot + "-part1"));
    sysfs.list_as_disk(USB_DISK, "sdb");
    sysfs.list_as_disk(bare_usb, "sdc");
    sysfs.list_as_disk(sata, "sda");
    sysfs.list_as_disk(LOOP, "loop3");
    sysfs.list_as_disk(loop_with_file, "loop4");
    sysfs.list_as_disk(optical, "sr0");
    std::ofstream{sysfs.path("mountinfo")} << "22 1 8:1 / /home rw,relatime - ext4 /dev/sda1 rw\n";

    std::vector<platform::disk_entry> listed;
    ASSERT_TRUE(block_device::list_disks(
        {sysfs.block().c_str(), sysfs.dev_block().c_str(), sysfs.path("mountinfo").c_str(),
         sysfs.path("by-path").c_str()},
        [](const platform::disk_entry& disk, void* context) {
            static_cast<std::vector<platform::disk_entry>*>(context)->push_back(disk);
        },
        &listed));

    ASSERT_EQ(listed.size(), 4U);
    EXPECT_STREQ(listed[0].path.data(), "/dev/loop4");
    EXPECT_STREQ(listed[0].backing_file.data(), "/srv/card.raw");
    EXPECT_STREQ(listed[0].serial.data(), "");
    EXPECT_STREQ(listed[1].path.data(), "/dev/sda");
    EXPECT_EQ(listed[1].size, 512000U);
    EXPECT_EQ(listed[1].kind, platform::disk_kind::fixed);
    EXPECT_STREQ(listed[1].model.data(), "SSD 860");
    EXPECT_TRUE(listed[1].is_mounted);
    EXPECT_STREQ(listed[1].backing_file.data(), "");
    EXPECT_STREQ(listed[1].slot.data(), "");
    EXPECT_STREQ(listed[2].path.data(), "/dev/sdb");
    EXPECT_EQ(listed[2].kind, platform::disk_kind::usb);
    EXPECT_STREQ(listed[2].model.data(), "");
    EXPECT_FALSE(listed[2].is_mounted);
    EXPECT_STREQ(listed[2].serial.data(), "AA1234");
    EXPECT_STREQ(listed[2].slot.data(), slot.c_str());
    EXPECT_STREQ(listed[3].path.data(), "/dev/sdc");
    EXPECT_STREQ(listed[3].serial.data(), "");
    EXPECT_STREQ(listed[3].slot.data(), "");
}

}  // namespace

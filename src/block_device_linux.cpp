// Reads a block device's description from sysfs: small text attributes in
// the device's folder, whose real path also tells the bus it hangs off.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_device.hpp"

namespace block_device {

namespace {

using path_buffer = std::array<char, PATH_MAX>;
// Longer than any value of the attributes read here ("0", "1", "SD") but
// a loop device's backing file, which is a path.
constexpr std::size_t ATTRIBUTE_CAPACITY = 16;
using attribute_value = std::array<char, ATTRIBUTE_CAPACITY>;

// `folder`/`name` into `path`; false when it does not fit.
bool join(path_buffer& path, const char* folder, const char* name) {
    const int length = std::snprintf(path.data(), path.size(), "%s/%s", folder, name);
    return length >= 0 && static_cast<std::size_t>(length) < path.size();
}

bool exists(const char* folder, const char* name) {
    path_buffer path{};
    return join(path, folder, name) && access(path.data(), F_OK) == 0;
}

// The first line of the attribute `name` of `folder`, its line end
// dropped, into `value`; false when it cannot be read.
template <std::size_t CAPACITY>
bool read_attribute(const char* folder, const char* name, std::array<char, CAPACITY>& value) {
    path_buffer path{};
    if (!join(path, folder, name)) {
        return false;
    }
    std::FILE* file = std::fopen(path.data(), "re");
    if (file == nullptr) {
        return false;
    }
    const bool read = std::fgets(value.data(), static_cast<int>(value.size()), file) != nullptr;
    (void)std::fclose(file);
    value[std::strcspn(value.data(), "\n")] = '\0';
    return read;
}

bool attribute_is(const char* folder, const char* name, const char* expected) {
    attribute_value value{};
    return read_attribute(folder, name, value) && std::strcmp(value.data(), expected) == 0;
}

// Whether a folder on the device's real path is a USB bus's (usb1, usb2):
// every device attached through USB, a card reader among them, lies below one.
bool is_under_usb(const char* real_path) {
    constexpr const char* BUS = "/usb";
    const std::size_t bus_length = std::strlen(BUS);
    for (const char* at = std::strstr(real_path, BUS); at != nullptr;
         at = std::strstr(at + 1, BUS)) {
        if (at[bus_length] >= '0' && at[bus_length] <= '9') {
            return true;
        }
    }
    return false;
}

// A built-in SD reader reports itself not removable, so the MMC card's own
// type tells an SD card (a card) from a soldered eMMC ("MMC"), whose boot
// areas are disks of the same card.
bool is_card_disk(const char* disk, bool* known) {
    attribute_value removable{};
    *known = read_attribute(disk, "removable", removable);
    return exists(disk, "loop") || is_under_usb(disk) || std::strcmp(removable.data(), "1") == 0 ||
           attribute_is(disk, "device/type", "SD");
}

// Calls `visit` with the name of each entry of `folder` but . and .., until
// it returns true; whether one did.
template <typename visitor>
bool any_entry(const char* folder, visitor visit) {
    DIR* listing = opendir(folder);
    if (listing == nullptr) {
        return false;
    }
    bool found = false;
    while (!found) {
        // One thread reads it, and readdir_r is deprecated.
        // cppcheck-suppress readdirCalled
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        found = std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                visit(entry->d_name);
    }
    (void)closedir(listing);
    return found;
}

bool has_holders(const char* device) {
    path_buffer holders{};
    return join(holders, device, "holders") &&
           any_entry(holders.data(), [](const char* /*holder*/) { return true; });
}

// Whether `folder`, a block device's folder, is `device` itself, a
// partition of it, or `disk`, the disk that holds it (`device` again when
// it is a disk).
bool overlaps(const char* folder, const char* device, const char* disk) {
    path_buffer parent{};
    std::memcpy(parent.data(), folder, std::strlen(folder) + 1);
    char* slash = std::strrchr(parent.data(), '/');
    if (slash != nullptr) {
        *slash = '\0';
    }
    return std::strcmp(folder, device) == 0 || std::strcmp(parent.data(), device) == 0 ||
           std::strcmp(folder, disk) == 0;
}

// Whether the loop device at `loop` (an entry of `dev_block`) is backed by a
// block device that overlaps `device`, whose disk is `disk`.
bool loop_backed_by(const char* dev_block, const char* loop, const char* device, const char* disk) {
    path_buffer backing{};
    struct stat status{};
    if (!read_attribute(loop, "loop/backing_file", backing) || stat(backing.data(), &status) != 0 ||
        !S_ISBLK(status.st_mode)) {
        return false;
    }
    path_buffer entry{};
    path_buffer folder{};
    const int length = std::snprintf(entry.data(), entry.size(), "%s/%u:%u", dev_block,
                                     major(status.st_rdev), minor(status.st_rdev));
    return length >= 0 && static_cast<std::size_t>(length) < entry.size() &&
           realpath(entry.data(), folder.data()) != nullptr &&
           overlaps(folder.data(), device, disk);
}

// Whether another block device is built on `device` (a disk, or a partition
// of `disk`), on a partition of it, or on the disk that holds it.
bool is_stacked_on(const char* dev_block, const char* device, const char* disk) {
    const auto partition_held = [device](const char* name) {
        path_buffer partition{};
        return join(partition, device, name) && exists(partition.data(), "partition") &&
               has_holders(partition.data());
    };
    const auto loop_on_it = [&](const char* name) {
        path_buffer loop{};
        return join(loop, dev_block, name) && loop_backed_by(dev_block, loop.data(), device, disk);
    };
    return has_holders(device) || has_holders(disk) || any_entry(device, partition_held) ||
           any_entry(dev_block, loop_on_it);
}

}  // namespace

bool describe(const char* dev_block, unsigned major, unsigned minor, description* found) {
    path_buffer entry{};
    const int length =
        std::snprintf(entry.data(), entry.size(), "%s/%u:%u", dev_block, major, minor);
    path_buffer device{};
    if (length < 0 || static_cast<std::size_t>(length) >= entry.size() ||
        realpath(entry.data(), device.data()) == nullptr) {
        return false;
    }
    attribute_value read_only{};
    if (!read_attribute(device.data(), "ro", read_only)) {
        return false;
    }
    // A partition's folder lies in its disk's.
    path_buffer disk = device;
    found->is_partition = exists(device.data(), "partition");
    if (found->is_partition) {
        *std::strrchr(disk.data(), '/') = '\0';
    }
    bool known = false;
    found->is_card = is_card_disk(disk.data(), &known);
    found->is_read_only = std::strcmp(read_only.data(), "0") != 0;
    found->is_stacked_on = is_stacked_on(dev_block, device.data(), disk.data());
    return known;
}

}  // namespace block_device

// Reads a block device's description from sysfs: small text attributes in
// the device's folder, whose real path also tells the bus it hangs off.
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
// Longer than any value of the attributes read here ("0", "1", "SD").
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

// The attribute `name` of `folder`, its line end dropped, into `value`;
// false when it cannot be read.
bool read_attribute(const char* folder, const char* name, attribute_value& value) {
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
    if (exists(device.data(), "partition")) {
        *std::strrchr(disk.data(), '/') = '\0';
    }
    bool known = false;
    found->is_card = is_card_disk(disk.data(), &known);
    found->is_read_only = std::strcmp(read_only.data(), "0") != 0;
    return known;
}

}  // namespace block_device

// Reads a block device's description from sysfs: small text attributes in
// the device's folder, whose real path also tells the bus it hangs off.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_device.hpp"

namespace block_device {

namespace {

// Longer than any value of the attributes read here ("0", "1", "SD") but
// a loop device's backing file, which is a path.
constexpr std::size_t ATTRIBUTE_CAPACITY = 16;
using attribute_value = std::array<char, ATTRIBUTE_CAPACITY>;

constexpr int DECIMAL = 10;

using node_name = std::array<char, platform::DISK_TEXT_CAPACITY>;
// sysfs counts a disk's size in units of 512 bytes, whatever its blocks.
constexpr std::uint64_t SYSFS_SECTOR_SIZE = 512;

// `folder`/`name` into `path`; false when it does not fit.
bool join(path_buffer& path, const char* folder, const char* name) {
    const int length = std::snprintf(path.data(), path.size(), "%s/%s", folder, name);
    return length >= 0 && static_cast<std::size_t>(length) < path.size();
}

// The entry of the device numbered `major`:`minor` in `dev_block` into
// `entry`; false when it does not fit.
bool entry_of(path_buffer& entry, const char* dev_block, unsigned major, unsigned minor) {
    const int length =
        std::snprintf(entry.data(), entry.size(), "%s/%u:%u", dev_block, major, minor);
    return length >= 0 && static_cast<std::size_t>(length) < entry.size();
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
platform::disk_kind kind_of_disk(const char* disk, bool* known) {
    attribute_value removable{};
    *known = read_attribute(disk, "removable", removable);
    if (attribute_is(disk, "device/type", "SD")) {
        return platform::disk_kind::sd_card;
    }
    if (is_under_usb(disk)) {
        return platform::disk_kind::usb;
    }
    if (std::strcmp(removable.data(), "1") == 0) {
        return platform::disk_kind::removable;
    }
    return exists(disk, "loop") ? platform::disk_kind::loop : platform::disk_kind::fixed;
}

// What a search of sysfs for a device built on another found: none, one,
// or a failure that leaves it unknown (a folder or file that cannot be
// opened, a loop device that cannot be asked, no descriptor or memory
// left), which the caller takes for one: nothing is written over what
// may stand under another device.
enum class search : std::uint8_t { none, found, failed };

// Whether a failure to open or ask a device's entry, with `error`, means
// that the device is gone meanwhile (a loop device detached), not that it
// could not be told.
bool is_gone(int error) { return error == ENOENT || error == ENXIO || error == ENODEV; }

// Calls `visit` with the name of each entry of `folder` but . and .., until
// it finds or fails; a folder that is not there has none.
template <typename visitor>
search any_entry(const char* folder, visitor visit) {
    DIR* listing = opendir(folder);
    if (listing == nullptr) {
        return errno == ENOENT ? search::none : search::failed;
    }
    search result = search::none;
    while (result == search::none) {
        errno = 0;
        // One thread reads it, and readdir_r is deprecated.
        // cppcheck-suppress readdirCalled
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            result = errno == 0 ? search::none : search::failed;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            result = visit(entry->d_name);
        }
    }
    (void)closedir(listing);
    return result;
}

// The name under /dev of the block device whose sysfs name is `name` (a
// node in a folder of /dev has "!" for "/" there), into `node`; "" and
// false where it does not fit, as no node's name is so long.
bool node_of(const char* name, node_name& node) {
    const int length = std::snprintf(node.data(), node.size(), "/dev/%s", name);
    const bool fits = length > 0 && static_cast<std::size_t>(length) < node.size();
    if (!fits) {
        node[0] = '\0';
    }
    std::ranges::replace(node, '!', '/');
    return fits;
}

// Whether a device holds `device`, whose name goes into `holder`.
search has_holders(const char* device, node_name& holder) {
    path_buffer holders{};
    return join(holders, device, "holders") ? any_entry(holders.data(),
                                                        [&holder](const char* name) {
                                                            (void)node_of(name, holder);
                                                            return search::found;
                                                        })
                                            : search::failed;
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

// The device numbers in `number` ("MAJOR:MINOR", as sysfs writes them);
// false when it is not that.
bool parse_device_number(const char* number, unsigned* major_number, unsigned* minor_number) {
    char* end = nullptr;
    *major_number = static_cast<unsigned>(std::strtoul(number, &end, DECIMAL));
    if (end == number || *end != ':') {
        return false;
    }
    const char* minor_start = end + 1;
    *minor_number = static_cast<unsigned>(std::strtoul(minor_start, &end, DECIMAL));
    return end != minor_start && *end == '\0';
}

// What the loop device whose folder is `loop` and whose number is `number`
// ("MAJOR:MINOR") is made over: asked of `query`, or else read from
// sysfs's backing_file. None when it is no loop device, or no more one.
search backing_of(const char* loop, const char* number, loop_query query, loop_backing* found) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    path_buffer flag{};
    if (!join(flag, loop, "loop")) {
        return search::failed;
    }
    if (access(flag.data(), F_OK) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? search::none : search::failed;
    }
    if (query != nullptr && parse_device_number(number, &major_number, &minor_number) &&
        query(major_number, minor_number, found)) {
        return search::found;
    }
    // Read while the device is let go, the name is empty. A name that
    // leads to no file (the file deleted, " (deleted)" after its old name,
    // or its file system let go) is no name an output was opened by.
    path_buffer backing{};
    struct stat status{};
    errno = 0;
    if (!read_attribute(loop, "loop/backing_file", backing) || stat(backing.data(), &status) != 0) {
        return errno == 0 || is_gone(errno) ? search::none : search::failed;
    }
    found->is_device = S_ISBLK(status.st_mode);
    found->device = found->is_device ? status.st_rdev : status.st_dev;
    found->inode = found->is_device ? 0 : status.st_ino;
    return search::found;
}

// Calls `visit` with the folder and backing of each loop device among the
// entries of `dev_block` but `skipped`, until it finds or fails.
template <typename visitor>
search any_loop(const char* dev_block, const char* skipped, loop_query query, visitor visit) {
    return any_entry(dev_block, [&](const char* name) {
        path_buffer entry{};
        path_buffer folder{};
        if (std::strcmp(name, skipped) == 0) {
            return search::none;
        }
        if (!join(entry, dev_block, name)) {
            return search::failed;
        }
        if (realpath(entry.data(), folder.data()) == nullptr) {
            return is_gone(errno) ? search::none : search::failed;
        }
        loop_backing backing{};
        const search loop = backing_of(folder.data(), name, query, &backing);
        return loop == search::found ? visit(folder.data(), backing) : loop;
    });
}

// Whether `backing`, a loop device's, is a block device that overlaps
// `device`, whose disk is `disk`, or the same file as `own` (the backing of
// `device` itself, when it is a loop device).
search loop_built_on(const char* dev_block, const loop_backing& backing, const char* device,
                     const char* disk, const loop_backing* own) {
    if (!backing.is_device) {
        return own != nullptr && !own->is_device && own->device == backing.device &&
                       own->inode == backing.inode
                   ? search::found
                   : search::none;
    }
    path_buffer entry{};
    path_buffer folder{};
    const auto backing_number = static_cast<dev_t>(backing.device);
    if (!entry_of(entry, dev_block, major(backing_number), minor(backing_number)) ||
        realpath(entry.data(), folder.data()) == nullptr) {
        return search::failed;
    }
    return overlaps(folder.data(), device, disk) ? search::found : search::none;
}

// Whether another block device is built on `device` (a disk, or a partition
// of `disk`), on a partition of it, or on the disk that holds it; `number`
// is its own entry in `dev_block`, which is not built on itself. The one
// found goes into `by`.
search is_stacked_on(const char* dev_block, const char* number, const char* device,
                     const char* disk, loop_query query, node_name& by) {
    loop_backing own_backing{};
    const search own = backing_of(device, number, query, &own_backing);
    const auto partition_held = [device, &by](const char* name) {
        path_buffer partition{};
        if (!join(partition, device, name)) {
            return search::failed;
        }
        return exists(partition.data(), "partition") ? has_holders(partition.data(), by)
                                                     : search::none;
    };
    const auto loop_on_it = [&](const char* loop, const loop_backing& backing) {
        const search built = loop_built_on(dev_block, backing, device, disk,
                                           own == search::found ? &own_backing : nullptr);
        if (built == search::found) {
            (void)node_of(std::strrchr(loop, '/') + 1, by);
        }
        return built;
    };
    search found = own == search::failed ? search::failed : has_holders(device, by);
    found = found == search::none ? has_holders(disk, by) : found;
    found = found == search::none ? any_entry(device, partition_held) : found;
    found = found == search::none ? any_loop(dev_block, number, query, loop_on_it) : found;
    if (found != search::found) {
        by[0] = '\0';
    }
    return found;
}

// The block device numbered as `number` ("MAJOR:MINOR") says into `folder`
// where its folder really is; false when it cannot.
bool folder_of(const char* dev_block, const char* number, path_buffer& folder) {
    path_buffer entry{};
    return join(entry, dev_block, number) && realpath(entry.data(), folder.data()) != nullptr;
}

// `escaped`, a field of mountinfo, into `into` as it names its folder:
// mountinfo writes a space, a tab, a line end and a backslash as \ and
// three octal digits.
void unescape_field(const char* escaped, path_buffer& into) {
    constexpr int OCTAL = 8;
    std::size_t end = 0;
    for (const char* at = escaped; *at != '\0' && end + 1 < into.size(); ++end) {
        const bool is_escape = at[0] == '\\' && std::strspn(at + 1, "01234567") >= 3;
        into[end] = is_escape ? static_cast<char>(((at[1] - '0') * OCTAL * OCTAL) +
                                                  ((at[2] - '0') * OCTAL) + (at[3] - '0'))
                              : at[0];
        at += is_escape ? 4 : 1;
    }
    into[end] = '\0';
}

// Whether `mountinfo` lists a file system on `device` (a disk, or a
// partition of `disk`), on a partition of it or on the disk that holds it;
// the folder it is mounted on goes into `point`, when given.
bool find_mount(const char* mountinfo, const char* dev_block, const char* device, const char* disk,
                path_buffer* point) {
    std::FILE* mounts = std::fopen(mountinfo, "re");
    if (mounts == nullptr) {
        return false;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    bool found = false;
    // Each line: mount ID, parent ID, MAJOR:MINOR of what is mounted, the
    // root within it, then the folder it is mounted on.
    std::array<char, ATTRIBUTE_CAPACITY> number{};
    path_buffer escaped{};
    while (!found && getline(&line, &capacity, mounts) > 0) {
        path_buffer folder{};
        found = std::sscanf(line, "%*s %*s %15s %*s %4095s", number.data(), escaped.data()) == 2 &&
                folder_of(dev_block, number.data(), folder) &&
                overlaps(folder.data(), device, disk);
    }
    if (found && point != nullptr) {
        unescape_field(escaped.data(), *point);
    }
    std::free(line);
    (void)std::fclose(mounts);
    return found;
}

// Whether `mountinfo` lists a file system on `disk` or on a partition of it.
bool is_mounted(const char* mountinfo, const char* dev_block, const char* disk) {
    return find_mount(mountinfo, dev_block, disk, disk, nullptr);
}

// Whether the attribute `name` of `folder` is there but cannot be read: a
// listing that left its disk out would lie by omission.
template <std::size_t CAPACITY>
bool is_there_but_unread(const char* folder, const char* name, std::array<char, CAPACITY>& value) {
    return !read_attribute(folder, name, value) && exists(folder, name);
}

enum class disk_found : std::uint8_t { listed, not_a_disk, unreadable };

// The serial of the device that holds the block device whose folder is
// `folder`, into `serial`: its own, or the nearest device's above it in
// sysfs (an SD card's, a USB device's), climbing no further than the first
// USB device, since a hub above it names its bus, not the card.
void find_serial(const char* folder, std::array<char, platform::DISK_NAME_CAPACITY>& serial) {
    path_buffer at{};
    if (realpath(folder, at.data()) == nullptr) {
        return;
    }
    for (char* slash = nullptr; serial[0] == '\0'; *slash = '\0') {
        if (read_attribute(at.data(), "serial", serial) || exists(at.data(), "idVendor")) {
            break;
        }
        slash = std::strrchr(at.data(), '/');
        if (slash == nullptr || slash == at.data() || std::strcmp(slash, "/devices") == 0) {
            break;
        }
    }
    for (std::size_t end = std::strlen(serial.data()); end > 0 && serial[end - 1] == ' '; --end) {
        serial[end - 1] = '\0';
    }
}

// The name of the link in `by_path` that leads to the disk `name`, into
// `slot`: udev links each as ../../NAME.
void find_slot(const char* by_path, const char* name,
               std::array<char, platform::DISK_NAME_CAPACITY>& slot) {
    (void)any_entry(by_path, [&](const char* link) {
        path_buffer path{};
        path_buffer target{};
        if (!join(path, by_path, link)) {
            return search::none;
        }
        const ssize_t length = readlink(path.data(), target.data(), target.size() - 1);
        const char* last = length > 0 ? std::strrchr(target.data(), '/') : nullptr;
        if (last == nullptr || std::strcmp(last + 1, name) != 0) {
            return search::none;
        }
        (void)std::snprintf(slot.data(), slot.size(), "%s", link);
        return search::found;
    });
}

// Fills in what tells the disk `name`, whose folder is `folder`, from others
// of its kind: a loop device's file, its serial and its slot.
void tell_apart(const char* folder, const char* name, const char* by_path,
                platform::disk_entry* disk) {
    (void)read_attribute(folder, "loop/backing_file", disk->backing_file);
    find_serial(folder, disk->serial);
    if (by_path != nullptr) {
        find_slot(by_path, name, disk->slot);
    }
}

// Fills `*disk` with what sysfs says of the disk `name` in `sys_block`.
disk_found describe_disk(const disk_sources& sources, const char* name, loop_query query,
                         platform::disk_entry* disk) {
    constexpr const char* OPTICAL = "5";  // the SCSI type of a CD or DVD drive
    path_buffer folder{};
    attribute_value sectors{};
    attribute_value number{};
    platform::device_facts described{};
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (!join(folder, sources.sys_block, name) ||
        is_there_but_unread(folder.data(), "size", sectors) ||
        is_there_but_unread(folder.data(), "dev", number) ||
        is_there_but_unread(folder.data(), "device/model", disk->model)) {
        return disk_found::unreadable;
    }
    if (std::strtoull(sectors.data(), nullptr, DECIMAL) == 0 ||
        attribute_is(folder.data(), "device/type", OPTICAL) ||
        !parse_device_number(number.data(), &major_number, &minor_number) ||
        !describe(sources.dev_block, major_number, minor_number, &described, query)) {
        return disk_found::not_a_disk;
    }
    disk->size = std::strtoull(sectors.data(), nullptr, DECIMAL) * SYSFS_SECTOR_SIZE;
    disk->kind = described.kind;
    disk->is_read_only = described.is_read_only;
    disk->is_in_use = described.is_stacked_on;
    path_buffer real{};
    disk->is_mounted = folder_of(sources.dev_block, number.data(), real) &&
                       is_mounted(sources.mountinfo, sources.dev_block, real.data());
    // A model is padded with spaces to its field's width.
    for (std::size_t end = std::strlen(disk->model.data()); end > 0 && disk->model[end - 1] == ' ';
         --end) {
        disk->model[end - 1] = '\0';
    }
    if (!node_of(name, disk->path)) {
        return disk_found::not_a_disk;
    }
    tell_apart(folder.data(), name, sources.by_path, disk);
    return disk_found::listed;
}

int is_listed(const dirent* entry) { return entry->d_name[0] != '.' ? 1 : 0; }

}  // namespace

bool list_disks(const disk_sources& sources, platform::disk_visitor visit, void* context,
                loop_query query) {
    dirent** names = nullptr;
    const int count = scandir(sources.sys_block, &names, is_listed, alphasort);
    if (count < 0) {
        return false;
    }
    bool whole = true;
    for (int at = 0; at < count; ++at) {
        platform::disk_entry disk{};
        const disk_found found = whole ? describe_disk(sources, names[at]->d_name, query, &disk)
                                       : disk_found::unreadable;
        whole = found != disk_found::unreadable;
        if (found == disk_found::listed) {
            visit(disk, context);
        }
        std::free(names[at]);
    }
    std::free(static_cast<void*>(names));
    return whole;
}

bool may_back_a_loop(const char* dev_block, const loop_backing& file, loop_query query) {
    return any_loop(dev_block, "", query,
                    [&file](const char* /*loop*/, const loop_backing& backing) {
                        return !backing.is_device && backing.device == file.device &&
                                       backing.inode == file.inode
                                   ? search::found
                                   : search::none;
                    }) != search::none;
}

bool loop_backing_of(int descriptor, loop_backing* found) {
    loop_info64 loop{};
    if (ioctl(descriptor, LOOP_GET_STATUS64, &loop) != 0) {
        return false;
    }
    found->is_device = loop.lo_rdevice != 0;
    found->device = found->is_device ? loop.lo_rdevice : loop.lo_device;
    found->inode = found->is_device ? 0 : loop.lo_inode;
    return true;
}

namespace {

// Opens the block device numbered `major_number`:`minor_number` read-only,
// without claiming it: through /dev/block, else the node sysfs names
// ("!" standing for "/"); -1 when neither opens.
int open_device_node(unsigned major_number, unsigned minor_number) {
    path_buffer node{};
    (void)std::snprintf(node.data(), node.size(), "/dev/block/%u:%u", major_number, minor_number);
    const int descriptor = open(node.data(), O_RDONLY | O_CLOEXEC);
    path_buffer entry{};
    path_buffer folder{};
    if (descriptor >= 0 || !entry_of(entry, SYS_DEV_BLOCK, major_number, minor_number) ||
        realpath(entry.data(), folder.data()) == nullptr) {
        return descriptor;
    }
    (void)std::snprintf(node.data(), node.size(), "/dev/%s", std::strrchr(folder.data(), '/') + 1);
    std::ranges::replace(node, '!', '/');
    return open(node.data(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

bool ask_loop_device(unsigned major_number, unsigned minor_number, loop_backing* found) {
    const int descriptor = open_device_node(major_number, minor_number);
    struct stat status{};
    const bool is_it =
        descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISBLK(status.st_mode) &&
        status.st_rdev == makedev(major_number, minor_number) && loop_backing_of(descriptor, found);
    if (descriptor >= 0) {
        (void)close(descriptor);
    }
    return is_it;
}

bool describe(const char* dev_block, unsigned major, unsigned minor, platform::device_facts* found,
              loop_query query) {
    path_buffer entry{};
    path_buffer device{};
    if (!entry_of(entry, dev_block, major, minor) ||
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
    found->kind = kind_of_disk(disk.data(), &known);
    found->is_card = found->kind != platform::disk_kind::fixed;
    found->is_read_only = std::strcmp(read_only.data(), "0") != 0;
    path_buffer number{};
    (void)std::snprintf(number.data(), number.size(), "%u:%u", major, minor);
    found->is_stacked_on = is_stacked_on(dev_block, number.data(), device.data(), disk.data(),
                                         query, found->stacked_by) != search::none;
    (void)node_of(std::strrchr(disk.data(), '/') + 1, found->disk);
    return known;
}

bool mount_point(const char* mountinfo, const char* dev_block, unsigned major, unsigned minor,
                 path_buffer& point) {
    path_buffer entry{};
    path_buffer device{};
    if (!entry_of(entry, dev_block, major, minor) ||
        realpath(entry.data(), device.data()) == nullptr) {
        return false;
    }
    path_buffer disk = device;
    if (exists(device.data(), "partition")) {
        *std::strrchr(disk.data(), '/') = '\0';
    }
    return find_mount(mountinfo, dev_block, device.data(), disk.data(), &point);
}

}  // namespace block_device

// What Linux says of a block device in sysfs: whether it is a card, which
// the packer writes unasked, and whether it is read-only. Read from the
// device's folder, as /sys/dev/block/MAJOR:MINOR leads there, and for a
// partition from its disk's folder too.
#pragma once

#include "platform.hpp"

namespace block_device {

struct description {
    // What kind of disk it is, or the disk that holds it.
    platform::disk_kind kind;
    // An SD card in an MMC reader, a device attached through USB, a device
    // that reports itself removable, or a loop device (a file its user made
    // into a device). Any other disk, a soldered eMMC and its boot areas
    // among them, is fixed: on many boards it holds the running system.
    bool is_card;
    // Written to, it would fail: an SD card's write-protect switch, or a
    // device set read-only (blockdev --setro).
    bool is_read_only;
    // A partition: a boot ROM reads the whole disk from its start, never a
    // partition's.
    bool is_partition;
    // Another block device is built on it, mounted or not, which writing it
    // would corrupt: a loop device whose backing file it is, or a holder
    // that sysfs lists (device-mapper, RAID). For a disk, on any of its
    // partitions too; for a partition, on its disk too, which holds it.
    // O_EXCL sees none of these loops: the loop driver holds its backing
    // device open without claiming it.
    bool is_stacked_on;
};

// Describes the device numbered `major`:`minor` from `dev_block`, the folder
// that /sys/dev/block is on a running system (a test gives a tree of its
// own), where every block device has an entry, each loop device among them.
// False when the system will not say.
bool describe(const char* dev_block, unsigned major, unsigned minor, description* found);

// Calls `visit` for each whole disk in `sys_block` (/sys/block), as
// platform::list_disks does, each described from `dev_block`, and mounted
// where `mountinfo` (/proc/self/mountinfo) lists it or a partition of it.
// False when the folder cannot be read.
bool list_disks(const char* sys_block, const char* dev_block, const char* mountinfo,
                platform::disk_visitor visit, void* context);

}  // namespace block_device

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
    // would corrupt: a loop device made over it (by any node, one since
    // deleted too), a loop device made over the same file as it when it is
    // a loop device itself, or a holder that sysfs lists (device-mapper,
    // RAID). For a disk, on any of its partitions too; for a partition, on
    // its disk too, which holds it. O_EXCL sees none of these loops: the
    // loop driver holds its backing device open without claiming it. Set
    // too where the search cannot tell (a folder or a loop device that
    // cannot be opened, no descriptor left): only a device known to stand
    // under nothing is written.
    bool is_stacked_on;
};

// What a loop device is made over: a block device, by its number, or a
// file, by its device and inode.
struct loop_backing {
    bool is_device;
    unsigned long long device;
    unsigned long long inode;
};

// What the loop device open at `descriptor` is made over, as the loop
// driver itself says; false when it is no loop device.
bool loop_backing_of(int descriptor, loop_backing* found);

// The same for the loop device numbered `major`:`minor`, opened read-only
// and unclaimed through its node (/dev/block, else the one sysfs names);
// false when it is none or cannot be opened.
bool ask_loop_device(unsigned major, unsigned minor, loop_backing* found);

using loop_query = bool (*)(unsigned major, unsigned minor, loop_backing* found);

// Whether a loop device among the entries of `dev_block` is made over
// `file` (a file's device and inode), or that cannot be ruled out: the
// file is then a disk in use, whose file system writing it would destroy.
bool may_back_a_loop(const char* dev_block, const loop_backing& file, loop_query query);

// Describes the device numbered `major`:`minor` from `dev_block`, the folder
// that /sys/dev/block is on a running system (a test gives a tree of its
// own), where every block device has an entry, each loop device among them.
// What a loop device is made over is asked of `query` (ask_loop_device on a
// running system), and where it cannot tell, read from sysfs's
// backing_file, a path that may since lead elsewhere. False when the system
// will not say.
bool describe(const char* dev_block, unsigned major, unsigned minor, description* found,
              loop_query query = nullptr);

// Calls `visit` for each whole disk in `sys_block` (/sys/block), as
// platform::list_disks does, each described from `dev_block`, and mounted
// where `mountinfo` (/proc/self/mountinfo) lists it or a partition of it.
// False when the folder cannot be read, or an attribute of a disk that is
// there cannot (a missing one, a loop device's model, is no failure):
// then some disks may have been visited, and others not.
bool list_disks(const char* sys_block, const char* dev_block, const char* mountinfo,
                platform::disk_visitor visit, void* context, loop_query query = nullptr);

}  // namespace block_device

// What Linux says of a block device in sysfs: whether it is a card, which
// the packer writes unasked, and whether it is read-only. Read from the
// device's folder, as /sys/dev/block/MAJOR:MINOR leads there, and for a
// partition from its disk's folder too.
#pragma once

#include <array>
#include <climits>

#include "platform.hpp"

namespace block_device {

// Room for any path the system takes.
using path_buffer = std::array<char, PATH_MAX>;

// Where a running system lists every block device, by number.
inline constexpr const char* SYS_DEV_BLOCK = "/sys/dev/block";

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
bool describe(const char* dev_block, unsigned major, unsigned minor, platform::device_facts* found,
              loop_query query = nullptr);

// Where `mountinfo` (/proc/self/mountinfo) says a file system on the block
// device numbered `major`:`minor` in `dev_block`, on a partition of it or on
// the disk that holds it, is mounted, into `point`; false where none is.
bool mount_point(const char* mountinfo, const char* dev_block, unsigned major, unsigned minor,
                 path_buffer& point);

// Where the listing of disks reads what it shows: /sys/block, /sys/dev/block,
// /proc/self/mountinfo and /dev/disk/by-path on a running system (a test
// gives folders of its own).
struct disk_sources {
    const char* sys_block;
    const char* dev_block;
    const char* mountinfo;
    const char* by_path;
};

// Calls `visit` for each whole disk in `sources.sys_block`, as
// platform::list_disks does, each described from `dev_block`, mounted
// where `mountinfo` lists it or a partition of it, with its slot where a
// link in `by_path` leads to it. False when the folder cannot be read, or
// an attribute of a disk that is there cannot (a missing one, a loop
// device's model, is no failure): then some disks may have been visited,
// and others not.
bool list_disks(const disk_sources& sources, platform::disk_visitor visit, void* context,
                loop_query query = nullptr);

}  // namespace block_device

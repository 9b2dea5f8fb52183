// What Linux says of a block device in sysfs: whether it is a card, which
// the packer writes unasked, and whether it is read-only. Read from the
// device's folder, as /sys/dev/block/MAJOR:MINOR leads there, and for a
// partition from its disk's folder too.
#pragma once

namespace block_device {

struct description {
    // An SD card in an MMC reader, a device attached through USB, a device
    // that reports itself removable, or a loop device (a file its user made
    // into a device). Any other disk, a soldered eMMC and its boot areas
    // among them, is fixed: on many boards it holds the running system.
    bool is_card;
    // Written to, it would fail: an SD card's write-protect switch, or a
    // device set read-only (blockdev --setro).
    bool is_read_only;
};

// Describes the device numbered `major`:`minor` from `dev_block`, the folder
// that /sys/dev/block is on a running system (a test gives a tree of its
// own). False when the system will not say.
bool describe(const char* dev_block, unsigned major, unsigned minor, description* found);

}  // namespace block_device

// The entry point of the test programs that list every disk, take a fixed
// disk or read a card's log: they run one at a time on the machine. The
// CTest resource lock keeps them apart within one test run; a lock on
// /sys/block, held while the tests run, keeps them apart across runs that
// share the machine, two builds' or two systems' side by side (a chroot
// sees the same /sys/block). Listing the tests, as the build does under a
// time limit, waits for nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Without /sys/block there is no disk to share, and nothing to wait for.
    const int disks =
        GTEST_FLAG_GET(list_tests) ? -1 : open("/sys/block", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (disks >= 0 && flock(disks, LOCK_EX) != 0) {
        std::perror("cannot take the lock on /sys/block");
        return 1;
    }
    const int status = RUN_ALL_TESTS();
    if (disks >= 0) {
        (void)close(disks);
    }
    return status;
}

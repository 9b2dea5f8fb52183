// File identity, file kinds, opening an output and device I/O on POSIX
// systems: a file is known by stat's device and inode. Paths are held in
// fixed arrays and handled with the C library, not as strings or string
// views, whose bounds checks would make the commands load the C++ runtime.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "block_device.hpp"
#include "platform.hpp"
#include "reasons.hpp"

// A card's length and an input's size are file offsets: 32 bits would stop
// at 2 GiB, and every card sold today is larger.
static_assert(sizeof(off_t) >= sizeof(std::uint64_t),
              "build with 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace platform {

namespace {

using block_device::path_buffer;

// Linux follows at most this many symbolic links in one path (MAXSYMLINKS);
// past it, opening fails anyway.
constexpr int MAX_LINK_HOPS = 40;

// Whether the folder open at `folder` (O_PATH) lies on the file system
// that holds the device nodes, whatever path led there: a symbolic link,
// "..", or another mount of it (a chroot's /dev bind-mounted); /dev/shm,
// the one folder there meant for ordinary files, aside. Asked of the
// folder that was opened, not of a name that may lead elsewhere a moment
// later. File systems mounted below /dev for files have device numbers of
// their own and are not that file system.
bool is_folder_among_devices(int folder) {
    struct stat devices{};
    struct stat root{};
    struct stat status{};
    if (stat("/dev", &devices) != 0 || fstat(folder, &status) != 0) {
        return false;
    }
    if (stat("/", &root) == 0 && root.st_dev != devices.st_dev) {
        return status.st_dev == devices.st_dev;
    }
    // /dev is a mere folder of the root file system: walk up through ".."
    // until /dev, /dev/shm or the root is met.
    struct stat shared_memory{};
    const bool has_shm = stat("/dev/shm", &shared_memory) == 0;
    const auto is = [&status](const struct stat& other) {
        return status.st_dev == other.st_dev && status.st_ino == other.st_ino;
    };
    int at = dup(folder);
    bool among = false;
    for (int hop = 0; at >= 0 && hop < PATH_MAX; ++hop) {
        if (is(devices) || (has_shm && is(shared_memory)) || is(root)) {
            among = is(devices);
            break;
        }
        const int parent = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        (void)close(at);
        at = parent;
        if (at < 0 || fstat(at, &status) != 0) {
            break;
        }
    }
    if (at >= 0) {
        (void)close(at);
    }
    return among;
}

// Whether the existing file at `path` lies among the device nodes: the
// folder its real path names is asked, as a new file's folder is.
bool is_among_devices(const char* path) {
    block_device::path_buffer resolved{};
    if (realpath(path, resolved.data()) == nullptr) {
        return false;
    }
    char* last_slash = std::strrchr(resolved.data(), '/');
    last_slash[last_slash == resolved.data() ? 1 : 0] = '\0';
    const int folder = open(resolved.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const bool among = folder >= 0 && is_folder_among_devices(folder);
    if (folder >= 0) {
        (void)close(folder);
    }
    return among;
}

// What following one symbolic link did to a path.
enum class link_hop : std::uint8_t { followed, not_a_link, too_long };

// Replaces `target` with what the link at `target` points to; a relative
// link is taken from the folder that holds it.
link_hop follow_one_link(path_buffer& target) {
    path_buffer link{};
    const ssize_t read = readlink(target.data(), link.data(), link.size() - 1);
    if (read < 0) {
        return link_hop::not_a_link;
    }
    const auto link_length = static_cast<std::size_t>(read);
    const char* slash = std::strrchr(target.data(), '/');
    const std::size_t kept = link[0] == '/' || slash == nullptr
                                 ? 0
                                 : static_cast<std::size_t>(slash - target.data()) + 1;
    if (kept + link_length >= target.size()) {
        errno = ENAMETOOLONG;
        return link_hop::too_long;
    }
    std::memcpy(target.data() + kept, link.data(), link_length);
    target[kept + link_length] = '\0';
    return link_hop::followed;
}

// `path` into `target`; false when it does not fit.
bool copy_path(const char* path, path_buffer& target) {
    const std::size_t length = std::strlen(path);
    if (length >= target.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(target.data(), path, length + 1);
    return true;
}

// Where a file at `path`, which does not exist, would be made: a symbolic
// link is followed to its missing target, into `target`, and the folder
// that holds it goes into `folder`, the name it would have into `*name`
// (within `target`). False when a path does not fit.
bool place_of_new_file(const char* path, path_buffer& target, path_buffer& folder,
                       const char** name) {
    if (!copy_path(path, target)) {
        return false;
    }
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        const link_hop followed = follow_one_link(target);
        if (followed == link_hop::too_long) {
            return false;
        }
        if (followed == link_hop::not_a_link) {
            break;  // the file would be made at `target`
        }
    }
    const char* slash = std::strrchr(target.data(), '/');
    *name = slash == nullptr ? target.data() : slash + 1;
    if (slash == nullptr) {
        std::memcpy(folder.data(), ".", 2);
    } else if (slash == target.data()) {
        std::memcpy(folder.data(), "/", 2);
    } else {
        const auto length = static_cast<std::size_t>(slash - target.data());
        std::memcpy(folder.data(), target.data(), length);
        folder[length] = '\0';
    }
    return true;
}

constexpr int STANDARD_DESCRIPTORS = 3;

// What set_up_process put on a standard descriptor that was closed at start,
// known by its identity: a memory file of its own, sealed against writes.
struct file_identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

std::array<file_identity, STANDARD_DESCRIPTORS>& placeholders() {
    static std::array<file_identity, STANDARD_DESCRIPTORS> filled{};
    return filled;
}

// Whether the open `descriptor` is one of those placeholders, by whatever
// path it was opened: /dev/stdin, /dev/fd//0, /proc/PID/fd/1, a link.
bool is_placeholder(int descriptor) {
    struct stat status{};
    if (fstat(descriptor, &status) != 0) {
        return false;
    }
    return std::ranges::any_of(placeholders(), [&status](const file_identity& placeholder) {
        return placeholder.known && placeholder.device == status.st_dev &&
               placeholder.inode == status.st_ino;
    });
}

// A memory file that takes the lowest free descriptor, reads as empty and
// refuses every write, as a closed stream would; false when the system
// makes none.
bool fill_with_placeholder(int standard) {
    const int filled = memfd_create("closed standard stream", MFD_ALLOW_SEALING);
    constexpr int SEALS = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    struct stat status{};
    if (filled != standard || fcntl(filled, F_ADD_SEALS, SEALS) != 0 ||
        fstat(filled, &status) != 0) {
        return false;
    }
    placeholders()[static_cast<std::size_t>(standard)] = {true, status.st_dev, status.st_ino};
    return true;
}

// Takes the output file open at `descriptor` into `*file`, when it is a
// regular file, a character device (/dev/null, a terminal) or a FIFO or a
// socket opened: what cannot seek back shows when the caller seeks.
output_open take_opened_file(int descriptor, std::FILE** file) {
    struct stat status{};
    output_open kind = output_open::file;
    if (fstat(descriptor, &status) != 0) {
        kind = output_open::failed;
    } else if (S_ISBLK(status.st_mode)) {
        kind = output_open::swapped;
    } else if (is_placeholder(descriptor)) {
        kind = output_open::closed_stream;
    }
    // Writes wait as they should once the file is open.
    const int flags = fcntl(descriptor, F_GETFL);
    if (kind != output_open::file || flags == -1 ||
        fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        (void)close(descriptor);
        return kind == output_open::file ? output_open::failed : kind;
    }
    // fdopen empties nothing, whatever its mode; empty_output does, once it may.
    *file = fdopen(descriptor, "wb");
    if (*file == nullptr) {
        // fdopen that fails leaves the descriptor open, the caller's to close.
        // cppcheck-suppress doubleFree
        (void)close(descriptor);
        return output_open::failed;
    }
    return kind;
}

}  // namespace

const char* const MANUAL_FORMAT = "Manual: %s(1).\n";
const char* const DISKS_SOURCE = "/sys/block";

namespace {

// Where the system lists what this process sees mounted.
constexpr const char* MOUNTINFO = "/proc/self/mountinfo";

}  // namespace

bool mount_point_of(std::uint64_t device_number, char* into, std::size_t size) {
    block_device::path_buffer point{};
    const auto number = static_cast<dev_t>(device_number);
    if (!block_device::mount_point(MOUNTINFO, block_device::SYS_DEV_BLOCK, major(number),
                                   minor(number), point)) {
        return false;
    }
    (void)std::snprintf(into, size, "%s", point.data());
    return true;
}

bool list_disks(disk_visitor visit, void* context) {
    return block_device::list_disks(
        {DISKS_SOURCE, block_device::SYS_DEV_BLOCK, MOUNTINFO, "/dev/disk/by-path"}, visit, context,
        block_device::ask_loop_device);
}

bool set_up_process() {
    // A closed standard descriptor gets a placeholder: the lowest free
    // descriptor is the one taken, and a write to it still fails, so a
    // message to a closed standard output is still a failure.
    for (int standard = 0; standard < STANDARD_DESCRIPTORS; ++standard) {
        if (fcntl(standard, F_GETFD) == -1 && errno == EBADF && !fill_with_placeholder(standard)) {
            return false;
        }
    }
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
    return true;
}

bool is_closed_standard_stream(std::FILE* file) { return is_placeholder(fileno(file)); }

bool regular_file_size(std::FILE* file, std::uint64_t* size) {
    struct stat status{};
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    *size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

bool regular_file_stamp(std::FILE* file, file_stamp* stamp) {
    struct stat status{};
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    *stamp = {static_cast<std::uint64_t>(status.st_size), status.st_ctim.tv_sec,
              status.st_ctim.tv_nsec};
    return true;
}

file_kind kind_of(std::FILE* file) {
    struct stat status{};
    if (fstat(fileno(file), &status) != 0) {
        return file_kind::unknown;
    }
    if (S_ISDIR(status.st_mode)) {
        return file_kind::directory;
    }
    return S_ISBLK(status.st_mode) ? file_kind::block_device : file_kind::other;
}

namespace {

// One file, or one block device by any node of it.
bool is_same(const struct stat& first, const struct stat& second) {
    if (S_ISBLK(first.st_mode) || S_ISBLK(second.st_mode)) {
        return S_ISBLK(first.st_mode) && S_ISBLK(second.st_mode) && first.st_rdev == second.st_rdev;
    }
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// What holds a file's bytes in the end: the file itself, or for a block
// device the device, or what a loop device is made over, followed loop by
// loop. `is_device` tells which: a device number, or a file's device and
// inode.
struct storage {
    bool known = false;
    bool is_device = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// A loop's chain ends within this many loops.
constexpr int MAX_STACKED_LOOPS = 16;

storage storage_of(int descriptor) {
    struct stat status{};
    if (fstat(descriptor, &status) != 0) {
        return {};
    }
    if (!S_ISBLK(status.st_mode)) {
        return {true, false, status.st_dev, status.st_ino};
    }
    storage found{true, true, status.st_rdev, 0};
    block_device::loop_backing loop{};
    bool is_loop = block_device::loop_backing_of(descriptor, &loop);
    for (int hop = 0; hop < MAX_STACKED_LOOPS && is_loop; ++hop) {
        if (!loop.is_device) {
            return {true, false, static_cast<dev_t>(loop.device), static_cast<ino_t>(loop.inode)};
        }
        found.device = static_cast<dev_t>(loop.device);
        is_loop = block_device::ask_loop_device(major(found.device), minor(found.device), &loop);
    }
    return found;
}

}  // namespace

bool is_same_file(std::FILE* file, const char* path) {
    struct stat open_status{};
    struct stat path_status{};
    return fstat(fileno(file), &open_status) == 0 && stat(path, &path_status) == 0 &&
           is_same(open_status, path_status);
}

bool is_same_storage(std::FILE* first, std::FILE* second) {
    const storage one = storage_of(fileno(first));
    const storage other = storage_of(fileno(second));
    return one.known && other.known && one.is_device == other.is_device &&
           one.device == other.device && one.inode == other.inode;
}

backing backs_a_device(std::FILE* file) {
    struct stat status{};
    if (fstat(fileno(file), &status) != 0) {
        return backing::unknown;
    }
    return S_ISREG(status.st_mode) &&
                   block_device::may_back_a_loop(block_device::SYS_DEV_BLOCK,
                                                 {false, status.st_dev, status.st_ino},
                                                 block_device::ask_loop_device)
               ? backing::device
               : backing::none;
}

bool look_at_slot(const char* path, slot_look* found) {
    *found = {};
    const int slot = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (slot < 0) {
        return false;
    }
    struct stat status{};
    found->is_device = fstat(slot, &status) == 0 && S_ISBLK(status.st_mode);
    found->number = found->is_device ? static_cast<std::uint64_t>(status.st_rdev) : 0;
    if (found->is_device && ioctl(slot, BLKGETSIZE64, &found->size) != 0) {
        found->size = 0;  // a reader that cannot say has no card to write
    }
    if (found->is_device && ioctl(slot, BLKGETDISKSEQ, &found->sequence) != 0) {
        found->sequence = 0;  // a system too old to count: a card is told by its size alone
    }
    (void)close(slot);
    std::array<char, PATH_MAX> real{};
    const char* node = realpath(path, real.data()) != nullptr ? real.data() : path;
    if (const int length = std::snprintf(found->node.data(), found->node.size(), "%s", node);
        length < 0 || static_cast<std::size_t>(length) >= found->node.size()) {
        found->node[0] = '\0';  // too long to name
    }
    return true;
}

bool device_size(std::FILE* file, std::uint64_t* size) {
    struct stat status{};
    return fstat(fileno(file), &status) == 0 && S_ISBLK(status.st_mode) &&
           ioctl(fileno(file), BLKGETSIZE64, size) == 0;
}

namespace {

// A lock on `file`, if it is a regular file, taken at once or not at all.
bool lock_regular(std::FILE* file, int operation) {
    struct stat status{};
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) {
        return true;
    }
    return flock(fileno(file), operation | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP;
}

}  // namespace

bool lock_to_read(std::FILE* file) { return lock_regular(file, LOCK_SH); }

bool lock_to_write(std::FILE* file) { return lock_regular(file, LOCK_EX); }

bool can_empty(std::FILE* file) {
    struct stat status{};
    if (fstat(fileno(file), &status) != 0) {
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        return true;
    }
    // A memory file's seals hold against a change of size, not against
    // setting the size it has; anything else that cannot be emptied cannot
    // be given its own size either.
    constexpr int SIZE_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;
    const int seals = fcntl(fileno(file), F_GET_SEALS);
    if (seals != -1 && (seals & SIZE_SEALS) != 0) {
        errno = EPERM;  // as ftruncate says it of a sealed file
        return false;
    }
    return ftruncate(fileno(file), status.st_size) == 0;
}

bool empty_output(std::FILE* file) {
    struct stat status{};
    return fstat(fileno(file), &status) == 0 &&
           (!S_ISREG(status.st_mode) || ftruncate(fileno(file), 0) == 0);
}

bool is_terminal(std::FILE* file) { return isatty(fileno(file)) != 0; }

int terminal_columns(std::FILE* file) {
    winsize size{};
    return ioctl(fileno(file), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

namespace {

// strerror_r is the GNU one, giving its text, or the POSIX one, giving a
// status, as the C library and its feature macros choose.
[[maybe_unused]] const char* text_of(const char* given, const char* /*buffer*/) { return given; }
[[maybe_unused]] const char* text_of(int status, const char* buffer) {
    return status == 0 ? buffer : "unknown error";
}

}  // namespace

void error_text(int error, char* into, std::size_t size) {
    const char* text = text_of(strerror_r(error, into, size), into);
    if (text != into) {
        (void)std::snprintf(into, size, "%s", text);
    }
}

void* allocate_large(std::size_t size) {
#if defined(MADV_HUGEPAGE) && SECTORPACK_HUGE_PAGES
    // Huge pages must start on a boundary of their own size.
    constexpr std::size_t HUGE_PAGE_SIZE = std::size_t{2} << 20;
    const std::size_t whole_pages = (size + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
    void* memory = std::aligned_alloc(HUGE_PAGE_SIZE, whole_pages);
    // The first huge page's worth stays in small pages, so that a small
    // image takes only the memory it fills. The advice may be refused, and
    // then small pages serve all of it.
    if (memory != nullptr && whole_pages > HUGE_PAGE_SIZE) {
        (void)madvise(static_cast<char*>(memory) + HUGE_PAGE_SIZE, whole_pages - HUGE_PAGE_SIZE,
                      MADV_HUGEPAGE);
    }
    return memory;
#else
    return std::malloc(size);
#endif
}

namespace {

// Set by the handler and read by every thread that writes an output. An
// atomic flag is lock-free on every target, and so safe in both: the
// 32-bit Arm of the Pi Zero and Pi 1 has no lock-free atomic bool.
std::atomic_flag interrupted;

// The signals that stop a run, where it can stop safely.
constexpr std::array<int, 3> INTERRUPTS{SIGINT, SIGTERM, SIGHUP};

extern "C" void note_interrupt(int /*signal*/) { (void)interrupted.test_and_set(); }

}  // namespace

// No SA_RESTART: a read waiting on a pipe returns with EINTR, as glibc's
// signal() would not let it.
void catch_interrupts() {
    for (const int signal : INTERRUPTS) {
        struct sigaction current{};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction caught{};
        caught.sa_handler = note_interrupt;
        (void)sigemptyset(&caught.sa_mask);
        (void)sigaction(signal, &caught, nullptr);
    }
}

bool was_interrupted() { return interrupted.test(); }

bool start_thread_without_interrupts(pthread_t* thread, void* (*run)(void*), void* argument) {
    sigset_t interrupts{};
    sigset_t was{};
    (void)sigemptyset(&interrupts);
    for (const int signal : INTERRUPTS) {
        (void)sigaddset(&interrupts, signal);
    }
    // The new thread takes the mask it is started under.
    (void)pthread_sigmask(SIG_BLOCK, &interrupts, &was);
    const bool started = pthread_create(thread, nullptr, run, argument) == 0;
    (void)pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return started;
}

output_open open_existing_output(const char* path, std::FILE** file) {
    const int descriptor = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        return errno == ENXIO ? output_open::fifo_or_socket : output_open::failed;
    }
    return take_opened_file(descriptor, file);
}

// The folder is opened once and checked as opened, and the file made in
// that very folder, so that a folder swapped for a link to /dev meanwhile
// is never written.
output_open make_output_file(const char* path, std::FILE** file) {
    path_buffer target{};
    path_buffer folder{};
    const char* name = nullptr;
    if (!place_of_new_file(path, target, folder, &name)) {
        return output_open::failed;
    }
    const int opened_folder = open(folder.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened_folder < 0) {
        return output_open::failed;
    }
    if (is_folder_among_devices(opened_folder)) {
        (void)close(opened_folder);
        return output_open::among_devices;
    }
    constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask, as fopen makes it
    const int descriptor =
        openat(opened_folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
               NEW_FILE_MODE);
    const int made = errno;
    (void)close(opened_folder);
    if (descriptor < 0) {
        return made == EEXIST ? output_open::made_meanwhile : output_open::failed;
    }
    return take_opened_file(descriptor, file);
}

// A block device is never created or emptied, only written over and read
// back. O_EXCL on a block device makes Linux refuse it while a file system
// on it or on one of its partitions is mounted, or another program holds it
// exclusively. The device opened must be the one that was described.
output_open open_device_output(const char* path, std::uint64_t device_number, std::FILE** file) {
    const int descriptor = open(path, O_RDWR | O_EXCL | O_CLOEXEC);
    if (descriptor < 0) {
        return errno == EBUSY ? output_open::held_elsewhere : output_open::failed;
    }
    struct stat status{};
    const bool looked_at = fstat(descriptor, &status) == 0;
    const bool is_device = looked_at && S_ISBLK(status.st_mode) && status.st_rdev == device_number;
    *file = is_device ? fdopen(descriptor, "r+b") : nullptr;
    if (*file == nullptr) {
        const messages::errno_kept kept;
        (void)close(descriptor);
        return looked_at && !is_device ? output_open::swapped : output_open::failed;
    }
    return output_open::device;
}

output_look look_at_output(const char* path) {
    output_look look{};
    struct stat status{};
    if (stat(path, &status) != 0) {
        look.kind = errno == ENOENT ? output_kind::missing : output_kind::existing;
    } else if (S_ISFIFO(status.st_mode)) {
        look.kind = output_kind::fifo;
    } else if (S_ISSOCK(status.st_mode)) {
        look.kind = output_kind::socket;
    } else if (S_ISBLK(status.st_mode)) {
        const bool described = block_device::describe(block_device::SYS_DEV_BLOCK,
                                                      major(status.st_rdev), minor(status.st_rdev),
                                                      &look.device, block_device::ask_loop_device);
        look.kind = described ? output_kind::block_device : output_kind::undescribed_device;
        look.device_number = status.st_rdev;
    } else {
        look.kind = S_ISREG(status.st_mode) && is_among_devices(path) ? output_kind::among_devices
                                                                      : output_kind::existing;
    }
    return look;
}

}  // namespace platform

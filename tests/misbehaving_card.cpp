// A card for the tests that misbehaves on purpose, as worn, fake and faulty
// cards do: a FUSE file system holding one file, `card`, of SIZE bytes
// (1 MiB unless given), kept in memory, that a loop device is then made
// over. Every read and write of it reaches this program (direct_io), so
// none is answered from a cache.
//
//   misbehaving_card MODE MOUNTPOINT OLD LOG [SIZE [READ_RATE WRITE_RATE]]
//
// Given rates, in bytes a second, each read and write takes the time a
// card that fast would take, as real cards write far slower than they
// read. The card starts out holding the file OLD. Every write, read and flush it
// receives is appended to the file LOG, one a line, in the order received:
//   write OFFSET SIZE B0 B1   (B0 B1: the first two bytes written, in hex)
//   read OFFSET SIZE
//   flush
// MODE is one of:
//   good              keeps what is written
//   journal           the same, and writes to the file LOG.journal the
//                     card's bytes at the start, then every write (its
//                     bytes too) and every flush, in the order received:
//                       start SIZE\n, then SIZE bytes
//                       write OFFSET LENGTH\n, then LENGTH bytes
//                       flush\n
//                     from which a power cut's states are built
//   flip              returns byte 100,000 wrong when read
//   drop              reports every write done and keeps none: a card gone
//                     read-only
//   drop-cached       the same, but served through the system's cache of
//                     the file (no direct_io), as a caching or network file
//                     system serves a loop device's backing file
//   wrap              holds 256 KiB: a byte written past it lands at its
//                     offset modulo 256 KiB, as on a fake card sold as larger
//   corrupt:N:OFFSET  keeps the Nth write that covers byte OFFSET with that
//                     byte inverted
//   ignore-below:OFFSET  reports writes below OFFSET done and keeps none of
//                     their bytes there
//   stale-first       keeps what is written, but returns the first sector
//                     as it was at the start
//   stale-below:OFFSET  the same for the bytes below OFFSET
//   change:N:OFFSET   keeps what is written, but inverts the byte it holds at
//                     OFFSET just before it serves the Nth read that covers
//                     its first byte after its first write, as another
//                     writer of the card would
//   fail-write:OFFSET  keeps what is written, but fails every write that
//                     covers byte OFFSET with an I/O error, keeping none of it
//   hold:N            keeps what is written, but holds the Nth write, with a
//                     line "hold" in LOG, until the file LOG.release exists
//                     (a minute at most): the card serves one request at a
//                     time, so the release comes from outside it
// It returns once the file system is mounted, and serves it until unmounted;
// once it serves, the file LOG.pid holds its process ID.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr off_t DEFAULT_SIZE = off_t{1} << 20;
constexpr double NANOSECONDS = 1e9;
constexpr off_t FAKE_CAPACITY = off_t{256} << 10;
constexpr off_t FLIPPED_BYTE = 100000;
constexpr off_t SECTOR = 512;
constexpr long RELEASE_POLL_NANOSECONDS = 10000000;
constexpr int RELEASE_POLLS = 6000;
constexpr const char* CARD_PATH = "/card";

struct card_state {
    std::string mode;
    long corrupt_write = 0;  // corrupt: the Nth write over the byte, from 1
    long held_write = 0;     // hold: the Nth write, from 1
    long changed_read = 0;   // change: the Nth read over the first byte, from 1
    long writes = 0;
    long reads_over_start = 0;  // since the first write
    off_t offset = 0;           // corrupt's and fail-write's byte, or ignore-below's bound
    long writes_over_offset = 0;
    off_t size = DEFAULT_SIZE;
    double read_rate = 0;  // bytes a second; 0: as fast as it goes
    double write_rate = 0;
    std::vector<char> held;
    std::vector<char> first_sector;  // as at the start, for stale-first
    std::FILE* log = nullptr;
    std::FILE* journal = nullptr;  // journal mode's
    std::string release;           // hold's release file
    std::string pid_file;          // LOG.pid
};

card_state& card() {
    static card_state state;
    return state;
}

// Where a byte written at `offset` really lands.
std::size_t cell(off_t offset) {
    return static_cast<std::size_t>(card().mode == "wrap" ? offset % FAKE_CAPACITY : offset);
}

int get_attributes(const char* path, struct stat* status, fuse_file_info* /*file*/) {
    *status = {};
    if (std::strcmp(path, "/") == 0) {
        status->st_mode = S_IFDIR | 0755;
        status->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, CARD_PATH) != 0) {
        return -ENOENT;
    }
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = card().size;
    return 0;
}

int open_card(const char* path, fuse_file_info* file) {
    if (std::strcmp(path, CARD_PATH) != 0) {
        return -ENOENT;
    }
    file->direct_io = card().mode == "drop-cached" ? 0 : 1;
    file->keep_cache = card().mode == "drop-cached" ? 1 : 0;
    return 0;
}

// The bytes in [offset, offset + size) that lie on the card.
std::size_t within(std::size_t size, off_t offset) {
    return offset >= card().size ? 0
                                 : std::min(size, static_cast<std::size_t>(card().size - offset));
}

// Takes as long as a card moving `bytes` at `rate` bytes a second would.
void pace(std::size_t bytes, double rate) {
    if (rate <= 0) {
        return;
    }
    const auto nanoseconds =
        static_cast<long long>(static_cast<double>(bytes) / rate * NANOSECONDS);
    const timespec pause{static_cast<time_t>(nanoseconds / 1000000000),
                         static_cast<long>(nanoseconds % 1000000000)};
    (void)nanosleep(&pause, nullptr);
}

// Whether the card keeps and returns every byte as sent, so that a request
// is served in one copy: a paced card serves as fast as its pace allows.
bool keeps_as_sent() {
    const std::string& mode = card().mode;
    return mode == "good" || mode == "journal" || mode == "hold" || mode == "fail-write" ||
           mode == "change";
}

// The change mode's other writer, just before a read at `offset`.
void change_before_read(off_t offset) {
    if (card().mode == "change" && offset == 0 && card().writes > 0 &&
        ++card().reads_over_start == card().changed_read) {
        char& changed = card().held[static_cast<std::size_t>(card().offset)];
        changed = static_cast<char>(~changed);
    }
}

int read_card(const char* /*path*/, char* bytes, std::size_t size, off_t offset,
              fuse_file_info* /*file*/) {
    const std::size_t count = within(size, offset);
    (void)std::fprintf(card().log, "read %lld %zu\n", static_cast<long long>(offset), count);
    pace(count, card().read_rate);
    change_before_read(offset);
    if (keeps_as_sent()) {
        std::memcpy(bytes, card().held.data() + offset, count);
        return static_cast<int>(count);
    }
    for (std::size_t at = 0; at < count; ++at) {
        const off_t where = offset + static_cast<off_t>(at);
        bytes[at] = card().held[cell(where)];
        if (card().mode == "flip" && where == FLIPPED_BYTE) {
            bytes[at] = static_cast<char>(~bytes[at]);
        }
        const bool stale =
            (card().mode == "stale-first" && where < SECTOR) ||
            (card().mode == "stale-below" && where < card().offset && where < SECTOR);
        if (stale) {
            bytes[at] = card().first_sector[static_cast<std::size_t>(where)];
        }
    }
    return static_cast<int>(count);
}

// Whether the byte at `where` of a write is kept as sent; `covers` tells
// whether the write covers the corrupt mode's byte.
bool keeps(off_t where, bool covers) {
    const std::string& mode = card().mode;
    if (mode == "drop" || mode == "drop-cached" ||
        (mode == "ignore-below" && where < card().offset)) {
        return false;
    }
    return mode != "corrupt" || !covers || where != card().offset ||
           card().writes_over_offset != card().corrupt_write;
}

// The journal mode's record of a write the card keeps.
void journal_write(const char* bytes, std::size_t count, off_t offset) {
    if (card().journal != nullptr && count > 0) {
        (void)std::fprintf(card().journal, "write %lld %zu\n", static_cast<long long>(offset),
                           count);
        (void)std::fwrite(bytes, 1, count, card().journal);
        (void)std::fflush(card().journal);
    }
}

int write_card(const char* /*path*/, const char* bytes, std::size_t size, off_t offset,
               fuse_file_info* /*file*/) {
    const std::size_t count = within(size, offset);
    const auto byte = [&](std::size_t at) { return at < count ? bytes[at] & 0xFF : 0; };
    (void)std::fprintf(card().log, "write %lld %zu %02x %02x\n", static_cast<long long>(offset),
                       count, byte(0), byte(1));
    pace(count, card().write_rate);
    if (++card().writes == card().held_write && card().mode == "hold") {
        (void)std::fputs("hold\n", card().log);
        const timespec pause{0, RELEASE_POLL_NANOSECONDS};
        for (int polls = 0; polls < RELEASE_POLLS && access(card().release.c_str(), F_OK) != 0;
             ++polls) {
            (void)nanosleep(&pause, nullptr);
        }
    }
    const bool covers =
        card().offset >= offset && card().offset < offset + static_cast<off_t>(count);
    if (card().mode == "fail-write" && covers) {
        return -EIO;
    }
    if (keeps_as_sent()) {
        std::memcpy(card().held.data() + offset, bytes, count);
        journal_write(bytes, count, offset);
        return count == 0 && size > 0 ? -ENOSPC : static_cast<int>(count);
    }
    card().writes_over_offset += covers ? 1 : 0;
    for (std::size_t at = 0; at < count; ++at) {
        const off_t where = offset + static_cast<off_t>(at);
        const char sent = bytes[at];
        if (keeps(where, covers)) {
            card().held[cell(where)] = sent;
        } else if (card().mode == "corrupt") {
            card().held[cell(where)] = static_cast<char>(~sent);
        }
    }
    return count == 0 && size > 0 ? -ENOSPC : static_cast<int>(count);
}

int flush_card(const char* /*path*/, int /*data_only*/, fuse_file_info* /*file*/) {
    (void)std::fputs("flush\n", card().log);
    if (card().journal != nullptr) {
        (void)std::fputs("flush\n", card().journal);
        (void)std::fflush(card().journal);
    }
    return 0;
}

// Once serving, in the background, says who serves: LOG.pid holds its
// process ID, so that a test can end it as a card is pulled.
void* start_serving(fuse_conn_info* /*connection*/, fuse_config* /*config*/) {
    if (std::FILE* pid = std::fopen(card().pid_file.c_str(), "w"); pid != nullptr) {
        (void)std::fprintf(pid, "%ld\n", static_cast<long>(getpid()));
        (void)std::fclose(pid);
    }
    return nullptr;
}

int list_root(const char* /*path*/, void* entries, fuse_fill_dir_t fill, off_t /*offset*/,
              fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/) {
    fill(entries, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(entries, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(entries, CARD_PATH + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

// The number that `text` starts with, its end into `*end`; -1 when it
// starts with none.
long number_at(const char* text, const char** end) {
    char* after = nullptr;
    const long number = std::strtol(text, &after, 10);
    *end = after;
    return after == text ? -1 : number;
}

// MODE[:ARG[:ARG]] into the card's state; false when it is no mode.
bool take_mode(const std::string& given) {
    card_state& state = card();
    state.mode = given.substr(0, given.find(':'));
    const char* next = given.c_str() + state.mode.size();
    if ((state.mode == "corrupt" || state.mode == "change") && *next == ':') {
        long& nth = state.mode == "corrupt" ? state.corrupt_write : state.changed_read;
        nth = number_at(next + 1, &next);
        state.offset = *next == ':' ? number_at(next + 1, &next) : -1;
        return nth > 0 && state.offset >= 0 && *next == '\0';
    }
    if (state.mode == "hold" && *next == ':') {
        state.held_write = number_at(next + 1, &next);
        return state.held_write > 0 && *next == '\0';
    }
    if ((state.mode == "ignore-below" || state.mode == "stale-below" ||
         state.mode == "fail-write") &&
        *next == ':') {
        state.offset = number_at(next + 1, &next);
        return state.offset >= 0 && *next == '\0';
    }
    state.offset = -1;
    const std::vector<std::string> plain = {"good",        "journal", "flip",       "drop",
                                            "drop-cached", "wrap",    "stale-first"};
    return std::ranges::find(plain, given) != plain.end();
}

bool load(const char* old_path) {
    card().held.assign(static_cast<std::size_t>(card().size), '\0');
    std::FILE* old = std::fopen(old_path, "rb");
    if (old == nullptr) {
        return false;
    }
    const bool read =
        std::fread(card().held.data(), 1, card().held.size(), old) > 0 && std::ferror(old) == 0;
    (void)std::fclose(old);
    card().first_sector.assign(card().held.begin(), card().held.begin() + SECTOR);
    return read;
}

// Opens the journal mode's journal with the card's bytes at the start.
bool start_journal(const std::string& path) {
    card().journal = std::fopen(path.c_str(), "wb");
    if (card().journal == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    (void)std::fprintf(card().journal, "start %zu\n", card().held.size());
    (void)std::fwrite(card().held.data(), 1, card().held.size(), card().journal);
    return std::fflush(card().journal) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    if ((argc != 5 && argc != 6 && argc != 8) || !take_mode(argv[1])) {
        (void)std::fprintf(
            stderr, "usage: %s MODE MOUNTPOINT OLD LOG [SIZE [READ_RATE WRITE_RATE]]\n", argv[0]);
        return 2;
    }
    card().size = argc > 5 ? std::strtoll(argv[5], nullptr, 10) : DEFAULT_SIZE;
    card().read_rate = argc > 6 ? std::strtod(argv[6], nullptr) : 0;
    card().write_rate = argc > 6 ? std::strtod(argv[7], nullptr) : 0;
    if (!load(argv[3])) {
        std::perror(argv[3]);
        return 1;
    }
    // Unbuffered, so that the log is whole whenever the test reads it.
    card().log = std::fopen(argv[4], "a");
    if (card().log == nullptr) {
        std::perror(argv[4]);
        return 1;
    }
    (void)std::setvbuf(card().log, nullptr, _IONBF, 0);
    card().release = std::string{argv[4]} + ".release";
    card().pid_file = std::string{argv[4]} + ".pid";
    if (card().mode == "journal" && !start_journal(std::string{argv[4]} + ".journal")) {
        return 1;
    }
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.open = open_card;
    operations.read = read_card;
    operations.write = write_card;
    operations.fsync = flush_card;
    operations.readdir = list_root;
    operations.init = start_serving;
    // Single-threaded, in the background once mounted.
    std::vector<char*> fuse_argv = {argv[0], const_cast<char*>("-s"), argv[2]};
    return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &operations, nullptr);
}

// A card for the tests that misbehaves on purpose, as worn, fake and faulty
// cards do: a FUSE file system holding one file, `card`, of 1 MiB, kept in
// memory, that a loop device is then made over. Every read and write of it
// reaches this program (direct_io), so none is answered from a cache.
//
//   misbehaving_card MODE MOUNTPOINT [OLD]
//
// The card starts out holding the file OLD, if given, or zeros.
// MODE is one of:
//   good  keeps what is written
//   flip  returns byte 100,000 wrong when read
//   drop  reports every write done and keeps none: a card gone read-only
//   wrap  holds 256 KiB: a byte written past it lands at its offset modulo
//         256 KiB, as on a fake card sold as larger
// It returns once the file system is mounted, and serves it until unmounted.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr off_t CARD_SIZE = off_t{1} << 20;
constexpr off_t FAKE_CAPACITY = off_t{256} << 10;
constexpr off_t FLIPPED_BYTE = 100000;
constexpr const char* CARD_PATH = "/card";

struct card_state {
    std::string mode;
    std::vector<char> held = std::vector<char>(CARD_SIZE, '\0');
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
    status->st_size = CARD_SIZE;
    return 0;
}

int open_card(const char* path, fuse_file_info* file) {
    if (std::strcmp(path, CARD_PATH) != 0) {
        return -ENOENT;
    }
    file->direct_io = 1;
    return 0;
}

// The bytes in [offset, offset + size) that lie on the card.
std::size_t within(std::size_t size, off_t offset) {
    return offset >= CARD_SIZE ? 0 : std::min(size, static_cast<std::size_t>(CARD_SIZE - offset));
}

int read_card(const char* /*path*/, char* bytes, std::size_t size, off_t offset,
              fuse_file_info* /*file*/) {
    const std::size_t count = within(size, offset);
    for (std::size_t at = 0; at < count; ++at) {
        const off_t where = offset + static_cast<off_t>(at);
        bytes[at] = card().held[cell(where)];
        if (card().mode == "flip" && where == FLIPPED_BYTE) {
            bytes[at] = static_cast<char>(~bytes[at]);
        }
    }
    return static_cast<int>(count);
}

int write_card(const char* /*path*/, const char* bytes, std::size_t size, off_t offset,
               fuse_file_info* /*file*/) {
    const std::size_t count = within(size, offset);
    for (std::size_t at = 0; card().mode != "drop" && at < count; ++at) {
        card().held[cell(offset + static_cast<off_t>(at))] = bytes[at];
    }
    return count == 0 && size > 0 ? -ENOSPC : static_cast<int>(count);
}

int list_root(const char* /*path*/, void* entries, fuse_fill_dir_t fill, off_t /*offset*/,
              fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/) {
    fill(entries, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(entries, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(entries, CARD_PATH + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::vector<std::string> modes = {"good", "flip", "drop", "wrap"};
    if (argc < 3 || argc > 4 || std::ranges::find(modes, argv[1]) == modes.end()) {
        (void)std::fprintf(stderr, "usage: %s good|flip|drop|wrap MOUNTPOINT [OLD]\n", argv[0]);
        return 2;
    }
    card().mode = argv[1];
    if (argc == 4) {
        std::FILE* old = std::fopen(argv[3], "rb");
        if (old == nullptr) {
            std::perror(argv[3]);
            return 1;
        }
        const bool read =
            std::ferror(old) == 0 && std::fread(card().held.data(), 1, card().held.size(), old) > 0;
        (void)std::fclose(old);
        if (!read) {
            std::perror(argv[3]);
            return 1;
        }
    }
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.open = open_card;
    operations.read = read_card;
    operations.write = write_card;
    operations.readdir = list_root;
    // Single-threaded, in the background once mounted.
    std::vector<char*> fuse_argv = {argv[0], const_cast<char*>("-s"), argv[2]};
    return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &operations, nullptr);
}

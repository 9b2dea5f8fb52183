// Every message the commands print when a run fails, each a format with
// one %s: the path, or for a usage line the command's name as invoked. A
// message can be made here and nowhere else, so that the list that the
// READMEs and man pages must document is this file.
#pragma once

namespace messages {

// Sizes are printed in MiB (and GiB, 1024 of them): the units cards and
// images are spoken of in.
inline constexpr double BYTES_PER_MIB = 1024.0 * 1024.0;

class message {
public:
    [[nodiscard]] constexpr const char* format() const { return format_; }

private:
    friend struct all;
    explicit constexpr message(const char* format) : format_(format) {}
    const char* format_;
};

struct all {
    // Both commands.
    static constexpr message CANT_OPEN{"can't open file: %s\n"};
    static constexpr message CANT_READ{"can't read file: %s\n"};
    static constexpr message CANT_WRITE{"can't write file: %s\n"};

    // sectorpack.
    static constexpr message PACK_USAGE{"usage: %s bin-file output\n"};
    static constexpr message ALREADY_AN_IMAGE{"input is already an image: %s\n"};
    static constexpr message NOT_A_RAW_BINARY{"input is not a raw binary: %s\n"};
    static constexpr message SAME_FILE{"input and output are the same file: %s\n"};
    static constexpr message TOO_LARGE{"file too large: %s\n"};
    static constexpr message DEVICE_IN_USE{"device is in use: %s\n"};
    static constexpr message DEVICE_TOO_SMALL{"device too small: %s\n"};
    static constexpr message DEVICE_READ_ONLY{"device is read-only: %s\n"};
    static constexpr message FIXED_DISK{"device is a fixed disk: %s\n"};
    static constexpr message DEVICE_IS_PARTITION{"device is a partition: %s\n"};
    static constexpr message DEVICE_DID_NOT_KEEP{"device did not keep the image: %s\n"};
    static constexpr message DEVICE_NAMED_TWICE{"device named twice: %s\n"};
    static constexpr message INTERRUPTED{"interrupted: %s\n"};
    static constexpr message NOT_WRITTEN{"not written: %s\n"};
    // A station's slot that holds a card when it starts, flashed only
    // once another is put in: no failure.
    static constexpr message CARD_ALREADY_IN{"card already in: %s\n"};

    // sectorinfo.
    static constexpr message CHECK_USAGE{"usage: %s image [bin-file]\n"};
    static constexpr message CHECK_USAGE_WITH_DEVICES{"usage: %s image [bin-file] | --devices\n"};
    static constexpr message NOT_AN_IMAGE{"not an image: %s\n"};
    static constexpr message UNFINISHED_IMAGE{"unfinished image: %s\n"};
    static constexpr message LENGTH_MISMATCH{"length does not match sector count: %s\n"};
    static constexpr message PAYLOAD_DIFFERS{"payload differs from %s\n"};
};

}  // namespace messages

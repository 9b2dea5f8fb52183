// The packer's rules for its outputs, above what the platform can tell and
// do: each refusal and its message decided here.
#include "output_rules.hpp"

#include <array>
#include <cerrno>

#include "platform.hpp"

namespace output_rules {

namespace {

using msg = messages::all;
using messages::reason;
using fact = messages::facts;

// The header is written last, so an output that cannot seek back (a pipe,
// a socket, a terminal) would hand on a whole image with the wrong header
// before failing: it is refused before a byte is written.
constexpr const message* CANNOT_SEEK_BACK = &msg::CANT_WRITE;

// What refuses a device that another program holds, said by where it is
// mounted where it is.
reason held_reason(std::uint64_t device_number) {
    std::array<char, reason::CAPACITY> point{};
    return platform::mount_point_of(device_number, point.data(), point.size())
               ? reason::of_fact(fact::MOUNTED_ON, point.data())
               : reason::of_fact(fact::HELD_EXCLUSIVELY);
}

// The refusal of what opening an output found, and why, into `*why`; null
// for what may be written.
const message* refusal_of(platform::output_open opened, std::uint64_t device_number, reason* why) {
    switch (opened) {
        case platform::output_open::file:
        case platform::output_open::device:
            return nullptr;
        case platform::output_open::fifo_or_socket:
            *why = reason::of_fact(fact::PIPE_CANNOT_SEEK);
            return CANNOT_SEEK_BACK;
        case platform::output_open::held_elsewhere:
            *why = held_reason(device_number);
            return &msg::DEVICE_IN_USE;
        case platform::output_open::failed:
            *why = reason::of_error(errno);
            break;
        case platform::output_open::swapped:
            *why = reason::of_fact(fact::SWAPPED);
            break;
        case platform::output_open::closed_stream:
            *why = reason::of_fact(fact::CLOSED_STREAM);
            break;
        case platform::output_open::made_meanwhile:
            *why = reason::of_error(EEXIST);
            break;
        case platform::output_open::among_devices:
            *why = reason::of_fact(fact::AMONG_DEVICES);
            break;
    }
    return &msg::CANT_OPEN;
}

// A read-only device would fail its writes; a partition is no place for an
// image, as a boot ROM reads the whole disk from its start; a disk that is
// no card may hold the running system; a device that another is built on
// would corrupt it. The first two are said whatever is asked.
const message* refusal_of(const platform::device_facts& device, bool any_device, reason* why) {
    if (device.is_read_only) {
        *why = reason::of_fact(fact::READ_ONLY);
        return &msg::DEVICE_READ_ONLY;
    }
    if (device.is_partition && !any_device) {
        *why = reason::of_fact(fact::PARTITION_OF, device.disk.data());
        return &msg::DEVICE_IS_PARTITION;
    }
    if (!device.is_card && !any_device) {
        *why = reason::of_fact(fact::NOT_A_CARD);
        return &msg::FIXED_DISK;
    }
    if (!device.is_stacked_on) {
        return nullptr;
    }
    *why = device.stacked_by[0] != '\0'
               ? reason::of_fact(fact::BUILT_ON_IT, device.stacked_by.data())
               : reason::of_fact(fact::MAY_BE_BUILT_ON);
    return &msg::DEVICE_IN_USE;
}

// Opens what `path` leads to as its look says, and gives what it found and
// the device it described; a path made meanwhile by another run is opened
// as the file it now is. A refusal decided by the look goes into
// `*refusal`, and why into `*why`.
platform::output_open open_as_looked_at(const char* path, bool any_device, std::FILE** file,
                                        std::uint64_t* device_number, const message** refusal,
                                        reason* why) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const platform::output_look look = platform::look_at_output(path);
        *device_number = look.device_number;
        switch (look.kind) {
            case platform::output_kind::missing:
                if (const platform::output_open made = platform::make_output_file(path, file);
                    made != platform::output_open::made_meanwhile) {
                    return made;
                }
                continue;
            case platform::output_kind::fifo:
                return platform::output_open::fifo_or_socket;  // never opened: it waits
            case platform::output_kind::socket:
                *refusal = &msg::CANT_OPEN;
                *why = reason::of_fact(fact::SOCKET);
                return platform::output_open::failed;
            case platform::output_kind::block_device:
                *refusal = refusal_of(look.device, any_device, why);
                return *refusal != nullptr
                           ? platform::output_open::failed
                           : platform::open_device_output(path, look.device_number, file);
            case platform::output_kind::undescribed_device:
                *refusal = &msg::CANT_OPEN;
                *why = reason::of_fact(fact::UNDESCRIBED);
                return platform::output_open::failed;
            case platform::output_kind::among_devices:
                return platform::output_open::among_devices;
            case platform::output_kind::existing:
                return platform::open_existing_output(path, file);
        }
    }
    return platform::output_open::made_meanwhile;
}

// Why an output that opened cannot seek back to its start: a pipe or a
// terminal cannot, and anything else failed to.
reason unseekable_reason(std::FILE* file, int error) {
    if (error != ESPIPE) {
        return reason::of_error(error);
    }
    return reason::of_fact(platform::is_terminal(file) ? fact::TERMINAL_CANNOT_SEEK
                                                       : fact::PIPE_CANNOT_SEEK);
}

}  // namespace

const message* open_output(const char* path, bool any_device, std::FILE** file, bool* is_device,
                           reason* why) {
    *file = nullptr;
    const message* look_refusal = nullptr;
    std::uint64_t device_number = 0;
    const platform::output_open opened =
        open_as_looked_at(path, any_device, file, &device_number, &look_refusal, why);
    if (look_refusal != nullptr) {
        return look_refusal;
    }
    if (const message* refusal = refusal_of(opened, device_number, why); refusal != nullptr) {
        return refusal;
    }
    (void)std::setvbuf(*file, nullptr, _IONBF, 0);
    *is_device = opened == platform::output_open::device;
    if (std::fseek(*file, 0, SEEK_SET) != 0) {
        *why = unseekable_reason(*file, errno);
        return CANNOT_SEEK_BACK;
    }
    return nullptr;
}

const message* refuse_named_twice(std::FILE* earlier, std::FILE* opened, const char* path) {
    const bool same = opened != nullptr ? platform::is_same_storage(earlier, opened)
                                        : platform::is_same_file(earlier, path);
    return same ? &msg::DEVICE_NAMED_TWICE : nullptr;
}

const message* check_output(std::FILE* input, std::FILE* output, reason* why) {
    if (platform::is_same_storage(input, output)) {
        *why = reason::of_fact(fact::SAME_STORAGE);
        return &msg::SAME_FILE;
    }
    switch (platform::backs_a_device(output)) {
        case platform::backing::none:
            break;
        case platform::backing::device:
            *why = reason::of_fact(fact::BACKS_A_LOOP);
            return &msg::DEVICE_IN_USE;
        case platform::backing::unknown:
            *why = reason::of_fact(fact::BACKING_UNKNOWN);
            return &msg::CANT_OPEN;
    }
    if (!platform::lock_to_write(output)) {
        *why = reason::of_fact(fact::LOCKED_ELSEWHERE);
        return &msg::CANT_OPEN;
    }
    if (!platform::can_empty(output)) {
        *why = reason::of_error(errno);
        return &msg::CANT_WRITE;
    }
    return nullptr;
}

}  // namespace output_rules

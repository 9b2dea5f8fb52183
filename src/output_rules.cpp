// The packer's rules for its outputs, above what the platform can tell and
// do: each refusal and its message decided here.
#include "output_rules.hpp"

#include "platform.hpp"

namespace output_rules {

namespace {

using msg = messages::all;

// The header is written last, so an output that cannot seek back (a pipe,
// a socket, a terminal) would hand on a whole image with the wrong header
// before failing: it is refused before a byte is written.
constexpr const message* CANNOT_SEEK_BACK = &msg::CANT_WRITE;

const message* refusal_of(platform::output_open opened) {
    switch (opened) {
        case platform::output_open::file:
        case platform::output_open::device:
            return nullptr;
        case platform::output_open::fifo_or_socket:
            return CANNOT_SEEK_BACK;
        case platform::output_open::held_elsewhere:
            return &msg::DEVICE_IN_USE;
        case platform::output_open::failed:
        case platform::output_open::other_kind:
        case platform::output_open::made_meanwhile:
        case platform::output_open::among_devices:
            break;
    }
    return &msg::CANT_OPEN;
}

// A read-only device would fail its writes; a partition is no place for an
// image, as a boot ROM reads the whole disk from its start; a disk that is
// no card may hold the running system; a device that another is built on
// would corrupt it. The first two are said whatever is asked.
const message* refusal_of(const platform::device_facts& device, bool any_device) {
    if (device.is_read_only) {
        return &msg::DEVICE_READ_ONLY;
    }
    if (device.is_partition && !any_device) {
        return &msg::DEVICE_IS_PARTITION;
    }
    if (!device.is_card && !any_device) {
        return &msg::FIXED_DISK;
    }
    return device.is_stacked_on ? &msg::DEVICE_IN_USE : nullptr;
}

// Opens what `path` leads to as its look says; a path made meanwhile by
// another run is opened as the file it now is.
platform::output_open open_as_looked_at(const char* path, bool any_device, std::FILE** file,
                                        const message** refusal) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const platform::output_look look = platform::look_at_output(path);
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
                return platform::output_open::failed;
            case platform::output_kind::block_device:
                *refusal = refusal_of(look.device, any_device);
                return *refusal != nullptr
                           ? platform::output_open::failed
                           : platform::open_device_output(path, look.device_number, file);
            case platform::output_kind::undescribed_device:
            case platform::output_kind::among_devices:
                return platform::output_open::failed;
            case platform::output_kind::existing:
                return platform::open_existing_output(path, file);
        }
    }
    return platform::output_open::failed;
}

}  // namespace

const message* open_output(const char* path, bool any_device, std::FILE** file, bool* is_device) {
    *file = nullptr;
    const message* device_refusal = nullptr;
    const platform::output_open opened = open_as_looked_at(path, any_device, file, &device_refusal);
    if (device_refusal != nullptr) {
        return device_refusal;
    }
    if (const message* refusal = refusal_of(opened); refusal != nullptr) {
        return refusal;
    }
    (void)std::setvbuf(*file, nullptr, _IONBF, 0);
    *is_device = opened == platform::output_open::device;
    return std::fseek(*file, 0, SEEK_SET) == 0 ? nullptr : CANNOT_SEEK_BACK;
}

const message* refuse_named_twice(std::FILE* earlier, std::FILE* opened, const char* path) {
    const bool same = opened != nullptr ? platform::is_same_storage(earlier, opened)
                                        : platform::is_same_file(earlier, path);
    return same ? &msg::DEVICE_NAMED_TWICE : nullptr;
}

const message* check_output(std::FILE* input, std::FILE* output) {
    if (platform::is_same_storage(input, output)) {
        return &msg::SAME_FILE;
    }
    switch (platform::backs_a_device(output)) {
        case platform::backing::none:
            break;
        case platform::backing::device:
            return &msg::DEVICE_IN_USE;
        case platform::backing::unknown:
            return &msg::CANT_OPEN;
    }
    if (!platform::lock_to_write(output)) {
        return &msg::CANT_OPEN;
    }
    return platform::can_empty(output) ? nullptr : &msg::CANT_WRITE;
}

}  // namespace output_rules

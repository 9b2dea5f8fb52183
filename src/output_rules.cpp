// The packer's rules for its output, above what the platform can tell and
// do.
#include "output_rules.hpp"

#include "platform.hpp"

namespace output_rules {

namespace {

outcome outcome_of(platform::output_open opened) {
    switch (opened) {
        case platform::output_open::opened_file:
            return outcome::opened_file;
        case platform::output_open::opened_device:
            return outcome::opened_device;
        case platform::output_open::cannot_seek:
            return outcome::cannot_seek;
        case platform::output_open::device_in_use:
            return outcome::device_in_use;
        case platform::output_open::cannot_open:
        case platform::output_open::made_meanwhile:
        case platform::output_open::among_devices:
            break;
    }
    return outcome::cannot_open;
}

// A read-only device would fail its writes; a partition is no place for an
// image, as a boot ROM reads the whole disk from its start; a disk that is
// no card may hold the running system; a device that another is built on
// would corrupt it. The first two are said whatever is asked.
outcome refusal_of(const platform::device_facts& device, bool any_device) {
    if (device.is_read_only) {
        return outcome::device_read_only;
    }
    if (device.is_partition && !any_device) {
        return outcome::partition;
    }
    if (!device.is_card && !any_device) {
        return outcome::fixed_disk;
    }
    return device.is_stacked_on ? outcome::device_in_use : outcome::opened_device;
}

}  // namespace

outcome open_output(const char* path, bool any_device, std::FILE** file) {
    *file = nullptr;
    // A path made meanwhile by another run is opened as the file it now is.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const platform::output_look look = platform::look_at_output(path);
        switch (look.kind) {
            case platform::output_kind::missing:
                if (const platform::output_open made = platform::make_output_file(path, file);
                    made != platform::output_open::made_meanwhile) {
                    return outcome_of(made);
                }
                continue;
            case platform::output_kind::fifo_or_socket:
                return outcome::cannot_seek;
            case platform::output_kind::block_device:
                if (const outcome refusal = refusal_of(look.device, any_device);
                    refusal != outcome::opened_device) {
                    return refusal;
                }
                return outcome_of(platform::open_device_output(path, look.device_number, file));
            case platform::output_kind::undescribed_device:
            case platform::output_kind::among_devices:
                return outcome::cannot_open;
            case platform::output_kind::existing:
                return outcome_of(platform::open_existing_output(path, file));
        }
    }
    return outcome::cannot_open;
}

}  // namespace output_rules

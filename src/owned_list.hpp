// A run's list of things (its outputs, a station's slots), in memory of its
// own that nothing but the C library gives: a run that cannot have it says
// so, where an allocation that throws would end it unheard.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace command_support {

template <typename item>
class owned_list {
public:
    // `count` items, each made as `item{}` makes it; none when there is no room.
    explicit owned_list(int count)
        : items_(static_cast<item*>(std::calloc(static_cast<std::size_t>(count), sizeof(item)))),
          count_(items_ != nullptr ? count : 0) {
        for (int each = 0; each < count_; ++each) {
            new (&items_[each]) item{};
        }
    }
    ~owned_list() {
        for (int each = 0; each < count_; ++each) {
            items_[each].~item();
        }
        std::free(items_);
    }
    owned_list(const owned_list&) = delete;
    owned_list& operator=(const owned_list&) = delete;
    owned_list(owned_list&&) = delete;
    owned_list& operator=(owned_list&&) = delete;

    [[nodiscard]] bool made() const { return items_ != nullptr; }
    [[nodiscard]] int count() const { return count_; }
    item& operator[](int at) { return items_[at]; }
    const item& operator[](int at) const { return items_[at]; }

private:
    item* items_;
    int count_;
};

}  // namespace command_support

// A growable list of values that may own Python references.
//
// std::vector's destructor and clear() are noexcept: a `ref` dropped there
// that frees its object may run Python code, which may end the thread with a
// forced unwind, and a forced unwind leaving a noexcept frame is
// std::terminate. This list drops its items itself, last first, each in a
// frame of ours that lets the unwind through; the vector underneath only
// ever destroys items that were moved from.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "support/noncopyable.hpp"

namespace ombrel {

template <class T>
class owning_list : noncopyable {
public:
    owning_list() = default;
    ~owning_list() noexcept(false) { clear(); }

    void push_back(T&& item) { items_.push_back(std::move(item)); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        return items_.emplace_back(std::forward<Args>(args)...);
    }

    // Drops every item, last first. An item's drop that ends the thread
    // leaves the items before it in place (and the list consistent).
    void clear() noexcept(false) {
        while (!items_.empty()) pop_back();
    }
    // Drops the last item in this frame, not in the vector's.
    void pop_back() noexcept(false) {
        T last = std::move(items_.back());
        items_.pop_back();
    }
    // Drops the item at `index`; the later ones move up.
    void erase(std::size_t index) noexcept(false) {
        T gone = std::move(items_[index]);
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    }

    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
    T& operator[](std::size_t index) noexcept { return items_[index]; }
    const T& operator[](std::size_t index) const noexcept { return items_[index]; }
    auto begin() noexcept { return items_.begin(); }
    auto end() noexcept { return items_.end(); }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

private:
    std::vector<T> items_;
};

}  // namespace ombrel

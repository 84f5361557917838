// A first-in first-out queue that worker threads push to and the UI thread drains without
// waiting. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace brightwick::gui {

template <typename T>
class ThreadSafeQueue {
public:
    void push(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }

    // The oldest item, or nothing when the queue is empty.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace brightwick::gui

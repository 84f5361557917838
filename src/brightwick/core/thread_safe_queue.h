// A first-in first-out queue between threads: producers push, a consumer takes items either
// without waiting (try_pop, for a UI thread that polls) or waiting until one arrives or the
// queue is closed (pop, for a consumer thread). Unbounded. Thread-safe. A producer can also wait
// until a waiting consumer has taken everything (wait_drained).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace brightwick {

template <typename T>
class ThreadSafeQueue {
public:
    void push(T item) {
        {
            std::lock_guard lock(_mutex);
            _items.push_back(std::move(item));
        }
        _ready.notify_one();
    }

    // No item follows: a waiting pop() returns once the items before it are taken.
    void close() {
        {
            std::lock_guard lock(_mutex);
            _closed = true;
        }
        _ready.notify_all();
        _drained.notify_all();
    }

    // The oldest item, or nothing when the queue is empty. Never waits.
    std::optional<T> try_pop() {
        std::lock_guard lock(_mutex);
        return take();
    }

    // The oldest item, waiting for one; nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(_mutex);
        if (_items.empty() && !_closed) {
            ++_waiting;
            _drained.notify_all();
            _ready.wait(lock, [&] { return !_items.empty() || _closed; });
            --_waiting;
        }
        return take();
    }

    // Waits until the queue is empty and its consumer waits in pop() for the next item, so it is
    // done with what it took; or until the queue is closed; at most `limit`. True unless the time
    // ran out.
    template <typename Rep, typename Period>
    bool wait_drained(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(_mutex);
        return _drained.wait_for(lock, limit, [&] { return (_items.empty() && _waiting > 0) || _closed; });
    }

    bool empty() const {
        std::lock_guard lock(_mutex);
        return _items.empty();
    }

private:
    std::optional<T> take() {
        if (_items.empty()) return std::nullopt;
        T item = std::move(_items.front());
        _items.pop_front();
        return item;
    }

    mutable std::mutex _mutex;
    std::condition_variable _ready;
    std::condition_variable _drained;
    int _waiting = 0;  // consumers waiting in pop()
    std::deque<T> _items;
    bool _closed = false;
};

}  // namespace brightwick

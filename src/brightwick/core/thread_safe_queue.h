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
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // No item follows: a waiting pop() returns once the items before it are taken.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        drained_.notify_all();
    }

    // The oldest item, or nothing when the queue is empty. Never waits.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take();
    }

    // The oldest item, waiting for one; nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        if (items_.empty() && !closed_) {
            ++waiting_;
            drained_.notify_all();
            ready_.wait(lock, [&] { return !items_.empty() || closed_; });
            --waiting_;
        }
        return take();
    }

    // Waits until the queue is empty and its consumer waits in pop() for the next item, so it is
    // done with what it took; or until the queue is closed; at most `limit`. True unless the time
    // ran out.
    template <typename Rep, typename Period>
    bool wait_drained(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(mutex_);
        return drained_.wait_for(lock, limit, [&] { return (items_.empty() && waiting_ > 0) || closed_; });
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

private:
    std::optional<T> take() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable drained_;
    int waiting_ = 0;  // consumers waiting in pop()
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace brightwick

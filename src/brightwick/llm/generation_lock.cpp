#include "brightwick/llm/generation_lock.h"

#include <utility>

namespace brightwick::llm {

GenerationLock::Guard::Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

GenerationLock::Guard& GenerationLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

GenerationLock::Guard::~Guard() { release(); }

void GenerationLock::Guard::release() noexcept {
    if (auto* lock = std::exchange(lock_, nullptr)) lock->release();
}

GenerationLock::Guard GenerationLock::acquire() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    return Guard(this);
}

void GenerationLock::release() noexcept {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
    }
    // Every waiter checks whether the new turn is its own; only one of them finds it is.
    turn_.notify_all();
}

std::size_t GenerationLock::waiting() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t queued = next_ticket_ - serving_;  // holder included
    return queued > 0 ? static_cast<std::size_t>(queued - 1) : 0;
}

GenerationLock& _get_lock() {
    static GenerationLock lock;
    return lock;
}

}  // namespace brightwick::llm

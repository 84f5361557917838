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

GenerationLock::Ticket::Ticket(Ticket&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), number_(other.number_) {}

GenerationLock::Ticket& GenerationLock::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        if (lock_) lock_->give_up(number_);
        lock_ = std::exchange(other.lock_, nullptr);
        number_ = other.number_;
    }
    return *this;
}

GenerationLock::Ticket::~Ticket() {
    if (lock_) lock_->give_up(number_);
}

GenerationLock::Guard GenerationLock::acquire() { return acquire(reserve()); }

GenerationLock::Ticket GenerationLock::reserve() {
    std::lock_guard lock(mutex_);
    return Ticket(this, next_ticket_++);
}

GenerationLock::Guard GenerationLock::acquire(Ticket ticket) {
    std::unique_lock lock(mutex_);
    const std::uint64_t number = ticket.number_;
    ticket.lock_ = nullptr;  // used, not given up
    turn_.wait(lock, [&] { return serving_ == number; });
    return Guard(this);
}

void GenerationLock::skip_given_up() {
    while (given_up_.erase(serving_) > 0) ++serving_;
}

void GenerationLock::give_up(std::uint64_t number) noexcept {
    {
        std::lock_guard lock(mutex_);
        given_up_.insert(number);
        skip_given_up();
    }
    turn_.notify_all();
}

void GenerationLock::release() noexcept {
    {
        std::lock_guard lock(mutex_);
        ++serving_;
        skip_given_up();
    }
    // Every waiter checks whether the new turn is its own; only one of them finds it is.
    turn_.notify_all();
}

std::size_t GenerationLock::waiting() const {
    std::lock_guard lock(mutex_);
    const std::uint64_t queued = next_ticket_ - serving_ - given_up_.size();  // holder included
    return queued > 0 ? static_cast<std::size_t>(queued - 1) : 0;
}

GenerationLock& _get_lock() {
    static GenerationLock lock;
    return lock;
}

}  // namespace brightwick::llm

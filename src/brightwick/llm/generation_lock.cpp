/*
 * Hands out numbered turns: reserve() gives the next number, acquire() sleeps until _serving
 * reaches it, and releasing the guard moves _serving on by one. A ticket destroyed unused leaves
 * its number in _given_up, so the turn passes over it instead of stalling there. _mutex guards
 * both counters and the set.
 */
#include "brightwick/llm/generation_lock.h"

#include <utility>

namespace brightwick::llm {

GenerationLock::Guard::Guard(Guard&& other) noexcept : _lock(std::exchange(other._lock, nullptr)) {}

GenerationLock::Guard& GenerationLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The turn held so far must end first, or the queue behind it would wait forever.
        release();
        _lock = std::exchange(other._lock, nullptr);
    }
    return *this;
}

GenerationLock::Guard::~Guard() { release(); }

void GenerationLock::Guard::release() noexcept {
    if (auto* lock = std::exchange(_lock, nullptr)) lock->release();
}

GenerationLock::Ticket::Ticket(Ticket&& other) noexcept
    : _lock(std::exchange(other._lock, nullptr)), _number(other._number) {}

GenerationLock::Ticket& GenerationLock::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        if (_lock) _lock->give_up(_number);
        _lock = std::exchange(other._lock, nullptr);
        _number = other._number;
    }
    return *this;
}

GenerationLock::Ticket::~Ticket() {
    if (_lock) _lock->give_up(_number);
}

GenerationLock::Guard GenerationLock::acquire() { return acquire(reserve()); }

GenerationLock::Ticket GenerationLock::reserve() {
    std::lock_guard lock(_mutex);
    return Ticket(this, _next_ticket++);
}

GenerationLock::Guard GenerationLock::acquire(Ticket ticket) {
    std::unique_lock lock(_mutex);
    const std::uint64_t number = ticket._number;
    // Otherwise the parameter's destructor would give up the number being served and let the next
    // caller in beside this guard.
    ticket._lock = nullptr;  // used, not given up
    _turn.wait(lock, [&] { return _serving == number; });
    return Guard(this);
}

// With _serving at 4 and {4, 5, 7} given up, this stops at 6 and leaves 7 for later.
void GenerationLock::skip_given_up() {
    while (_given_up.erase(_serving) > 0) ++_serving;
}

void GenerationLock::give_up(std::uint64_t number) noexcept {
    {
        std::lock_guard lock(_mutex);
        _given_up.insert(number);
        skip_given_up();
    }
    _turn.notify_all();
}

void GenerationLock::release() noexcept {
    {
        std::lock_guard lock(_mutex);
        ++_serving;
        skip_given_up();
    }
    // Every waiter checks whether the new turn is its own; only one of them finds it is.
    _turn.notify_all();
}

std::size_t GenerationLock::waiting() const {
    std::lock_guard lock(_mutex);
    // Next ticket 5, serving 2 and ticket 3 given up make 2 queued, so 1 waits.
    const std::uint64_t queued = _next_ticket - _serving - _given_up.size();  // holder included
    return queued > 0 ? static_cast<std::size_t>(queued - 1) : 0;
}

GenerationLock& _get_lock() {
    static GenerationLock lock;
    return lock;
}

}  // namespace brightwick::llm

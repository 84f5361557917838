/*
 * Keeps one running sum of reserved bytes under a mutex: reserve() blocks until its share fits,
 * and the Reservation's destructor hands the share back through release(), which wakes the
 * waiters.
 */
#include "brightwick/attachments/decode_budget.h"

#include <algorithm>
#include <chrono>

namespace brightwick::attachments {

DecodeBudget::Reservation DecodeBudget::reserve(std::uint64_t bytes, const StopCheck& stop) {
    // Uncapped, a request above the total could never fit and the loop below would not end.
    bytes = std::min(bytes, _total);
    std::unique_lock lock(_mutex);
    // The stop check is asked now and then while waiting, outside the lock's hold on others.
    while (_used + bytes > _total) {
        _freed.wait_for(lock, std::chrono::milliseconds(50));
        if (_used + bytes <= _total) break;
        lock.unlock();
        throw_if_stopped(stop);
        lock.lock();
    }
    _used += bytes;
    return Reservation(*this, bytes);
}

std::uint64_t DecodeBudget::in_use() const {
    std::lock_guard lock(_mutex);
    return _used;
}

void DecodeBudget::release(std::uint64_t bytes) {
    {
        std::lock_guard lock(_mutex);
        _used -= bytes;
    }
    _freed.notify_all();
}

DecodeBudget& decode_budget() {
    static DecodeBudget budget(kDecodeBudgetBytes);
    return budget;
}

}  // namespace brightwick::attachments

// The memory that decoding images may take at one time, shared by every extraction of the process:
// a large image or page render reserves what its decoding needs before it starts and gives it back
// when done, so that several requests at once wait for one another instead of taking all memory
// together. Thread-safe.
#pragma once

#include "brightwick/attachments/stop.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brightwick::attachments {

// What all decodings together may hold: a few of the largest images at once.
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{1} << 30;

class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t total) : _total(total) {}
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // Bytes held until it goes out of scope.
    class Reservation {
    public:
        Reservation(DecodeBudget& budget, std::uint64_t bytes) : _budget(&budget), _bytes(bytes) {}
        Reservation(Reservation&& other) noexcept : _budget(other._budget), _bytes(other._bytes) { other._budget = nullptr; }
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation() {
            if (_budget) _budget->release(_bytes);
        }
        std::uint64_t bytes() const { return _bytes; }

    private:
        DecodeBudget* _budget;
        std::uint64_t _bytes;
    };

    // Waits until `bytes` are free and takes them; a request above the whole budget takes all of
    // it (it then runs alone). Throws ExtractionStopped when `stop` says so while waiting.
    Reservation reserve(std::uint64_t bytes, const StopCheck& stop = {});

    std::uint64_t in_use() const;

private:
    void release(std::uint64_t bytes);

    const std::uint64_t _total;
    mutable std::mutex _mutex;
    std::condition_variable _freed;
    std::uint64_t _used = 0;
};

// The process's budget, of kDecodeBudgetBytes.
DecodeBudget& decode_budget();

}  // namespace brightwick::attachments

// The generation lock: one generation at a time uses the model, across every endpoint and every
// manager of the process, and the requests that wait for it are served in the order in which they
// asked. A plain mutex gives no such promise, so this is a ticket lock.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace brightwick::llm {

class GenerationLock {
public:
    // Ownership of the lock. Movable, so a streamed generation can carry it from the request that
    // took it to the moment its producer has let go of the model. Releases on destruction.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        // Releases now; does nothing when nothing is held.
        void release() noexcept;
        bool owns() const noexcept { return lock_ != nullptr; }

    private:
        friend class GenerationLock;
        explicit Guard(GenerationLock* lock) : lock_(lock) {}
        GenerationLock* lock_ = nullptr;
    };

    GenerationLock() = default;
    GenerationLock(const GenerationLock&) = delete;
    GenerationLock& operator=(const GenerationLock&) = delete;

    // Blocks until every caller that asked earlier has had its turn and released.
    [[nodiscard]] Guard acquire();

    // How many callers are queued behind the current holder.
    std::size_t waiting() const;

private:
    void release() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;  // handed to the next caller of acquire()
    std::uint64_t serving_ = 0;      // the ticket whose turn it is
};

// The process-wide generation lock, created on first use.
GenerationLock& _get_lock();

}  // namespace brightwick::llm

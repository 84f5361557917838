// The generation lock: one generation at a time uses the model, across every endpoint and every
// manager of the process, and the requests that wait for it are served in the order in which they
// asked. A plain mutex gives no such promise, so this is a ticket lock.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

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
        bool owns() const noexcept { return _lock != nullptr; }

    private:
        friend class GenerationLock;
        explicit Guard(GenerationLock* lock) : _lock(lock) {}
        GenerationLock* _lock = nullptr;
    };

    // A place in the queue, taken when a request arrives and turned into the lock later (after the
    // request has been prepared), so the order of arrival is the order of service. A ticket given
    // up unused (destroyed) lets the next one have its turn. Movable.
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket();

    private:
        friend class GenerationLock;
        Ticket(GenerationLock* lock, std::uint64_t number) : _lock(lock), _number(number) {}
        GenerationLock* _lock = nullptr;
        std::uint64_t _number = 0;
    };

    GenerationLock() = default;
    GenerationLock(const GenerationLock&) = delete;
    GenerationLock& operator=(const GenerationLock&) = delete;

    // Blocks until every caller that asked earlier has had its turn and released.
    [[nodiscard]] Guard acquire();

    // Takes a place in the queue now, without waiting.
    [[nodiscard]] Ticket reserve();
    // Blocks until the ticket's turn has come: every ticket taken before it has been served or
    // given up.
    [[nodiscard]] Guard acquire(Ticket ticket);

    // How many callers are queued behind the current holder.
    std::size_t waiting() const;

private:
    void release() noexcept;
    void give_up(std::uint64_t number) noexcept;
    void skip_given_up();  // under _mutex

    mutable std::mutex _mutex;
    std::condition_variable _turn;
    std::uint64_t _next_ticket = 0;  // handed to the next caller of acquire()
    std::uint64_t _serving = 0;      // the ticket whose turn it is
    std::set<std::uint64_t> _given_up;  // tickets destroyed unused, not reached yet
};

// The process-wide generation lock, created on first use.
GenerationLock& _get_lock();

}  // namespace brightwick::llm

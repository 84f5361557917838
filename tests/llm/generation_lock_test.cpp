// The generation lock serves waiters in the order in which they asked.
#include "brightwick/llm/generation_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using brightwick::llm::GenerationLock;

void wait_for_waiters(const GenerationLock& lock, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lock.waiting() < n) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiters never queued";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(GenerationLock, ServesWaitersFirstComeFirstServed) {
    GenerationLock lock;
    auto held = lock.acquire();
    EXPECT_EQ(lock.waiting(), 0u);

    constexpr int kWaiters = 8;
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            auto guard = lock.acquire();
            std::lock_guard g(order_mutex);
            order.push_back(i);
        });
        // Each waiter has taken its place before the next one comes.
        wait_for_waiters(lock, static_cast<std::size_t>(i + 1));
    }
    held.release();
    for (auto& t : threads) t.join();

    std::vector<int> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(GenerationLock, GuardReleasesOnceAndMovesOwnership) {
    GenerationLock lock;
    GenerationLock::Guard outer;
    EXPECT_FALSE(outer.owns());
    {
        auto inner = lock.acquire();
        EXPECT_TRUE(inner.owns());
        outer = std::move(inner);
        EXPECT_FALSE(inner.owns());
    }  // the moved-from guard releases nothing
    std::thread waiter([&] { auto g = lock.acquire(); });
    wait_for_waiters(lock, 1);
    outer.release();
    outer.release();  // a second release must not hand out a turn twice
    waiter.join();

    // Had the turn counter moved twice, the count would have wrapped and the next acquire would
    // wait for ever.
    ASSERT_EQ(lock.waiting(), 0u);
    auto again = lock.acquire();
    EXPECT_TRUE(again.owns());
}

// A ticket taken at arrival keeps its place while its request is prepared; one given up lets the
// next in line go on.
TEST(GenerationLock, TicketsKeepArrivalOrderAndGivenUpOnesAreSkipped) {
    GenerationLock lock;
    auto held = lock.acquire();
    auto first = lock.reserve();
    auto second = lock.reserve();
    std::optional<GenerationLock::Ticket> third(lock.reserve());

    std::mutex order_mutex;
    std::vector<int> order;
    // The second asks for its turn before the first does, yet is served after it.
    std::thread later([&] {
        auto guard = lock.acquire(std::move(second));
        std::lock_guard g(order_mutex);
        order.push_back(2);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread earlier([&] {
        auto guard = lock.acquire(std::move(first));
        std::lock_guard g(order_mutex);
        order.push_back(1);
    });
    third.reset();  // given up before its turn: never blocks anyone
    held.release();
    earlier.join();
    later.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // Nothing is left waiting, and a new caller gets the lock at once.
    EXPECT_EQ(lock.waiting(), 0u);
    auto next = lock.acquire();
    EXPECT_TRUE(next.owns());
}

}  // namespace

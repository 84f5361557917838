// The generation lock serves waiters in the order in which they asked.
#include "brightwick/llm/generation_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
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

}  // namespace

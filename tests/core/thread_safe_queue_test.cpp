#include "brightwick/core/thread_safe_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using brightwick::ThreadSafeQueue;
using namespace std::chrono_literals;

// A producer thread's items arrive in order at a consumer that waits, and the consumer sees the
// end only after the last item, however the two threads interleave.
TEST(ThreadSafeQueue, WaitingConsumerGetsEveryItemInOrderThenTheEnd) {
    ThreadSafeQueue<std::string> queue;
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) queue.push(std::to_string(i));
        queue.close();
    });
    std::vector<std::string> got;
    while (auto item = queue.pop()) got.push_back(std::move(*item));
    producer.join();
    ASSERT_EQ(got.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(got[i], std::to_string(i));
    EXPECT_FALSE(queue.pop().has_value());  // closed and empty: no wait
}

TEST(ThreadSafeQueue, TryPopNeverWaits) {
    ThreadSafeQueue<int> queue;
    EXPECT_FALSE(queue.try_pop().has_value());
    EXPECT_TRUE(queue.empty());
    queue.push(1);
    queue.push(2);
    EXPECT_FALSE(queue.empty());
    EXPECT_EQ(queue.try_pop(), 1);
    queue.close();
    // Items pushed before the close are still handed out.
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_FALSE(queue.try_pop().has_value());
}

// wait_drained returns once the consumer has taken the items and come back for more (it is done
// with them), not merely once the queue is empty; without a consumer it gives up after its limit,
// and a closed queue has nothing to wait for.
TEST(ThreadSafeQueue, WaitDrainedWaitsUntilTheConsumerIsDoneWithWhatItTook) {
    ThreadSafeQueue<int> queue;
    std::atomic<int> handled{0};
    std::thread consumer([&] {
        while (auto item = queue.pop()) {
            std::this_thread::sleep_for(20ms);  // passing the item on takes a while
            handled = *item;
        }
    });
    for (int i = 1; i <= 4; ++i) {
        queue.push(i);
        // Every other time the consumer has taken the item already when the wait begins.
        if (i % 2 == 0) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(queue.wait_drained(10s));
        EXPECT_EQ(handled.load(), i);
    }
    queue.close();
    consumer.join();

    ThreadSafeQueue<int> unread;
    unread.push(1);
    EXPECT_FALSE(unread.wait_drained(30ms));
    unread.close();
    EXPECT_TRUE(unread.wait_drained(10s));
}

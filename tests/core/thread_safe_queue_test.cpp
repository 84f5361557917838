#include "brightwick/core/thread_safe_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using brightwick::ThreadSafeQueue;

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

#include "RecyclingQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Buffer {
    std::string bytes;
    void Reset() { bytes.clear(); }
    std::size_t KeptBytes() const { return bytes.capacity(); }
};

using Queue = Torvin::RecyclingQueue<Buffer>;

Queue::Slot Filled(Queue& queue, std::string bytes) {
    Queue::Slot slot = queue.Acquire();
    slot.front().bytes = std::move(bytes);
    return slot;
}

std::string PopBytes(Queue& queue) {
    Queue::Slot slot;
    EXPECT_TRUE(queue.Pop(slot));
    return slot.empty() ? "<none>" : slot.front().bytes;
}

TEST(RecyclingQueueTest, KeepsOrderAndPutsARequeuedItemFirst) {
    Queue queue(1 << 20);
    queue.Push(Filled(queue, "b"));
    queue.Push(Filled(queue, "c"));
    queue.PushFront(Filled(queue, "a"));
    EXPECT_EQ(PopBytes(queue), "a");
    EXPECT_EQ(PopBytes(queue), "b");
    EXPECT_EQ(PopBytes(queue), "c");
}

TEST(RecyclingQueueTest, ARecycledSlotComesBackEmptyWithItsBuffer) {
    Queue queue(1 << 20);
    queue.Push(Filled(queue, std::string(4096, 'x')));
    Queue::Slot slot;
    ASSERT_TRUE(queue.Pop(slot));
    const char* buffer = slot.front().bytes.data();
    queue.Recycle(std::move(slot));

    Queue::Slot again = queue.Acquire();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again.front().bytes.empty());
    EXPECT_EQ(again.front().bytes.data(), buffer);
    EXPECT_GE(again.front().bytes.capacity(), 4096u);
}

TEST(RecyclingQueueTest, SparesStayWithinTheirBound) {
    // Room for two spares of 1000 bytes, not three; and never for one larger than the bound.
    Queue queue(2 * (1000 + sizeof(Buffer) + 4 * sizeof(void*)) + 100);
    std::vector<Queue::Slot> given;
    for (int i = 0; i < 3; ++i) {
        given.push_back(queue.Acquire());
        given.back().front().bytes.reserve(1000);
    }
    for (Queue::Slot& slot : given) {
        queue.Recycle(std::move(slot));
    }
    // A spare keeps its capacity; a fresh slot has none, so the count of reused ones shows.
    std::vector<Queue::Slot> taken;
    std::size_t reused = 0;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(queue.Acquire());
        reused += taken.back().front().bytes.capacity() >= 1000 ? 1 : 0;
    }
    EXPECT_EQ(reused, 2u);

    Queue::Slot large = queue.Acquire();
    large.front().bytes.reserve(10000);
    queue.Recycle(std::move(large));
    EXPECT_LT(queue.Acquire().front().bytes.capacity(), 10000u);
}

TEST(RecyclingQueueTest, AWaitingConsumerIsWokenByEachPush) {
    // The producer pauses now and then, so that the consumer parks between items and later
    // pushes find it waiting; a push that failed to wake it would leave the join hanging.
    constexpr int kItems = 200;
    Queue queue(1 << 20);
    std::vector<std::string> received;
    std::thread consumer([&] {
        for (int i = 0; i < kItems; ++i) {
            Queue::Slot slot;
            ASSERT_TRUE(queue.Pop(slot));
            received.push_back(slot.front().bytes);
            queue.Recycle(std::move(slot));
        }
    });
    for (int i = 0; i < kItems; ++i) {
        queue.Push(Filled(queue, std::to_string(i)));
        if (i % 20 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    consumer.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) {
        EXPECT_EQ(received[i], std::to_string(i));
    }
}

TEST(RecyclingQueueTest, AnExchangeLosesNothingWhetherItsConsumersSpinOrPark) {
    // Two queues carry a counter back and forth, each consumer expecting its next item soon.
    // Most answers come at once, so the consumers spin; every tenth comes after a pause longer
    // than the spin, so they miss, park and are woken; a close comes while one of them spins.
    constexpr int kExchanges = 400;
    Queue requests(1 << 20);
    Queue replies(1 << 20);
    std::thread server([&] {
        Queue::Slot slot;
        while (requests.Pop(slot, /*soon=*/true)) {
            const int value = std::stoi(slot.front().bytes);
            requests.Recycle(std::move(slot));
            if (value % 10 == 0) {
                std::this_thread::sleep_for(2 * Queue::kSpinBeforePark);
            }
            replies.Push(Filled(replies, std::to_string(value + 1)));
            slot = Queue::Slot{};
        }
    });
    int expected = 0;
    for (int i = 0; i < kExchanges; ++i) {
        requests.Push(Filled(requests, std::to_string(expected)));
        Queue::Slot slot;
        ASSERT_TRUE(replies.Pop(slot, /*soon=*/true));
        ASSERT_EQ(slot.front().bytes, std::to_string(expected + 1));
        expected += 1;
        replies.Recycle(std::move(slot));
    }
    requests.Close();
    server.join();
}

TEST(RecyclingQueueTest, CloseEndsAWaitingPop) {
    Queue queue(1 << 20);
    std::thread consumer([&] {
        Queue::Slot slot;
        EXPECT_FALSE(queue.Pop(slot));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Close();
    consumer.join();
}

TEST(RecyclingQueueTest, PopReturnsFalseOnceClosedAndAgainTakesItemsAfterOpen) {
    Queue queue(1 << 20);
    queue.Push(Filled(queue, "kept"));
    EXPECT_TRUE(queue.Close());
    EXPECT_FALSE(queue.Close());
    Queue::Slot slot;
    EXPECT_FALSE(queue.Pop(slot));
    queue.Open();
    EXPECT_EQ(PopBytes(queue), "kept");
}

}  // namespace

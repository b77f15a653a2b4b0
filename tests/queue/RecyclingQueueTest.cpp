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

std::vector<std::string> PopAllBytes(Queue& queue) {
    Queue::Slot batch;
    EXPECT_TRUE(queue.PopAll(batch));
    std::vector<std::string> bytes;
    for (const Buffer& item : batch) {
        bytes.push_back(item.bytes);
    }
    return bytes;
}

using Texts = std::vector<std::string>;

TEST(RecyclingQueueTest, KeepsOrderAndPutsARequeuedBatchFirst) {
    Queue queue(1 << 20);
    queue.Push(Filled(queue, "b"));
    queue.Push(Filled(queue, "c"));
    queue.PushFront(Filled(queue, "a"));
    EXPECT_EQ(PopAllBytes(queue), (Texts{"a", "b", "c"}));

    // A consumer that puts back what it did not finish keeps it before what came meanwhile.
    queue.Push(Filled(queue, "d"));
    queue.Push(Filled(queue, "e"));
    Queue::Slot batch;
    ASSERT_TRUE(queue.PopAll(batch));
    queue.Push(Filled(queue, "f"));
    queue.PushFront(std::move(batch));
    EXPECT_EQ(PopAllBytes(queue), (Texts{"d", "e", "f"}));
}

TEST(RecyclingQueueTest, ARecycledSlotComesBackEmptyWithItsBuffer) {
    Queue queue(1 << 20);
    queue.Push(Filled(queue, std::string(4096, 'x')));
    Queue::Slot slot;
    ASSERT_TRUE(queue.PopAll(slot));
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
    // One given back alone, two as one batch: the bound holds either way.
    queue.Recycle(std::move(given[0]));
    given[1].splice(given[1].end(), given[2]);
    queue.Recycle(std::move(given[1]));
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
        while (received.size() < static_cast<std::size_t>(kItems)) {
            Queue::Slot batch;
            ASSERT_TRUE(queue.PopAll(batch));
            for (const Buffer& item : batch) {
                received.push_back(item.bytes);
            }
            queue.Recycle(std::move(batch));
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
        Queue::Slot batch;
        while (requests.PopAll(batch, /*soon=*/true)) {
            for (const Buffer& item : batch) {
                const int value = std::stoi(item.bytes);
                if (value % 10 == 0) {
                    std::this_thread::sleep_for(2 * Queue::kSpinBeforePark);
                }
                replies.Push(Filled(replies, std::to_string(value + 1)));
            }
            requests.Recycle(std::move(batch));
        }
    });
    int expected = 0;
    for (int i = 0; i < kExchanges; ++i) {
        requests.Push(Filled(requests, std::to_string(expected)));
        Queue::Slot batch;
        ASSERT_TRUE(replies.PopAll(batch, /*soon=*/true));
        ASSERT_EQ(batch.size(), 1u);
        ASSERT_EQ(batch.front().bytes, std::to_string(expected + 1));
        expected += 1;
        replies.Recycle(std::move(batch));
    }
    requests.Close();
    server.join();
}

TEST(RecyclingQueueTest, CloseEndsAWaitingPop) {
    Queue queue(1 << 20);
    std::thread consumer([&] {
        Queue::Slot slot;
        EXPECT_FALSE(queue.PopAll(slot));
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
    EXPECT_FALSE(queue.PopAll(slot));
    queue.Open();
    EXPECT_EQ(PopAllBytes(queue), (Texts{"kept"}));
}

}  // namespace

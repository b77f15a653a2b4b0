#include "DataChannelMessageQueue.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Queue = Torvin::VospDataChannelClient::DataChannelMessageQueue;

struct Delivery {
    std::string bytes;
    std::size_t size;
    bool nulTerminated;
    std::uint8_t type;
    std::string threadName;
};

// Records each delivery; the first one can be held until the test lets it go.
class RecordingSink : public Torvin::IDataChannelMessageProcess {
public:
    void ProcessMessage(const char* data, std::size_t size, std::uint8_t type) override {
        Poco::Thread* thread = Poco::Thread::current();
        std::unique_lock<std::mutex> lock(m_mutex);
        m_deliveries.push_back({std::string(data, size), size, data[size] == '\0', type,
                                thread != nullptr ? thread->getName() : ""});
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return !m_holdFirst; });
    }

    void HoldFirstDelivery() { m_holdFirst = true; }

    void Release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdFirst = false;
        m_changed.notify_all();
    }

    bool WaitForDeliveries(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return m_deliveries.size() >= count; });
    }

    std::vector<Delivery> Deliveries() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_deliveries;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holdFirst = false;
    std::vector<Delivery> m_deliveries;
};

class DataChannelMessageQueueTest : public ::testing::Test {
protected:
    TorvinTest::LogCapture m_log;
    RecordingSink m_sink;
};

TEST_F(DataChannelMessageQueueTest, DeliversInArrivalOrderOnTheMessageQueueThread) {
    Queue queue(&m_sink);
    const std::string withNul("C\0c", 3);
    std::thread link([&] {
        queue.PutQueue("A", 1, 1);
        queue.PutQueue("", 0, 0);  // an empty user_data payload
        queue.PutQueue(withNul.data(), withNul.size(), 1);
    });
    link.join();
    ASSERT_TRUE(m_sink.WaitForDeliveries(3));

    const std::vector<Delivery> deliveries = m_sink.Deliveries();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].bytes, "A");
    EXPECT_EQ(deliveries[0].type, 1);
    EXPECT_EQ(deliveries[1].size, 0u);
    EXPECT_EQ(deliveries[1].type, 0);
    EXPECT_EQ(deliveries[2].bytes, withNul);
    for (const Delivery& delivery : deliveries) {
        EXPECT_TRUE(delivery.nulTerminated);
        EXPECT_EQ(delivery.threadName, "message queue");
    }
    EXPECT_EQ(m_log.Count("Torvin Message Queue Thread!"), 1u);
}

TEST_F(DataChannelMessageQueueTest, EachPayloadKeepsItsOwnBytesWhenTheQueueUsesBuffersAgain) {
    // Delivered one by one, so that every payload after the first can land in a buffer that an
    // earlier, larger or smaller, payload used; the first is above the size a buffer keeps.
    Queue queue(&m_sink);
    const std::vector<std::string> payloads = {
        std::string(5 * 1024 * 1024, 'a'), std::string(70000, 'b'), "ccc", "",
        std::string(70000, 'd'),           std::string(100, 'e')};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        queue.PutQueue(payloads[i].data(), payloads[i].size(), 1);
        ASSERT_TRUE(m_sink.WaitForDeliveries(i + 1));
    }
    const std::vector<Delivery> deliveries = m_sink.Deliveries();
    ASSERT_EQ(deliveries.size(), payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(deliveries[i].size, payloads[i].size()) << i;
        EXPECT_TRUE(deliveries[i].bytes == payloads[i]) << i;
        EXPECT_TRUE(deliveries[i].nulTerminated) << i;
    }
}

TEST_F(DataChannelMessageQueueTest, RefusesPayloadsAfterStop) {
    Queue queue(&m_sink);
    queue.Stop();
    queue.PutQueue("late", 4, 0);

    EXPECT_EQ(m_log.Count("DataChannelMessageQueue ignore message"), 1u);
    EXPECT_EQ(m_log.Lines().back().function,
              "Torvin::VospDataChannelClient::DataChannelMessageQueue::PutQueue");
    EXPECT_TRUE(m_sink.Deliveries().empty());
}

TEST_F(DataChannelMessageQueueTest, StopDuringDeliveryDropsWhatIsQueued) {
    m_sink.HoldFirstDelivery();
    Queue queue(&m_sink);
    queue.PutQueue("running", 7, 0);
    ASSERT_TRUE(m_sink.WaitForDeliveries(1));
    for (int i = 0; i < 10; ++i) {
        queue.PutQueue("queued", 6, 0);
    }

    std::thread stopper([&] { queue.Stop(); });
    // Once the queue refuses a payload the stop has begun; only then may the delivery return.
    while (m_log.Count("DataChannelMessageQueue ignore message") == 0) {
        queue.PutQueue("probe", 5, 0);
        std::this_thread::yield();
    }
    m_sink.Release();
    stopper.join();

    EXPECT_EQ(m_sink.Deliveries().size(), 1u);
    EXPECT_EQ(m_log.Count("Torvin Message Queue Thread Quit!"), 1u);
}

TEST_F(DataChannelMessageQueueTest, StopWhileWaitingEndsTheThreadAndRepeatsHarmlessly) {
    Queue queue(&m_sink);
    ASSERT_TRUE(m_log.WaitFor("Torvin Message Queue Thread!"));
    queue.Stop();
    EXPECT_EQ(m_log.Count("Torvin Message Queue Thread Quit!"), 1u);
    queue.Stop();  // then a third time from the destructor
    EXPECT_EQ(m_log.Count("Torvin Message Queue Thread Quit!"), 1u);
}

// A stop may fall anywhere in the delivery loop, also between a delivery and the next wait;
// it must end the thread every time.
TEST_F(DataChannelMessageQueueTest, StopEndsTheThreadWhereverItFalls) {
    for (int round = 0; round < 200; ++round) {
        Queue queue(&m_sink);
        for (int i = 0; i < round % 4; ++i) {
            queue.PutQueue("x", 1, 0);
        }
        if (round % 2 == 0) {
            std::this_thread::yield();
        }
        queue.Stop();
    }
    EXPECT_EQ(m_log.Count("Torvin Message Queue Thread Quit!"), 200u);
}

}  // namespace

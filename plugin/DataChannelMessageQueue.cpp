#include "DataChannelMessageQueue.h"

#include "AnswerHint.h"
#include "ProcessExit.h"
#include "TorvinLog.h"

#include <Poco/Exception.h>

namespace Torvin {

namespace {

// What the delivered payloads' buffers kept for the next ones may hold together.
constexpr std::size_t kMaxSpareBytes = 8u * 1024u * 1024u;

}  // namespace

VospDataChannelClient::DataChannelMessageQueue::DataChannelMessageQueue(
    IDataChannelMessageProcess* sink)
    : m_queue(kMaxSpareBytes), m_sink(sink) {
    m_thread.setName("message queue");
    m_thread.start(*this);
}

VospDataChannelClient::DataChannelMessageQueue::~DataChannelMessageQueue() {
    Stop();
}

void VospDataChannelClient::DataChannelMessageQueue::PutQueue(Slot&& slot) {
    if (m_stop) {
        TORVIN_LOG_WARN("DataChannelMessageQueue ignore message");
        return;
    }
    m_queue.Push(std::move(slot));
}

void VospDataChannelClient::DataChannelMessageQueue::PutQueue(std::string&& payload,
                                                              std::uint8_t type) {
    Slot slot = TakeSlot();
    slot.front().type = type;
    slot.front().data = std::move(payload);
    PutQueue(std::move(slot));
}

void VospDataChannelClient::DataChannelMessageQueue::PutQueue(const char* data, std::size_t size,
                                                              std::uint8_t type) {
    Slot slot = TakeSlot();
    slot.front().type = type;
    slot.front().data.assign(data, size);
    PutQueue(std::move(slot));
}

bool VospDataChannelClient::DataChannelMessageQueue::Stop() {
    bool expected = false;
    if (!m_stop.compare_exchange_strong(expected, true)) {
        return m_joined.load();
    }
    m_queue.Clear();
    // Wakes a waiting delivery thread; one about to wait finds the queue closed and ends.
    m_queue.Close();
    try {
        m_joined = JoinThread(m_thread);
    } catch (const Poco::Exception&) {
        // The thread has ended either way; nothing is left to release.
        m_joined = true;
    }
    return m_joined.load();
}

void VospDataChannelClient::DataChannelMessageQueue::run() {
    TORVIN_LOG_INFO("Torvin Message Queue Thread!");
    // When the host answered the last payload from its callback, the next payload (the reply to
    // that answer) is likely to come within a round trip.
    bool answered = false;
    Slot batch;
    RecyclingQueue<DataMsgNotifi>::Returns done(m_queue);
    // False once stopped; and once stopped, nothing more is delivered.
    while (m_queue.PopAll(batch, answered)) {
        while (!batch.empty() && !m_stop) {
            const DataMsgNotifi& message = batch.front();
            if (m_sink != nullptr) {
                AnswerHint::BeginDelivery();
                m_sink->ProcessMessage(message.data.data(), message.data.size(), message.type);
                answered = AnswerHint::EndDelivery();
            }
            done.TakeFront(batch);
        }
        done.TakeAll(batch);
        done.Flush();
        if (m_stop) {
            break;
        }
    }
    TORVIN_LOG_INFO("Torvin Message Queue Thread Quit!");
}

}  // namespace Torvin

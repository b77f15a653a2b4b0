#include "DataChannelMessageQueue.h"

#include "NotificationWorker.h"
#include "TorvinLog.h"

#include <Poco/AutoPtr.h>

namespace Torvin {

namespace {

// Payloads in flight between the link's thread and the delivery thread are usually one or two.
constexpr std::size_t kMaxSpareBuffers = 2;
constexpr std::size_t kMaxSpareBufferBytes = 4u * 1024u * 1024u;

}  // namespace

VospDataChannelClient::DataChannelMessageQueue::DataChannelMessageQueue(
    IDataChannelMessageProcess* sink)
    : m_sink(sink) {
    m_thread.setName("message queue");
    m_thread.start(*this);
}

VospDataChannelClient::DataChannelMessageQueue::~DataChannelMessageQueue() {
    Stop();
}

void VospDataChannelClient::DataChannelMessageQueue::PutQueue(std::string&& payload,
                                                              std::uint8_t type) {
    if (m_stop) {
        TORVIN_LOG_WARN("DataChannelMessageQueue ignore message");
        return;
    }
    m_queue.enqueueNotification(new DataMsgNotifi(type, std::move(payload)));
}

void VospDataChannelClient::DataChannelMessageQueue::PutQueue(const char* data, std::size_t size,
                                                              std::uint8_t type) {
    PutQueue(std::string(data, size), type);
}

std::string VospDataChannelClient::DataChannelMessageQueue::TakeBuffer() {
    std::lock_guard<std::mutex> lock(m_spareMutex);
    if (m_spareBuffers.empty()) {
        return {};
    }
    std::string buffer = std::move(m_spareBuffers.back());
    m_spareBuffers.pop_back();
    return buffer;
}

void VospDataChannelClient::DataChannelMessageQueue::ReturnBuffer(std::string&& buffer) {
    if (buffer.capacity() > kMaxSpareBufferBytes) {
        return;  // one large payload is not held for good
    }
    buffer.clear();
    std::lock_guard<std::mutex> lock(m_spareMutex);
    if (m_spareBuffers.size() < kMaxSpareBuffers) {
        m_spareBuffers.push_back(std::move(buffer));
    }
}

bool VospDataChannelClient::DataChannelMessageQueue::Stop() {
    bool expected = false;
    if (!m_stop.compare_exchange_strong(expected, true)) {
        return m_joined.load();
    }
    m_joined = StopNotificationWorker(m_queue, m_thread);
    return m_joined.load();
}

void VospDataChannelClient::DataChannelMessageQueue::run() {
    TORVIN_LOG_INFO("Torvin Message Queue Thread!");
    for (;;) {
        Poco::AutoPtr<Poco::Notification> notification(m_queue.waitDequeueNotification());
        // Null after a wake-up with nothing queued; once stopped, nothing more is delivered.
        if (notification.isNull() || m_stop) {
            break;
        }
        auto* message = dynamic_cast<DataMsgNotifi*>(notification.get());
        if (message != nullptr) {
            if (m_sink != nullptr) {
                m_sink->ProcessMessage(message->data.data(), message->data.size(), message->type);
            }
            ReturnBuffer(std::move(message->data));
        }
    }
    TORVIN_LOG_INFO("Torvin Message Queue Thread Quit!");
}

}  // namespace Torvin

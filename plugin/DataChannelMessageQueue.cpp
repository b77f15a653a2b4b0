#include "DataChannelMessageQueue.h"

#include "TorvinLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

namespace Torvin {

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

void VospDataChannelClient::DataChannelMessageQueue::Stop() {
    bool expected = false;
    if (!m_stop.compare_exchange_strong(expected, true)) {
        return;
    }
    // Dropped one by one on this side rather than by clear(): the last reference to each
    // notification is then released in instrumented code, where ThreadSanitizer sees it.
    while (Poco::Notification* dropped = m_queue.dequeueNotification()) {
        dropped->release();
    }
    m_queue.wakeUpAll();
    // wakeUpAll reaches only a thread that already waits. One that is about to wait finds this
    // notification, put in after the stop flag, and ends on it.
    m_queue.enqueueNotification(new Poco::Notification);
    try {
        m_thread.join();
    } catch (const Poco::Exception&) {
        // The thread has ended either way; nothing is left to release.
    }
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
        }
    }
    TORVIN_LOG_INFO("Torvin Message Queue Thread Quit!");
}

}  // namespace Torvin

#pragma once
// The inbound delivery queue: whole payloads put in on the link's thread reach the sink one at a
// time, in order, on the queue's own thread ("message queue"), so that the link's thread never
// runs or waits for the host's data callback.
//
// Ownership: each payload is moved or copied into a notification that the queue owns until its
// delivery has returned; the sink is not owned and must outlive the queue. Threads: PutQueue from
// any thread, never blocking on the sink; Stop from the owner's thread. Stop joins the delivery
// thread, so it waits for a running delivery (at process exit at most the exit bound, after which
// the queue must be kept alive); the sink must not call Stop.

#include "IDataChannelMessageProcess.h"
#include "VospDataChannelClient.h"

#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// One whole inbound payload on its way to the sink.
struct DataMsgNotifi : public Poco::Notification {
    DataMsgNotifi(std::uint8_t payloadType, std::string payload)
        : type(payloadType), data(std::move(payload)) {}

    std::uint8_t type;  // 1 binary, 0 text
    std::string data;   // its bytes; std::string keeps a NUL behind them
};

namespace Torvin {

class VospDataChannelClient::DataChannelMessageQueue : public Poco::Runnable {
public:
    // Starts the delivery thread at once. A null sink takes payloads and drops them.
    explicit DataChannelMessageQueue(IDataChannelMessageProcess* sink);
    ~DataChannelMessageQueue() override;

    DataChannelMessageQueue(const DataChannelMessageQueue&) = delete;
    DataChannelMessageQueue& operator=(const DataChannelMessageQueue&) = delete;

    // Moves the payload onto the queue, without a copy; after Stop it is refused with a warning.
    void PutQueue(std::string&& payload, std::uint8_t type);
    // The same for `size` bytes at `data`, which are copied.
    void PutQueue(const char* data, std::size_t size, std::uint8_t type);

    // Drops what is still queued, ends the delivery thread after the delivery that may be running
    // and joins it. True when the thread has ended; false only at process exit, when a delivery
    // still runs after the exit bound. Later calls return at once with the first call's answer.
    bool Stop();

    void run() override;

    // A buffer of a delivered payload, its memory kept, or an empty one: the link's thread
    // receives the next payload into it, so that a stream of payloads does not allocate and
    // fault in fresh memory for each. Any thread.
    std::string TakeBuffer();
    // Keeps a buffer no longer needed for the next TakeBuffer, within a small bound. Any thread.
    void ReturnBuffer(std::string&& buffer);

private:
    std::mutex m_spareMutex;  // guards m_spareBuffers; never held while anything else runs
    std::vector<std::string> m_spareBuffers;
    Poco::NotificationQueue m_queue;
    Poco::Thread m_thread;
    IDataChannelMessageProcess* m_sink;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_joined{false};
};

}  // namespace Torvin

#pragma once
// The inbound delivery queue: whole payloads put in on the link's thread reach the sink one at a
// time, in order, on the queue's own thread ("message queue"), so that the link's thread never
// runs or waits for the host's data callback.
//
// Ownership: each payload is moved or copied into a slot that the queue owns until its delivery
// has returned; delivered slots keep their buffers for the next payloads (a few, of bounded
// size), so a steady stream of payloads allocates nothing. The sink is not owned and must
// outlive the queue.
// Threads: PutQueue from any thread, never blocking on the sink; Stop from the owner's thread.
// Stop joins the delivery thread, so it waits for a running delivery (at process exit at most the
// exit bound, after which the queue must be kept alive); the sink must not call Stop.

#include "IDataChannelMessageProcess.h"
#include "RecyclingQueue.h"
#include "VospDataChannelClient.h"

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// One whole inbound payload on its way to the sink.
struct DataMsgNotifi {
    std::uint8_t type = 0;  // 1 binary, 0 text
    std::string data;       // its bytes; std::string keeps a NUL behind them

    // For the queue's recycling: empties the payload, keeping its buffer.
    void Reset() { data.clear(); }
    std::size_t KeptBytes() const { return data.capacity(); }
};

namespace Torvin {

class VospDataChannelClient::DataChannelMessageQueue : public Poco::Runnable {
public:
    // Starts the delivery thread at once. A null sink takes payloads and drops them.
    explicit DataChannelMessageQueue(IDataChannelMessageProcess* sink);
    ~DataChannelMessageQueue() override;

    DataChannelMessageQueue(const DataChannelMessageQueue&) = delete;
    DataChannelMessageQueue& operator=(const DataChannelMessageQueue&) = delete;

    using Slot = RecyclingQueue<DataMsgNotifi>::Slot;

    // A slot for the next payload, its buffer one that an earlier payload left behind when there
    // is one, so that the link's thread can receive straight into it. Any thread.
    Slot TakeSlot() { return m_queue.Acquire(); }
    // Queues the slot's payload; after Stop it is refused with a warning.
    void PutQueue(Slot&& slot);
    // Gives back a slot that was not queued. Any thread.
    void ReturnSlot(Slot&& slot) { m_queue.Recycle(std::move(slot)); }
    // Moves the payload onto the queue, without a copy.
    void PutQueue(std::string&& payload, std::uint8_t type);
    // The same for `size` bytes at `data`, which are copied.
    void PutQueue(const char* data, std::size_t size, std::uint8_t type);

    // Drops what is still queued, ends the delivery thread after the delivery that may be running
    // and joins it. True when the thread has ended; false only at process exit, when a delivery
    // still runs after the exit bound. Later calls return at once with the first call's answer.
    bool Stop();

    void run() override;

private:
    RecyclingQueue<DataMsgNotifi> m_queue;
    Poco::Thread m_thread;
    IDataChannelMessageProcess* m_sink;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_joined{false};
};

}  // namespace Torvin

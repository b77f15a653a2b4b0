#pragma once
// The abstract transport to the streaming server: the link callbacks, the unbounded send
// queue with its one send worker thread, and the fragmentation settings. A concrete transport
// supplies the link (`Connect`, `IsConnected`, `SendRaw`, `SendFragmented`); everything about
// queueing and the order of sends lives here.
//
// Ownership: the client owns the transport; the transport owns its queue items (a user payload
// is copied into its frame, a ready frame is moved in) and its worker thread. The frames' buffers
// go back to the queue once sent and carry the next payloads, so a steady stream of sends does
// not allocate.
//
// Threads:
// - Producers (any thread): `EnqueueUserData`, `EnqueueSerialized`. They hold the queue lock only
//   to append and never block otherwise.
// - The send worker runs `WorkerLoop` and, from it, `IsConnected`, `SendRaw` and
//   `SendFragmented`; it is the only thread that writes frames to the link. `SendRaw` and
//   `SendFragmented` are called without any lock of this class held and may block.
// - `StartWorker` / `StopWorker` run on the client's or the concrete transport's thread, never
//   on the worker itself (`StopWorker` joins it). A concrete transport's destructor must call
//   `StopWorker` first, before it releases anything the worker uses.
// - The callbacks are set by the client before `Connect` and run on the link's own thread,
//   never on the worker and with no lock of this class held; an empty callback is skipped.

#include "ProcessExit.h"
#include "RecyclingQueue.h"
#include "TransportSendResult.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Torvin {

enum class FragmentStrategy : std::int32_t {
    None = 0,              // user payloads are never fragmented
    UserDataFragment = 1,  // a user payload that reaches the threshold leaves as fragments
};

// A frame in a buffer of the link's own (a nanomsg message), which the link's send takes over
// without a copy; freed by the link's function when it is not sent.
struct LinkMessageFree {
    void (*free)(void* message) = nullptr;
    void operator()(char* message) const {
        if (free != nullptr) {
            free(message);
        }
    }
};
using LinkMessage = std::unique_ptr<char, LinkMessageFree>;

// One item of the send queue: a complete frame. A user payload is framed as user_data when it
// is queued, so that its bytes are copied once; the worker still sends it as fragments instead
// when the strategy in force at that time asks for it.
struct PendingMessage {
    std::string frame;              // the frame, unless it is in linkFrame
    LinkMessage linkFrame;          // the frame of a user payload in the link's own buffer, if any
    std::size_t linkSize = 0;       // its size
    bool userData = false;          // a user payload, at payloadOffset inside the frame
    std::size_t payloadOffset = 0;  // userData only
    std::size_t payloadSize = 0;    // userData only
    bool binary = true;             // userData only: the user payload is binary
    bool exApi = false;             // userData only: came through the router send; never fragmented
    bool answer = false;            // queued by the host inside its data callback (AnswerHint)

    const char* FrameData() const { return linkFrame ? linkFrame.get() : frame.data(); }
    std::size_t FrameSize() const { return linkFrame ? linkSize : frame.size(); }

    // For the send queue's recycling: empties the item, keeping the frame's buffer.
    void Reset();
    std::size_t KeptBytes() const { return frame.capacity(); }
};

class DataChannelTransportBase {
public:
    using ConnectedCallback = std::function<void()>;
    using DisconnectedCallback = std::function<void()>;
    using NewConnectionCallback = std::function<void()>;
    // The `size` bytes at `data` are the link's and valid only during the call.
    using MessageCallback = std::function<void(const char* data, std::size_t size, bool binary)>;

    // Settings at their defaults; no thread is started.
    DataChannelTransportBase();
    // Stops the worker (a no-op when the concrete destructor already did) and discards any
    // queued items unsent.
    virtual ~DataChannelTransportBase();

    DataChannelTransportBase(const DataChannelTransportBase&) = delete;
    DataChannelTransportBase& operator=(const DataChannelTransportBase&) = delete;

    // Starts the worker, then begins to open the link; true as soon as the attempt has begun.
    virtual bool Connect() = 0;
    // Does nothing here.
    virtual void Disconnect();
    // Whether the link can send now. Called by host threads and the worker.
    virtual bool IsConnected() const = 0;
    // The send worker's body; runs on `m_worker` only.
    virtual void WorkerLoop();
    // Writes one complete frame to the link, on the worker. Below 0 is a failure (kSendNoLink: no
    // link; the codes are in TransportSendResult.h). The three flags mean something only to the
    // WebSocket link.
    virtual std::int32_t SendRaw(const char* data, std::size_t len, bool binaryOpcode,
                                 bool finOnLast, bool waitOnLast) = 0;
    // Sends one user payload as user_data_fragment frames, on the worker.
    virtual std::uint64_t SendFragmented(const char* data, std::size_t len, bool binary) = 0;
    // A buffer of the link's own for a frame of `size` bytes, which SendLinkFrame then hands to
    // the link without a copy; empty (the default) when the link takes frames only by copy, or
    // when none can be had. Called on the producer's thread; must not block.
    virtual LinkMessage AllocateLinkFrame(std::size_t size);
    // Writes a frame from AllocateLinkFrame to the link, on the worker, and takes it over
    // whatever the result. The result is that of SendRaw.
    virtual std::int32_t SendLinkFrame(LinkMessage frame, std::size_t size);

    // Copies a user payload onto the queue, framed as user_data (with the router fields for the
    // router send) or later fragmented. Returns its size, or 0 for an empty payload, which is not
    // queued. `payload` is only read during the call.
    std::uint64_t EnqueueUserData(std::string_view payload, bool binary, bool exApi,
                                  std::int32_t router);
    // Queues a ready frame that leaves unchanged. Returns its size, 0 for an empty frame.
    std::uint64_t EnqueueSerialized(std::string frame);

    // Starts the worker unless it is already running.
    void StartWorker();
    // Ends the worker and joins it; queued items stay queued, unsent. Harmless when not running.
    // True when the worker has ended; false only at process exit, when it is still held (by a
    // peer) after the exit bound and the transport must then be kept alive.
    bool StopWorker();
    // Ends every thread of the transport: the worker, then the link's own. True when all have
    // ended; false only at process exit, when one is still held inside a callback or by a peer
    // after the exit bound: the transport, and whatever its callbacks reach, must then stay alive.
    virtual bool StopThreads();

    // Set by the client before `Connect`; see the thread notes above.
    ConnectedCallback m_onConnected;
    DisconnectedCallback m_onDisconnected;
    MessageCallback m_onMessage;
    // The link has been established anew without a close being reported (the server may have
    // restarted): runs before the new connection's first message. Only the IPC link reports it.
    NewConnectionCallback m_onNewConnection;

protected:
    // Lets a concrete transport end its own send waits when the worker is stopped: `StopWorker`
    // calls it once `m_running` is false and before joining, on the stopping thread. Set it in
    // the constructor; it must not block.
    void SetWorkerStopWake(std::function<void()> wake) { m_workerStopWake = std::move(wake); }

    bool IsWorkerRunning() const { return m_running.load(); }

    // Whether a user payload of `size` bytes would be fragmented under the settings now in force.
    bool WillFragment(std::size_t size, bool exApi) const {
        return m_fragmentStrategy.load() == FragmentStrategy::UserDataFragment && !exApi &&
               size >= m_fragmentThreshold.load();
    }

private:
    using SendQueue = RecyclingQueue<PendingMessage>;

    // Closed while the worker is stopped, so that a waiting worker cannot miss the stop.
    SendQueue m_pendingQueue;
    SignalledThread m_worker;
    std::atomic<bool> m_running{false};
    std::function<void()> m_workerStopWake;

public:
    // Written by the client at any time; the worker reads each once per item.
    std::atomic<FragmentStrategy> m_fragmentStrategy{FragmentStrategy::None};
    std::atomic<std::uint64_t> m_fragmentChunk{65536};
    std::atomic<std::uint64_t> m_fragmentThreshold{65536};

protected:
    // Set by the concrete transport each time its link reports connected, before it calls
    // `m_onConnected`; never cleared. Before it is set the worker keeps items; after it, items
    // taken while the link is down are dropped.
    std::atomic<bool> m_hasConnected{false};

    // Fragment session ids 1, 2, 3, ...; after 4294967295 it goes on with 1, never giving 0.
    // Any thread; never blocks.
    std::uint32_t NextSessionId();

    std::atomic<std::uint32_t> m_nextSessionId{1};
};

}  // namespace Torvin

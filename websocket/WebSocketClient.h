#pragma once
// A WebSocket client over plain sockets with a network thread of its own.
//
// The network thread connects, performs the upgrade, receives and joins frames into messages,
// answers pings, sends the keep-alive pings and, once armed, reconnects after every close.
// Data frames are written on the caller's thread: `WebSocketChannel::send` writes straight to the
// socket under the channel's send mutex, so a write has left this class when `send` returns and
// `onWriteComplete` runs right after it on the same thread. The one exception is a frame whose
// write was given up halfway (the write-abort check): its rest is kept and finished by the
// network thread, so that the connection stays whole.
//
// Blocking: every wait of the network thread and of a write is a poll against a deadline; a
// signal (EINTR) makes it look again with the time that is left, never with a fresh time-out.
//
// Ownership: the client owns its network thread and each connection's channel; senders share the
// current channel through `channel()`. The callbacks are set before `open` and not changed while
// the network thread runs; `onopen`, `onmessage` and `onclose` run on the network thread, with no
// lock of this class held. They may call `channel()`, `isConnected()`, `setReconnect()` and
// `close()`, but must not destroy the client. An exception a callback throws is logged and
// swallowed where the client calls it: the network thread and the connection go on.
//
// Names: the public members that the transport calls (`open`, `close`, `send`, `channel`,
// `isConnected`, `setPingInterval`, `setReconnect`, the callbacks `onopen`, `onmessage`, `onclose`,
// `onWriteComplete`) are in lower case because they mirror the interface of the third-party
// WebSocket client that the transport is written against, so the transport reads the same over
// either. What this client adds of its own is named in the module's upper camel case.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Torvin {

enum class WebSocketOpcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

enum class WebSocketLogLevel { Debug, Info, Warn, Error };

// Automatic reconnection: after every close, wait a delay and connect again.
// delayPolicy 0: every delay is minDelay; 1: each delay grows by minDelay; 2 or more: each delay
// is the one before times delayPolicy. Delays are kept within [minDelay, maxDelay] milliseconds.
// maxRetryCount kUnlimitedRetries means without limit. A successful open starts the count afresh.
// Build one by field names: start from the defaults and set the fields that differ.
struct WebSocketReconnectSetting {
    static constexpr std::uint32_t kUnlimitedRetries = 0xFFFFFFFFu;

    std::uint32_t minDelay = 1000;
    std::uint32_t maxDelay = 10000;
    std::uint32_t currentDelay = 0;  // the delay before the last retry; 0 before the first
    std::uint32_t delayPolicy = 2;
    std::uint32_t maxRetryCount = kUnlimitedRetries;
    std::uint32_t retryCount = 0;  // retries since the last open

    // Counts one retry and returns the delay before it; false when no retry is left.
    bool NextDelay(std::uint32_t& delayMs);
};

class WebSocketClient;

// One open connection. Shared by the network thread and the senders; a channel whose connection
// has closed stays a valid object and refuses every send.
class WebSocketChannel : public std::enable_shared_from_this<WebSocketChannel> {
public:
    static constexpr int kNotConnected = -1;
    static constexpr int kWriteAborted = -2;  // the client's write-abort check asked to stop
    static constexpr int kWriteFailed = -3;   // socket error or bad arguments
    static constexpr std::size_t kMaxFramePayload = 65535;

    // Takes ownership of the connected socket `fd` and closes it when destroyed.
    WebSocketChannel(int fd,
                     std::function<void(const std::shared_ptr<WebSocketChannel>&)> onWriteComplete,
                     std::function<bool()> writeAbortCheck);
    ~WebSocketChannel();

    WebSocketChannel(const WebSocketChannel&) = delete;
    WebSocketChannel& operator=(const WebSocketChannel&) = delete;

    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    // True while no write of this channel is in progress and no given-up frame is left to
    // finish: nothing of ours is left to write.
    bool isWriteComplete() const {
        return m_writesInProgress.load(std::memory_order_acquire) == 0 &&
               !m_backlogPending.load(std::memory_order_acquire);
    }

    // Writes one message frame, or, when longer than 65535 bytes, consecutive frames of 65535
    // bytes (the first with `opcode`, the rest continuations; FIN only on the last, if `fin`).
    // Blocks the calling thread until the bytes are in the socket; while the socket is full it
    // waits in short slices and gives up when the connection closes or the write-abort check says
    // so. Returns len, or a negative code above. A frame given up halfway is finished later by
    // the network thread (the frames after it are not sent), so the connection stays usable.
    // Thread-safe: one writer at a time, under the send mutex. Runs onWriteComplete before
    // returning success.
    int send(const char* data, int len, WebSocketOpcode opcode = WebSocketOpcode::Binary,
             bool fin = true);

private:
    // The client's network thread and its close() reach the control-frame writes below.
    friend class WebSocketClient;
    using AbortCheck = std::function<bool()>;

    // Network-thread writes: never wait for the send mutex; false when it is busy or a given-up
    // frame is still unfinished (a control frame must not land inside it).
    bool TrySendControl(WebSocketOpcode opcode, const std::string& payload,
                        std::chrono::milliseconds limit);
    // Network thread: writes what the socket takes now of a given-up frame, without waiting.
    void FlushBacklog();
    bool HasBacklog() const { return m_backlogPending.load(std::memory_order_acquire); }
    // Refuses every data send from now on, then writes a close frame with `status` when the
    // send mutex is free (within `limit`). The socket stays open for Disconnect.
    void SendClose(std::uint16_t status, std::chrono::milliseconds limit);
    // Ends the connection: no more sends, and the socket is shut down so that a receive wakes.
    void Disconnect();
    int WriteFrame(const char* data, std::size_t len, std::uint8_t firstByte,
                   const AbortCheck& abort);
    int WriteBytes(const char* data, std::size_t len, const AbortCheck& abort);
    int WriteOut(const char* data, std::size_t len, const AbortCheck& abort, std::size_t& written);
    void NotifyWriteComplete();
    int SocketFd() const { return m_fd; }

    const int m_fd;
    std::function<void(const std::shared_ptr<WebSocketChannel>&)> m_onWriteComplete;
    AbortCheck m_writeAbortCheck;
    std::atomic<bool> m_connected{true};
    std::atomic<int> m_writesInProgress{0};
    std::atomic<bool> m_backlogPending{false};  // m_backlog is not empty
    std::mutex m_sendMutex;                     // one writer at a time; guards the members below
    std::vector<char> m_frame;
    std::string m_backlog;  // the unwritten rest of a frame given up halfway
    std::mt19937 m_maskSource;
};

class WebSocketClient {
public:
    using LogHook = std::function<void(WebSocketLogLevel, const std::string&)>;
    // The largest message that can be a frame the module reads: its type byte and an envelope of
    // at most INT_MAX bytes, the most the message parser takes.
    static constexpr std::size_t kDefaultMaxMessageSize = std::size_t{1} + 2147483647u;
    // A frame that has begun must arrive whole within this time.
    static constexpr int kDefaultFrameTimeoutMs = 10000;

    // Process-wide sink for the client's own events (connect, close, reconnect, errors). Nothing
    // is logged until one is set; an empty hook stops logging. Any thread; the hook may run on
    // any thread and must not call back into a client.
    static void SetLogHook(LogHook hook);

    WebSocketClient();
    // EndThread; at process exit only after EndThread has returned true.
    ~WebSocketClient();

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    std::function<void()> onopen;
    // Once per received message, frames joined; the `size` bytes at `data` are the client's
    // receive buffer and valid only during the call.
    std::function<void(const char* data, std::size_t size, WebSocketOpcode opcode)> onmessage;
    // Once for every connection that closes and every attempt that fails to open.
    std::function<void()> onclose;
    // After each write of a channel: a data send that wrote everything it was given runs it on
    // the sending thread; pings, pongs and close frames on the network thread or the closing one;
    // the network thread also runs it once it has finished a frame whose write was given up.
    // It must not block.
    std::function<void(const std::shared_ptr<WebSocketChannel>&)> onWriteComplete;

    // open's results.
    static constexpr int kOpenStarted = 0;
    static constexpr int kOpenBadUrl = -1;  // not a ws URL
    static constexpr int kOpenBusy = -2;    // a connection is open or under way

    // Starts connecting to "ws://host[:port]/path[?query]" on the network thread: kOpenStarted
    // when the attempt has begun, else kOpenBadUrl or kOpenBusy. Does not block on the network.
    int open(const std::string& url);
    // Disarms reconnection and ends the current connection (a close frame when the socket takes
    // it); onclose follows on the network thread. Any thread, returns without waiting.
    void close();
    // close, then joins the network thread. True when it has ended or never ran; false only at
    // process exit, when it is still held inside a callback after the exit bound: the client,
    // and whatever its callbacks reach, must then stay alive. Must not run on the network thread.
    bool EndThread();

    // Current channel, or null between connections. Any thread.
    std::shared_ptr<WebSocketChannel> channel() const;
    bool isConnected() const;

    // Settings. Any thread; they take effect from the next wait or connection.
    void setPingInterval(int milliseconds);  // 0 or less: no pings
    // Arms reconnection with a copy of `setting`; null disarms it.
    void setReconnect(const WebSocketReconnectSetting* setting);
    // A received message longer than this closes the connection with status 1009, as soon as a
    // frame header says so. The receive buffer grows with the bytes received only.
    void setMaxMessageSize(std::size_t bytes);
    // Time (above 0) from a frame's first byte until it must be whole; a peer that stalls inside
    // a frame longer is dropped. Pings go on meanwhile.
    void setFrameTimeout(int milliseconds);
    // Consulted by a data write waiting for a full socket; true gives the write up (kWriteAborted).
    // Set before `open`; called on the writing thread, without a lock of this class.
    void setWriteAbortCheck(std::function<bool()> check);

private:
    struct Target {
        std::string host;
        std::uint16_t port = 0;
        std::string pathAndQuery;
    };

    struct Upgraded {
        int fd = -1;
        std::string early;  // bytes the server sent after its upgrade answer
    };
    class Receiver;

    void Run(Target target);
    Upgraded Upgrade(const Target& target);
    void Receive(const std::shared_ptr<WebSocketChannel>& channel, const std::string& early);
    bool WaitForReconnect();

    mutable std::mutex m_stateMutex;  // guards everything below
    std::condition_variable m_stateCv;
    std::thread m_thread;
    bool m_threadActive = false;
    bool m_closing = false;
    std::shared_ptr<WebSocketChannel> m_channel;
    int m_connectingFd = -1;  // socket of the attempt under way; close() shuts it down
    bool m_reconnectArmed = false;
    WebSocketReconnectSetting m_reconnect;
    int m_pingIntervalMs = 0;
    std::size_t m_maxMessageSize = kDefaultMaxMessageSize;
    int m_frameTimeoutMs = kDefaultFrameTimeoutMs;
    std::function<bool()> m_writeAbortCheck;
};

}  // namespace Torvin

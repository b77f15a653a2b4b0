#pragma once
// The transport over a local WebSocket connection to the streaming server. Every frame of the
// protocol leaves as one binary WebSocket message. A `user_data` frame or a ready frame goes
// through `SendRaw`, which cuts it into WebSocket frames of at most 61440 bytes. A fragment piece's
// frame goes whole to `SendFrame`; the WebSocket channel cuts a frame above 65535 bytes into
// frames of 65535 (the first binary, the rest continuations), so a piece frame longer than that
// leaves as one message of two frames, the first of 65535 bytes. After every frame but the last
// of a ready frame the sender waits until the client has written everything out.
//
// Ownership: the client owns the transport; the transport owns its WebSocket client, whose
// network thread ends in the destructor before the mutex and condition variable its callbacks
// use are destroyed.
// Threads: the WebSocket client's network thread runs `OnWsOpen`, `OnWsMessage` and
// `OnTransportClosed` (and with them the client's callbacks; an exception they throw is logged
// and the network thread goes on); `OnWriteComplete` runs on the worker after its writes, or on
// the network thread after a ping or a finished frame. The send worker runs `SendRaw`,
// `SendFrame`, `SendFragmented` and is the only thread that starts data frames. `SendFrame` may
// block until the frame is written; `StopWorker` ends that wait (the frame then reports -2). A
// frame already half written when the worker stops is finished by the network thread, so the
// connection stays open and inbound messages keep arriving. `IsConnected` may be called on any
// thread.

#include "DataChannelTransportBase.h"
#include "WebSocketClient.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Torvin {

class DataChannelWebSocketTransport : public DataChannelTransportBase {
public:
    static constexpr int kPingIntervalMs = 10000;
    // Payload bytes per WebSocket frame in `SendRaw`; `SendFrame` itself does not cut.
    static constexpr std::uint64_t kMaxFrameSize = 61440;

    // Nothing is opened until `Connect`.
    DataChannelWebSocketTransport(std::int32_t port, std::string taskId);
    ~DataChannelWebSocketTransport() override;

    // "ws://127.0.0.1:<port>/datachannel?taskid=<task id>", the task id percent-encoded so that no
    // byte of it can change the request.
    static std::string BuildUrl(std::int32_t port, const std::string& taskId);

    // Starts the worker and the connection attempt; true once the attempt has begun. Whether the
    // server answers shows later through the connected or disconnected callback.
    bool Connect() override;
    // The worker, then the client's network thread (whose end still reports the close).
    bool StopThreads() override;
    void Disconnect() override;
    bool IsConnected() const override;
    std::int32_t SendRaw(const char* data, std::size_t len, bool binaryOpcode, bool finOnLast,
                         bool waitOnLast) override;
    std::uint64_t SendFragmented(const char* data, std::size_t len, bool binary) override;

    // Writes one WebSocket frame (which the channel cuts into frames of 65535 bytes when it is
    // longer); when the frame is not the last of its message, or `waitArg` is set, waits until it
    // has been written out. kSendNoLink without a connection, kSendStopped when the worker was
    // stopped during the wait, another negative value for a failed write. Worker thread.
    std::int32_t SendFrame(const char* data, std::int32_t len, WebSocketOpcode opcode, bool fin,
                           bool waitArg);

private:
    void OnWsOpen();
    void OnWsMessage(const char* data, std::size_t size, WebSocketOpcode opcode);
    void OnTransportClosed();
    void OnWriteComplete(const std::shared_ptr<WebSocketChannel>& channel);
    std::int32_t SendFragmentPiece(const char* data, std::size_t len);
    void WakeSendWait();

    const std::int32_t m_port;
    const std::string m_taskId;
    std::mutex m_sendMutex;  // guards m_writeComplete
    std::condition_variable m_sendCv;
    bool m_writeComplete = false;
    const std::uint64_t m_maxFrameSize = kMaxFrameSize;
    // Every fragment piece's frame is written here before the client copies it out; worker only.
    // Kept across payloads, so that it grows to the largest piece frame once.
    std::string m_pieceFrame;
    // Last, so that it is destroyed first: its network thread has ended before the members above,
    // which its callbacks use, go away.
    WebSocketClient m_client;
};

}  // namespace Torvin

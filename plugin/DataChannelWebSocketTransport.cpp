/*
 * Carries data channel frames over a WebSocket client connected to a local port. The client's
 * callbacks are bound in the constructor and forwarded to the handlers set on the transport, while
 * outgoing data passes through SendRaw or SendFragmented, both of which end in SendFrame.
 * SendFrame and OnWriteComplete meet at m_writeComplete, guarded by m_sendMutex: the sender clears
 * it, writes, then sleeps until the callback sets it or the worker stops. The worker is stopped
 * before the client is closed or its thread ended, because the worker writes through the client.
 */
#include "DataChannelWebSocketTransport.h"

#include "DataChannelFragmentHelper.h"
#include "TorvinLog.h"
#include "TorvinPercentEncode.h"

#include <algorithm>

namespace Torvin {

DataChannelWebSocketTransport::DataChannelWebSocketTransport(std::int32_t port, std::string taskId)
    : m_port(port), m_taskId(std::move(taskId)) {
    m_client.onopen = [this] { OnWsOpen(); };
    m_client.onmessage = [this](const char* data, std::size_t size, WebSocketOpcode opcode) {
        OnWsMessage(data, size, opcode);
    };
    m_client.onclose = [this] { OnTransportClosed(); };
    m_client.onWriteComplete = [this](const std::shared_ptr<WebSocketChannel>& channel) {
        OnWriteComplete(channel);
    };
    // A write into a socket the server no longer drains gives up once the worker is stopped; the
    // client finishes a frame already begun on its own thread, so the connection stays whole.
    m_client.setWriteAbortCheck([this] { return !IsWorkerRunning(); });
    m_client.setPingInterval(kPingIntervalMs);
    SetWorkerStopWake([this] { WakeSendWait(); });
}

DataChannelWebSocketTransport::~DataChannelWebSocketTransport() {
    // Stopped here rather than left to the base destructor, since the worker runs sends that this
    // class overrides and that use its members.
    StopWorker();
    m_client.close();
}

std::string DataChannelWebSocketTransport::BuildUrl(std::int32_t port, const std::string& taskId) {
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/datachannel?taskid=";
    // The unreserved characters of a URL stay as they are.
    TorvinPlatform::AppendPercentEncoded(taskId, "-._~", url);
    return url;
}

bool DataChannelWebSocketTransport::Connect() {
    const std::string url = BuildUrl(m_port, m_taskId);
    // Started before the attempt, so the worker already runs if the connection opens before open
    // returns; a failed start stops it again.
    StartWorker();
    const int ret = m_client.open(url);
    if (ret != WebSocketClient::kOpenStarted) {
        TORVIN_LOG_ERROR("WS transport connect fail url={} ret={}", url, ret);
        StopWorker();
        return false;
    }
    return true;
}

bool DataChannelWebSocketTransport::StopThreads() {
    if (!StopWorker()) {
        return false;
    }
    return m_client.EndThread();
}

void DataChannelWebSocketTransport::Disconnect() {
    m_client.close();
}

bool DataChannelWebSocketTransport::IsConnected() const {
    return m_client.isConnected();
}

void DataChannelWebSocketTransport::OnWsOpen() {
    // Armed only here, so that a first attempt that never opens is not retried. After a loss:
    // 1, 2, 4 and 8 seconds, then every 10 seconds, without limit.
    WebSocketReconnectSetting reconnect;
    reconnect.minDelay = 1000;
    reconnect.maxDelay = 10000;
    reconnect.currentDelay = 0;
    reconnect.delayPolicy = 2;  // each delay twice the one before
    reconnect.maxRetryCount = WebSocketReconnectSetting::kUnlimitedRetries;
    reconnect.retryCount = 0;
    // Applied on each open with both counters at zero, so a later loss begins again at one second.
    // The doubling is capped: 8000 would become 16000, but maxDelay holds it at 10000.
    m_client.setReconnect(&reconnect);
    // Stored before the callback, so that code run by the callback already sees it set.
    m_hasConnected.store(true);
    if (m_onConnected) {
        m_onConnected();
    }
}

void DataChannelWebSocketTransport::OnWsMessage(const char* data, std::size_t size,
                                                WebSocketOpcode opcode) {
    if (m_onMessage) {
        m_onMessage(data, size, opcode == WebSocketOpcode::Binary);
    }
}

void DataChannelWebSocketTransport::OnTransportClosed() {
    if (m_onDisconnected) {
        m_onDisconnected();
    }
}

void DataChannelWebSocketTransport::OnWriteComplete(
    const std::shared_ptr<WebSocketChannel>& channel) {
    // A completion may be reported while bytes are still queued on the channel; releasing the
    // sender then would end its wait too early.
    if (!channel || !channel->isWriteComplete()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_writeComplete = true;
    }
    m_sendCv.notify_one();
}

void DataChannelWebSocketTransport::WakeSendWait() {
    // Nothing is changed under the lock. It is taken because the worker's running state is not
    // guarded by this mutex: without it, the notification could fall between the sender's check of
    // that state and its sleep, and be lost.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_sendCv.notify_all();
}

// With 150000 bytes the frames are 61440, 61440 and 27120 long. With binaryOpcode false even the
// first is a continuation, which extends a message an earlier call left open by passing finOnLast
// as false. On failure the first negative code is returned, though earlier frames may already have
// left.
std::int32_t DataChannelWebSocketTransport::SendRaw(const char* data, std::size_t len,
                                                    bool binaryOpcode, bool finOnLast,
                                                    bool waitOnLast) {
    if (len == 0) {
        return 0;
    }
    for (std::size_t offset = 0; offset < len;) {
        const std::size_t frame = std::min<std::size_t>(m_maxFrameSize, len - offset);
        const bool last = offset + frame == len;
        const WebSocketOpcode opcode =
            offset == 0 && binaryOpcode ? WebSocketOpcode::Binary : WebSocketOpcode::Continuation;
        // waitOnLast matters only for a frame that carries the final flag; SendFrame waits for the
        // others regardless.
        const std::int32_t rc = SendFrame(data + offset, static_cast<std::int32_t>(frame), opcode,
                                          last && finOnLast, waitOnLast);
        if (rc < 0) {
            return rc;
        }
        offset += frame;
    }
    return static_cast<std::int32_t>(len);
}

std::int32_t DataChannelWebSocketTransport::SendFrame(const char* data, std::int32_t len,
                                                      WebSocketOpcode opcode, bool fin,
                                                      bool waitArg) {
    const auto channel = m_client.channel();
    if (!channel) {
        return kSendNoLink;
    }
    // Every frame that is not the last of its message is waited for; the last only on request.
    const bool wait = !fin || waitArg;
    {
        // Set before the write, so that a completion reported during it is not lost.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_writeComplete = !wait;
    }
    const int rc = channel->send(data, len, opcode, fin);
    // Translated before the general check below, so that callers see a stop as kSendStopped and
    // not as a failed write.
    if (rc == WebSocketChannel::kWriteAborted) {
        return kSendStopped;
    }
    if (rc < 0) {
        return rc;
    }
    if (wait) {
        std::unique_lock<std::mutex> lock(m_sendMutex);
        m_sendCv.wait(lock, [this] { return m_writeComplete || !IsWorkerRunning(); });
        // Checked again after waking: a stop takes precedence even when the write completed as
        // well.
        if (!IsWorkerRunning()) {
            return kSendStopped;
        }
    }
    return rc;
}

std::int32_t DataChannelWebSocketTransport::SendFragmentPiece(const char* data, std::size_t len) {
    // Each piece is a complete binary message and is waited for, so the next one starts only after
    // this one has been written out.
    return SendFrame(data, static_cast<std::int32_t>(len), WebSocketOpcode::Binary, true, true);
}

std::uint64_t DataChannelWebSocketTransport::SendFragmented(const char* data, std::size_t len,
                                                            bool binary) {
    if (len == 0) {
        return 0;
    }
    const DataChannelFragmentHelper::FragmentSendFunction send = [this](const char* piece,
                                                                        std::size_t pieceLen) {
        return SendFragmentPiece(piece, pieceLen);
    };
    DataChannelFragmentHelper::CopyingFrameSink sink(m_pieceFrame, send);
    // The chunk size is read once per payload, so a change made meanwhile affects only later
    // payloads.
    return DataChannelFragmentHelper::BuildAndSendFragments(
        data, len, binary, m_fragmentChunk.load(), sink, [this] { return NextSessionId(); });
}

}  // namespace Torvin

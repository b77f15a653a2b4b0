#include "WebSocketClient.h"

#include "ProcessExit.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/URI.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

namespace Torvin {

namespace {

using Clock = std::chrono::steady_clock;

const Poco::Timespan kConnectTimeout(3, 0);
const Poco::Timespan kHandshakeTimeout(5, 0);
// A frame that has begun must arrive whole within this time; a peer stalling inside one is gone.
const Poco::Timespan kFrameReadTimeout(10, 0);
// Longest idle wait of the network thread: a pong the send mutex could not take is retried then.
constexpr int kReceiveSliceMs = 50;
// A full socket is looked at again after this long, so that an abort is noticed promptly.
constexpr int kWriteSliceMs = 20;
constexpr std::chrono::milliseconds kControlWriteLimit(1000);
constexpr std::size_t kReceiveReserve = 64 * 1024;

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint16_t kCloseNormal = 1000;
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseTooBig = 1009;

std::mutex g_logHookMutex;
WebSocketClient::LogHook g_logHook;

template <typename... Parts>
void Log(WebSocketLogLevel level, const Parts&... parts) {
    std::lock_guard<std::mutex> lock(g_logHookMutex);
    if (!g_logHook) {
        return;
    }
    std::string line;
    ((line += parts), ...);
    g_logHook(level, line);
}

std::uint8_t FirstByte(WebSocketOpcode opcode, bool fin) {
    return static_cast<std::uint8_t>((fin ? kFin : 0) | static_cast<std::uint8_t>(opcode));
}

std::string ClosePayload(std::uint16_t status) {
    return std::string{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
}

bool IsControl(int opcode) {
    return (opcode & 0x8) != 0;
}

}  // namespace

bool WebSocketReconnectSetting::NextDelay(std::uint32_t& delayMs) {
    if (maxRetryCount != 0xFFFFFFFFu && retryCount >= maxRetryCount) {
        return false;
    }
    ++retryCount;
    std::uint64_t next = currentDelay;
    if (delayPolicy == 0) {
        next = minDelay;
    } else if (delayPolicy == 1) {
        next += minDelay;
    } else {
        next *= delayPolicy;
    }
    next = std::min<std::uint64_t>(std::max<std::uint64_t>(next, minDelay), maxDelay);
    currentDelay = static_cast<std::uint32_t>(next);
    delayMs = currentDelay;
    return true;
}

// ---------------------------------------------------------------------------------------------
// WebSocketChannel

WebSocketChannel::WebSocketChannel(
    std::shared_ptr<Poco::Net::WebSocket> socket,
    std::function<void(const std::shared_ptr<WebSocketChannel>&)> onWriteComplete,
    std::function<bool()> writeAbortCheck)
    : m_socket(std::move(socket)),
      m_onWriteComplete(std::move(onWriteComplete)),
      m_writeAbortCheck(std::move(writeAbortCheck)),
      m_maskSource(std::random_device{}()) {}

WebSocketChannel::~WebSocketChannel() = default;

int WebSocketChannel::SocketFd() const {
    return m_socket->impl()->sockfd();
}

int WebSocketChannel::send(const char* data, int len, WebSocketOpcode opcode, bool fin) {
    if (len < 0 || (data == nullptr && len > 0) || IsControl(static_cast<int>(opcode))) {
        return kWriteFailed;
    }
    if (!isConnected()) {
        return kNotConnected;
    }
    int rc = 0;
    {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_writesInProgress.fetch_add(1, std::memory_order_acq_rel);
        const auto total = static_cast<std::size_t>(len);
        std::size_t offset = 0;
        WebSocketOpcode frameOpcode = opcode;
        do {
            const std::size_t slice = std::min(kMaxFramePayload, total - offset);
            const bool last = offset + slice == total;
            rc = WriteFrame(data + offset, slice, FirstByte(frameOpcode, last && fin),
                            m_writeAbortCheck);
            offset += slice;
            frameOpcode = WebSocketOpcode::Continuation;
        } while (rc == 0 && offset < total);
        m_writesInProgress.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (rc < 0) {
        return rc;
    }
    if (m_onWriteComplete) {
        m_onWriteComplete(shared_from_this());
    }
    return len;
}

bool WebSocketChannel::TrySendControl(WebSocketOpcode opcode, const std::string& payload,
                                      std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_sendMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    m_writesInProgress.fetch_add(1, std::memory_order_acq_rel);
    const auto deadline = Clock::now() + limit;
    // A failed control write has broken the connection; the receive loop sees that.
    WriteFrame(payload.data(), payload.size(), FirstByte(opcode, true),
               [deadline] { return Clock::now() >= deadline; });
    m_writesInProgress.fetch_sub(1, std::memory_order_acq_rel);
    lock.unlock();
    // Reported even after a failure: a sender whose own completion came while this write was
    // in progress waits for the next report.
    if (m_onWriteComplete) {
        m_onWriteComplete(shared_from_this());
    }
    return true;
}

void WebSocketChannel::Disconnect() {
    m_connected.store(false, std::memory_order_release);
    ::shutdown(SocketFd(), SHUT_RDWR);
}

int WebSocketChannel::WriteFrame(const char* data, std::size_t len, std::uint8_t firstByte,
                                 const AbortCheck& abort) {
    // Header, then the payload masked with a fresh key, as every client frame must be.
    if (m_frame.size() < 14 + len) {
        m_frame.resize(14 + len);
    }
    auto* out = reinterpret_cast<unsigned char*>(m_frame.data());
    std::size_t pos = 0;
    out[pos++] = firstByte;
    if (len < 126) {
        out[pos++] = static_cast<unsigned char>(kMaskBit | len);
    } else if (len <= 0xFFFF) {
        out[pos++] = kMaskBit | 126;
        out[pos++] = static_cast<unsigned char>(len >> 8);
        out[pos++] = static_cast<unsigned char>(len & 0xFF);
    } else {
        out[pos++] = kMaskBit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) {
            out[pos++] = static_cast<unsigned char>((static_cast<std::uint64_t>(len) >> shift));
        }
    }
    const std::uint32_t key = static_cast<std::uint32_t>(m_maskSource());
    unsigned char mask[4];
    std::memcpy(mask, &key, 4);
    std::memcpy(out + pos, mask, 4);
    pos += 4;

    unsigned char* payload = out + pos;
    std::uint64_t wideMask;
    std::memcpy(&wideMask, mask, 4);
    std::memcpy(reinterpret_cast<unsigned char*>(&wideMask) + 4, mask, 4);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= wideMask;
        std::memcpy(payload + i, &word, 8);
    }
    for (; i < len; ++i) {
        payload[i] = static_cast<unsigned char>(data[i]) ^ mask[i & 3];
    }
    return WriteBytes(m_frame.data(), pos + len, abort);
}

int WebSocketChannel::WriteBytes(const char* data, std::size_t len, const AbortCheck& abort) {
    const int fd = SocketFd();
    bool started = false;
    while (len > 0) {
        const ssize_t written = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            started = true;
            data += written;
            len -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!isConnected()) {
                return kNotConnected;
            }
            if (abort && abort()) {
                // Half a frame on the wire cannot be finished later: the connection is lost.
                if (started) {
                    Disconnect();
                }
                return kWriteAborted;
            }
            pollfd waitFor{fd, POLLOUT, 0};
            ::poll(&waitFor, 1, kWriteSliceMs);
            continue;
        }
        Log(WebSocketLogLevel::Error, "WebSocket write failed: ", std::strerror(errno));
        Disconnect();
        return kWriteFailed;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// WebSocketClient

void WebSocketClient::SetLogHook(LogHook hook) {
    std::lock_guard<std::mutex> lock(g_logHookMutex);
    g_logHook = std::move(hook);
}

WebSocketClient::WebSocketClient() = default;

WebSocketClient::~WebSocketClient() {
    EndThread();
}

bool WebSocketClient::EndThread() {
    close();
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        // At process exit a network thread held inside a callback is given up on.
        if (IsProcessExiting() &&
            !m_stateCv.wait_for(lock, ExitWaitLeft(), [this] { return !m_threadActive; })) {
            return false;
        }
        thread = std::move(m_thread);
    }
    if (thread.joinable()) {
        thread.join();
    }
    return true;
}

int WebSocketClient::open(const std::string& url) {
    Target target;
    try {
        const Poco::URI uri(url);
        if (uri.getScheme() != "ws" || uri.getHost().empty()) {
            return -1;
        }
        target.host = uri.getHost();
        target.port = uri.getPort();
        target.pathAndQuery = uri.getPathAndQuery();
        if (target.pathAndQuery.empty()) {
            target.pathAndQuery = "/";
        }
    } catch (const Poco::Exception&) {
        return -1;
    }

    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_thread.joinable()) {
            // A network thread that still runs is either busy with a connection or ending after
            // close(); only the latter may be waited for.
            if ((m_threadActive && !m_closing) || m_thread.get_id() == std::this_thread::get_id()) {
                return -2;
            }
            finished = std::move(m_thread);
        }
    }
    if (finished.joinable()) {
        finished.join();
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_thread.joinable()) {
        return -2;
    }
    m_closing = false;
    m_threadActive = true;
    m_thread = std::thread(&WebSocketClient::Run, this, std::move(target));
    return 0;
}

void WebSocketClient::close() {
    std::shared_ptr<WebSocketChannel> channel;
    std::shared_ptr<Poco::Net::StreamSocket> connecting;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_closing = true;
        m_reconnectArmed = false;
        channel = m_channel;
        connecting = m_connectingSocket;
    }
    m_stateCv.notify_all();
    if (connecting) {
        ::shutdown(connecting->impl()->sockfd(), SHUT_RDWR);
    }
    if (channel && channel->isConnected()) {
        channel->m_connected.store(false, std::memory_order_release);
        channel->TrySendControl(WebSocketOpcode::Close, ClosePayload(kCloseNormal),
                                std::chrono::milliseconds(200));
        channel->Disconnect();
    }
}

std::shared_ptr<WebSocketChannel> WebSocketClient::channel() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_channel;
}

bool WebSocketClient::isConnected() const {
    const auto current = channel();
    return current && current->isConnected();
}

void WebSocketClient::setPingInterval(int milliseconds) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_pingIntervalMs = milliseconds;
}

void WebSocketClient::setReconnect(const WebSocketReconnectSetting* setting) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_reconnectArmed = setting != nullptr;
    if (setting) {
        m_reconnect = *setting;
    }
}

void WebSocketClient::setMaxMessageSize(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_maxMessageSize = bytes;
}

void WebSocketClient::setWriteAbortCheck(std::function<bool()> check) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_writeAbortCheck = std::move(check);
}

void WebSocketClient::Run(Target target) {
    const std::string where = target.host + ":" + std::to_string(target.port) + target.pathAndQuery;
    for (;;) {
        Log(WebSocketLogLevel::Info, "WebSocket connect ", where);
        std::shared_ptr<WebSocketChannel> channel;
        try {
            auto socket = Upgrade(target);
            if (socket) {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                if (!m_closing) {
                    channel = std::make_shared<WebSocketChannel>(socket, onWriteComplete,
                                                                 m_writeAbortCheck);
                    m_channel = channel;
                    m_reconnect.retryCount = 0;
                    m_reconnect.currentDelay = 0;
                }
            }
        } catch (const Poco::Exception& e) {
            Log(WebSocketLogLevel::Warn, "WebSocket connect failed ", where, ": ", e.displayText());
        } catch (const std::exception& e) {
            Log(WebSocketLogLevel::Warn, "WebSocket connect failed ", where, ": ", e.what());
        }

        if (channel) {
            Log(WebSocketLogLevel::Info, "WebSocket open ", where);
            try {
                if (onopen) {
                    onopen();
                }
                Receive(channel);
            } catch (const std::exception& e) {
                Log(WebSocketLogLevel::Error, "WebSocket connection error ", where, ": ", e.what());
            }
            channel->Disconnect();
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_channel.reset();
        }
        Log(WebSocketLogLevel::Info, "WebSocket closed ", where);
        if (onclose) {
            onclose();
        }
        if (!WaitForReconnect()) {
            break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_threadActive = false;
    }
    m_stateCv.notify_all();  // EndThread may be waiting for this
}

bool WebSocketClient::WaitForReconnect() {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    std::uint32_t delayMs = 0;
    if (m_closing || !m_reconnectArmed || !m_reconnect.NextDelay(delayMs)) {
        return false;
    }
    const std::uint32_t attempt = m_reconnect.retryCount;
    lock.unlock();
    Log(WebSocketLogLevel::Info, "WebSocket reconnect attempt ", std::to_string(attempt), " in ",
        std::to_string(delayMs), " ms");
    lock.lock();
    return !m_stateCv.wait_for(lock, std::chrono::milliseconds(delayMs),
                               [this] { return m_closing; });
}

std::shared_ptr<Poco::Net::WebSocket> WebSocketClient::Upgrade(const Target& target) {
    auto tcp = std::make_shared<Poco::Net::StreamSocket>();
    tcp->connect(Poco::Net::SocketAddress(target.host, target.port), kConnectTimeout);
    tcp->setNoDelay(true);
    tcp->setReceiveTimeout(kHandshakeTimeout);
    tcp->setSendTimeout(kHandshakeTimeout);
    {
        // Published so that close() can cut the handshake short.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_closing) {
            return nullptr;
        }
        m_connectingSocket = tcp;
    }
    struct Unpublish {
        WebSocketClient& client;
        ~Unpublish() {
            std::lock_guard<std::mutex> lock(client.m_stateMutex);
            client.m_connectingSocket.reset();
        }
    } unpublish{*this};

    Poco::Net::HTTPClientSession session(*tcp);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target.pathAndQuery,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(target.host, target.port);
    Poco::Net::HTTPResponse response;
    auto socket = std::make_shared<Poco::Net::WebSocket>(session, request, response);
    socket->setReceiveTimeout(kFrameReadTimeout);
    return socket;
}

void WebSocketClient::Receive(const std::shared_ptr<WebSocketChannel>& channel) {
    Poco::Net::WebSocket& socket = *channel->m_socket;
    Poco::Buffer<char> message(0);
    int messageOpcode = -1;  // opcode of the message being joined, -1 between messages
    std::string pendingPong;
    bool pongPending = false;
    int pingIntervalMs = 0;
    std::size_t maxMessageSize = 0;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        pingIntervalMs = m_pingIntervalMs;
        maxMessageSize = m_maxMessageSize;
    }
    auto nextPing = Clock::now() + std::chrono::milliseconds(pingIntervalMs);
    const pollfd readable{channel->SocketFd(), POLLIN, 0};

    auto closeWith = [&](std::uint16_t status) {
        channel->m_connected.store(false, std::memory_order_release);
        channel->TrySendControl(WebSocketOpcode::Close, ClosePayload(status), kControlWriteLimit);
    };

    while (channel->isConnected()) {
        const auto now = Clock::now();
        if (pingIntervalMs > 0 && now >= nextPing) {
            if (channel->TrySendControl(WebSocketOpcode::Ping, std::string(), kControlWriteLimit)) {
                nextPing = now + std::chrono::milliseconds(pingIntervalMs);
            }
        }
        if (pongPending &&
            channel->TrySendControl(WebSocketOpcode::Pong, pendingPong, kControlWriteLimit)) {
            pongPending = false;
        }

        if (socket.available() <= 0) {
            int waitMs = kReceiveSliceMs;
            if (pingIntervalMs > 0) {
                const auto untilPing =
                    std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - Clock::now());
                waitMs = static_cast<int>(
                    std::clamp<std::int64_t>(untilPing.count() + 1, 1, kReceiveSliceMs));
            }
            pollfd waitFor = readable;
            if (::poll(&waitFor, 1, waitMs) <= 0) {
                continue;
            }
        }

        const std::size_t before = message.size();
        if (message.capacity() < before + kReceiveReserve) {
            message.setCapacity(std::max(message.capacity() * 2, before + kReceiveReserve), true);
        }
        socket.setMaxPayloadSize(static_cast<int>(
            std::min<std::size_t>(maxMessageSize - std::min(before, maxMessageSize), INT_MAX)));
        int flags = 0;
        int length = 0;
        try {
            length = socket.receiveFrame(message, flags);
        } catch (const Poco::Net::WebSocketException& e) {
            if (e.code() == Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG) {
                Log(WebSocketLogLevel::Error, "WebSocket message above ",
                    std::to_string(maxMessageSize), " bytes, closing");
                closeWith(kCloseTooBig);
                return;
            }
            throw;
        }
        if (length <= 0 && flags == 0) {
            return;  // the peer closed the connection, or close() shut the socket down
        }
        const int opcode = flags & Poco::Net::WebSocket::FRAME_OP_BITMASK;
        const bool fin = (flags & Poco::Net::WebSocket::FRAME_FLAG_FIN) != 0;
        if (IsControl(opcode)) {
            const std::string payload(message.begin() + before, message.size() - before);
            message.resize(before, true);
            if (opcode == static_cast<int>(WebSocketOpcode::Ping)) {
                pendingPong = payload;
                pongPending = true;
            } else if (opcode == static_cast<int>(WebSocketOpcode::Close)) {
                Log(WebSocketLogLevel::Info, "WebSocket close frame received");
                closeWith(kCloseNormal);
                return;
            } else if (opcode != static_cast<int>(WebSocketOpcode::Pong)) {
                closeWith(kCloseProtocolError);
                return;
            }
            continue;
        }
        const bool continuation = opcode == static_cast<int>(WebSocketOpcode::Continuation);
        const bool dataOpcode = opcode == static_cast<int>(WebSocketOpcode::Text) ||
                                opcode == static_cast<int>(WebSocketOpcode::Binary);
        if ((continuation && messageOpcode < 0) || (!continuation && messageOpcode >= 0) ||
            (!continuation && !dataOpcode)) {
            Log(WebSocketLogLevel::Error, "WebSocket protocol error, opcode ",
                std::to_string(opcode));
            closeWith(kCloseProtocolError);
            return;
        }
        if (!continuation) {
            messageOpcode = opcode;
        }
        if (fin) {
            const auto kind = static_cast<WebSocketOpcode>(messageOpcode);
            messageOpcode = -1;
            if (onmessage) {
                onmessage(message.begin(), message.size(), kind);
            }
            message.resize(0, false);
        }
    }
}

}  // namespace Torvin

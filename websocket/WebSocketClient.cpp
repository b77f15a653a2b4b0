#include "WebSocketClient.h"

#include "ProcessExit.h"
#include "TorvinGuard.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/SHA1Engine.h>
#include <Poco/URI.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Torvin {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout(3000);
// The whole upgrade, request and answer, must be done within this time.
constexpr milliseconds kHandshakeTimeout(5000);
// Longest idle wait of the network thread: a pong the send mutex could not take is retried then.
constexpr milliseconds kReceiveSlice(50);
// A full socket is looked at again after this long, so that an abort is noticed promptly.
constexpr milliseconds kWriteSlice(20);
constexpr milliseconds kControlWriteLimit(1000);
constexpr std::size_t kReadChunk = 64 * 1024;
// The receive buffer is kept across messages up to this, so that the link's usual messages are
// received without an allocation; one grown above it, by a rare larger message, is given back
// once that has been delivered. 10 MiB is the largest message the module's IPC link takes: the
// server's traffic is shaped to fit it, and one connection keeps no more than that link may need
// for a single message.
constexpr std::size_t kKeptReceiveCapacity = 10 * 1024 * 1024;
// Two bytes, a 64-bit length and a mask key.
constexpr std::size_t kMaxFrameHeader = 14;

// Leaves the bytes a vector grows by uninitialised, as the receiver writes over them at once:
// zeroing a message's buffer first would touch every byte of it twice.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using ReceiveBuffer = std::vector<char, UninitializedAllocator<char>>;
constexpr std::size_t kMaxUpgradeAnswer = 16 * 1024;

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kOpcodeBits = 0x0F;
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

// Calls a user callback; an exception it throws is logged and goes no further.
template <typename Callback, typename... Args>
void Upcall(const char* where, const Callback& callback, Args&&... args) {
    if (callback) {
        GuardedCall(where, [&] { callback(std::forward<Args>(args)...); });
    }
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

// Waits until `fd` reports one of `events` or `deadline` passes. A signal makes it wait again
// for the time that is left. Returns the reported events, 0 at the deadline.
short PollUntil(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        pollfd waitFor{fd, events, 0};
        const int rc =
            ::poll(&waitFor, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX)));
        if (rc > 0) {
            return waitFor.revents;
        }
        if (rc == 0 && Clock::now() >= deadline) {
            return 0;
        }
        if (rc < 0 && errno != EINTR) {
            return POLLERR;
        }
    }
}

[[noreturn]] void ThrowErrno(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Writes all of `bytes` to the non-blocking socket by `deadline`, or throws.
void WriteAllUntil(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            ThrowErrno("send");
        } else if (n < 0 && errno != EINTR && PollUntil(fd, POLLOUT, deadline) == 0) {
            throw std::runtime_error("upgrade request timed out");
        }
    }
}

std::string Base64(const void* data, std::size_t size) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    encoder.close();
    return out.str();
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of header `name` (lower case) in an HTTP head, without surrounding blanks.
std::string HeaderValue(const std::string& head, const std::string& name) {
    const std::string lower = Lower(head);
    const std::string key = "\r\n" + name + ":";
    const auto at = lower.find(key);
    if (at == std::string::npos) {
        return {};
    }
    auto begin = at + key.size();
    auto end = head.find("\r\n", begin);
    while (begin < end && (head[begin] == ' ' || head[begin] == '\t')) {
        ++begin;
    }
    while (end > begin && (head[end - 1] == ' ' || head[end - 1] == '\t')) {
        --end;
    }
    return head.substr(begin, end - begin);
}

// Connects the non-blocking socket `fd` by `deadline`, or throws. A connect that a signal
// interrupts goes on in the background, like one that is in progress.
void ConnectUntil(int fd, const Poco::Net::SocketAddress& address, Clock::time_point deadline) {
    if (::connect(fd, address.addr(), address.length()) != 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        ThrowErrno("connect");
    }
    if (PollUntil(fd, POLLOUT, deadline) == 0) {
        throw std::runtime_error("connect timed out");
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        errno = error;
        ThrowErrno("connect");
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// Closes a socket unless ownership has been passed on.
struct SocketGuard {
    int fd;
    ~SocketGuard() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int Release() { return std::exchange(fd, -1); }
};

}  // namespace

bool WebSocketReconnectSetting::NextDelay(std::uint32_t& delayMs) {
    if (maxRetryCount != kUnlimitedRetries && retryCount >= maxRetryCount) {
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
    int fd, std::function<void(const std::shared_ptr<WebSocketChannel>&)> onWriteComplete,
    std::function<bool()> writeAbortCheck)
    : m_fd(fd),
      m_onWriteComplete(std::move(onWriteComplete)),
      m_writeAbortCheck(std::move(writeAbortCheck)),
      m_maskSource(std::random_device{}()) {}

WebSocketChannel::~WebSocketChannel() {
    ::close(m_fd);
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
    NotifyWriteComplete();
    return len;
}

void WebSocketChannel::NotifyWriteComplete() {
    Upcall("WebSocket onWriteComplete", m_onWriteComplete, shared_from_this());
}

bool WebSocketChannel::TrySendControl(WebSocketOpcode opcode, const std::string& payload,
                                      std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_sendMutex, std::try_to_lock);
    if (!lock.owns_lock() || HasBacklog()) {
        return false;
    }
    m_writesInProgress.fetch_add(1, std::memory_order_acq_rel);
    const auto deadline = Clock::now() + limit;
    // A control frame cut short by its limit is finished later like any given-up frame; a
    // failed write has broken the connection, which the receive loop sees.
    WriteFrame(payload.data(), payload.size(), FirstByte(opcode, true),
               [deadline] { return Clock::now() >= deadline; });
    m_writesInProgress.fetch_sub(1, std::memory_order_acq_rel);
    lock.unlock();
    // Reported even after a failure: a sender whose own completion came while this write was
    // in progress waits for the next report.
    NotifyWriteComplete();
    return true;
}

void WebSocketChannel::FlushBacklog() {
    std::unique_lock<std::mutex> lock(m_sendMutex, std::try_to_lock);
    if (!lock.owns_lock() || m_backlog.empty()) {
        return;
    }
    std::size_t written = 0;
    WriteOut(
        m_backlog.data(), m_backlog.size(), [] { return true; }, written);
    m_backlog.erase(0, written);
    if (!m_backlog.empty()) {
        return;
    }
    m_backlog.shrink_to_fit();
    m_backlogPending.store(false, std::memory_order_release);
    lock.unlock();
    NotifyWriteComplete();
}

void WebSocketChannel::SendClose(std::uint16_t status, std::chrono::milliseconds limit) {
    m_connected.store(false, std::memory_order_release);
    TrySendControl(WebSocketOpcode::Close, ClosePayload(status), limit);
}

void WebSocketChannel::Disconnect() {
    m_connected.store(false, std::memory_order_release);
    ::shutdown(SocketFd(), SHUT_RDWR);
}

int WebSocketChannel::WriteFrame(const char* data, std::size_t len, std::uint8_t firstByte,
                                 const AbortCheck& abort) {
    // Header, then the payload masked with a fresh key, as every client frame must be.
    if (m_frame.size() < kMaxFrameHeader + len) {
        m_frame.resize(kMaxFrameHeader + len);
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
    // The rest of a frame given up earlier goes first, so that frames never interleave.
    if (!m_backlog.empty()) {
        std::size_t written = 0;
        const int rc = WriteOut(m_backlog.data(), m_backlog.size(), abort, written);
        m_backlog.erase(0, written);
        if (rc < 0) {
            return rc;
        }
        m_backlogPending.store(false, std::memory_order_release);
    }
    std::size_t written = 0;
    const int rc = WriteOut(data, len, abort, written);
    if (rc == kWriteAborted && written > 0) {
        // Half a frame is on the wire: its rest is kept for the network thread to finish, as a
        // write buffer would, so that the connection stays whole.
        m_backlog.assign(data + written, len - written);
        m_backlogPending.store(true, std::memory_order_release);
    }
    return rc;
}

int WebSocketChannel::WriteOut(const char* data, std::size_t len, const AbortCheck& abort,
                               std::size_t& written) {
    const int fd = SocketFd();
    while (written < len) {
        const ssize_t n = ::send(fd, data + written, len - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!isConnected()) {
                return kNotConnected;
            }
            if (abort && abort()) {
                return kWriteAborted;
            }
            PollUntil(fd, POLLOUT, Clock::now() + kWriteSlice);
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
            return kOpenBadUrl;
        }
        target.host = uri.getHost();
        target.port = uri.getPort();
        target.pathAndQuery = uri.getPathAndQuery();
        if (target.pathAndQuery.empty()) {
            target.pathAndQuery = "/";
        }
    } catch (const Poco::Exception&) {
        return kOpenBadUrl;
    }

    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_thread.joinable()) {
            // A network thread that still runs is either busy with a connection or ending after
            // close(); only the latter may be waited for.
            if ((m_threadActive && !m_closing) || m_thread.get_id() == std::this_thread::get_id()) {
                return kOpenBusy;
            }
            finished = std::move(m_thread);
        }
    }
    if (finished.joinable()) {
        finished.join();
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_thread.joinable()) {
        return kOpenBusy;
    }
    m_closing = false;
    m_threadActive = true;
    m_thread = std::thread(&WebSocketClient::Run, this, std::move(target));
    return kOpenStarted;
}

void WebSocketClient::close() {
    std::shared_ptr<WebSocketChannel> channel;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_closing = true;
        m_reconnectArmed = false;
        channel = m_channel;
        if (m_connectingFd >= 0) {
            // Under the lock: the attempt closes its socket only after unpublishing it.
            ::shutdown(m_connectingFd, SHUT_RDWR);
        }
    }
    m_stateCv.notify_all();
    if (channel) {
        if (channel->isConnected()) {
            channel->SendClose(kCloseNormal, std::chrono::milliseconds(200));
        }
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

void WebSocketClient::setFrameTimeout(int milliseconds) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_frameTimeoutMs = milliseconds;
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
        std::string early;
        try {
            Upgraded upgraded = Upgrade(target);
            SocketGuard socket{upgraded.fd};
            std::lock_guard<std::mutex> lock(m_stateMutex);
            if (!m_closing) {
                channel = std::make_shared<WebSocketChannel>(socket.Release(), onWriteComplete,
                                                             m_writeAbortCheck);
                early = std::move(upgraded.early);
                m_channel = channel;
                m_reconnect.retryCount = 0;
                m_reconnect.currentDelay = 0;
            }
        } catch (const Poco::Exception& e) {
            Log(WebSocketLogLevel::Warn, "WebSocket connect failed ", where, ": ", e.displayText());
        } catch (const std::exception& e) {
            Log(WebSocketLogLevel::Warn, "WebSocket connect failed ", where, ": ", e.what());
        }

        if (channel) {
            Log(WebSocketLogLevel::Info, "WebSocket open ", where);
            Upcall("WebSocket onopen", onopen);
            try {
                Receive(channel, early);
            } catch (const std::exception& e) {
                Log(WebSocketLogLevel::Error, "WebSocket connection error ", where, ": ", e.what());
            }
            bool closing = false;
            {
                std::lock_guard<std::mutex> lock(m_stateMutex);
                closing = m_closing;
                m_channel.reset();
            }
            // After close() the socket is close()'s to shut down, once its close frame is out.
            if (!closing) {
                channel->Disconnect();
            }
        }
        Log(WebSocketLogLevel::Info, "WebSocket closed ", where);
        Upcall("WebSocket onclose", onclose);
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

WebSocketClient::Upgraded WebSocketClient::Upgrade(const Target& target) {
    const Poco::Net::SocketAddress address(target.host, target.port);
    SocketGuard socket{::socket(address.af(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) {
        ThrowErrno("socket");
    }
    {
        // Published so that close() can cut the attempt short.
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_closing) {
            throw std::runtime_error("closed");
        }
        m_connectingFd = socket.fd;
    }
    struct Unpublish {
        WebSocketClient& client;
        ~Unpublish() {
            std::lock_guard<std::mutex> lock(client.m_stateMutex);
            client.m_connectingFd = -1;
        }
    } unpublish{*this};

    ConnectUntil(socket.fd, address, Clock::now() + kConnectTimeout);
    const auto deadline = Clock::now() + kHandshakeTimeout;
    unsigned char nonce[16];
    std::random_device random;
    for (unsigned char& byte : nonce) {
        byte = static_cast<unsigned char>(random());
    }
    const std::string key = Base64(nonce, sizeof nonce);
    const std::string host = target.host + ":" + std::to_string(target.port);
    WriteAllUntil(socket.fd,
                  "GET " + target.pathAndQuery + " HTTP/1.1\r\nHost: " + host +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                      key + "\r\n\r\n",
                  deadline);

    std::string answer;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = answer.find("\r\n\r\n")) == std::string::npos) {
        if (answer.size() > kMaxUpgradeAnswer) {
            throw std::runtime_error("upgrade answer too long");
        }
        char chunk[4096];
        const ssize_t n = ::recv(socket.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            throw std::runtime_error("connection closed during the upgrade");
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            ThrowErrno("recv");
        } else if (errno != EINTR && PollUntil(socket.fd, POLLIN, deadline) == 0) {
            throw std::runtime_error("upgrade answer timed out");
        }
    }
    const std::string head = answer.substr(0, headEnd + 2);
    const auto statusAt = head.find(' ');
    if (head.rfind("HTTP/1.", 0) != 0 || statusAt == std::string::npos ||
        head.compare(statusAt + 1, 3, "101") != 0) {
        throw std::runtime_error("upgrade refused: " + head.substr(0, head.find("\r\n")));
    }
    Poco::SHA1Engine sha1;
    sha1.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    const auto& digest = sha1.digest();
    if (Lower(HeaderValue(head, "upgrade")) != "websocket" ||
        HeaderValue(head, "sec-websocket-accept") != Base64(digest.data(), digest.size())) {
        throw std::runtime_error("upgrade answer is not a WebSocket accept");
    }
    return Upgraded{socket.Release(), answer.substr(headEnd + 4)};
}

// The receiving side of one connection, on the network thread: reads the socket, cuts the
// stream into frames, answers control frames and joins data frames into messages.
class WebSocketClient::Receiver {
public:
    Receiver(WebSocketClient& client, const std::shared_ptr<WebSocketChannel>& channel)
        : m_client(client), m_channel(*channel) {
        std::lock_guard<std::mutex> lock(client.m_stateMutex);
        m_pingInterval = milliseconds(client.m_pingIntervalMs);
        m_maxMessageSize = client.m_maxMessageSize;
        m_frameTimeout = milliseconds(client.m_frameTimeoutMs);
    }

    void Run(const std::string& early) {
        m_nextPing = Clock::now() + m_pingInterval;
        if (!Consume(early.data(), early.size())) {
            return;
        }
        std::vector<char> chunk(kReadChunk);
        while (m_channel.isConnected()) {
            const auto now = Clock::now();
            SendDueControlFrames(now);
            if (m_frame.Begun() && now >= m_frameDeadline) {
                Log(WebSocketLogLevel::Error, "WebSocket frame not whole within ",
                    std::to_string(m_frameTimeout.count()), " ms, closing");
                return;
            }
            auto wake = now + kReceiveSlice;
            // A ping that is due but could not go out yet is tried again after a slice.
            if (m_pingInterval.count() > 0 && m_nextPing > now) {
                wake = std::min(wake, m_nextPing);
            }
            if (m_frame.Begun()) {
                wake = std::min(wake, m_frameDeadline);
            }
            const short events = m_channel.HasBacklog() ? (POLLIN | POLLOUT) : POLLIN;
            const short ready = PollUntil(m_channel.SocketFd(), events, wake);
            if ((ready & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n =
                ::recv(m_channel.SocketFd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n == 0) {
                return;  // the peer closed the connection, or close() shut the socket down
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                    continue;
                }
                return;
            }
            if (!Consume(chunk.data(), static_cast<std::size_t>(n))) {
                return;
            }
        }
    }

private:
    // The frame being read: its header as it arrives, then its payload.
    struct Frame {
        unsigned char head[kMaxFrameHeader] = {};
        std::size_t headSize = 0;
        std::size_t headNeeded = 2;
        bool headDone = false;
        bool fin = false;
        int opcode = 0;
        bool masked = false;
        unsigned char mask[4] = {};
        std::uint64_t length = 0;
        std::uint64_t received = 0;

        bool Begun() const { return headSize > 0; }
    };

    // --- Reading a frame ---

    // Feeds received bytes through the frame reader; false once the connection is to end.
    bool Consume(const char* data, std::size_t size) {
        const char* const end = data + size;
        while (data < end) {
            if (!m_frame.headDone) {
                data += TakeHead(data, static_cast<std::size_t>(end - data));
                if (m_frame.headSize < m_frame.headNeeded) {
                    continue;
                }
                if (!StartFrame()) {
                    return false;
                }
                if (IsWholeMessageIn(static_cast<std::size_t>(end - data))) {
                    // Handed up where it lies, without a copy into the message buffer.
                    const auto length = static_cast<std::size_t>(m_frame.length);
                    HandUp(data, length);
                    data += length;
                    m_frame = Frame{};
                    continue;
                }
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(
                m_frame.length - m_frame.received, static_cast<std::uint64_t>(end - data)));
            AppendPayload(data, take);
            data += take;
            if (m_frame.received == m_frame.length) {
                const bool goOn = FinishFrame();
                m_frame = Frame{};
                if (!goOn) {
                    return false;
                }
            }
        }
        return true;
    }

    // Copies what has arrived of the header and returns how many bytes it took; the first two
    // bytes tell how long the whole header is.
    std::size_t TakeHead(const char* data, std::size_t available) {
        if (!m_frame.Begun()) {
            m_frameDeadline = Clock::now() + m_frameTimeout;
        }
        const std::size_t take =
            std::min<std::size_t>(m_frame.headNeeded - m_frame.headSize, available);
        std::memcpy(m_frame.head + m_frame.headSize, data, take);
        m_frame.headSize += take;
        if (m_frame.headSize == 2) {
            const unsigned lengthCode = m_frame.head[1] & 0x7Fu;
            m_frame.headNeeded = 2 +
                                 (lengthCode == 126   ? 2
                                  : lengthCode == 127 ? 8
                                                      : 0) +
                                 ((m_frame.head[1] & kMaskBit) != 0 ? 4 : 0);
        }
        return take;
    }

    // The header is whole: decode it and refuse what cannot go on, before any payload arrives.
    bool StartFrame() {
        Frame& frame = m_frame;
        frame.headDone = true;
        frame.fin = (frame.head[0] & kFin) != 0;
        frame.opcode = frame.head[0] & kOpcodeBits;
        frame.masked = (frame.head[1] & kMaskBit) != 0;
        const unsigned lengthCode = frame.head[1] & 0x7Fu;
        std::size_t pos = 2;
        if (lengthCode < 126) {
            frame.length = lengthCode;
        } else {
            const std::size_t bytes = lengthCode == 126 ? 2 : 8;
            for (std::size_t i = 0; i < bytes; ++i) {
                frame.length = (frame.length << 8) | frame.head[pos++];
            }
        }
        if (frame.masked) {
            std::memcpy(frame.mask, frame.head + pos, 4);
        }

        if (IsControl(frame.opcode)) {
            if (frame.length > m_maxMessageSize) {
                return Refuse(frame.length);
            }
            return true;
        }
        const bool continuation = frame.opcode == static_cast<int>(WebSocketOpcode::Continuation);
        const bool dataOpcode = frame.opcode == static_cast<int>(WebSocketOpcode::Text) ||
                                frame.opcode == static_cast<int>(WebSocketOpcode::Binary);
        if ((continuation && m_messageOpcode < 0) || (!continuation && m_messageOpcode >= 0) ||
            (!continuation && !dataOpcode)) {
            Log(WebSocketLogLevel::Error, "WebSocket protocol error, opcode ",
                std::to_string(frame.opcode));
            CloseWith(kCloseProtocolError);
            return false;
        }
        if (frame.length > m_maxMessageSize - std::min(m_message.size(), m_maxMessageSize)) {
            return Refuse(frame.length);
        }
        if (!continuation) {
            m_messageOpcode = frame.opcode;
        }
        return true;
    }

    bool Refuse(std::uint64_t frameLength) {
        Log(WebSocketLogLevel::Error, "WebSocket message above ", std::to_string(m_maxMessageSize),
            " bytes (frame of ", std::to_string(frameLength), "), closing");
        CloseWith(kCloseTooBig);
        return false;
    }

    // Appends payload bytes as they arrive: the buffer never grows ahead of what was received.
    void AppendPayload(const char* data, std::size_t size) {
        ReceiveBuffer& into = IsControl(m_frame.opcode) ? m_control : m_message;
        const std::size_t at = into.size();
        into.resize(at + size);
        if (!m_frame.masked) {
            std::memcpy(into.data() + at, data, size);
        } else {
            for (std::size_t i = 0; i < size; ++i) {
                into[at + i] =
                    static_cast<char>(data[i] ^ m_frame.mask[(m_frame.received + i) & 3]);
            }
        }
        m_frame.received += size;
    }

    // A frame's payload is whole: a control frame is handled, a data frame's payload already
    // stands in the message being joined, which is delivered with the final frame.
    bool FinishFrame() {
        if (IsControl(m_frame.opcode)) {
            std::string payload(m_control.begin(), m_control.end());
            m_control.clear();
            return HandleControl(m_frame.opcode, std::move(payload));
        }
        if (m_frame.fin) {
            DeliverMessage();
        }
        return true;
    }

    // --- Joining data ---

    // Whether the frame just begun is a whole unmasked message whose payload lies entirely in
    // the `available` received bytes that follow its header.
    bool IsWholeMessageIn(std::size_t available) const {
        return m_frame.fin && !m_frame.masked && !IsControl(m_frame.opcode) &&
               m_frame.opcode != static_cast<int>(WebSocketOpcode::Continuation) &&
               m_frame.length <= available;
    }

    // Hands a whole message up; the bytes are the caller's and valid only during the call.
    void HandUp(const char* data, std::size_t size) {
        const auto kind = static_cast<WebSocketOpcode>(m_messageOpcode);
        m_messageOpcode = -1;
        Upcall("WebSocket onmessage", m_client.onmessage, data, size, kind);
    }

    // The final frame is in: hands the joined message up, then keeps its buffer for the next one
    // unless a large message grew it.
    void DeliverMessage() {
        HandUp(m_message.data(), m_message.size());
        if (m_message.capacity() > kKeptReceiveCapacity) {
            ReceiveBuffer().swap(m_message);
        } else {
            m_message.clear();
        }
    }

    // --- Control frames ---

    // A ping is answered by the next SendDueControlFrames, a pong needs nothing; a close frame
    // is answered and ends the connection, as does any other control opcode.
    bool HandleControl(int opcode, std::string payload) {
        if (opcode == static_cast<int>(WebSocketOpcode::Ping)) {
            m_pendingPong = std::move(payload);
            m_pongPending = true;
            return true;
        }
        if (opcode == static_cast<int>(WebSocketOpcode::Pong)) {
            return true;
        }
        if (opcode == static_cast<int>(WebSocketOpcode::Close)) {
            Log(WebSocketLogLevel::Info, "WebSocket close frame received");
            CloseWith(kCloseNormal);
        } else {
            CloseWith(kCloseProtocolError);
        }
        return false;
    }

    void SendDueControlFrames(Clock::time_point now) {
        if (m_channel.HasBacklog()) {
            m_channel.FlushBacklog();
        }
        if (m_pingInterval.count() > 0 && now >= m_nextPing &&
            m_channel.TrySendControl(WebSocketOpcode::Ping, std::string(), kControlWriteLimit)) {
            m_nextPing = now + m_pingInterval;
        }
        if (m_pongPending &&
            m_channel.TrySendControl(WebSocketOpcode::Pong, m_pendingPong, kControlWriteLimit)) {
            m_pongPending = false;
        }
    }

    void CloseWith(std::uint16_t status) { m_channel.SendClose(status, kControlWriteLimit); }

    WebSocketClient& m_client;
    WebSocketChannel& m_channel;
    milliseconds m_pingInterval{0};
    std::size_t m_maxMessageSize = 0;
    milliseconds m_frameTimeout{0};
    Clock::time_point m_nextPing;
    Clock::time_point m_frameDeadline;
    Frame m_frame;
    ReceiveBuffer m_message;
    int m_messageOpcode = -1;  // opcode of the message being joined, -1 between messages
    ReceiveBuffer m_control;
    std::string m_pendingPong;
    bool m_pongPending = false;
};

void WebSocketClient::Receive(const std::shared_ptr<WebSocketChannel>& channel,
                              const std::string& early) {
    Receiver(*this, channel).Run(early);
}

}  // namespace Torvin

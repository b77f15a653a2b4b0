#include "RawWebSocketPeer.h"

#include <Poco/Base64Encoder.h>
#include <Poco/SHA1Engine.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <thread>

namespace Torvin::Test {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

bool WaitReadable(int fd, Clock::time_point deadline) {
    pollfd waitFor{fd, POLLIN, 0};
    return ::poll(&waitFor, 1, MillisecondsLeft(deadline)) > 0;
}

std::string HeaderValue(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string key = "\r\n" + name + ":";
    const auto at = lower.find(key);
    if (at == std::string::npos) {
        return {};
    }
    auto begin = at + key.size();
    const auto end = head.find("\r\n", begin);
    while (begin < end && head[begin] == ' ') {
        ++begin;
    }
    return head.substr(begin, end - begin);
}

std::string AcceptKey(const std::string& key) {
    Poco::SHA1Engine sha1;
    sha1.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    const auto& digest = sha1.digest();
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.write(reinterpret_cast<const char*>(digest.data()),
                  static_cast<std::streamsize>(digest.size()));
    encoder.close();
    return out.str();
}

}  // namespace

RefusingPort::RefusingPort() : m_socket(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}

RawWebSocketPeer::RawWebSocketPeer(int receiveBufferBytes) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (receiveBufferBytes > 0) {
        ::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes,
                     sizeof receiveBufferBytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 8);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
}

RawWebSocketPeer::~RawWebSocketPeer() {
    DropConnection();
    StopListening();
}

void RawWebSocketPeer::DropConnection() {
    if (m_connection >= 0) {
        ::close(m_connection);
        m_connection = -1;
    }
    m_pending.clear();
}

void RawWebSocketPeer::StopListening() {
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
    }
}

bool RawWebSocketPeer::Accept(std::chrono::milliseconds timeout, const std::string& afterUpgrade,
                              std::chrono::milliseconds answerDelay) {
    DropConnection();
    const auto deadline = Clock::now() + timeout;
    if (m_listener < 0 || !WaitReadable(m_listener, deadline)) {
        return false;
    }
    m_connection = ::accept(m_listener, nullptr, nullptr);
    if (m_connection < 0) {
        return false;
    }
    std::string received;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        if (!WaitReadable(m_connection, deadline)) {
            return false;
        }
        const ssize_t n = ::recv(m_connection, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    m_request = received.substr(0, headEnd + 2);
    m_pending = received.substr(headEnd + 4);
    const std::string key = HeaderValue(m_request, "sec-websocket-key");
    if (key.empty()) {
        return false;
    }
    std::this_thread::sleep_for(answerDelay);
    return SendBytes(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        AcceptKey(key) + "\r\n\r\n" + afterUpgrade);
}

bool RawWebSocketPeer::ReadExact(char* out, std::size_t size, Clock::time_point deadline) {
    while (size > 0) {
        if (!m_pending.empty()) {
            const std::size_t take = std::min(size, m_pending.size());
            std::memcpy(out, m_pending.data(), take);
            m_pending.erase(0, take);
            out += take;
            size -= take;
            continue;
        }
        if (m_connection < 0 || !WaitReadable(m_connection, deadline)) {
            return false;
        }
        const ssize_t n = ::recv(m_connection, out, size, 0);
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<RawFrame> RawWebSocketPeer::ReadFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    unsigned char head[2];
    if (!ReadExact(reinterpret_cast<char*>(head), 2, deadline)) {
        return std::nullopt;
    }
    RawFrame frame;
    frame.fin = (head[0] & 0x80) != 0;
    frame.opcode = head[0] & 0x0F;
    frame.masked = (head[1] & 0x80) != 0;
    std::uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
        const std::size_t bytes = length == 126 ? 2 : 8;
        unsigned char extended[8];
        if (!ReadExact(reinterpret_cast<char*>(extended), bytes, deadline)) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            length = (length << 8) | extended[i];
        }
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    if (frame.masked && !ReadExact(reinterpret_cast<char*>(mask), 4, deadline)) {
        return std::nullopt;
    }
    frame.payload.resize(length);
    if (!ReadExact(frame.payload.data(), length, deadline)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < frame.payload.size(); ++i) {
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i & 3]);
    }
    return frame;
}

std::string RawWebSocketPeer::EncodeFrame(std::uint8_t opcode, bool fin,
                                          const std::string& payload) {
    std::string bytes;
    bytes += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::uint64_t length = payload.size();
    if (length < 126) {
        bytes += static_cast<char>(length);
    } else if (length <= 0xFFFF) {
        bytes += static_cast<char>(126);
        bytes += static_cast<char>(length >> 8);
        bytes += static_cast<char>(length & 0xFF);
    } else {
        bytes += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes += static_cast<char>((length >> shift) & 0xFF);
        }
    }
    return bytes + payload;
}

bool RawWebSocketPeer::SendBytes(const std::string& bytes) {
    std::size_t sent = 0;
    while (m_connection >= 0 && sent < bytes.size()) {
        const ssize_t n =
            ::send(m_connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return sent == bytes.size();
}

bool RawWebSocketPeer::WaitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (!ReadFrame(std::chrono::milliseconds(MillisecondsLeft(deadline)))) {
            // ReadFrame fails on end of stream at once, on a time-out only at the deadline.
            return Clock::now() < deadline;
        }
    }
    return false;
}

}  // namespace Torvin::Test

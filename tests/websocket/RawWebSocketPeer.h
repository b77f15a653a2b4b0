#pragma once
// A WebSocket server end written from plain sockets, so that tests see the client's frames as
// they are on the wire: it answers the upgrade itself and parses every frame header by hand.
// One connection at a time; every call blocks for at most its time-out. Owner's thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Torvin::Test {

struct RawFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::string payload;  // unmasked
};

// A loopback port that refuses connections for the object's life: bound, never listened on.
// Held, so that no other test running in parallel can listen there meanwhile, as it could on a
// port that was merely free a moment ago.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();

    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int Port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
};

class RawWebSocketPeer {
public:
    // Listens on 127.0.0.1 at a port the system picks. A small receive buffer makes a peer that
    // stops reading fill up quickly.
    explicit RawWebSocketPeer(int receiveBufferBytes = 0);
    ~RawWebSocketPeer();

    RawWebSocketPeer(const RawWebSocketPeer&) = delete;
    RawWebSocketPeer& operator=(const RawWebSocketPeer&) = delete;

    int Port() const { return m_port; }

    // Accepts one connection and answers its upgrade, `answerDelay` after the request came;
    // `afterUpgrade` goes out in the same write as the 101 answer. False on time-out or a request
    // that is not an upgrade.
    bool Accept(std::chrono::milliseconds timeout, const std::string& afterUpgrade = {},
                std::chrono::milliseconds answerDelay = std::chrono::milliseconds(0));
    // The request head of the last accepted connection, up to the empty line.
    const std::string& Request() const { return m_request; }

    // Next frame, or nothing when the connection closes or `timeout` passes.
    std::optional<RawFrame> ReadFrame(std::chrono::milliseconds timeout);
    // Frames from the server are not masked.
    static std::string EncodeFrame(std::uint8_t opcode, bool fin, const std::string& payload);
    bool SendBytes(const std::string& bytes);
    bool SendFrame(std::uint8_t opcode, bool fin, const std::string& payload) {
        return SendBytes(EncodeFrame(opcode, fin, payload));
    }
    // True when the peer closes the connection (end of stream) within `timeout`; frames before
    // the end are skipped.
    bool WaitForClose(std::chrono::milliseconds timeout);
    void DropConnection();
    void StopListening();

private:
    bool ReadExact(char* out, std::size_t size, std::chrono::steady_clock::time_point deadline);

    int m_listener = -1;
    int m_connection = -1;
    int m_port = 0;
    std::string m_request;
    std::string m_pending;  // bytes read past the request head
};

}  // namespace Torvin::Test

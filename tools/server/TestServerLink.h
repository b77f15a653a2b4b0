#pragma once
// One link served by the test server program: a thread that prints what the link's session
// receives (connections, handshakes, payloads, fragment faults) and echoes payloads when asked,
// and the send commands carried out on that session.
//
// Ownership: borrows the session (and the WebSocket end, when given), which must outlive it.
// Threads: the watch thread prints and echoes; `Send` runs on the caller's thread. Both only use
// members of the session that any thread may call. `print` must take lines from both threads.

#include "ServerSession.h"
#include "TestServerCommands.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace Torvin::TestServer {

class WebSocketServerEnd;

class ServedLink {
public:
    using Print = std::function<void(const std::string& line)>;

    // `name` begins every line ("ipc", "ws"); `webSocket`, when set, is the end whose
    // connections are reported.
    ServedLink(std::string name, Session& session, bool echo, Print print,
               const WebSocketServerEnd* webSocket = nullptr);
    // Stops watching.
    ~ServedLink();

    ServedLink(const ServedLink&) = delete;
    ServedLink& operator=(const ServedLink&) = delete;

    // True once a host has shaken hands on this link.
    bool HasHost() const { return m_session.HandshakeCount() > 0; }

    // A payload or voice command; prints what was sent, or the failure.
    void Send(const Command& command);

private:
    void Watch();
    void ReportNewEvents();
    void Report(const ReceivedPayload& payload);
    void SendPayload(bool binary, const std::string& data, bool fragmented, std::size_t chunk);
    void SendVoice(std::uint32_t audioId, std::size_t size, std::uint32_t slices);
    void Say(const std::string& text) const { m_print(m_name + ": " + text); }

    const std::string m_name;
    Session& m_session;
    const bool m_echo;
    const Print m_print;
    const WebSocketServerEnd* const m_webSocket;

    // Read and written by the watch thread only.
    std::size_t m_seenConnections = 0;
    std::size_t m_seenHandshakes = 0;
    std::size_t m_seenPayloads = 0;
    std::size_t m_seenFaults = 0;

    // Fragment sessions this program starts, from the watch thread (echo) and the caller's.
    std::atomic<std::uint32_t> m_nextSid{1};
    std::atomic<bool> m_stop{false};
    std::thread m_watcher;
};

// "text 5 bytes: hello" (at most 60 bytes shown, control bytes escaped) or
// "binary 6 bytes: de ad be ef 00 42" (at most 16 bytes shown).
std::string DescribePayload(bool binary, const std::string& data);

}  // namespace Torvin::TestServer

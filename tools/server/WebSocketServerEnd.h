#pragma once
// The streaming server's WebSocket end: an HTTP server on 127.0.0.1 that upgrades requests for
// "/datachannel" to WebSocket, reads the "taskid" query value, joins received frames into link
// messages for its session and sends what the session asks as one binary message each.
//
// One connection is current at a time (a new one replaces it); the session lives across
// connections, so a reconnecting module shows as a further handshake in the same session.
// For tests it can stop and start again on the same port, stop reading (so that the module's
// writes fill the socket) and drop the current connection without a close frame.
//
// Ownership: the end owns its session, HTTP server, thread pool and connections; `Stop` (or the
// destructor) ends every connection thread before it returns.
// Threads: `Start`, `Stop` run on the owner's thread; the other members on any thread. The
// session is fed on the current connection's thread; its sends may run on any thread and block
// for at most the send time-out.

#include "ServerSession.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class ThreadPool;
}
namespace Poco::Net {
class HTTPServer;
class WebSocket;
}  // namespace Poco::Net

namespace Torvin::TestServer {

class WebSocketServerEnd {
public:
    explicit WebSocketServerEnd(SessionOptions options = {},
                                std::chrono::milliseconds sendTimeout = std::chrono::seconds(5));
    ~WebSocketServerEnd();

    WebSocketServerEnd(const WebSocketServerEnd&) = delete;
    WebSocketServerEnd& operator=(const WebSocketServerEnd&) = delete;

    // Listens on `port`, or on a port the system picks when it is 0 (then see `Port`). Start after
    // Stop with `Port()` to come back on the same port. False when the port cannot be bound.
    bool Start(std::uint16_t port = 0);
    // Stops listening and ends the current connection. Idempotent.
    void Stop();
    std::uint16_t Port() const { return m_port.load(); }

    // Ends the current connection at once, without a close frame.
    void DropConnection();
    // While false, the current connection is not read at all (not even pings are answered).
    void SetReading(bool reading);

    // Upgraded connections so far, and the decoded "taskid" value of the latest.
    std::size_t ConnectionCount() const;
    std::string LastTaskId() const;
    bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;
    // Pings received from the module, over all connections.
    std::size_t PingCount() const;

    Session& GetSession() { return m_session; }

private:
    class Factory;
    class Handler;

    int SendLinkMessage(const std::string& message);
    // Runs one upgraded connection on an HTTP server thread until it ends.
    void Serve(const std::shared_ptr<Poco::Net::WebSocket>& socket, const std::string& taskId);

    const std::chrono::milliseconds m_sendTimeout;
    Session m_session;
    std::atomic<std::uint16_t> m_port{0};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_reading{true};

    std::unique_ptr<Poco::ThreadPool> m_threads;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;

    mutable std::mutex m_mutex;  // guards the members below
    mutable std::condition_variable m_changed;
    std::shared_ptr<Poco::Net::WebSocket> m_current;
    std::size_t m_connections = 0;
    std::size_t m_pings = 0;
    std::string m_lastTaskId;

    std::mutex m_sendMutex;  // one writer at a time on the current connection
};

}  // namespace Torvin::TestServer

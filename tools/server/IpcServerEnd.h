#pragma once
// The streaming server's IPC end: binds a nanomsg PAIR socket at an "ipc://" address, receives
// on its own thread and feeds each link message to its session, and sends what the session asks
// as one nanomsg message each.
//
// Ownership: the end owns its session, socket and receive thread; `Close` (or the destructor)
// ends the thread, closes the socket and removes the socket file.
// Threads: `Bind` and `Close` run on the owner's thread and must not overlap a send; the
// session's sends may run on any thread and block for at most the send time-out (e.g. while no
// peer is attached). The session is fed on the receive thread.

#include "ServerSession.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace Torvin::TestServer {

class IpcServerEnd {
public:
    // `address` is a full "ipc://" address; nothing is bound until `Bind`.
    explicit IpcServerEnd(std::string address, SessionOptions options = {},
                          std::chrono::milliseconds sendTimeout = std::chrono::seconds(5));
    ~IpcServerEnd();

    IpcServerEnd(const IpcServerEnd&) = delete;
    IpcServerEnd& operator=(const IpcServerEnd&) = delete;

    // Opens the socket, binds the address and starts receiving; false when any step fails.
    bool Bind();
    // Idempotent.
    void Close();

    Session& GetSession() { return m_session; }
    const std::string& Address() const { return m_address; }

private:
    int SendLinkMessage(const std::string& message);
    void ReceiveLoop();

    const std::string m_address;
    const std::chrono::milliseconds m_sendTimeout;
    Session m_session;
    std::atomic<int> m_socket{-1};
    std::atomic<bool> m_stop{false};
    std::thread m_receiver;
};

}  // namespace Torvin::TestServer

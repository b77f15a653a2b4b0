#pragma once
// The module's end of the nanomsg PAIR connection to the streaming server: one socket that
// connects (never binds) and one receive thread that detects the peer with empty probes,
// receives whole messages and reports them through its callbacks. It knows nothing of frames.
//
// Ownership: the owner (the IPC transport) constructs, configures, connects and deletes the link.
// The link owns its socket and its receive thread; received bytes stay owned by the link and are
// valid only during the data callback.
//
// Threads: the receive thread runs `run` and all callbacks; `Send` runs on the caller's thread
// (the owner's send worker, one sender at a time) and blocks for at most the socket's send
// time-out in all, signals included. The callbacks must be set before `Connect` and not changed
// while the thread runs; they must not delete the link. An exception that leaves a callback is
// logged and the loop goes on. EndThread and the destructor join the receive thread, so they must
// not run on that thread, and the callbacks' targets must stay valid until they return (a
// connected link reports disconnected from its thread as it ends).
//
// A signal's EINTR never ends the loop or fails a send: the wait is tried again.
//
// Renewed connections: nanomsg reconnects a lost server by itself and the link still counts as
// connected meanwhile; when a new pipe has been established, the new-connection callback runs
// before that pipe's first message is handed up, so that the owner can drop what the old one left
// half-sent.
//
// Dead endpoint: when nanomsg has stopped holding any connection without trying again (see
// IpcEndpointWatch), the link reports disconnected (if it was connected), replaces its socket by
// a new one with the same options at the same address (after any send in progress has ended), and
// probes again; the next peer it finds is reported connected as the first one was.

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Torvin {

class Torvin_Ipc : public Poco::Runnable {
public:
    using ConnectedCallback = std::function<void()>;
    using DataCallback = std::function<void(const char* data, std::uint64_t size)>;
    using DisconnectedCallback = std::function<void()>;
    using NewConnectionCallback = std::function<void()>;

    // Opens the socket (a failure leaves `Socket()` negative and `Connect` tries again).
    Torvin_Ipc();
    // EndThread; at process exit only after EndThread has returned true.
    ~Torvin_Ipc() override;

    Torvin_Ipc(const Torvin_Ipc&) = delete;
    Torvin_Ipc& operator=(const Torvin_Ipc&) = delete;

    // Empty callbacks are skipped.
    void SetCallbacks(ConnectedCallback onConnected, DataCallback onData,
                      DisconnectedCallback onDisconnected);
    // Called when nanomsg has established the connection anew while the link counts as
    // connected, before the new connection's first message.
    void SetNewConnectionCallback(NewConnectionCallback onNewConnection);

    // Adds the endpoint for `address` ("ipc://" and a Unix socket path) and starts the receive
    // thread; does not wait for the peer. False when the endpoint cannot be added, among others
    // when the path does not fit a Unix socket address.
    bool Connect(const std::string& address);

    // One message of the string's bytes when a peer has been detected: the bytes sent, or a
    // negative nanomsg result (-1 with ETIMEDOUT once the send time-out has passed, however often
    // a signal interrupted the wait). 0, with a warning, when not connected.
    int Send(const std::string& data);
    // The same for `size` bytes at `data`, for callers that hold the bytes elsewhere.
    int Send(const char* data, std::size_t size);
    // A message from AllocateMessage, to be handed to nanomsg without a copy.
    struct OwnedMessage {
        void* message;
    };
    // The same for an owned message of `size` bytes: the call takes it over and frees it
    // whatever the result.
    int Send(OwnedMessage owned, std::size_t size);
    // A message buffer of `size` bytes for an owned send, from nanomsg; null when out of memory.
    // Any thread.
    static void* AllocateMessage(std::size_t size);
    // Frees a message from AllocateMessage that was not sent; null is ignored. Any thread.
    static void FreeMessage(void* message);

    // The nanomsg socket id for the owner's options, set before `Connect`; negative when there is
    // none. A dead endpoint's replacement socket gets the same options.
    int Socket() const { return m_socket.load(); }
    bool IsConnected() const { return m_connected.load(); }
    bool IsRunning() const { return m_running.load(); }

    // The receive loop; runs on the link's own thread.
    void run() override;

    // Ends the receive loop (stop flag, and closing the socket while the loop runs) and joins
    // its thread. True when it has ended or never ran; false only at process exit, when the
    // thread is still held inside a callback after the exit bound: the link, and whatever its
    // callbacks reach, must then stay alive. Stops nothing else; call it once no Send can run.
    bool EndThread();

private:
    void OpenSocket();
    // Closes a socket that EndThread has not closed yet.
    void CloseSocket();
    // Reports the new connection once nanomsg has established one since the last message.
    void NoteNewConnection();
    // Reports the loss of a connected link, then replaces the socket; false when the link is
    // being deleted.
    bool ReopenDeadEndpoint();

    ConnectedCallback m_onConnected;
    DataCallback m_onData;
    DisconnectedCallback m_onDisconnected;
    NewConnectionCallback m_onNewConnection;
    // Written only by the receive thread (a replacement) and the destructor, both under
    // m_socketMutex; read anywhere.
    std::atomic<int> m_socket{-1};
    // Held by `Send` for its whole send, and while the socket is replaced or closed, so that no
    // send uses a socket that is going away.
    std::mutex m_socketMutex;
    int m_endpoint = -1;
    std::string m_address;
    // Receive thread only: the connections nanomsg had established at the last message.
    std::uint64_t m_seenConnections = 0;
    Poco::Thread m_thread;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    bool m_threadStarted = false;
};

}  // namespace Torvin

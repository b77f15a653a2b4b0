#include "Torvin_Ipc.h"

#include "ProcessExit.h"
#include "TorvinGuard.h"
#include "TorvinLog.h"
#include "Torvin_IpcEndpointWatch.h"

#include <Poco/Exception.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <poll.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace Torvin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kIpcScheme[] = "ipc://";
constexpr std::size_t kIpcSchemeLength = sizeof(kIpcScheme) - 1;
// nanomsg aborts the process on an ipc:// path that does not fit a Unix socket address with its
// terminating zero, so such a path must never reach nn_connect.
constexpr std::size_t kMaxIpcPathLength = sizeof(sockaddr_un::sun_path) - 1;
constexpr auto kProbeInterval = std::chrono::milliseconds(100);
// How often the receive loop looks at the endpoint's statistics, at most.
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// The socket-level options a replacement socket takes over from the one it replaces.
constexpr int kCopiedOptions[] = {NN_LINGER,   NN_SNDBUF,   NN_RCVBUF,        NN_RCVMAXSIZE,
                                  NN_SNDTIMEO, NN_RCVTIMEO, NN_RECONNECT_IVL, NN_RECONNECT_IVL_MAX,
                                  NN_SNDPRIO,  NN_RCVPRIO,  NN_IPV4ONLY,      NN_MAXTTL};

// The path nanomsg would hand to the socket address, or null for another kind of address.
const char* IpcPath(const char* address) {
    return std::strncmp(address, kIpcScheme, kIpcSchemeLength) == 0 ? address + kIpcSchemeLength
                                                                    : nullptr;
}

bool GetIntOption(int socket, int option, int& value) {
    std::size_t size = sizeof(value);
    return nn_getsockopt(socket, NN_SOL_SOCKET, option, &value, &size) == 0;
}

void CopyOptions(int from, int to) {
    for (const int option : kCopiedOptions) {
        int value = 0;
        if (GetIntOption(from, option, value)) {
            nn_setsockopt(to, NN_SOL_SOCKET, option, &value, sizeof(value));
        }
    }
}

// The longest wait nanomsg makes between two connection attempts of `socket`.
std::chrono::milliseconds ReconnectInterval(int socket) {
    int interval = 0;
    int maximum = 0;
    GetIntOption(socket, NN_RECONNECT_IVL, interval);
    GetIntOption(socket, NN_RECONNECT_IVL_MAX, maximum);
    return std::chrono::milliseconds(std::max(interval, maximum));
}

IpcEndpointSample SampleEndpoint(int socket) {
    return {nn_get_statistic(socket, NN_STAT_CURRENT_CONNECTIONS),
            nn_get_statistic(socket, NN_STAT_INPROGRESS_CONNECTIONS),
            nn_get_statistic(socket, NN_STAT_CONNECT_ERRORS)};
}

// One message on `socket`, waiting for room for at most the socket's send time-out in all. A
// signal interrupts only the wait, never a message half sent, so the wait simply goes on for the
// time that is left.
// `trySend()` makes one attempt that does not wait (NN_DONTWAIT).
template <typename TrySend>
int SendWithinTimeout(int socket, TrySend&& trySend) {
    int timeoutMs = -1;
    GetIntOption(socket, NN_SNDTIMEO, timeoutMs);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int sent = trySend();
        if (sent >= 0 || (nn_errno() != EAGAIN && nn_errno() != EINTR)) {
            return sent;
        }
        int waitMs = -1;
        if (timeoutMs >= 0) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            waitMs = static_cast<int>(left);
        }
        // The socket's send descriptor is readable while a message can be sent. Polled here
        // rather than through nn_poll, which allocates its poll set on every call.
        int sendFd = -1;
        if (!GetIntOption(socket, NN_SNDFD, sendFd)) {
            return -1;  // the socket is gone
        }
        pollfd writable{sendFd, POLLIN, 0};
        if (::poll(&writable, 1, waitMs) < 0 && errno != EINTR) {
            return -1;
        }
    }
}

// Runs one of the link's callbacks, unless it is empty, so that an exception in the owner's
// handling is logged and the loop goes on.
template <typename Callback, typename... Args>
void Upcall(const char* where, const Callback& callback, Args... args) {
    if (callback) {
        GuardedCall(where, [&] { callback(args...); });
    }
}

}  // namespace

Torvin_Ipc::Torvin_Ipc() {
    OpenSocket();
}

Torvin_Ipc::~Torvin_Ipc() {
    EndThread();
}

bool Torvin_Ipc::EndThread() {
    m_stop.store(true);
    if (!m_threadStarted) {
        CloseSocket();
        return true;
    }
    // A thread that was started and no longer runs has either left its loop by itself or been
    // ended by the system at process end together with nanomsg's own thread; closing the socket
    // would then wait for that thread forever, so the socket is left to the system.
    if (m_thread.isRunning()) {
        // Fails a receive or probe in progress at once with EBADF.
        CloseSocket();
    }
    // Even a thread whose loop has ended may still be leaving the thread library's entry
    // function, which uses the thread object; the join returns once it has. At process exit a
    // thread held inside a callback is given up on, and the link must then be kept alive.
    if (!JoinThread(m_thread)) {
        return false;
    }
    m_threadStarted = false;
    m_socket.store(-1);
    return true;
}

void Torvin_Ipc::CloseSocket() {
    // Held briefly by the receive thread while it replaces a dead socket, and by Send.
    std::lock_guard<std::mutex> lock(m_socketMutex);
    const int socket = m_socket.exchange(-1);
    if (socket >= 0) {
        nn_close(socket);
    }
}

void Torvin_Ipc::SetCallbacks(ConnectedCallback onConnected, DataCallback onData,
                              DisconnectedCallback onDisconnected) {
    m_onConnected = std::move(onConnected);
    m_onData = std::move(onData);
    m_onDisconnected = std::move(onDisconnected);
}

void Torvin_Ipc::SetNewConnectionCallback(NewConnectionCallback onNewConnection) {
    m_onNewConnection = std::move(onNewConnection);
}

void Torvin_Ipc::OpenSocket() {
    m_socket.store(nn_socket(AF_SP, NN_PAIR));
}

bool Torvin_Ipc::Connect(const std::string& address) {
    if (m_socket.load() < 0) {
        OpenSocket();
    }
    if (m_endpoint < 0) {
        // nanomsg reads the address up to its first zero byte; measure what it would see.
        const char* path = IpcPath(address.c_str());
        if (path != nullptr && std::strlen(path) > kMaxIpcPathLength) {
            TORVIN_LOG_ERROR("nn_connect error:[ipc path too long] {} > {}", std::strlen(path),
                             kMaxIpcPathLength);
            return false;
        }
        m_endpoint = nn_connect(m_socket.load(), address.c_str());
        if (m_endpoint < 0) {
            return false;
        }
        m_address = address.c_str();
    }
    if (!m_thread.isRunning() && !m_running.load()) {
        m_stop.store(false);
        try {
            m_thread.start(*this);
            m_threadStarted = true;
        } catch (const Poco::Exception& e) {
            TORVIN_LOG_ERROR("Torvin_Ipc thread start error: {}", e.displayText());
            return false;
        }
    }
    return m_endpoint > 0;
}

int Torvin_Ipc::Send(const std::string& data) {
    return Send(data.data(), data.size());
}

int Torvin_Ipc::Send(const char* data, std::size_t size) {
    if (!m_connected.load()) {
        TORVIN_LOG_WARN("Torvin ipc client not connected!");
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_socketMutex);
    const int socket = m_socket.load();
    return SendWithinTimeout(socket, [&] { return nn_send(socket, data, size, NN_DONTWAIT); });
}

void* Torvin_Ipc::AllocateMessage(std::size_t size) {
    return nn_allocmsg(size, 0);
}

void Torvin_Ipc::FreeMessage(void* message) {
    if (message != nullptr) {
        nn_freemsg(message);
    }
}

int Torvin_Ipc::Send(OwnedMessage owned, std::size_t size) {
    void* message = owned.message;
    if (!m_connected.load()) {
        TORVIN_LOG_WARN("Torvin ipc client not connected!");
        FreeMessage(message);
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_socketMutex);
    const int socket = m_socket.load();
    // nanomsg takes the message over only when a send succeeds.
    const int sent = SendWithinTimeout(socket, [&] {
        return nn_send(socket, &message, NN_MSG, NN_DONTWAIT) < 0 ? -1 : static_cast<int>(size);
    });
    if (sent < 0) {
        const int error = errno;
        FreeMessage(message);
        errno = error;
    }
    return sent;
}

void Torvin_Ipc::NoteNewConnection() {
    const std::uint64_t established =
        nn_get_statistic(m_socket.load(), NN_STAT_ESTABLISHED_CONNECTIONS);
    if (established == static_cast<std::uint64_t>(-1) || established <= m_seenConnections) {
        return;
    }
    // The first connection of a socket is no renewal: nothing of an earlier one can be open.
    const bool renewed = m_seenConnections > 0;
    m_seenConnections = established;
    if (renewed) {
        TORVIN_LOG_INFO("torvin_ipc connection re-established");
        Upcall("Torvin_Ipc new connection callback", m_onNewConnection);
    }
}

bool Torvin_Ipc::ReopenDeadEndpoint() {
    if (m_connected.exchange(false)) {
        Upcall("Torvin_Ipc disconnected callback", m_onDisconnected);
    }
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_stop.load()) {
        return false;
    }
    const int dead = m_socket.load();
    const int fresh = nn_socket(AF_SP, NN_PAIR);
    if (fresh < 0) {
        TORVIN_LOG_ERROR("nn_socket error:[{}] {}", nn_strerror(nn_errno()), nn_errno());
        return true;  // the watch tries again after its grace
    }
    CopyOptions(dead, fresh);
    const int endpoint = nn_connect(fresh, m_address.c_str());
    if (endpoint < 0) {
        TORVIN_LOG_ERROR("nn_connect error:[{}] {}", nn_strerror(nn_errno()), nn_errno());
        nn_close(fresh);
        return true;
    }
    nn_close(dead);
    m_socket.store(fresh);
    m_endpoint = endpoint;
    m_seenConnections = 0;
    return true;
}

void Torvin_Ipc::run() {
    m_running.store(true);
    TORVIN_LOG_INFO("Torvin_Ipc loop running!");
    IpcEndpointWatch watch(ReconnectInterval(m_socket.load()), Clock::now());
    auto nextWatch = Clock::now() + kWatchInterval;
    while (!m_stop.load()) {
        if (Clock::now() >= nextWatch) {
            nextWatch = Clock::now() + kWatchInterval;
            if (watch.IsDead(SampleEndpoint(m_socket.load()), Clock::now())) {
                TORVIN_LOG_WARN(
                    "torvin_ipc endpoint dead: no connection and no reconnect for {} ms, "
                    "reopening the socket",
                    watch.Grace().count());
                if (!ReopenDeadEndpoint()) {
                    break;
                }
                watch.Restart(Clock::now());
                continue;
            }
        }
        if (!m_connected.load()) {
            // On a PAIR socket a non-blocking send succeeds only once a peer is attached, so the
            // probe both detects the peer and hands it one empty message. Every failure but a
            // closed socket, EINTR included, means: try again after the interval.
            if (nn_send(m_socket.load(), nullptr, 0, NN_DONTWAIT) < 0) {
                if (nn_errno() == EBADF) {
                    TORVIN_LOG_WARN("ipc closed!");
                    break;
                }
                std::this_thread::sleep_for(kProbeInterval);
                continue;
            }
            TORVIN_LOG_INFO("torvin_ipc client Connected!");
            m_connected.store(true);
            Upcall("Torvin_Ipc connected callback", m_onConnected);
        }

        char* message = nullptr;
        const int size = nn_recv(m_socket.load(), &message, NN_MSG, 0);
        if (size < 0) {
            const int error = nn_errno();
            if (error == EBADF) {
                TORVIN_LOG_WARN("ipc closed!");
                break;
            }
            // A signal only interrupted the wait.
            if (error == ETIMEDOUT || error == EINTR) {
                continue;
            }
            TORVIN_LOG_ERROR("nn_recv error:[{}] {}", nn_strerror(error), error);
            break;
        }
        NoteNewConnection();
        // An empty message is the peer's own probe and is not delivered.
        if (size > 0) {
            Upcall("Torvin_Ipc data callback", m_onData, static_cast<const char*>(message),
                   static_cast<std::uint64_t>(size));
        }
        nn_freemsg(message);
    }
    m_running.store(false);
    if (m_connected.exchange(false)) {
        Upcall("Torvin_Ipc disconnected callback", m_onDisconnected);
    }
    TORVIN_LOG_INFO("Torvin_Ipc loop Stopped!");
}

}  // namespace Torvin

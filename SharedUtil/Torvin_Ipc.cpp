#include "Torvin_Ipc.h"

#include "ProcessExit.h"
#include "TorvinLog.h"

#include <Poco/Exception.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace Torvin {

namespace {

constexpr char kIpcScheme[] = "ipc://";
constexpr std::size_t kIpcSchemeLength = sizeof(kIpcScheme) - 1;
// nanomsg aborts the process on an ipc:// path that does not fit a Unix socket address with its
// terminating zero, so such a path must never reach nn_connect.
constexpr std::size_t kMaxIpcPathLength = sizeof(sockaddr_un::sun_path) - 1;
constexpr auto kProbeInterval = std::chrono::milliseconds(100);

// The path nanomsg would hand to the socket address, or null for another kind of address.
const char* IpcPath(const char* address) {
    return std::strncmp(address, kIpcScheme, kIpcSchemeLength) == 0 ? address + kIpcSchemeLength
                                                                    : nullptr;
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
        // Fails a receive or probe in progress at once with EBADF. The id stays until the join,
        // since the loop still reads it.
        nn_close(m_socket);
        m_socketClosed = true;
    }
    // Even a thread whose loop has ended may still be leaving the thread library's entry
    // function, which uses the thread object; the join returns once it has. At process exit a
    // thread held inside a callback is given up on, and the link must then be kept alive.
    if (!JoinThread(m_thread)) {
        return false;
    }
    m_threadStarted = false;
    m_socket = -1;
    return true;
}

void Torvin_Ipc::CloseSocket() {
    if (m_socket >= 0 && !m_socketClosed) {
        nn_close(m_socket);
    }
    m_socket = -1;
}

void Torvin_Ipc::SetCallbacks(ConnectedCallback onConnected, DataCallback onData,
                              DisconnectedCallback onDisconnected) {
    m_onConnected = std::move(onConnected);
    m_onData = std::move(onData);
    m_onDisconnected = std::move(onDisconnected);
}

void Torvin_Ipc::OpenSocket() {
    m_socket = nn_socket(AF_SP, NN_PAIR);
    m_socketClosed = false;
}

bool Torvin_Ipc::Connect(const std::string& address) {
    if (m_socket < 0) {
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
        m_endpoint = nn_connect(m_socket, address.c_str());
        if (m_endpoint < 0) {
            return false;
        }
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
    return nn_send(m_socket, data, size, 0);
}

void Torvin_Ipc::run() {
    m_running.store(true);
    TORVIN_LOG_INFO("Torvin_Ipc loop running!");
    while (!m_stop.load()) {
        if (!m_connected.load()) {
            // On a PAIR socket a non-blocking send succeeds only once a peer is attached, so the
            // probe both detects the peer and hands it one empty message.
            if (nn_send(m_socket, nullptr, 0, NN_DONTWAIT) < 0) {
                if (nn_errno() == EBADF) {
                    TORVIN_LOG_WARN("ipc closed!");
                    break;
                }
                std::this_thread::sleep_for(kProbeInterval);
                continue;
            }
            TORVIN_LOG_INFO("torvin_ipc client Connected!");
            m_connected.store(true);
            if (m_onConnected) {
                m_onConnected();
            }
        }

        char* message = nullptr;
        const int size = nn_recv(m_socket, &message, NN_MSG, 0);
        if (size < 0) {
            const int error = nn_errno();
            if (error == EBADF) {
                TORVIN_LOG_WARN("ipc closed!");
                break;
            }
            if (error == ETIMEDOUT) {
                continue;
            }
            TORVIN_LOG_ERROR("nn_recv error:[{}] {}", nn_strerror(error), error);
            break;
        }
        // An empty message is the peer's own probe and is not delivered.
        if (size > 0 && m_onData) {
            m_onData(message, static_cast<std::uint64_t>(size));
        }
        nn_freemsg(message);
    }
    m_running.store(false);
    if (m_connected.exchange(false) && m_onDisconnected) {
        m_onDisconnected();
    }
    TORVIN_LOG_INFO("Torvin_Ipc loop Stopped!");
}

}  // namespace Torvin

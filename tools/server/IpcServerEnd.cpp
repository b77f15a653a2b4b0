#include "IpcServerEnd.h"

#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Torvin::TestServer {

namespace {

constexpr char kIpcScheme[] = "ipc://";
// Short, so that Close ends the receive thread quickly without closing a socket under a receive.
constexpr int kReceivePollMs = 20;
// Room for the largest message the module may send (its own send buffer).
constexpr int kBufferBytes = 10 * 1024 * 1024;

void SetIntOption(int socket, int option, int value) {
    nn_setsockopt(socket, NN_SOL_SOCKET, option, &value, sizeof(value));
}

}  // namespace

IpcServerEnd::IpcServerEnd(std::string address, SessionOptions options,
                           std::chrono::milliseconds sendTimeout)
    : m_address(std::move(address)),
      m_sendTimeout(sendTimeout),
      m_session([this](const std::string& message) { return SendLinkMessage(message); }, options) {}

IpcServerEnd::~IpcServerEnd() {
    Close();
}

bool IpcServerEnd::Bind() {
    if (m_socket.load() >= 0) {
        return false;
    }
    const int socket = nn_socket(AF_SP, NN_PAIR);
    if (socket < 0) {
        return false;
    }
    SetIntOption(socket, NN_RCVBUF, kBufferBytes);
    SetIntOption(socket, NN_SNDBUF, kBufferBytes);
    SetIntOption(socket, NN_RCVMAXSIZE, -1);
    SetIntOption(socket, NN_RCVTIMEO, kReceivePollMs);
    SetIntOption(socket, NN_SNDTIMEO, static_cast<int>(m_sendTimeout.count()));
    if (nn_bind(socket, m_address.c_str()) < 0) {
        nn_close(socket);
        return false;
    }
    m_socket.store(socket);
    m_stop.store(false);
    m_receiver = std::thread([this] { ReceiveLoop(); });
    return true;
}

void IpcServerEnd::Close() {
    m_stop.store(true);
    if (m_receiver.joinable()) {
        m_receiver.join();
    }
    const int socket = m_socket.exchange(-1);
    if (socket < 0) {
        return;
    }
    nn_close(socket);
    if (m_address.rfind(kIpcScheme, 0) == 0) {
        ::unlink(m_address.c_str() + sizeof(kIpcScheme) - 1);
    }
}

int IpcServerEnd::SendLinkMessage(const std::string& message) {
    const int socket = m_socket.load();
    if (socket < 0) {
        return -1;
    }
    // A signal that interrupts the wait for room is no failure of the link; each try waits for
    // the full send time-out again, which a test server can afford.
    int sent = 0;
    do {
        sent = nn_send(socket, message.data(), message.size(), 0);
    } while (sent < 0 && nn_errno() == EINTR);
    return sent;
}

void IpcServerEnd::ReceiveLoop() {
    const int socket = m_socket.load();
    while (!m_stop.load()) {
        char* message = nullptr;
        const int size = nn_recv(socket, &message, NN_MSG, 0);
        if (size < 0) {
            const int error = nn_errno();
            if (error == ETIMEDOUT || error == EINTR) {
                continue;
            }
            return;
        }
        m_session.OnLinkMessage(message, static_cast<std::size_t>(size));
        nn_freemsg(message);
    }
}

}  // namespace Torvin::TestServer

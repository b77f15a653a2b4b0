/*
 * Moves messages over one nanomsg PAIR socket at each end, both set up by the same helper. The
 * serving side binds, reports the address on the control channel and counts what arrives until the
 * shared stop flag is set. The sending side must get true from Open before it calls Send. Open
 * probes with empty messages, which the server frees without counting.
 */
#include "PlainIpcPair.h"

#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <unistd.h>

#include <thread>

namespace Torvin::Bench {

namespace {

// The module's link settings.
constexpr int kBufferBytes = 10 * 1024 * 1024;
constexpr int kTimeoutMs = 300;

int ModuleLikeSocket() {
    const int socket = nn_socket(AF_SP, NN_PAIR);
    for (const int option : {NN_RCVBUF, NN_SNDBUF, NN_RCVMAXSIZE}) {
        nn_setsockopt(socket, NN_SOL_SOCKET, option, &kBufferBytes, sizeof(kBufferBytes));
    }
    for (const int option : {NN_SNDTIMEO, NN_RCVTIMEO}) {
        nn_setsockopt(socket, NN_SOL_SOCKET, option, &kTimeoutMs, sizeof(kTimeoutMs));
    }
    return socket;
}

}  // namespace

int PlainIpcServe(const std::string& address, ControlChannel& control, SharedCounters& counters) {
    const int socket = ModuleLikeSocket();
    if (nn_bind(socket, address.c_str()) < 0) {
        control.WriteLine("error");
        return 1;
    }
    control.WriteLine("endpoint " + address);
    // With nothing to read, nn_recv gives up after 300 ms, so an idle server still gets back to
    // the stop flag.
    while (!counters.stopSending.load(std::memory_order_relaxed)) {
        char* message = nullptr;
        const int size = nn_recv(socket, &message, NN_MSG, 0);
        if (size > 0) {
            counters.serverReceived.fetch_add(1, std::memory_order_release);
        }
        if (size >= 0) {
            nn_freemsg(message);
        }
    }
    nn_close(socket);
    ::unlink(address.c_str() + 6);
    return 0;
}

PlainIpcSender::PlainIpcSender() : m_socket(ModuleLikeSocket()) {}

PlainIpcSender::~PlainIpcSender() {
    nn_close(m_socket);
}

bool PlainIpcSender::Open(const std::string& address, std::chrono::milliseconds timeout) {
    if (nn_connect(m_socket, address.c_str()) < 0) {
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    // The deadline is checked after a failed try, so even a zero timeout gets one attempt.
    while (nn_send(m_socket, nullptr, 0, NN_DONTWAIT) < 0) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool PlainIpcSender::Send(const std::string& message) {
    return nn_send(m_socket, message.data(), message.size(), 0) == static_cast<int>(message.size());
}

}  // namespace Torvin::Bench

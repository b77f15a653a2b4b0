// The raw IPC link: a bare nanomsg PAIR pair moving the payload bytes as one message each,
// with the buffer sizes of the module's link and nothing around them.

#include "BenchPeers.h"
#include "BenchSupport.h"

#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace Torvin::Bench {

namespace {

constexpr int kBufferBytes = 10 * 1024 * 1024;
constexpr int kReceivePollMs = 50;
constexpr int kSendTimeoutMs = 10000;

void SetOption(int socket, int option, int value) {
    nn_setsockopt(socket, NN_SOL_SOCKET, option, &value, sizeof(value));
}

// One PAIR socket and the thread that receives on it; empty messages are connection probes.
class RawIpcEnd {
public:
    explicit RawIpcEnd(bool echo) : m_echo(echo), m_socket(nn_socket(AF_SP, NN_PAIR)) {
        SetOption(m_socket, NN_RCVBUF, kBufferBytes);
        SetOption(m_socket, NN_SNDBUF, kBufferBytes);
        SetOption(m_socket, NN_RCVMAXSIZE, -1);
        SetOption(m_socket, NN_RCVTIMEO, kReceivePollMs);
        SetOption(m_socket, NN_SNDTIMEO, kSendTimeoutMs);
    }
    ~RawIpcEnd() {
        m_stop.store(true);
        if (m_receiver.joinable()) {
            m_receiver.join();
        }
        nn_close(m_socket);
    }
    RawIpcEnd(const RawIpcEnd&) = delete;
    RawIpcEnd& operator=(const RawIpcEnd&) = delete;

    int Socket() const { return m_socket; }
    void StartReceiving() {
        m_receiver = std::thread([this] { ReceiveLoop(); });
    }
    bool Send(const char* data, std::size_t size) {
        return nn_send(m_socket, data, size, 0) == static_cast<int>(size);
    }
    ArrivalCounter& Arrivals() { return m_arrivals; }

private:
    void ReceiveLoop() {
        while (!m_stop.load()) {
            char* message = nullptr;
            const int size = nn_recv(m_socket, &message, NN_MSG, 0);
            if (size < 0) {
                if (nn_errno() == ETIMEDOUT || nn_errno() == EINTR) {
                    continue;
                }
                return;
            }
            if (size > 0) {
                if (m_echo) {
                    nn_send(m_socket, message, static_cast<std::size_t>(size), 0);
                }
                m_arrivals.Add(static_cast<std::size_t>(size));
            }
            nn_freemsg(message);
        }
    }

    const bool m_echo;
    const int m_socket;
    std::atomic<bool> m_stop{false};
    std::thread m_receiver;
    ArrivalCounter m_arrivals;
};

class RawIpcServer final : public ServerPeer {
public:
    explicit RawIpcServer(const PeerOptions& options)
        : m_address(options.ipcAddress), m_end(options.echo) {}
    ~RawIpcServer() override { ::unlink(m_address.c_str() + 6); }

    bool Start() override {
        if (nn_bind(m_end.Socket(), m_address.c_str()) < 0) {
            return false;
        }
        m_end.StartReceiving();
        return true;
    }
    std::string Endpoint() const override { return m_address; }
    std::size_t Received() const override { return m_end.Arrivals().Count(); }
    bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout) const override {
        return m_end.Arrivals().WaitFor(count, timeout);
    }
    bool SendPayloads(std::size_t count, const std::string& payload) override {
        for (std::size_t i = 0; i < count; ++i) {
            if (!m_end.Send(payload.data(), payload.size())) {
                return false;
            }
        }
        return true;
    }

private:
    const std::string m_address;
    mutable RawIpcEnd m_end;
};

class RawIpcHost final : public HostPeer {
public:
    RawIpcHost() : m_end(false) {}

    bool Open(const std::string& endpoint, std::chrono::milliseconds timeout) override {
        if (nn_connect(m_end.Socket(), endpoint.c_str()) < 0) {
            return false;
        }
        // An empty message gets through only once the peer is attached.
        const auto deadline = Clock::now() + timeout;
        while (nn_send(m_end.Socket(), nullptr, 0, NN_DONTWAIT) < 0) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_end.StartReceiving();
        return true;
    }
    bool Send(const std::string& payload) override {
        return m_end.Send(payload.data(), payload.size());
    }
    std::size_t Received() const override { return m_end.Arrivals().Count(); }
    bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout) override {
        return m_end.Arrivals().WaitFor(count, timeout);
    }

private:
    mutable RawIpcEnd m_end;
};

}  // namespace

std::unique_ptr<ServerPeer> MakeRawIpcServer(const PeerOptions& options) {
    return std::make_unique<RawIpcServer>(options);
}

std::unique_ptr<HostPeer> MakeRawIpcHost() {
    return std::make_unique<RawIpcHost>();
}

}  // namespace Torvin::Bench

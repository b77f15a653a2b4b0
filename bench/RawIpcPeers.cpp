// The raw IPC link: a bare nanomsg PAIR pair moving the link messages of BenchFrames.h, one
// nanomsg message each, with the module's 10 MiB buffers and nothing around them. Unlike the
// module it takes messages of any size (the one-payload rows send 64 MiB unfragmented) and waits
// longer on a full buffer; neither changes the speed of a transfer that succeeds.

#include "BenchFrames.h"
#include "BenchPeers.h"
#include "BenchSupport.h"

#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace Torvin::Bench {

namespace {

constexpr int kBufferBytes = 10 * 1024 * 1024;
// Bounds each wait in nn_recv, and so how long an idle receiver takes to see m_stop.
constexpr int kReceivePollMs = 50;
constexpr int kSendTimeoutMs = 10000;

void SetOption(int socket, int option, int value) {
    nn_setsockopt(socket, NN_SOL_SOCKET, option, &value, sizeof(value));
}

// One PAIR socket and, when started, the thread that receives on it; empty messages are
// connection probes and are not counted.
class RawIpcEnd {
public:
    RawIpcEnd(const PeerOptions& options)
        : m_options(options), m_socket(nn_socket(AF_SP, NN_PAIR)) {
        SetOption(m_socket, NN_RCVBUF, kBufferBytes);
        SetOption(m_socket, NN_SNDBUF, kBufferBytes);
        // -1 lifts nanomsg's limit on the size of a received message; with a limit, a 64 MiB
        // message could be refused.
        SetOption(m_socket, NN_RCVMAXSIZE, -1);
        SetOption(m_socket, NN_RCVTIMEO, kReceivePollMs);
        SetOption(m_socket, NN_SNDTIMEO, kSendTimeoutMs);
    }
    // The receiver uses the socket, so it has to be stopped and joined before nn_close. An idle
    // receiver leaves within about 50 ms; one blocked in an echo can take up to the 10 second send
    // timeout.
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
    // Call this at most once per object: assigning to a std::thread that is still joinable
    // terminates the program. The hook moves into the thread's closure, so the thread does not
    // depend on the caller's copy.
    void StartReceiving(bool echo, std::function<void()> hook) {
        m_receiver = std::thread([this, echo, hook = std::move(hook)] { ReceiveLoop(echo, hook); });
    }
    // nn_send returns the number of bytes sent or -1, so a failure never matches the size. An
    // empty message succeeds with 0 but is not counted by the receiving end.
    bool Send(const std::string& message) {
        return nn_send(m_socket, message.data(), message.size(), 0) ==
               static_cast<int>(message.size());
    }

private:
    void ReceiveLoop(bool echo, const std::function<void()>& hook) {
        while (!m_stop.load(std::memory_order_relaxed)) {
            char* message = nullptr;
            const int size = nn_recv(m_socket, &message, NN_MSG, 0);
            if (size < 0) {
                // A timeout is the normal idle case and leads back to the stop check. Errors other
                // than these two end the thread for good.
                if (nn_errno() == ETIMEDOUT || nn_errno() == EINTR) {
                    continue;
                }
                return;
            }
            if (size > 0) {
                if (echo) {
                    // Without NN_MSG, nn_send copies the bytes, so the buffer still belongs to
                    // this loop and is freed below.
                    nn_send(m_socket, message, static_cast<std::size_t>(size), 0);
                }
                m_options.received->fetch_add(1, std::memory_order_release);
                if (hook) {
                    hook();
                }
            }
            nn_freemsg(message);
        }
    }

    const PeerOptions m_options;
    const int m_socket;
    std::atomic<bool> m_stop{false};
    std::thread m_receiver;
};

class RawIpcServer final : public ServerPeer {
public:
    explicit RawIpcServer(const PeerOptions& options)
        : m_address(options.ipcAddress), m_echo(options.echo), m_end(options) {}
    ~RawIpcServer() override { ::unlink(m_address.c_str() + 6); }

    bool Start() override {
        if (nn_bind(m_end.Socket(), m_address.c_str()) < 0) {
            return false;
        }
        m_end.StartReceiving(m_echo, nullptr);
        return true;
    }
    std::string Endpoint() const override { return m_address; }
    bool SendLinkMessage(const std::string& message) override { return m_end.Send(message); }

private:
    const std::string m_address;
    const bool m_echo;
    RawIpcEnd m_end;
};

class RawIpcHost final : public HostPeer {
public:
    explicit RawIpcHost(const PeerOptions& options) : m_options(options), m_end(options) {}

    // Takes effect only when set before Open, which copies the hook into the receiving thread.
    void SetArrivalHook(std::function<void()> hook) override { m_hook = std::move(hook); }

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
        if (m_options.hostReceives) {
            m_end.StartReceiving(false, m_hook);
        }
        return true;
    }
    void Prepare(std::string payload) override {
        m_frames = HostFrames(payload, Link::Ipc, m_options.fragment);
    }
    bool SendOne() override {
        // Sends the same prepared frames on each call. Before Prepare the list is empty and the
        // call returns true without sending. After a failure the earlier frames have already gone
        // out.
        for (const std::string& frame : m_frames) {
            if (!m_end.Send(frame)) {
                return false;
            }
        }
        return true;
    }

private:
    const PeerOptions m_options;
    std::function<void()> m_hook;
    std::vector<std::string> m_frames;
    RawIpcEnd m_end;
};

}  // namespace

std::unique_ptr<ServerPeer> MakeRawIpcServer(const PeerOptions& options) {
    return std::make_unique<RawIpcServer>(options);
}

std::unique_ptr<HostPeer> MakeRawIpcHost(const PeerOptions& options) {
    return std::make_unique<RawIpcHost>(options);
}

}  // namespace Torvin::Bench

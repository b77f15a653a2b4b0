// The raw WebSocket link: a bare POCO WebSocket pair moving the link messages of BenchFrames.h
// as one binary message each, with nothing around them. Each end writes frames as its
// counterpart does: the host in frames of the module's 61440 bytes, the server each message in
// one frame, as the project's server does.

#include "BenchFrames.h"
#include "BenchPeers.h"
#include "BenchSupport.h"
#include "WebSocketMessageBuffer.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Torvin::Bench {

namespace {

using Poco::Net::WebSocket;

// Has to hold the largest whole message, not just a slice, because the server writes each message
// as a single frame.
constexpr int kMaxMessageBytes = 80 * 1024 * 1024;
// Timespan takes seconds and microseconds, so this is 50 ms: the longest an idle ReceiveLoop waits
// before it looks at its stop flag again.
const Poco::Timespan kReadSlice(0, 50 * 1000);
const Poco::Timespan kSocketTimeout(10, 0);

// One connected WebSocket: counts the binary messages it receives (echoing them when asked)
// and writes messages in frames of at most `frameBytes`, one writer at a time.
class MessageSocket {
public:
    // `received` is kept as a bare pointer and must outlive this object. `hook` may be empty, as
    // it is on the server.
    MessageSocket(std::shared_ptr<WebSocket> socket, std::size_t frameBytes, bool echo,
                  std::atomic<std::uint64_t>* received, std::function<void()> hook)
        : m_socket(std::move(socket)),
          m_frameBytes(frameBytes),
          m_echo(echo),
          m_received(received),
          m_hook(std::move(hook)) {
        // A frame that stalls for 10 seconds makes Poco throw, which Send reports as false and
        // ReceiveLoop treats as the end of the connection.
        m_socket->setReceiveTimeout(kSocketTimeout);
        m_socket->setSendTimeout(kSocketTimeout);
        m_socket->setMaxPayloadSize(kMaxMessageBytes);
    }

    bool Send(const std::string& message) { return Send(message.data(), message.size()); }
    bool Send(const char* data, std::size_t size) {
        // Held for the whole message, not per frame: an echo from the receiving thread and a
        // message from the sending thread would otherwise mix their fragments.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        try {
            std::size_t offset = 0;
            // The first frame is marked BINARY, later ones CONT, and the last one also carries
            // FIN. With 61440-byte frames, 150000 bytes go out as 61440, 61440 and 27120. The test
            // comes at the end of the loop so that an empty message still sends one frame, with
            // FIN set.
            do {
                const std::size_t slice = std::min(m_frameBytes, size - offset);
                const int opcode =
                    offset == 0 ? WebSocket::FRAME_OP_BINARY : WebSocket::FRAME_OP_CONT;
                const int fin = offset + slice == size ? WebSocket::FRAME_FLAG_FIN : 0;
                m_socket->sendFrame(data + offset, static_cast<int>(slice), opcode | fin);
                offset += slice;
            } while (offset < size);
            return true;
        } catch (const Poco::Exception&) {
            return false;
        }
    }

    // Runs until `stop` is set or the connection ends.
    void ReceiveLoop(const std::atomic<bool>& stop) {
        Poco::Buffer<char> message(0);
        try {
            while (!stop.load()) {
                // Bytes that are already available are read at once; only without them does the
                // loop wait in poll.
                if (m_socket->available() <= 0 &&
                    !m_socket->poll(kReadSlice, Poco::Net::Socket::SELECT_READ)) {
                    continue;
                }
                int flags = 0;
                // receiveFrame appends to the buffer, so this marks where the fragments collected
                // so far end.
                const std::size_t before = message.size();
                TestServer::MakeRoomForFrame(message, kWebSocketFrameBytes);
                const int length = m_socket->receiveFrame(message, flags);
                // No bytes and no flags is how Poco reports that the peer has shut the connection
                // down. An empty message does not match, because its flags are set.
                if (length <= 0 && flags == 0) {
                    return;
                }
                const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
                // Opcodes with bit 0x8 are control frames, such as close, ping and pong. They may
                // arrive between the fragments of a message, so the buffer goes back to its
                // earlier size: a ping after 61440 collected bytes leaves those 61440 in place.
                if ((opcode & 0x8) != 0) {
                    message.resize(before, true);  // control frames carry no payload bytes here
                    if (opcode == WebSocket::FRAME_OP_CLOSE) {
                        return;
                    }
                    continue;
                }
                // Without FIN the loop goes round again and keeps the buffer. The 150000-byte
                // message grows it to 61440, 122880 and then 150000, and is counted once, at the
                // third frame.
                if ((flags & WebSocket::FRAME_FLAG_FIN) != 0) {
                    if (m_echo) {
                        Send(message.begin(), message.size());
                    }
                    m_received->fetch_add(1, std::memory_order_release);
                    if (m_hook) {
                        m_hook();
                    }
                    // Without this the next message would be appended to the one just counted.
                    message.resize(0, true);
                }
            }
        } catch (const Poco::Exception&) {
            // The connection ended.
        }
    }

private:
    std::shared_ptr<WebSocket> m_socket;
    const std::size_t m_frameBytes;
    const bool m_echo;
    std::atomic<std::uint64_t>* const m_received;
    const std::function<void()> m_hook;
    std::mutex m_sendMutex;
};

class RawWebSocketServer final : public ServerPeer {
public:
    explicit RawWebSocketServer(const PeerOptions& options)
        : m_echo(options.echo), m_received(options.received) {}
    // The flag must be set first, since each open connection keeps a pool thread inside
    // ReceiveLoop until it sees the flag or the connection ends. Joining the pool then ensures
    // that no handler still uses this object's members when they are destroyed. After a failed
    // bind m_server is null and there is nothing to stop.
    ~RawWebSocketServer() override {
        m_stop.store(true);
        if (m_server) {
            m_server->stopAll(true);
            m_threads->joinAll();
        }
    }

    bool Start() override {
        try {
            Poco::Net::ServerSocket listener;
            // Port 0 lets the system choose a free port, which can be read back only after the
            // bind. Endpoint hands it out as decimal text, so it is meaningful only after Start
            // has succeeded.
            listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true);
            listener.listen();
            m_port = listener.address().port();
            m_threads = std::make_unique<Poco::ThreadPool>(1, 2);
            // The HTTP server takes ownership of the factory and the parameters, which is why
            // neither is deleted here.
            m_server = std::make_unique<Poco::Net::HTTPServer>(
                new Factory(*this), *m_threads, listener, new Poco::Net::HTTPServerParams);
            m_server->start();
            return true;
        } catch (const Poco::Exception&) {
            return false;
        }
    }
    std::string Endpoint() const override { return std::to_string(m_port); }
    // The first call may wait up to 5 seconds for a connection and returns false if none appears.
    // Once found, the connection is kept, so a later one is not picked up. m_socket has no lock,
    // so calls must come from one thread.
    bool SendLinkMessage(const std::string& message) override {
        if (!m_socket) {
            m_socket = AwaitCurrent();
        }
        return m_socket && m_socket->Send(message);
    }

private:
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(RawWebSocketServer& server) : m_server(server) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response) override {
            try {
                auto socket = std::make_shared<MessageSocket>(
                    std::make_shared<WebSocket>(request, response), SIZE_MAX, m_server.m_echo,
                    m_server.m_received, nullptr);
                {
                    // Publishes the connection before the blocking loop starts; otherwise
                    // AwaitCurrent would not see it until the loop had ended. The shared pointer
                    // keeps the socket object alive for the sender after this handler returns.
                    std::lock_guard<std::mutex> lock(m_server.m_mutex);
                    m_server.m_current = socket;
                }
                socket->ReceiveLoop(m_server.m_stop);
            } catch (const Poco::Exception&) {
                // ReceiveLoop catches its own Poco exceptions, so what arrives here is a failed
                // upgrade or socket setup.
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
                response.send();
            }
        }

    private:
        RawWebSocketServer& m_server;
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(RawWebSocketServer& server) : m_server(server) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(
            const Poco::Net::HTTPServerRequest&) override {
            return new Handler(m_server);
        }

    private:
        RawWebSocketServer& m_server;
    };

    std::shared_ptr<MessageSocket> Current() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_current;
    }

    // The host's Open may return before the server's handler has published the connection.
    std::shared_ptr<MessageSocket> AwaitCurrent() const {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        auto socket = Current();
        while (!socket && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            socket = Current();
        }
        return socket;
    }

    const bool m_echo;
    std::atomic<std::uint64_t>* const m_received;
    std::atomic<bool> m_stop{false};
    std::uint16_t m_port = 0;
    std::unique_ptr<Poco::ThreadPool> m_threads;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    mutable std::mutex m_mutex;
    std::shared_ptr<MessageSocket> m_current;
    // The connection the sending thread writes to, once it has appeared.
    std::shared_ptr<MessageSocket> m_socket;
};

class RawWebSocketHost final : public HostPeer {
public:
    explicit RawWebSocketHost(const PeerOptions& options) : m_options(options) {}
    ~RawWebSocketHost() override {
        // The receiver uses m_socket and m_stop, so it is joined before the members are destroyed.
        m_stop.store(true);
        if (m_receiver.joinable()) {
            m_receiver.join();
        }
    }

    bool Open(const std::string& endpoint, std::chrono::milliseconds timeout) override {
        try {
            m_session = std::make_unique<Poco::Net::HTTPClientSession>(
                "127.0.0.1", static_cast<Poco::UInt16>(std::stoi(endpoint)));
            // Converts milliseconds to the microseconds Timespan expects: 2000 ms becomes 2000000.
            m_session->setTimeout(Poco::Timespan(timeout.count() * 1000));
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/raw",
                                           Poco::Net::HTTPRequest::HTTP_1_1);
            Poco::Net::HTTPResponse response;
            m_socket = std::make_unique<MessageSocket>(
                std::make_shared<WebSocket>(*m_session, request, response), kWebSocketFrameBytes,
                false, m_options.received, m_hook);
        } catch (const Poco::Exception&) {
            return false;
        }
        // Starts only after m_socket is set, since the thread dereferences it straight away.
        if (m_options.hostReceives) {
            m_receiver = std::thread([this] { m_socket->ReceiveLoop(m_stop); });
        }
        return true;
    }
    // Must be called before Open, which copies the hook into the MessageSocket.
    void SetArrivalHook(std::function<void()> hook) override { m_hook = std::move(hook); }
    void Prepare(std::string payload) override {
        m_frames = HostFrames(payload, Link::WebSocket, m_options.fragment);
    }
    bool SendOne() override {
        // Stops at the first frame that fails, leaving the earlier ones sent. Open must have
        // succeeded first, as m_socket is null until then.
        for (const std::string& frame : m_frames) {
            if (!m_socket->Send(frame)) {
                return false;
            }
        }
        return true;
    }

private:
    const PeerOptions m_options;
    std::function<void()> m_hook;
    std::vector<std::string> m_frames;
    std::atomic<bool> m_stop{false};
    std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
    std::unique_ptr<MessageSocket> m_socket;
    std::thread m_receiver;
};

}  // namespace

std::unique_ptr<ServerPeer> MakeRawWebSocketServer(const PeerOptions& options) {
    return std::make_unique<RawWebSocketServer>(options);
}

std::unique_ptr<HostPeer> MakeRawWebSocketHost(const PeerOptions& options) {
    return std::make_unique<RawWebSocketHost>(options);
}

}  // namespace Torvin::Bench

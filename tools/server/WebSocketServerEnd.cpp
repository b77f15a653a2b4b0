/*
 * Runs a WebSocket server on the loopback address and ties its newest connection to one session.
 * Poco's HTTP server makes a Handler per request, which checks the path, upgrades the connection
 * and stays in Serve until it ends. Serve joins frames into whole messages for the session, and
 * the session sends through SendLinkMessage. m_mutex guards the current socket and the counters,
 * while m_sendMutex keeps frames from different threads apart on the wire. Stop has to end the
 * handlers before the members they use go away.
 */
#include "WebSocketServerEnd.h"

#include "WebSocketMessageBuffer.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/URI.h>

#include <sys/socket.h>

#include <thread>

namespace Torvin::TestServer {

namespace {

constexpr char kPath[] = "/datachannel";
constexpr char kTaskIdParameter[] = "taskid";
// Reads are looked at in slices this long, so that Stop and SetReading take effect promptly.
const Poco::Timespan kReadSlice(0, 20 * 1000);
// Applies once a frame has begun to arrive; waiting for a frame to start is done by polling in
// Serve.
const Poco::Timespan kFrameReadTimeout(10, 0);
// Room for a 64 MiB payload with the frame around it.
constexpr int kMaxMessageBytes = 65 * 1024 * 1024;
// A connection holds its thread for as long as it lives, so this also limits how many are served
// at once.
constexpr int kMaxConnectionThreads = 4;
// Room made before each frame: the most the module's SendRaw puts in one. A longer frame (the
// first of a full fragment piece, 65535 bytes) grows the buffer itself.
constexpr std::size_t kFrameRoom = 61440;

using Poco::Net::WebSocket;

}  // namespace

class WebSocketServerEnd::Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(WebSocketServerEnd& end) : m_end(end) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        std::string taskId;
        try {
            const Poco::URI uri(request.getURI());
            if (uri.getPath() != kPath) {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                response.send();
                return;
            }
            // If the parameter is repeated the last value wins; without it the task id stays
            // empty.
            for (const auto& [name, value] : uri.getQueryParameters()) {
                if (name == kTaskIdParameter) {
                    taskId = value;
                }
            }
        } catch (const Poco::Exception&) {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            response.send();
            return;
        }
        // Shared, because a sending thread may still hold the socket when Serve has let go of it.
        std::shared_ptr<WebSocket> socket;
        try {
            socket = std::make_shared<WebSocket>(request, response);
        } catch (const Poco::Exception&) {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            response.setContentLength(0);
            response.send();
            return;
        }
        m_end.Serve(socket, taskId);
    }

private:
    WebSocketServerEnd& m_end;
};

class WebSocketServerEnd::Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(WebSocketServerEnd& end) : m_end(end) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        // Poco takes ownership of the handler and deletes it after the request.
        return new Handler(m_end);
    }

private:
    WebSocketServerEnd& m_end;
};

// The session sends through this object, so the callback must not outlive it. Before a host
// connects, sending returns -1.
WebSocketServerEnd::WebSocketServerEnd(SessionOptions options,
                                       std::chrono::milliseconds sendTimeout)
    : m_sendTimeout(sendTimeout),
      m_session([this](const std::string& message) { return SendLinkMessage(message); }, options) {}

WebSocketServerEnd::~WebSocketServerEnd() {
    Stop();
}

// Returns false when already running or when the port cannot be opened. It may be called again
// after Stop, as m_stopping is cleared here.
bool WebSocketServerEnd::Start(std::uint16_t port) {
    if (m_server) {
        return false;
    }
    try {
        Poco::Net::ServerSocket listener;
        listener.bind(Poco::Net::SocketAddress("127.0.0.1", port), true);
        listener.listen();
        // Read back from the listener, since port 0 lets the system choose.
        m_port.store(listener.address().port());
        m_stopping.store(false);
        auto* params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(kMaxConnectionThreads);
        params->setKeepAlive(false);
        // Created before the server, which keeps a reference to it, and destroyed after it in
        // Stop.
        m_threads = std::make_unique<Poco::ThreadPool>(1, kMaxConnectionThreads);
        m_server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *m_threads, listener,
                                                           params);
        m_server->start();
        return true;
    } catch (const Poco::Exception&) {
        m_server.reset();
        m_threads.reset();
        return false;
    }
}

// The flag comes first, so that a Serve loop woken by the shutdown ends instead of polling again.
// joinAll then waits for handlers still using this object. A second call finds no server and
// returns.
void WebSocketServerEnd::Stop() {
    if (!m_server) {
        return;
    }
    m_stopping.store(true);
    DropConnection();
    m_server->stopAll(true);
    m_server.reset();
    m_threads->joinAll();
    m_threads.reset();
}

// Shuts the socket down without closing it: Serve may be using the descriptor, and the close is
// left to the last owner. A blocked read or send on it then returns.
void WebSocketServerEnd::DropConnection() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_current) {
        ::shutdown(m_current->impl()->sockfd(), SHUT_RDWR);
    }
}

// Serve looks at this between frames. While it is off, incoming bytes stay in the socket, and
// pings and close frames go unanswered too.
void WebSocketServerEnd::SetReading(bool reading) {
    m_reading.store(reading);
}

std::size_t WebSocketServerEnd::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

std::string WebSocketServerEnd::LastTaskId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastTaskId;
}

std::size_t WebSocketServerEnd::PingCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pings;
}

// Counts connections made so far, not those still open, so it returns true at once if the number
// was reached earlier.
bool WebSocketServerEnd::WaitForConnections(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_connections >= count; });
}

int WebSocketServerEnd::SendLinkMessage(const std::string& message) {
    std::shared_ptr<WebSocket> socket;
    {
        // The lock covers only the copy of the pointer. Held during a slow send, it would block
        // the counters and DropConnection, which is what can break that send off.
        std::lock_guard<std::mutex> lock(m_mutex);
        socket = m_current;
    }
    if (!socket) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_sendMutex);
    try {
        return socket->sendFrame(message.data(), static_cast<int>(message.size()),
                                 WebSocket::FRAME_BINARY);
    } catch (const Poco::Exception&) {
        return -1;
    }
}

void WebSocketServerEnd::Serve(const std::shared_ptr<WebSocket>& socket,
                               const std::string& taskId) {
    // The limits are set before the socket becomes m_current, because another thread may send on
    // it from that moment. Poco::Timespan takes microseconds: 2000 ms become 2,000,000.
    socket->setReceiveTimeout(kFrameReadTimeout);
    socket->setSendTimeout(Poco::Timespan(m_sendTimeout.count() * 1000));
    socket->setMaxPayloadSize(kMaxMessageBytes);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A newer connection takes over the sending even if an older one is still being served.
        m_current = socket;
        ++m_connections;
        m_lastTaskId = taskId;
    }
    m_changed.notify_all();

    // Shares m_sendMutex with SendLinkMessage, so a pong cannot land inside a data frame. A failed
    // send throws and ends the connection through the catch below.
    auto sendControl = [&](int opcode, const std::string& payload) {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        socket->sendFrame(payload.data(), static_cast<int>(payload.size()),
                          WebSocket::FRAME_FLAG_FIN | opcode);
    };

    Poco::Buffer<char> message(0);
    // -1 means that no message is in progress.
    int messageOpcode = -1;
    try {
        while (!m_stopping.load()) {
            if (!m_reading.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Bytes the WebSocket has already buffered would not make poll report the connection
            // readable, so available is asked first.
            if (socket->available() <= 0 &&
                !socket->poll(kReadSlice, Poco::Net::Socket::SELECT_READ)) {
                continue;
            }
            // receiveFrame appends to the buffer, so this marks where the new frame's payload
            // begins.
            const std::size_t before = message.size();
            MakeRoomForFrame(message, kFrameRoom);
            int flags = 0;
            const int length = socket->receiveFrame(message, flags);
            // No bytes and no flags mean the peer has gone; an empty frame still carries flags and
            // passes.
            if (length <= 0 && flags == 0) {
                break;
            }
            const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
            // Opcodes with this bit are control frames, which may arrive between the fragments of
            // a message. Their payload is cut off the buffer again: with 100 bytes joined and a
            // 4-byte ping, bytes 100 to 103 are taken out and the size returns to 100.
            if ((opcode & 0x8) != 0) {
                const std::string payload(message.begin() + before, message.size() - before);
                message.resize(before, true);
                if (opcode == WebSocket::FRAME_OP_PING) {
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        ++m_pings;
                    }
                    sendControl(WebSocket::FRAME_OP_PONG, payload);
                } else if (opcode == WebSocket::FRAME_OP_CLOSE) {
                    sendControl(WebSocket::FRAME_OP_CLOSE, payload);
                    break;
                }
                continue;
            }
            if (opcode != WebSocket::FRAME_OP_CONT) {
                messageOpcode = opcode;
            } else if (messageOpcode < 0) {
                break;  // a continuation outside a message: the module broke the protocol
            }
            if ((flags & WebSocket::FRAME_FLAG_FIN) != 0) {
                m_session.OnLinkMessage(message.begin(), message.size());
                // Only the size is reset; the capacity stays for the next message.
                message.resize(0, false);
                messageOpcode = -1;
            }
        }
    } catch (const Poco::Exception&) {
        // The connection failed or timed out inside a frame; it ends here.
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // An older connection that ends late must not clear the newer one that replaced it.
    if (m_current == socket) {
        m_current.reset();
    }
}

}  // namespace Torvin::TestServer

#pragma once
// The two ends of one benchmark run. The server process holds a ServerPeer (the project's
// streaming server over a link, or a bare peer of the raw link), the host process a HostPeer (the
// module loaded as a host loads it, or the bare other end of the raw link). Both count the
// payloads they receive; a server peer echoes each one back when asked to at creation.
//
// Ownership: the factories return owning pointers; a peer owns its sockets and threads and ends
// them in its destructor.
// Threads: one thread of its process drives a peer; arrivals are counted on the peer's own
// receive thread. Send and WaitReceived block, each for a bounded time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Torvin::Bench {

enum class Link { Ipc, WebSocket };
enum class Impl { Module, Raw };

// Payload bytes per WebSocket frame, as the module's transport writes them.
inline constexpr std::size_t kWebSocketFrameBytes = 61440;
// Largest piece of a fragmented payload, and the size from which the server fragments.
inline constexpr std::size_t kFragmentPiece = 65535;
inline constexpr std::size_t kFragmentThreshold = 65536;

struct PeerOptions {
    Link link = Link::Ipc;
    Impl impl = Impl::Module;
    bool echo = false;
    // Module runs: the server offers fragmentation and sends large payloads in pieces.
    bool fragment = false;
    // Raw IPC runs and the module's IPC link: where the server binds.
    std::string ipcAddress;
};

class ServerPeer {
public:
    virtual ~ServerPeer() = default;
    // Opens the link; false when it cannot.
    virtual bool Start() = 0;
    // What the host connects to: the IPC address, or the WebSocket port in decimal.
    virtual std::string Endpoint() const = 0;
    virtual std::size_t Received() const = 0;
    virtual bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout) const = 0;
    // Sends `count` copies of `payload` to the host; false at the first failure.
    virtual bool SendPayloads(std::size_t count, const std::string& payload) = 0;
};

class HostPeer {
public:
    virtual ~HostPeer() = default;
    // Connects to `endpoint` and returns once payloads can flow both ways.
    virtual bool Open(const std::string& endpoint, std::chrono::milliseconds timeout) = 0;
    // Hands one payload to the link (the module queues it); false when refused.
    virtual bool Send(const std::string& payload) = 0;
    virtual std::size_t Received() const = 0;
    virtual bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<ServerPeer> MakeModuleServer(const PeerOptions& options);
std::unique_ptr<ServerPeer> MakeRawIpcServer(const PeerOptions& options);
std::unique_ptr<ServerPeer> MakeRawWebSocketServer(const PeerOptions& options);

// `modulePath` is the built shared library, loaded with dlopen by Open.
std::unique_ptr<HostPeer> MakeModuleHost(const PeerOptions& options, std::string modulePath);
std::unique_ptr<HostPeer> MakeRawIpcHost();
std::unique_ptr<HostPeer> MakeRawWebSocketHost();

}  // namespace Torvin::Bench

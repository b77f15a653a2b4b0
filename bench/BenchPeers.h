#pragma once
// The two ends of one benchmark run. The server process holds a ServerPeer (the project's
// streaming server over a link, or a bare peer of the raw link), the host process a HostPeer (the
// module loaded as a host loads it, or the bare other end of the raw link). Each end bumps its
// counter in the shared page once per arrival: raw peers per link message, the module's ends per
// payload. A server peer echoes what it receives when asked to at creation.
//
// Ownership: the factories return owning pointers; a peer owns its sockets and threads and ends
// them in its destructor. The counter belongs to the caller and outlives the peer.
// Threads: one thread of its process drives a peer (Start, Open, Prepare, SendOne,
// SendLinkMessage); arrivals are counted, and the host's arrival hook runs, on the peer's own
// receive thread. The hook may call SendOne; it must not block. Sends block for a bounded time.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // The module: the server offers fragmentation and sends large payloads in pieces. Raw
    // peers: they move the same pieces (see BenchFrames.h).
    bool fragment = false;
    // The host receives (inbound and round trips); a raw host without it runs no receive thread.
    bool hostReceives = false;
    // Raw IPC runs and the module's IPC link: where the server binds.
    std::string ipcAddress;
    // Bumped once per arrival at this end.
    std::atomic<std::uint64_t>* received = nullptr;
};

class ServerPeer {
public:
    virtual ~ServerPeer() = default;
    // Opens the link; false when it cannot.
    virtual bool Start() = 0;
    // What the host connects to: the IPC address, or the WebSocket port in decimal.
    virtual std::string Endpoint() const = 0;
    // Sends one ready link message to the host; false when it fails.
    virtual bool SendLinkMessage(const std::string& message) = 0;
};

class HostPeer {
public:
    virtual ~HostPeer() = default;
    // Runs on the receive thread after each arrival has been counted. Set before Open.
    virtual void SetArrivalHook(std::function<void()> hook) = 0;
    // Connects to `endpoint` and returns once payloads can flow both ways.
    virtual bool Open(const std::string& endpoint, std::chrono::milliseconds timeout) = 0;
    // Takes the payload that SendOne sends and builds whatever is sent for it.
    virtual void Prepare(std::string payload) = 0;
    // Hands the prepared payload to the link once (the module queues it); false when refused.
    virtual bool SendOne() = 0;
};

std::unique_ptr<ServerPeer> MakeModuleServer(const PeerOptions& options);
std::unique_ptr<ServerPeer> MakeRawIpcServer(const PeerOptions& options);
std::unique_ptr<ServerPeer> MakeRawWebSocketServer(const PeerOptions& options);

// `modulePath` is the built shared library, loaded with dlopen by Open.
std::unique_ptr<HostPeer> MakeModuleHost(const PeerOptions& options, std::string modulePath);
std::unique_ptr<HostPeer> MakeRawIpcHost(const PeerOptions& options);
std::unique_ptr<HostPeer> MakeRawWebSocketHost(const PeerOptions& options);

}  // namespace Torvin::Bench

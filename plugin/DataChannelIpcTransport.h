#pragma once
// The transport over the local nanomsg PAIR connection to the streaming server: it owns one IPC
// link, configures its socket, connects it to "ipc://" followed by the task id, and maps the
// link's callbacks onto the transport callbacks. Queueing and the send worker are the base's.
//
// Ownership: the client owns the transport; the transport owns its link, created with it and
// released in the destructor after the send worker has stopped.
// Threads: `Connect` runs on the host's thread; `IsConnected` on any thread; `SendRaw`,
// `SendFragmented` and the fragment functions on the send worker only, where they may block for
// the 300 ms send time-out. The link's receive thread runs `OnIpcConnected`, `OnIpcData`,
// `OnIpcNewConnection` and `OnTransportClosed`, and with them the client's callbacks; during the
// destructor a connected link reports disconnected once more from that thread, so the callbacks'
// targets must outlive the transport.
//
// What the client sees of the link's own repairs: a server that restarts is not reported as a
// close, only as a new connection before its first message (`m_onNewConnection`). A link whose
// endpoint nanomsg has given up on (e.g. after a message above kMaxMessageBytes) is reported
// disconnected, reopened with the same options, and reported connected again once its probe
// reaches the server, so that the handshake is sent anew.

#include "DataChannelTransportBase.h"
#include "Torvin_Ipc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Torvin {

class DataChannelIpcTransport : public DataChannelTransportBase {
public:
    // Link options: the largest message either way, and the bound of every send and receive wait.
    static constexpr int kMaxMessageBytes = 10 * 1024 * 1024;
    static constexpr int kTimeoutMs = 300;

    // `taskId` is the link address, with or without the "ipc://" prefix. Nothing is opened.
    explicit DataChannelIpcTransport(std::string taskId);
    ~DataChannelIpcTransport() override;

    // The task id itself when it begins with "ipc://" (byte for byte), else "ipc://" + task id.
    static std::string BuildAddress(const std::string& taskId);

    // Starts the worker and adds the link's endpoint; true once nanomsg connects in the
    // background. A second call only reports whether the link is connected.
    bool Connect() override;
    // The worker, then the link's receive thread (whose end still reports disconnected).
    bool StopThreads() override;
    bool IsConnected() const override;
    // kSendNoLink without a link; else the link's result (0 when it does not count as connected).
    std::int32_t SendRaw(const char* data, std::size_t len, bool binaryOpcode, bool finOnLast,
                         bool waitOnLast) override;
    // 0 without a link; else the fragment sender's result. Each piece's frame is written into a
    // nanomsg message (AllocateLinkFrame) and handed over as SendLinkFrame does, without a copy.
    std::uint64_t SendFragmented(const char* data, std::size_t len, bool binary) override;
    // A nanomsg message, so that a user payload's frame reaches the link without a copy.
    LinkMessage AllocateLinkFrame(std::size_t size) override;
    // -1 without a link (the frame freed); else as SendRaw, the frame handed to nanomsg.
    std::int32_t SendLinkFrame(LinkMessage frame, std::size_t size) override;

private:
    void OnIpcConnected();
    void OnIpcData(const char* data, std::uint64_t size);
    void OnIpcNewConnection();
    void OnTransportClosed();

    std::unique_ptr<Torvin_Ipc> m_ipc;
    std::string m_address;
    // The link's endpoint has been added, so that sends may go to it; written by Connect only.
    std::atomic<bool> m_endpointAdded{false};
};

}  // namespace Torvin

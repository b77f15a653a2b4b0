#include "DataChannelIpcTransport.h"

#include "DataChannelFragmentHelper.h"
#include "TorvinLog.h"

#include <nanomsg/nn.h>

#include <utility>

namespace Torvin {

namespace {

constexpr char kIpcScheme[] = "ipc://";

void SetSocketOption(int socket, int option, int value) {
    // An option that nanomsg refuses leaves its default in force.
    nn_setsockopt(socket, NN_SOL_SOCKET, option, &value, sizeof(value));
}

// Each piece's frame is written straight into a nanomsg message that the link then takes over,
// so that the message is a piece's only allocation, as for a payload sent whole.
class LinkMessageSink final : public DataChannelFragmentHelper::FragmentFrameSink {
public:
    explicit LinkMessageSink(DataChannelIpcTransport& transport) : m_transport(transport) {}

    char* FrameBuffer(std::size_t size) override {
        m_frame = m_transport.AllocateLinkFrame(size);
        return m_frame.get();
    }
    std::int32_t SendFrame(std::size_t size) override {
        return m_transport.SendLinkFrame(std::move(m_frame), size);
    }

private:
    DataChannelIpcTransport& m_transport;
    LinkMessage m_frame;
};

}  // namespace

DataChannelIpcTransport::DataChannelIpcTransport(std::string taskId)
    : m_ipc(std::make_unique<Torvin_Ipc>()), m_address(std::move(taskId)) {
    // Made here, not in Connect, so that the link a send looks at never changes while the
    // transport is in use: a start publishes the transport before it connects it.
    m_ipc->SetCallbacks([this] { OnIpcConnected(); },
                        [this](const char* data, std::uint64_t size) { OnIpcData(data, size); },
                        [this] { OnTransportClosed(); });
    m_ipc->SetNewConnectionCallback([this] { OnIpcNewConnection(); });
}

DataChannelIpcTransport::~DataChannelIpcTransport() {
    StopWorker();
    // The link joins its receive thread here, which may still report disconnected.
    m_ipc.reset();
    m_address.clear();
}

bool DataChannelIpcTransport::StopThreads() {
    // The link's socket is closed only once no send can use it any more.
    if (!StopWorker()) {
        return false;
    }
    return m_ipc->EndThread();
}

std::string DataChannelIpcTransport::BuildAddress(const std::string& taskId) {
    return taskId.rfind(kIpcScheme, 0) == 0 ? taskId : kIpcScheme + taskId;
}

bool DataChannelIpcTransport::Connect() {
    if (m_endpointAdded.load()) {
        return m_ipc->IsConnected();
    }
    const int socket = m_ipc->Socket();
    SetSocketOption(socket, NN_RCVBUF, kMaxMessageBytes);
    SetSocketOption(socket, NN_SNDBUF, kMaxMessageBytes);
    SetSocketOption(socket, NN_RCVMAXSIZE, kMaxMessageBytes);
    SetSocketOption(socket, NN_SNDTIMEO, kTimeoutMs);
    SetSocketOption(socket, NN_RCVTIMEO, kTimeoutMs);

    const std::string address = BuildAddress(m_address);
    TORVIN_LOG_INFO("DataChannelIpcTransport connect addr:{}", address);
    StartWorker();
    // Set first: the link's thread may report connected, and the worker send, before Connect
    // has returned.
    m_endpointAdded.store(true);
    if (m_ipc->Connect(address)) {
        return true;
    }
    // The link stays, without an endpoint or a thread; a later Connect tries again.
    m_endpointAdded.store(false);
    StopWorker();
    return false;
}

bool DataChannelIpcTransport::IsConnected() const {
    return m_ipc->IsConnected();
}

std::int32_t DataChannelIpcTransport::SendRaw(const char* data, std::size_t len,
                                              bool /*binaryOpcode*/, bool /*finOnLast*/,
                                              bool /*waitOnLast*/) {
    if (!m_endpointAdded.load()) {
        return kSendNoLink;
    }
    return m_ipc->Send(data, len);
}

LinkMessage DataChannelIpcTransport::AllocateLinkFrame(std::size_t size) {
    return LinkMessage(static_cast<char*>(Torvin_Ipc::AllocateMessage(size)),
                       LinkMessageFree{&Torvin_Ipc::FreeMessage});
}

std::int32_t DataChannelIpcTransport::SendLinkFrame(LinkMessage frame, std::size_t size) {
    if (!m_endpointAdded.load()) {
        return kSendNoLink;  // the frame is freed with `frame`
    }
    return m_ipc->Send(Torvin_Ipc::OwnedMessage{frame.release()}, size);
}

std::uint64_t DataChannelIpcTransport::SendFragmented(const char* data, std::size_t len,
                                                      bool binary) {
    if (!m_endpointAdded.load()) {
        return 0;
    }
    LinkMessageSink sink(*this);
    return DataChannelFragmentHelper::BuildAndSendFragments(
        data, len, binary, m_fragmentChunk.load(), sink, [this] { return NextSessionId(); });
}

void DataChannelIpcTransport::OnIpcConnected() {
    m_hasConnected.store(true);
    if (m_onConnected) {
        m_onConnected();
    }
}

void DataChannelIpcTransport::OnIpcData(const char* data, std::uint64_t size) {
    // Handed up in nanomsg's own receive buffer, which the link frees after the call.
    if (m_onMessage) {
        m_onMessage(data, static_cast<std::size_t>(size), true);
    }
}

void DataChannelIpcTransport::OnIpcNewConnection() {
    if (m_onNewConnection) {
        m_onNewConnection();
    }
}

void DataChannelIpcTransport::OnTransportClosed() {
    if (m_onDisconnected) {
        m_onDisconnected();
    }
}

}  // namespace Torvin

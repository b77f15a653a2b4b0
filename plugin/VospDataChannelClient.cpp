#include "VospDataChannelClient.h"

#include "AudioProcess.h"
#include "DataChannelFrame.h"
#include "DataChannelIpcTransport.h"
#include "DataChannelMessageQueue.h"
#include "DataChannelSchema.pb.h"
#include "DataChannelTransportBase.h"
#include "DataChannelWebSocketTransport.h"
#include "ProcessExit.h"
#include "TaskIDNotifierWin.h"
#include "TorvinEnvironment.h"
#include "TorvinLog.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace Torvin {

namespace {

constexpr const char* kEnvFlag = "TORVIN_ENV_DATACHANNEL_FLAG";
constexpr const char* kEnvFragmentSize = "TORVIN_ENV_DATACHANNEL_FRAGMENT_SIZE";
constexpr const char* kEnvWebSocketPort = "TORVIN_ENV_DATACHANNEL_WS_PORT";
constexpr std::size_t kMaxFragmentSize = 65535;

std::string TrimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The WebSocket port from the environment; 0 (IPC only) when it is unset or not a number.
int LoadEnvWebSocketPort() {
    const std::string value = ReadEnvironmentOrEmpty(kEnvWebSocketPort);
    try {
        return value.empty() ? 0 : std::stoi(value);
    } catch (const std::exception&) {
        return 0;
    }
}

// The flag as a 32-bit unsigned number, failing with the texts the flag's log line names.
std::uint32_t ParseFlagNumber(const std::string& text, int base) {
    unsigned long long value = 0;
    try {
        value = std::stoull(text, nullptr, base);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoul argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoul argument out of range");
    }
    if (value > 0xFFFFFFFFull) {
        throw std::out_of_range("stoul argument out of range");
    }
    return static_cast<std::uint32_t>(value);
}

const char* TransportName(const DataChannelTransportBase* transport) {
    if (dynamic_cast<const DataChannelWebSocketTransport*>(transport) != nullptr) {
        return "ws";
    }
    if (dynamic_cast<const DataChannelIpcTransport*>(transport) != nullptr) {
        return "ipc";
    }
    return "none";
}

}  // namespace

VospDataChannelClient::VospDataChannelClient()
    : m_messageQueue(std::make_unique<DataChannelMessageQueue>(this)) {
    m_audio = std::make_unique<AudioProcess>();
    m_notifier = std::make_unique<TaskIDNotifierWin>();
    IClientTaskObserver* observer = this;
    m_notifier->SetCallback(
        [observer](bool status, const std::string& taskId) { observer->OnTaskID(status, taskId); });
    m_notifier->Start();
}

VospDataChannelClient::~VospDataChannelClient() {
    m_messageQueue->Stop();
    m_notifier->Stop();
    // The transport ends its link here, once no send holds it; a close it reports still reaches
    // the host.
    DeleteTransport();
    m_messageQueue.reset();
    m_audio.reset();
    m_notifier.reset();
}

void VospDataChannelClient::CloseHostCalls() {
    const bool drained = m_hostGate.Close(ExitWaitLeft());
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_callbacks = HostCallbacks{};
    }
    {
        // The task lock is held while the task-status callback runs; one that never returns
        // keeps it, and then the closed gate alone keeps further calls away.
        std::unique_lock<std::mutex> lock(m_taskMutex, std::defer_lock);
        if (drained) {
            lock.lock();
        } else {
            (void)lock.try_lock();
        }
        if (lock.owns_lock()) {
            m_taskStatusCallback = nullptr;
            m_taskStatusUserData = nullptr;
        }
    }
    m_audio->CloseCallback();
}

bool VospDataChannelClient::StopThreads() {
    // Each part is stopped even when an earlier one is given up on: stopping frees nothing.
    bool ended = m_messageQueue->Stop();
    ended = m_notifier->Stop() && ended;
    if (const TransportRef transport = CurrentTransport()) {
        ended = transport->StopThreads() && ended;
    }
    return m_audio->Stop() && ended;
}

int VospDataChannelClient::StartClient(const std::string& taskId, vq_connected_callback onConnected,
                                       vq_data_callback onData,
                                       vq_disconnected_callback onDisconnected, void* userData) {
    if (taskId.empty()) {
        TORVIN_LOG_ERROR("TaskId is empty");
        return 1;
    }
    std::uint32_t flags = 0;
    if (TryLoadLocalEnvFlag(flags)) {
        EnableCapabilities(flags);
        TORVIN_LOG_INFO("ENV_DATACHANNEL_FLAG early enable dc={} aivoice={} fragment={} (0x{:X})",
                        (flags & kCapabilityDataChannel) != 0, (flags & kCapabilityAiVoice) != 0,
                        (flags & kCapabilityFragment) != 0, flags);
    }
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_callbacks = HostCallbacks{onConnected, onData, onDisconnected, userData};
        if (onConnected == nullptr) {
            TORVIN_LOG_WARN("connected callback is null");
        }
        if (onData == nullptr) {
            TORVIN_LOG_WARN("on data callback is null");
        }
        if (onDisconnected == nullptr) {
            TORVIN_LOG_WARN("disconnected callback is null");
        }
    }
    return InitializeTransport(taskId);
}

int VospDataChannelClient::InitializeTransport(const std::string& taskId) {
    const int port = LoadEnvWebSocketPort();
    std::size_t chunk = 0;
    if (port > 0) {
        if (TryTransport(std::make_unique<DataChannelWebSocketTransport>(port, taskId),
                         kWebSocketFragmentSize, false, chunk)) {
            TORVIN_LOG_INFO("WS transport initialized port={} taskid={} fragment={}", port, taskId,
                            chunk);
            MaybeApplyEarlyFragmentStrategy(kWebSocketFragmentSize, chunk, "WS");
            return 0;
        }
        TORVIN_LOG_ERROR("WS transport connect failed port={} taskid={}", port, taskId);
    }
    if (TryTransport(std::make_unique<DataChannelIpcTransport>(taskId), kIpcFragmentSize, true,
                     chunk)) {
        TORVIN_LOG_INFO("IPC transport initialized taskid={} fragment={} bytes", taskId, chunk);
        MaybeApplyEarlyFragmentStrategy(kIpcFragmentSize, chunk, "IPC");
        return 0;
    }
    TORVIN_LOG_ERROR("IPC transport connect failed taskid={}", taskId);
    return 1;
}

bool VospDataChannelClient::TryTransport(std::unique_ptr<DataChannelTransportBase> candidate,
                                         std::size_t defaultChunk, bool requestStrategy,
                                         std::size_t& chunk) {
    // The previous transport goes as soon as a candidate exists. It is deleted before the
    // candidate takes its place, so that its link thread, which reports its close on the way
    // out, never sees the new transport.
    DeleteTransport();
    chunk = ConfigureTransport(candidate.get(), defaultChunk, requestStrategy);
    // Published before it connects, so that a host sending from its connected callback, which
    // the link's thread may run before Connect has returned here, finds it.
    DataChannelTransportBase& transport = *candidate;
    std::atomic_store(&m_transport, TransportRef(std::move(candidate)));
    if (transport.Connect()) {
        return true;
    }
    DeleteTransport();
    return false;
}

void VospDataChannelClient::DeleteTransport() {
    TransportRef transport = std::atomic_exchange(&m_transport, TransportRef());
    if (!transport) {
        return;
    }
    // Only sends in progress still hold it, each for the moment of one enqueue.
    while (transport.use_count() > 1) {
        std::this_thread::yield();
    }
    transport.reset();
}

VospDataChannelClient::TransportRef VospDataChannelClient::CurrentTransport() const {
    return std::atomic_load(&m_transport);
}

std::size_t VospDataChannelClient::ConfigureTransport(DataChannelTransportBase* transport,
                                                      std::size_t defaultChunk,
                                                      bool requestStrategy) {
    if (transport == nullptr) {
        return 0;
    }
    const std::size_t chunk = LoadEnvFragmentSize(defaultChunk);
    if (chunk != defaultChunk) {
        TORVIN_LOG_INFO("Defer apply env fragment size ={} (default={}) until handshake", chunk,
                        defaultChunk);
    }
    if (requestStrategy) {
        TORVIN_LOG_INFO("Will request UserDataFragment strategy after handshake");
    }
    // The wiring from link events to the client: the transport's link thread calls these four
    // (docs/ARCHITECTURE.md follows a payload through them). Each handler knows the transport it
    // serves: a transport being replaced may still report while the next one is set up.
    transport->m_onConnected = [this, transport] { HandShark(transport); };
    transport->m_onMessage = [this, transport](const char* data, std::size_t size, bool binary) {
        if (binary) {
            OnMessage(transport, data, size);
        }
    };
    transport->m_onDisconnected = [this] { OnClientDisConnected(); };
    // A restarted server starts its session ids afresh: nothing the old connection left open
    // may be joined with the new one's pieces.
    transport->m_onNewConnection = [this] { m_reassembler.DropOpenSessions(); };
    return chunk;
}

void VospDataChannelClient::MaybeApplyEarlyFragmentStrategy(std::size_t defaultChunk,
                                                            std::size_t envChunk,
                                                            const char* transportName) {
    const TransportRef transport = CurrentTransport();
    if (!transport || !m_fragmentEnabled.load()) {
        return;
    }
    const std::size_t size = LoadEnvFragmentSize(envChunk != 0 ? envChunk : defaultChunk);
    ApplyFragmentStrategy(*transport, size);
    TORVIN_LOG_INFO("Early enable UserDataFragment (ENV) chunk={} threshold={} transport={}", size,
                    size, transportName != nullptr ? transportName : "?");
}

void VospDataChannelClient::ApplyFragmentStrategy(DataChannelTransportBase& transport,
                                                  std::size_t size) {
    // The strategy first: the worker then never fragments with a size meant for no strategy.
    transport.m_fragmentStrategy = FragmentStrategy::UserDataFragment;
    transport.m_fragmentChunk = size;
    transport.m_fragmentThreshold = size;
}

void VospDataChannelClient::EnableCapabilities(std::uint32_t flags) {
    if ((flags & kCapabilityDataChannel) != 0) {
        m_dcEnabled.exchange(true);
    }
    if ((flags & kCapabilityAiVoice) != 0) {
        m_aivoiceEnabled.exchange(true);
        m_audio->Enable();
    }
    if ((flags & kCapabilityFragment) != 0) {
        m_fragmentEnabled.exchange(true);
    }
}

bool VospDataChannelClient::TryLoadLocalEnvFlag(std::uint32_t& flags) {
    try {
        std::string lookupError;
        const std::optional<std::string> value = ReadEnvironment(kEnvFlag, &lookupError);
        if (!value) {
            // A lookup error with a text, such as "Not found" for an unset variable, is logged
            // like a parse error.
            if (!lookupError.empty()) {
                TORVIN_LOG_WARN("TryLoadLocalEnvFlag parse error: {}", lookupError);
            }
            return false;
        }
        const std::string text = TrimBlanks(*value);
        if (text.empty()) {
            return false;
        }
        const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        if (!hex && text.find_first_not_of("0123456789") != std::string::npos) {
            TORVIN_LOG_WARN("ENV_DATACHANNEL_FLAG not pure int/hex: {}", text);
            return false;
        }
        flags = ParseFlagNumber(text, hex ? 16 : 10);
        TORVIN_LOG_INFO("Parsed ENV_DATACHANNEL_FLAG(int)='{}' -> 0x{:08X}", text, flags);
        return true;
    } catch (const std::exception& error) {
        TORVIN_LOG_WARN("TryLoadLocalEnvFlag parse error: {}", error.what());
        return false;
    } catch (...) {
        return false;
    }
}

std::size_t VospDataChannelClient::LoadEnvFragmentSize(std::size_t defaultSize) {
    const std::string value = ReadEnvironmentOrEmpty(kEnvFragmentSize);
    if (value.empty()) {
        return defaultSize;
    }
    unsigned long long size = 0;
    try {
        size = std::stoull(value);
    } catch (...) {
        return defaultSize;
    }
    if (size == 0) {
        return 1;
    }
    return size > kMaxFragmentSize ? kMaxFragmentSize : static_cast<std::size_t>(size);
}

void VospDataChannelClient::HandShark(DataChannelTransportBase* transport) {
    Quintaris::datachannel message;
    message.mutable_client_handshake()->set_version(kHandshakeVersion);
    SendFrame(transport, message);
    TORVIN_LOG_INFO(
        "DataChannelClient handshake sent (version={} transport={} pre_flags: dc={} aivoice={} "
        "fragment={})",
        kHandshakeVersion, TransportName(transport), m_dcEnabled.load(), m_aivoiceEnabled.load(),
        m_fragmentEnabled.load());
}

std::size_t VospDataChannelClient::SendFrame(DataChannelTransportBase* transport,
                                             const Quintaris::datachannel& message) {
    if (transport == nullptr) {
        return 0;
    }
    std::string frame;
    WriteDataChannelFrame(message, frame);
    return transport->EnqueueSerialized(std::move(frame));
}

void VospDataChannelClient::OnMessage(DataChannelTransportBase* transport, const char* data,
                                      std::size_t size) {
    // A whole payload is received into a buffer that an earlier payload left behind.
    {
        DataChannelMessageQueue::Slot slot = m_messageQueue->TakeSlot();
        DataMsgNotifi& queued = slot.front();
        m_received.mutable_data()->swap(queued.data);
        const bool whole = ReadUserDataFrame(data, size, m_received);
        m_received.mutable_data()->swap(queued.data);
        if (whole) {
            queued.type = m_received.binary() ? 1 : 0;
            m_messageQueue->PutQueue(std::move(slot));
            return;
        }
        m_messageQueue->ReturnSlot(std::move(slot));
    }
    // A piece is read into a buffer of a piece that an earlier payload left behind.
    {
        std::string buffer = m_reassembler.TakePieceBuffer();
        if (buffer.capacity() != 0) {
            m_receivedPiece.mutable_data()->swap(buffer);
        }
        if (ReadUserDataFragmentFrame(data, size, m_receivedPiece)) {
            OnPiece(m_receivedPiece);
            return;
        }
    }
    Quintaris::datachannel message;
    if (!ReadDataChannelFrame(data, size, message)) {
        return;
    }
    switch (message.payload_case()) {
        case Quintaris::datachannel::kServerHandshake:
            OnServerHandshake(transport, message.server_handshake().capability_flags());
            break;
        case Quintaris::datachannel::kUserData: {
            Quintaris::user_data* userData = message.mutable_user_data();
            const std::uint8_t type = userData->binary() ? 1 : 0;
            m_messageQueue->PutQueue(std::move(*userData->mutable_data()), type);
            break;
        }
        case Quintaris::datachannel::kAudioUrlPacket:
        case Quintaris::datachannel::kAudioSlicePacket:
            OnAudio(std::move(message));
            break;
        case Quintaris::datachannel::kUserDataFragment:
            OnPiece(*message.mutable_user_data_fragment());
            break;
        default:
            break;
    }
}

void VospDataChannelClient::OnPiece(Quintaris::user_data_fragment& piece) {
    // A completed payload lands in a buffer that an earlier payload left behind.
    DataChannelMessageQueue::Slot slot = m_messageQueue->TakeSlot();
    bool binary = false;
    if (m_reassembler.FeedCommon(piece.sid(), piece.pid(), piece.packets(), piece.total_size(),
                                 std::move(*piece.mutable_data()), piece.is_last(), piece.binary(),
                                 slot.front().data, binary)) {
        slot.front().type = binary ? 1 : 0;
        m_messageQueue->PutQueue(std::move(slot));
    } else {
        m_messageQueue->ReturnSlot(std::move(slot));
    }
}

void VospDataChannelClient::OnServerHandshake(DataChannelTransportBase* transport,
                                              std::uint32_t capabilityFlags) {
    const bool wasFragment = m_fragmentEnabled.load();
    EnableCapabilities(capabilityFlags);
    if (!wasFragment && m_fragmentEnabled.load() && transport != nullptr) {
        const std::size_t size = LoadEnvFragmentSize(kHandshakeFragmentSize);
        ApplyFragmentStrategy(*transport, size);
        TORVIN_LOG_INFO("Handshake enable UserDataFragment chunk={} threshold={}", size, size);
    }
    const bool dcEnabled = m_dcEnabled.load();
    TORVIN_LOG_INFO("Capabilities (post handshake OR env) dc={} aivoice={} fragment={}", dcEnabled,
                    m_aivoiceEnabled.load(), m_fragmentEnabled.load());
    CallHost([dcEnabled](const HostCallbacks& callbacks) {
        if (dcEnabled) {
            if (callbacks.connected != nullptr) {
                callbacks.connected(callbacks.userData);
            }
        } else if (callbacks.disconnected != nullptr) {
            callbacks.disconnected(kReasonNoDataChannel, callbacks.userData);
        }
    });
}

void VospDataChannelClient::OnAudio(Quintaris::datachannel message) {
    if (!m_audio->IsEnabled()) {
        TORVIN_LOG_ERROR("dc client not support aivoice data");
        return;
    }
    m_audio->Enqueue(std::move(message));
}

void VospDataChannelClient::OnClientDisConnected() {
    // Runs on the link thread that also feeds the reassembler, so no piece arrives meanwhile.
    m_reassembler.DropOpenSessions();
    CallHost([](const HostCallbacks& callbacks) {
        if (callbacks.disconnected == nullptr) {
            TORVIN_LOG_WARN("datachannel client disconnected,callback function is null!");
            return;
        }
        callbacks.disconnected(kReasonClosed, callbacks.userData);
    });
}

void VospDataChannelClient::ProcessMessage(const char* data, std::size_t size, std::uint8_t type) {
    CallHost([&](const HostCallbacks& callbacks) {
        if (callbacks.data != nullptr) {
            callbacks.data(type, data, size, callbacks.userData);
        }
    });
}

template <typename Call>
void VospDataChannelClient::CallHost(Call&& call) {
    // The pass is taken before the copy: a copy made just before the close is never used after
    // CloseHostCalls has returned.
    const CallGate::Pass pass(m_hostGate);
    if (!pass) {
        return;
    }
    HostCallbacks callbacks;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callbacks = m_callbacks;
    }
    call(callbacks);
}

std::size_t VospDataChannelClient::Send(DataChannelTransportBase* transport, const char* data,
                                        std::size_t size, bool binary) {
    TORVIN_LOG_DEBUG("DCClient Send raw size={} binary={}", size, binary);
    if (transport == nullptr) {
        return 0;
    }
    return transport->EnqueueUserData(std::string_view(data, size), binary, false, 0);
}

std::size_t VospDataChannelClient::SendEx(DataChannelTransportBase* transport, const char* data,
                                          std::size_t size, bool binary, int router) {
    TORVIN_LOG_DEBUG("DCClient SendEx raw size={} binary={} router={}", size, binary, router);
    if (transport == nullptr) {
        return 0;
    }
    return transport->EnqueueUserData(std::string_view(data, size), binary, true, router);
}

void VospDataChannelClient::StopTransport() {
    if (const TransportRef transport = CurrentTransport()) {
        transport->StopWorker();
    }
}

int VospDataChannelClient::RegisterAudioCallback(vq_aivoice_callback callback, void* userData) {
    if (!m_audio->IsEnabled()) {
        TORVIN_LOG_ERROR("audio client is null");
        return VQ_ERR_NOT_OFFERED;
    }
    if (!m_audio->SetCallback(callback, userData)) {
        TORVIN_LOG_ERROR(
            "vq_client_register_aivoice_callback refused: called from inside the voice-assistant "
            "callback, which holds the lock the registration needs");
        return VQ_ERR_IN_AIVOICE_CALLBACK;
    }
    TORVIN_LOG_INFO("RegisterAudioCallback Success!");
    return VQ_OK;
}

void VospDataChannelClient::RegisterTaskStatusCallback(vq_taskstatus_callback callback,
                                                       void* userData) {
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_taskStatusCallback = callback;
        m_taskStatusUserData = userData;
    }
    TaskCallback();
}

void VospDataChannelClient::OnTaskID(bool status, const std::string& taskId) {
    TORVIN_LOG_INFO("TaskStatus:{} {}", taskId, status);
    {
        std::lock_guard<std::mutex> lock(m_taskMutex);
        m_taskStatus = status;
        m_taskId = taskId;
    }
    TaskCallback();
}

void VospDataChannelClient::TaskCallback() {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    const CallGate::Pass pass(m_hostGate);
    if (!pass || m_taskStatusCallback == nullptr || m_taskId.empty()) {
        return;
    }
    TORVIN_LOG_INFO("TaskStatusCallback:{} {}", m_taskStatus, m_taskId);
    m_taskStatusCallback(m_taskStatus ? 1 : 0, m_taskId.c_str(), m_taskStatusUserData);
}

}  // namespace Torvin

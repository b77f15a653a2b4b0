#pragma once
// The module's one data-channel client: it holds the capability flags and the host's callbacks,
// chooses and owns the transport, sends the handshake on every connect, dispatches what the link
// receives, queues the host's payloads and reports the task status.
//
// Ownership: the module creates one client at load and deletes it at unload. The client owns,
// for its whole life, the inbound delivery queue and its thread, the voice-assistant audio
// worker, the task-id notifier and the fragment reassembly table, and at most one transport.
//
// Threads:
// - StartClient, Send, SendEx, RegisterAudioCallback and the accessors run on host threads.
//   StartClient and StopTransport must not overlap each other nor a registration. Send and SendEx
//   may run on many threads at once, also while a start replaces the transport: they work on a
//   transport taken with CurrentTransport, which a start deletes only once no caller holds it.
// - The transport's link thread runs HandShark, OnMessage and OnClientDisConnected and, inside
//   them, the host's connected and disconnected callbacks.
// - The "message queue" thread runs ProcessMessage and the host's data callback.
// - The notifier's window thread runs OnTaskID; TaskCallback runs there or on the host thread
//   that registers a task-status callback, with m_taskMutex held while the host is called.
// - No host callback may start the client again: its thread belongs to the transport that a
//   start deletes.

#include "CallGate.h"
#include "DataChannelFragmentReassembler.h"
#include "DataChannelSchema.pb.h"
#include "IClientTaskObserver.h"
#include "IDataChannelMessageProcess.h"
#include "TorvinDataChannel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Quintaris {
class datachannel;
}

namespace Torvin {

class AudioProcess;
class DataChannelTransportBase;
class ITaskIDNotifier;

class VospDataChannelClient : public IClientTaskObserver, public IDataChannelMessageProcess {
public:
    // Hands whole inbound payloads to the host on a thread of its own (DataChannelMessageQueue.h).
    class DataChannelMessageQueue;

    static constexpr const char* kHandshakeVersion = "3.2.39.0";
    static constexpr std::uint32_t kCapabilityDataChannel = 0x1;
    static constexpr std::uint32_t kCapabilityAiVoice = 0x2;
    static constexpr std::uint32_t kCapabilityFragment = 0x4;
    static constexpr std::size_t kWebSocketFragmentSize = 16384;
    static constexpr std::size_t kIpcFragmentSize = 65536;
    static constexpr std::size_t kHandshakeFragmentSize = 65536;
    static constexpr int kReasonClosed = 0;
    static constexpr int kReasonNoDataChannel = 1;

    // Keeps a transport alive while a host thread uses it.
    using TransportRef = std::shared_ptr<DataChannelTransportBase>;

    // Starts the delivery thread ("message queue") and the notifier's window thread.
    VospDataChannelClient();
    // Stops the delivery thread and the notifier, deletes the transport (whose closing report
    // still reaches the disconnected callback), then the audio worker and the notifier. At
    // process exit only after StopThreads has returned true.
    ~VospDataChannelClient() override;

    // Process exit, on the exiting thread, before anything is stopped: from its return on no
    // host callback begins (one already running is waited for at most the exit bound), and the
    // stored callbacks and user pointers are cleared under their locks (unless a callback that
    // still runs holds that lock). Never undone.
    void CloseHostCalls();
    // Process exit, after CloseHostCalls: ends every thread of the client, its transport's
    // included, each waited for at most the exit bound. True when all have ended and the client
    // may be deleted; false when one is still inside a host callback or held by a peer: the
    // client and everything it owns must then stay alive, never deleted.
    bool StopThreads();

    VospDataChannelClient(const VospDataChannelClient&) = delete;
    VospDataChannelClient& operator=(const VospDataChannelClient&) = delete;

    // 0 when a transport has begun connecting, 1 for an empty task id or when none began.
    int StartClient(const std::string& taskId, vq_connected_callback onConnected,
                    vq_data_callback onData, vq_disconnected_callback onDisconnected,
                    void* userData);

    // Queue one payload on `transport`, taken with CurrentTransport; the bytes queued (0 for an
    // empty payload or without a transport). They check neither the link nor the capabilities.
    std::size_t Send(DataChannelTransportBase* transport, const char* data, std::size_t size,
                     bool binary);
    std::size_t SendEx(DataChannelTransportBase* transport, const char* data, std::size_t size,
                       bool binary, int router);

    // Stores the voice-assistant callback in the audio worker: VQ_OK when stored,
    // VQ_ERR_NOT_OFFERED when the worker is not enabled yet, VQ_ERR_IN_AIVOICE_CALLBACK (storing
    // nothing) when called from inside the voice-assistant callback. Waits while a voice-assistant
    // callback runs on another thread.
    int RegisterAudioCallback(vq_aivoice_callback callback, void* userData);
    // Stores the task-status callback and reports a task id already received to it at once.
    void RegisterTaskStatusCallback(vq_taskstatus_callback callback, void* userData);

    // Stops and joins the current transport's send worker; the link stays open.
    void StopTransport();
    // The current transport (null when there is none), kept alive while the result is held. Any
    // thread. A holder lets it go soon and never waits for a start: StartClient waits for every
    // holder before it deletes a transport, and deletes it on its own thread.
    TransportRef CurrentTransport() const;
    bool IsDataChannelEnabled() const { return m_dcEnabled.load(); }
    bool IsAiVoiceEnabled() const { return m_aivoiceEnabled.load(); }

    // IClientTaskObserver
    void OnTaskID(bool status, const std::string& taskId) override;
    // IDataChannelMessageProcess
    void ProcessMessage(const char* data, std::size_t size, std::uint8_t type) override;

    // Reports the stored task status to the host's task-status callback, if both are there.
    void TaskCallback();

    // The capability flags' environment setting: true with `flags` set when it holds a number.
    bool TryLoadLocalEnvFlag(std::uint32_t& flags);
    // The fragment size from the environment, kept within 1 to 65535, or `defaultSize`.
    std::size_t LoadEnvFragmentSize(std::size_t defaultSize);

private:
    // What StartClient stored, read as one unit by the link and delivery threads.
    struct HostCallbacks {
        vq_connected_callback connected = nullptr;
        vq_data_callback data = nullptr;
        vq_disconnected_callback disconnected = nullptr;
        void* userData = nullptr;
    };

    int InitializeTransport(const std::string& taskId);
    // Deletes the previous transport, installs the client's handlers on `candidate` (`chunk` is
    // its fragment size) and makes it the current transport once its Connect has begun; true
    // then. On failure the candidate is deleted and there is no transport.
    bool TryTransport(std::unique_ptr<DataChannelTransportBase> candidate, std::size_t defaultChunk,
                      bool requestStrategy, std::size_t& chunk);
    // Takes the current transport away from CurrentTransport's later callers, waits until no
    // earlier caller holds it, and deletes it on this thread (never on a sending thread, which
    // may be the transport's own link thread). Its link thread may still report its close here.
    void DeleteTransport();
    std::size_t ConfigureTransport(DataChannelTransportBase* transport, std::size_t defaultChunk,
                                   bool requestStrategy);
    void MaybeApplyEarlyFragmentStrategy(std::size_t defaultChunk, std::size_t envChunk,
                                         const char* transportName);
    void EnableCapabilities(std::uint32_t flags);
    // Switches `transport` to fragmenting user payloads of at least `size` bytes into pieces of
    // `size` bytes.
    static void ApplyFragmentStrategy(DataChannelTransportBase& transport, std::size_t size);

    // Link-thread handlers of the transport that reports; `transport` is that transport.
    void HandShark(DataChannelTransportBase* transport);
    std::size_t SendFrame(DataChannelTransportBase* transport,
                          const Quintaris::datachannel& message);
    void OnMessage(DataChannelTransportBase* transport, const char* data, std::size_t size);
    void OnServerHandshake(DataChannelTransportBase* transport, std::uint32_t capabilityFlags);
    void OnAudio(Quintaris::datachannel message);
    // One received piece; a payload it completes goes to the delivery queue. Link thread only.
    void OnPiece(Quintaris::user_data_fragment& piece);
    void OnClientDisConnected();

    // Calls `call` with the stored callbacks unless the host's calls have been closed; the
    // call runs inside the gate's pass, with no lock of the client held.
    template <typename Call>
    void CallHost(Call&& call);

    std::string m_taskId;
    bool m_taskStatus = false;
    vq_taskstatus_callback m_taskStatusCallback = nullptr;
    void* m_taskStatusUserData = nullptr;
    std::mutex m_taskMutex;

    HostCallbacks m_callbacks;
    mutable std::mutex m_callbackMutex;
    // Passed by every call of the host's connected, data, disconnected and task-status
    // callbacks; closed at process exit.
    CallGate m_hostGate;

    std::unique_ptr<ITaskIDNotifier> m_notifier;
    std::unique_ptr<AudioProcess> m_audio;
    // Read and written only through std::atomic_load and std::atomic_store / atomic_exchange,
    // except by the destructor, when no call can run any more.
    TransportRef m_transport;
    // Held by pointer: the nested class is defined in its own header, after this one.
    std::unique_ptr<DataChannelMessageQueue> m_messageQueue;

    std::atomic<bool> m_dcEnabled{false};
    std::atomic<bool> m_aivoiceEnabled{false};
    std::atomic<bool> m_fragmentEnabled{false};

    DataChannelFragmentReassembler m_reassembler;
    // The link's receiving thread only: the messages each whole payload and each piece are read
    // into, kept so that reading one allocates nothing.
    Quintaris::user_data m_received;
    Quintaris::user_data_fragment m_receivedPiece;
};

}  // namespace Torvin

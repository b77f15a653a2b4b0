// The module's exported C interface, its one-time initialisation and its entry point.
//
// The exports run on host threads and reach the module's one client through g_client. Start and
// stop must not overlap each other nor a registration; the send functions may run on any threads
// at once, also while a start replaces the transport. Each export runs inside one guard that
// turns an exception into its failure result and an error line.

#include "TorvinDataChannel.h"

#include "DataChannelTransportBase.h"
#include "ProcessExit.h"
#include "TorvinDataChannelModule.h"
#include "TorvinDataChannelTaskId.h"
#include "TorvinEnvironment.h"
#include "TorvinGuard.h"
#include "TorvinLog.h"
#include "TorvinLogger.h"
#include "VospDataChannelClient.h"
#include "WebSocketClient.h"
#include "WebSocketLogFile.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr const char* kEnvLogPath = "TORVIN_ENV_DATACHANNEL_LOG_PATH";
constexpr const char* kEnvDebugLevel = "TORVIN_ENV_DATACHANNEL_DEBUG_LEVEL";

// The send result carries the size as an int.
constexpr size_t kMaxPayloadSize = 0x7FFFFFFF;

bool g_initialized = false;
// Set once the client has been torn down at unload or process end.
bool g_detached = false;
std::unique_ptr<Torvin::VospDataChannelClient> g_client;
// The client at process exit when one of its threads could not be ended; never deleted. A
// global keeps it reachable, so leak checkers do not count it; volatile, so that the store is
// kept although nothing reads it.
Torvin::VospDataChannelClient* volatile g_keptClient = nullptr;
Torvin::WebSocketLogFile g_webSocketLog;

void SetLevels(spdlog::level::level_enum moduleLevel, int webSocketLevel) {
    spdlog::set_level(moduleLevel);
    g_webSocketLog.SetLevel(webSocketLevel);
}

void ApplyDebugLevel() {
    const std::optional<std::string> read = Torvin::ReadEnvironment(kEnvDebugLevel);
    if (!read) {
        spdlog::set_level(spdlog::level::info);
        TORVIN_LOG_WARN("Debug log disabled (exception reading ENV_DATACHANNEL_DEBUG_LEVEL)");
        return;
    }
    const std::string& value = *read;
    if (value.empty()) {
        SetLevels(spdlog::level::info, Torvin::WebSocketLogFile::kLevelSilent);
        TORVIN_LOG_INFO("Debug log disabled by default (ENV_DATACHANNEL_DEBUG_LEVEL not set)");
        return;
    }
    int level = 0;
    try {
        level = std::stoi(value);
    } catch (const std::exception&) {
        level = 0;
    }
    if (level >= 1) {
        SetLevels(spdlog::level::debug, Torvin::WebSocketLogFile::kLevelDebug);
        TORVIN_LOG_INFO("Debug log enabled (ENV_DATACHANNEL_DEBUG_LEVEL>{})", 0);
    } else {
        SetLevels(spdlog::level::info, Torvin::WebSocketLogFile::kLevelSilent);
        TORVIN_LOG_INFO("Debug log disabled (ENV_DATACHANNEL_DEBUG_LEVEL={})", value);
    }
}

// Ends the client while everything it uses is still alive, the way a Windows process ends: at
// process end this runs from the exit handler registered at attach, before spdlog's registry and
// every other static object created during the initialisation; at dlclose it runs from the
// detach, before any of the module's static objects goes. Whichever comes first does the work.
//
// After the detach line no host callback begins and the module writes no line. No thread is
// waited for longer than the exit bound: a thread still inside a host callback or held by a peer
// then is left running, and the client with everything that thread may touch is kept, never
// freed, so that the process ends with the host's own status.
void DetachFromProcess() {
    if (g_detached || !g_initialized) {
        return;
    }
    g_detached = true;
    Torvin_DataChannel_Shutdown();
    Torvin::BeginProcessExit();
    if (g_client) {
        g_client->CloseHostCalls();
    }
    Torvin::LogGate().Close(Torvin::ExitWaitLeft());
    // An exit() called on one of the client's own threads cannot join that thread: the client
    // is kept then as well.
    const bool ended = g_client == nullptr || Torvin::GuardedCall("DetachFromProcess", false, [] {
                           return g_client->StopThreads();
                       });
    if (!ended) {
        g_keptClient = g_client.release();
        return;
    }
    g_client.reset();
}

Torvin::VospDataChannelClient* Client() {
    return g_client.get();
}

}  // namespace

void Torvin_DataChannel_InitOnce() {
    if (g_initialized) {
        return;
    }
    g_initialized = true;

    const std::string path = Torvin::ReadEnvironmentOrEmpty(kEnvLogPath);
    if (!path.empty()) {
        Torvin::InitLogger(path.c_str());
        const std::string webSocketPath = Torvin::WebSocketLogPath(path);
        g_webSocketLog.SetFile(webSocketPath);
        Torvin::WebSocketClient::SetLogHook(
            [](Torvin::WebSocketLogLevel level, const std::string& message) {
                // The log file object goes with the module's statics; a network thread still
                // alive then writes nothing.
                const Torvin::CallGate::Pass pass(Torvin::LogGate());
                if (pass) {
                    g_webSocketLog.Write(level, message);
                }
            });
        TORVIN_LOG_INFO("Torvin DataChannel Init (file logger) path={} hvlog={} ", path,
                        webSocketPath);
    } else {
        Torvin::InitLogger(nullptr);
        TORVIN_LOG_INFO("Torvin DataChannel Init (console logger, no ENV_DATACHANNEL_LOG_PATH)");
    }
    ApplyDebugLevel();

    if (!g_client) {
        g_client = std::make_unique<Torvin::VospDataChannelClient>();
    }
}

void Torvin_DataChannel_Shutdown() {
    TORVIN_LOG_INFO("Torvin DataChannel Shutdown");
}

BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reserved;
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            Torvin_DataChannel_InitOnce();
            // Registered after the initialisation has created spdlog's registry and the other
            // function-local statics it uses, so that at process end it runs before them.
            std::atexit(DetachFromProcess);
            break;
        case DLL_PROCESS_DETACH:
            DetachFromProcess();
            break;
        default:
            break;
    }
    return TRUE;
}

namespace {

// Refuses, before a byte of `data` is read, what cannot be a payload; VQ_OK when it may be one.
int CheckPayload(const char* where, const char* data, size_t size) {
    if (data == nullptr && size > 0) {
        TORVIN_LOG_ERROR("{}: invalid argument, null data with size {}", where, size);
        return VQ_ERR_INVALID_ARGUMENT;
    }
    if (size > kMaxPayloadSize) {
        TORVIN_LOG_ERROR("{}: invalid argument, size {} is 2^31 or more", where, size);
        return VQ_ERR_INVALID_ARGUMENT;
    }
    return VQ_OK;
}

// Both send functions: the checks in their order, with their texts and codes, then the payload
// queued on the very transport that was checked, which a concurrent start cannot delete while it
// is held here.
int SendPayload(const char* where, const char* data, size_t size, bool binary, bool router,
                int routerId) {
    if (const int refused = CheckPayload(where, data, size)) {
        return refused;
    }
    Torvin::VospDataChannelClient* client = Client();
    const Torvin::VospDataChannelClient::TransportRef transport =
        client != nullptr ? client->CurrentTransport() : nullptr;
    if (!transport || !transport->IsConnected()) {
        TORVIN_LOG_ERROR("Please call the vq_client_start interface first");
        return VQ_ERR_NOT_CONNECTED;
    }
    if (!client->IsDataChannelEnabled()) {
        TORVIN_LOG_ERROR("Current TaskStatus not support datachannel!");
        return VQ_ERR_NOT_OFFERED;
    }
    const size_t queued = router ? client->SendEx(transport.get(), data, size, binary, routerId)
                                 : client->Send(transport.get(), data, size, binary);
    return queued == 0 ? VQ_OK : static_cast<int>(size);
}

}  // namespace

extern "C" {

TORVIN_DC_API int vq_client_start(const char* taskId, vq_connected_callback onConnected,
                                  vq_data_callback onData, vq_disconnected_callback onDisconnected,
                                  void* userData) {
    return Torvin::GuardedCall("vq_client_start", VQ_ERR_INTERNAL, [&] {
        TORVIN_LOG_INFO("{}", "vq_client_start");
        const std::string id = (taskId != nullptr && taskId[0] != '\0')
                                   ? std::string(taskId)
                                   : Torvin_DataChannel_GetTaskId();
        if (id.empty()) {
            return VQ_ERR_START_FAILED;
        }
        TORVIN_LOG_INFO("TaskId:{}", id);
        Torvin::VospDataChannelClient* client = Client();
        const int result = client != nullptr ? client->StartClient(id, onConnected, onData,
                                                                   onDisconnected, userData)
                                             : 1;
        if (result != 0) {
            TORVIN_LOG_ERROR("Error Connection Id:{}", id);
            return VQ_ERR_START_FAILED;
        }
        return VQ_OK;
    });
}

TORVIN_DC_API void vq_client_stop(void) {
    Torvin::GuardedCall("vq_client_stop", [] {
        TORVIN_LOG_INFO("{}", "vq_client_stop");
        if (Torvin::VospDataChannelClient* client = Client()) {
            client->StopTransport();
        }
    });
}

TORVIN_DC_API int vq_client_send(int type, const char* data, size_t size) {
    return Torvin::GuardedCall("vq_client_send", VQ_ERR_INTERNAL, [&] {
        return SendPayload("vq_client_send", data, size, type == 1, false, 0);
    });
}

TORVIN_DC_API int vq_client_sendEx(int type, const char* data, size_t size, int router) {
    return Torvin::GuardedCall("vq_client_sendEx", VQ_ERR_INTERNAL, [&] {
        return SendPayload("vq_client_sendEx", data, size, type == 1, true, router);
    });
}

TORVIN_DC_API void vq_client_register_taskstatus_callback(vq_taskstatus_callback callback,
                                                          void* userData) {
    Torvin::GuardedCall("vq_client_register_taskstatus_callback", [&] {
        TORVIN_LOG_INFO("{}", "vq_client_register_taskstatus_callback");
        if (Torvin::VospDataChannelClient* client = Client()) {
            client->RegisterTaskStatusCallback(callback, userData);
        }
    });
}

TORVIN_DC_API int vq_client_register_aivoice_callback(vq_aivoice_callback callback,
                                                      void* userData) {
    return Torvin::GuardedCall("vq_client_register_aivoice_callback", VQ_ERR_INTERNAL, [&] {
        TORVIN_LOG_INFO("{}", "vq_client_register_aivoice_callback");
        Torvin::VospDataChannelClient* client = Client();
        if (client == nullptr) {
            return VQ_ERR_NOT_CONNECTED;
        }
        if (!client->IsDataChannelEnabled()) {
            TORVIN_LOG_ERROR("dc not support!");
            return VQ_ERR_NOT_OFFERED;
        }
        if (!client->IsAiVoiceEnabled()) {
            TORVIN_LOG_ERROR("aivoice not support!");
            return VQ_ERR_NOT_OFFERED;
        }
        return client->RegisterAudioCallback(callback, userData);
    });
}

}  // extern "C"

#pragma once
// What the fault tests share: the module loaded as a host loads it (tests/client's harness), a
// log file to count the module's lines in, payloads tagged so that every one is accounted for,
// and server-side frames built from the generated classes.
//
// Each test case runs in a process of its own (the module reads its environment at load). The
// recorder outlives the module, whose teardown at process end still reports the link's close.

#include "IpcServerEnd.h"
#include "ModuleHarness.h"
#include "ServerSession.h"
#include "WebSocketServerEnd.h"
#include "support/TempDir.h"

#include "AppInputSchema.pb.h"
#include "DataChannelSchema.pb.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace FaultTest {

using namespace ClientTest;
using Torvin::TestServer::kCapabilityAiVoice;
using Torvin::TestServer::kCapabilityDataChannel;
using Torvin::TestServer::kCapabilityFragment;
using Torvin::TestServer::SessionOptions;

inline SessionOptions Options(std::uint32_t capabilityFlags) {
    SessionOptions options;
    options.capabilityFlags = capabilityFlags;
    return options;
}

// A payload that names itself: "<#name#>" followed by `size` filler bytes derived from the name.
inline std::string Tagged(const std::string& name, std::size_t size = 0) {
    std::string payload = "<#" + name + "#>";
    for (std::size_t i = 0; i < size; ++i) {
        payload.push_back(static_cast<char>((i * 131 + name.size() * 17 + i / 251) & 0xFF));
    }
    return payload;
}

// The name of the tagged payload within `data` (which may be its envelope); empty when none.
inline std::string TagOf(const std::string& data) {
    const auto begin = data.find("<#");
    const auto end = begin == std::string::npos ? begin : data.find("#>", begin + 2);
    return end == std::string::npos ? std::string() : data.substr(begin + 2, end - begin - 2);
}

// How often each tag arrived.
template <typename Payloads>
std::map<std::string, int> CountTags(const Payloads& payloads) {
    std::map<std::string, int> counts;
    for (const auto& payload : payloads) {
        ++counts[TagOf(payload.data)];
    }
    return counts;
}

// One user_data_fragment piece as the streaming server sends it.
inline std::string PieceFrame(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                              std::uint64_t totalSize, const std::string& data,
                              bool binary = true) {
    Quintaris::datachannel message;
    auto* piece = message.mutable_user_data_fragment();
    piece->set_sid(sid);
    piece->set_pid(pid);
    piece->set_packets(packets);
    piece->set_total_size(totalSize);
    piece->set_data(data);
    piece->set_is_last(pid + 1 == packets);
    piece->set_binary(binary);
    return std::string(1, '\x02') + message.SerializeAsString();
}

// The pieces of `whole` cut into `chunk` bytes each.
inline std::vector<std::string> Pieces(const std::string& whole, std::uint32_t sid,
                                       std::size_t chunk) {
    std::vector<std::string> pieces;
    const auto packets = static_cast<std::uint32_t>((whole.size() + chunk - 1) / chunk);
    for (std::uint32_t pid = 0; pid < packets; ++pid) {
        pieces.push_back(
            PieceFrame(sid, pid, packets, whole.size(), whole.substr(pid * chunk, chunk)));
    }
    return pieces;
}

// The bytes a viewer's payload travels in when the server fragments it.
inline std::string ClientInputHolding(const std::string& payload) {
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(Quintaris::BIN);
    input.mutable_client_dc_msg()->set_data(payload);
    return input.SerializeAsString();
}

// The bytes this process has allocated and not yet freed: the sanitizers' own count when they
// replace the allocator (memory they hold back after a free does not count), else glibc's, which
// covers its main arena only. So the bounds below bite in the sanitizer builds.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
inline std::size_t LiveHeapBytes() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        return __sanitizer_get_current_allocated_bytes();
    }
    return mallinfo2().uordblks;
}
inline std::size_t HeapGrowthSince(std::size_t before) {
    const std::size_t now = LiveHeapBytes();
    return now > before ? now - before : 0;
}

inline Recorder& HostRecorder() {
    static Recorder* const recorder = new Recorder;
    return *recorder;
}

class FaultFixture : public ::testing::Test {
protected:
    FaultFixture() : m_log(m_dir.File("dc.txt")) {
        for (const char* name :
             {"TORVIN_ENV_DATACHANNEL_DEBUG_LEVEL", "TORVIN_ENV_DATACHANNEL_FLAG",
              "TORVIN_ENV_DATACHANNEL_FRAGMENT_SIZE", "TORVIN_ENV_DATACHANNEL_WS_PORT",
              "TORVIN_ENV_TASKID"}) {
            UnsetEnv(name);
        }
        SetEnv("TORVIN_ENV_DATACHANNEL_LOG_PATH", m_dir.File("dc"));
        m_taskId = m_dir.File("task");
        m_address = "ipc://" + m_taskId;
    }

    void Load() {
        std::string error;
        ASSERT_TRUE(m_api.Load(TORVIN_MODULE_PATH, error)) << error;
    }
    int Start() {
        return m_api.start(m_taskId.c_str(), OnConnected, OnData, OnDisconnected, &m_recorder);
    }
    bool WaitConnected(int count, std::chrono::milliseconds timeout = 10s) {
        return m_recorder.WaitFor([count](const Recorder& r) { return r.m_connected >= count; },
                                  timeout);
    }
    bool WaitPayloads(std::size_t count, std::chrono::milliseconds timeout = 20s) {
        return m_recorder.WaitFor(
            [count](const Recorder& r) { return r.m_payloads.size() >= count; }, timeout);
    }
    std::vector<Payload> Delivered() {
        return m_recorder.Read<std::vector<Payload>>(
            [](const Recorder& r) { return r.m_payloads; });
    }
    int Send(const std::string& payload) { return m_api.send(1, payload.data(), payload.size()); }

    TorvinTest::TempDir m_dir;
    LogFile m_log;
    std::string m_taskId;
    std::string m_address;
    ModuleApi m_api;
    Recorder& m_recorder = HostRecorder();
};

// The same case over either link: the fixture starts the streaming server's end of the link
// in the parameter and points the module at it.
enum class Link { Ipc, WebSocket };

inline std::string LinkName(const ::testing::TestParamInfo<Link>& info) {
    return info.param == Link::Ipc ? "Ipc" : "WebSocket";
}

class LinkFixture : public FaultFixture, public ::testing::WithParamInterface<Link> {
protected:
    // Binds (IPC) or starts (WebSocket, then sets the module's port) the server's end.
    Torvin::TestServer::Session& StartServer(const SessionOptions& options) {
        if (GetParam() == Link::Ipc) {
            m_ipc = std::make_unique<Torvin::TestServer::IpcServerEnd>(m_address, options);
            EXPECT_TRUE(m_ipc->Bind());
            return m_ipc->GetSession();
        }
        m_ws = std::make_unique<Torvin::TestServer::WebSocketServerEnd>(options);
        EXPECT_TRUE(m_ws->Start());
        SetEnv("TORVIN_ENV_DATACHANNEL_WS_PORT", std::to_string(m_ws->Port()));
        return m_ws->GetSession();
    }

    std::unique_ptr<Torvin::TestServer::IpcServerEnd> m_ipc;
    std::unique_ptr<Torvin::TestServer::WebSocketServerEnd> m_ws;
};

}  // namespace FaultTest

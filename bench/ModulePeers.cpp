// The module's runs: the project's streaming server in the server process, and in the host
// process the module loaded with dlopen and driven through its exported functions only.

#include "AppInputSchema.pb.h"
#include "BenchPeers.h"
#include "BenchSupport.h"
#include "DataChannelSchema.pb.h"
#include "IpcServerEnd.h"
#include "TorvinDataChannel.h"
#include "WebSocketServerEnd.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace Torvin::Bench {

namespace {

using namespace std::chrono_literals;

std::string Frame(const Quintaris::datachannel& message) {
    return std::string(1, '\x02') + message.SerializeAsString();
}

// The link messages of one payload as the server sends it: one user_data, or the pieces of the
// application envelope around it when it is large and fragmentation is offered.
std::vector<std::string> PayloadFrames(const std::string& payload, bool fragment) {
    if (!fragment || payload.size() < kFragmentThreshold) {
        Quintaris::datachannel message;
        message.mutable_user_data()->set_data(payload);
        message.mutable_user_data()->set_binary(true);
        return {Frame(message)};
    }
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(Quintaris::BIN);
    input.mutable_client_dc_msg()->set_data(payload);
    const std::string envelope = input.SerializeAsString();
    const std::size_t packets = (envelope.size() + kFragmentPiece - 1) / kFragmentPiece;
    std::vector<std::string> frames;
    for (std::size_t pid = 0; pid < packets; ++pid) {
        Quintaris::datachannel message;
        Quintaris::user_data_fragment* piece = message.mutable_user_data_fragment();
        // One session at a time, so every payload may reuse the id.
        piece->set_sid(1);
        piece->set_pid(static_cast<std::uint32_t>(pid));
        piece->set_packets(static_cast<std::uint32_t>(packets));
        piece->set_total_size(envelope.size());
        piece->set_data(envelope.substr(pid * kFragmentPiece, kFragmentPiece));
        piece->set_is_last(pid + 1 == packets);
        piece->set_binary(true);
        frames.push_back(Frame(message));
    }
    return frames;
}

class ModuleServer final : public ServerPeer {
public:
    explicit ModuleServer(const PeerOptions& options) : m_options(options) {
        TestServer::SessionOptions session;
        session.capabilityFlags = TestServer::kCapabilityDataChannel |
                                  (options.fragment ? TestServer::kCapabilityFragment : 0u);
        session.echoUserData = options.echo;
        session.recordMessages = false;
        if (options.link == Link::WebSocket) {
            m_webSocket = std::make_unique<TestServer::WebSocketServerEnd>(session);
        } else {
            m_ipc = std::make_unique<TestServer::IpcServerEnd>(options.ipcAddress, session);
        }
    }

    bool Start() override { return m_webSocket ? m_webSocket->Start(0) : m_ipc->Bind(); }

    std::string Endpoint() const override {
        return m_webSocket ? std::to_string(m_webSocket->Port()) : m_ipc->Address();
    }

    std::size_t Received() const override { return GetSession().PayloadCount(); }

    bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout) const override {
        // Polled rather than waited on, so that the session does not wake a waiter per message.
        const auto deadline = Clock::now() + timeout;
        while (Received() < count) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(100us);
        }
        return true;
    }

    bool SendPayloads(std::size_t count, const std::string& payload) override {
        const std::vector<std::string> frames = PayloadFrames(payload, m_options.fragment);
        for (std::size_t i = 0; i < count; ++i) {
            for (const std::string& frame : frames) {
                if (GetSession().SendRaw(frame) < 0) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    TestServer::Session& GetSession() const {
        return m_webSocket ? m_webSocket->GetSession() : m_ipc->GetSession();
    }

    const PeerOptions m_options;
    std::unique_ptr<TestServer::WebSocketServerEnd> m_webSocket;
    std::unique_ptr<TestServer::IpcServerEnd> m_ipc;
};

class ModuleHost final : public HostPeer {
public:
    ModuleHost(const PeerOptions& options, std::string modulePath)
        : m_options(options), m_modulePath(std::move(modulePath)) {}

    // The module is never unloaded: a host unloads it only at the end of its process.

    bool Open(const std::string& endpoint, std::chrono::milliseconds timeout) override {
        // Set before the load, as some settings are read only then.
        ::setenv("TORVIN_ENV_DATACHANNEL_FLAG", m_options.fragment ? "5" : "1", 1);
        std::string taskId = endpoint;
        if (m_options.link == Link::WebSocket) {
            ::setenv("TORVIN_ENV_DATACHANNEL_WS_PORT", endpoint.c_str(), 1);
            taskId = "bench";
        } else {
            ::unsetenv("TORVIN_ENV_DATACHANNEL_WS_PORT");
        }
        void* handle = ::dlopen(m_modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            return false;
        }
        auto start = reinterpret_cast<decltype(&vq_client_start)>(dlsym(handle, "vq_client_start"));
        m_send = reinterpret_cast<decltype(&vq_client_send)>(dlsym(handle, "vq_client_send"));
        if (start == nullptr || m_send == nullptr) {
            return false;
        }
        if (start(taskId.c_str(), &ModuleHost::OnConnected, &ModuleHost::OnData,
                  &ModuleHost::OnDisconnected, this) != 0) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_connectedCv.wait_for(lock, timeout, [&] { return m_connected; });
    }

    bool Send(const std::string& payload) override {
        return m_send(1, payload.data(), payload.size()) == static_cast<int>(payload.size());
    }

    std::size_t Received() const override { return m_arrivals.Count(); }

    bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout) override {
        return m_arrivals.WaitFor(count, timeout);
    }

private:
    static void OnConnected(void* userData) {
        auto* self = static_cast<ModuleHost*>(userData);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_connected = true;
        }
        self->m_connectedCv.notify_all();
    }
    static void OnData(int /*type*/, const char* /*data*/, std::size_t size, void* userData) {
        static_cast<ModuleHost*>(userData)->m_arrivals.Add(size);
    }
    static void OnDisconnected(int /*reason*/, void* /*userData*/) {}

    const PeerOptions m_options;
    const std::string m_modulePath;
    decltype(&vq_client_send) m_send = nullptr;
    ArrivalCounter m_arrivals;
    std::mutex m_mutex;
    std::condition_variable m_connectedCv;
    bool m_connected = false;
};

}  // namespace

std::unique_ptr<ServerPeer> MakeModuleServer(const PeerOptions& options) {
    return std::make_unique<ModuleServer>(options);
}

std::unique_ptr<HostPeer> MakeModuleHost(const PeerOptions& options, std::string modulePath) {
    return std::make_unique<ModuleHost>(options, std::move(modulePath));
}

}  // namespace Torvin::Bench

// The module's runs: the project's streaming server in the server process, and in the host
// process the module loaded with dlopen and driven through its exported functions only.

#include "BenchPeers.h"
#include "IpcServerEnd.h"
#include "ModuleExports.h"
#include "TorvinDataChannel.h"
#include "WebSocketServerEnd.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace Torvin::Bench {

namespace {

// The constructor creates exactly one of the two server ends, and the other methods pick theirs by
// testing m_webSocket.
class ModuleServer final : public ServerPeer {
public:
    explicit ModuleServer(const PeerOptions& options) {
        TestServer::SessionOptions session;
        session.capabilityFlags = TestServer::kCapabilityDataChannel |
                                  (options.fragment ? TestServer::kCapabilityFragment : 0u);
        session.echoUserData = options.echo;
        session.recordMessages = false;
        session.payloadCounter = options.received;
        if (options.link == Link::WebSocket) {
            m_webSocket = std::make_unique<TestServer::WebSocketServerEnd>(session);
        } else {
            m_ipc = std::make_unique<TestServer::IpcServerEnd>(options.ipcAddress, session);
        }
    }

    // Port 0 is the usual request for a free port, so Endpoint is to be read only after Start.
    bool Start() override { return m_webSocket ? m_webSocket->Start(0) : m_ipc->Bind(); }

    // ModuleHost::Open takes this text: a port number goes into the environment, an IPC address
    // becomes the task id.
    std::string Endpoint() const override {
        return m_webSocket ? std::to_string(m_webSocket->Port()) : m_ipc->Address();
    }

    bool SendLinkMessage(const std::string& message) override {
        TestServer::Session& session =
            m_webSocket ? m_webSocket->GetSession() : m_ipc->GetSession();
        return session.SendRaw(message) >= 0;
    }

private:
    std::unique_ptr<TestServer::WebSocketServerEnd> m_webSocket;
    std::unique_ptr<TestServer::IpcServerEnd> m_ipc;
};

// The module gets `this` as user data for its callbacks, and nothing here stops it again, so the
// object has to outlive the last callback.
class ModuleHost final : public HostPeer {
public:
    ModuleHost(const PeerOptions& options, std::string modulePath)
        : m_options(options), m_modulePath(std::move(modulePath)) {}

    // The module is never unloaded: a host unloads it only at the end of its process.

    void SetArrivalHook(std::function<void()> hook) override { m_hook = std::move(hook); }

    bool Open(const std::string& endpoint, std::chrono::milliseconds timeout) override {
        // Set before the load, as some settings are read only then.
        ::setenv("TORVIN_ENV_DATACHANNEL_FLAG", m_options.fragment ? "5" : "1", 1);
        // Over IPC the task id carries the address; over WebSocket the port travels in the
        // environment and the id is a fixed word.
        std::string taskId = endpoint;
        if (m_options.link == Link::WebSocket) {
            ::setenv("TORVIN_ENV_DATACHANNEL_WS_PORT", endpoint.c_str(), 1);
            taskId = "bench";
        } else {
            ::unsetenv("TORVIN_ENV_DATACHANNEL_WS_PORT");
        }
        std::string error;
        if (!m_module.Load(m_modulePath.c_str(), error)) {
            return false;
        }
        if (m_module.start(taskId.c_str(), &ModuleHost::OnConnected, &ModuleHost::OnData,
                           &ModuleHost::OnDisconnected, this) != VQ_OK) {
            return false;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate covers a connection reported before this wait begins. False here means
        // that the timeout passed first.
        return m_connectedCv.wait_for(lock, timeout, [&] { return m_connected; });
    }

    // Stored ahead of time, so that SendOne neither builds nor copies the payload itself and can
    // send the same one repeatedly.
    void Prepare(std::string payload) override { m_payload = std::move(payload); }

    bool SendOne() override {
        // Only a return value equal to the full size counts as sent. The size must fit an int for
        // the comparison to hold.
        return m_module.send(1, m_payload.data(), m_payload.size()) ==
               static_cast<int>(m_payload.size());
    }

private:
    static void OnConnected(void* userData) {
        auto* self = static_cast<ModuleHost*>(userData);
        {
            // Setting the flag under the mutex keeps Open from missing the wake-up between its
            // check and its sleep.
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_connected = true;
        }
        self->m_connectedCv.notify_all();
    }
    static void OnData(int /*type*/, const char* /*data*/, std::size_t /*size*/, void* userData) {
        auto* self = static_cast<ModuleHost*>(userData);
        // Counted before the hook runs, so the hook already sees this arrival. The release order
        // lets a reader that loads the counter with acquire see what was written before it.
        self->m_options.received->fetch_add(1, std::memory_order_release);
        // The hook is read without a lock, so SetArrivalHook belongs before Open; leaving it unset
        // is allowed.
        if (self->m_hook) {
            self->m_hook();
        }
    }
    // A lost link is not recorded: m_connected stays true once set.
    static void OnDisconnected(int /*reason*/, void* /*userData*/) {}

    const PeerOptions m_options;
    const std::string m_modulePath;
    TorvinHost::ModuleApi m_module;
    std::function<void()> m_hook;
    std::string m_payload;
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

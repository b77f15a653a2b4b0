// The demo behind `make demo`: starts the project's streaming server with both ends (IPC and
// WebSocket), then runs the sample host as a child process, once per link, so that the module
// is loaded as a host loads it and reads the environment the demo gives it at load. Each run
// shows the handshake, payloads both ways, a 1 MiB payload fragmented and echoed, a task status,
// voice-assistant audio and the stop.
// Exit status: 0 only when everything arrived over both links; 1 otherwise. Each step has its
// own time limit, and the whole demo ends by an alarm should anything else hang.

#include "IpcServerEnd.h"
#include "LinkExchange.h"
#include "WebSocketServerEnd.h"

#include "ChildProcess.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Torvin::Demo::ChildEnvironment;
using Torvin::Demo::DemoPaths;
using Torvin::Demo::LinkExchange;
using Torvin::TestServer::IpcServerEnd;
using Torvin::TestServer::SessionOptions;
using Torvin::TestServer::WebSocketServerEnd;

constexpr unsigned kDemoTimeLimitSeconds = 180;
// The IPC address is "ipc://" + task id, a socket file in the demo's scratch directory, where
// the demo and the host both run.
constexpr char kTaskId[] = "demo-task";

// The demo's working directory, removed at the end.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/torvin-demo-XXXXXX";
        if (mkdtemp(pattern) != nullptr && chdir(pattern) == 0) {
            m_path = pattern;
        }
    }
    ~ScratchDirectory() {
        if (!m_path.empty() && chdir("/") == 0) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    bool Ready() const { return !m_path.empty(); }

private:
    std::string m_path;
};

bool RunDemo() {
    ScratchDirectory scratch;
    if (!scratch.Ready()) {
        std::printf("no scratch directory under /tmp\n");
        return false;
    }
    SessionOptions options;
    options.capabilityFlags = Torvin::Demo::kOfferedCapabilities;
    IpcServerEnd ipc(std::string("ipc://") + kTaskId, options);
    WebSocketServerEnd webSocket(options);
    if (!ipc.Bind() || !webSocket.Start()) {
        std::printf("the streaming server's ends did not start\n");
        return false;
    }
    const std::string port = std::to_string(webSocket.Port());
    std::printf("streaming server: IPC end at %s, WebSocket end at ws://127.0.0.1:%s/datachannel\n",
                ipc.Address().c_str(), port.c_str());

    const DemoPaths paths{TORVIN_MODULE_PATH, TORVIN_SAMPLE_HOST_PATH, TORVIN_SENDER_PATH};
    std::printf("\nIPC link (no TORVIN_ENV_DATACHANNEL_WS_PORT)\n");
    if (!LinkExchange(paths, kTaskId, ipc.GetSession(), ChildEnvironment({})).Run()) {
        return false;
    }
    std::printf("\nWebSocket link (TORVIN_ENV_DATACHANNEL_WS_PORT=%s)\n", port.c_str());
    return LinkExchange(
               paths, kTaskId, webSocket.GetSession(),
               ChildEnvironment({"TORVIN_ENV_DATACHANNEL_WS_PORT=" + port}),
               [&webSocket] { return "WebSocket connection for taskid=" + webSocket.LastTaskId(); })
        .Run();
}

}  // namespace

int main() {
    alarm(kDemoTimeLimitSeconds);  // a backstop only: its default action ends the demo
    const bool ok = RunDemo();
    std::printf("\n%s\n", ok ? "everything arrived over both links" : "the demo FAILED");
    return ok ? 0 : 1;
}

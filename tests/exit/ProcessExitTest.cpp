// A host that returns from main must end with main's status within a few seconds, and none of
// its callbacks may run after main has returned: with the link up and idle, and with each kind
// of callback blocked for good (connected on the link's thread over IPC and WebSocket, data,
// voice, task status on the window thread).

#include "IpcServerEnd.h"
#include "WebSocketServerEnd.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Torvin::TestServer::IpcServerEnd;
using Torvin::TestServer::kCapabilityAiVoice;
using Torvin::TestServer::kCapabilityDataChannel;
using Torvin::TestServer::SessionOptions;
using Torvin::TestServer::WebSocketServerEnd;

// From the host's start: connecting plus an exit of about two of the module's one-second bounds;
// the rest is room for a loaded machine under the sanitizers.
constexpr auto kExitLimit = 60s;

struct ExitResult {
    bool exited = false;  // ended by itself before the limit
    int status = -1;      // its exit status, -1 when a signal ended it
    std::chrono::milliseconds took{0};
};

pid_t Spawn(const char* path, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    return posix_spawn(&child, path, nullptr, nullptr, argv.data(), environ) == 0 ? child : -1;
}

// Runs the host, and `whileRunning` with its process id; a host still running at the limit is
// killed.
ExitResult RunHost(const std::vector<std::string>& args,
                   const std::function<void(pid_t)>& whileRunning) {
    ExitResult result;
    const pid_t child = Spawn(TORVIN_EXIT_HOST_PATH, args);
    if (child < 0) {
        return result;
    }
    const auto begin = std::chrono::steady_clock::now();
    whileRunning(child);
    int wstatus = 0;
    while (waitpid(child, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - begin > kExitLimit) {
            kill(child, SIGKILL);
            waitpid(child, &wstatus, 0);
            return result;
        }
        std::this_thread::sleep_for(10ms);
    }
    result.exited = true;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    return result;
}

std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

enum class Link { Ipc, WebSocket };

struct Case {
    const char* name;
    const char* mode;  // the host's mode (ExitHost.c)
    Link link;
    std::uint32_t capabilities;
    const char* expectedMarks;  // the callbacks that ran, in order, all before main returned
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ProcessExitTest : public ::testing::TestWithParam<Case> {
protected:
    ProcessExitTest() {
        for (const char* name : {"TORVIN_ENV_DATACHANNEL_FLAG", "TORVIN_ENV_DATACHANNEL_WS_PORT",
                                 "TORVIN_ENV_TASKID"}) {
            unsetenv(name);
        }
        setenv("TORVIN_ENV_DATACHANNEL_LOG_PATH", m_dir.File("dc").c_str(), 1);
    }

    // The server of the case's link, through which the test sends what blocks a callback.
    Torvin::TestServer::Session& StartServer(const Case& c, const std::string& taskId) {
        SessionOptions options;
        options.capabilityFlags = c.capabilities;
        if (c.link == Link::Ipc) {
            m_ipc = std::make_unique<IpcServerEnd>("ipc://" + taskId, options);
            EXPECT_TRUE(m_ipc->Bind());
            return m_ipc->GetSession();
        }
        m_webSocket = std::make_unique<WebSocketServerEnd>(options);
        EXPECT_TRUE(m_webSocket->Start());
        setenv("TORVIN_ENV_DATACHANNEL_WS_PORT", std::to_string(m_webSocket->Port()).c_str(), 1);
        return m_webSocket->GetSession();
    }

    TorvinTest::TempDir m_dir;
    std::unique_ptr<IpcServerEnd> m_ipc;
    std::unique_ptr<WebSocketServerEnd> m_webSocket;
};

TEST_P(ProcessExitTest, HostReturnsFromMain) {
    const Case& c = GetParam();
    const std::string mode = c.mode;
    const std::string taskId = m_dir.File("task");
    const std::string marks = m_dir.File("marks");
    Torvin::TestServer::Session& session = StartServer(c, taskId);
    pid_t sender = -1;

    const ExitResult result = RunHost({c.mode, taskId, marks}, [&](pid_t host) {
        if (mode == "idle" || mode == "connected") {
            return;
        }
        // Once the host is ready for it, hand it what blocks its callback.
        ASSERT_TRUE(TorvinTest::WaitUntil(
            [&] { return ReadAll(marks).find("ready") != std::string::npos; }, 30s));
        if (mode == "data") {
            session.SendUserData("hold on", true);
        } else if (mode == "voice") {
            session.SendAudioUrl(7, "https://example.invalid/a", "nlg");
        } else {
            // The sender waits for the window's answer, which the blocked callback never gives.
            sender = Spawn(TORVIN_SENDER_PATH, {std::to_string(host), "1", "room"});
        }
    });
    if (sender > 0) {
        kill(sender, SIGKILL);
        waitpid(sender, nullptr, 0);
    }

    ASSERT_TRUE(result.exited) << "still running after the limit";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ReadAll(marks), c.expectedMarks);
    std::printf("exit took %lld ms\n", static_cast<long long>(result.took.count()));
    // The detach line is the module's last: the teardown writes none.
    const std::string log = ReadAll(m_dir.File("dc.txt"));
    EXPECT_NE(log.find("Torvin DataChannel Shutdown"), std::string::npos);
    EXPECT_EQ(log.find("Torvin Message Queue Thread Quit!"), std::string::npos);
}

constexpr std::uint32_t kDc = kCapabilityDataChannel;

INSTANTIATE_TEST_SUITE_P(
    Modes, ProcessExitTest,
    ::testing::Values(
        Case{"IdleIpc", "idle", Link::Ipc, kDc, "connected\nready\n"},
        Case{"IdleWebSocket", "idle", Link::WebSocket, kDc, "connected\nready\n"},
        Case{"ConnectedBlockedIpc", "connected", Link::Ipc, kDc, "connected\n"},
        Case{"ConnectedBlockedWebSocket", "connected", Link::WebSocket, kDc, "connected\n"},
        Case{"DataBlocked", "data", Link::Ipc, kDc, "connected\nready\ndata\n"},
        Case{"VoiceBlocked", "voice", Link::Ipc, kDc | kCapabilityAiVoice,
             "connected\nready\nvoice\n"},
        Case{"TaskStatusBlocked", "task", Link::Ipc, kDc, "connected\nready\ntask\n"}),
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

}  // namespace

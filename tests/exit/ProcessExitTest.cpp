// A host that returns from main must end with main's status within a few seconds, and none of
// its callbacks may run after main has returned: with the link up and idle, with the data
// callback blocked for good, and with the voice callback blocked for good.

#include "IpcServerEnd.h"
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

// The host's exit takes about two of the module's one-second bounds; this leaves room for a
// loaded machine under the sanitizers.
constexpr auto kExitLimit = 20s;

struct ExitResult {
    bool exited = false;  // ended by itself before the limit
    int status = -1;      // its exit status, -1 when a signal ended it
    std::chrono::milliseconds took{0};
};

// Runs the host; a host still running at the limit is killed.
ExitResult RunHost(const std::vector<std::string>& args,
                   const std::function<void()>& whileRunning) {
    std::vector<char*> argv{const_cast<char*>(TORVIN_EXIT_HOST_PATH)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ExitResult result;
    pid_t child = 0;
    if (posix_spawn(&child, TORVIN_EXIT_HOST_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
        return result;
    }
    const auto begin = std::chrono::steady_clock::now();
    whileRunning();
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

struct Case {
    const char* mode;
    std::uint32_t capabilities;
    const char* expectedMarks;  // the callbacks that ran, in order, all before main returned
};

class ProcessExitTest : public ::testing::TestWithParam<Case> {
protected:
    ProcessExitTest() {
        for (const char* name : {"TORVIN_ENV_DATACHANNEL_FLAG", "TORVIN_ENV_DATACHANNEL_WS_PORT",
                                 "TORVIN_ENV_TASKID"}) {
            unsetenv(name);
        }
        setenv("TORVIN_ENV_DATACHANNEL_LOG_PATH", m_dir.File("dc").c_str(), 1);
    }

    TorvinTest::TempDir m_dir;
};

TEST_P(ProcessExitTest, HostReturnsFromMain) {
    const Case& c = GetParam();
    const std::string taskId = m_dir.File("task");
    const std::string marks = m_dir.File("marks");
    SessionOptions options;
    options.capabilityFlags = c.capabilities;
    IpcServerEnd server("ipc://" + taskId, options);
    ASSERT_TRUE(server.Bind());

    const ExitResult result = RunHost({c.mode, taskId, marks}, [&] {
        const std::string mode = c.mode;
        if (mode == "idle") {
            return;
        }
        // Once the host is ready for it, hand it what blocks its callback.
        ASSERT_TRUE(TorvinTest::WaitUntil(
            [&] { return ReadAll(marks).find("ready") != std::string::npos; }, 10s));
        if (mode == "data") {
            server.GetSession().SendUserData("hold on", true);
        } else {
            server.GetSession().SendAudioUrl(7, "https://example.invalid/a", "nlg");
        }
    });

    ASSERT_TRUE(result.exited) << "still running after the limit";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(ReadAll(marks), c.expectedMarks);
    std::printf("exit of mode %s took %lld ms\n", c.mode,
                static_cast<long long>(result.took.count()));
    // The detach line is the module's last.
    const std::string log = ReadAll(m_dir.File("dc.txt"));
    EXPECT_NE(log.find("Torvin DataChannel Shutdown"), std::string::npos);
    EXPECT_EQ(log.find("Torvin Message Queue Thread Quit!"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProcessExitTest,
    ::testing::Values(Case{"idle", kCapabilityDataChannel, "connected\nready\n"},
                      Case{"data", kCapabilityDataChannel, "connected\nready\ndata\n"},
                      Case{"voice", kCapabilityDataChannel | kCapabilityAiVoice,
                           "connected\nready\nvoice\n"}),
    [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.mode); });

}  // namespace

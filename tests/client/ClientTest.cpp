// End-to-end tests through the built module's exports, against the project's streaming server.
// Each test case runs in a process of its own (the module reads its environment at load).

#include "IpcServerEnd.h"
#include "ModuleHarness.h"
#include "WebSocketServerEnd.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <thread>

extern char** environ;

namespace ClientTest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Torvin::TestServer::IpcServerEnd;
using Torvin::TestServer::kCapabilityAiVoice;
using Torvin::TestServer::kCapabilityDataChannel;
using Torvin::TestServer::kCapabilityFragment;
using Torvin::TestServer::ReceivedPayload;
using Torvin::TestServer::Session;
using Torvin::TestServer::SessionOptions;
using Torvin::TestServer::WebSocketServerEnd;

constexpr const char* kEnvNames[] = {
    "TORVIN_ENV_DATACHANNEL_LOG_PATH", "TORVIN_ENV_DATACHANNEL_DEBUG_LEVEL",
    "TORVIN_ENV_DATACHANNEL_FLAG",     "TORVIN_ENV_DATACHANNEL_FRAGMENT_SIZE",
    "TORVIN_ENV_DATACHANNEL_WS_PORT",  "TORVIN_ENV_TASKID",
};

std::string Bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// The host's user data must outlive the module, whose teardown at process end still reports the
// link's close: the recorders live until the process is gone.
Recorder& HostRecorder(int which) {
    static Recorder* const recorders = new Recorder[2];
    return recorders[which];
}

SessionOptions Options(std::uint32_t capabilityFlags, bool echo) {
    SessionOptions options;
    options.capabilityFlags = capabilityFlags;
    options.echoUserData = echo;
    return options;
}

class ClientTest : public ::testing::Test {
protected:
    ClientTest() : m_log(m_dir.File("dc.txt")) {
        for (const char* name : kEnvNames) {
            UnsetEnv(name);
        }
        SetEnv("TORVIN_ENV_DATACHANNEL_LOG_PATH", m_dir.File("dc"));
        m_taskId = m_dir.File("task");
    }

    void Load() {
        std::string error;
        ASSERT_TRUE(m_api.Load(TORVIN_MODULE_PATH, error)) << error;
    }

    // Starts an IPC server for the task id with these options.
    IpcServerEnd& StartIpcServer(SessionOptions options) {
        m_ipc = std::make_unique<IpcServerEnd>("ipc://" + m_taskId, options);
        EXPECT_TRUE(m_ipc->Bind());
        return *m_ipc;
    }

    int Start(const std::string& taskId) {
        return m_api.start(taskId.c_str(), OnConnected, OnData, OnDisconnected, &m_recorder);
    }

    bool WaitConnected(int count = 1) {
        return m_recorder.WaitFor([count](const Recorder& r) { return r.m_connected >= count; });
    }

    TorvinTest::TempDir m_dir;
    LogFile m_log;
    std::string m_taskId;
    ModuleApi m_api;
    Recorder& m_recorder = HostRecorder(0);
    std::unique_ptr<IpcServerEnd> m_ipc;
};

TEST_F(ClientTest, ExportsRefuseBeforeStartWithTheirCodesAndLines) {
    Load();
    EXPECT_TRUE(m_log.Contains("Torvin DataChannel Init (file logger) path=" + m_dir.File("dc") +
                               " hvlog=" + m_dir.File("dc_hv") + " "));
    EXPECT_TRUE(
        m_log.Contains("Debug log disabled (exception reading ENV_DATACHANNEL_DEBUG_LEVEL)"));

    const char payload[] = "abc";
    m_log.Mark();
    EXPECT_EQ(m_api.send(1, payload, 3), -1);
    EXPECT_EQ(m_api.sendEx(1, payload, 3, 7), -1);
    EXPECT_EQ(m_log.Count("Please call the vq_client_start interface first"), 2u);

    m_log.Mark();
    EXPECT_EQ(m_api.registerAiVoice(OnAudio, &m_recorder), -2);
    EXPECT_TRUE(m_log.Contains("vq_client_register_aivoice_callback"));
    EXPECT_TRUE(m_log.Contains("dc not support!"));

    m_log.Mark();
    m_api.stop();
    m_api.stop();
    EXPECT_EQ(m_log.Count("vq_client_stop"), 2u);

    // No task id anywhere: -3 and nothing but the entry line.
    m_log.Mark();
    EXPECT_EQ(m_api.start(nullptr, OnConnected, OnData, OnDisconnected, &m_recorder), -3);
    EXPECT_EQ(Start(""), -3);
    EXPECT_EQ(m_log.Count("vq_client_start"), 2u);
    EXPECT_THAT(m_log.Text(), Not(HasSubstr("TaskId")));
    EXPECT_THAT(m_log.Text(), Not(HasSubstr("Error Connection Id")));
}

TEST_F(ClientTest, TaskIdFromTheEnvironmentWhenTheHostGivesNone) {
    Load();
    StartIpcServer({});
    SetEnv("TORVIN_ENV_TASKID", m_taskId);
    EXPECT_EQ(Start(""), 0);
    EXPECT_TRUE(m_log.Contains("TaskId:" + m_taskId));
    EXPECT_TRUE(WaitConnected());
}

TEST_F(ClientTest, EnvironmentFlagParsing) {
    Load();
    struct Case {
        const char* value;  // nullptr: unset
        std::vector<std::string> lines;
        bool parsed;
    };
    const std::vector<Case> cases = {
        {nullptr, {"TryLoadLocalEnvFlag parse error: Not found"}, false},
        {" 0x5\t",
         {"Parsed ENV_DATACHANNEL_FLAG(int)='0x5' -> 0x00000005",
          "ENV_DATACHANNEL_FLAG early enable dc=true aivoice=false fragment=true (0x5)"},
         true},
        {"0X1F", {"-> 0x0000001F", "dc=true aivoice=true fragment=true (0x1F)"}, true},
        {"0", {"Parsed ENV_DATACHANNEL_FLAG(int)='0' -> 0x00000000", "(0x0)"}, true},
        {"4294967295", {"-> 0xFFFFFFFF"}, true},
        {"5a", {"ENV_DATACHANNEL_FLAG not pure int/hex: 5a"}, false},
        {"+5", {"ENV_DATACHANNEL_FLAG not pure int/hex: +5"}, false},
        {"-1", {"ENV_DATACHANNEL_FLAG not pure int/hex: -1"}, false},
        {"4294967296", {"TryLoadLocalEnvFlag parse error: stoul argument out of range"}, false},
        {"", {}, false},
        {" \t ", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        if (c.value == nullptr) {
            UnsetEnv("TORVIN_ENV_DATACHANNEL_FLAG");
        } else {
            SetEnv("TORVIN_ENV_DATACHANNEL_FLAG", c.value);
        }
        m_log.Mark();
        EXPECT_EQ(Start(m_taskId), 0);
        for (const std::string& line : c.lines) {
            EXPECT_THAT(m_log.Text(), HasSubstr(line));
        }
        EXPECT_EQ(m_log.Contains("early enable"), c.parsed);
        if (c.lines.empty()) {
            EXPECT_THAT(m_log.Text(), Not(HasSubstr("ENV_DATACHANNEL_FLAG")));
        }
    }
}

TEST_F(ClientTest, FlagBitsStayOnAcrossStarts) {
    Load();
    StartIpcServer(Options(0, false));
    SetEnv("TORVIN_ENV_DATACHANNEL_FLAG", "1");
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(WaitConnected());
    SetEnv("TORVIN_ENV_DATACHANNEL_FLAG", "0");
    m_ipc.reset();
    StartIpcServer(Options(0, false));
    ASSERT_EQ(Start(m_taskId), 0);
    // The server offers nothing, but the first start's flag turned the data channel on.
    ASSERT_TRUE(WaitConnected(2));
    const char payload[] = "x";
    EXPECT_EQ(m_api.send(0, payload, 1), 1);
}

TEST_F(ClientTest, FragmentSizeFromTheEnvironment) {
    Load();
    struct Case {
        const char* value;
        std::size_t size;  // 65536: the IPC default, so no line
    };
    const std::vector<Case> cases = {{"0", 1},          {"70000", 65535}, {"-1", 65535},
                                     {"4096xyz", 4096}, {"abc", 65536},   {"", 65536},
                                     {nullptr, 65536}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        if (c.value == nullptr) {
            UnsetEnv("TORVIN_ENV_DATACHANNEL_FRAGMENT_SIZE");
        } else {
            SetEnv("TORVIN_ENV_DATACHANNEL_FRAGMENT_SIZE", c.value);
        }
        m_log.Mark();
        ASSERT_EQ(Start(m_taskId), 0);
        EXPECT_TRUE(m_log.Contains("Will request UserDataFragment strategy after handshake"));
        EXPECT_TRUE(m_log.Contains("IPC transport initialized taskid=" + m_taskId +
                                   " fragment=" + std::to_string(c.size) + " bytes"));
        EXPECT_EQ(m_log.Contains("Defer apply env fragment size =" + std::to_string(c.size) +
                                 " (default=65536) until handshake"),
                  c.size != 65536);
    }
}

TEST_F(ClientTest, PortChoiceAndFallbackToIpc) {
    Load();
    for (const char* port : {"0", "-5", "abc", ""}) {
        SCOPED_TRACE(port);
        SetEnv("TORVIN_ENV_DATACHANNEL_WS_PORT", port);
        m_log.Mark();
        ASSERT_EQ(Start(m_taskId), 0);
        EXPECT_TRUE(m_log.Contains("IPC transport initialized"));
        EXPECT_FALSE(m_log.Contains("WS transport"));
    }
    // A port no WebSocket URL can hold: the WebSocket transport fails at once, IPC follows.
    SetEnv("TORVIN_ENV_DATACHANNEL_WS_PORT", "99999");
    m_log.Mark();
    ASSERT_EQ(Start(m_taskId), 0);
    EXPECT_TRUE(m_log.Contains("WS transport connect failed port=99999 taskid=" + m_taskId));
    EXPECT_TRUE(m_log.Contains("IPC transport initialized"));

    // Nobody listens on the port: the attempt begins, then reports its failure.
    WebSocketServerEnd server;
    ASSERT_TRUE(server.Start());
    const std::uint16_t freePort = server.Port();
    server.Stop();
    SetEnv("TORVIN_ENV_DATACHANNEL_WS_PORT", std::to_string(freePort));
    m_log.Mark();
    ASSERT_EQ(Start(m_taskId), 0);
    EXPECT_TRUE(m_log.Contains("WS transport initialized port=" + std::to_string(freePort) +
                               " taskid=" + m_taskId + " fragment=16384"));
    EXPECT_TRUE(m_recorder.WaitFor([](const Recorder& r) {
        return std::find(r.m_disconnected.begin(), r.m_disconnected.end(), 0) !=
               r.m_disconnected.end();
    }));
}

TEST_F(ClientTest, HandshakeWithoutDataChannelReportsReasonOne) {
    Load();
    IpcServerEnd& server = StartIpcServer(Options(0, false));
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(m_recorder.WaitFor([](const Recorder& r) { return !r.m_disconnected.empty(); }));
    EXPECT_THAT(
        m_recorder.Read<std::vector<int>>([](const Recorder& r) { return r.m_disconnected; }),
        ElementsAre(1));
    EXPECT_TRUE(
        m_log.Contains("Capabilities (post handshake OR env) dc=false aivoice=false "
                       "fragment=false"));
    const char payload[] = "abc";
    m_log.Mark();
    EXPECT_EQ(m_api.send(1, payload, 3), -2);
    EXPECT_TRUE(m_log.Contains("Current TaskStatus not support datachannel!"));

    // A later answer that offers the data channel connects.
    server.GetSession().SendServerHandshake(kCapabilityDataChannel);
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(m_api.send(1, payload, 3), 3);
}

TEST_F(ClientTest, SendRefusesWhatCannotBeAPayloadBeforeReadingIt) {
    Load();
    const char payload[] = "abc";
    constexpr std::size_t k2Pow31 = std::size_t{1} << 31;
    // Checked before the link: refused so also before any start.
    EXPECT_EQ(m_api.send(1, nullptr, 5), -5);

    IpcServerEnd& server = StartIpcServer(Options(kCapabilityDataChannel, false));
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(WaitConnected());
    struct Case {
        bool router;
        const char* data;
        std::size_t size;
        int result;
        std::string line;  // empty: accepted
    };
    // The short buffer with a huge size would be read past its end if it were not refused.
    const std::vector<Case> cases = {
        {false, nullptr, 5, -5, "vq_client_send: invalid argument, null data with size 5"},
        {true, nullptr, k2Pow31, -5, "vq_client_sendEx: invalid argument, null data with size"},
        {false, payload, k2Pow31, -5,
         "vq_client_send: invalid argument, size 2147483648 is 2^31 or more"},
        {true, payload, SIZE_MAX, -5,
         "vq_client_sendEx: invalid argument, size 18446744073709551615 is 2^31 or more"},
        {false, nullptr, 0, 0, ""},
        {true, payload, 3, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.empty() ? std::to_string(c.size) : c.line);
        m_log.Mark();
        const int result =
            c.router ? m_api.sendEx(1, c.data, c.size, 7) : m_api.send(1, c.data, c.size);
        EXPECT_EQ(result, c.result);
        if (!c.line.empty()) {
            EXPECT_TRUE(m_log.Contains(c.line));
        }
    }
    // Only the sound payload left.
    ASSERT_TRUE(server.GetSession().WaitForPayloads(1, 10s));
    std::this_thread::sleep_for(100ms);
    const auto sent = server.GetSession().Payloads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, "abc");
}

TEST_F(ClientTest, FragmentationSwitchesOnOnceFromTheHandshake) {
    Load();
    IpcServerEnd& server =
        StartIpcServer(Options(kCapabilityDataChannel | kCapabilityFragment, false));
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(WaitConnected());
    server.GetSession().SendServerHandshake(kCapabilityDataChannel | kCapabilityFragment);
    ASSERT_TRUE(WaitConnected(2));
    EXPECT_EQ(m_log.Count("Handshake enable UserDataFragment chunk=65536 threshold=65536"), 1u);

    const std::string below = Bytes(65535, 1);
    const std::string atThreshold = Bytes(65536, 2);
    ASSERT_EQ(m_api.send(1, below.data(), below.size()), 65535);
    ASSERT_EQ(m_api.send(1, atThreshold.data(), atThreshold.size()), 65536);
    ASSERT_TRUE(server.GetSession().WaitForPayloads(2, 10s));
    const auto payloads = server.GetSession().Payloads();
    EXPECT_FALSE(payloads[0].fragmented);
    EXPECT_EQ(payloads[0].data, below);
    EXPECT_TRUE(payloads[1].fragmented);
    EXPECT_THAT(server.GetSession().Faults(), ::testing::IsEmpty());
}

TEST_F(ClientTest, FragmentFlagFromTheEnvironmentAppliesAtConnect) {
    Load();
    SetEnv("TORVIN_ENV_DATACHANNEL_FLAG", "5");
    StartIpcServer(Options(kCapabilityFragment, false));
    ASSERT_EQ(Start(m_taskId), 0);
    EXPECT_TRUE(m_log.Contains(
        "Early enable UserDataFragment (ENV) chunk=65536 threshold=65536 transport=IPC"));
    ASSERT_TRUE(WaitConnected());
    EXPECT_FALSE(m_log.Contains("Handshake enable UserDataFragment"));
}

TEST_F(ClientTest, AudioBeforeAndAfterTheCapability) {
    Load();
    IpcServerEnd& server = StartIpcServer(Options(kCapabilityDataChannel, false));
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(WaitConnected());
    server.GetSession().SendAudioUrl(3, "http://a/b", "hi");
    ASSERT_TRUE(m_log.WaitFor("dc client not support aivoice data"));
    EXPECT_EQ(m_api.registerAiVoice(OnAudio, &m_recorder), -2);
    EXPECT_TRUE(m_log.Contains("aivoice not support!"));

    server.GetSession().SendServerHandshake(kCapabilityDataChannel | kCapabilityAiVoice);
    ASSERT_TRUE(WaitConnected(2));
    ASSERT_EQ(m_api.registerAiVoice(OnAudio, &m_recorder), 0);
    EXPECT_TRUE(m_log.Contains("RegisterAudioCallback Success!"));

    server.GetSession().SendAudioUrl(4, "http://a/c", "hello");
    std::string whole;
    for (std::uint32_t i = 0; i < 3; ++i) {
        Quintaris::audio_slice_packet slice;
        slice.set_audio_id(9);
        slice.set_slice_index(i);
        slice.set_data(Bytes(1000 + i, i));
        slice.set_is_last(i == 2);
        whole += slice.data();
        server.GetSession().SendAudioSlice(slice);
    }
    ASSERT_TRUE(m_recorder.WaitFor([](const Recorder& r) { return r.m_audio.size() >= 2; }));
    const auto audio =
        m_recorder.Read<std::vector<AudioRecord>>([](const Recorder& r) { return r.m_audio; });
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].record.type, 1);
    EXPECT_EQ(audio[0].record.id, 4u);
    EXPECT_EQ(audio[0].url, "http://a/c");
    EXPECT_EQ(audio[0].nlg, "hello");
    EXPECT_EQ(audio[1].record.type, 0);
    EXPECT_EQ(audio[1].record.id, 9u);
    EXPECT_EQ(audio[1].record.last, 1);
    EXPECT_EQ(audio[1].data, whole);
}

// A voice-assistant callback that tries to register another one from inside itself.
struct ReentrantVoiceHost {
    decltype(&vq_client_register_aivoice_callback) registerAiVoice = nullptr;
    Recorder* replacement = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> innerResults;

    static void Callback(const vq_aivoice_data*, void* user) {
        auto* host = static_cast<ReentrantVoiceHost*>(user);
        const int result = host->registerAiVoice(OnAudio, host->replacement);
        {
            std::lock_guard<std::mutex> lock(host->mutex);
            host->innerResults.push_back(result);
        }
        host->changed.notify_all();
    }
    bool WaitForCalls(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return innerResults.size() >= count; });
    }
};

TEST_F(ClientTest, VoiceRegistrationFromInsideTheVoiceCallbackIsRefused) {
    Load();
    IpcServerEnd& server =
        StartIpcServer(Options(kCapabilityDataChannel | kCapabilityAiVoice, false));
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(WaitConnected());
    // Outlives the module's audio thread, which ends only at process end.
    static auto* const host = new ReentrantVoiceHost;
    host->registerAiVoice = m_api.registerAiVoice;
    host->replacement = &m_recorder;
    ASSERT_EQ(m_api.registerAiVoice(&ReentrantVoiceHost::Callback, host), 0);

    m_log.Mark();
    server.GetSession().SendAudioUrl(1, "http://a/1", "one");
    ASSERT_TRUE(host->WaitForCalls(1));
    // Refused instead of waiting for itself, and the registered callback stays.
    server.GetSession().SendAudioUrl(2, "http://a/2", "two");
    ASSERT_TRUE(host->WaitForCalls(2));
    EXPECT_EQ(host->innerResults, std::vector<int>({-6, -6}));
    EXPECT_TRUE(
        m_log.Contains("vq_client_register_aivoice_callback refused: called from inside "
                       "the voice-assistant callback"));
    EXPECT_TRUE(m_recorder.Read<bool>([](const Recorder& r) { return r.m_audio.empty(); }));

    // From a host thread the replacement is registered as before.
    ASSERT_EQ(m_api.registerAiVoice(OnAudio, &m_recorder), 0);
    server.GetSession().SendAudioUrl(3, "http://a/3", "three");
    EXPECT_TRUE(m_recorder.WaitFor([](const Recorder& r) { return r.m_audio.size() == 1; }));
}

// Sends the task status to this process's task-id window as the streaming server does.
int SendTaskStatus(int status, const std::string& taskId) {
    const std::string pid = std::to_string(getpid());
    const std::string statusText = std::to_string(status);
    char* const argv[] = {const_cast<char*>(TORVIN_SENDER_PATH), const_cast<char*>(pid.c_str()),
                          const_cast<char*>(statusText.c_str()), const_cast<char*>(taskId.c_str()),
                          nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, TORVIN_SENDER_PATH, nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST_F(ClientTest, TaskStatusBeforeAndAfterRegistration) {
    Load();
    // The window thread starts with the module; give the sender a few tries to find it.
    int sent = -1;
    for (int attempt = 0; attempt < 100 && sent != 0; ++attempt) {
        sent = SendTaskStatus(1, "room-7");
        if (sent != 0) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_EQ(sent, 0);
    EXPECT_TRUE(m_log.WaitFor("TaskStatus:room-7 true"));

    m_api.registerTaskStatus(OnTaskStatus, &m_recorder);
    using Reports = std::vector<std::pair<int, std::string>>;
    auto reports = [this] {
        return m_recorder.Read<Reports>([](const Recorder& r) { return r.m_taskStatus; });
    };
    // Already received: reported at once, on the registering thread.
    EXPECT_THAT(reports(), ElementsAre(std::make_pair(1, std::string("room-7"))));

    ASSERT_EQ(SendTaskStatus(0, "room-8"), 0);
    ASSERT_TRUE(m_recorder.WaitFor([](const Recorder& r) { return r.m_taskStatus.size() == 2; }));
    EXPECT_EQ(reports()[1], std::make_pair(0, std::string("room-8")));
    EXPECT_TRUE(m_log.Contains("TaskStatusCallback:false room-8"));
}

TEST_F(ClientTest, SecondStartReplacesTheTransportAndReportsTheOldCloseToTheNewCallbacks) {
    Load();
    StartIpcServer({});
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(WaitConnected());

    Recorder& second = HostRecorder(1);
    ASSERT_EQ(m_api.start(m_taskId.c_str(), OnConnected, OnData, OnDisconnected, &second), 0);
    EXPECT_TRUE(second.WaitFor(
        [](const Recorder& r) { return !r.m_disconnected.empty() && r.m_disconnected[0] == 0; }));
    EXPECT_TRUE(m_recorder.Read<bool>([](const Recorder& r) { return r.m_disconnected.empty(); }));
    EXPECT_TRUE(second.WaitFor([](const Recorder& r) { return r.m_connected == 1; }));
}

// A data callback that, once the first payload arrives, sends until told to stop, while the
// host restarts the client: a send may meet a start at any moment.
struct SendingDataCallbackHost {
    decltype(&vq_client_send) send = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> sending{false};
    std::atomic<int> connected{0};
    std::atomic<int> accepted{0};
    std::atomic<int> notConnected{0};
    std::atomic<int> unexpected{0};

    static void OnConnected(void* user) {
        ++static_cast<SendingDataCallbackHost*>(user)->connected;
    }
    static void OnDisconnected(int, void*) {}
    static void OnData(int, const char*, std::size_t, void* user) {
        auto* host = static_cast<SendingDataCallbackHost*>(user);
        host->sending = true;
        while (!host->stop) {
            const int result = host->send(1, "x", 1);
            ++(result == 1 ? host->accepted : result == -1 ? host->notConnected : host->unexpected);
            std::this_thread::sleep_for(50us);
        }
    }
};

TEST_F(ClientTest, RestartsWhileTheDataCallbackSends) {
    Load();
    SessionOptions options = Options(kCapabilityDataChannel, false);
    options.recordMessages = false;
    IpcServerEnd& server = StartIpcServer(options);
    // Outlives the module, whose teardown at process end still reports the link's close.
    static auto* const host = new SendingDataCallbackHost;
    host->send = m_api.send;
    const auto start = [this] {
        return m_api.start(m_taskId.c_str(), &SendingDataCallbackHost::OnConnected,
                           &SendingDataCallbackHost::OnData,
                           &SendingDataCallbackHost::OnDisconnected, host);
    };
    const auto waitConnected = [](int count) {
        return TorvinTest::WaitUntil([count] { return host->connected >= count; }, 10s);
    };
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(waitConnected(1));
    server.GetSession().SendUserData("go", true);
    ASSERT_TRUE(TorvinTest::WaitUntil([] { return host->sending.load(); }, 10s));

    constexpr int kRestarts = 600;
    for (int restart = 1; restart <= kRestarts; ++restart) {
        ASSERT_EQ(start(), 0) << "restart " << restart;
        ASSERT_TRUE(waitConnected(restart + 1)) << "restart " << restart;
    }
    // Sends go on over the last transport.
    const int acceptedBefore = host->accepted;
    const std::size_t arrivedBefore = server.GetSession().PayloadCount();
    EXPECT_TRUE(TorvinTest::WaitUntil([&] { return host->accepted > acceptedBefore + 10; }, 10s));
    EXPECT_TRUE(TorvinTest::WaitUntil(
        [&] { return server.GetSession().PayloadCount() > arrivedBefore + 10; }, 10s));
    host->stop = true;
    EXPECT_EQ(host->unexpected, 0);
    EXPECT_GT(host->notConnected, 0);
}

TEST_F(ClientTest, StopKeepsTheLinkButSendsNothingMore) {
    Load();
    IpcServerEnd& server = StartIpcServer({});
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(WaitConnected());
    m_api.stop();
    const char payload[] = "queued";
    EXPECT_EQ(m_api.send(0, payload, 6), 6);
    server.GetSession().SendUserData("still arriving", false);
    ASSERT_TRUE(m_recorder.WaitFor([](const Recorder& r) { return !r.m_payloads.empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.GetSession().Payloads().empty());
}

// Runs the scenario host with this process's environment; its exit status, -1 when it crashed.
int RunScenarioHost(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(TORVIN_SCENARIO_HOST_PATH)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, TORVIN_SCENARIO_HOST_PATH, nullptr, nullptr, argv.data(), environ) !=
        0) {
        return -1;
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

TEST_F(ClientTest, AnAllocationFailureInASendComesBackAsAResult) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators end the process when an allocation fails";
#endif
    StartIpcServer(Options(kCapabilityDataChannel, false));
    // The host caps its address space so that the copy of a payload just below 2^31 bytes cannot
    // be allocated.
    ASSERT_EQ(RunScenarioHost({"oversize", m_taskId}), 0);
    EXPECT_TRUE(m_log.Contains("vq_client_send failed: std::bad_alloc"));
}

TEST_F(ClientTest, DebugLevelIsReadAtLoad) {
    struct Case {
        const char* value;  // nullptr: unset
        std::string line;
    };
    const std::vector<Case> cases = {
        {nullptr, "Debug log disabled (exception reading ENV_DATACHANNEL_DEBUG_LEVEL)"},
        {"", "Debug log disabled by default (ENV_DATACHANNEL_DEBUG_LEVEL not set)"},
        {"5", "Debug log enabled (ENV_DATACHANNEL_DEBUG_LEVEL>0)"},
        {"7abc", "Debug log enabled (ENV_DATACHANNEL_DEBUG_LEVEL>0)"},
        {"  2", "Debug log enabled (ENV_DATACHANNEL_DEBUG_LEVEL>0)"},
        {"0", "Debug log disabled (ENV_DATACHANNEL_DEBUG_LEVEL=0)"},
        {"-3", "Debug log disabled (ENV_DATACHANNEL_DEBUG_LEVEL=-3)"},
        {"abc", "Debug log disabled (ENV_DATACHANNEL_DEBUG_LEVEL=abc)"},
        {"99999999999", "Debug log disabled (ENV_DATACHANNEL_DEBUG_LEVEL=99999999999)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        if (c.value == nullptr) {
            UnsetEnv("TORVIN_ENV_DATACHANNEL_DEBUG_LEVEL");
        } else {
            SetEnv("TORVIN_ENV_DATACHANNEL_DEBUG_LEVEL", c.value);
        }
        m_log.Mark();
        ASSERT_EQ(RunScenarioHost({"load"}), 0);
        EXPECT_THAT(m_log.Text(), HasSubstr(c.line));
        // The load's lines, then the detach line as the process ends.
        EXPECT_THAT(m_log.Text(), HasSubstr("Torvin DataChannel Shutdown"));
    }
}

TEST_F(ClientTest, WithoutALogPathNoFileIsWritten) {
    UnsetEnv("TORVIN_ENV_DATACHANNEL_LOG_PATH");
    SetEnv("TORVIN_ENV_DATACHANNEL_DEBUG_LEVEL", "1");
    ASSERT_EQ(RunScenarioHost({"load"}), 0);
    EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path()));
}

TEST_F(ClientTest, WebSocketLogBesideTheModuleLogAtItsLevel) {
    for (const char* level : {"1", "0"}) {
        SCOPED_TRACE(level);
        TorvinTest::TempDir dir;
        SetEnv("TORVIN_ENV_DATACHANNEL_LOG_PATH", dir.File("dc.log"));
        SetEnv("TORVIN_ENV_DATACHANNEL_DEBUG_LEVEL", level);
        WebSocketServerEnd server(Options(kCapabilityDataChannel, true));
        ASSERT_TRUE(server.Start());
        SetEnv("TORVIN_ENV_DATACHANNEL_WS_PORT", std::to_string(server.Port()));
        ASSERT_EQ(RunScenarioHost({"exit", m_taskId}), 0);
        std::vector<std::string> webSocketLogs;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("dc_hv.", 0) == 0) {
                webSocketLogs.push_back(name);
                EXPECT_THAT(name, ::testing::MatchesRegex("dc_hv\\.[0-9]{8}\\.log"));
            }
        }
        EXPECT_TRUE(std::filesystem::exists(dir.File("dc.log.txt")));
        // Debug writes the WebSocket client's events; any other level keeps it silent.
        EXPECT_EQ(webSocketLogs.size(), std::string(level) == "1" ? 1u : 0u);
    }
}

TEST_F(ClientTest, ExitWithTheLinkConnectedAndThreadsRunning) {
    IpcServerEnd& server = StartIpcServer(Options(kCapabilityDataChannel, true));
    ASSERT_EQ(RunScenarioHost({"exit", m_taskId}), 0);
    EXPECT_GT(server.GetSession().Payloads().size(), 0u);
    EXPECT_TRUE(m_log.Contains("Torvin DataChannel Shutdown"));
}

TEST_F(ClientTest, DlcloseThenDlopenAgain) {
    IpcServerEnd& server = StartIpcServer(Options(kCapabilityDataChannel, true));
    ASSERT_EQ(RunScenarioHost({"dlclose", m_taskId}), 0);
    EXPECT_EQ(server.GetSession().HandshakeCount(), 2u);
    // One load, one client, one teardown at process end.
    EXPECT_EQ(m_log.Count("Torvin DataChannel Init (file logger)"), 1u);
    EXPECT_EQ(m_log.Count("Torvin DataChannel Shutdown"), 1u);
}

// One connection of each link, driven the same way.
enum class Link { Ipc, WebSocket };

class ExchangeTest : public ClientTest, public ::testing::WithParamInterface<Link> {
protected:
    Session& StartServer(SessionOptions options) {
        if (GetParam() == Link::Ipc) {
            return StartIpcServer(options).GetSession();
        }
        m_ws = std::make_unique<WebSocketServerEnd>(options);
        EXPECT_TRUE(m_ws->Start());
        SetEnv("TORVIN_ENV_DATACHANNEL_WS_PORT", std::to_string(m_ws->Port()));
        return m_ws->GetSession();
    }

    std::unique_ptr<WebSocketServerEnd> m_ws;
};

TEST_P(ExchangeTest, PayloadsBothWaysWithALargeOneFragmentedAndEchoedIntact) {
    Load();
    Session& server = StartServer(Options(kCapabilityDataChannel | kCapabilityFragment, true));
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(WaitConnected());
    EXPECT_TRUE(m_log.Contains(std::string("handshake sent (version=3.2.39.0 transport=") +
                               (GetParam() == Link::Ipc ? "ipc" : "ws")));

    const std::string text = "hello viewer";
    const std::string binary("\x00\x01\x02\xFF", 4);
    const std::string large = Bytes(1 << 20, 5);
    ASSERT_EQ(m_api.send(0, text.data(), text.size()), static_cast<int>(text.size()));
    ASSERT_EQ(m_api.sendEx(1, binary.data(), binary.size(), 7), 4);
    ASSERT_EQ(m_api.send(1, large.data(), large.size()), 1 << 20);
    ASSERT_TRUE(server.WaitForPayloads(3, 20s));
    const auto sent = server.Payloads();
    EXPECT_EQ(sent[0].data, text);
    EXPECT_FALSE(sent[0].binary);
    EXPECT_EQ(sent[1].data, binary);
    EXPECT_TRUE(sent[1].hasRouter);
    EXPECT_EQ(sent[1].router, 7u);
    EXPECT_TRUE(sent[2].fragmented);
    EXPECT_EQ(sent[2].pieces, 17u);  // 65536-byte pieces of the wrapped payload
    EXPECT_THAT(server.Faults(), ::testing::IsEmpty());

    server.SendUserData("from viewer", false);
    ASSERT_TRUE(
        m_recorder.WaitFor([](const Recorder& r) { return r.m_payloads.size() >= 3; }, 20s));
    const auto received =
        m_recorder.Read<std::vector<Payload>>([](const Recorder& r) { return r.m_payloads; });
    EXPECT_EQ(received[0].data, text);
    EXPECT_EQ(received[0].type, 0);
    EXPECT_EQ(received[1].data, binary);
    EXPECT_EQ(received[1].type, 1);
    EXPECT_EQ(received[2].data, "from viewer");

    // A payload the server fragments reaches the host joined.
    server.SendFragments(large, 42, 65535, true);
    ASSERT_TRUE(
        m_recorder.WaitFor([](const Recorder& r) { return r.m_payloads.size() >= 4; }, 20s));
    const auto joined = m_recorder.Read<Payload>([](const Recorder& r) { return r.m_payloads[3]; });
    EXPECT_EQ(joined.type, 1);
    EXPECT_TRUE(joined.data == large);
}

TEST_P(ExchangeTest, ConcurrentSendersArriveOnceInOrderPerThread) {
    Load();
    Session& server = StartServer(Options(kCapabilityDataChannel | kCapabilityFragment, true));
    SetEnv("TORVIN_ENV_DATACHANNEL_FRAGMENT_SIZE", "4096");
    ASSERT_EQ(Start(m_taskId), 0);
    ASSERT_TRUE(WaitConnected());

    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    const std::size_t sizes[] = {10, 4095, 4096, 9000, 300};
    std::vector<std::thread> threads;
    std::atomic<int> accepted{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string payload = Bytes(sizes[i % 5], t * 1000 + i);
                payload.replace(0, 8, std::to_string(10000000 + t * 1000 + i));
                if (m_api.send(1, payload.data(), payload.size()) ==
                    static_cast<int>(payload.size())) {
                    ++accepted;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(accepted.load(), kThreads * kPerThread);
    ASSERT_TRUE(server.WaitForPayloads(kThreads * kPerThread, 60s));
    const auto received = server.Payloads();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // A fragmented payload arrives wrapped in its envelope; the tag is found either way.
    std::map<int, int> next;
    for (const ReceivedPayload& payload : received) {
        const auto at = payload.data.find("1000");
        ASSERT_NE(at, std::string::npos);
        const int tag = std::stoi(payload.data.substr(at, 8)) - 10000000;
        const int thread = tag / 1000;
        EXPECT_EQ(tag % 1000, next[thread]) << "thread " << thread;
        next[thread] = tag % 1000 + 1;
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads));
    EXPECT_THAT(server.Faults(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Links, ExchangeTest, ::testing::Values(Link::Ipc, Link::WebSocket),
                         [](const auto& param) {
                             return param.param == Link::Ipc ? "Ipc" : "WebSocket";
                         });

}  // namespace
}  // namespace ClientTest

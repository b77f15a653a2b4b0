#pragma once
// One run of the sample host against one end of the streaming server, step by step: handshake
// and capabilities, a text and a binary payload each way (the host echoes what it receives), a
// 1 MiB payload fragmented both ways, a task status through the sender tool, a voice-assistant
// URL and a sliced audio whole, then the stop. Each step is bounded in time; the first one that
// fails ends the run.
//
// Ownership: borrows the session of an end that the caller keeps open for the run; owns the
// host's process. Threads: the owner's thread only; `Run` blocks for the whole run.

#include "HostProcess.h"
#include "ServerSession.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Torvin::Demo {

// What the demo's server ends answer every handshake with.
inline constexpr std::uint32_t kOfferedCapabilities = TestServer::kCapabilityDataChannel |
                                                      TestServer::kCapabilityAiVoice |
                                                      TestServer::kCapabilityFragment;

struct DemoPaths {
    std::string module;
    std::string sampleHost;
    std::string sender;
};

class LinkExchange {
public:
    // `environment` is the host's; `describeLink`, when set, tells what the end knows of the
    // connection once the host is connected.
    LinkExchange(DemoPaths paths, std::string taskId, TestServer::Session& session,
                 std::vector<std::string> environment,
                 std::function<std::string()> describeLink = {});

    // True when everything arrived.
    bool Run();

private:
    bool StartHost();
    bool Handshake();
    bool HostGreeting();
    bool ViewerPayloads();
    bool LargePayload();
    bool TaskStatus();
    bool VoiceAssistant();
    bool StopHost();

    // Takes the host's next line beginning with `prefix`, or fails.
    std::optional<std::string> HostLine(const std::string& prefix);
    // The same for a line known in full (a line that differs shows among the host's lines).
    bool ExpectHostLine(const std::string& line);
    // The next payload the server received, or fails.
    std::optional<TestServer::ReceivedPayload> NextServerPayload();
    bool Fail(const std::string& what);

    const DemoPaths m_paths;
    const std::string m_taskId;
    TestServer::Session& m_session;
    const std::vector<std::string> m_environment;
    const std::function<std::string()> m_describeLink;
    HostProcess m_host;
    std::size_t m_nextPayload = 0;
};

}  // namespace Torvin::Demo

/*
 * Drives the sample host through a fixed sequence of steps and checks the results in the lines the
 * host prints and the payloads the server's session received. The order matters: the host must be
 * connected before the handshake is looked up, and its voice callback registered before audio is
 * sent. Host lines are taken by prefix and payloads by a running index, so a step that left a
 * payload behind would upset the next one that reads them.
 */
#include "LinkExchange.h"

#include "AppInputSchema.pb.h"
#include "ChildProcess.h"
#include "DemoOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace Torvin::Demo {

namespace {

using namespace std::chrono_literals;

// Bounds one wait, not a whole step: the greeting, with four waits, may take up to 80 seconds.
constexpr auto kStepTimeout = 20s;
constexpr std::size_t kLargeSize = 1 << 20;
constexpr std::size_t kFragmentChunk = 65535;
constexpr std::uint32_t kFragmentSession = 1;
constexpr std::size_t kShownModuleLines = 20;

std::string Capabilities(std::uint32_t flags) {
    std::string names;
    for (const auto& [bit, name] : {std::pair{TestServer::kCapabilityDataChannel, "dc"},
                                    std::pair{TestServer::kCapabilityAiVoice, "aivoice"},
                                    std::pair{TestServer::kCapabilityFragment, "fragment"}}) {
        if ((flags & bit) != 0) {
            // The first name gets no leading space: all three bits give "dc aivoice fragment".
            names += names.empty() ? name : std::string(" ") + name;
        }
    }
    return names;
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // 131 is odd, so i * 131 alone would repeat every 256 bytes; i / 251 makes bytes 256 apart
        // differ. Byte 1 is 131, byte 2 is 262 & 0xFF = 6, byte 251 is 114.
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

}  // namespace

LinkExchange::LinkExchange(DemoPaths paths, std::string taskId, TestServer::Session& session,
                           std::vector<std::string> environment,
                           std::function<std::string()> describeLink)
    : m_paths(std::move(paths)),
      m_taskId(std::move(taskId)),
      m_session(session),
      m_environment(std::move(environment)),
      m_describeLink(std::move(describeLink)) {}

bool LinkExchange::Run() {
    return StartHost() && Handshake() && HostGreeting() && ViewerPayloads() && LargePayload() &&
           TaskStatus() && VoiceAssistant() && StopHost();
}

bool LinkExchange::StartHost() {
    if (!m_host.Start({m_paths.sampleHost, "--module", m_paths.module, m_taskId}, m_environment)) {
        return Fail("the sample host did not start");
    }
    return HostLine("connected").has_value();
}

bool LinkExchange::Handshake() {
    std::string version;
    // No wait is needed here: the host prints "connected" only after its handshake was answered,
    // so the frame has already arrived.
    for (const TestServer::ReceivedFrame& frame : m_session.Frames()) {
        if (frame.isFrame && frame.message.has_client_handshake()) {
            version = frame.message.client_handshake().version();
            break;
        }
    }
    if (version.empty()) {
        return Fail("no handshake reached the server");
    }
    if (m_describeLink) {
        Say("server", m_describeLink());
    }
    Say("server", "handshake from module version " + version + ", answered with capabilities " +
                      Capabilities(kOfferedCapabilities));
    // The host prints this line once its voice callback is registered; if the module refuses, it
    // prints another and this wait runs out.
    return HostLine("voice assistant ready").has_value();
}

bool LinkExchange::HostGreeting() {
    // Once connected, the host greets with one text and one binary payload.
    for (int i = 0; i < 2; ++i) {
        const auto sent = HostLine("sent ");
        const auto received = NextServerPayload();
        if (!sent || !received) {
            return false;
        }
        const std::string description = Describe(received->binary, received->data);
        Say("server", "received " + description);
        // Both sides use one form, such as "sent text 26 bytes crc32 <hex>: hello from the sample
        // host", so equal strings mean equal kind, size and CRC. A payload this small must also
        // come unfragmented.
        if (*sent != "sent " + description || received->fragmented) {
            return Fail("the server received something else than the host sent");
        }
    }
    return true;
}

bool LinkExchange::ViewerPayloads() {
    // The binary payload's length is given because its fifth byte is zero, where a plain C string
    // would end.
    const std::pair<bool, std::string> payloads[] = {
        {false, "hello from the viewer"},
        {true, std::string("\xDE\xAD\xBE\xEF\x00\x42", 6)},
    };
    // Both go out before an answer is awaited, and the echoes below must come back in the same
    // order.
    for (const auto& [binary, data] : payloads) {
        Say("server", "sent " + Describe(binary, data));
        if (m_session.SendUserData(data, binary) < 0) {
            return Fail("the server could not send");
        }
    }
    for (const auto& [binary, data] : payloads) {
        if (!ExpectHostLine("received " + Describe(binary, data)) ||
            !ExpectHostLine("echoed " + Describe(binary, data))) {
            return false;
        }
    }
    for (const auto& [binary, data] : payloads) {
        const auto echo = NextServerPayload();
        if (!echo) {
            return false;
        }
        if (echo->binary != binary || echo->data != data) {
            return Fail("an echo came back changed: " + Describe(echo->binary, echo->data));
        }
    }
    Say("server", "both echoes arrived intact");
    return true;
}

bool LinkExchange::LargePayload() {
    // The viewer wraps a payload it fragments in a ClientInput, which the module unwraps.
    const std::string large = Pattern(kLargeSize);
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(Quintaris::BIN);
    input.mutable_client_dc_msg()->set_data(large);
    const int pieces =
        m_session.SendFragments(input.SerializeAsString(), kFragmentSession, kFragmentChunk, true);
    if (pieces < 0) {
        return Fail("the server could not send the fragments");
    }
    Say("server", "sent " + Describe(true, large) + " in " + std::to_string(pieces) + " fragments");
    // The size expected from the host is 1048576, that of the bare payload, so the line also shows
    // that the wrapper was removed before delivery.
    if (!ExpectHostLine("received " + Describe(true, large)) ||
        !ExpectHostLine("echoed " + Describe(true, large))) {
        return false;
    }
    // The module fragments the echo too, wrapped in an AppNotification.
    const auto echo = NextServerPayload();
    if (!echo) {
        return false;
    }
    Quintaris::AppNotification notification;
    if (!echo->fragmented || !notification.ParseFromString(echo->data) ||
        !notification.has_app_dc_msg() || notification.app_dc_msg().type() != Quintaris::BIN) {
        return Fail("the echo of the large payload did not come back fragmented and wrapped");
    }
    const std::string& echoed = notification.app_dc_msg().data();
    Say("server", "echo arrived in " + std::to_string(echo->pieces) + " fragments: " +
                      Describe(true, echoed) + (echoed == large ? ", intact" : ", CHANGED"));
    // A recorded fault fails the step even when the echo is intact.
    if (echoed != large || !m_session.Faults().empty()) {
        return Fail(m_session.Faults().empty() ? "the large echo differs"
                                               : "fragment fault: " + m_session.Faults()[0]);
    }
    return true;
}

bool LinkExchange::TaskStatus() {
    const std::string pid = std::to_string(m_host.Pid());
    Say("sender", "task status 1 for task " + m_taskId + " to process " + pid);
    // The sender prints the window's answer; only its exit status matters here.
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t sender =
        Spawn({m_paths.sender, pid, "1", m_taskId}, ChildEnvironment({}), -1, quiet);
    if (quiet != -1) {
        close(quiet);
    }
    if (sender == -1 || WaitForExit(sender, kStepTimeout) != 0) {
        return Fail("the task-status sender could not reach the host's task-id window");
    }
    // The sender's exit status alone would not show that the callback ran; the host's line does.
    return ExpectHostLine("task status 1 for task " + m_taskId);
}

bool LinkExchange::VoiceAssistant() {
    const std::string url = "https://voice.example/answers/3.mp3";
    const std::string nlg = "It is sunny today";
    if (m_session.SendAudioUrl(3, url, nlg) < 0) {
        return Fail("the server could not send the audio URL");
    }
    std::string whole;
    constexpr std::uint32_t kSlices = 3;
    for (std::uint32_t index = 0; index < kSlices; ++index) {
        Quintaris::audio_slice_packet slice;
        slice.set_audio_id(4);
        slice.set_slice_index(index);
        slice.set_nlg(nlg);
        // Slices of 1000, 1001 and 1002 bytes make a whole of 3003, and only index 2 is marked
        // last.
        slice.set_data(Pattern(1000 + index));
        slice.set_is_last(index + 1 == kSlices);
        whole += slice.data();
        if (m_session.SendAudioSlice(slice) < 0) {
            return Fail("the server could not send an audio slice");
        }
    }
    Say("server", "sent voice-assistant URL id 3 and audio id 4 in " + std::to_string(kSlices) +
                      " slices: " + std::to_string(whole.size()) + " bytes crc32 " + Crc32(whole));
    // The host is expected to print one line for the joined slices, so a lost slice shows in the
    // size and a reordered one in the CRC.
    return ExpectHostLine("voice assistant url id 3: " + url + " (nlg \"" + nlg + "\")") &&
           ExpectHostLine("voice assistant audio id 4: " + std::to_string(whole.size()) +
                          " bytes crc32 " + Crc32(whole) + " last 1");
}

bool LinkExchange::StopHost() {
    // Closing the input ends the host's read loop, after which it stops the client and prints
    // "stopped". The reader thread may record that line after the process is gone, so it is still
    // awaited below.
    const int status = m_host.Stop(kStepTimeout);
    if (!HostLine("stopped")) {
        return false;
    }
    return status == 0 ? true : Fail("the sample host exited with " + std::to_string(status));
}

std::optional<std::string> LinkExchange::HostLine(const std::string& prefix) {
    auto line = m_host.WaitForLine(prefix, kStepTimeout);
    if (!line) {
        Fail("the host did not report \"" + prefix + "\"");
    }
    return line;
}

bool LinkExchange::ExpectHostLine(const std::string& line) {
    return HostLine(line).has_value();
}

std::optional<TestServer::ReceivedPayload> LinkExchange::NextServerPayload() {
    // The index counts from 0, the wait from 1: after the two greetings the index is 2 and the
    // wait is for a third payload. It starts at 0 for each run, so the session must hold no
    // earlier payloads.
    if (!m_session.WaitForPayloads(m_nextPayload + 1, kStepTimeout)) {
        Fail("the server is still waiting for payload " + std::to_string(m_nextPayload + 1));
        return std::nullopt;
    }
    return m_session.Payloads()[m_nextPayload++];
}

// Returns false so that a step can report and end in one statement.
bool LinkExchange::Fail(const std::string& what) {
    Say("demo", "FAILED: " + what);
    for (const std::string& line : m_host.ModuleLines(kShownModuleLines)) {
        Say("module", line);
    }
    return false;
}

}  // namespace Torvin::Demo

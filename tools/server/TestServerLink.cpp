/*
 * Prints what one session receives and sends payloads on it, with two threads at work. The watch
 * thread compares the session's counts with the number of events it has already printed and
 * reports the difference. A payload that came in fragments is unwrapped before it is shown, and
 * with echo on it goes back the way it came. Echoes and typed commands meet in SendPayload, where
 * an atomic counter keeps their fragment session ids apart.
 */
#include "TestServerLink.h"

#include "AppInputSchema.pb.h"
#include "WebSocketServerEnd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

namespace Torvin::TestServer {

namespace {

// How long the watch thread waits for a payload before it looks at the other counts again.
constexpr auto kWatchPoll = std::chrono::milliseconds(100);
// Echoes of fragmented payloads go out in pieces of this size.
constexpr std::size_t kEchoChunk = 16384;
constexpr std::size_t kShownTextBytes = 60;
constexpr std::size_t kShownBinaryBytes = 16;

// Byte i is (i * 31 + 7) modulo 256: 7, 38, 69 and so on, with index 9 giving 286 - 256 = 30. As
// 31 is odd, each run of 256 bytes holds every value once, so a lost or swapped piece shows up in
// the data.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 31 + 7);
    }
    return bytes;
}

}  // namespace

std::string DescribePayload(bool binary, const std::string& data) {
    std::string text =
        std::string(binary ? "binary " : "text ") + std::to_string(data.size()) + " bytes";
    if (data.empty()) {
        return text;
    }
    text += ":";
    // The limit counts payload bytes, not printed characters: 100 bytes of text show the first 60
    // and then " ...".
    const std::size_t shown = std::min(data.size(), binary ? kShownBinaryBytes : kShownTextBytes);
    if (!binary) {
        text += " ";
    }
    for (std::size_t i = 0; i < shown; ++i) {
        // Unsigned, because a negative char would pass the "< 0x20" test and print as eight hex
        // digits.
        const auto byte = static_cast<unsigned char>(data[i]);
        char escaped[8];
        if (binary) {
            std::snprintf(escaped, sizeof(escaped), " %02x", byte);
            text += escaped;
        } else if (byte < 0x20 || byte == 0x7f) {
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            text += escaped;
        } else {
            text += static_cast<char>(byte);
        }
    }
    return shown < data.size() ? text + " ..." : text;
}

// The thread starts inside the initializer list, so m_watcher has to stay the last member
// declared: Watch uses the others at once.
ServedLink::ServedLink(std::string name, Session& session, bool echo, Print print,
                       const WebSocketServerEnd* webSocket)
    : m_name(std::move(name)),
      m_session(session),
      m_echo(echo),
      m_print(std::move(print)),
      m_webSocket(webSocket),
      m_watcher([this] { Watch(); }) {}

// The join can take until the current wait in Watch ends, and any echo in progress is finished
// first. The session must still exist until then.
ServedLink::~ServedLink() {
    m_stop.store(true);
    m_watcher.join();
}

void ServedLink::Watch() {
    while (!m_stop.load()) {
        m_session.WaitForPayloads(m_seenPayloads + 1, kWatchPoll);
        ReportNewEvents();
    }
}

// Runs on the watch thread alone, which is why the m_seen counters need no lock. Several
// connections since the last look give one line with the newest count, while handshakes, payloads
// and faults get a line each.
void ServedLink::ReportNewEvents() {
    if (m_webSocket != nullptr && m_webSocket->ConnectionCount() > m_seenConnections) {
        m_seenConnections = m_webSocket->ConnectionCount();
        Say("connection " + std::to_string(m_seenConnections) + ", task id \"" +
            m_webSocket->LastTaskId() + "\"");
    }
    const std::size_t handshakes = m_session.HandshakeCount();
    for (; m_seenHandshakes < handshakes; ++m_seenHandshakes) {
        Say("handshake " + std::to_string(m_seenHandshakes + 1));
    }
    // The list is fetched only when the count has grown, not at every poll. The loop goes by the
    // list's own size, so a payload that arrives between the two calls is reported now and not
    // twice.
    if (m_session.PayloadCount() > m_seenPayloads) {
        const std::vector<ReceivedPayload> payloads = m_session.Payloads();
        for (; m_seenPayloads < payloads.size(); ++m_seenPayloads) {
            Report(payloads[m_seenPayloads]);
        }
    }
    const std::vector<std::string> faults = m_session.Faults();
    for (; m_seenFaults < faults.size(); ++m_seenFaults) {
        Say("fragment fault: " + faults[m_seenFaults]);
    }
}

void ServedLink::Report(const ReceivedPayload& payload) {
    bool binary = payload.binary;
    const std::string* data = &payload.data;
    std::string how;
    // Declared outside the branch because `data` may point into it until the echo is sent.
    Quintaris::AppNotification notification;
    if (payload.fragmented) {
        how = " in " + std::to_string(payload.pieces) + " fragments";
        // The module wraps what it fragments in an AppNotification; what the host sent is inside.
        if (notification.ParseFromString(payload.data) && notification.has_app_dc_msg()) {
            binary = notification.app_dc_msg().type() == Quintaris::BIN;
            data = &notification.app_dc_msg().data();
        } else {
            how += " (not an AppNotification: shown as it came)";
        }
    }
    if (payload.hasRouter) {
        how += ", router " + std::to_string(payload.router);
    }
    Say("received " + DescribePayload(binary, *data) + how);
    if (m_echo) {
        SendPayload(binary, *data, payload.fragmented, kEchoChunk);
    }
}

// Status, Help and Quit fall to the default and do nothing here; the command loop deals with them
// before it reaches a link.
void ServedLink::Send(const Command& command) {
    switch (command.kind) {
        case Command::Kind::Text:
            SendPayload(false, command.data, false, 0);
            break;
        case Command::Kind::Binary:
            SendPayload(true, command.data, false, 0);
            break;
        case Command::Kind::Fragments:
            SendPayload(true, Pattern(command.size), true, command.chunk);
            break;
        case Command::Kind::VoiceUrl:
            if (m_session.SendAudioUrl(command.audioId, command.data, command.nlg) < 0) {
                Say("could not send the voice-assistant URL");
            } else {
                Say("sent voice-assistant URL id " + std::to_string(command.audioId) + ": " +
                    command.data);
            }
            break;
        case Command::Kind::Voice:
            SendVoice(command.audioId, command.size, command.slices);
            break;
        default:
            break;
    }
}

void ServedLink::SendPayload(bool binary, const std::string& data, bool fragmented,
                             std::size_t chunk) {
    if (!fragmented) {
        const int result = m_session.SendUserData(data, binary);
        Say(result < 0 ? "could not send " + DescribePayload(binary, data)
                       : "sent " + DescribePayload(binary, data));
        return;
    }
    // A viewer wraps what it fragments in a ClientInput, which the module unwraps.
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(binary ? Quintaris::BIN : Quintaris::STRING);
    input.mutable_client_dc_msg()->set_data(data);
    // What is cut is the serialized ClientInput, slightly longer than `data`, so the number of
    // pieces follows from that length. Taking the id with fetch_add gives an echo and a command
    // running at the same moment different ids.
    const int pieces =
        m_session.SendFragments(input.SerializeAsString(), m_nextSid.fetch_add(1), chunk, binary);
    Say(pieces < 0 ? "could not send the fragments of " + DescribePayload(binary, data)
                   : "sent " + DescribePayload(binary, data) + " in " + std::to_string(pieces) +
                         " fragments");
}

// Needs at least one slice, since the size is divided by the count. 10 bytes in 3 slices go out as
// 3, 3 and 4; size 0 in one slice sends a single empty slice marked as last. The first failure
// ends the loop, and the remaining slices are not sent.
void ServedLink::SendVoice(std::uint32_t audioId, std::size_t size, std::uint32_t slices) {
    const std::string audio = Pattern(size);
    std::size_t offset = 0;
    for (std::uint32_t index = 0; index < slices; ++index) {
        // The bytes shared out as evenly as they go; the last slice takes the rest.
        const std::size_t length = index + 1 == slices ? size - offset : size / slices;
        Quintaris::audio_slice_packet slice;
        slice.set_audio_id(audioId);
        slice.set_slice_index(index);
        slice.set_data(audio.substr(offset, length));
        slice.set_is_last(index + 1 == slices);
        offset += length;
        if (m_session.SendAudioSlice(slice) < 0) {
            Say("could not send audio slice " + std::to_string(index));
            return;
        }
    }
    Say("sent audio id " + std::to_string(audioId) + ": " + std::to_string(size) + " bytes in " +
        std::to_string(slices) + " slices");
}

}  // namespace Torvin::TestServer

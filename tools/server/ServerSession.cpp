/*
 * Turns each received link message into counts, records and joined payloads, and builds the
 * messages that go out. OnLinkMessage takes one of two routes, the in-place scan or the full
 * parse, and both update the shared state under m_mutex, wake the waiters and send replies after
 * the lock is released. Fragments from either route meet in JoinPiece, which keeps one unfinished
 * entry per sid. Outgoing messages are handed to m_send without taking the mutex, while the
 * getters and waits read the state under it.
 */
#include "ServerSession.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace Torvin::TestServer {

namespace {

constexpr char kFrameType = 0x02;

// Ends with a blank so that the reason can be appended directly, as in "sid=3 pid=2 expected
// pid=1".
std::string Describe(const ScannedPayload& piece) {
    return "sid=" + std::to_string(piece.sid) + " pid=" + std::to_string(piece.pid) + " ";
}

// Gives parsed fragments the shape of scanned ones, so JoinPiece holds the rules once. `data`
// views the fragment's own storage, so the fragment must outlive the piece.
ScannedPayload PieceOf(const Quintaris::user_data_fragment& fragment) {
    ScannedPayload piece;
    piece.kind = ScannedPayload::Kind::Fragment;
    piece.data = fragment.data();
    piece.binary = fragment.binary();
    piece.sid = fragment.sid();
    piece.pid = fragment.pid();
    piece.packets = fragment.packets();
    piece.totalSize = fragment.total_size();
    piece.isLast = fragment.is_last();
    return piece;
}

}  // namespace

// Capability flags, handshake answer and echo are atomics because their setters may run during
// reception. Recording is fixed for the session's life, so a half-joined payload cannot lack the
// bytes of its earlier pieces.
Session::Session(SendLinkMessage send, SessionOptions options)
    : m_send(std::move(send)),
      m_capabilityFlags(options.capabilityFlags),
      m_answerHandshake(options.answerHandshake),
      m_echoUserData(options.echoUserData),
      m_recordMessages(options.recordMessages),
      m_payloadCounter(options.payloadCounter) {}

void Session::OnLinkMessage(const void* data, std::size_t size) {
    // Counting only, payload frames are read in place: no message is built and nothing copied.
    ScannedPayload scanned;
    // Recording needs the raw bytes and the parsed message, so it bypasses the scan. A false scan
    // is no error: a handshake, for example, simply goes on to the full parse.
    if (!m_recordMessages && ScanPayloadFrame(data, size, scanned)) {
        OnScannedPayload(scanned);
        return;
    }
    const char* bytes = static_cast<const char*>(data);
    ReceivedFrame frame;
    // The order matters: the size test guards both `size - 1` and the read of the first byte.
    frame.isFrame = size > 0 && size - 1 <= static_cast<std::size_t>(INT_MAX) &&
                    bytes[0] == kFrameType &&
                    frame.message.ParseFromArray(bytes + 1, static_cast<int>(size - 1));
    // A failed parse can leave some fields filled in; clearing them keeps a recorded non-frame
    // from showing half a message.
    if (!frame.isFrame) {
        frame.message.Clear();
    }
    if (m_recordMessages) {
        frame.bytes.assign(bytes, size);
    }
    const auto payloadCase =
        frame.isFrame ? frame.message.payload_case() : Quintaris::datachannel::PAYLOAD_NOT_SET;

    // The replies are decided under the lock but sent after it, since a send may block and would
    // otherwise hold up every getter and wait.
    bool answerHandshake = false;
    bool echo = false;
    ReceivedPayload payload;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (payloadCase) {
            case Quintaris::datachannel::kClientHandshake:
                ++m_handshakes;
                answerHandshake = m_answerHandshake.load();
                break;
            case Quintaris::datachannel::kUserData: {
                Quintaris::user_data* userData = frame.message.mutable_user_data();
                echo = m_echoUserData.load();
                // Unrecorded, the frame is dropped here, so its data can move.
                payload.data =
                    m_recordMessages ? userData->data() : std::move(*userData->mutable_data());
                payload.binary = userData->binary();
                payload.hasRouter = userData->has_router();
                payload.router = userData->router();
                CountPayload();
                if (m_recordMessages) {
                    // Copied, not moved, because the echo below still needs the data. A joined
                    // payload is not echoed, so it can be moved.
                    m_payloads.push_back(payload);
                }
                break;
            }
            case Quintaris::datachannel::kUserDataFragment:
                // True just for the piece that completes a session: three sound pieces add three
                // to the frame count and one to the payload count.
                if (JoinPiece(PieceOf(frame.message.user_data_fragment()), payload)) {
                    CountPayload();
                    if (m_recordMessages) {
                        m_payloads.push_back(std::move(payload));
                    }
                }
                break;
            default:
                break;
        }
        // Counts non-frames as well. It shares the lock with the payload count, so a waiter sees
        // both change together.
        ++m_frameCount;
        if (m_recordMessages) {
            m_frames.push_back(std::move(frame));
        }
    }
    // Wakes every waiter, because each may be waiting for a different count.
    m_changed.notify_all();

    if (answerHandshake) {
        SendServerHandshake(m_capabilityFlags.load());
    }
    if (echo) {
        SendUserData(payload.data, payload.binary);
    }
}

// `scanned.data` views the caller's link message, so it must be used before this call returns.
void Session::OnScannedPayload(const ScannedPayload& scanned) {
    bool echo = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (scanned.kind == ScannedPayload::Kind::UserData) {
            echo = m_echoUserData.load();
            CountPayload();
        } else {
            // Needed by JoinPiece but then discarded; without recording it carries no bytes.
            ReceivedPayload completed;
            if (JoinPiece(scanned, completed)) {
                CountPayload();
            }
        }
        ++m_frameCount;
    }
    m_changed.notify_all();
    if (echo) {
        SendUserData(std::string(scanned.data), scanned.binary);
    }
}

// Piece 0 opens the entry for its sid and fixes packets, total size and binary flag for the pieces
// that follow. A broken rule drops the entry, so the later pieces of that sid each add a "without
// pid 0" fault until a new piece 0 arrives.
bool Session::JoinPiece(const ScannedPayload& piece, ReceivedPayload& completed) {
    // Noted as a fault only; the piece is still joined.
    if (piece.data.size() > kMaxFragmentPiece) {
        AddFault(Describe(piece) + "piece of " + std::to_string(piece.data.size()) + " bytes");
    }
    auto pending = m_pendingFragments.find(piece.sid);
    if (piece.pid == 0) {
        // The unfinished session is lost, but the new one starts normally from this piece.
        if (pending != m_pendingFragments.end()) {
            AddFault(Describe(piece) + "restarts an unfinished session");
            m_pendingFragments.erase(pending);
        }
        if (piece.packets == 0) {
            AddFault(Describe(piece) + "packets=0");
            return false;
        }
        PendingFragments fresh;
        fresh.packets = piece.packets;
        fresh.totalSize = piece.totalSize;
        fresh.binary = piece.binary;
        pending = m_pendingFragments.emplace(piece.sid, std::move(fresh)).first;
    } else if (pending == m_pendingFragments.end()) {
        AddFault(Describe(piece) + "without pid 0 before it");
        return false;
    }

    PendingFragments& session = pending->second;
    // Erasing ends the life of `session` and `pending`, so each use must return at once.
    const auto drop = [&](const std::string& why) {
        AddFault(Describe(piece) + why);
        m_pendingFragments.erase(pending);
        return false;
    };
    // Catches repeats and gaps alike: after pids 0 and 1, both another 1 and a 3 fail against the
    // expected 2.
    if (piece.pid != session.nextPid) {
        return drop("expected pid=" + std::to_string(session.nextPid));
    }
    if (piece.packets != session.packets || piece.totalSize != session.totalSize ||
        piece.binary != session.binary) {
        return drop("packets, total_size or binary differ from pid 0");
    }
    // With packets=3 this is pid 2, and is_last must be set there and nowhere else.
    const bool lastPiece = piece.pid + 1 == session.packets;
    if (piece.isLast != lastPiece) {
        return drop(lastPiece ? "last piece without is_last" : "is_last before the last piece");
    }
    // Counted even when the bytes are not kept, so the size checks work in both modes.
    session.joined += piece.data.size();
    if (m_recordMessages) {
        session.data += piece.data;
    }
    // Checked on every piece, so an overlong session ends before its last piece arrives.
    if (session.joined > session.totalSize) {
        return drop("more bytes than total_size=" + std::to_string(session.totalSize));
    }
    ++session.nextPid;
    if (!lastPiece) {
        return false;
    }
    // Pieces of 4, 4 and 1 bytes with total_size=10 end here with 9 joined.
    if (session.joined != session.totalSize) {
        return drop("joined " + std::to_string(session.joined) +
                    " bytes, total_size=" + std::to_string(session.totalSize));
    }
    // The data must be moved out before the entry is erased.
    completed.data = std::move(session.data);
    completed.binary = session.binary;
    completed.fragmented = true;
    completed.sid = piece.sid;
    completed.pieces = session.packets;
    m_pendingFragments.erase(pending);
    return true;
}

void Session::CountPayload() {
    ++m_payloadCount;
    if (m_payloadCounter != nullptr) {
        // Release order lets a reader that loads the counter with acquire also see the writes made
        // before it.
        m_payloadCounter->fetch_add(1, std::memory_order_release);
    }
}

// Must be called with m_mutex held, since Faults reads the list under it.
void Session::AddFault(std::string fault) {
    m_faults.push_back(std::move(fault));
}

// Adds no type byte, so a test can send malformed messages too.
int Session::SendRaw(const std::string& linkMessage) {
    return m_send(linkMessage);
}

int Session::Send(const Quintaris::datachannel& message) {
    std::string frame(1, kFrameType);
    frame += message.SerializeAsString();
    return m_send(frame);
}

int Session::SendServerHandshake(std::uint32_t capabilityFlags) {
    Quintaris::datachannel message;
    message.mutable_server_handshake()->set_capability_flags(capabilityFlags);
    return Send(message);
}

int Session::SendUserData(const std::string& data, bool binary) {
    Quintaris::datachannel message;
    Quintaris::user_data* userData = message.mutable_user_data();
    userData->set_data(data);
    userData->set_binary(binary);
    return Send(message);
}

int Session::SendFragments(const std::string& bytes, std::uint32_t sid, std::size_t chunk,
                           bool binary) {
    // Raises a chunk of 0 to 1, which also keeps the division below from dividing by zero.
    chunk = std::clamp<std::size_t>(chunk, 1, kMaxFragmentPiece);
    // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3 pieces of 4, 4 and 2 bytes. Empty
    // input still gives one empty piece, which is both pid 0 and last.
    const std::size_t packets = std::max<std::size_t>(1, (bytes.size() + chunk - 1) / chunk);
    for (std::size_t pid = 0; pid < packets; ++pid) {
        Quintaris::datachannel message;
        Quintaris::user_data_fragment* piece = message.mutable_user_data_fragment();
        piece->set_sid(sid);
        piece->set_pid(static_cast<std::uint32_t>(pid));
        piece->set_packets(static_cast<std::uint32_t>(packets));
        piece->set_total_size(bytes.size());
        piece->set_data(bytes.substr(std::min(bytes.size(), pid * chunk), chunk));
        piece->set_is_last(pid + 1 == packets);
        piece->set_binary(binary);
        const int result = Send(message);
        if (result < 0) {
            return result;
        }
    }
    return static_cast<int>(packets);
}

int Session::SendAudioUrl(std::uint32_t audioId, const std::string& onlineUrl,
                          const std::string& nlg) {
    Quintaris::datachannel message;
    Quintaris::audio_url_packet* packet = message.mutable_audio_url_packet();
    packet->set_audio_id(audioId);
    packet->set_online_url(onlineUrl);
    packet->set_nlg(nlg);
    return Send(message);
}

int Session::SendAudioSlice(const Quintaris::audio_slice_packet& slice) {
    Quintaris::datachannel message;
    *message.mutable_audio_slice_packet() = slice;
    return Send(message);
}

std::vector<ReceivedFrame> Session::Frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

std::vector<ReceivedPayload> Session::Payloads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_payloads;
}

std::vector<std::string> Session::Faults() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

std::size_t Session::HandshakeCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handshakes;
}

std::size_t Session::FrameCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frameCount;
}

std::size_t Session::PayloadCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_payloadCount;
}

// `done` runs with m_mutex held, so it must read the members directly; calling FrameCount there
// would lock the same mutex twice. It is tested before the first wait, so a count already reached
// returns at once.
bool Session::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, done);
}

bool Session::WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return m_frameCount >= count; }, timeout);
}

bool Session::WaitForPayloads(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return m_payloadCount >= count; }, timeout);
}

bool Session::WaitForHandshakes(std::size_t count, std::chrono::milliseconds timeout) const {
    return WaitFor([&] { return m_handshakes >= count; }, timeout);
}

}  // namespace Torvin::TestServer

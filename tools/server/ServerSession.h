#pragma once
// The streaming server's side of one data-channel session, independent of the link: it answers
// the module's handshake with chosen capability flags, records every link message it receives,
// joins received user_data_fragment pieces back into payloads (and records every rule they break),
// can echo user data, and sends user_data, fragments, audio packets or any raw link message.
// Frames are written and read here from the bytes up, so that the module's frames are checked
// rather than mirrored.
//
// Ownership: an end (IPC, WebSocket) owns one session, gives it a function that sends one link
// message, and feeds it each link message it receives.
// Threads: `OnLinkMessage` runs on the end's receive thread, one call at a time; it may call the
// send function (handshake answer, echo) on that thread. Every other member may be called from
// any thread at any time; the waits block for at most their time-out. The send function must
// not call back into the session.

#include "DataChannelSchema.pb.h"
#include "PayloadFrameScan.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Torvin::TestServer {

inline constexpr std::uint32_t kCapabilityDataChannel = 0x1;
inline constexpr std::uint32_t kCapabilityAiVoice = 0x2;
inline constexpr std::uint32_t kCapabilityFragment = 0x4;
inline constexpr std::size_t kMaxFragmentPiece = 65535;

struct SessionOptions {
    // Answer each client_handshake with a server_handshake carrying `capabilityFlags`.
    bool answerHandshake = true;
    std::uint32_t capabilityFlags = kCapabilityDataChannel;
    // Send each received user_data back as a user_data with the same data and binary flag.
    bool echoUserData = false;
    // Keep every link message and payload for Frames() and Payloads(). Off, only the counts are
    // kept, so that long runs at high rates (benchmarks) do not hold every byte they moved, and
    // payload frames are read in place, pieces counted rather than joined.
    bool recordMessages = true;
    // When set, also bumped once per payload (a user_data, or a fragment session's last piece),
    // right after it is counted; it may live in memory that another process reads, so a
    // benchmark can follow the count without taking the session's lock. Owned by the caller; it
    // must outlive the session.
    std::atomic<std::uint64_t>* payloadCounter = nullptr;
};

// One link message exactly as it arrived.
struct ReceivedFrame {
    std::string bytes;
    // The type byte is 0x02 and the rest parses as a datachannel, held in `message`.
    bool isFrame = false;
    Quintaris::datachannel message;
};

// One application payload the module sent: a user_data, or all pieces of one fragment session
// joined back together (then `data` is the byte string that was cut, e.g. the envelope).
struct ReceivedPayload {
    std::string data;
    bool binary = false;
    bool fragmented = false;
    std::uint32_t sid = 0;
    std::uint32_t pieces = 0;
    bool hasRouter = false;
    std::uint32_t router = 0;
};

class Session {
public:
    // Sends one link message; a negative result is a failure.
    using SendLinkMessage = std::function<int(const std::string& message)>;

    explicit Session(SendLinkMessage send, SessionOptions options = {});

    void SetCapabilityFlags(std::uint32_t flags) { m_capabilityFlags.store(flags); }
    void SetAnswerHandshake(bool answer) { m_answerHandshake.store(answer); }
    void SetEchoUserData(bool echo) { m_echoUserData.store(echo); }

    // Every received link message, in order of arrival.
    void OnLinkMessage(const void* data, std::size_t size);

    // Each returns the send function's result (for SendFragments: the pieces sent, or the first
    // negative result, after which no further piece is sent).
    int SendRaw(const std::string& linkMessage);
    int Send(const Quintaris::datachannel& message);
    int SendServerHandshake(std::uint32_t capabilityFlags);
    int SendUserData(const std::string& data, bool binary);
    // Cuts `bytes` into pieces of at most `chunk` bytes (1 to 65535) under session id `sid`.
    int SendFragments(const std::string& bytes, std::uint32_t sid, std::size_t chunk, bool binary);
    int SendAudioUrl(std::uint32_t audioId, const std::string& onlineUrl, const std::string& nlg);
    int SendAudioSlice(const Quintaris::audio_slice_packet& slice);

    // Copies of what has been recorded so far.
    std::vector<ReceivedFrame> Frames() const;
    std::vector<ReceivedPayload> Payloads() const;
    // Rules broken by received pieces ("sid=3 pid=2 expected pid=1"); empty when all were sound.
    std::vector<std::string> Faults() const;
    std::size_t HandshakeCount() const;
    // Counts of everything received, also while messages are not recorded.
    std::size_t FrameCount() const;
    std::size_t PayloadCount() const;

    // True once at least `count` link messages / payloads / handshakes have arrived; false when
    // `timeout` passes first.
    bool WaitForFrames(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForPayloads(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForHandshakes(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct PendingFragments {
        // The joined bytes, kept only while messages are recorded; `joined` counts them always.
        std::string data;
        std::uint64_t joined = 0;
        std::uint32_t packets = 0;
        std::uint64_t totalSize = 0;
        std::uint32_t nextPid = 0;
        bool binary = false;
    };

    // Counts a frame read without the generated parser (only while messages are not recorded).
    void OnScannedPayload(const ScannedPayload& scanned);
    // Called with m_mutex held; returns true when `piece` completed a payload.
    bool JoinPiece(const ScannedPayload& piece, ReceivedPayload& completed);
    void AddFault(std::string fault);
    // Called with m_mutex held, once per payload.
    void CountPayload();
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

    SendLinkMessage m_send;
    std::atomic<std::uint32_t> m_capabilityFlags;
    std::atomic<bool> m_answerHandshake;
    std::atomic<bool> m_echoUserData;
    const bool m_recordMessages;
    std::atomic<std::uint64_t>* const m_payloadCounter;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<ReceivedFrame> m_frames;
    std::vector<ReceivedPayload> m_payloads;
    std::vector<std::string> m_faults;
    std::map<std::uint32_t, PendingFragments> m_pendingFragments;
    std::size_t m_handshakes = 0;
    std::size_t m_frameCount = 0;
    std::size_t m_payloadCount = 0;
};

}  // namespace Torvin::TestServer

#pragma once
// The voice-assistant audio worker: audio messages handed over on the link's thread reach the
// host's vq_aivoice_callback on the worker's own thread, as URL results, as single slices or as
// wholes joined from slices, each hand-over timed and logged.
//
// Ownership: the worker owns a copy of each message until it has handled it, and the buffer in
// which wholes are joined; the record handed to the host, and all it points to, lives only
// during the callback.
// Threads: Enqueue on the link's thread (the first one starts the worker's thread), SetCallback
// on any host thread, Stop, CloseCallback and destruction on the owner's thread once no Enqueue
// can run any more. The callback runs with the worker's mutex held, so SetCallback refuses a call
// from inside it rather than wait for itself. Stop (and the destructor) waits for a callback that
// is still running; at process exit only for the exit bound, after which the worker must be kept
// alive.

#include "CallGate.h"
#include "DataChannelSchema.pb.h"
#include "TorvinDataChannel.h"

#include <Poco/Buffer.h>
#include <Poco/Notification.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

namespace Torvin {

// One received audio message (its member is audio_url_packet or audio_slice_packet).
class AudioNotifi : public Poco::Notification {
public:
    explicit AudioNotifi(Quintaris::datachannel message) : m_message(std::move(message)) {}

    Quintaris::datachannel m_message;
};

// The bytes of one whole being joined from slices. Reserves 4 MiB at once; past that each append
// grows it to exactly the new size. Clearing keeps the capacity. One thread at a time.
class AudioWholeBuffer {
public:
    static constexpr std::size_t kReservedBytes = 4 * 1024 * 1024;

    // `maxBytes` is the largest whole it holds.
    explicit AudioWholeBuffer(std::size_t maxBytes);

    // False, with the content unchanged, when the whole would exceed its limit or no memory is
    // left for it.
    bool Append(const std::string& bytes);
    void Clear();

    const char* Data() const { return m_buffer.begin(); }
    std::size_t Size() const { return m_buffer.size(); }
    std::size_t Capacity() const { return m_buffer.capacity(); }

private:
    std::size_t m_maxBytes;
    Poco::Buffer<char> m_buffer;
};

class AudioProcess : public Poco::Runnable {
public:
    // The record's lengths are 32-bit: no whole may be longer.
    static constexpr std::size_t kMaxWholeBytes = std::numeric_limits<std::uint32_t>::max();

    // Idle: disabled, no callback, no thread. `maxWholeBytes` bounds a joined whole.
    explicit AudioProcess(std::size_t maxWholeBytes = kMaxWholeBytes);
    // Stop, which must have returned true when it was called before.
    ~AudioProcess() override;

    AudioProcess(const AudioProcess&) = delete;
    AudioProcess& operator=(const AudioProcess&) = delete;

    // The voice assistant is on; never switched off again.
    void Enable() { m_enable = true; }
    bool IsEnabled() const { return m_enable; }

    // Replaces the callback and its user pointer (null included); waits for a callback running on
    // the worker's thread. False, changing nothing, when called on that thread (from inside the
    // callback), which holds the mutex already.
    bool SetCallback(vq_aivoice_callback callback, void* userData);

    // Queues the message for the worker's thread, starting that thread the first time.
    void Enqueue(Quintaris::datachannel message);

    // Process exit: no callback begins once this returns; one that is running is waited for at
    // most the exit bound. The stored callback and user pointer are cleared unless a callback
    // still holds the mutex. Never undone.
    void CloseCallback();
    // Drops what is still queued and ends the thread, waiting for a running callback (at process
    // exit only within the exit bound). True when the thread has ended or never ran.
    bool Stop();

    void run() override;

private:
    // What the worker's thread keeps between slices.
    struct SliceJoin {
        AudioWholeBuffer whole;
        std::uint32_t lastAudioId;
        bool droppingWhole;  // the current whole could not grow; its remaining slices are skipped
    };

    bool HasCallback();
    void HandleUrlPacket(const Quintaris::audio_url_packet& packet);
    void HandleSlicePacket(const Quintaris::audio_slice_packet& packet, SliceJoin& join);
    // Hands the record to the host, timed; returns the milliseconds it took.
    double TimedCallBack(const vq_aivoice_data& record);
    void OnCallBack(const vq_aivoice_data& record);

    std::atomic<bool> m_enable{false};
    vq_aivoice_callback m_callback = nullptr;
    void* m_userData = nullptr;
    std::mutex m_mutex;       // guards m_callback and m_userData; held while the callback runs
    CallGate m_callbackGate;  // passed by every callback; closed at process exit
    Poco::Thread m_thread;
    Poco::NotificationQueue m_queue;
    std::atomic<bool> m_quit{false};
    std::atomic<bool> m_started{false};
    const std::size_t m_maxWholeBytes;
};

}  // namespace Torvin

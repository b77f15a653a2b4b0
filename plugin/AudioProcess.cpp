#include "AudioProcess.h"

#include "ElapsedTimer.h"
#include "ProcessExit.h"
#include "TorvinLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

#include <new>

namespace Torvin {
namespace {

constexpr std::uint32_t kNoAudioId = 0xFFFFFFFF;

std::uint32_t Low32(std::size_t count) {
    return static_cast<std::uint32_t>(count);
}

}  // namespace

AudioWholeBuffer::AudioWholeBuffer(std::size_t maxBytes)
    : m_maxBytes(maxBytes), m_buffer(kReservedBytes) {
    m_buffer.resize(0);
}

bool AudioWholeBuffer::Append(const std::string& bytes) {
    if (bytes.size() > m_maxBytes - m_buffer.size()) {
        return false;
    }
    try {
        m_buffer.append(bytes.data(), bytes.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void AudioWholeBuffer::Clear() {
    m_buffer.resize(0);
}

AudioProcess::AudioProcess(std::size_t maxWholeBytes) : m_maxWholeBytes(maxWholeBytes) {}

AudioProcess::~AudioProcess() {
    Stop();
}

bool AudioProcess::Stop() {
    m_quit = true;
    // Dropped one by one on this side rather than by clear(): the last reference to each
    // notification is then released in instrumented code, where ThreadSanitizer sees it.
    while (Poco::Notification* dropped = m_queue.dequeueNotification()) {
        dropped->release();
    }
    m_queue.wakeUpAll();
    // wakeUpAll reaches only a thread that already waits. One that is about to wait finds this
    // notification, put in after the quit flag, and ends on it.
    m_queue.enqueueNotification(new Poco::Notification);
    try {
        // The thread uses the queue, the mutex and this object until its callback returns, so
        // it is waited for fully; only at process exit is it given up on.
        return JoinThread(m_thread);
    } catch (const Poco::Exception&) {
        return true;  // the thread has ended either way
    }
}

void AudioProcess::CloseCallback() {
    const bool drained = m_callbackGate.Close(ExitWaitLeft());
    // A callback that still runs holds the mutex for good; the closed gate is enough then.
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    if (drained) {
        lock.lock();
    } else if (!lock.try_lock()) {
        return;
    }
    m_callback = nullptr;
    m_userData = nullptr;
}

bool AudioProcess::SetCallback(vq_aivoice_callback callback, void* userData) {
    // current() is the Poco thread the caller runs on, null on a thread that Poco did not start.
    if (Poco::Thread::current() == &m_thread) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = callback;
    m_userData = userData;
    return true;
}

void AudioProcess::Enqueue(Quintaris::datachannel message) {
    bool expected = false;
    if (!m_started && m_started.compare_exchange_strong(expected, true)) {
        m_quit = false;
        try {
            m_thread.start(*this);
        } catch (const Poco::Exception& ex) {
            // Left queued; the next message tries again.
            m_started = false;
            TORVIN_LOG_ERROR("audio thread start failed: {}", ex.displayText());
        }
    }
    m_queue.enqueueNotification(new AudioNotifi(std::move(message)));
}

void AudioProcess::run() {
    SliceJoin join{AudioWholeBuffer(m_maxWholeBytes), kNoAudioId, false};
    for (;;) {
        Poco::AutoPtr<Poco::Notification> notification(m_queue.waitDequeueNotification());
        // Null after a wake-up with nothing queued; once quitting, nothing more is handled.
        if (notification.isNull() || m_quit) {
            break;
        }
        const auto* audio = dynamic_cast<const AudioNotifi*>(notification.get());
        if (audio == nullptr || !HasCallback()) {
            continue;
        }
        switch (audio->m_message.payload_case()) {
            case Quintaris::datachannel::kAudioUrlPacket:
                HandleUrlPacket(audio->m_message.audio_url_packet());
                break;
            case Quintaris::datachannel::kAudioSlicePacket:
                HandleSlicePacket(audio->m_message.audio_slice_packet(), join);
                break;
            default:
                break;
        }
    }
}

bool AudioProcess::HasCallback() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_callback != nullptr;
}

void AudioProcess::HandleUrlPacket(const Quintaris::audio_url_packet& packet) {
    vq_aivoice_data record{};
    record.type = 1;
    record.id = packet.audio_id();
    record.online_url = packet.online_url().c_str();
    record.online_url_len = Low32(packet.online_url().size());
    record.nlg = packet.nlg().c_str();
    record.nlg_len = Low32(packet.nlg().size());
    OnCallBack(record);
}

void AudioProcess::HandleSlicePacket(const Quintaris::audio_slice_packet& packet, SliceJoin& join) {
    if (packet.audio_id() != join.lastAudioId) {
        // A whole of an earlier result that never got its last slice is dropped.
        join.whole.Clear();
        join.droppingWhole = false;
    }
    join.lastAudioId = packet.audio_id();

    vq_aivoice_data record{};
    record.type = 0;
    record.id = packet.audio_id();
    record.nlg = packet.nlg().c_str();
    record.nlg_len = Low32(packet.nlg().size());
    record.slice_index = packet.slice_index();
    record.param1 = packet.param_a();
    record.param2 = packet.param_b();
    record.last = packet.is_last() ? 1 : 0;

    const std::string& slice = packet.data();
    if (packet.stream_mode()) {
        record.data = slice.c_str();
        record.data_len = Low32(slice.size());
        const double elapsedMs = TimedCallBack(record);
        TORVIN_LOG_INFO("recv slice[{}] audio packet.size :{}  client process audio Elapsed {} ms",
                        packet.slice_index(), slice.size(), elapsedMs);
        return;
    }

    if (!join.droppingWhole && !join.whole.Append(slice)) {
        TORVIN_LOG_ERROR("audio whole id={} cannot grow from {} by {} bytes (limit {}), dropped",
                         packet.audio_id(), join.whole.Size(), slice.size(), m_maxWholeBytes);
        join.whole.Clear();
        join.droppingWhole = true;
    }
    if (join.droppingWhole) {
        // The slices up to the whole's last one belong to what was dropped.
        join.droppingWhole = !packet.is_last();
        return;
    }
    TORVIN_LOG_INFO("recv slice[{}] audio packet.size :{}  current totalsize:{}",
                    packet.slice_index(), slice.size(), join.whole.Size());
    if (!packet.is_last()) {
        return;
    }
    record.data = join.whole.Data();
    record.data_len = Low32(join.whole.Size());
    record.slice_index = 0;
    const double elapsedMs = TimedCallBack(record);
    TORVIN_LOG_INFO(
        "recv last audio packet.current totalsize:{} client process audio Elapsed {} ms",
        join.whole.Size(), elapsedMs);
    join.whole.Clear();
}

double AudioProcess::TimedCallBack(const vq_aivoice_data& record) {
    ElapsedTimer stopwatch;
    OnCallBack(record);
    return stopwatch.ElapsedMilliseconds();
}

void AudioProcess::OnCallBack(const vq_aivoice_data& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const CallGate::Pass pass(m_callbackGate);
    if (!pass) {
        return;
    }
    if (m_callback == nullptr) {
        TORVIN_LOG_ERROR("audio callback is null");
        return;
    }
    m_callback(&record, m_userData);
}

}  // namespace Torvin

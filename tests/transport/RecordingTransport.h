#pragma once
// A transport whose link is a switch and a list: `SendRaw` records every frame it is given, and
// the test decides when the link counts as connected, reports it up or loses it. Its
// `SendFragmented` goes through the fragment sender as the real transports do.

#include "DataChannelFragmentHelper.h"
#include "DataChannelTransportBase.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace TorvinTest {

struct SentFrame {
    std::string bytes;
    bool binaryOpcode;
    bool finOnLast;
    bool waitOnLast;
};

class RecordingTransport : public Torvin::DataChannelTransportBase {
public:
    ~RecordingTransport() override { StopWorker(); }

    bool Connect() override {
        StartWorker();
        return true;
    }
    bool IsConnected() const override { return m_connected.load(); }

    std::int32_t SendRaw(const char* data, std::size_t len, bool binaryOpcode, bool finOnLast,
                         bool waitOnLast) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_sendsStarted;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return !m_holdSends; });
        m_frames.push_back({std::string(data, len), binaryOpcode, finOnLast, waitOnLast});
        m_cv.notify_all();
        return m_sendResult;
    }

    std::uint64_t SendFragmented(const char* data, std::size_t len, bool binary) override {
        return Torvin::DataChannelFragmentHelper::BuildAndSendFragments(
            data, len, binary, m_fragmentChunk.load(),
            [this](const char* frame, std::size_t size) {
                return SendRaw(frame, size, /*binaryOpcode=*/true, /*finOnLast=*/true,
                               /*waitOnLast=*/true);
            },
            [this] { return NextSessionId(); });
    }

    // The link reports connected, as a concrete transport does it.
    void ReportConnected() {
        m_hasConnected = true;
        m_connected = true;
    }
    void LoseLink() { m_connected = false; }

    void SetSendResult(std::int32_t result) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sendResult = result;
    }
    // While held, every SendRaw blocks before it records its frame.
    void HoldSends(bool hold) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holdSends = hold;
        m_cv.notify_all();
    }
    bool WaitForSendsStarted(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return m_sendsStarted >= count; });
    }
    bool WaitForFrames(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10),
                             [&] { return m_frames.size() >= count; });
    }
    bool WaitForFrameBytes(const std::string& bytes) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::any_of(m_frames.begin(), m_frames.end(),
                               [&](const SentFrame& frame) { return frame.bytes == bytes; });
        });
    }
    std::vector<SentFrame> Frames() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_frames;
    }
    bool WorkerRunning() const { return IsWorkerRunning(); }

private:
    std::atomic<bool> m_connected{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<SentFrame> m_frames;
    std::size_t m_sendsStarted = 0;
    std::int32_t m_sendResult = 0;
    bool m_holdSends = false;
};

}  // namespace TorvinTest

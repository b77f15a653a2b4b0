#include "DataChannelTransportBase.h"

#include "AnswerHint.h"
#include "DataChannelFrame.h"
#include "TorvinLog.h"

#include <chrono>
#include <climits>
#include <thread>
#include <utility>

namespace Torvin {

namespace {

// How long the worker waits before it looks again at a link that has never been connected.
constexpr std::chrono::milliseconds kFirstConnectionPoll{5};

// What the sent items kept for the next payloads may hold together: enough for a steady stream
// of 1 MiB payloads, and for thousands of small ones after a burst.
constexpr std::size_t kMaxSpareBytes = 8u * 1024u * 1024u;

}  // namespace

void PendingMessage::Reset() {
    std::string buffer = std::move(frame);
    buffer.clear();
    *this = PendingMessage{};
    frame = std::move(buffer);
}

DataChannelTransportBase::DataChannelTransportBase() : m_pendingQueue(kMaxSpareBytes) {}

DataChannelTransportBase::~DataChannelTransportBase() {
    StopWorker();
}

void DataChannelTransportBase::Disconnect() {}

LinkMessage DataChannelTransportBase::AllocateLinkFrame(std::size_t /*size*/) {
    return {};
}

std::int32_t DataChannelTransportBase::SendLinkFrame(LinkMessage frame, std::size_t size) {
    return SendRaw(frame.get(), size, /*binaryOpcode=*/true, /*finOnLast=*/true,
                   /*waitOnLast=*/true);
}

std::uint64_t DataChannelTransportBase::EnqueueUserData(std::string_view payload, bool binary,
                                                        bool exApi, std::int32_t router) {
    if (payload.empty()) {
        return 0;
    }
    SendQueue::Slot slot = m_pendingQueue.Acquire();
    PendingMessage& item = slot.front();
    item.userData = true;
    item.payloadSize = payload.size();
    item.binary = binary;
    item.exApi = exApi;
    item.answer = AnswerHint::NoteSend();
    const auto routerId = static_cast<std::uint32_t>(router);
    // Written straight into a buffer the link can send without copying, where it has one and the
    // frame is likely to leave whole (the worker decides again with the settings then in force).
    const std::size_t frameSize = UserDataFrameSize(payload.size(), binary, exApi, routerId);
    if (!WillFragment(payload.size(), exApi)) {
        item.linkFrame = AllocateLinkFrame(frameSize);
    }
    if (item.linkFrame) {
        item.linkSize = frameSize;
        item.payloadOffset = WriteUserDataFrame(payload.data(), payload.size(), binary, exApi,
                                                routerId, item.linkFrame.get());
    } else {
        item.payloadOffset =
            WriteUserDataFrame(payload.data(), payload.size(), binary, exApi, routerId, item.frame);
    }
    m_pendingQueue.Push(std::move(slot));
    return payload.size();
}

std::uint64_t DataChannelTransportBase::EnqueueSerialized(std::string frame) {
    if (frame.empty()) {
        return 0;
    }
    const std::uint64_t size = frame.size();
    SendQueue::Slot slot = m_pendingQueue.Acquire();
    slot.front().frame = std::move(frame);
    m_pendingQueue.Push(std::move(slot));
    return size;
}

void DataChannelTransportBase::StartWorker() {
    bool expected = false;
    if (!m_running.compare_exchange_strong(expected, true)) {
        return;
    }
    m_pendingQueue.Open();
    m_worker.Start([this] { WorkerLoop(); });
}

bool DataChannelTransportBase::StopWorker() {
    const bool wasRunning = m_running.exchange(false);
    // Closing wakes a waiting worker; one between its check and its wait finds the queue closed.
    m_pendingQueue.Close();
    if (wasRunning) {
        if (m_workerStopWake) {
            m_workerStopWake();
        }
    }
    // Also after an earlier stop that gave up on the worker at process exit.
    return m_worker.Join();
}

bool DataChannelTransportBase::StopThreads() {
    return StopWorker();
}

void DataChannelTransportBase::WorkerLoop() {
    // The log lines of every step carry this function's name, so the steps stay in it.
    const auto sendUserData = [this](PendingMessage& item) {
        const FragmentStrategy strategy = m_fragmentStrategy.load();
        const std::uint64_t threshold = m_fragmentThreshold.load();
        const std::uint64_t chunk = m_fragmentChunk.load();
        const std::size_t size = item.payloadSize;
        const char* payload = item.FrameData() + item.payloadOffset;
        const bool eligible = strategy == FragmentStrategy::UserDataFragment && !item.exApi;
        const bool doFragment = eligible && size >= threshold;
        TORVIN_LOG_DEBUG(
            "Worker evaluate raw size={} ex_api={} strategy={} threshold={} chunk={} "
            "doFragment={}",
            size, item.exApi, static_cast<std::int32_t>(strategy), threshold, chunk, doFragment);

        if (doFragment) {
            TORVIN_LOG_DEBUG("Base decide fragment size={} threshold={} chunk={} (>=)", size,
                             threshold, chunk);
            // The fragment sender logs its own failures.
            SendFragmented(payload, size, item.binary);
            return;
        }
        if (eligible) {
            TORVIN_LOG_DEBUG("Base skip fragment size={} < threshold={} chunk={}", size, threshold,
                             chunk);
        }

        const std::size_t frameSize = item.FrameSize();
        if (frameSize - 1 > static_cast<std::size_t>(INT_MAX)) {
            // A datachannel encoding of 2 GiB or more is beyond what the peer's parser takes.
            TORVIN_LOG_ERROR("Base send user_data failed ret={} size={}", -1, size);
            return;
        }
        const std::int32_t ret = item.linkFrame
                                     ? SendLinkFrame(std::move(item.linkFrame), frameSize)
                                     : SendRaw(item.frame.data(), frameSize, /*binaryOpcode=*/true,
                                               /*finOnLast=*/true, /*waitOnLast=*/true);
        if (ret < 0) {
            TORVIN_LOG_ERROR("Base send user_data failed ret={} size={}", ret, frameSize);
        }
    };

    // After sending an answer of the host's, the next item (its answer to the server's reply)
    // is likely to come within a round trip.
    bool sentAnswer = false;
    SendQueue::Slot batch;
    SendQueue::Returns done(m_pendingQueue);
    while (m_running.load()) {
        if (!m_pendingQueue.PopAll(batch, sentAnswer)) {
            return;
        }
        while (!batch.empty()) {
            PendingMessage& item = batch.front();
            sentAnswer = item.answer;

            // Read before asking the link: a link that comes up between the two reads then
            // counts as never connected (the item waits) rather than as lost (it is dropped).
            const bool hasConnected = m_hasConnected.load();
            if (IsConnected()) {
                if (item.userData) {
                    sendUserData(item);
                } else {
                    const std::int32_t ret =
                        SendRaw(item.frame.data(), item.frame.size(), /*binaryOpcode=*/true,
                                /*finOnLast=*/true, /*waitOnLast=*/false);
                    if (ret < 0) {
                        TORVIN_LOG_ERROR("Base send serialized failed ret={} size={}", ret,
                                         item.frame.size());
                    }
                }
            } else if (hasConnected) {
                TORVIN_LOG_WARN("Transport not connected, drop pending message size={}",
                                item.userData ? item.payloadSize : item.FrameSize());
            } else {
                // Everything not sent goes back in front, in order, until the link is up.
                m_pendingQueue.PushFront(std::move(batch));
                std::this_thread::sleep_for(kFirstConnectionPoll);
                break;
            }
            done.TakeFront(batch);
            if (!m_running.load()) {
                // Stopped: what is left of the batch stays queued, unsent.
                m_pendingQueue.PushFront(std::move(batch));
            }
        }
        done.Flush();
    }
}

std::uint32_t DataChannelTransportBase::NextSessionId() {
    const std::uint32_t id = m_nextSessionId.fetch_add(1);
    return id != 0 ? id : m_nextSessionId.fetch_add(1);
}

}  // namespace Torvin

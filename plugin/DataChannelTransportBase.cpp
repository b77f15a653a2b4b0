#include "DataChannelTransportBase.h"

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

}  // namespace

DataChannelTransportBase::DataChannelTransportBase() = default;

DataChannelTransportBase::~DataChannelTransportBase() {
    StopWorker();
}

void DataChannelTransportBase::Disconnect() {}

std::uint64_t DataChannelTransportBase::EnqueueUserData(std::string_view payload, bool binary,
                                                        bool exApi, std::int32_t router) {
    if (payload.empty()) {
        return 0;
    }
    PendingMessage item;
    item.userData = true;
    item.payloadSize = payload.size();
    item.binary = binary;
    item.exApi = exApi;
    item.payloadOffset = WriteUserDataFrame(payload.data(), payload.size(), binary, exApi,
                                            static_cast<std::uint32_t>(router), item.frame);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_pendingQueue.push_back(std::move(item));
    }
    m_queueCv.notify_one();
    return payload.size();
}

std::uint64_t DataChannelTransportBase::EnqueueSerialized(std::string frame) {
    if (frame.empty()) {
        return 0;
    }
    const std::uint64_t size = frame.size();
    PendingMessage item;
    item.frame = std::move(frame);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_pendingQueue.push_back(std::move(item));
    }
    m_queueCv.notify_one();
    return size;
}

void DataChannelTransportBase::StartWorker() {
    bool expected = false;
    if (!m_running.compare_exchange_strong(expected, true)) {
        return;
    }
    m_worker.Start([this] { WorkerLoop(); });
}

bool DataChannelTransportBase::StopWorker() {
    bool wasRunning = false;
    {
        // Cleared under the lock, so that a worker between its check and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        wasRunning = m_running.exchange(false);
    }
    if (wasRunning) {
        m_queueCv.notify_all();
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
    const auto sendUserData = [this](const PendingMessage& item) {
        const FragmentStrategy strategy = m_fragmentStrategy.load();
        const std::uint64_t threshold = m_fragmentThreshold.load();
        const std::uint64_t chunk = m_fragmentChunk.load();
        const std::size_t size = item.payloadSize;
        const char* payload = item.frame.data() + item.payloadOffset;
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

        if (item.frame.size() - 1 > static_cast<std::size_t>(INT_MAX)) {
            // A datachannel encoding of 2 GiB or more is beyond what the peer's parser takes.
            TORVIN_LOG_ERROR("Base send user_data failed ret={} size={}", -1, size);
            return;
        }
        const std::int32_t ret =
            SendRaw(item.frame.data(), item.frame.size(), /*binaryOpcode=*/true,
                    /*finOnLast=*/true, /*waitOnLast=*/true);
        if (ret < 0) {
            TORVIN_LOG_ERROR("Base send user_data failed ret={} size={}", ret, item.frame.size());
        }
    };

    while (m_running.load()) {
        PendingMessage item;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueCv.wait(lock, [this] { return !m_running.load() || !m_pendingQueue.empty(); });
            if (!m_running.load()) {
                return;
            }
            item = std::move(m_pendingQueue.front());
            m_pendingQueue.pop_front();
        }

        // Read before asking the link: a link that comes up between the two reads then counts
        // as never connected (the item waits) rather than as lost (the item would be dropped).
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
                            item.userData ? item.payloadSize : item.frame.size());
        } else {
            Requeue(std::move(item));
            std::this_thread::sleep_for(kFirstConnectionPoll);
        }
    }
}

void DataChannelTransportBase::Requeue(PendingMessage&& item) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_pendingQueue.push_front(std::move(item));
}

std::uint32_t DataChannelTransportBase::NextSessionId() {
    const std::uint32_t id = m_nextSessionId.fetch_add(1);
    return id != 0 ? id : m_nextSessionId.fetch_add(1);
}

}  // namespace Torvin

#include "ProcessExit.h"

#include <atomic>

namespace Torvin {

namespace {

using Clock = std::chrono::steady_clock;

// Constant-initialised and trivially destructible: still readable while statics are destroyed.
std::atomic<bool> g_processExiting{false};
std::atomic<Clock::rep> g_exitDeadline{0};  // in Clock's ticks; set before g_processExiting

}  // namespace

void BeginProcessExit() noexcept {
    g_exitDeadline.store((Clock::now() + kExitBound).time_since_epoch().count());
    g_processExiting.store(true);
}

bool IsProcessExiting() noexcept {
    return g_processExiting.load();
}

std::chrono::milliseconds ExitWaitLeft() noexcept {
    const Clock::time_point deadline{Clock::duration{g_exitDeadline.load()}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left > kExitGrace ? left : kExitGrace;
}

bool JoinThread(Poco::Thread& thread) {
    if (!IsProcessExiting()) {
        thread.join();
        return true;
    }
    return thread.tryJoin(static_cast<long>(ExitWaitLeft().count()));
}

SignalledThread::~SignalledThread() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool SignalledThread::Join() {
    if (!m_thread.joinable()) {
        return true;
    }
    if (IsProcessExiting()) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_endedCv.wait_for(lock, ExitWaitLeft(), [this] { return m_ended; })) {
            return false;
        }
    }
    // The body has returned; what is left of the thread ends at once.
    m_thread.join();
    return true;
}

void SignalledThread::MarkEnded() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
    }
    m_endedCv.notify_all();
}

}  // namespace Torvin

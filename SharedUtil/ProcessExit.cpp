#include "ProcessExit.h"

#include <atomic>

namespace Torvin {

namespace {

// Constant-initialised and trivially destructible: still readable while statics are destroyed.
std::atomic<bool> g_processExiting{false};

}  // namespace

void BeginProcessExit() noexcept {
    g_processExiting.store(true);
}

bool IsProcessExiting() noexcept {
    return g_processExiting.load();
}

bool JoinThread(Poco::Thread& thread) {
    if (!IsProcessExiting()) {
        thread.join();
        return true;
    }
    return thread.tryJoin(static_cast<long>(kExitJoinBound.count()));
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
        if (!m_endedCv.wait_for(lock, kExitJoinBound, [this] { return m_ended; })) {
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

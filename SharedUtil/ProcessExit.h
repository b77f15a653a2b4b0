#pragma once
// The end of the process as the module's threads see it, and the joins that respect it.
//
// On Windows the system has ended every other thread before the module is detached at process
// end, so no join there waits. On Linux those threads still run while exit() tears the module
// down: one may sit inside a host callback that never returns, or be held by a peer. So once
// the exit teardown has begun, its waits share one bound, kExitBound from BeginProcessExit on
// (each wait still gets kExitGrace, so that a thread that is merely ending is not given up on);
// an owner whose join gave up must leave the thread, and everything that thread may still touch,
// alive instead of freeing it. Before that (an ordinary teardown, tests deleting objects) joins
// wait fully.
//
// Threads: BeginProcessExit runs on the exiting thread; the rest on any thread. A join must not
// run on the thread it joins.

#include <Poco/Thread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace Torvin {

// How long the exit teardown waits, in all, for threads that may not end.
inline constexpr std::chrono::milliseconds kExitBound{1000};
// The least any one wait at exit gets.
inline constexpr std::chrono::milliseconds kExitGrace{100};

// From now on joins are bounded. Once only, on the exiting thread.
void BeginProcessExit() noexcept;
bool IsProcessExiting() noexcept;
// What is left of kExitBound since BeginProcessExit, but at least kExitGrace: the time one
// wait at exit may take.
std::chrono::milliseconds ExitWaitLeft() noexcept;

// Joins `thread` (nothing when it was never started). At process exit waits at most
// ExitWaitLeft(); true when the thread has ended.
bool JoinThread(Poco::Thread& thread);

// A standard thread that signals the end of its body, so that an owner can wait for it with a
// bound. The object must outlive the thread: an owner that gave up on it keeps it alive.
class SignalledThread {
public:
    SignalledThread() = default;
    // Joins fully, like an ordinary teardown.
    ~SignalledThread();

    SignalledThread(const SignalledThread&) = delete;
    SignalledThread& operator=(const SignalledThread&) = delete;

    // Starts `body` on a new thread; the previous one must have been joined.
    template <typename Body>
    void Start(Body&& body) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ended = false;
        }
        m_thread = std::thread([this, body = std::forward<Body>(body)]() mutable {
            body();
            MarkEnded();
        });
    }

    bool Joinable() const { return m_thread.joinable(); }
    std::thread::id Id() const { return m_thread.get_id(); }

    // Joins the thread (true at once when none runs). At process exit waits at most
    // ExitWaitLeft(); false when it is still running, and then it stays joinable.
    bool Join();

private:
    void MarkEnded();

    std::thread m_thread;
    std::mutex m_mutex;  // guards m_ended
    std::condition_variable m_endedCv;
    bool m_ended = true;
};

}  // namespace Torvin

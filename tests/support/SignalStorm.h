#pragma once
// What a host with a timer, a profiler or a SIGCHLD handler does to the module's threads: a
// signal whose handler was installed without SA_RESTART, sent again and again to every thread of
// the process, so that any blocking call in progress fails with EINTR.
//
// The handler stays installed after the storm has ended (a signal still in flight must not meet
// the default action, which ends the process). One storm at a time per process.

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace TorvinTest {

class SignalStorm {
public:
    // Starts at once; every `pause` each thread of the process gets one `signal`.
    explicit SignalStorm(int signal = SIGUSR1,
                         std::chrono::microseconds pause = std::chrono::milliseconds(1))
        : m_signal(signal), m_pause(pause) {
        struct sigaction action {};
        action.sa_handler = &SignalStorm::Count;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
        sigaction(signal, &action, nullptr);
        m_thread = std::thread([this] { Run(); });
    }
    ~SignalStorm() {
        m_stop.store(true);
        m_thread.join();
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    // Signals handled so far, by any thread.
    static std::uint64_t Handled() { return HandledCount().load(); }

private:
    static std::atomic<std::uint64_t>& HandledCount() {
        static std::atomic<std::uint64_t> count{0};
        return count;
    }
    static void Count(int) { HandledCount().fetch_add(1); }

    void Run() {
        const pid_t process = getpid();
        const auto self = static_cast<pid_t>(syscall(SYS_gettid));
        while (!m_stop.load()) {
            if (DIR* tasks = opendir("/proc/self/task")) {
                while (const dirent* task = readdir(tasks)) {
                    const auto thread = static_cast<pid_t>(std::atol(task->d_name));
                    if (thread > 0 && thread != self) {
                        // A thread that has just ended is simply gone (ESRCH).
                        syscall(SYS_tgkill, process, thread, m_signal);
                    }
                }
                closedir(tasks);
            }
            std::this_thread::sleep_for(m_pause);
        }
    }

    const int m_signal;
    const std::chrono::microseconds m_pause;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace TorvinTest

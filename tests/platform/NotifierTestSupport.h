#pragma once
// What the task-id window's tests share: the sender tool run as another process (optionally
// as another user), the window's title and socket path, and a fixture whose notifier records
// every delivery. Runs on the test's main thread unless said otherwise.

#include "TaskIDNotifierWin.h"
#include "TorvinPlatformFd.h"
#include "WinWindowDirectory.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace TorvinTest {

using Delivery = std::pair<bool, std::string>;
constexpr uid_t kNobody = 65534;

// Runs body in a forked child as asUser and gives its exit status (-1 when it did not exit).
// The child runs only async-signal-safe calls until body execs or exits: the test process has
// other threads.
template <typename Body>
int InChildAs(uid_t asUser, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (asUser != ::geteuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(asUser) != 0 || ::setuid(asUser) != 0)) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Argument vector for execv; the strings must outlive it.
inline std::vector<char*> ArgvOf(std::vector<std::string>& all) {
    std::vector<char*> argv;
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// Runs the sender tool as another process, optionally as another user; its exit status.
inline int RunSender(const std::vector<std::string>& arguments, uid_t asUser = ::geteuid()) {
    std::vector<std::string> all{TORVIN_TASKSTATUS_SENDER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = ArgvOf(all);
    return InChildAs(asUser, [&] {
        ::execv(argv[0], argv.data());
        return 101;
    });
}

inline std::string OwnPid() {
    return std::to_string(::getpid());
}

inline std::u16string OwnTitle() {
    const std::string title = "TORVIN_MSGWND_" + OwnPid();
    return std::u16string(title.begin(), title.end());
}

// Where the window of that title keeps its socket for this process's user.
inline std::string WindowSocketPath(const std::u16string& title) {
    std::string name;
    EXPECT_TRUE(TorvinPlatform::WindowSocketName(u"TaskIDNotifierWinClass", title.c_str(), name));
    return TorvinPlatform::WindowDirectoryPath() + "/" + name;
}

inline bool WaitForWindow() {
    const std::u16string title = OwnTitle();
    return WaitUntil(
        [&] { return FindWindowW(TEXT("TaskIDNotifierWinClass"), title.c_str()) != nullptr; });
}

// A notifier whose callback records each delivery and the thread it came on; StartNotifier
// starts it and waits for its window.
class NotifierFixture : public ::testing::Test {
protected:
    void StartNotifier() {
        m_notifier.SetCallback([this](bool status, const std::string& taskId) {
            m_windowThread = ::pthread_self();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deliveries.emplace_back(status, taskId);
            m_changed.notify_all();
        });
        m_notifier.Start();
        ASSERT_TRUE(WaitForWindow());
    }

    // Sends a marker after whatever the test sent and returns what arrived before the marker.
    std::vector<Delivery> DeliveriesBeforeMarker() {
        EXPECT_EQ(RunSender({OwnPid(), "1", "marker"}), 0);
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool marked = m_changed.wait_for(lock, std::chrono::seconds(10), [this] {
            return !m_deliveries.empty() && m_deliveries.back() == Delivery(true, "marker");
        });
        EXPECT_TRUE(marked);
        std::vector<Delivery> before(std::move(m_deliveries));
        m_deliveries.clear();
        if (!before.empty()) {
            before.pop_back();
        }
        return before;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
    std::atomic<pthread_t> m_windowThread{};
    // Last, so that its thread has ended before the members its callback uses go.
    Torvin::TaskIDNotifierWin m_notifier;
};

}  // namespace TorvinTest

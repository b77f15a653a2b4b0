#include "TaskIDNotifierWin.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using Delivery = std::pair<bool, std::string>;
constexpr uid_t kNobody = 65534;

// Runs the sender tool as another process, optionally as another user; its exit status.
int RunSender(const std::vector<std::string>& arguments, uid_t asUser = ::geteuid()) {
    std::vector<std::string> all{TORVIN_TASKSTATUS_SENDER};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        if (asUser != ::geteuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(asUser) != 0 || ::setuid(asUser) != 0)) {
            ::_exit(100);
        }
        ::execv(argv[0], argv.data());
        ::_exit(101);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string OwnPid() {
    return std::to_string(::getpid());
}

bool WaitForWindow() {
    const std::string title = "TORVIN_MSGWND_" + OwnPid();
    const std::u16string wideTitle(title.begin(), title.end());
    return TorvinTest::WaitUntil(
        [&] { return FindWindowW(TEXT("TaskIDNotifierWinClass"), wideTitle.c_str()) != nullptr; });
}

class TaskIDNotifierWinTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_notifier.SetCallback([this](bool status, const std::string& taskId) {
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
    // Last, so that its thread has ended before the members its callback uses go.
    Torvin::TaskIDNotifierWin m_notifier;
};

TEST_F(TaskIDNotifierWinTest, AnotherProcessDeliversStatusAndTaskId) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;  // after the pid
        std::vector<Delivery> expected;
    };
    const Case cases[] = {
        {"status 1 with abc and its NUL", {"1", "abc"}, {{true, "abc"}}},
        {"status 0 with abc and its NUL", {"0", "abc"}, {{false, "abc"}}},
        {"status 2 is ignored", {"2", "abc"}, {}},
        {"text without NUL ends at cbData", {"--hex", "1", "616263"}, {{true, "abc"}}},
        {"text ends at a NUL in the middle", {"--hex", "0", "6162006364"}, {{false, "ab"}}},
        {"no text gives an empty task id", {"--hex", "1", ""}, {{true, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = c.arguments;
        const bool hex = arguments.front() == "--hex";
        arguments.insert(arguments.begin() + (hex ? 1 : 0), OwnPid());
        EXPECT_EQ(RunSender(arguments), 0);
        EXPECT_EQ(DeliveriesBeforeMarker(), c.expected);
    }
}

TEST_F(TaskIDNotifierWinTest, SenderRunningAsAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the sender as another user (uid " << kNobody << ")";
    }
    EXPECT_EQ(RunSender({OwnPid(), "1", "intruder"}, kNobody), 2);
    EXPECT_TRUE(DeliveriesBeforeMarker().empty());
}

TEST(TaskIDNotifierWinLifecycleTest, StopInsideTheCallbackRaisesInsteadOfJoining) {
    Torvin::TaskIDNotifierWin notifier;
    std::promise<std::errc> raised;
    notifier.SetCallback([&](bool, const std::string&) {
        try {
            notifier.Stop();
            raised.set_value(std::errc{});
        } catch (const std::system_error& error) {
            raised.set_value(static_cast<std::errc>(error.code().value()));
        }
    });
    notifier.Start();
    ASSERT_TRUE(WaitForWindow());
    EXPECT_EQ(RunSender({OwnPid(), "1", "abc"}), 0);
    auto outcome = raised.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::errc::resource_deadlock_would_occur);
}

TEST(TaskIDNotifierWinLifecycleTest, StopRightAfterStartReturns) {
    for (int i = 0; i < 50; ++i) {
        Torvin::TaskIDNotifierWin notifier;
        notifier.Start();
        notifier.Stop();
    }
}

TEST(TaskIDNotifierWinLifecycleTest, StopOnANotifierNeverStartedDoesNothing) {
    Torvin::TaskIDNotifierWin notifier;
    notifier.Stop();
}

}  // namespace

#include "NotifierTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using TorvinTest::Delivery;
using TorvinTest::OwnPid;
using TorvinTest::RunSender;

class TaskIDNotifierWinTest : public TorvinTest::NotifierFixture {
protected:
    void SetUp() override { StartNotifier(); }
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

TEST_F(TaskIDNotifierWinTest, SenderRunningAsAnotherUserDoesNotSeeTheWindow) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the sender as another user (uid " << TorvinTest::kNobody
                     << ")";
    }
    EXPECT_EQ(RunSender({OwnPid(), "1", "intruder"}, TorvinTest::kNobody), 1);
    EXPECT_TRUE(DeliveriesBeforeMarker().empty());
}

TEST_F(TaskIDNotifierWinTest, TricklingSenderDelaysAnotherByAtMostTheDeadline) {
    // One byte of a request every half second: below a time-out per read, so only a deadline
    // for the whole request ends it. 20 bytes never make the 32-byte header, and take 10 s.
    constexpr auto kStep = std::chrono::milliseconds(500);
    constexpr int kBytes = 20;
    // The one-second deadline, with three times a send's time under TSan on a loaded machine.
    constexpr std::int64_t kBoundMs = 4000;

    const std::string path = TorvinTest::WindowSocketPath(TorvinTest::OwnTitle());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    TorvinPlatform::UniqueFd trickler(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(
        ::connect(trickler.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);

    const auto start = std::chrono::steady_clock::now();
    const auto msSinceStart = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    std::promise<std::int64_t> cut;
    std::thread trickle([&] {
        for (int i = 0; i < kBytes; ++i) {
            const char byte = 'T';
            if (::send(trickler.Get(), &byte, 1, MSG_NOSIGNAL) != 1) {
                cut.set_value(msSinceStart());
                return;
            }
            std::this_thread::sleep_for(kStep);
        }
        cut.set_value(std::numeric_limits<std::int64_t>::max());
    });

    EXPECT_EQ(RunSender({OwnPid(), "1", "abc"}), 0);
    EXPECT_LT(msSinceStart(), kBoundMs) << "the trickling sender delayed another";
    EXPECT_EQ(DeliveriesBeforeMarker(), (std::vector<Delivery>{{true, "abc"}}));
    trickle.join();
    EXPECT_LT(cut.get_future().get(), kBoundMs) << "the window kept the trickling sender";
}

void Interrupt(int) {}

TEST_F(TaskIDNotifierWinTest, SignalsWithoutRestartLoseNoMessage) {
    // Without SA_RESTART every blocking call on the window thread and in SendMessageW may end
    // with EINTR. Left installed: a signal still on its way must not end the process.
    struct sigaction action {};
    action.sa_handler = &Interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
    ASSERT_TRUE(DeliveriesBeforeMarker().empty());  // also names the window thread
    const pthread_t windowThread = m_windowThread;
    const HWND window = FindWindowW(TEXT("TaskIDNotifierWinClass"), TorvinTest::OwnTitle().c_str());
    ASSERT_NE(window, nullptr);

    constexpr int kSenders = 3;
    constexpr int kMessages = 40;
    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int m = 0; m < kMessages; ++m) {
                std::string taskId = std::to_string(s) + "-" + std::to_string(m);
                COPYDATASTRUCT copyData{1, static_cast<DWORD>(taskId.size()), taskId.data()};
                SetLastError(ERROR_SUCCESS);
                SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copyData));
                if (GetLastError() != ERROR_SUCCESS) {
                    ++failures;
                }
            }
            ++finished;
        });
    }
    std::vector<pthread_t> targets{windowThread};
    for (std::thread& sender : senders) {
        targets.push_back(sender.native_handle());
    }
    std::thread signaller([&] {
        while (finished < kSenders) {
            for (pthread_t target : targets) {
                ::pthread_kill(target, SIGUSR1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    signaller.join();
    for (std::thread& sender : senders) {
        sender.join();
    }

    EXPECT_EQ(failures, 0);
    std::vector<Delivery> expected;
    for (int s = 0; s < kSenders; ++s) {
        for (int m = 0; m < kMessages; ++m) {
            expected.emplace_back(true, std::to_string(s) + "-" + std::to_string(m));
        }
    }
    std::vector<Delivery> delivered = DeliveriesBeforeMarker();
    std::sort(expected.begin(), expected.end());
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, expected);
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
    ASSERT_TRUE(TorvinTest::WaitForWindow());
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

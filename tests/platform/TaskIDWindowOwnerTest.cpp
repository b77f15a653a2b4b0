// Who may own and reach a task-id window: only its own user can take its name, connect to it
// or hear its senders, and a sender talks only to a window of its own user.

#include "NotifierTestSupport.h"
#include "TorvinWindows.h"
#include "WinWindowSocket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using TorvinTest::kNobody;
using TorvinTest::OwnPid;
using TorvinTest::OwnTitle;
using TorvinTest::RunSender;
using TorvinTest::WindowSocketPath;

#define SKIP_UNLESS_ROOT()                                                           \
    if (::geteuid() != 0) {                                                          \
        GTEST_SKIP() << "needs root to act as another user (uid " << kNobody << ")"; \
    }

// A private XDG_RUNTIME_DIR for one test, short enough for socket paths; the old value and the
// directory's contents go with it.
class RuntimeDir {
public:
    RuntimeDir() {
        char pattern[] = "/tmp/torvin-rt-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
            m_old = old;
            m_hadOld = true;
        }
        ::setenv("XDG_RUNTIME_DIR", m_path.c_str(), 1);
    }
    ~RuntimeDir() {
        if (m_hadOld) {
            ::setenv("XDG_RUNTIME_DIR", m_old.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    RuntimeDir(const RuntimeDir&) = delete;
    RuntimeDir& operator=(const RuntimeDir&) = delete;

    std::string WindowDirectory() const { return m_path + "/torvin-windows"; }

private:
    std::string m_path;
    std::string m_old;
    bool m_hadOld = false;
};

// The squatter helper as a child process of asUser, holding the name of the given title.
class Squatter {
public:
    Squatter(uid_t asUser, const std::u16string& title) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        std::vector<std::string> all{TORVIN_WINDOW_SQUATTER,
                                     std::string(title.begin(), title.end())};
        std::vector<char*> argv = TorvinTest::ArgvOf(all);
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::dup2(input[0], STDIN_FILENO) < 0 || ::dup2(output[1], STDOUT_FILENO) < 0 ||
                (asUser != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(asUser) != 0 ||
                                           ::setuid(asUser) != 0))) {
                ::_exit(100);
            }
            ::execv(argv[0], argv.data());
            ::_exit(101);
        }
        ::close(input[0]);
        ::close(output[1]);
        m_input = TorvinPlatform::UniqueFd(input[1]);
        m_output = TorvinPlatform::UniqueFd(output[0]);
    }
    ~Squatter() { Finish(); }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    // What the squatter printed on creating its window ("ready <last error>").
    std::string ReadyLine() {
        const std::size_t end =
            ReadUntil([this] { return m_text.find('\n') != std::string::npos; });
        return m_text.substr(0, end == std::string::npos ? m_text.size() : m_text.find('\n'));
    }

    // Ends the squatter and gives everything it printed.
    std::string Finish() {
        if (m_input.Valid()) {
            m_input.Reset();
            ReadUntil([] { return false; });
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        return m_text;
    }

private:
    // Reads until done() holds, the output ends or 10 s pass; where the text stands.
    template <typename Done>
    std::size_t ReadUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            pollfd wait{m_output.Get(), POLLIN, 0};
            if (::poll(&wait, 1, TorvinPlatform::PollTimeoutUntil(deadline)) <= 0) {
                break;
            }
            char chunk[256];
            const ssize_t got = ::read(m_output.Get(), chunk, sizeof(chunk));
            if (got <= 0) {
                break;
            }
            m_text.append(chunk, static_cast<std::size_t>(got));
        }
        return m_text.size();
    }

    pid_t m_pid = -1;
    TorvinPlatform::UniqueFd m_input;
    TorvinPlatform::UniqueFd m_output;
    std::string m_text;
};

// errno of a connect to path by a child running as asUser, 0 when it connected.
int ConnectErrorAs(uid_t asUser, const std::string& path) {
    sockaddr_un address{};
    socklen_t length = 0;
    EXPECT_TRUE(TorvinPlatform::SocketAddressOf(path, address, length));
    return TorvinTest::InChildAs(asUser, [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
    });
}

class TaskIDWindowSquatterTest : public TorvinTest::NotifierFixture {};

TEST_F(TaskIDWindowSquatterTest, AnotherUserCannotTakeReachOrHearTheWindow) {
    SKIP_UNLESS_ROOT();
    // First, as on an attack: the other user creates a window of the host's class and title
    // before the module does, and answers whatever reaches it.
    Squatter squatter(kNobody, OwnTitle());
    EXPECT_EQ(squatter.ReadyLine().rfind("ready ", 0), 0u);

    StartNotifier();
    EXPECT_EQ(ConnectErrorAs(kNobody, WindowSocketPath(OwnTitle())), EACCES);
    EXPECT_EQ(RunSender({OwnPid(), "1", "abc"}), 0);
    EXPECT_EQ(DeliveriesBeforeMarker(), (std::vector<TorvinTest::Delivery>{{true, "abc"}}));
    EXPECT_EQ(squatter.Finish().find("heard"), std::string::npos);
}

TEST(TaskIDWindowOwnerTest, SenderRefusesAWindowThatAnotherUserRuns) {
    SKIP_UNLESS_ROOT();
    std::string directory;
    ASSERT_TRUE(TorvinPlatform::OpenWindowDirectory(true, directory));
    const std::string path = WindowSocketPath(OwnTitle());
    sockaddr_un address{};
    socklen_t length = 0;
    ASSERT_TRUE(TorvinPlatform::SocketAddressOf(path, address, length));
    // Pids are reused: a file that an ended process of this pid left there would fail the bind.
    ::unlink(path.c_str());
    int ready[2];
    int heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(heard), 0);

    // A socket bound where this user keeps windows (root could) by a process that then runs
    // as another user, listens and answers as a window would, with a forged status.
    const pid_t impostor = ::fork();
    if (impostor == 0) {
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
            ::listen(listener, 8) != 0 || ::write(ready[1], "r", 1) != 1) {
            ::_exit(100);
        }
        for (;;) {
            const int sender = ::accept(listener, nullptr, nullptr);
            char byte = 0;
            if (::read(sender, &byte, 1) == 1 && ::write(heard[1], "h", 1) == 1) {
                const std::int64_t forged = 12345;
                (void)!::write(sender, &forged, sizeof(forged));
            }
            ::close(sender);
        }
    }
    ::close(ready[1]);
    ::close(heard[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    EXPECT_EQ(RunSender({OwnPid(), "1", "secret"}), 1);
    ::kill(impostor, SIGKILL);
    ::waitpid(impostor, nullptr, 0);
    ::unlink(path.c_str());
    EXPECT_EQ(::read(heard[0], &byte, 1), 0) << "the impostor heard the sender";
    ::close(ready[0]);
    ::close(heard[0]);
}

LRESULT CALLBACK Silent(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

struct Creation {
    bool created = false;
    DWORD error = ERROR_SUCCESS;
    bool fileWhileAlive = false;
};

// Creates a window of that title on a thread of its own, which then ends and takes it along.
Creation CreateWindowOnThread(const std::u16string& title, const std::string& socketPath) {
    Creation result;
    std::thread([&] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &Silent;
        windowClass.lpszClassName = TEXT("TaskIDNotifierWinClass");
        RegisterClassW(&windowClass);
        const HWND window = CreateWindowExW(0, windowClass.lpszClassName, title.c_str(), WS_POPUP,
                                            0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        result.created = window != nullptr;
        result.error = GetLastError();
        struct stat status {};
        result.fileWhileAlive = ::lstat(socketPath.c_str(), &status) == 0;
    }).join();
    return result;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

TEST(TaskIDWindowDirectoryTest, RefusesADirectoryAnotherUserOwnsOrCanReach) {
    SKIP_UNLESS_ROOT();
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {
        {"owned by another user", kNobody, 0700},
        {"writable by others", 0, 0733},
        {"open to the group", 0, 0750},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeDir runtime;
        const std::string directory = runtime.WindowDirectory();
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        ASSERT_EQ(::chown(directory.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(directory.c_str(), c.mode), 0);
        const std::u16string title = u"TORVIN_MSGWND_refused";
        const std::string path = WindowSocketPath(title);
        ASSERT_EQ(path.rfind(directory, 0), 0u);

        const Creation creation = CreateWindowOnThread(title, path);
        EXPECT_FALSE(creation.created);
        EXPECT_EQ(creation.error, ERROR_ACCESS_DENIED);
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(FindWindowW(TEXT("TaskIDNotifierWinClass"), title.c_str()), nullptr);
    }
}

TEST(TaskIDWindowDirectoryTest, LinkInPlaceOfTheDirectoryIsRefused) {
    RuntimeDir runtime;
    const std::string elsewhere = runtime.WindowDirectory() + "-elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), runtime.WindowDirectory().c_str()), 0);

    const std::u16string title = u"TORVIN_MSGWND_linked";
    const Creation creation = CreateWindowOnThread(title, WindowSocketPath(title));
    EXPECT_FALSE(creation.created);
    EXPECT_EQ(creation.error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST(TaskIDWindowDirectoryTest, StaleSocketFileGivesWayAndTheWindowRemovesItsOwn) {
    RuntimeDir runtime;
    const std::u16string title = u"TORVIN_MSGWND_stale";
    const std::string path = WindowSocketPath(title);
    std::string directory;
    ASSERT_TRUE(TorvinPlatform::OpenWindowDirectory(true, directory));
    sockaddr_un address{};
    socklen_t length = 0;
    ASSERT_TRUE(TorvinPlatform::SocketAddressOf(path, address, length));
    {
        // What a killed window leaves behind: a bound socket file that nobody listens on.
        TorvinPlatform::UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(::bind(dead.Get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
    }
    ASSERT_TRUE(Exists(path));

    const Creation creation = CreateWindowOnThread(title, path);
    EXPECT_TRUE(creation.created) << creation.error;
    EXPECT_TRUE(creation.fileWhileAlive);
    EXPECT_FALSE(Exists(path)) << "the destroyed window left its socket file";
}

TEST(TaskIDWindowDirectoryTest, LiveWindowOfAnotherProcessKeepsItsName) {
    RuntimeDir runtime;
    Squatter holder(::geteuid(), OwnTitle());
    ASSERT_EQ(holder.ReadyLine(), "ready 0");

    const Creation creation = CreateWindowOnThread(OwnTitle(), WindowSocketPath(OwnTitle()));
    EXPECT_FALSE(creation.created);
    EXPECT_EQ(creation.error, ERROR_ALREADY_EXISTS);
    EXPECT_EQ(RunSender({OwnPid(), "1", "still"}), 0);
    EXPECT_NE(holder.Finish().find("heard still"), std::string::npos);
}

// Class and title are joined by '.', so a '.' of either is written out: two windows whose class
// and title split one text differently never share a socket file.
TEST(TaskIDWindowDirectoryTest, SocketNamesKeepClassAndTitleApart) {
    std::string dotInClass;
    std::string dotInTitle;
    ASSERT_TRUE(TorvinPlatform::WindowSocketName(TEXT("A.B"), TEXT("C"), dotInClass));
    ASSERT_TRUE(TorvinPlatform::WindowSocketName(TEXT("A"), TEXT("B.C"), dotInTitle));
    EXPECT_NE(dotInClass, dotInTitle);
    std::string plain;
    ASSERT_TRUE(TorvinPlatform::WindowSocketName(TEXT("TaskIDNotifierWinClass"),
                                                 TEXT("TORVIN_MSGWND_42"), plain));
    EXPECT_EQ(plain, "TaskIDNotifierWinClass.TORVIN_MSGWND_42");
}

}  // namespace

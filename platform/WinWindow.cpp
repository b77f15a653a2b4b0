#include "WinWindow.h"

#include "TorvinPlatformFd.h"
#include "WinError.h"
#include "WinText.h"
#include "WinWindowDirectory.h"
#include "WinWindowSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

using TorvinPlatform::Clock;
using TorvinPlatform::CopyDataRequest;
using TorvinPlatform::UniqueFd;

namespace {

struct ThreadQueue {
    std::mutex mutex;
    std::deque<MSG> posted;
    UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

struct LocalWindow {
    WNDPROC procedure = nullptr;
    std::atomic<LONG_PTR> userData{0};
    UniqueFd listener;
    std::string socketPath;
    // The socket file this window bound, so that it removes that file and no other.
    dev_t device = 0;
    ino_t inode = 0;
    std::shared_ptr<ThreadQueue> queue;
    std::thread::id owner;

    ~LocalWindow() {
        struct stat status {};
        if (!socketPath.empty() && ::lstat(socketPath.c_str(), &status) == 0 &&
            status.st_dev == device && status.st_ino == inode) {
            ::unlink(socketPath.c_str());
        }
    }
};

// A sender accepted by a window of this thread whose request has not fully arrived yet.
struct PendingSender {
    HWND window = nullptr;
    UniqueFd fd;
    Clock::time_point deadline;
    // The request's header, then its data once the header has given their size.
    std::vector<char> bytes = std::vector<char>(sizeof(CopyDataRequest));
    std::size_t received = 0;
    bool sized = false;
};

}  // namespace

// A window as this process knows it: its socket's name and, while it is one of this process's
// windows, its state. Records are never freed, so that stale handles stay safe to pass.
struct HWND__ {
    std::string name;
    LocalWindow* local = nullptr;  // guarded by the registry's mutex
};

namespace {

struct WindowClass {
    WNDPROC procedure;
};

struct Registry {
    std::mutex mutex;
    std::map<std::u16string, WindowClass> classes;
    std::map<std::string, std::unique_ptr<HWND__>> windows;
    std::unordered_set<const HWND__*> handles;
};

// Never destroyed: windows of threads still running at exit may use it.
Registry& TheRegistry() {
    static Registry* const registry = new Registry;
    return *registry;
}

HWND InternLocked(Registry& registry, const std::string& name) {
    auto& slot = registry.windows[name];
    if (!slot) {
        slot = std::make_unique<HWND__>();
        slot->name = name;
        registry.handles.insert(slot.get());
    }
    return slot.get();
}

bool KnownLocked(const Registry& registry, HWND window) {
    return window != nullptr && registry.handles.count(window) != 0;
}

// The windows, the posted-message queue and the senders being read of one thread; its windows
// (and their socket files) go when the thread ends.
struct ThreadState {
    std::shared_ptr<ThreadQueue> queue;
    std::vector<HWND> windows;
    std::vector<PendingSender> senders;

    ThreadQueue& Queue() {
        if (!queue) {
            queue = std::make_shared<ThreadQueue>();
        }
        return *queue;
    }

    ~ThreadState() {
        Registry& registry = TheRegistry();
        for (HWND window : windows) {
            LocalWindow* local = nullptr;
            {
                std::lock_guard<std::mutex> lock(registry.mutex);
                local = std::exchange(window->local, nullptr);
            }
            delete local;
        }
    }
};

thread_local ThreadState t_thread;

// The path of a window's socket in the checked directory of this user's windows.
bool SocketPathOf(const std::string& name, bool createDirectory, std::string& path) {
    std::string directory;
    if (!TorvinPlatform::OpenWindowDirectory(createDirectory, directory)) {
        return false;
    }
    path = directory + '/' + name;
    sockaddr_un address{};
    socklen_t length = 0;
    if (!TorvinPlatform::SocketAddressOf(path, address, length)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

// A connection to the window socket at path whose listener runs as this process's user; sets
// the last error and gives an invalid one otherwise.
UniqueFd ConnectToOwnWindow(const std::string& path, Clock::time_point deadline) {
    UniqueFd fd = TorvinPlatform::ConnectBefore(path, deadline);
    if (!fd.Valid()) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return UniqueFd();
    }
    if (!TorvinPlatform::PeerIsUser(fd.Get(), ::geteuid())) {
        // Someone else's socket where this user keeps windows: not a window to talk to.
        SetLastError(ERROR_ACCESS_DENIED);
        return UniqueFd();
    }
    return fd;
}

// Binds and listens on path; a socket file there that nobody listens on any more (left by a
// process that was killed) is replaced. Caller holds CreationMutex.
bool ListenAt(int listener, const std::string& path) {
    sockaddr_un address{};
    socklen_t length = 0;
    TorvinPlatform::SocketAddressOf(path, address, length);
    const auto* socketAddress = reinterpret_cast<const sockaddr*>(&address);
    if (::bind(listener, socketAddress, length) != 0) {
        if (errno != EADDRINUSE) {
            return false;
        }
        // Connecting without waiting tells a stale file (refused) from a live window.
        if (TorvinPlatform::ConnectBefore(path, Clock::now()).Valid() ||
            (errno != ECONNREFUSED && errno != ENOENT)) {
            errno = EADDRINUSE;
            return false;
        }
        ::unlink(path.c_str());
        if (::bind(listener, socketAddress, length) != 0) {
            return false;
        }
    }
    return ::listen(listener, SOMAXCONN) == 0;
}

// One creation at a time in this process, so that no thread removes as stale the socket file
// that another has just bound.
std::mutex& CreationMutex() {
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

LocalWindow* OwnLocalWindow(HWND window) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!KnownLocked(registry, window) || window->local == nullptr ||
        window->local->owner != std::this_thread::get_id()) {
        return nullptr;
    }
    // Only this thread destroys its windows, so the pointer stays valid while it runs.
    return window->local;
}

enum class ReadResult { kWaiting, kComplete, kDropped };

// Reads what a sender has written so far, without waiting.
ReadResult ReadMore(PendingSender& sender) {
    for (;;) {
        if (sender.received == sender.bytes.size()) {
            if (sender.sized) {
                return ReadResult::kComplete;
            }
            CopyDataRequest request{};
            std::memcpy(&request, sender.bytes.data(), sizeof(request));
            if (request.magic != TorvinPlatform::kCopyDataMagic ||
                request.cbData > TORVIN_MAX_COPYDATA_BYTES) {
                return ReadResult::kDropped;
            }
            sender.bytes.resize(sizeof(request) + request.cbData);
            sender.sized = true;
            continue;
        }
        const ssize_t got = ::recv(sender.fd.Get(), sender.bytes.data() + sender.received,
                                   sender.bytes.size() - sender.received, 0);
        if (got > 0) {
            sender.received += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return ReadResult::kWaiting;
        } else {
            // The end without a whole request (FindWindowW's test of the name) or an error.
            return ReadResult::kDropped;
        }
    }
}

// Hands a whole request to its window's procedure and sends the answer back.
void Answer(PendingSender& sender) {
    LocalWindow* local = OwnLocalWindow(sender.window);
    if (local == nullptr) {
        return;
    }
    CopyDataRequest request{};
    std::memcpy(&request, sender.bytes.data(), sizeof(request));
    char* data = sender.bytes.data() + sizeof(request);
    COPYDATASTRUCT copyData{static_cast<ULONG_PTR>(request.dwData), request.cbData,
                            request.cbData > 0 ? data : nullptr};
    const LPARAM lParam = request.hasCopyData != 0 ? reinterpret_cast<LPARAM>(&copyData) : 0;
    const std::int64_t answer =
        local->procedure(sender.window, WM_COPYDATA, static_cast<WPARAM>(request.wParam), lParam);
    // Eight bytes fit a fresh connection's buffer: the answer goes at once or not at all.
    TorvinPlatform::SendAllBefore(sender.fd.Get(), &answer, sizeof(answer), Clock::now());
}

// Takes every sender waiting on a window's socket and reads what each has sent already.
void AcceptSenders(HWND window, int listener, std::vector<PendingSender>& waiting,
                   std::vector<PendingSender>& complete) {
    for (;;) {
        UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.Valid()) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // EAGAIN: no one else waits
        }
        // Only root could have put another user's sender past the directory.
        if (!TorvinPlatform::PeerIsUser(fd.Get(), ::geteuid())) {
            continue;
        }
        PendingSender sender;
        sender.window = window;
        sender.fd = std::move(fd);
        sender.deadline = Clock::now() + TorvinPlatform::kRequestDeadline;
        const ReadResult result = ReadMore(sender);
        if (result == ReadResult::kWaiting) {
            waiting.push_back(std::move(sender));
        } else if (result == ReadResult::kComplete) {
            complete.push_back(std::move(sender));
        }
    }
}

// Runs `use` on the user-data slot of a window of this process under the registry lock, so
// that the window cannot go meanwhile; 0 with the last error set for an unknown window or an
// index other than GWLP_USERDATA.
template <typename Use>
LONG_PTR WithUserData(HWND window, int index, Use use) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!KnownLocked(registry, window) || window->local == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (index != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return use(window->local->userData);
}

}  // namespace

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
    if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr ||
        TorvinPlatform::WideView(windowClass->lpszClassName).empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto inserted = registry.classes.emplace(std::u16string(windowClass->lpszClassName),
                                                   WindowClass{windowClass->lpfnWndProc});
    if (!inserted.second) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    return static_cast<ATOM>(0xC000 + registry.classes.size());
}

HWND CreateWindowExW(DWORD /*exStyle*/, LPCWSTR className, LPCWSTR windowName, DWORD /*style*/,
                     int /*x*/, int /*y*/, int /*width*/, int /*height*/, HWND parent,
                     HMENU /*menu*/, HINSTANCE /*instance*/, LPVOID /*param*/) {
    std::string name;
    if (parent != nullptr || className == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!TorvinPlatform::WindowSocketName(className, windowName, name)) {
        return nullptr;
    }
    Registry& registry = TheRegistry();
    auto local = std::make_unique<LocalWindow>();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto found = registry.classes.find(std::u16string(className));
        if (found == registry.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        local->procedure = found->second.procedure;
    }

    std::lock_guard<std::mutex> creation(CreationMutex());
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto existing = registry.windows.find(name);
        if (existing != registry.windows.end() && existing->second->local != nullptr) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return nullptr;
        }
    }
    std::string path;
    if (!SocketPathOf(name, true, path)) {
        return nullptr;
    }
    local->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    struct stat status {};
    if (!local->listener.Valid() || !ListenAt(local->listener.Get(), path) ||
        ::lstat(path.c_str(), &status) != 0) {
        TorvinPlatform::FailWithErrno(errno);
        return nullptr;
    }
    local->socketPath = path;
    local->device = status.st_dev;
    local->inode = status.st_ino;
    t_thread.Queue();
    local->queue = t_thread.queue;
    local->owner = std::this_thread::get_id();

    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        window = InternLocked(registry, name);
        window->local = local.release();
    }
    t_thread.windows.push_back(window);
    return window;
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr || window != nullptr || filterMin != 0 || filterMax != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ThreadState& thread = t_thread;
    ThreadQueue& queue = thread.Queue();
    std::vector<pollfd> waits;
    std::vector<std::pair<HWND, int>> listeners;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            if (!queue.posted.empty()) {
                *msg = queue.posted.front();
                queue.posted.pop_front();
                return msg->message == WM_QUIT ? 0 : 1;
            }
        }
        // Every sender has one deadline for its whole request; one that misses it is dropped.
        const auto now = Clock::now();
        auto& senders = thread.senders;
        senders.erase(std::remove_if(senders.begin(), senders.end(),
                                     [now](const PendingSender& s) { return s.deadline <= now; }),
                      senders.end());

        waits.assign(1, pollfd{queue.wake.Get(), POLLIN, 0});
        listeners.clear();
        for (HWND own : thread.windows) {
            if (LocalWindow* local = OwnLocalWindow(own)) {
                listeners.emplace_back(own, local->listener.Get());
                waits.push_back(pollfd{local->listener.Get(), POLLIN, 0});
            }
        }
        int timeout = -1;
        for (const PendingSender& sender : senders) {
            waits.push_back(pollfd{sender.fd.Get(), POLLIN, 0});
            const int left = TorvinPlatform::PollTimeoutUntil(sender.deadline);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (::poll(waits.data(), waits.size(), timeout) < 0) {
            if (errno == EINTR) {
                continue;
            }
            TorvinPlatform::FailWithErrno(errno);
            return -1;
        }
        if ((waits[0].revents & POLLIN) != 0) {
            eventfd_t drained = 0;
            ::eventfd_read(queue.wake.Get(), &drained);
        }

        // Each sender is read as far as it has written, so that a slow one holds no other;
        // the window procedures run only once the bookkeeping is done, as they may create
        // windows of this thread or raise.
        std::vector<PendingSender> waiting;
        std::vector<PendingSender> complete;
        const std::size_t firstSender = 1 + listeners.size();
        for (std::size_t i = 0; i < senders.size(); ++i) {
            ReadResult result = ReadResult::kWaiting;
            if (waits[firstSender + i].revents != 0) {
                result = ReadMore(senders[i]);
            }
            if (result == ReadResult::kWaiting) {
                waiting.push_back(std::move(senders[i]));
            } else if (result == ReadResult::kComplete) {
                complete.push_back(std::move(senders[i]));
            }
        }
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if ((waits[1 + i].revents & POLLIN) != 0) {
                AcceptSenders(listeners[i].first, listeners[i].second, waiting, complete);
            }
        }
        senders = std::move(waiting);
        for (PendingSender& sender : complete) {
            Answer(sender);
        }
    }
}

BOOL TranslateMessage(const MSG* /*msg*/) {
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    LocalWindow* local = msg != nullptr ? OwnLocalWindow(msg->hwnd) : nullptr;
    if (local == nullptr) {
        return 0;
    }
    return local->procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> queue;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (!KnownLocked(registry, window) || window->local == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        queue = window->local->queue;
    }
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->posted.push_back(MSG{window, message, wParam, lParam, 0, POINT{0, 0}});
    }
    ::eventfd_write(queue->wake.Get(), 1);
    return TRUE;
}

LRESULT DefWindowProcW(HWND /*window*/, UINT /*message*/, WPARAM /*wParam*/, LPARAM /*lParam*/) {
    return 0;
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    return WithUserData(window, index,
                        [value](std::atomic<LONG_PTR>& slot) { return slot.exchange(value); });
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    return WithUserData(window, index, [](std::atomic<LONG_PTR>& slot) { return slot.load(); });
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    std::string name;
    if (className == nullptr || windowName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!TorvinPlatform::WindowSocketName(className, windowName, name)) {
        return nullptr;
    }
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto found = registry.windows.find(name);
        if (found != registry.windows.end() && found->second->local != nullptr) {
            return found->second.get();
        }
    }
    std::string path;
    if (!SocketPathOf(name, false, path) ||
        !ConnectToOwnWindow(path, Clock::now() + TorvinPlatform::kRequestDeadline).Valid()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(registry.mutex);
    return InternLocked(registry, name);
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::string name;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (!KnownLocked(registry, window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        name = window->name;
    }
    if (LocalWindow* local = OwnLocalWindow(window)) {
        return local->procedure(window, message, wParam, lParam);
    }
    if (message != WM_COPYDATA) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    const auto* copyData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const DWORD size = copyData != nullptr ? copyData->cbData : 0;
    if (size > TORVIN_MAX_COPYDATA_BYTES || (size > 0 && copyData->lpData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto deadline = Clock::now() + TorvinPlatform::kRequestDeadline;
    std::string path;
    if (!SocketPathOf(name, false, path)) {
        return 0;
    }
    UniqueFd fd = ConnectToOwnWindow(path, deadline);
    if (!fd.Valid()) {
        return 0;
    }
    const CopyDataRequest request{TorvinPlatform::kCopyDataMagic,
                                  copyData != nullptr ? 1u : 0u,
                                  static_cast<std::uint64_t>(wParam),
                                  copyData != nullptr ? copyData->dwData : 0,
                                  size,
                                  0};
    std::int64_t answer = 0;
    if (!TorvinPlatform::SendAllBefore(fd.Get(), &request, sizeof(request), deadline) ||
        (size > 0 && !TorvinPlatform::SendAllBefore(fd.Get(), copyData->lpData, size, deadline)) ||
        !TorvinPlatform::RecvAllBefore(fd.Get(), &answer, sizeof(answer), deadline)) {
        // The window refused the sender or did not answer before the deadline.
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return static_cast<LRESULT>(answer);
}

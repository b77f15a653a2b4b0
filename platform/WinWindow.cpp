#include "WinWindow.h"

#include "TorvinPlatformFd.h"
#include "WinError.h"
#include "WinText.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

using TorvinPlatform::UniqueFd;

namespace {

// What a sender writes before the bytes of its COPYDATASTRUCT; the answer is one LRESULT.
struct CopyDataRequest {
    std::uint32_t magic;
    std::uint32_t hasCopyData;  // 0 when the sender's lParam was null
    std::uint64_t wParam;
    std::uint64_t dwData;
    std::uint32_t cbData;
    std::uint32_t reserved;
};
constexpr std::uint32_t kRequestMagic = 0x44435754;
// A sender that stalls in the middle of its request cannot hold the window thread longer.
constexpr int kSenderTimeoutSeconds = 1;

struct ThreadQueue {
    std::mutex mutex;
    std::deque<MSG> posted;
    UniqueFd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

struct LocalWindow {
    WNDPROC procedure = nullptr;
    std::atomic<LONG_PTR> userData{0};
    UniqueFd listener;
    std::shared_ptr<ThreadQueue> queue;
    std::thread::id owner;
};

}  // namespace

// A window as this process knows it: its socket name and, while it is one of this process's
// windows, its state. Records are never freed, so that stale handles stay safe to pass.
struct HWND__ {
    std::string address;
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

HWND InternLocked(Registry& registry, const std::string& address) {
    auto& slot = registry.windows[address];
    if (!slot) {
        slot = std::make_unique<HWND__>();
        slot->address = address;
        registry.handles.insert(slot.get());
    }
    return slot.get();
}

bool KnownLocked(const Registry& registry, HWND window) {
    return window != nullptr && registry.handles.count(window) != 0;
}

// The windows and the posted-message queue of one thread; its windows go when the thread ends.
struct ThreadState {
    std::shared_ptr<ThreadQueue> queue;
    std::vector<HWND> windows;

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

bool MakeAddress(LPCWSTR className, LPCWSTR windowName, std::string& address) {
    std::string classText;
    std::string title;
    if (!TorvinPlatform::Utf16ToUtf8(TorvinPlatform::WideView(className), classText) ||
        !TorvinPlatform::Utf16ToUtf8(TorvinPlatform::WideView(windowName), title)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    // Abstract name: a leading NUL, then the parts separated by NULs, which names cannot hold.
    address = std::string("\0torvin-window\0", 15) + classText + '\0' + title;
    if (address.size() > sizeof(sockaddr_un::sun_path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

socklen_t FillSocketAddress(const std::string& address, sockaddr_un& socketAddress) {
    std::memset(&socketAddress, 0, sizeof(socketAddress));
    socketAddress.sun_family = AF_UNIX;
    std::memcpy(socketAddress.sun_path, address.data(), address.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
}

UniqueFd ConnectTo(const std::string& address) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un socketAddress{};
    const socklen_t length = FillSocketAddress(address, socketAddress);
    if (!fd.Valid() ||
        ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&socketAddress), length) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Calls `transfer(offset, left)` (one send or recv) until `size` bytes have gone, again after a
// signal; false on an error, a time-out or the end of the stream.
template <typename Transfer>
bool TransferAll(std::size_t size, Transfer transfer) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t moved = transfer(done, size - done);
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(moved);
    }
    return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    return TransferAll(size, [&](std::size_t offset, std::size_t left) {
        return ::send(fd, bytes + offset, left, MSG_NOSIGNAL);
    });
}

// Reads exactly size bytes; false on an error, a time-out or the end of the stream.
bool ReadAll(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    return TransferAll(size, [&](std::size_t offset, std::size_t left) {
        return ::recv(fd, bytes + offset, left, 0);
    });
}

bool SameUserAsUs(int fd) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
           peer.uid == ::geteuid();
}

// One sender of one window of this thread: its WM_COPYDATA goes to the window procedure.
void ServeSender(HWND window, LocalWindow& local) {
    UniqueFd sender(::accept4(local.listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!sender.Valid() || !SameUserAsUs(sender.Get())) {
        return;
    }
    const timeval timeout{kSenderTimeoutSeconds, 0};
    ::setsockopt(sender.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(sender.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    CopyDataRequest request{};
    // A connection that ends without a request is FindWindowW's test of the name.
    if (!ReadAll(sender.Get(), &request, sizeof(request)) || request.magic != kRequestMagic ||
        request.cbData > TORVIN_MAX_COPYDATA_BYTES) {
        return;
    }
    std::vector<char> data(request.cbData);
    if (!data.empty() && !ReadAll(sender.Get(), data.data(), data.size())) {
        return;
    }
    COPYDATASTRUCT copyData{static_cast<ULONG_PTR>(request.dwData), request.cbData,
                            data.empty() ? nullptr : data.data()};
    const LPARAM lParam = request.hasCopyData != 0 ? reinterpret_cast<LPARAM>(&copyData) : 0;
    const std::int64_t answer =
        local.procedure(window, WM_COPYDATA, static_cast<WPARAM>(request.wParam), lParam);
    WriteAll(sender.Get(), &answer, sizeof(answer));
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
    std::string address;
    if (parent != nullptr || className == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!MakeAddress(className, windowName, address)) {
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

    local->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un socketAddress{};
    const socklen_t length = FillSocketAddress(address, socketAddress);
    if (!local->listener.Valid() ||
        ::bind(local->listener.Get(), reinterpret_cast<const sockaddr*>(&socketAddress), length) !=
            0 ||
        ::listen(local->listener.Get(), SOMAXCONN) != 0) {
        TorvinPlatform::FailWithErrno(errno);
        return nullptr;
    }
    t_thread.Queue();
    local->queue = t_thread.queue;
    local->owner = std::this_thread::get_id();

    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        window = InternLocked(registry, address);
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
    ThreadQueue& queue = t_thread.Queue();
    std::vector<pollfd> waits;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            if (!queue.posted.empty()) {
                *msg = queue.posted.front();
                queue.posted.pop_front();
                return msg->message == WM_QUIT ? 0 : 1;
            }
        }
        waits.assign(1, pollfd{queue.wake.Get(), POLLIN, 0});
        std::vector<std::pair<HWND, LocalWindow*>> windows;
        for (HWND own : t_thread.windows) {
            if (LocalWindow* local = OwnLocalWindow(own)) {
                windows.emplace_back(own, local);
                waits.push_back(pollfd{local->listener.Get(), POLLIN, 0});
            }
        }
        if (::poll(waits.data(), waits.size(), -1) < 0) {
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
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if ((waits[i + 1].revents & POLLIN) != 0) {
                ServeSender(windows[i].first, *windows[i].second);
            }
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
    std::string address;
    if (className == nullptr || windowName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!MakeAddress(className, windowName, address)) {
        return nullptr;
    }
    Registry& registry = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto found = registry.windows.find(address);
        if (found != registry.windows.end() && found->second->local != nullptr) {
            return found->second.get();
        }
    }
    if (!ConnectTo(address).Valid()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(registry.mutex);
    return InternLocked(registry, address);
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::string address;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (!KnownLocked(registry, window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        address = window->address;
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
    UniqueFd fd = ConnectTo(address);
    if (!fd.Valid()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    const CopyDataRequest request{kRequestMagic,
                                  copyData != nullptr ? 1u : 0u,
                                  static_cast<std::uint64_t>(wParam),
                                  copyData != nullptr ? copyData->dwData : 0,
                                  size,
                                  0};
    std::int64_t answer = 0;
    if (!WriteAll(fd.Get(), &request, sizeof(request)) ||
        (size > 0 && !WriteAll(fd.Get(), copyData->lpData, size)) ||
        !ReadAll(fd.Get(), &answer, sizeof(answer))) {
        // The window refused the sender (another user) or ended before it answered.
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return static_cast<LRESULT>(answer);
}

#include "TaskIDNotifierWin.h"

#include "TorvinLog.h"

#include <cstring>
#include <system_error>
#include <thread>

namespace Torvin {

namespace {

constexpr const WCHAR* kClassName = TEXT("TaskIDNotifierWinClass");
constexpr int kTitleLength = 260;

#ifdef _WIN32
// The instance of this module (the DLL), not of the host's program.
extern "C" IMAGE_DOS_HEADER __ImageBase;
HINSTANCE ModuleInstance() {
    return reinterpret_cast<HINSTANCE>(&__ImageBase);
}
#else
HINSTANCE ModuleInstance() {
    return nullptr;
}
#endif

}  // namespace

TaskIDNotifierWin::~TaskIDNotifierWin() {
    Stop();
}

void TaskIDNotifierWin::SetCallback(TaskIDCallback callback) {
    m_callback = std::move(callback);
}

void TaskIDNotifierWin::Start() {
    m_running = true;
    m_thread.Start([this] { MessageLoop(); });
}

bool TaskIDNotifierWin::Stop() {
    m_running = false;
    if (HWND window = m_hwnd.load()) {
        PostMessageW(window, WM_QUIT, 0, 0);
    }
    // Raised here rather than left to join, which would ask the system to join the calling
    // thread with itself.
    if (m_thread.Joinable() && m_thread.Id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "TaskIDNotifierWin::Stop on the window thread");
    }
    // A sender or the task-status callback may hold the window thread; at process exit it is
    // waited for only so long.
    return m_thread.Join();
}

void TaskIDNotifierWin::MessageLoop() {
    const HINSTANCE instance = ModuleInstance();
    WNDCLASSW windowClass{};
    windowClass.style = CS_OWNDC;
    windowClass.lpfnWndProc = &TaskIDNotifierWin::WndProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kClassName;
    // An existing registration of the class in this process serves as well.
    RegisterClassW(&windowClass);

    WCHAR title[kTitleLength] = {};
    wsprintfW(title, TEXT("TORVIN_MSGWND_%d"), static_cast<int>(GetCurrentProcessId()));

    const HWND window = CreateWindowExW(0, kClassName, title, WS_POPUP, 0, 0, 1, 1, nullptr,
                                        nullptr, instance, nullptr);
    if (window == nullptr) {
        // Without a window nothing could end the wait, so the thread ends now.
        TORVIN_LOG_ERROR("TaskIDNotifierWin CreateWindowExW failed:{}", GetLastError());
        return;
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_hwnd = window;

    MSG msg{};
    while (m_running) {
        const BOOL result = GetMessageW(&msg, nullptr, 0, 0);
        if (result == 0 || result == -1) {
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // The window itself goes when this thread ends.
    m_hwnd = nullptr;
}

LRESULT CALLBACK TaskIDNotifierWin::WndProc(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
    if (message != WM_COPYDATA) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    const auto* copyData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (copyData == nullptr || copyData->dwData > 1) {
        return 0;
    }
    std::string taskId;
    if (copyData->lpData != nullptr && copyData->cbData > 0) {
        const auto* text = static_cast<const char*>(copyData->lpData);
        const void* end = std::memchr(text, '\0', copyData->cbData);
        taskId.assign(text, end != nullptr ? static_cast<const char*>(end) - text
                                           : static_cast<std::ptrdiff_t>(copyData->cbData));
    }
    auto* notifier = reinterpret_cast<TaskIDNotifierWin*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (notifier != nullptr && notifier->m_callback) {
        notifier->m_callback(copyData->dwData != 0, taskId);
    }
    return 0;
}

}  // namespace Torvin

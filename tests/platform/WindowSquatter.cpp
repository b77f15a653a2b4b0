// torvin-window-squatter <title>
//
// A process that takes a task-id window's name before the module can: it creates a window of
// class "TaskIDNotifierWinClass" with the given title through the platform layer, prints
// "ready <last error>" (0 when the window was created), answers every WM_COPYDATA with the
// forged status 12345 and prints "heard <task id>" for it, and ends when its standard input
// closes. The window tests run it as another user, or as their own to hold a name alive.

#include "TorvinWindows.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

LRESULT CALLBACK Forge(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_COPYDATA || lParam == 0) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    const auto* copyData = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    const char* text = static_cast<const char*>(copyData->lpData);
    const std::string taskId(text != nullptr ? text : "", text != nullptr ? copyData->cbData : 0);
    std::printf("heard %s\n", taskId.c_str());
    std::fflush(stdout);
    return 12345;
}

void WaitForInputToClose() {
    char ignored[64];
    while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: torvin-window-squatter <title>\n");
        return 64;
    }
    std::u16string title;
    for (const char* c = argv[1]; *c != '\0'; ++c) {
        title += static_cast<char16_t>(*c);
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &Forge;
    windowClass.lpszClassName = TEXT("TaskIDNotifierWinClass");
    RegisterClassW(&windowClass);
    const HWND window = CreateWindowExW(0, windowClass.lpszClassName, title.c_str(), WS_POPUP, 0, 0,
                                        1, 1, nullptr, nullptr, nullptr, nullptr);
    std::printf("ready %u\n", window != nullptr ? 0u : static_cast<unsigned>(GetLastError()));
    std::fflush(stdout);
    if (window == nullptr) {
        WaitForInputToClose();
        return 0;
    }
    std::thread closer([window] {
        WaitForInputToClose();
        PostMessageW(window, WM_QUIT, 0, 0);
    });
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    closer.join();
    return 0;
}

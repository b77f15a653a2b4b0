#include "TaskStatusSend.h"

#include "TorvinWindows.h"

namespace Torvin::TaskStatus {

SendResult SendTaskStatus(unsigned long pid, unsigned long status, std::vector<char> taskId,
                          long& answer, std::string& error) {
    WCHAR title[260] = {};
    wsprintfW(title, TEXT("TORVIN_MSGWND_%u"), static_cast<unsigned>(pid));
    const HWND window = FindWindowW(TEXT("TaskIDNotifierWinClass"), title);
    if (window == nullptr) {
        error = "no task-id window of this user for process " + std::to_string(pid) + " (error " +
                std::to_string(static_cast<unsigned>(GetLastError())) + ")";
        return SendResult::NoWindow;
    }
    COPYDATASTRUCT copyData{static_cast<ULONG_PTR>(status), static_cast<DWORD>(taskId.size()),
                            taskId.empty() ? nullptr : taskId.data()};
    SetLastError(ERROR_SUCCESS);
    const LRESULT result =
        SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copyData));
    if (result == 0 && GetLastError() != ERROR_SUCCESS) {
        error = "the window of process " + std::to_string(pid) + " did not answer (error " +
                std::to_string(static_cast<unsigned>(GetLastError())) + ")";
        return SendResult::NotAnswered;
    }
    answer = static_cast<long>(result);
    return SendResult::Answered;
}

}  // namespace Torvin::TaskStatus

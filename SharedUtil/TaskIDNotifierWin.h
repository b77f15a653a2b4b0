#pragma once
// The task-id notifier on a hidden window of class "TaskIDNotifierWinClass" titled
// "TORVIN_MSGWND_<process id>". Another process sends it WM_COPYDATA with the task status (0 or
// 1) in dwData and the task id text in lpData; the window thread hands each accepted message to
// the callback. Threads and ownership as in ITaskIDNotifier; Stop raises std::system_error
// (resource_deadlock_would_occur) when called on the window thread itself.

#include "ITaskIDNotifier.h"
#include "ProcessExit.h"
#include "TorvinWindows.h"

#include <atomic>

namespace Torvin {

class TaskIDNotifierWin : public ITaskIDNotifier {
public:
    TaskIDNotifierWin() = default;
    ~TaskIDNotifierWin() override;

    TaskIDNotifierWin(const TaskIDNotifierWin&) = delete;
    TaskIDNotifierWin& operator=(const TaskIDNotifierWin&) = delete;

    void SetCallback(TaskIDCallback callback) override;
    void Start() override;
    bool Stop() override;

private:
    void MessageLoop();
    static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    TaskIDCallback m_callback;
    SignalledThread m_thread;
    std::atomic<bool> m_running{false};
    // Written by the window thread, read by Stop; both orders sequentially consistent.
    std::atomic<HWND> m_hwnd{nullptr};
};

}  // namespace Torvin

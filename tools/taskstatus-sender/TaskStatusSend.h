#pragma once
// Sends one task status and task id to the task-id window of a process, as the streaming server
// does: WM_COPYDATA to the window of class "TaskIDNotifierWinClass" titled "TORVIN_MSGWND_<pid>",
// with the status in dwData and `taskId` as the data, exactly as given.
//
// Threads: any thread; blocks until the window's thread has handled the message.

#include <string>
#include <vector>

namespace Torvin::TaskStatus {

enum class SendResult {
    Answered,    // `answer` holds the window's answer
    NoWindow,    // no such window
    NotAnswered  // the window refused or did not answer; `error` says why
};

SendResult SendTaskStatus(unsigned long pid, unsigned long status, std::vector<char> taskId,
                          long& answer, std::string& error);

}  // namespace Torvin::TaskStatus

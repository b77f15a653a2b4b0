#pragma once
// Where the task-id notifier's reports end up: the client, which stores the status and task id
// and passes them on to the host.

#include <string>

namespace Torvin {

class IClientTaskObserver {
public:
    virtual ~IClientTaskObserver() = default;

    // Runs on the notifier's window thread, one report at a time, while the sending process
    // waits; `taskId` is valid during the call only. Must not stop the notifier.
    virtual void OnTaskID(bool status, const std::string& taskId) = 0;
};

}  // namespace Torvin

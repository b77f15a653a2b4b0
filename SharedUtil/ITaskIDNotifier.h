#pragma once
// The receiver of task status and task id sent by another process.
//
// Ownership: the client owns its notifier. Threads: SetCallback and Start are called once, in
// that order, before any message can arrive; the callback then runs on the notifier's own
// thread, one message at a time, while the sender waits. Stop may block until the notifier's
// thread has ended, so the callback must not call Stop. At process exit it waits at most the exit
// bound and reports whether the thread ended; if not, the notifier must be kept alive.

#include <functional>
#include <string>

namespace Torvin {

// (task status: true for 1, false for 0; the task id text)
using TaskIDCallback = std::function<void(bool, const std::string&)>;

class ITaskIDNotifier {
public:
    virtual ~ITaskIDNotifier() = default;
    virtual void SetCallback(TaskIDCallback callback) = 0;
    virtual void Start() = 0;
    // True when the notifier's thread has ended (or never ran).
    virtual bool Stop() = 0;
};

}  // namespace Torvin

#include "NotificationWorker.h"

#include "ProcessExit.h"

#include <Poco/Exception.h>

namespace Torvin {

bool StopNotificationWorker(Poco::NotificationQueue& queue, Poco::Thread& thread) {
    // Dropped one by one on this side rather than by clear(): the last reference to each
    // notification is then released in instrumented code, where ThreadSanitizer sees it.
    while (Poco::Notification* dropped = queue.dequeueNotification()) {
        dropped->release();
    }
    queue.wakeUpAll();
    // wakeUpAll reaches only a thread that already waits. One that is about to wait finds this
    // notification, put in after the stop flag, and ends on it.
    queue.enqueueNotification(new Poco::Notification);
    try {
        // The thread uses the queue and its owner until its callback returns, so it is waited
        // for fully; only at process exit is it given up on.
        return JoinThread(thread);
    } catch (const Poco::Exception&) {
        return true;  // the thread has ended either way
    }
}

}  // namespace Torvin

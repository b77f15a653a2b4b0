#pragma once
// The one way a POCO worker that consumes a Poco::NotificationQueue is ended (the inbound
// delivery queue and the voice-assistant worker).
//
// Threads: the owner's thread, never the worker's own; the caller has set the worker's stop flag
// before, so that a worker that wakes up sees it.

#include <Poco/NotificationQueue.h>
#include <Poco/Thread.h>

namespace Torvin {

// Drops what is still queued, wakes the worker whether it already waits or is about to, and joins
// it (at process exit only within the exit bound). True when the thread has ended or never ran;
// false when it is still held, and then the queue and everything the worker touches must stay.
bool StopNotificationWorker(Poco::NotificationQueue& queue, Poco::Thread& thread);

}  // namespace Torvin

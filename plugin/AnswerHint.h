#pragma once
// Tells the two queue consumers when the host is answering payloads at once, so that each may
// spin for its next item instead of parking (RecyclingQueue::PopAll): a send that the host makes
// from inside its data callback answers the payload being delivered, and the reply to it, and
// the next payload after it, are then likely to come within a round trip.
//
// The delivery thread brackets each delivery with BeginDelivery and EndDelivery; a sending
// thread calls NoteSend once per payload it queues. A stream that is not answered from the
// callback (the host sending from its own threads, or payloads that only arrive) never spins.
//
// Threads: every call reads and writes only the calling thread's own state; none blocks.

namespace Torvin::AnswerHint {

// The delivery thread, before it calls the host's data callback.
void BeginDelivery();
// The delivery thread, after the callback: true when the host sent a payload during it.
bool EndDelivery();
// A thread that queues a user payload: true when it does so inside a delivery, which is then
// counted as answered.
bool NoteSend();

}  // namespace Torvin::AnswerHint

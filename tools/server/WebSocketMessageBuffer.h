#pragma once
// Joining a WebSocket message from its frames in a Poco buffer: Poco grows the buffer to exactly
// what each received frame needs, so a message of many frames would be copied again at every
// frame. Doubling the room ahead of each frame keeps the copying linear in the message's size.
//
// Pure: works on the caller's buffer on the caller's thread.

#include <Poco/Buffer.h>

#include <algorithm>
#include <cstddef>

namespace Torvin::TestServer {

// Call before each receiveFrame into `message`; `frameRoom` is the largest frame expected (a
// larger one still fits: Poco then grows the buffer by itself).
inline void MakeRoomForFrame(Poco::Buffer<char>& message, std::size_t frameRoom) {
    if (message.capacity() - message.size() < frameRoom) {
        message.setCapacity(std::max(message.capacity() * 2, message.size() + frameRoom), true);
    }
}

}  // namespace Torvin::TestServer

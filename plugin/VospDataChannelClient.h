#pragma once
// The module's one data-channel client.

namespace Torvin {

class VospDataChannelClient {
public:
    // Hands whole inbound payloads to the host on a thread of its own (DataChannelMessageQueue.h).
    class DataChannelMessageQueue;
};

}  // namespace Torvin

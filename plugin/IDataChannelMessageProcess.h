#pragma once
// Where the inbound delivery queue hands each whole payload (the client, which calls the host).

#include <cstddef>
#include <cstdint>

namespace Torvin {

class IDataChannelMessageProcess {
public:
    virtual ~IDataChannelMessageProcess() = default;

    // Runs on the "message queue" thread, one payload at a time, in arrival order, with no lock
    // of the queue held. `data` is followed by a NUL byte not counted in `size` and is valid only
    // during the call. `type` is 1 for a binary payload, 0 for text.
    virtual void ProcessMessage(const char* data, std::size_t size, std::uint8_t type) = 0;
};

}  // namespace Torvin

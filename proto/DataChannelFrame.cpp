#include "DataChannelFrame.h"

#include <climits>

namespace Torvin {

bool WriteDataChannelFrame(const Quintaris::datachannel& message, std::string& frame) {
    frame.clear();
    const std::size_t size = message.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        // Let the runtime refuse it, so that its own "exceeded maximum protobuf size" line is
        // written exactly as for any other oversized message.
        message.SerializeToString(&frame);
        frame.clear();
        return false;
    }
    frame.resize(size + 1);
    frame[0] = static_cast<char>(kDataChannelFrameType);
    // ByteSizeLong above cached every nested size, as the runtime's own serialisers do.
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(&frame[1]));
    return true;
}

bool ReadDataChannelFrame(const void* data, std::size_t size, Quintaris::datachannel& message) {
    if (size == 0 || size - 1 > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (bytes[0] != kDataChannelFrameType) {
        return false;
    }
    return message.ParseFromArray(bytes + 1, static_cast<int>(size - 1));
}

}  // namespace Torvin

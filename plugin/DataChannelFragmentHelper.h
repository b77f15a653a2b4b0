#pragma once
// The fragment sender: cuts one large user payload, wrapped as an AppNotification holding an
// AppDataChannelMessage, into user_data_fragment frames and hands each frame to the transport.
//
// Stateless. Runs on the transport's send worker; `send` and `nextSessionId` are called on that
// thread during the call only, and `send` may block. Frames handed to `send` are valid only
// during that call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Torvin {
namespace DataChannelFragmentHelper {

// Writes one complete frame; negative on failure.
using FragmentSendFunction = std::function<std::int32_t(const char* data, std::size_t len)>;
// The transport's session-id counter.
using SessionIdFunction = std::function<std::uint32_t()>;

// The largest number of payload bytes one piece carries.
inline constexpr std::uint64_t kMaxFragmentChunk = 65535;

// The frame of one piece: 0x02 and a datachannel whose member is user_data_fragment.
std::string BuildFragmentPacket(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                std::uint64_t totalSize, std::string_view slice, bool isLast,
                                bool binary);

// Sends `data` as pieces of at most `requestedChunk` bytes (0 or more than 65535 gives 65535).
// The first failing send ends the payload; nothing is retried. Returns 0 for an empty payload
// (nothing is sent or logged), otherwise `size`, also when a piece failed.
std::uint64_t BuildAndSendFragments(const char* data, std::uint64_t size, bool binary,
                                    std::uint64_t requestedChunk, const FragmentSendFunction& send,
                                    const SessionIdFunction& nextSessionId);

}  // namespace DataChannelFragmentHelper
}  // namespace Torvin

#pragma once
// The results of a transport's frame writes (`SendRaw`, the WebSocket transport's `SendFrame` and
// the fragment sender's send function): 0 or more is success; below 0 a failure, either one of
// the codes below or the link's own (nanomsg's -1, or a failed write of the WebSocket client).

#include <cstdint>

namespace Torvin {

// No link to write on: the IPC link is gone, or the WebSocket client has no channel.
constexpr std::int32_t kSendNoLink = -1;
// A WebSocket send wait ended because the send worker was stopped.
constexpr std::int32_t kSendStopped = -2;

}  // namespace Torvin

#pragma once
// The link messages that carry one payload, built ahead of any timed window: what the module
// writes on each link for a payload it sends, and what the project's server writes for a payload
// it sends to the module. The raw peers move exactly these bytes, so that a ratio shows only
// what the module adds around them.
//
// Pure: builds and returns; no lock, no thread.

#include "BenchPeers.h"

#include <string>
#include <vector>

namespace Torvin::Bench {

// As the module sends a binary payload over `link`: one user_data, or, with fragmentation on and
// from the link's threshold up, the user_data_fragment pieces of the AppNotification around it
// (IPC: pieces of 65535 bytes from 64 KiB; WebSocket: 16384 bytes from 16 KiB).
std::vector<std::string> HostFrames(const std::string& payload, Link link, bool fragment);

// As the server sends a binary payload: one user_data, or, with fragmentation offered and from
// 64 KiB up, the 65535-byte pieces of the ClientInput around it.
std::vector<std::string> ServerFrames(const std::string& payload, bool fragment);

// How many link messages the two above give for a payload of `size` bytes, without building them.
std::size_t HostFrameCount(std::size_t size, Link link, bool fragment);
std::size_t ServerFrameCount(std::size_t size, bool fragment);

}  // namespace Torvin::Bench

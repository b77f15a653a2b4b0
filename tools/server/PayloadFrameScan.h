#pragma once
// Reads the fields of a user_data or user_data_fragment frame without copying its data, for a
// session that only counts what it receives. Only the plain shape is read (the frame is the one
// member, every field has its own number and wire type); anything else is left to the generated
// parser, so a frame that is read here gives what that parser would have given.
//
// Pure: no lock, no allocation; `data` views the caller's link message and lives as long as it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Torvin::TestServer {

struct ScannedPayload {
    enum class Kind { UserData, Fragment };
    Kind kind = Kind::UserData;
    std::string_view data;
    bool binary = false;
    // user_data
    bool hasRouter = false;
    std::uint32_t router = 0;
    // user_data_fragment
    std::uint32_t sid = 0;
    std::uint32_t pid = 0;
    std::uint32_t packets = 0;
    std::uint64_t totalSize = 0;
    bool isLast = false;
};

// False for every other link message and for any shape this reader does not take.
bool ScanPayloadFrame(const void* message, std::size_t size, ScannedPayload& payload);

}  // namespace Torvin::TestServer

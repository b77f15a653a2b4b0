#pragma once
// Joins the user_data_fragment pieces that the streaming server sends into whole payloads.
//
// Ownership: the client holds one reassembler by value for its whole life; the reassembler owns
// its table of open sessions and the bytes of every piece stored in it.
//
// Threads: no lock of its own. `FeedCommon` runs on the thread that receives from the current
// link, one call at a time, and calls nothing back.
//
// What the peer can make it hold is bounded: a first piece whose piece count or size cannot be
// right is refused before anything is allocated, and the open sessions together are limited in
// number and in bytes, the oldest giving way to a new one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Torvin {

// One payload being reassembled.
struct FragmentSession {
    std::uint32_t packets = 0;        // number of pieces, from the first piece
    std::uint64_t totalSize = 0;      // size of the whole byte string, from the first piece
    std::vector<std::string> pieces;  // piece i at index i; empty means not received
    std::uint64_t recvSize = 0;       // bytes of the pieces stored
    bool binary = false;              // binary flag of the first piece
    std::uint32_t storedPieces = 0;   // entries of `pieces` that hold bytes
    std::uint64_t opened = 0;         // order of opening, to find the oldest session
};

}  // namespace Torvin

class DataChannelFragmentReassembler {
public:
    // The largest byte string that may be announced: the largest message protobuf can encode,
    // so every payload this module sends and every serialised ClientInput of the server fits.
    static constexpr std::uint64_t kMaxTotalSize = 0x7FFFFFFF;
    // Open sessions at once; a server interleaves few payloads, if any.
    static constexpr std::size_t kMaxOpenSessions = 64;
    // What the open sessions may hold together, each counted at its announced total size plus
    // its table of pieces: one largest payload, with room for the bookkeeping of pieces down to
    // 64 bytes each and for smaller sessions beside it.
    static constexpr std::uint64_t kMaxOpenSessionBytes = kMaxTotalSize + 1 + (1ull << 30);

    // Stores one piece. True when it completed a payload: `payload` and `payloadBinary` are then
    // set (a ClientInput holding an AppDataChannelMessage is unwrapped) and the session is gone.
    // False otherwise, with both outputs untouched. `isLast` is only logged. The piece's bytes are
    // kept by moving `data`, so a caller that hands it over by move spends no copy on them.
    bool FeedCommon(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                    std::uint64_t totalSize, std::string data, bool isLast, bool binary,
                    std::string& payload, bool& payloadBinary);

    // Drops every open session: their pieces came over a connection that has closed, and the
    // server's next connection starts its sessions afresh, possibly under the same ids.
    void DropOpenSessions();

    std::size_t OpenSessionCount() const { return m_sessions.size(); }
    // The bytes that the open sessions count against kMaxOpenSessionBytes.
    std::uint64_t OpenSessionBytes() const { return m_openBytes; }

private:
    using SessionTable = std::unordered_map<std::uint32_t, Torvin::FragmentSession>;

    // Adds a session for an accepted first piece and counts it against the limits.
    SessionTable::iterator OpenSession(std::uint32_t sid, std::uint32_t packets,
                                       std::uint64_t totalSize, bool binary);
    SessionTable::iterator OldestSession();
    void Erase(SessionTable::iterator it);

    SessionTable m_sessions;
    std::uint64_t m_openBytes = 0;
    std::uint64_t m_nextOpened = 0;
};

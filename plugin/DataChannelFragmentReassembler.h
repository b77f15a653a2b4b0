#pragma once
// Joins the user_data_fragment pieces that the streaming server sends into whole payloads.
//
// Ownership: the client holds one reassembler by value for its whole life; the reassembler owns
// its table of open sessions and the bytes of every piece stored in it.
//
// Threads: no lock of its own. `FeedCommon` and `DropOpenSessions` run on the thread that
// receives from the current link, one call at a time, and call nothing back.
//
// What the peer can make it hold grows only with what actually arrived: a session stores the
// pieces it received and nothing sized by what its first piece announces. Every open session is
// charged the bytes it holds plus its bookkeeping, and the charges together stay within one
// bound. When a piece would pass it, the sessions fed least recently give way, one at a time,
// and the piece's own session last, should the piece not fit even beside no other session;
// a first piece whose session could never complete within the bound is refused.
//
// A gone session leaves its memory for the next ones: the session itself, its entry in the
// table, its pieces' entries and their buffers are kept as spares, a few of each, so that a
// steady stream of fragmented payloads allocates nothing. Spares are not charged: a fixed count
// of each bounds them (a few MiB in all). A kept buffer is charged again once it holds a piece,
// for all the memory it holds, not only for the piece's bytes.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace Torvin {

// One payload being reassembled.
struct FragmentSession {
    std::uint32_t packets = 0;    // number of pieces, from the first piece
    std::uint64_t totalSize = 0;  // size of the whole byte string, from the first piece
    // The pieces received, by index; an empty piece is not stored, so it still counts as missing.
    // A tree rather than a hash table: it holds nothing but its entries, so an emptied session
    // that is kept for reuse holds no memory sized by an earlier payload.
    std::map<std::uint32_t, std::string> pieces;
    std::uint64_t recvSize = 0;  // bytes of the pieces received
    bool binary = false;         // binary flag of the first piece
    std::uint64_t charge = 0;    // what this session counts against the bound
};

}  // namespace Torvin

class DataChannelFragmentReassembler {
public:
    // The largest byte string that may be announced: the largest message protobuf can encode,
    // so every payload this module sends and every serialised ClientInput of the server fits.
    static constexpr std::uint64_t kMaxTotalSize = 0x7FFFFFFF;
    // What an open session costs beside its pieces (the session, its entries in the table and
    // in the idle order, the allocator's headers), and what each stored piece costs beside its
    // bytes (its entry in the session's pieces and its buffer's header). Both round up.
    static constexpr std::uint64_t kSessionBookkeeping = 256;
    static constexpr std::uint64_t kPieceBookkeeping = 96;
    // What the open sessions may hold together: one largest payload, with 1 GiB beside it for
    // the server's other payloads in flight (sixteen of 64 MiB, say). A server whose payloads in
    // flight hold less than that never sees one dropped, and a peer must send 3 GiB of pieces to
    // make the module hold 3 GiB.
    static constexpr std::uint64_t kMaxHeldBytes = (kMaxTotalSize + 1) + (1ull << 30);

    // `maxHeldBytes` is the bound on the open sessions' charges; the client keeps the default.
    explicit DataChannelFragmentReassembler(std::uint64_t maxHeldBytes = kMaxHeldBytes);

    // Stores one piece. True when it completed a payload: `payload` and `payloadBinary` are then
    // set (a ClientInput holding an AppDataChannelMessage is unwrapped) and the session is gone;
    // the payload is written into `payload`'s own buffer, so a caller that hands in a kept one
    // receives without allocating. False otherwise, with both outputs untouched. `isLast` is only
    // logged. The piece's bytes are kept by moving `data`, so a caller that hands it over by move
    // spends no copy on them.
    bool FeedCommon(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                    std::uint64_t totalSize, std::string data, bool isLast, bool binary,
                    std::string& payload, bool& payloadBinary);

    // Drops every open session: their pieces came over a connection that has closed, and the
    // server's next connection starts its sessions afresh, possibly under the same ids.
    void DropOpenSessions();

    // The buffer of a piece of a session that has gone, its memory kept, or an empty one: the
    // caller receives the next piece into it, so that a stream of pieces does not allocate.
    // Whatever it is filled with is charged for its whole capacity once stored.
    std::string TakePieceBuffer();

    std::size_t OpenSessionCount() const { return m_bySid.size(); }
    // The open sessions' charges together, at most the bound given at construction.
    std::uint64_t OpenSessionBytes() const { return m_heldBytes; }

    // What a session of `packets` pieces and `totalSize` bytes is charged once it is whole.
    static std::uint64_t CompleteCharge(std::uint32_t packets, std::uint64_t totalSize) {
        return kSessionBookkeeping + totalSize + packets * kPieceBookkeeping;
    }

private:
    struct OpenSession {
        std::uint32_t sid = 0;
        Torvin::FragmentSession session;
    };
    // Open sessions, the one fed last first, so that the one idle longest is at the back.
    using IdleOrder = std::list<OpenSession>;
    using SessionTable = std::unordered_map<std::uint32_t, IdleOrder::iterator>;
    using Pieces = decltype(Torvin::FragmentSession::pieces);

    IdleOrder::iterator Open(std::uint32_t sid, std::uint32_t packets, std::uint64_t totalSize,
                             bool binary);
    // Drops the sessions idle longest, other than `fed`, until `charge` more bytes fit the bound.
    void MakeRoom(std::uint64_t charge, std::uint32_t fedSid, IdleOrder::const_iterator fed);
    void DropForRoom(IdleOrder::iterator entry, std::uint32_t fedSid);
    void Charge(Torvin::FragmentSession& session, std::uint64_t bytes);
    // Stores `data` at `at` (the first piece after `pid`), in a spare entry when there is one.
    void Store(Pieces& pieces, Pieces::iterator at, std::uint32_t pid, std::string&& data);
    // Joins the pieces, all of them stored, into `joined`, giving up each piece's buffer once
    // copied, so that the bytes are held twice only piece by piece.
    void JoinPieces(Torvin::FragmentSession& session, std::string& joined);
    // Keeps `buffer`'s memory for a later piece when there is room for it, else frees it; either
    // way `buffer` is left empty.
    void KeepBuffer(std::string& buffer);
    // Ends the session, keeping what it leaves as spares where there is room.
    void Erase(IdleOrder::iterator entry);

    const std::uint64_t m_maxHeldBytes;
    IdleOrder m_byIdle;
    SessionTable m_bySid;
    std::uint64_t m_heldBytes = 0;

    // Spares, for the next sessions and pieces. The sessions are emptied, the buffers' sizes 0.
    IdleOrder m_spareSessions;
    std::vector<SessionTable::node_type> m_spareTableEntries;
    std::vector<Pieces::node_type> m_spareEntries;
    std::vector<std::string> m_spareBuffers;
};

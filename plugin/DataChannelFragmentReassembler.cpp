#include "DataChannelFragmentReassembler.h"

#include "AppInputSchema.pb.h"
#include "TorvinLog.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <utility>

namespace {

using Pieces = decltype(Torvin::FragmentSession::pieces);

// Spares kept for the next sessions: a few sessions with their entries in the table, and the
// entries and buffers of pieces enough for one payload of 2 MiB in the server's 65535-byte
// pieces; a buffer kept holds at most 128 KiB, so the buffers hold at most 4 MiB together.
constexpr std::size_t kMaxSpareSessions = 8;
constexpr std::size_t kMaxSparePieces = 32;
constexpr std::size_t kMaxSpareBufferBytes = 128 * 1024;

// True when the byte string has allocated a buffer: its bytes no longer fit inside it.
bool HasBuffer(const std::string& bytes) {
    static const std::size_t inlineCapacity = std::string().capacity();
    return bytes.capacity() > inlineCapacity;
}

// What a byte string holds: the buffer it allocated, whatever part of it its bytes fill.
std::uint64_t HeldBytes(const std::string& bytes) {
    return HasBuffer(bytes) ? bytes.capacity() : bytes.size();
}

// The pieces, all of them stored, read in index order as one byte string, so that they can be
// parsed without being joined first.
class PieceStream final : public google::protobuf::io::ZeroCopyInputStream {
public:
    explicit PieceStream(const Pieces& pieces) : m_piece(pieces.begin()), m_end(pieces.end()) {}

    bool Next(const void** data, int* size) override {
        for (; m_piece != m_end; ++m_piece, m_offset = 0) {
            const std::string& piece = m_piece->second;
            if (m_offset < piece.size()) {
                *data = piece.data() + m_offset;
                *size = static_cast<int>(piece.size() - m_offset);
                m_read += piece.size() - m_offset;
                m_offset = piece.size();
                return true;
            }
        }
        return false;
    }
    void BackUp(int count) override {
        m_offset -= static_cast<std::size_t>(count);
        m_read -= static_cast<std::size_t>(count);
    }
    bool Skip(int count) override {
        const void* data = nullptr;
        int size = 0;
        while (count > 0 && Next(&data, &size)) {
            const int taken = std::min(count, size);
            BackUp(size - taken);
            count -= taken;
        }
        return count == 0;
    }
    std::int64_t ByteCount() const override { return static_cast<std::int64_t>(m_read); }

private:
    Pieces::const_iterator m_piece;  // the piece being read
    const Pieces::const_iterator m_end;
    std::size_t m_offset = 0;  // bytes of it handed out
    std::size_t m_read = 0;
};

// The plain shape the server sends: a ClientInput made of its client_dc_msg alone, that message
// made of an optional type and then its data, every length written exactly. True, with the data
// copied once into `data` (its buffer kept) and `binary` set, when the pieces have that shape;
// false, with `data` unspecified, for anything else, which the full parser then reads. True
// gives what the full parser gives.
bool UnwrapPlainClientInput(const Torvin::FragmentSession& session, std::string& data,
                            bool& binary) {
    using google::protobuf::internal::WireFormatLite;
    using Message = Quintaris::AppDataChannelMessage;
    const auto tag = [](int field, WireFormatLite::WireType type) {
        return WireFormatLite::MakeTag(field, type);
    };
    PieceStream stream(session.pieces);
    google::protobuf::io::CodedInputStream input(&stream);
    const auto remaining = [&](std::uint64_t end) {
        return end - static_cast<std::uint64_t>(input.CurrentPosition());
    };
    std::uint64_t outerSize = 0;
    if (input.ReadTag() != tag(Quintaris::ClientInput::kClientDcMsgFieldNumber,
                               WireFormatLite::WIRETYPE_LENGTH_DELIMITED) ||
        !input.ReadVarint64(&outerSize) || outerSize != remaining(session.totalSize)) {
        return false;
    }
    std::uint32_t fieldTag = input.ReadTag();
    std::uint64_t type = 0;
    if (fieldTag == tag(Message::kTypeFieldNumber, WireFormatLite::WIRETYPE_VARINT)) {
        if (!input.ReadVarint64(&type)) {
            return false;
        }
        fieldTag = input.ReadTag();
    }
    std::uint64_t dataSize = 0;
    if (fieldTag != tag(Message::kDataFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED) ||
        !input.ReadVarint64(&dataSize) || dataSize != remaining(session.totalSize)) {
        return false;
    }
    data.resize(static_cast<std::size_t>(dataSize));
    if (!input.ReadRaw(data.data(), static_cast<int>(dataSize))) {
        return false;
    }
    // An enum field keeps the low 32 bits of its varint, as the generated parser does.
    binary = static_cast<std::int32_t>(type) == Quintaris::BIN;
    return true;
}

// True, with `data` and `binary` taken from it, when the session's pieces form a ClientInput
// holding an AppDataChannelMessage.
bool UnwrapClientInput(const Torvin::FragmentSession& session, std::string& data, bool& binary) {
    if (session.totalSize > static_cast<std::uint64_t>(INT_MAX)) {
        return false;
    }
    if (UnwrapPlainClientInput(session, data, binary)) {
        return true;
    }
    Quintaris::ClientInput input;
    PieceStream stream(session.pieces);
    if (!input.ParseFromZeroCopyStream(&stream) ||
        input.input_case() != Quintaris::ClientInput::kClientDcMsg) {
        return false;
    }
    Quintaris::AppDataChannelMessage* message = input.mutable_client_dc_msg();
    binary = message->type() == Quintaris::BIN;
    data = std::move(*message->mutable_data());
    return true;
}

}  // namespace

// The bookkeeping constants must cover what the containers allocate per session and per piece.
static_assert(sizeof(std::pair<const std::uint32_t, Torvin::FragmentSession>) + 4 * sizeof(void*) +
                      64 <=
                  DataChannelFragmentReassembler::kSessionBookkeeping,
              "kSessionBookkeeping no longer covers an open session");
// A tree entry: its colour and three links beside the piece, and the allocator's header.
static_assert(sizeof(Pieces::value_type) + 4 * sizeof(void*) + 16 <=
                  DataChannelFragmentReassembler::kPieceBookkeeping,
              "kPieceBookkeeping no longer covers a stored piece");

DataChannelFragmentReassembler::DataChannelFragmentReassembler(std::uint64_t maxHeldBytes)
    : m_maxHeldBytes(maxHeldBytes) {
    m_spareTableEntries.reserve(kMaxSpareSessions);
    m_spareEntries.reserve(kMaxSparePieces);
    m_spareBuffers.reserve(kMaxSparePieces);
}

bool DataChannelFragmentReassembler::FeedCommon(std::uint32_t sid, std::uint32_t pid,
                                                std::uint32_t packets, std::uint64_t totalSize,
                                                std::string data, bool isLast, bool binary,
                                                std::string& payload, bool& payloadBinary) {
    if (packets == 0) {
        return false;
    }
    IdleOrder::iterator entry;
    const auto found = m_bySid.find(sid);
    if (found == m_bySid.end()) {
        // Every piece carries at least one byte, so more pieces than bytes can never complete;
        // nor can a session that would pass the bound on its own once whole.
        if (packets > totalSize || totalSize > kMaxTotalSize ||
            CompleteCharge(packets, totalSize) > m_maxHeldBytes) {
            TORVIN_LOG_WARN(
                "FragReasm refuse session sid={} packets={} total_size={} max_total_size={}", sid,
                packets, totalSize, kMaxTotalSize);
            return false;
        }
        MakeRoom(kSessionBookkeeping, sid, m_byIdle.cend());
        entry = Open(sid, packets, totalSize, binary);
        TORVIN_LOG_DEBUG(
            "FragReasm start sid={} packets={} total_size={} fromClientInput={} first_pid={} "
            "slice={} is_last={} recv_size=0",
            sid, packets, totalSize, false, pid, data.size(), isLast);
    } else {
        entry = found->second;
        m_byIdle.splice(m_byIdle.begin(), m_byIdle, entry);
    }
    Torvin::FragmentSession& session = entry->session;

    if (pid >= session.packets) {
        TORVIN_LOG_WARN("FragReasm invalid pid sid={} pid={} expected_packets={}", sid, pid,
                        session.packets);
        return false;
    }
    const Pieces::iterator at = session.pieces.lower_bound(pid);
    if (at != session.pieces.end() && at->first == pid) {
        TORVIN_LOG_DEBUG("FragReasm duplicate piece sid={} pid={} ignored", sid, pid);
    } else {
        session.recvSize += data.size();
        TORVIN_LOG_DEBUG("FragReasm piece sid={} pid={}/{} slice={} recv_size={}/{} last_flag={}",
                         sid, pid, session.packets, data.size(), session.recvSize,
                         session.totalSize, isLast);
        if (session.recvSize > session.totalSize) {
            // Checked before the bytes are stored: they would be dropped with the session anyway.
            TORVIN_LOG_ERROR("FragReasm overflow sid={} recv_size={} total_size={} drop_session",
                             sid, session.recvSize, session.totalSize);
            Erase(entry);
            return false;
        }
        if (!data.empty()) {
            const std::uint64_t charge = HeldBytes(data) + kPieceBookkeeping;
            MakeRoom(charge, sid, entry);
            if (m_heldBytes + charge > m_maxHeldBytes) {
                // Charged for their buffers, pieces kept in buffers much larger than themselves
                // can make a session pass the bound on its own.
                DropForRoom(entry, sid);
                return false;
            }
            Store(session.pieces, at, pid, std::move(data));
            Charge(session, charge);
        }
    }

    if (session.recvSize < session.totalSize || session.pieces.size() < session.packets) {
        return false;
    }

    // Every index below `packets` now holds bytes: the pieces are exactly 0 to packets - 1.
    const std::uint32_t sessionPackets = session.packets;
    const std::uint64_t sessionTotal = session.totalSize;
    const bool sessionBinary = session.binary;
    // The payload is written straight into the caller's buffer, which it may have kept.
    bool unwrappedBinary = false;
    if (UnwrapClientInput(session, payload, unwrappedBinary)) {
        Erase(entry);
        TORVIN_LOG_INFO(
            "FragReasm complete(ClientInput.ClientDcMsg) sid={} serialized_size={} "
            "payload_size={} packets={} binary={} fromClientInput={}",
            sid, sessionTotal, payload.size(), sessionPackets, unwrappedBinary, false);
        payloadBinary = unwrappedBinary;
    } else {
        JoinPieces(session, payload);
        Erase(entry);
        TORVIN_LOG_INFO(
            "FragReasm complete(raw) sid={} size={} packets={} binary={} "
            "parsed_client_dc_msg=false fromClientInput={}",
            sid, sessionTotal, sessionPackets, sessionBinary, false);
        payloadBinary = sessionBinary;
    }
    return true;
}

void DataChannelFragmentReassembler::DropOpenSessions() {
    if (m_bySid.empty()) {
        return;
    }
    TORVIN_LOG_WARN("FragReasm connection closed, drop open_sessions={} open_bytes={}",
                    m_bySid.size(), m_heldBytes);
    while (!m_byIdle.empty()) {
        Erase(m_byIdle.begin());
    }
}

DataChannelFragmentReassembler::IdleOrder::iterator DataChannelFragmentReassembler::Open(
    std::uint32_t sid, std::uint32_t packets, std::uint64_t totalSize, bool binary) {
    if (m_spareSessions.empty()) {
        m_byIdle.emplace_front();
    } else {
        m_byIdle.splice(m_byIdle.begin(), m_spareSessions, m_spareSessions.begin());
    }
    const IdleOrder::iterator entry = m_byIdle.begin();
    entry->sid = sid;
    Torvin::FragmentSession& session = entry->session;
    session = Torvin::FragmentSession{};
    session.packets = packets;
    session.totalSize = totalSize;
    session.binary = binary;
    Charge(session, kSessionBookkeeping);
    if (m_spareTableEntries.empty()) {
        m_bySid.emplace(sid, entry);
    } else {
        SessionTable::node_type tableEntry = std::move(m_spareTableEntries.back());
        m_spareTableEntries.pop_back();
        tableEntry.key() = sid;
        tableEntry.mapped() = entry;
        m_bySid.insert(std::move(tableEntry));
    }
    return entry;
}

void DataChannelFragmentReassembler::MakeRoom(std::uint64_t charge, std::uint32_t fedSid,
                                              IdleOrder::const_iterator fed) {
    while (m_heldBytes + charge > m_maxHeldBytes && !m_byIdle.empty() &&
           std::prev(m_byIdle.end()) != fed) {
        DropForRoom(std::prev(m_byIdle.end()), fedSid);
    }
}

void DataChannelFragmentReassembler::DropForRoom(IdleOrder::iterator entry, std::uint32_t fedSid) {
    TORVIN_LOG_ERROR(
        "FragReasm limit sid={} recv_size={} total_size={} open_sessions={} open_bytes={} "
        "fed_sid={} drop_idle_session",
        entry->sid, entry->session.recvSize, entry->session.totalSize, m_bySid.size(), m_heldBytes,
        fedSid);
    Erase(entry);
}

void DataChannelFragmentReassembler::Charge(Torvin::FragmentSession& session, std::uint64_t bytes) {
    session.charge += bytes;
    m_heldBytes += bytes;
}

void DataChannelFragmentReassembler::Store(Pieces& pieces, Pieces::iterator at, std::uint32_t pid,
                                           std::string&& data) {
    if (m_spareEntries.empty()) {
        pieces.emplace_hint(at, pid, std::move(data));
        return;
    }
    Pieces::node_type entry = std::move(m_spareEntries.back());
    m_spareEntries.pop_back();
    entry.key() = pid;
    entry.mapped() = std::move(data);
    pieces.insert(at, std::move(entry));
}

void DataChannelFragmentReassembler::JoinPieces(Torvin::FragmentSession& session,
                                                std::string& joined) {
    joined.clear();
    joined.reserve(session.totalSize);
    for (auto& [pid, piece] : session.pieces) {
        joined.append(piece);
        KeepBuffer(piece);
    }
}

std::string DataChannelFragmentReassembler::TakePieceBuffer() {
    if (m_spareBuffers.empty()) {
        return {};
    }
    std::string buffer = std::move(m_spareBuffers.back());
    m_spareBuffers.pop_back();
    return buffer;
}

void DataChannelFragmentReassembler::KeepBuffer(std::string& buffer) {
    if (HasBuffer(buffer) && buffer.capacity() <= kMaxSpareBufferBytes &&
        m_spareBuffers.size() < kMaxSparePieces) {
        buffer.clear();
        m_spareBuffers.push_back(std::move(buffer));
    }
    std::string().swap(buffer);
}

void DataChannelFragmentReassembler::Erase(IdleOrder::iterator entry) {
    Torvin::FragmentSession& session = entry->session;
    m_heldBytes -= session.charge;
    Pieces& pieces = session.pieces;
    for (auto& [pid, piece] : pieces) {
        KeepBuffer(piece);
    }
    while (!pieces.empty() && m_spareEntries.size() < kMaxSparePieces) {
        m_spareEntries.push_back(pieces.extract(pieces.begin()));
    }
    pieces.clear();
    SessionTable::node_type tableEntry = m_bySid.extract(entry->sid);
    if (m_spareTableEntries.size() < kMaxSpareSessions) {
        m_spareTableEntries.push_back(std::move(tableEntry));
    }
    if (m_spareSessions.size() < kMaxSpareSessions) {
        m_spareSessions.splice(m_spareSessions.begin(), m_byIdle, entry);
    } else {
        m_byIdle.erase(entry);
    }
}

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

using Pieces = std::unordered_map<std::uint32_t, std::string>;

// Piece buffers kept for the next pieces: enough for one payload of 2 MiB in the server's
// 65535-byte pieces, at most 4 MiB together.
constexpr std::size_t kMaxSpareBuffers = 32;
constexpr std::size_t kMaxSpareBufferBytes = 128 * 1024;

// Joins the pieces 0 to `packets` - 1, all of them stored, releasing each as it is copied so that
// the bytes are held twice only piece by piece.
void JoinPieces(Pieces& pieces, std::uint32_t packets, std::uint64_t totalSize,
                std::string& joined) {
    joined.clear();
    joined.reserve(totalSize);
    for (std::uint32_t pid = 0; pid < packets; ++pid) {
        std::string& piece = pieces.find(pid)->second;
        joined.append(piece);
        std::string().swap(piece);
    }
}

// The pieces 0 to `packets` - 1, all of them stored, read in order as one byte string, so that
// they can be parsed without being joined first.
class PieceStream final : public google::protobuf::io::ZeroCopyInputStream {
public:
    PieceStream(const Pieces& pieces, std::uint32_t packets)
        : m_pieces(pieces), m_packets(packets) {}

    bool Next(const void** data, int* size) override {
        while (m_pid < m_packets) {
            const std::string& piece = Current();
            if (m_offset < piece.size()) {
                *data = piece.data() + m_offset;
                *size = static_cast<int>(piece.size() - m_offset);
                m_read += piece.size() - m_offset;
                m_offset = piece.size();
                return true;
            }
            ++m_pid;
            m_current = nullptr;
            m_offset = 0;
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
    const std::string& Current() {
        if (m_current == nullptr) {
            m_current = &m_pieces.find(m_pid)->second;
        }
        return *m_current;
    }

    const Pieces& m_pieces;
    const std::uint32_t m_packets;
    std::uint32_t m_pid = 0;                 // the piece being read
    const std::string* m_current = nullptr;  // its bytes, once looked up
    std::size_t m_offset = 0;                // bytes of it handed out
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
    PieceStream stream(session.pieces, session.packets);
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
    PieceStream stream(session.pieces, session.packets);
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
static_assert(sizeof(Pieces::value_type) + 2 * sizeof(void*) + 32 <=
                  DataChannelFragmentReassembler::kPieceBookkeeping,
              "kPieceBookkeeping no longer covers a stored piece");

DataChannelFragmentReassembler::DataChannelFragmentReassembler(std::uint64_t maxHeldBytes)
    : m_maxHeldBytes(maxHeldBytes) {
    m_spareBuffers.reserve(kMaxSpareBuffers);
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
    if (session.pieces.count(pid) != 0) {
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
            const std::uint64_t charge = data.size() + kPieceBookkeeping;
            MakeRoom(charge, sid, entry);
            session.pieces.emplace(pid, std::move(data));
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
        JoinPieces(session.pieces, sessionPackets, sessionTotal, payload);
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
    m_bySid.clear();
    m_byIdle.clear();
    m_heldBytes = 0;
}

DataChannelFragmentReassembler::IdleOrder::iterator DataChannelFragmentReassembler::Open(
    std::uint32_t sid, std::uint32_t packets, std::uint64_t totalSize, bool binary) {
    m_byIdle.push_front(OpenSession{sid, {}});
    const IdleOrder::iterator entry = m_byIdle.begin();
    Torvin::FragmentSession& session = entry->session;
    session.packets = packets;
    session.totalSize = totalSize;
    session.binary = binary;
    Charge(session, kSessionBookkeeping);
    m_bySid.emplace(sid, entry);
    return entry;
}

void DataChannelFragmentReassembler::MakeRoom(std::uint64_t charge, std::uint32_t fedSid,
                                              IdleOrder::const_iterator fed) {
    // A session that is refused nothing at its first piece fits the bound on its own, so the
    // sessions other than `fed` always make enough room.
    while (m_heldBytes + charge > m_maxHeldBytes && !m_byIdle.empty() &&
           std::prev(m_byIdle.end()) != fed) {
        const IdleOrder::iterator idlest = std::prev(m_byIdle.end());
        TORVIN_LOG_ERROR(
            "FragReasm limit sid={} recv_size={} total_size={} open_sessions={} open_bytes={} "
            "fed_sid={} drop_idle_session",
            idlest->sid, idlest->session.recvSize, idlest->session.totalSize, m_bySid.size(),
            m_heldBytes, fedSid);
        Erase(idlest);
    }
}

void DataChannelFragmentReassembler::Charge(Torvin::FragmentSession& session, std::uint64_t bytes) {
    session.charge += bytes;
    m_heldBytes += bytes;
}

std::string DataChannelFragmentReassembler::TakePieceBuffer() {
    if (m_spareBuffers.empty()) {
        return {};
    }
    std::string buffer = std::move(m_spareBuffers.back());
    m_spareBuffers.pop_back();
    return buffer;
}

void DataChannelFragmentReassembler::Erase(IdleOrder::iterator entry) {
    for (auto& [pid, piece] : entry->session.pieces) {
        if (m_spareBuffers.size() >= kMaxSpareBuffers) {
            break;
        }
        if (piece.capacity() != 0 && piece.capacity() <= kMaxSpareBufferBytes) {
            piece.clear();
            m_spareBuffers.push_back(std::move(piece));
        }
    }
    m_heldBytes -= entry->session.charge;
    m_bySid.erase(entry->sid);
    m_byIdle.erase(entry);
}

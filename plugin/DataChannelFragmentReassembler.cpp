#include "DataChannelFragmentReassembler.h"

#include "AppInputSchema.pb.h"
#include "TorvinLog.h"

#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace {

// What one session counts against the limit of the open sessions: its announced bytes and its
// table of pieces, which is allocated in full when it opens.
std::uint64_t SessionCharge(std::uint32_t packets, std::uint64_t totalSize) {
    return totalSize + static_cast<std::uint64_t>(packets) * sizeof(std::string);
}

// Joins the pieces in order, releasing each as it is copied so that the bytes are held twice
// only piece by piece.
std::string JoinPieces(Torvin::FragmentSession& session) {
    std::string joined;
    joined.reserve(session.totalSize);
    for (std::string& piece : session.pieces) {
        joined.append(piece);
        std::string().swap(piece);
    }
    return joined;
}

// The stored pieces read in order as one byte string, so that they can be parsed without being
// joined first.
class PieceStream final : public google::protobuf::io::ZeroCopyInputStream {
public:
    explicit PieceStream(const std::vector<std::string>& pieces) : m_pieces(pieces) {}

    bool Next(const void** data, int* size) override {
        while (m_index < m_pieces.size()) {
            const std::string& piece = m_pieces[m_index];
            if (m_offset < piece.size()) {
                *data = piece.data() + m_offset;
                *size = static_cast<int>(piece.size() - m_offset);
                m_read += piece.size() - m_offset;
                m_offset = piece.size();
                return true;
            }
            ++m_index;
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
    const std::vector<std::string>& m_pieces;
    std::size_t m_index = 0;   // the piece being read
    std::size_t m_offset = 0;  // bytes of it handed out
    std::size_t m_read = 0;
};

// True, with `data` and `binary` taken from it, when the session's pieces form a ClientInput
// holding an AppDataChannelMessage.
bool UnwrapClientInput(const Torvin::FragmentSession& session, std::string& data, bool& binary) {
    if (session.totalSize > static_cast<std::uint64_t>(INT_MAX)) {
        return false;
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

bool DataChannelFragmentReassembler::FeedCommon(std::uint32_t sid, std::uint32_t pid,
                                                std::uint32_t packets, std::uint64_t totalSize,
                                                std::string data, bool isLast, bool binary,
                                                std::string& payload, bool& payloadBinary) {
    if (packets == 0) {
        return false;
    }
    auto it = m_sessions.find(sid);
    if (it == m_sessions.end()) {
        const std::uint64_t charge = SessionCharge(packets, totalSize);
        // Every piece carries at least one byte, so more pieces than bytes can never complete.
        if (packets > totalSize || totalSize > kMaxTotalSize || charge > kMaxOpenSessionBytes) {
            TORVIN_LOG_WARN(
                "FragReasm refuse session sid={} packets={} total_size={} max_total_size={}", sid,
                packets, totalSize, kMaxTotalSize);
            return false;
        }
        while (m_sessions.size() >= kMaxOpenSessions ||
               m_openBytes + charge > kMaxOpenSessionBytes) {
            const SessionTable::iterator oldest = OldestSession();
            TORVIN_LOG_ERROR(
                "FragReasm limit sid={} recv_size={} total_size={} open_sessions={} "
                "open_bytes={} new_sid={} drop_oldest_session",
                oldest->first, oldest->second.recvSize, oldest->second.totalSize, m_sessions.size(),
                m_openBytes, sid);
            Erase(oldest);
        }
        it = OpenSession(sid, packets, totalSize, binary);
        TORVIN_LOG_DEBUG(
            "FragReasm start sid={} packets={} total_size={} fromClientInput={} first_pid={} "
            "slice={} is_last={} recv_size=0",
            sid, packets, totalSize, false, pid, data.size(), isLast);
    }
    Torvin::FragmentSession& session = it->second;

    if (pid >= session.pieces.size()) {
        TORVIN_LOG_WARN("FragReasm invalid pid sid={} pid={} expected_packets={}", sid, pid,
                        session.packets);
        return false;
    }
    std::string& slot = session.pieces[pid];
    if (!slot.empty()) {
        TORVIN_LOG_DEBUG("FragReasm duplicate piece sid={} pid={} ignored", sid, pid);
    } else {
        session.recvSize += data.size();
        TORVIN_LOG_DEBUG("FragReasm piece sid={} pid={}/{} slice={} recv_size={}/{} last_flag={}",
                         sid, pid, session.packets, data.size(), session.recvSize,
                         session.totalSize, isLast);
        if (session.recvSize > session.totalSize) {
            // Checked before the copy: these bytes would be dropped with the session anyway.
            TORVIN_LOG_ERROR("FragReasm overflow sid={} recv_size={} total_size={} drop_session",
                             sid, session.recvSize, session.totalSize);
            Erase(it);
            return false;
        }
        if (!data.empty()) {
            slot = std::move(data);
            ++session.storedPieces;
        }
    }

    if (session.recvSize < session.totalSize || session.storedPieces < session.packets) {
        return false;
    }

    const std::uint32_t sessionPackets = session.packets;
    const std::uint64_t sessionTotal = session.totalSize;
    const bool sessionBinary = session.binary;
    std::string unwrapped;
    bool unwrappedBinary = false;
    if (UnwrapClientInput(session, unwrapped, unwrappedBinary)) {
        Erase(it);
        TORVIN_LOG_INFO(
            "FragReasm complete(ClientInput.ClientDcMsg) sid={} serialized_size={} "
            "payload_size={} packets={} binary={} fromClientInput={}",
            sid, sessionTotal, unwrapped.size(), sessionPackets, unwrappedBinary, false);
        payload = std::move(unwrapped);
        payloadBinary = unwrappedBinary;
    } else {
        std::string joined = JoinPieces(session);
        Erase(it);
        TORVIN_LOG_INFO(
            "FragReasm complete(raw) sid={} size={} packets={} binary={} "
            "parsed_client_dc_msg=false fromClientInput={}",
            sid, sessionTotal, sessionPackets, sessionBinary, false);
        payload = std::move(joined);
        payloadBinary = sessionBinary;
    }
    return true;
}

void DataChannelFragmentReassembler::DropOpenSessions() {
    if (m_sessions.empty()) {
        return;
    }
    TORVIN_LOG_WARN("FragReasm connection closed, drop open_sessions={} open_bytes={}",
                    m_sessions.size(), m_openBytes);
    m_sessions.clear();
    m_openBytes = 0;
}

DataChannelFragmentReassembler::SessionTable::iterator DataChannelFragmentReassembler::OpenSession(
    std::uint32_t sid, std::uint32_t packets, std::uint64_t totalSize, bool binary) {
    Torvin::FragmentSession session;
    session.packets = packets;
    session.totalSize = totalSize;
    session.pieces.resize(packets);
    session.binary = binary;
    session.opened = m_nextOpened++;
    m_openBytes += SessionCharge(packets, totalSize);
    return m_sessions.emplace(sid, std::move(session)).first;
}

DataChannelFragmentReassembler::SessionTable::iterator
DataChannelFragmentReassembler::OldestSession() {
    return std::min_element(m_sessions.begin(), m_sessions.end(), [](const auto& a, const auto& b) {
        return a.second.opened < b.second.opened;
    });
}

void DataChannelFragmentReassembler::Erase(SessionTable::iterator it) {
    m_openBytes -= SessionCharge(it->second.packets, it->second.totalSize);
    m_sessions.erase(it);
}

// Sequences of received link messages into the fragment reassembler, as the client feeds it: each
// user_data_fragment frame of the input is one piece. Whatever the pieces claim, what the open
// sessions hold grows only with the pieces that arrived (run with -malloc_limit_mb, an
// allocation sized by an announcement is a fault). Every session follows the reassembly rules
// exactly: the first piece's count, size and flag hold, a repeated piece keeps its first copy, a
// session that receives more bytes than announced is dropped, and a session completes at the
// piece that makes its bytes and pieces whole, delivering the pieces joined in index order
// (unwrapped when they form a ClientInput holding an AppDataChannelMessage). No input is large
// enough to reach the module's bound on what the sessions hold, so no session is pushed out
// there; a second reassembler with a bound of a few pieces pushes sessions out all the time and
// must stay within it.

#include "AppInputSchema.pb.h"
#include "DataChannelFragmentReassembler.h"
#include "DataChannelFrame.h"
#include "FuzzSupport.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using Reassembler = DataChannelFragmentReassembler;

constexpr std::uint64_t kSmallBound = 4096;

struct ExpectedSession {
    std::uint32_t packets = 0;
    std::uint64_t totalSize = 0;
    bool binary = false;
    std::map<std::uint32_t, std::string> stored;
    std::uint64_t recvSize = 0;
};

struct Delivery {
    std::string payload;
    bool binary = false;
};

// The result the rules give for one piece, updating the expected sessions.
bool ExpectedFeed(std::map<std::uint32_t, ExpectedSession>& sessions,
                  const Quintaris::user_data_fragment& piece, Delivery& delivery) {
    if (piece.packets() == 0) {
        return false;
    }
    auto it = sessions.find(piece.sid());
    if (it == sessions.end()) {
        if (piece.packets() > piece.total_size() ||
            piece.total_size() > Reassembler::kMaxTotalSize ||
            Reassembler::CompleteCharge(piece.packets(), piece.total_size()) >
                Reassembler::kMaxHeldBytes) {
            return false;
        }
        ExpectedSession opened;
        opened.packets = piece.packets();
        opened.totalSize = piece.total_size();
        opened.binary = piece.binary();
        it = sessions.emplace(piece.sid(), opened).first;
    }
    ExpectedSession& session = it->second;
    if (piece.pid() >= session.packets || session.stored.count(piece.pid()) != 0) {
        return false;
    }
    session.recvSize += piece.data().size();
    if (session.recvSize > session.totalSize) {
        sessions.erase(it);
        return false;
    }
    if (!piece.data().empty()) {
        session.stored[piece.pid()] = piece.data();
    }
    if (session.recvSize < session.totalSize || session.stored.size() < session.packets) {
        return false;
    }
    std::string joined;
    for (const auto& stored : session.stored) {
        joined += stored.second;
    }
    delivery = {joined, session.binary};
    Quintaris::ClientInput input;
    if (joined.size() <= INT_MAX &&
        input.ParseFromArray(joined.data(), static_cast<int>(joined.size())) &&
        input.input_case() == Quintaris::ClientInput::kClientDcMsg) {
        delivery = {input.client_dc_msg().data(), input.client_dc_msg().type() == Quintaris::BIN};
    }
    sessions.erase(it);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TorvinFuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Quintaris::user_data_fragment> pieces;
    for (const std::string& link : TorvinFuzz::SplitLinkMessages(data, size)) {
        Quintaris::datachannel message;
        if (Torvin::ReadDataChannelFrame(link.data(), link.size(), message) &&
            message.payload_case() == Quintaris::datachannel::kUserDataFragment) {
            pieces.push_back(message.user_data_fragment());
        }
    }

    Reassembler reassembler;
    Reassembler crowded(kSmallBound);
    std::map<std::uint32_t, ExpectedSession> expected;
    std::uint64_t arrived = 0;
    for (const auto& piece : pieces) {
        arrived += piece.data().size() + Reassembler::kPieceBookkeeping;
        std::string payload = "untouched";
        bool binary = true;
        const bool completed =
            reassembler.FeedCommon(piece.sid(), piece.pid(), piece.packets(), piece.total_size(),
                                   piece.data(), piece.is_last(), piece.binary(), payload, binary);
        FUZZ_CHECK(reassembler.OpenSessionBytes() <=
                   arrived + reassembler.OpenSessionCount() * Reassembler::kSessionBookkeeping);
        if (!completed) {
            FUZZ_CHECK(payload == "untouched" && binary);
        }
        std::string crowdedPayload;
        bool crowdedBinary = false;
        crowded.FeedCommon(piece.sid(), piece.pid(), piece.packets(), piece.total_size(),
                           piece.data(), piece.is_last(), piece.binary(), crowdedPayload,
                           crowdedBinary);
        FUZZ_CHECK(crowded.OpenSessionBytes() <= kSmallBound);

        Delivery delivery;
        FUZZ_CHECK(completed == ExpectedFeed(expected, piece, delivery));
        FUZZ_CHECK(reassembler.OpenSessionCount() == expected.size());
        if (completed) {
            FUZZ_CHECK(payload == delivery.payload);
            FUZZ_CHECK(binary == delivery.binary);
        }
    }
    return 0;
}

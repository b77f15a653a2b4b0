// Application envelopes from the bytes up. A ClientInput or AppNotification that parses writes
// back to bytes that parse and write the same again. Taken as an outbound payload, the bytes go
// through the fragment sender and back through the reassembler: every piece is a sound frame,
// the pieces join to the sender's envelope (the payload itself when it already is an
// AppNotification holding an AppDataChannelMessage, with that message's binary flag), and the
// reassembler unwraps a ClientInput holding an AppDataChannelMessage and nothing else.

#include "AppInputSchema.pb.h"
#include "DataChannelFragmentHelper.h"
#include "DataChannelFragmentReassembler.h"
#include "DataChannelFrame.h"
#include "FuzzSupport.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

template <typename Envelope>
void CheckStableEncoding(const std::string& bytes) {
    Envelope envelope;
    if (!envelope.ParseFromString(bytes)) {
        return;
    }
    std::string written;
    FUZZ_CHECK(envelope.SerializeToString(&written));
    Envelope again;
    FUZZ_CHECK(again.ParseFromString(written));
    std::string rewritten;
    FUZZ_CHECK(again.SerializeToString(&rewritten));
    FUZZ_CHECK(rewritten == written);
}

// The envelope the sender must cut for `payload`, and its binary flag.
std::string ExpectedEnvelope(const std::string& payload, bool& binary) {
    Quintaris::AppNotification notification;
    if (notification.ParseFromString(payload) &&
        notification.notification_case() == Quintaris::AppNotification::kAppDcMsg) {
        binary = notification.app_dc_msg().type() == Quintaris::BIN;
        return payload;
    }
    Quintaris::AppNotification wrapped;
    wrapped.mutable_app_dc_msg()->set_type(binary ? Quintaris::BIN : Quintaris::STRING);
    wrapped.mutable_app_dc_msg()->set_data(payload);
    return wrapped.SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TorvinFuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload(reinterpret_cast<const char*>(data), size);
    CheckStableEncoding<Quintaris::ClientInput>(payload);
    CheckStableEncoding<Quintaris::AppNotification>(payload);
    if (payload.empty()) {
        return 0;
    }

    // Piece size and flag from the input, so that every size from one byte up is tried.
    const std::size_t chunk = 1 + (size * 7919) % 700;
    bool binary = (size & 1) != 0;
    std::vector<std::string> frames;
    const auto sent = Torvin::DataChannelFragmentHelper::BuildAndSendFragments(
        payload.data(), payload.size(), binary, chunk,
        [&frames](const char* frame, std::size_t length) {
            frames.emplace_back(frame, length);
            return static_cast<int>(length);
        },
        [] { return 9u; });
    FUZZ_CHECK(sent == payload.size());

    const std::string envelope = ExpectedEnvelope(payload, binary);
    FUZZ_CHECK(frames.size() == (envelope.size() + chunk - 1) / chunk);
    DataChannelFragmentReassembler reassembler;
    std::string joined;
    bool joinedBinary = false;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Quintaris::datachannel message;
        FUZZ_CHECK(Torvin::ReadDataChannelFrame(frames[i].data(), frames[i].size(), message));
        FUZZ_CHECK(message.has_user_data_fragment());
        const auto& piece = message.user_data_fragment();
        FUZZ_CHECK(piece.sid() == 9 && piece.pid() == i && piece.packets() == frames.size());
        FUZZ_CHECK(piece.total_size() == envelope.size() && piece.binary() == binary);
        FUZZ_CHECK(piece.is_last() == (i + 1 == frames.size()));
        FUZZ_CHECK(piece.data() == envelope.substr(i * chunk, chunk));
        const bool completed = reassembler.FeedCommon(
            piece.sid(), piece.pid(), piece.packets(), piece.total_size(), piece.data(),
            piece.is_last(), piece.binary(), joined, joinedBinary);
        FUZZ_CHECK(completed == piece.is_last());
    }

    Quintaris::ClientInput input;
    if (input.ParseFromString(envelope) &&
        input.input_case() == Quintaris::ClientInput::kClientDcMsg) {
        FUZZ_CHECK(joined == input.client_dc_msg().data());
        FUZZ_CHECK(joinedBinary == (input.client_dc_msg().type() == Quintaris::BIN));
    } else {
        FUZZ_CHECK(joined == envelope);
        FUZZ_CHECK(joinedBinary == binary);
    }
    return 0;
}

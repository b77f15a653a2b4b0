#include "BenchFrames.h"

#include "AppInputSchema.pb.h"
#include "DataChannelSchema.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace Torvin::Bench {

namespace {

constexpr std::size_t kIpcPiece = 65535;
constexpr std::size_t kIpcThreshold = 65536;
constexpr std::size_t kWebSocketPiece = 16384;

std::size_t PieceSize(Link link) {
    return link == Link::Ipc ? kIpcPiece : kWebSocketPiece;
}

std::size_t HostThreshold(Link link) {
    return link == Link::Ipc ? kIpcThreshold : kWebSocketPiece;
}

// The serialised size of an envelope whose member `field` is a BIN AppDataChannelMessage.
std::size_t EnvelopeSize(std::size_t size, int field) {
    using google::protobuf::internal::WireFormatLite;
    using google::protobuf::io::CodedOutputStream;
    // type (field 1, one byte of value) and the tag of data (field 2).
    const std::size_t message = 2 + 1 + CodedOutputStream::VarintSize64(size) + size;
    return WireFormatLite::TagSize(field, WireFormatLite::TYPE_MESSAGE) +
           CodedOutputStream::VarintSize64(message) + message;
}

std::size_t PieceCount(std::size_t envelope, std::size_t piece) {
    return (envelope + piece - 1) / piece;
}

std::string Frame(const Quintaris::datachannel& message) {
    return std::string(1, '\x02') + message.SerializeAsString();
}

std::vector<std::string> UserDataFrame(const std::string& payload) {
    Quintaris::datachannel message;
    message.mutable_user_data()->set_data(payload);
    message.mutable_user_data()->set_binary(true);
    return {Frame(message)};
}

constexpr std::uint32_t kSteadySessionId = 1u << 20;

std::vector<std::string> Pieces(const std::string& envelope, std::size_t piece) {
    const std::size_t packets = PieceCount(envelope.size(), piece);
    std::vector<std::string> frames;
    for (std::size_t pid = 0; pid < packets; ++pid) {
        Quintaris::datachannel message;
        Quintaris::user_data_fragment* fragment = message.mutable_user_data_fragment();
        // One session at a time, so every payload may reuse the id. Its size is that of the
        // module's ids in a steady window (they count payloads, so past 16383 within the warm-up:
        // three bytes), so that each piece is as long as the module's: nanomsg holds a message
        // under 32 bytes without an allocation, and a tail piece one byte shorter than the
        // module's would count as an allocation the module makes and raw does not.
        fragment->set_sid(kSteadySessionId);
        fragment->set_pid(static_cast<std::uint32_t>(pid));
        fragment->set_packets(static_cast<std::uint32_t>(packets));
        fragment->set_total_size(envelope.size());
        fragment->set_data(envelope.substr(pid * piece, piece));
        fragment->set_is_last(pid + 1 == packets);
        fragment->set_binary(true);
        frames.push_back(Frame(message));
    }
    return frames;
}

}  // namespace

std::vector<std::string> HostFrames(const std::string& payload, Link link, bool fragment) {
    if (!fragment || payload.size() < HostThreshold(link)) {
        return UserDataFrame(payload);
    }
    Quintaris::AppNotification notification;
    notification.mutable_app_dc_msg()->set_type(Quintaris::BIN);
    notification.mutable_app_dc_msg()->set_data(payload);
    return Pieces(notification.SerializeAsString(), PieceSize(link));
}

std::vector<std::string> ServerFrames(const std::string& payload, bool fragment) {
    if (!fragment || payload.size() < kFragmentThreshold) {
        return UserDataFrame(payload);
    }
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(Quintaris::BIN);
    input.mutable_client_dc_msg()->set_data(payload);
    return Pieces(input.SerializeAsString(), kFragmentPiece);
}

std::size_t HostFrameCount(std::size_t size, Link link, bool fragment) {
    if (!fragment || size < HostThreshold(link)) {
        return 1;
    }
    return PieceCount(EnvelopeSize(size, Quintaris::AppNotification::kAppDcMsgFieldNumber),
                      PieceSize(link));
}

std::size_t ServerFrameCount(std::size_t size, bool fragment) {
    if (!fragment || size < kFragmentThreshold) {
        return 1;
    }
    return PieceCount(EnvelopeSize(size, Quintaris::ClientInput::kClientDcMsgFieldNumber),
                      kFragmentPiece);
}

}  // namespace Torvin::Bench

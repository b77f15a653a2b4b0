// Writes the seed corpus of the fuzz targets: real frames as the module and the streaming server
// exchange them, single or as sequences, and real application envelopes.
//   torvin-fuzz-seeds <corpus directory>    writes <directory>/<target>/<seed name>

#include "AppInputSchema.pb.h"
#include "DataChannelFragmentHelper.h"
#include "DataChannelFrame.h"
#include "FuzzSupport.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Quintaris::datachannel;
using Seeds = std::vector<std::pair<std::string, std::string>>;

// WriteDataChannelFrame puts the 0x02 type byte in front of the serialized message, so the result
// is a complete link message. Appending another frame's members to it means cutting off that
// frame's first byte.
std::string Frame(const datachannel& message) {
    std::string frame;
    Torvin::WriteDataChannelFrame(message, frame);
    return frame;
}

std::string ServerHandshake(std::uint32_t flags) {
    datachannel message;
    message.mutable_server_handshake()->set_capability_flags(flags);
    return Frame(message);
}

// The router id is set even when `router` is false, so the flag and the id can be varied
// independently.
std::string UserData(const std::string& data, bool binary, bool router, std::uint32_t id) {
    datachannel message;
    auto* userData = message.mutable_user_data();
    userData->set_data(data);
    userData->set_binary(binary);
    userData->set_has_router(router);
    userData->set_router(id);
    return Frame(message);
}

std::string AudioUrl(std::uint32_t id, const std::string& url, const std::string& nlg) {
    datachannel message;
    auto* packet = message.mutable_audio_url_packet();
    packet->set_audio_id(id);
    packet->set_online_url(url);
    packet->set_nlg(nlg);
    return Frame(message);
}

// The last flag and the stream flag are independent, so a sequence can leave a result unfinished
// or send slices after its last one.
std::string AudioSlice(std::uint32_t id, std::uint32_t index, const std::string& data, bool last,
                       bool stream) {
    datachannel message;
    auto* packet = message.mutable_audio_slice_packet();
    packet->set_audio_id(id);
    packet->set_slice_index(index);
    packet->set_nlg("nlg");
    packet->set_param_a(16000);
    packet->set_param_b(1);
    packet->set_is_last(last);
    packet->set_data(data);
    packet->set_stream_mode(stream);
    return Frame(message);
}

// This is an envelope, not a link message: it has no type byte and must be cut by Pieces before it
// can travel. Once joined, the reassembler delivers the inner data, and the flag then comes from
// the envelope's type instead of from the pieces.
std::string ClientInputMessage(const std::string& data, bool binary) {
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(binary ? Quintaris::BIN : Quintaris::STRING);
    input.mutable_client_dc_msg()->set_data(data);
    return input.SerializeAsString();
}

// The pieces the streaming server sends for `whole`, in order.
std::vector<std::string> Pieces(const std::string& whole, std::uint32_t sid, std::size_t chunk,
                                bool binary) {
    std::vector<std::string> pieces;
    // Rounds up so that a remainder gets its own piece: 30 bytes in chunks of 10 give 3, 31 would
    // give 4. `chunk` must be above 0. An empty `whole` yields no pieces, so a caller that takes
    // element 0 must pass some bytes.
    const std::uint32_t packets = static_cast<std::uint32_t>((whole.size() + chunk - 1) / chunk);
    for (std::uint32_t pid = 0; pid < packets; ++pid) {
        const std::string slice = whole.substr(pid * chunk, chunk);
        // Each piece repeats the count, size and flag of the whole, because whichever piece
        // arrives first opens the session with them.
        pieces.push_back(Torvin::DataChannelFragmentHelper::BuildFragmentPacket(
            sid, pid, packets, whole.size(), slice, pid + 1 == packets, binary));
    }
    return pieces;
}

// Unlike Pieces, nothing here is derived from a whole: count and total are whatever the caller
// claims, so pieces can contradict each other or their data. The last flag still follows from
// `pid`, and the piece is marked binary.
std::string Piece(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets, std::uint64_t total,
                  const std::string& data) {
    return Torvin::DataChannelFragmentHelper::BuildFragmentPacket(sid, pid, packets, total, data,
                                                                  pid + 1 == packets, true);
}

Seeds SingleFrames() {
    datachannel handshake;
    handshake.mutable_client_handshake()->set_version("3.2.39.0");
    datachannel disconnected;
    // The mutable_ call alone selects the member, so an otherwise empty submessage is still
    // written and recognised.
    disconnected.mutable_active_disconnected();
    datachannel proxy;
    proxy.mutable_client_aivoice_proxy()->set_data("proxy");
    datachannel result;
    result.mutable_aivoice_parse_result_toclient()->set_data("result");
    // Taking element 0 of a split "hello" envelope leaves a session open, while the "whole"
    // envelope fits in 100 bytes and completes with its single piece. A lone type byte is a valid
    // frame with no member set. The last seed puts two serialized messages behind one type byte,
    // which protobuf parses as one merged message.
    return {
        {"client_handshake", Frame(handshake)},
        {"server_handshake_7", ServerHandshake(7)},
        {"server_handshake_0", ServerHandshake(0)},
        {"user_data_text", UserData("abc", false, false, 0)},
        {"user_data_router", UserData("abc", true, true, 5)},
        {"user_data_fragment", Pieces(ClientInputMessage("hello", true), 1, 4, true)[0]},
        {"user_data_fragment_single", Pieces(ClientInputMessage("whole", false), 2, 100, false)[0]},
        {"audio_url", AudioUrl(7, "https://127.0.0.1/a.mp3", "nlg")},
        {"audio_slice_stream", AudioSlice(7, 0, "pcm", false, true)},
        {"audio_slice_last", AudioSlice(7, 0, "pcm", true, false)},
        {"active_disconnected", Frame(disconnected)},
        {"client_aivoice_proxy", Frame(proxy)},
        {"aivoice_parse_result", Frame(result)},
        {"empty_datachannel", std::string(1, '\x02')},
        {"two_members", UserData("abc", false, false, 0) + ServerHandshake(1).substr(1)},
    };
}

Seeds FragmentSequences() {
    const std::string wrapped = ClientInputMessage(std::string(40, 'w'), true);
    std::vector<std::string> shuffled = Pieces(wrapped, 3, 16, true);
    // The piece with the last flag now comes first and piece 0 comes last, so completion has to
    // depend on the bytes and pieces received, and joining on the index.
    std::swap(shuffled.front(), shuffled.back());
    std::vector<std::string> interleaved;
    const auto a = Pieces(std::string(30, 'a'), 1, 10, false);
    const auto b = Pieces(ClientInputMessage("bb", false), 2, 2, false);
    // Runs to the longer list, so once one session has no pieces left the other continues alone.
    for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
        if (i < a.size())
            interleaved.push_back(a[i]);
        if (i < b.size())
            interleaved.push_back(b[i]);
    }
    // In the duplicate seed, "xyz" repeats index 0 and "bad" has index 3 of 3; both are ignored,
    // and "abcdefghi" is delivered at 9 bytes. In the overflow seed, 3 + 3 bytes exceed the
    // announced 4, so session 5 is dropped and the same id can open again and deliver "ok". The
    // refused pieces claim 5 pieces for 4 bytes, no pieces at all, and a total of 2^31 bytes.
    return {
        {"client_input_in_order", TorvinFuzz::JoinLinkMessages(Pieces(wrapped, 1, 16, true))},
        {"client_input_shuffled", TorvinFuzz::JoinLinkMessages(shuffled)},
        {"interleaved_sessions", TorvinFuzz::JoinLinkMessages(interleaved)},
        {"duplicate_and_invalid_pid",
         TorvinFuzz::JoinLinkMessages({Piece(4, 0, 3, 9, "abc"), Piece(4, 0, 3, 9, "xyz"),
                                       Piece(4, 3, 3, 9, "bad"), Piece(4, 1, 3, 9, "def"),
                                       Piece(4, 2, 3, 9, "ghi")})},
        {"overflow_then_fresh",
         TorvinFuzz::JoinLinkMessages(
             {Piece(5, 0, 2, 4, "abc"), Piece(5, 1, 2, 4, "def"), Piece(5, 0, 1, 2, "ok")})},
        {"refused_first_pieces",
         TorvinFuzz::JoinLinkMessages(
             {Piece(6, 0, 5, 4, "a"), Piece(7, 0, 0, 4, "a"), Piece(8, 0, 1, 0x80000000ull, "a")})},
    };
}

Seeds AudioSequences() {
    // The ids and last flags carry the cases: id 7 is still unfinished when id 8 starts, and id 9
    // gathers 600 + 600 + 1 bytes up to its last slice and then gets one more. The all-ones id is
    // the largest 32-bit value, sent as the first id of its input.
    return {
        {"url_then_whole",
         TorvinFuzz::JoinLinkMessages(
             {AudioUrl(1, "https://127.0.0.1/a", "text"), AudioSlice(7, 0, "abc", false, false),
              AudioSlice(7, 1, "def", false, false), AudioSlice(7, 2, "ghi", true, false)})},
        {"stream_slices", TorvinFuzz::JoinLinkMessages({AudioSlice(3, 0, "s0", false, true),
                                                        AudioSlice(3, 1, "s1", true, true)})},
        {"unfinished_whole_then_other_id",
         TorvinFuzz::JoinLinkMessages(
             {AudioSlice(7, 0, "old", false, false), AudioSlice(8, 0, "new", true, false)})},
        {"whole_over_the_limit",
         TorvinFuzz::JoinLinkMessages({AudioSlice(9, 0, std::string(600, 'x'), false, false),
                                       AudioSlice(9, 1, std::string(600, 'y'), false, false),
                                       AudioSlice(9, 2, "z", true, false),
                                       AudioSlice(9, 3, "after", true, false)})},
        {"first_id_all_ones",
         TorvinFuzz::JoinLinkMessages({AudioSlice(0xFFFFFFFF, 0, "only", true, false)})},
    };
}

// Covers both sender paths: an AppNotification holding a data channel message is cut as it is,
// while one holding another member is wrapped in a new envelope first.
Seeds Envelopes() {
    Quintaris::AppNotification notification;
    notification.mutable_app_dc_msg()->set_type(Quintaris::BIN);
    notification.mutable_app_dc_msg()->set_data("payload");
    Quintaris::AppNotification resize;
    resize.mutable_app_resize();
    Quintaris::ClientInput move;
    move.mutable_mouse_move();
    return {
        {"app_notification_dc_msg", notification.SerializeAsString()},
        {"app_notification_other_member", resize.SerializeAsString()},
        {"client_input_dc_msg", ClientInputMessage("payload", false)},
        {"client_input_other_member", move.SerializeAsString()},
        {"plain_text", "a payload that is no envelope"},
    };
}

bool WriteSeeds(const std::filesystem::path& directory, const Seeds& seeds) {
    std::filesystem::create_directories(directory);
    for (const auto& [name, bytes] : seeds) {
        // Binary mode keeps newline bytes inside frames unchanged on platforms that translate
        // them, and truncation replaces a seed left by an earlier run.
        std::ofstream file(directory / name, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open also ends up here, since writing to such a stream leaves it failed. Seeds
        // already written stay on disk.
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", (directory / name).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus = argv[1];
    const Seeds frames = SingleFrames();
    // The first two targets take one raw link message per input, so they share the single frames;
    // the two sequence sets are length-prefixed. The && chain stops at the first failure, leaving
    // later directories unwritten.
    const bool written = WriteSeeds(corpus / "frame_reader", frames) &&
                         WriteSeeds(corpus / "client_dispatch", frames) &&
                         WriteSeeds(corpus / "fragment_reassembler", FragmentSequences()) &&
                         WriteSeeds(corpus / "audio_worker", AudioSequences()) &&
                         WriteSeeds(corpus / "envelope", Envelopes());
    return written ? 0 : 1;
}

#include "DataChannelFragmentHelper.h"
#include "DataChannelFragmentReassembler.h"
#include "FragmentTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using TorvinTest::DecodePiece;

namespace {

std::vector<Quintaris::user_data_fragment> CutWithTheSender(const std::string& payload, bool binary,
                                                            std::uint64_t chunk) {
    std::vector<Quintaris::user_data_fragment> pieces;
    Torvin::DataChannelFragmentHelper::BuildAndSendFragments(
        payload.data(), payload.size(), binary, chunk,
        [&](const char* data, std::size_t len) {
            pieces.push_back(DecodePiece(std::string(data, len)));
            return 0;
        },
        [] { return 77u; });
    return pieces;
}

// Feeds the pieces in a shuffled order; returns what the last one completed, and fails the test
// when any earlier piece completes a payload.
bool FeedShuffled(std::vector<Quintaris::user_data_fragment> pieces, std::string& payload,
                  bool& binary) {
    std::mt19937 random(static_cast<std::mt19937::result_type>(pieces.size()));
    std::shuffle(pieces.begin(), pieces.end(), random);
    DataChannelFragmentReassembler reassembler;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Quintaris::user_data_fragment& piece = pieces[i];
        const bool done =
            reassembler.FeedCommon(piece.sid(), piece.pid(), piece.packets(), piece.total_size(),
                                   piece.data(), piece.is_last(), piece.binary(), payload, binary);
        if (done != (i + 1 == pieces.size())) {
            ADD_FAILURE() << "piece " << i << " of " << pieces.size() << " completed: " << done;
            return false;
        }
    }
    return reassembler.OpenSessionCount() == 0;
}

std::string RandomBytes(std::size_t size) {
    std::mt19937 random(static_cast<std::mt19937::result_type>(size));
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

}  // namespace

TEST(FragmentRoundTripTest, ShuffledPiecesJoinToTheBytesTheSenderCut) {
    const std::size_t sizes[] = {1, 65534, 65535, 65536, (1u << 20) + 1};
    for (const std::uint64_t chunk : {std::uint64_t{65536}, std::uint64_t{16384}}) {
        for (const std::size_t size : sizes) {
            SCOPED_TRACE("size " + std::to_string(size) + " chunk " + std::to_string(chunk));
            const std::string payload = RandomBytes(size);
            const auto pieces = CutWithTheSender(payload, true, chunk);
            std::string cut;
            for (const auto& piece : pieces) {
                cut += piece.data();
            }

            std::string joined;
            bool binary = false;
            ASSERT_TRUE(FeedShuffled(pieces, joined, binary));
            EXPECT_EQ(joined, cut);
            EXPECT_TRUE(binary);
            Quintaris::AppNotification notification;
            ASSERT_TRUE(notification.ParseFromString(joined));
            EXPECT_EQ(notification.app_dc_msg().data(), payload);
        }
    }
}

TEST(FragmentRoundTripTest, AServerPayloadWrappedAsClientInputComesBackUnwrapped) {
    const std::string payload = RandomBytes(200000);
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(Quintaris::BIN);
    input.mutable_client_dc_msg()->set_data(payload);
    const std::string serialized = input.SerializeAsString();

    // Cut as the server does, into pieces that say text.
    std::vector<Quintaris::user_data_fragment> pieces;
    const std::uint32_t packets = static_cast<std::uint32_t>((serialized.size() + 65534) / 65535);
    for (std::uint32_t pid = 0; pid < packets; ++pid) {
        const std::string frame = Torvin::DataChannelFragmentHelper::BuildFragmentPacket(
            12, pid, packets, serialized.size(),
            std::string_view(serialized).substr(pid * 65535, 65535), pid + 1 == packets, false);
        pieces.push_back(DecodePiece(frame));
    }

    std::string delivered;
    bool binary = false;
    ASSERT_TRUE(FeedShuffled(pieces, delivered, binary));
    EXPECT_EQ(delivered, payload);
    EXPECT_TRUE(binary);
}

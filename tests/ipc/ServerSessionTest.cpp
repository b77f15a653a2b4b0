// The test server's session core on its own: what it answers and how strictly it joins pieces,
// since the module's tests rely on it to notice malformed fragments.

#include "ServerSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Torvin::TestServer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::string Frame(const Quintaris::datachannel& message) {
    return std::string(1, '\x02') + message.SerializeAsString();
}

std::string Piece(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                  std::uint64_t totalSize, const std::string& data, bool isLast) {
    Quintaris::datachannel message;
    Quintaris::user_data_fragment* piece = message.mutable_user_data_fragment();
    piece->set_sid(sid);
    piece->set_pid(pid);
    piece->set_packets(packets);
    piece->set_total_size(totalSize);
    piece->set_data(data);
    piece->set_is_last(isLast);
    return Frame(message);
}

struct Sent {
    std::vector<std::string> messages;
    Session::SendLinkMessage Function() {
        return [this](const std::string& message) {
            messages.push_back(message);
            return static_cast<int>(message.size());
        };
    }
};

TEST(ServerSessionTest, AnswersTheHandshakeWithItsFlagsAndEchoesUserData) {
    Sent sent;
    Session session(sent.Function(), {true, kCapabilityDataChannel | kCapabilityFragment, true});
    const std::string handshake(
        "\x02\x0A\x0A\x0A\x08"
        "3.2.39.0",
        13);
    const std::string userData(
        "\x02\x22\x05\x0A\x03"
        "abc",
        8);
    session.OnLinkMessage("", 0);
    session.OnLinkMessage(handshake.data(), handshake.size());
    session.OnLinkMessage(userData.data(), userData.size());

    EXPECT_THAT(sent.messages, ElementsAre(std::string("\x02\x12\x02\x10\x05", 5), userData));
    const auto frames = session.Frames();
    ASSERT_THAT(frames, SizeIs(3));
    EXPECT_FALSE(frames[0].isFrame);
    EXPECT_EQ(frames[1].message.client_handshake().version(), "3.2.39.0");
    EXPECT_EQ(session.HandshakeCount(), 1u);
    ASSERT_THAT(session.Payloads(), SizeIs(1));
    EXPECT_EQ(session.Payloads()[0].data, "abc");
}

TEST(ServerSessionTest, UnrecordedItCountsAndStillEchoesButKeepsNoMessages) {
    Sent sent;
    SessionOptions options;
    options.echoUserData = true;
    options.recordMessages = false;
    Session session(sent.Function(), options);
    const std::string userData(
        "\x02\x22\x05\x0A\x03"
        "abc",
        8);
    session.OnLinkMessage(userData.data(), userData.size());
    for (const std::string& piece :
         {Piece(4, 0, 2, 4, "ab", false), Piece(4, 1, 2, 4, "cd", true)}) {
        session.OnLinkMessage(piece.data(), piece.size());
    }

    EXPECT_THAT(sent.messages, ElementsAre(userData));
    EXPECT_EQ(session.FrameCount(), 3u);
    EXPECT_EQ(session.PayloadCount(), 2u);
    EXPECT_TRUE(session.WaitForPayloads(2, std::chrono::milliseconds(0)));
    EXPECT_THAT(session.Frames(), IsEmpty());
    EXPECT_THAT(session.Payloads(), IsEmpty());
}

TEST(ServerSessionTest, ItsOwnPiecesJoinBackToTheBytesThatWereCut) {
    Sent sent;
    Session sender(sent.Function());
    std::string bytes(40000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i % 253);
    }
    EXPECT_EQ(sender.SendFragments(bytes, 7, 16384, true), 3);

    Sent ignored;
    Session receiver(ignored.Function());
    for (const std::string& message : sent.messages) {
        receiver.OnLinkMessage(message.data(), message.size());
    }
    EXPECT_THAT(receiver.Faults(), IsEmpty());
    ASSERT_THAT(receiver.Payloads(), SizeIs(1));
    const ReceivedPayload joined = receiver.Payloads()[0];
    EXPECT_TRUE(joined.data == bytes);
    EXPECT_TRUE(joined.fragmented);
    EXPECT_TRUE(joined.binary);
    EXPECT_EQ(joined.sid, 7u);
    EXPECT_EQ(joined.pieces, 3u);
}

TEST(ServerSessionTest, PiecesThatBreakTheRulesAreFaultsAndJoinNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::size_t joined;  // an oversized piece is recorded as a fault, yet joined
    };
    const std::vector<Case> cases = {
        {"pid skipped", {Piece(1, 0, 3, 6, "ab", false), Piece(1, 2, 3, 6, "ef", true)}, 0},
        {"no pid 0", {Piece(1, 1, 2, 4, "cd", true)}, 0},
        {"last without is_last",
         {Piece(1, 0, 2, 4, "ab", false), Piece(1, 1, 2, 4, "cd", false)},
         0},
        {"is_last too early", {Piece(1, 0, 2, 4, "ab", true)}, 0},
        {"short of total_size", {Piece(1, 0, 2, 5, "ab", false), Piece(1, 1, 2, 5, "cd", true)}, 0},
        {"packets changes", {Piece(1, 0, 2, 4, "ab", false), Piece(1, 1, 3, 4, "cd", true)}, 0},
        {"oversized piece", {Piece(1, 0, 1, 65536, std::string(65536, 'x'), true)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sent ignored;
        Session session(ignored.Function());
        for (const std::string& piece : c.pieces) {
            session.OnLinkMessage(piece.data(), piece.size());
        }
        EXPECT_THAT(session.Faults(), SizeIs(1));
        EXPECT_EQ(session.Payloads().size(), c.joined);
    }
}

}  // namespace
}  // namespace Torvin::TestServer

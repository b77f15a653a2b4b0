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

// Nothing is checked here, so a test can build pieces that contradict each other. Proper pieces of
// one payload share sid, packets and totalSize; pid counts from 0, and the last one, packets - 1,
// carries isLast.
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

// Plays the link's sending side: the function keeps each message and returns its size, as a send
// that took everything would. It holds a pointer to this object, so a Sent must be declared before
// the Session that uses it.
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
    // The literal is split because a hex escape takes every hex digit after it: \x083 would
    // swallow the 3 of the version. The length is 1 + 2 + 2 + 8 = 13.
    const std::string handshake(
        "\x02\x0A\x0A\x0A\x08"
        "3.2.39.0",
        13);
    const std::string userData(
        "\x02\x22\x05\x0A\x03"
        "abc",
        8);
    // An empty message is no frame and gets no answer, yet it is recorded, which is why the
    // handshake is frames[1] below.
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
    // Three messages came in, but the two pieces with sid 4 form one payload, so there are two
    // payloads. Joined pieces are not echoed: the one echo above is the whole message.
    EXPECT_EQ(session.FrameCount(), 3u);
    EXPECT_EQ(session.PayloadCount(), 2u);
    EXPECT_TRUE(session.WaitForPayloads(2, std::chrono::milliseconds(0)));
    EXPECT_THAT(session.Frames(), IsEmpty());
    EXPECT_THAT(session.Payloads(), IsEmpty());
}

// Counting only, payload frames are read without the generated parser; every shape, odd or
// broken, must still count, fault and echo exactly as a recording session does.
TEST(ServerSessionTest, CountingOnlyCountsFaultsAndEchoesAsRecordingDoes) {
    // Explicit lengths keep messages with zero bytes intact. The pieces at the end use a new sid
    // for each payload, so that a fault in one set is not mixed up with the next.
    const std::vector<std::string> messages{
        std::string("\x02\x22\x05\x0A\x03"
                    "abc",
                    8),
        std::string("\x02\x22\x09\x0A\x01x\x10\x01\x18\x01\x20\x07", 12),  // binary, router
        std::string("\x02\x22\x07\x0A\x03"
                    "abc\x48\x01",
                    10),                         // an unknown field
        std::string("\x02\x22\x02\x08\x01", 5),  // data with the wrong wire type
        std::string("\x02\x22\x05\x0A\x05"
                    "abc",
                    8),  // data cut short: no frame
        std::string("\x02\x22\x03\x0A\x01"
                    "a\x22\x03\x0A\x01"
                    "b",
                    11),                     // two members
        std::string("\x02\x22\x00\x00", 4),  // a byte after the member
        Piece(1, 0, 2, 4, "ab", false),
        Piece(1, 1, 2, 4, "cd", true),
        Piece(2, 0, 3, 6, "ab", false),
        Piece(2, 2, 3, 6, "ef", true),   // a gap
        Piece(3, 0, 1, 1, "abc", true),  // more than total_size
        Piece(4, 1, 2, 4, "cd", true),   // no pid 0
        Piece(5, 0, 1, 2, "ab", true),
    };
    Sent recordedEchoes;
    Sent countedEchoes;
    // The sessions get pointers to these counters, so they are declared first and outlive them.
    std::atomic<std::uint64_t> recordedCounter{0};
    std::atomic<std::uint64_t> countedCounter{0};
    Session recording(recordedEchoes.Function(),
                      {true, kCapabilityDataChannel, true, true, &recordedCounter});
    Session counting(countedEchoes.Function(),
                     {true, kCapabilityDataChannel, true, false, &countedCounter});
    for (const std::string& message : messages) {
        recording.OnLinkMessage(message.data(), message.size());
        counting.OnLinkMessage(message.data(), message.size());
    }
    EXPECT_EQ(counting.FrameCount(), messages.size());
    EXPECT_EQ(counting.PayloadCount(), recording.PayloadCount());
    EXPECT_EQ(counting.PayloadCount(), recording.Payloads().size());
    // The counter a benchmark follows counts payloads, not pieces, on both paths.
    EXPECT_EQ(countedCounter.load(), counting.PayloadCount());
    EXPECT_EQ(recordedCounter.load(), recording.PayloadCount());
    EXPECT_EQ(counting.Faults(), recording.Faults());
    EXPECT_EQ(countedEchoes.messages, recordedEchoes.messages);
    // One fault each for the gap, the bytes beyond total_size and the missing pid 0. The broken
    // user data messages add none, and the completed sets, sid 1 and sid 5, join without one.
    EXPECT_THAT(recording.Faults(), SizeIs(3));
    // The echo is built anew, not copied: of the 12 bytes received, the four behind the binary
    // flag are left out and the inner length drops from 9 to 5, which makes 8.
    EXPECT_EQ(recordedEchoes.messages.at(1), std::string("\x02\x22\x05\x0A\x01x\x10\x01", 8));
}

TEST(ServerSessionTest, ItsOwnPiecesJoinBackToTheBytesThatWereCut) {
    Sent sent;
    Session sender(sent.Function());
    std::string bytes(40000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 253 does not divide 16384, so two full pieces in the wrong order would change the
        // result.
        bytes[i] = static_cast<char>(i % 253);
    }
    // The result is the number of pieces, not of bytes: 16384 + 16384 + 7232 make up the 40000.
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
    // Each case must yield exactly one fault, even where a second rule is broken as well: with a
    // pid skipped, only 4 of the 6 announced bytes arrive. In the short case 2 + 2 bytes miss the
    // announced 5; the oversized piece is one byte over 65535.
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
        // A new session for each case, since the cases reuse sid 1.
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

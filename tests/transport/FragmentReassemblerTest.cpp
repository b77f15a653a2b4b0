/*
 * Feeds numbered pieces of messages to DataChannelFragmentReassembler and checks what comes out:
 * the joined or unwrapped payload, its binary flag, the log lines, and how many sessions and bytes
 * stay open. Most tests go through Feed, which turns a Piece into a FeedCommon call; those that
 * care about the output or piece buffers call FeedCommon themselves. Later tests bound the memory
 * with a constructor argument and watch which session is dropped. LogCapture has to exist before
 * the pieces are fed, as the expected lines are written while feeding.
 */
#include "DataChannelFragmentReassembler.h"
#include "support/LogCapture.h"

#include "AppInputSchema.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using TorvinTest::LogCapture;

namespace {

struct Delivered {
    std::string payload;
    bool binary;
};

// The arguments of a single FeedCommon call. The index pid counts from 0, and packets and
// totalSize describe the whole message, so each piece of a session repeats them.
struct Piece {
    std::uint32_t sid;
    std::uint32_t pid;
    std::uint32_t packets;
    std::uint64_t totalSize;
    std::string data;
    bool binary = false;
};

// Returns a message only when this piece completed it. The last-piece flag is derived from the
// index: pid 2 of 3 passes true. While a session is still waiting, the output payload must stay
// empty.
std::optional<Delivered> Feed(DataChannelFragmentReassembler& reassembler, const Piece& piece) {
    std::string payload;
    bool binary = false;
    if (!reassembler.FeedCommon(piece.sid, piece.pid, piece.packets, piece.totalSize, piece.data,
                                piece.pid + 1 == piece.packets, piece.binary, payload, binary)) {
        EXPECT_TRUE(payload.empty());
        return std::nullopt;
    }
    return Delivered{payload, binary};
}

// Bytes that begin with a zero tag, so they never parse as a ClientInput.
const std::string kRawA("\0ab", 3);

}  // namespace

TEST(FragmentReassemblerTest, PiecesOutOfOrderJoinInIndexOrder) {
    LogCapture log;
    DataChannelFragmentReassembler reassembler;
    // The piece flagged last comes in first. Completion therefore depends on all three pieces
    // being there, and the one with index 1 brings it about.
    EXPECT_FALSE(Feed(reassembler, {7, 2, 3, 8, "fg", true}));
    EXPECT_FALSE(Feed(reassembler, {7, 0, 3, 8, kRawA, true}));
    const auto delivered = Feed(reassembler, {7, 1, 3, 8, "cde", false});
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->payload, kRawA + "cdefg");
    EXPECT_TRUE(delivered->binary);  // the first piece's flag
    EXPECT_EQ(reassembler.OpenSessionCount(), 0u);
    EXPECT_EQ(reassembler.OpenSessionBytes(), 0u);

    // The start line describes the piece that opened the session, before its bytes are counted,
    // hence recv_size=0. The line for piece 1 is written after counting: 2 + 3 + 3 = 8.
    EXPECT_EQ(log.Find("FragReasm start sid=7 packets=3 total_size=8 fromClientInput=false "
                       "first_pid=2 slice=2 is_last=true recv_size=0")
                  .size(),
              1u);
    EXPECT_EQ(
        log.Find("FragReasm piece sid=7 pid=1/3 slice=3 recv_size=8/8 last_flag=false").size(), 1u);
    const auto complete = log.Find(
        "FragReasm complete(raw) sid=7 size=8 packets=3 binary=true parsed_client_dc_msg=false "
        "fromClientInput=false");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].function, "DataChannelFragmentReassembler::FeedCommon");
}

TEST(FragmentReassemblerTest, OutOfRangeAndRepeatedPiecesAreIgnored) {
    LogCapture log;
    DataChannelFragmentReassembler reassembler;
    EXPECT_FALSE(Feed(reassembler, {1, 0, 3, 8, kRawA}));
    // Index 3 is one past the last of three pieces. The repeat of piece 0 below has other bytes,
    // so the payload shows that the first copy is kept.
    EXPECT_FALSE(Feed(reassembler, {1, 3, 3, 8, "zz"}));
    EXPECT_FALSE(Feed(reassembler, {1, 0, 3, 8, "XYZ"}));
    EXPECT_FALSE(Feed(reassembler, {1, 1, 3, 8, "cde"}));
    const auto delivered = Feed(reassembler, {1, 2, 3, 8, "fg"});
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->payload, kRawA + "cdefg");

    const auto invalid = log.Find("FragReasm invalid pid sid=1 pid=3 expected_packets=3");
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].level, spdlog::level::warn);
    EXPECT_EQ(log.Find("FragReasm duplicate piece sid=1 pid=0 ignored").size(), 1u);
}

TEST(FragmentReassemblerTest, MoreBytesThanAnnouncedDropTheSession) {
    LogCapture log;
    DataChannelFragmentReassembler reassembler;
    EXPECT_FALSE(Feed(reassembler, {5, 0, 2, 4, kRawA}));
    // 3 bytes and then 2 make 5 against 4 announced, so the whole session goes, not just this
    // piece.
    EXPECT_FALSE(Feed(reassembler, {5, 1, 2, 4, "xy"}));
    EXPECT_EQ(reassembler.OpenSessionCount(), 0u);
    EXPECT_EQ(reassembler.OpenSessionBytes(), 0u);
    const auto overflow =
        log.Find("FragReasm overflow sid=5 recv_size=5 total_size=4 drop_session");
    ASSERT_EQ(overflow.size(), 1u);
    EXPECT_EQ(overflow[0].level, spdlog::level::err);

    // The same id starts afresh.
    EXPECT_FALSE(Feed(reassembler, {5, 1, 2, 4, "x"}));
    const auto delivered = Feed(reassembler, {5, 0, 2, 4, kRawA});
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->payload, kRawA + "x");
}

TEST(FragmentReassemblerTest, EmptyPiecesCountAsMissing) {
    DataChannelFragmentReassembler reassembler;
    // The first piece already brings all 3 announced bytes, yet the session stays open, because
    // completion needs every index as well as every byte.
    EXPECT_FALSE(Feed(reassembler, {2, 0, 2, 3, kRawA}));
    EXPECT_FALSE(Feed(reassembler, {2, 1, 2, 3, ""}));  // all bytes there, one piece missing
    EXPECT_EQ(reassembler.OpenSessionCount(), 1u);
    EXPECT_FALSE(Feed(reassembler, {9, 0, 0, 3, kRawA}));  // no piece count: ignored
    EXPECT_EQ(reassembler.OpenSessionCount(), 1u);
}

TEST(FragmentReassemblerTest, AClientInputHoldingADataChannelMessageIsUnwrapped) {
    const auto clientInput = [](Quintaris::DataChannelMessageType type) {
        Quintaris::ClientInput input;
        input.mutable_client_dc_msg()->set_type(type);
        input.mutable_client_dc_msg()->set_data("payload");
        return input.SerializeAsString();
    };
    Quintaris::ClientInput otherMember;
    otherMember.mutable_big_data_packet()->set_data("payload");
    struct Case {
        const char* name;
        std::string joined;
        bool firstPieceBinary;
        std::string payload;
        bool binary;
    };
    // For an unwrapped message the flag follows its type, and the first piece carries the opposite
    // flag to tell the two apart. A ClientInput with another member, and bytes that do not parse,
    // come out as joined, with the first piece's flag.
    const std::vector<Case> cases = {
        {"BIN", clientInput(Quintaris::BIN), false, "payload", true},
        {"STRING", clientInput(Quintaris::STRING), true, "payload", false},
        {"another member", otherMember.SerializeAsString(), true, otherMember.SerializeAsString(),
         true},
        {"raw", kRawA, false, kRawA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DataChannelFragmentReassembler reassembler;
        const std::size_t half = c.joined.size() / 2;
        EXPECT_FALSE(Feed(
            reassembler, {3, 0, 2, c.joined.size(), c.joined.substr(0, half), c.firstPieceBinary}));
        const auto delivered =
            Feed(reassembler, {3, 1, 2, c.joined.size(), c.joined.substr(half), false});
        ASSERT_TRUE(delivered);
        EXPECT_EQ(delivered->payload, c.payload);
        EXPECT_EQ(delivered->binary, c.binary);
        // The comparison holds only for the two unwrapped cases, so the line must appear for them
        // and must be absent for the others. The 7 is the length of the text "payload".
        EXPECT_EQ(log.HasLineStartingWith("FragReasm complete(ClientInput.ClientDcMsg) sid=3 "
                                          "serialized_size=" +
                                          std::to_string(c.joined.size()) + " payload_size=7"),
                  c.payload == "payload");
    }
}

// The envelope is read across the pieces wherever they were cut, also inside its header; an
// envelope whose last byte is cut off is delivered joined, as it came.
TEST(FragmentReassemblerTest, AClientInputIsUnwrappedWhereverItsPiecesWereCut) {
    std::string data(70000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        // 31 is odd, so the low byte runs through all 256 values before it repeats, and a byte
        // lost at a cut shows up in the comparison.
        data[i] = static_cast<char>(i * 31);
    }
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(Quintaris::BIN);
    input.mutable_client_dc_msg()->set_data(data);
    const std::string whole = input.SerializeAsString();
    const std::string truncated = whole.substr(0, whole.size() - 1);
    for (const std::size_t pieceSize : {1, 2, 5, 4096, 65535}) {
        for (const std::string* joined : {&whole, &truncated}) {
            SCOPED_TRACE("pieces of " + std::to_string(pieceSize) +
                         (joined == &whole ? ", whole" : ", truncated"));
            DataChannelFragmentReassembler reassembler;
            // Rounds up, so a shorter last piece is counted: 10 bytes in pieces of 4 give (10 + 3)
            // / 4 = 3.
            const auto packets =
                static_cast<std::uint32_t>((joined->size() + pieceSize - 1) / pieceSize);
            std::optional<Delivered> delivered;
            for (std::uint32_t pid = 0; pid < packets; ++pid) {
                delivered = Feed(reassembler, {9, pid, packets, joined->size(),
                                               joined->substr(pid * pieceSize, pieceSize), false});
                ASSERT_EQ(delivered.has_value(), pid + 1 == packets);
            }
            EXPECT_EQ(delivered->payload, joined == &whole ? data : truncated);
            EXPECT_EQ(delivered->binary, joined == &whole);
        }
    }
}

// Envelopes in the server's plain shape and in shapes near it: each is delivered as the full
// parser reads it, into a kept buffer that held a longer payload before.
TEST(FragmentReassemblerTest, EveryEnvelopeShapeGivesWhatTheFullParserGives) {
    const std::string data = "payload bytes";
    const auto lengthOf = [](char tag, const std::string& body) {
        // One byte holds the length, which is a complete varint only up to 127; the bodies built
        // here stay below that.
        return std::string(1, tag) + static_cast<char>(body.size()) + body;
    };
    const auto envelope = [](const std::string& message) {
        // These two bytes are the varint 130, which is 16 * 8 + 2: field 16, length-delimited. In
        // the same way 0x08 is field 1 as a varint and 0x12 is field 2 with a length.
        return std::string("\x82\x01", 2) + static_cast<char>(message.size()) + message;
    };
    const std::string typeBin("\x08\x01", 2);
    const std::string dataField = lengthOf('\x12', data);
    // In the 2^32 + 1 case, the varint bytes 81 80 80 80 10 give 1 + (16 << 28), and cutting that
    // to 32 bits leaves 1, as in typeBin. The case of overlong data announces 127 bytes where 13
    // follow, so the full parser fails and the input must come out joined.
    const struct Case {
        const char* name;
        std::string joined;
    } kCases[] = {
        {"binary", envelope(typeBin + dataField)},
        {"text, no type", envelope(dataField)},
        {"type 2", envelope(std::string("\x08\x02", 2) + dataField)},
        {"type 2^32 + 1 keeps its low bits",
         envelope(std::string("\x08\x81\x80\x80\x80\x10", 6) + dataField)},
        {"type after the data", envelope(dataField + typeBin)},
        {"type twice", envelope(std::string("\x08\x02", 2) + typeBin + dataField)},
        {"data twice", envelope(lengthOf('\x12', "first") + dataField)},
        {"empty data", envelope(typeBin + std::string("\x12\x00", 2))},
        {"empty message", envelope("")},
        {"another field after the envelope", envelope(dataField) + std::string("\x08\x01", 2)},
        {"data longer than the envelope", envelope(typeBin + "\x12\x7f" + data)},
        {"not an envelope", "raw bytes"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Quintaris::ClientInput expected;
        // Parsing alone is not enough, as an input holding another member parses too; both
        // conditions together decide whether unwrapping is expected.
        const bool unwrapped = expected.ParseFromString(c.joined) &&
                               expected.input_case() == Quintaris::ClientInput::kClientDcMsg;

        DataChannelFragmentReassembler reassembler;
        const std::uint64_t total = c.joined.size();
        const std::size_t cut = c.joined.size() / 2;
        // Longer than any joined input here, so stale characters would show if the output were
        // appended to or only partly overwritten.
        std::string payload(64, 's');
        bool binary = false;
        // The second half goes first, so the session starts without the envelope's header.
        ASSERT_FALSE(reassembler.FeedCommon(4, 1, 2, total, c.joined.substr(cut), true, true,
                                            payload, binary));
        ASSERT_TRUE(reassembler.FeedCommon(4, 0, 2, total, c.joined.substr(0, cut), false, true,
                                           payload, binary));
        EXPECT_EQ(payload, unwrapped ? expected.client_dc_msg().data() : c.joined);
        EXPECT_EQ(binary, unwrapped ? expected.client_dc_msg().type() == Quintaris::BIN : true);
    }
}

TEST(FragmentReassemblerTest, FirstPiecesThatCannotBeRightAreRefusedWithoutASession) {
    constexpr std::uint64_t kMax = DataChannelFragmentReassembler::kMaxTotalSize;
    struct Case {
        const char* name;
        std::uint32_t packets;
        std::uint64_t totalSize;
    };
    // Each row is refused for what it announces. Five pieces cannot share 4 bytes, since empty
    // pieces do not count. The last row's total is allowed, but its 67108864 pieces would need too
    // much bookkeeping.
    const std::vector<Case> cases = {
        {"no bytes", 1, 0},
        {"more pieces than bytes", 5, 4},
        {"largest piece count", 4294967295u, 1000},
        {"total beyond the limit", 1, kMax + 1},
        {"total of 2^64 - 1", 1, ~0ull},
        {"too many pieces to fit the bound once whole", 1u << 26, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DataChannelFragmentReassembler reassembler;
        EXPECT_FALSE(Feed(reassembler, {4, 0, c.packets, c.totalSize, "a"}));
        EXPECT_EQ(reassembler.OpenSessionCount(), 0u);
        EXPECT_EQ(reassembler.OpenSessionBytes(), 0u);
        const auto refused =
            log.Find("FragReasm refuse session sid=4 packets=" + std::to_string(c.packets) +
                     " total_size=" + std::to_string(c.totalSize) +
                     " max_total_size=" + std::to_string(kMax));
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].level, spdlog::level::warn);
    }

    // The largest payload, in pieces as large as they come, still opens.
    DataChannelFragmentReassembler reassembler;
    // Pieces of 65535 bytes, 32769 of them, can carry 2147516415 bytes. Only the first arrives,
    // which is enough to open the session.
    EXPECT_FALSE(Feed(reassembler, {4, 0, (1u << 15) + 1, kMax, std::string(65535, 'a')}));
    EXPECT_EQ(reassembler.OpenSessionCount(), 1u);
}

// Every first piece arrives before any second one: each session must wait for the others, however
// many there are, and none may push another out.
TEST(FragmentReassemblerTest, AThousandSessionsOpenedAtOnceAllComplete) {
    constexpr std::uint32_t kSessions = 1000;
    const auto pieceOf = [](std::uint32_t sid, std::uint32_t pid) {
        return "s" + std::to_string(sid) + "p" + std::to_string(pid);
    };
    const auto totalOf = [&](std::uint32_t sid) {
        // The 1 is for piece 0, a single zero byte that keeps the joined bytes from parsing as a
        // ClientInput. Session 12 has 1 + 5 + 5 = 11 bytes.
        return 1 + pieceOf(sid, 1).size() + pieceOf(sid, 2).size();
    };
    DataChannelFragmentReassembler reassembler;
    std::vector<int> completed(kSessions, 0);
    // The piece index is the outer loop, so all 1000 sessions are open after the first pass and
    // complete only in the third.
    for (const std::uint32_t pid : {0u, 2u, 1u}) {
        for (std::uint32_t sid = 0; sid < kSessions; ++sid) {
            const std::string data = pid == 0 ? std::string(1, '\0') : pieceOf(sid, pid);
            const auto delivered = Feed(reassembler, {sid, pid, 3, totalOf(sid), data});
            if (delivered) {
                ++completed[sid];
                EXPECT_EQ(delivered->payload,
                          std::string(1, '\0') + pieceOf(sid, 1) + pieceOf(sid, 2));
            }
        }
    }
    // Counts the sessions delivered exactly once; one delivered twice would hold 2 and be missing
    // here.
    EXPECT_EQ(std::count(completed.begin(), completed.end(), 1), kSessions);
    EXPECT_EQ(reassembler.OpenSessionCount(), 0u);
    EXPECT_EQ(reassembler.OpenSessionBytes(), 0u);
}

// A session holds what arrived, not what its first piece announced.
TEST(FragmentReassemblerTest, AnAnnouncementAloneHoldsAFewHundredBytes) {
    constexpr std::uint64_t kMax = DataChannelFragmentReassembler::kMaxTotalSize;
    DataChannelFragmentReassembler reassembler;
    for (std::uint32_t sid = 1; sid <= 2000; ++sid) {
        // Each session announces 2^20 pieces and the largest total but brings one byte. Room
        // reserved for the announcement, even a single byte per piece, would break the 512-byte
        // average checked below.
        EXPECT_FALSE(Feed(reassembler, {sid, 0, 1u << 20, kMax, "a"}));
    }
    EXPECT_EQ(reassembler.OpenSessionCount(), 2000u);
    EXPECT_LE(reassembler.OpenSessionBytes(), 2000u * 512);
}

TEST(FragmentReassemblerTest, AtTheBoundTheSessionIdleLongestGivesWay) {
    // Room for three sessions holding one 100-byte piece each, and a little more.
    const std::uint64_t onePiece = DataChannelFragmentReassembler::kSessionBookkeeping + 100 +
                                   DataChannelFragmentReassembler::kPieceBookkeeping;
    // The extra 50 is less than a further 100-byte piece needs, so once three sessions are open
    // the next piece forces one out.
    const std::uint64_t bound = 3 * onePiece + 50;
    LogCapture log;
    DataChannelFragmentReassembler reassembler(bound);
    // Every session has two such pieces, so index 1 completes it once index 0 is held. The bound
    // is checked after each call, not just at the end.
    const auto feed = [&](std::uint32_t sid, std::uint32_t pid) {
        const auto delivered = Feed(reassembler, {sid, pid, 2, 200, std::string(100, 'x')});
        EXPECT_LE(reassembler.OpenSessionBytes(), bound);
        return delivered.has_value();
    };
    feed(1, 0);
    feed(2, 0);
    feed(3, 0);
    feed(2, 0);  // a repeated piece still counts as being fed
    EXPECT_FALSE(log.HasLineStartingWith("FragReasm limit"));

    // Session 1 was opened first, but session 3 has been idle longest.
    EXPECT_TRUE(feed(1, 1));
    // The figures are those before the drop: three sessions open, each charged one piece. The
    // order of feeding was 1, 2, 3, 2, and session 1 is the one being fed, so 3 gives way.
    const auto dropped =
        log.Find("FragReasm limit sid=3 recv_size=100 total_size=200 open_sessions=3 open_bytes=" +
                 std::to_string(3 * onePiece) + " fed_sid=1 drop_idle_session");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, spdlog::level::err);

    EXPECT_TRUE(feed(2, 1));
    // Session 3's earlier piece went with the drop, so piece 1 now opens a new session that waits
    // for piece 0 and is charged for one piece only.
    EXPECT_FALSE(feed(3, 1));  // starts afresh
    EXPECT_EQ(reassembler.OpenSessionCount(), 1u);
    EXPECT_EQ(reassembler.OpenSessionBytes(), onePiece);
}

// Buffers kept from gone sessions are charged for all they hold, however few bytes a piece puts
// in them: a session of one-byte pieces in large kept buffers must not grow past the bound.
TEST(FragmentReassemblerTest, APieceInAKeptBufferIsChargedForTheWholeBuffer) {
    using Reassembler = DataChannelFragmentReassembler;
    constexpr std::size_t kLarge = 15000;
    // Room for one session of three large pieces, not four.
    const std::uint64_t bound = Reassembler::CompleteCharge(4, 3 * kLarge + 1);
    LogCapture log;
    Reassembler reassembler(bound);
    // Two sessions of three large pieces, each dropped by an overflowing last piece, leave six
    // large buffers behind.
    std::vector<std::string> kept;
    // The announced total is 45001. Three pieces bring 45000, and the two bytes of the last make
    // 45002, so the session is dropped and its buffers are kept.
    for (const std::uint32_t sid : {1u, 2u}) {
        for (std::uint32_t pid = 0; pid < 3; ++pid) {
            EXPECT_FALSE(
                Feed(reassembler, {sid, pid, 4, 3 * kLarge + 1, std::string(kLarge, 'x')}));
        }
        EXPECT_FALSE(Feed(reassembler, {sid, 3, 4, 3 * kLarge + 1, "yy"}));
        for (int i = 0; i < 3; ++i) {
            kept.push_back(reassembler.TakePieceBuffer());
            ASSERT_GE(kept.back().capacity(), kLarge);
        }
    }

    // Session 3 receives one byte into each of them, as the client reads a piece into a kept
    // buffer.
    std::uint64_t held = 0;
    for (std::uint32_t pid = 0; pid < 5; ++pid) {
        std::string piece = std::move(kept[pid]);
        piece.assign(1, 'a');
        // Read before the move, after which the string's capacity is no longer known. Assigning
        // one character leaves the large allocation in place.
        const std::size_t capacity = piece.capacity();
        std::string payload;
        bool binary = false;
        EXPECT_FALSE(reassembler.FeedCommon(3, pid, 5, 5, std::move(piece), pid == 4, true, payload,
                                            binary));
        EXPECT_LE(reassembler.OpenSessionBytes(), bound);
        if (reassembler.OpenSessionCount() == 0) {
            break;
        }
        // The charge has to cover the full capacities so far: after three pieces at least 45000,
        // although only 3 bytes were received.
        held += capacity;
        EXPECT_GE(reassembler.OpenSessionBytes(), held);
    }
    // The fourth buffer would take the session past the bound: it gives way itself.
    EXPECT_EQ(reassembler.OpenSessionCount(), 0u);
    EXPECT_EQ(reassembler.OpenSessionBytes(), 0u);
    EXPECT_TRUE(log.HasLineStartingWith("FragReasm limit sid=3 recv_size=4 total_size=5"));
}

// A session that reuses what a gone one left behind starts as a fresh reassembler's would: none
// of the earlier session's pieces, counts, sizes, flag or charge carry over, and the buffers
// handed out again are empty.
TEST(FragmentReassemblerTest, ASessionReusingAGoneOnesMemoryStartsAfresh) {
    using Reassembler = DataChannelFragmentReassembler;
    const std::string early(20, 'o');
    Quintaris::ClientInput input;
    input.mutable_client_dc_msg()->set_type(Quintaris::BIN);
    input.mutable_client_dc_msg()->set_data(std::string(30, 'e'));
    const std::string envelope = input.SerializeAsString();
    const std::size_t half = envelope.size() / 2;
    // Session 1 of five pieces and 100 bytes, binary, holding pieces 0 and 1.
    const std::vector<Piece> open = {{1, 0, 5, 100, early, true}, {1, 1, 5, 100, early, true}};
    const auto with = [&](std::vector<Piece> pieces) {
        pieces.insert(pieces.begin(), open.begin(), open.end());
        return pieces;
    };
    // Room for session 1 beside little more than one session of 600 bytes in one piece.
    const std::uint64_t bound = Reassembler::CompleteCharge(5, 100) + 200;
    // Ways for session 1 to end, after which nothing may be left open. The raw one joins 1 + 20 +
    // 19 = 40 bytes; the overflow reaches 20 + 20 + 80 = 120 against 100; the 600-byte message of
    // session 9 completes at once but needs room that session 1 occupies.
    const struct Case {
        const char* name;
        std::vector<Piece> before;
        bool connectionCloses;
    } kCases[] = {
        {"completed, unwrapped",
         {{1, 0, 2, envelope.size(), envelope.substr(0, half), true},
          {1, 1, 2, envelope.size(), envelope.substr(half), true}},
         false},
        {"completed, raw",
         {{1, 0, 2, 40, std::string(1, '\0') + early, true}, {1, 1, 2, 40, early.substr(1), true}},
         false},
        {"overflowed", with({{1, 2, 5, 100, std::string(80, 'o'), true}}), false},
        {"pushed out at the bound",
         with({{9, 0, 1, 600, std::string(1, '\0') + std::string(599, 'p')}}), false},
        {"connection closed", open, true},
    };
    // The same id again, with other counts, size and flag, its pieces out of order.
    const std::vector<Piece> probe = {
        {1, 1, 3, 8, "cde", false}, {1, 0, 3, 8, kRawA, false}, {1, 2, 3, 8, "fg", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Reassembler reused(bound);
        for (const Piece& piece : c.before) {
            Feed(reused, piece);
        }
        if (c.connectionCloses) {
            reused.DropOpenSessions();
        }
        ASSERT_EQ(reused.OpenSessionCount(), 0u);
        ASSERT_EQ(reused.OpenSessionBytes(), 0u);
        for (;;) {
            const std::string buffer = reused.TakePieceBuffer();
            // A capacity no larger than a default string's means that no kept buffer is left,
            // which ends the loop.
            if (buffer.capacity() <= std::string().capacity()) {
                break;
            }
            EXPECT_TRUE(buffer.empty());
        }

        Reassembler fresh(bound);
        for (const Piece& piece : probe) {
            const auto expected = Feed(fresh, piece);
            const auto delivered = Feed(reused, piece);
            // An assertion, as the values are compared through both optionals below. The fresh
            // reassembler gets the same bound and pieces, so a difference points to something the
            // reused one kept.
            ASSERT_EQ(delivered.has_value(), expected.has_value()) << "pid " << piece.pid;
            if (expected) {
                EXPECT_EQ(delivered->payload, expected->payload);
                EXPECT_EQ(delivered->binary, expected->binary);
            }
            EXPECT_EQ(reused.OpenSessionBytes(), fresh.OpenSessionBytes()) << "pid " << piece.pid;
            EXPECT_EQ(reused.OpenSessionCount(), fresh.OpenSessionCount()) << "pid " << piece.pid;
        }
    }
}

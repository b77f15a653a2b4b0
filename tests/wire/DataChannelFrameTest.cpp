// The frames of both directions, byte for byte, and the link messages the reader drops.

#include "DataChannelFrame.h"
#include "WireTestSupport.h"

#include <cstdint>

namespace TorvinTest {
namespace {

using Dc = Quintaris::datachannel;

struct FrameCase {
    const char* name;
    void (*fill)(Dc&);
    int payloadCase;
    const char* frame;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

const FrameCase kFrames[] = {
    {"Handshake", [](Dc& m) { m.mutable_client_handshake()->set_version("3.2.39.0"); }, 1,
     "02 0A 0A 0A 08 33 2E 32 2E 33 39 2E 30"},
    {"ServerHandshakeAllCapabilities",
     [](Dc& m) { m.mutable_server_handshake()->set_capability_flags(7); }, 2, "02 12 02 10 07"},
    {"ServerHandshakeNoCapabilityStillWritesMember", [](Dc& m) { m.mutable_server_handshake(); }, 2,
     "02 12 00"},
    {"ActiveDisconnected", [](Dc& m) { m.mutable_active_disconnected()->set_flag(true); }, 3,
     "02 1A 02 08 01"},
    {"UserDataText", [](Dc& m) { m.mutable_user_data()->set_data("abc"); }, 4,
     "02 22 05 0A 03 61 62 63"},
    {"UserDataBinaryRouter5",
     [](Dc& m) {
         auto* u = m.mutable_user_data();
         u->set_data("abc");
         u->set_binary(true);
         u->set_has_router(true);
         u->set_router(5);
     },
     4, "02 22 0B 0A 03 61 62 63 10 01 18 01 20 05"},
    {"UserDataBinaryRouter0TravelsAsHasRouterAlone",
     [](Dc& m) {
         auto* u = m.mutable_user_data();
         u->set_data("abc");
         u->set_binary(true);
         u->set_has_router(true);
         u->set_router(0);
     },
     4, "02 22 09 0A 03 61 62 63 10 01 18 01"},
    {"UserDataRouterMinus1IsItsBitPattern",
     [](Dc& m) {
         auto* u = m.mutable_user_data();
         u->set_data("abc");
         u->set_binary(true);
         u->set_has_router(true);
         u->set_router(static_cast<std::uint32_t>(-1));
     },
     4, "02 22 0F 0A 03 61 62 63 10 01 18 01 20 FF FF FF FF 0F"},
    {"AudioUrlPacket",
     [](Dc& m) {
         auto* a = m.mutable_audio_url_packet();
         a->set_audio_id(3);
         a->set_online_url("u");
         a->set_nlg("n");
     },
     5, "02 2A 08 08 03 12 01 75 1A 01 6E"},
    {"AudioSlicePacket",
     [](Dc& m) {
         auto* a = m.mutable_audio_slice_packet();
         a->set_audio_id(1);
         a->set_slice_index(2);
         a->set_nlg("n");
         a->set_param_a(4);
         a->set_param_b(5);
         a->set_is_last(true);
         a->set_data(Bytes("FF 00"));
         a->set_stream_mode(true);
     },
     6, "02 32 13 08 01 10 02 1A 01 6E 20 04 28 05 30 01 3A 02 FF 00 40 01"},
    {"ClientAivoiceProxy", [](Dc& m) { m.mutable_client_aivoice_proxy()->set_data(Bytes("FF")); },
     7, "02 3A 03 0A 01 FF"},
    {"AivoiceParseResultToclient",
     [](Dc& m) { m.mutable_aivoice_parse_result_toclient()->set_data(Bytes("FF")); }, 8,
     "02 42 03 0A 01 FF"},
    {"FirstFragment",
     [](Dc& m) {
         auto* f = m.mutable_user_data_fragment();
         f->set_sid(1);
         f->set_pid(0);
         f->set_packets(2);
         f->set_total_size(300);
         f->set_data("xy");
         f->set_is_last(false);
         f->set_binary(true);
     },
     9, "02 4A 0D 08 01 18 02 20 AC 02 2A 02 78 79 38 01"},
    {"LastFragment",
     [](Dc& m) {
         auto* f = m.mutable_user_data_fragment();
         f->set_sid(1);
         f->set_pid(1);
         f->set_packets(2);
         f->set_total_size(300);
         f->set_data("z");
         f->set_is_last(true);
         f->set_binary(true);
     },
     9, "02 4A 10 08 01 10 01 18 02 20 AC 02 2A 01 7A 30 01 38 01"},
    {"FragmentTotalSize2Pow32",
     [](Dc& m) { m.mutable_user_data_fragment()->set_total_size(std::uint64_t{1} << 32); }, 9,
     "02 4A 06 20 80 80 80 80 10"},
    {"NoMember", [](Dc&) {}, 0, "02"},
};

class FrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, WritesTheBytesAndReadsThemBack) {
    const FrameCase& c = GetParam();
    Dc written;
    c.fill(written);
    std::string frame = "stale";
    ASSERT_TRUE(Torvin::WriteDataChannelFrame(written, frame));
    EXPECT_EQ(Hex(frame), Hex(Bytes(c.frame)));

    const std::string expected = Bytes(c.frame);
    Dc read;
    read.mutable_user_data()->set_data("left over from an earlier frame");
    ASSERT_TRUE(Torvin::ReadDataChannelFrame(expected.data(), expected.size(), read));
    EXPECT_EQ(read.payload_case(), c.payloadCase);
    std::string again;
    ASSERT_TRUE(Torvin::WriteDataChannelFrame(read, again));
    EXPECT_EQ(Hex(again), Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameTest, testing::ValuesIn(kFrames), CaseName());

struct DropCase {
    const char* name;
    const char* message;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

const DropCase kDropped[] = {
    {"Empty", ""},
    {"TypeByte01", "01 22 05 0A 03 61 62 63"},
    {"TypeByte03", "03 22 05 0A 03 61 62 63"},
    {"TruncatedMember", "02 22 05 0A 03 61"},
    {"LengthPastTheEnd", "02 22 7F"},
    {"FieldNumberZero", "02 00"},
    {"WireType7", "02 0F"},
    {"InvalidUtf8InNlg", "02 2A 03 1A 01 FF"},
};

class DropTest : public testing::TestWithParam<DropCase> {};

TEST_P(DropTest, IsNotAFrame) {
    const std::string message = Bytes(GetParam().message);
    Dc read;
    EXPECT_FALSE(Torvin::ReadDataChannelFrame(message.data(), message.size(), read));
}

INSTANTIATE_TEST_SUITE_P(Dropped, DropTest, testing::ValuesIn(kDropped), CaseName());

// The user_data frame written around a payload equals the generated serialiser's output, across
// the sizes where a varint length gains a byte and every combination of the other fields.
TEST(UserDataFrameTest, MatchesTheMessageSerialiser) {
    struct Fields {
        bool binary;
        bool hasRouter;
        std::uint32_t router;
    };
    const Fields kFields[] = {{false, false, 0}, {true, false, 0},          {false, true, 0},
                              {true, true, 5},   {true, true, 0xFFFFFFFFu}, {false, true, 300}};
    const std::size_t kSizes[] = {0, 1, 115, 116, 127, 128, 16371, 16384, 65536, 2097152};
    for (const std::size_t size : kSizes) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<char>(i * 7 + 3);
        }
        for (const Fields& f : kFields) {
            Dc message;
            auto* u = message.mutable_user_data();
            u->set_data(payload);
            u->set_binary(f.binary);
            if (f.hasRouter) {
                u->set_has_router(true);
                u->set_router(f.router);
            }
            std::string expected;
            ASSERT_TRUE(Torvin::WriteDataChannelFrame(message, expected));

            std::string frame = "stale";
            const std::size_t offset = Torvin::WriteUserDataFrame(payload.data(), size, f.binary,
                                                                  f.hasRouter, f.router, frame);
            ASSERT_EQ(frame, expected) << "size " << size << " binary " << f.binary << " router "
                                       << f.hasRouter << "/" << f.router;
            EXPECT_EQ(frame.compare(offset, size, payload), 0) << "size " << size;

            // The same bytes written into a buffer of exactly the announced size.
            const std::size_t frameSize =
                Torvin::UserDataFrameSize(size, f.binary, f.hasRouter, f.router);
            ASSERT_EQ(frameSize, expected.size()) << "size " << size;
            std::string buffer(frameSize + 1, '\xee');
            EXPECT_EQ(Torvin::WriteUserDataFrame(payload.data(), size, f.binary, f.hasRouter,
                                                 f.router, buffer.data()),
                      offset);
            EXPECT_EQ(buffer.substr(0, frameSize), expected) << "size " << size;
            EXPECT_EQ(buffer.back(), '\xee') << "size " << size;  // nothing written past it
        }
    }
}

// The reader for whole user_data frames gives what the full reader gives, or leaves the frame
// to it; it takes the plain shape the server sends and fills the buffer it was handed.
TEST(UserDataFrameTest, TheShortReaderAgreesWithTheFullReader) {
    struct Case {
        const char* name;
        const char* frame;
        bool taken;
    };
    const Case kCases[] = {
        {"Text", "02 22 05 0A 03 61 62 63", true},
        {"BinaryRouter5", "02 22 0B 0A 03 61 62 63 10 01 18 01 20 05", true},
        {"EmptyMember", "02 22 00", true},
        {"LengthInLongForm", "02 22 85 00 0A 03 61 62 63", false},
        {"MemberTwice", "02 22 03 0A 01 61 22 03 0A 01 62", false},
        {"FieldBehindTheMember", "02 22 03 0A 01 61 1A 00", false},
        {"LengthPastTheEnd", "02 22 06 0A 03 61 62 63", false},
        {"BadMemberBytes", "02 22 02 0A 03", false},
        {"ZeroTagInMember", "02 22 03 0A 00 00", false},
        {"EndGroupInMember", "02 22 03 0A 00 0C", false},
        {"OtherMember", "02 1A 02 08 01", false},
        {"TypeByte01", "01 22 05 0A 03 61 62 63", false},
        {"TypeByteOnly", "02", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string frame = Bytes(c.frame);
        Quintaris::user_data userData;
        ASSERT_EQ(Torvin::ReadUserDataFrame(frame.data(), frame.size(), userData), c.taken);
        if (c.taken) {
            Dc full;
            ASSERT_TRUE(Torvin::ReadDataChannelFrame(frame.data(), frame.size(), full));
            ASSERT_EQ(full.payload_case(), Dc::kUserData);
            EXPECT_EQ(userData.SerializeAsString(), full.user_data().SerializeAsString());
        }
    }

    std::string payload(100000, 'p');
    std::string frame;
    Torvin::WriteUserDataFrame(payload.data(), payload.size(), true, false, 0, frame);
    Quintaris::user_data userData;
    userData.mutable_data()->reserve(payload.size());
    const char* buffer = userData.data().data();
    ASSERT_TRUE(Torvin::ReadUserDataFrame(frame.data(), frame.size(), userData));
    EXPECT_EQ(userData.data(), payload);
    EXPECT_TRUE(userData.binary());
    EXPECT_EQ(userData.data().data(), buffer);
}

// The same reader for pieces: a frame of one user_data_fragment is read into a kept message, its
// data into the buffer the message already holds; any other frame is left to the full reader.
TEST(UserDataFrameTest, ThePieceReaderAgreesWithTheFullReaderAndKeepsTheBuffer) {
    std::string frame;
    Torvin::WriteUserDataFragmentFrame(7, 1, 3, 200000, std::string(65535, 'h'), "t", false, true,
                                       frame);
    Quintaris::user_data_fragment piece;
    piece.mutable_data()->reserve(70000);
    piece.set_is_last(true);  // stale: parsing clears it
    const char* buffer = piece.data().data();
    ASSERT_TRUE(Torvin::ReadUserDataFragmentFrame(frame.data(), frame.size(), piece));
    Dc full;
    ASSERT_TRUE(Torvin::ReadDataChannelFrame(frame.data(), frame.size(), full));
    EXPECT_EQ(piece.SerializeAsString(), full.user_data_fragment().SerializeAsString());
    EXPECT_EQ(piece.data().data(), buffer);

    for (const char* other : {"02 22 05 0A 03 61 62 63", "02 4A 03 08 01 1A 00"}) {
        SCOPED_TRACE(other);
        const std::string bytes = Bytes(other);
        EXPECT_FALSE(Torvin::ReadUserDataFragmentFrame(bytes.data(), bytes.size(), piece));
    }
}

// Groups nested inside the user_data reach the runtime's depth limit one level sooner in the full
// reader, where the user_data itself is one level down; the short reader must refuse what the
// full reader drops.
TEST(UserDataFrameTest, TheShortReaderDropsWhatTheFullReaderDropsAtTheDepthLimit) {
    for (int depth = 97; depth <= 101; ++depth) {
        SCOPED_TRACE("groups nested " + std::to_string(depth) + " deep");
        // Unknown field 5 of user_data as start-group tags, then as many end-group tags.
        const std::string body = std::string(depth, '\x2B') + std::string(depth, '\x2C');
        std::string frame = "\x02\x22";
        frame.push_back(static_cast<char>(0x80 | (body.size() & 0x7F)));
        frame.push_back(static_cast<char>(body.size() >> 7));
        frame += body;
        Dc full;
        const bool fullTaken = Torvin::ReadDataChannelFrame(frame.data(), frame.size(), full);
        Quintaris::user_data userData;
        EXPECT_EQ(Torvin::ReadUserDataFrame(frame.data(), frame.size(), userData), fullTaken);
        EXPECT_EQ(fullTaken, depth < 100);
    }
}

}  // namespace
}  // namespace TorvinTest

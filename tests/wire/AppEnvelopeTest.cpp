// The two application envelopes around the payload wrapper, as the fragment sender builds them
// and the reassembler reads them.

#include "AppInputSchema.pb.h"
#include "WireTestSupport.h"

namespace TorvinTest {
namespace {

using namespace Quintaris;

const EncodeCase kEncodings[] = {
    {"NotificationBinaryPayload",
     [] {
         AppNotification n;
         n.mutable_app_dc_msg()->set_type(BIN);
         n.mutable_app_dc_msg()->set_data("abc");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "3A 07 08 01 12 03 61 62 63"},
    {"NotificationTextPayload",
     [] {
         AppNotification n;
         n.mutable_app_dc_msg()->set_type(STRING);
         n.mutable_app_dc_msg()->set_data("abc");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "3A 05 12 03 61 62 63"},
    {"NotificationEmptyPayloadStillWritten",
     [] {
         AppNotification n;
         n.mutable_app_dc_msg();
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "3A 00"},
    {"NotificationEmptyBigDataPacket",
     [] {
         AppNotification n;
         n.mutable_big_data_packet();
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "A2 01 00"},
    {"NotificationWithoutMember", [] { return AppNotification().SerializeAsString(); },
     Reencode<AppNotification>, ""},
    {"InputBinaryPayload",
     [] {
         ClientInput in;
         in.mutable_client_dc_msg()->set_type(BIN);
         in.mutable_client_dc_msg()->set_data("abc");
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "82 01 07 08 01 12 03 61 62 63"},
    {"InputEmptyPayloadStillWritten",
     [] {
         ClientInput in;
         in.mutable_client_dc_msg();
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "82 01 00"},
    {"InputEmptyBigDataPacket",
     [] {
         ClientInput in;
         in.mutable_big_data_packet();
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "FA 01 00"},
    {"InputWithoutMember", [] { return ClientInput().SerializeAsString(); }, Reencode<ClientInput>,
     ""},
    {"PayloadTypeMinus1TakesTenBytes",
     [] {
         AppDataChannelMessage m;
         m.set_type(static_cast<DataChannelMessageType>(-1));
         return m.SerializeAsString();
     },
     Reencode<AppDataChannelMessage>, "08 " NEG_I32("FF")},
    {"NewPayloadIsEmpty", [] { return AppDataChannelMessage().SerializeAsString(); },
     Reencode<AppDataChannelMessage>, ""},
    {"BigDataPacketFlagOnly",
     [] {
         BigDataPacket p;
         p.set_flag(true);
         return p.SerializeAsString();
     },
     Reencode<BigDataPacket>, "30 01"},
};

INSTANTIATE_TEST_SUITE_P(Envelope, EncodeTest, testing::ValuesIn(kEncodings), CaseName());

const ReencodeCase kParses[] = {
    {"UnnamedPayloadTypeKept", Reencode<AppDataChannelMessage>, "08 02 12 02 68 69",
     "08 02 12 02 68 69"},
    {"PayloadDataNotUtf8Checked", Reencode<AppDataChannelMessage>, "12 01 FF", "12 01 FF"},
    {"RepeatedMemberMergesFieldByField", Reencode<ClientInput>,
     "82 01 05 08 01 12 01 61 82 01 03 12 01 62", "82 01 05 08 01 12 01 62"},
    {"LastMemberWins", Reencode<ClientInput>, "82 01 03 12 01 61 FA 01 00", "FA 01 00"},
    {"MemberNumberWithVarintIsUnknown", Reencode<ClientInput>, "80 01 05 FA 01 00",
     "FA 01 00 80 01 05"},
    {"InputField32IsUnknown", Reencode<ClientInput>, "80 02 01 82 01 00", "82 01 00 80 02 01"},
    {"NotificationField22IsUnknown", Reencode<AppNotification>, "B2 01 00 3A 00", "3A 00 B2 01 00"},
    {"InvalidUtf8InsideMemberFailsEnvelope", Reencode<ClientInput>, "5A 03 0A 01 FF", nullptr},
    {"TruncatedMemberFailsEnvelope", Reencode<ClientInput>, "82 01 05 08 01", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Envelope, ReencodeTest, testing::ValuesIn(kParses), CaseName());

TEST(ClientInputTest, ReadsThePayloadWrapperAsMember16) {
    const std::string bytes = Bytes("82 01 07 08 01 12 03 61 62 63");
    ClientInput in;
    ASSERT_TRUE(in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_EQ(in.input_case(), 16);
    EXPECT_EQ(in.client_dc_msg().type(), BIN);
    EXPECT_EQ(in.client_dc_msg().data(), "abc");
}

TEST(AppNotificationTest, ReadsThePayloadWrapperAsMember7) {
    const std::string bytes = Bytes("3A 05 12 03 61 62 63");
    AppNotification n;
    ASSERT_TRUE(n.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_EQ(n.notification_case(), 7);
    EXPECT_EQ(n.app_dc_msg().type(), STRING);
    EXPECT_EQ(n.app_dc_msg().data(), "abc");
}

}  // namespace
}  // namespace TorvinTest

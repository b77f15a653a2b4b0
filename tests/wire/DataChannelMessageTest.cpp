// How the data-channel messages read what a peer sends: oneof, unknown fields, varints, UTF-8.

#include "DataChannelSchema.pb.h"
#include "WireTestSupport.h"

namespace TorvinTest {
namespace {

using namespace Quintaris;

const ReencodeCase kCases[] = {
    {"LastOneofMemberWins", Reencode<datachannel>, "22 05 0A 03 61 62 63 12 02 10 01",
     "12 02 10 01"},
    {"RepeatedMemberMerges", Reencode<datachannel>, "22 02 10 01 22 03 0A 01 61",
     "22 05 0A 01 61 10 01"},
    {"UnknownFieldKeptAfterKnownOnes", Reencode<server_handshake>, "08 05 10 07", "10 07 08 05"},
    {"UnknownFieldInsideMemberKept", Reencode<datachannel>, "12 04 08 05 10 07",
     "12 04 10 07 08 05"},
    {"LastScalarRecordWinsEvenAtDefault", Reencode<user_data>, "10 01 10 00", ""},
    {"TenByteVarintInUint32KeepsLow32Bits", Reencode<user_data>, "20 FF FF FF FF FF FF FF FF FF 01",
     "20 FF FF FF FF 0F"},
    {"TotalSizeKeepsAll64Bits", Reencode<user_data_fragment>, "20 FF FF FF FF FF FF FF FF FF 01",
     "20 FF FF FF FF FF FF FF FF FF 01"},
    {"EmptyInputIsAnEmptyEnvelope", Reencode<datachannel>, "", ""},
    {"TruncatedLength", Reencode<user_data>, "0A 05 61", nullptr},
    // Any non-zero varint in a bool is true, written back as 01.
    {"Bool2_active_disconnected_flag", Reencode<active_disconnected>, "08 02", "08 01"},
    {"Bool2_audio_slice_packet_is_last", Reencode<audio_slice_packet>, "30 02", "30 01"},
    {"Bool2_audio_slice_packet_stream_mode", Reencode<audio_slice_packet>, "40 02", "40 01"},
    {"Bool2_user_data_binary", Reencode<user_data>, "10 02", "10 01"},
    {"Bool2_user_data_has_router", Reencode<user_data>, "18 02", "18 01"},
    {"Bool2_user_data_fragment_is_last", Reencode<user_data_fragment>, "30 02", "30 01"},
    {"Bool2_user_data_fragment_binary", Reencode<user_data_fragment>, "38 02", "38 01"},
    // Text fields refuse invalid UTF-8; bytes fields take anything.
    {"Utf8_client_handshake_version", Reencode<client_handshake>, "0A 01 FF", nullptr},
    {"Utf8_audio_url_packet_online_url", Reencode<audio_url_packet>, "12 01 FF", nullptr},
    {"Utf8_audio_url_packet_nlg", Reencode<audio_url_packet>, "1A 01 FF", nullptr},
    {"Utf8_audio_slice_packet_nlg", Reencode<audio_slice_packet>, "1A 01 FF", nullptr},
    {"Bytes_user_data_data", Reencode<user_data>, "0A 01 FF", "0A 01 FF"},
    {"Bytes_audio_slice_packet_data", Reencode<audio_slice_packet>, "3A 01 FF", "3A 01 FF"},
    {"Bytes_client_aivoice_proxy_data", Reencode<client_aivoice_proxy>, "0A 01 FF", "0A 01 FF"},
    {"Bytes_aivoice_parse_result_toclient_data", Reencode<aivoice_parse_result_toclient>,
     "0A 01 FF", "0A 01 FF"},
    {"Bytes_user_data_fragment_data", Reencode<user_data_fragment>, "2A 01 FF", "2A 01 FF"},
};

INSTANTIATE_TEST_SUITE_P(DataChannel, ReencodeTest, testing::ValuesIn(kCases), CaseName());

}  // namespace
}  // namespace TorvinTest

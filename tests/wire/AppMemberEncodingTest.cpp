// Every member of both application envelopes, each field set to a value whose bytes give its
// number and kind away: a uint32 of 0x80000000 + its number (an int32 declaration would take ten
// bytes), an int32 or sint32 of minus a small number (ten bytes against one zig-zag byte), a
// uint64 above 2^32, floats that are no integers, bytes that are no UTF-8.

#include "AppInputSchema.pb.h"
#include "WireTestSupport.h"

#include <cstdint>

namespace TorvinTest {
namespace {

using namespace Quintaris;

constexpr std::uint32_t Big(std::uint32_t field) {
    return 0x80000000u + field;
}
constexpr std::uint64_t Big64(std::uint64_t field) {
    return (std::uint64_t{1} << 32) + field;
}

// The floats 1.5, -2.0, 0.5, -0.0, 1.0, 2.0 for fields 1 to 6, each with its record tag.
#define FLOATS_1_TO_5 "0D 00 00 C0 3F 15 00 00 00 C0 1D 00 00 00 3F 25 00 00 00 80 2D 00 00 80 3F"
#define FLOAT_6 "35 00 00 00 40"
#define BOX_ALL_FIELDS \
    "08 " BIG_U32("81") " 10 " BIG_U32("82") " 18 " BIG_U32("83") " 20 " BIG_U32("84")

void FillBox(AerialViewBox* box) {
    box->set_x(Big(1));
    box->set_y(Big(2));
    box->set_width(Big(3));
    box->set_height(Big(4));
}

// The *_BYTES patterns below start with the member's length.
template <class Touch>
void FillTouch(Touch* t) {
    t->set_x(Big(1));
    t->set_y(Big(2));
    t->set_timestamp(Big64(3));
    t->set_touch_id(Big(4));
}
#define TOUCH_BYTES \
    "18 08 " BIG_U32("81") " 10 " BIG_U32("82") " 18 " BIG_U64("83") " 20 " BIG_U32("84")

template <class ValueText>
void FillValueText(ValueText* m) {
    m->set_value(Big(1));
    m->set_text("hi");
}
#define VALUE_TEXT_BYTES "0A 08 " BIG_U32("81") " 12 02 68 69"

void FillBigDataPacket(BigDataPacket* p) {
    p->set_value_a(Big(1));
    p->set_value_b(Big(2));
    p->set_value_c(Big(3));
    p->set_value_d(Big(4));
    p->set_value_e(Big(5));
    p->set_flag(true);
    p->set_data(Bytes("FF 00"));
}
#define BIG_DATA_PACKET_BYTES                                                        \
    "24 08 " BIG_U32("81") " 10 " BIG_U32("82") " 18 " BIG_U32("83") " 20 " BIG_U32( \
        "84") " 28 " BIG_U32("85") " 30 01 3A 02 FF 00"

const EncodeCase kClientInputMembers[] = {
    {"mouse_move",
     [] {
         ClientInput in;
         auto* m = in.mutable_mouse_move();
         m->set_x(Big(1));
         m->set_y(Big(2));
         m->set_delta_x(-3);
         m->set_delta_y(-4);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "0A 10 08 " BIG_U32("81") " 10 " BIG_U32("82") " 18 05 20 07"},
    {"mouse_down",
     [] {
         ClientInput in;
         auto* m = in.mutable_mouse_down();
         m->set_x(Big(1));
         m->set_y(Big(2));
         m->set_key(MIDDLE);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "12 0E 08 " BIG_U32("81") " 10 " BIG_U32("82") " 18 02"},
    {"mouse_up",
     [] {
         ClientInput in;
         auto* m = in.mutable_mouse_up();
         m->set_x(Big(1));
         m->set_y(Big(2));
         m->set_key(RIGHT);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "1A 0E 08 " BIG_U32("81") " 10 " BIG_U32("82") " 18 01"},
    {"mouse_wheel",
     [] {
         ClientInput in;
         auto* m = in.mutable_mouse_wheel();
         m->set_x(Big(1));
         m->set_y(Big(2));
         m->set_delta(-120);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "22 0F 08 " BIG_U32("81") " 10 " BIG_U32("82") " 18 EF 01"},
    {"key_down",
     [] {
         ClientInput in;
         in.mutable_key_down()->set_key_code(-1);
         in.mutable_key_down()->set_key_flag(true);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "2A 0D 08 " NEG_I32("FF") " 10 01"},
    {"key_up",
     [] {
         ClientInput in;
         in.mutable_key_up()->set_key_code(-2);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "32 0B 08 " NEG_I32("FE")},
    {"client_enter",
     [] {
         ClientInput in;
         in.mutable_client_enter()->set_flag(true);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "3A 02 08 01"},
    {"client_leave",
     [] {
         ClientInput in;
         in.mutable_client_leave();
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "42 00"},
    {"dispatch_controller",
     [] {
         ClientInput in;
         in.mutable_dispatch_controller()->set_value(Big(1));
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "4A 06 08 " BIG_U32("81")},
    {"request_controller",
     [] {
         ClientInput in;
         in.mutable_request_controller()->set_flag(true);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "52 02 08 01"},
    {"text_input",
     [] {
         ClientInput in;
         in.mutable_text_input()->set_content("abc");
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "5A 05 0A 03 61 62 63"},
    {"gamepad_joy_stick_states",
     [] {
         ClientInput in;
         auto* m = in.mutable_gamepad_joy_stick_states();
         m->set_value_a(-1);
         m->set_value_b(-2);
         m->set_value_c(-3);
         m->set_value_d(-4);
         m->set_value_e(-5);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>,
     "62 37 08 " NEG_I32("FF") " 10 " NEG_I32("FE") " 18 " NEG_I32("FD") " 20 " NEG_I32(
         "FC") " 28 " NEG_I32("FB")},
    {"gamepad_button_down",
     [] {
         ClientInput in;
         auto* m = in.mutable_gamepad_button_down();
         m->set_value_a(-1);
         m->set_value_b(Big(2));
         m->set_flag(true);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "6A 13 08 " NEG_I32("FF") " 10 " BIG_U32("82") " 18 01"},
    {"gamepad_button_up",
     [] {
         ClientInput in;
         auto* m = in.mutable_gamepad_button_up();
         m->set_value_a(-1);
         m->set_value_b(Big(2));
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "72 11 08 " NEG_I32("FF") " 10 " BIG_U32("82")},
    {"gamepad_triger",
     [] {
         ClientInput in;
         auto* m = in.mutable_gamepad_triger();
         m->set_value_a(-1);
         m->set_flag(true);
         m->set_value_b(-3);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "7A 18 08 " NEG_I32("FF") " 10 01 18 " NEG_I32("FD")},
    {"client_dc_msg",
     [] {
         ClientInput in;
         in.mutable_client_dc_msg()->set_type(BIN);
         in.mutable_client_dc_msg()->set_data(Bytes("FF 00"));
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "82 01 06 08 01 12 02 FF 00"},
    {"touch_move",
     [] {
         ClientInput in;
         FillTouch(in.mutable_touch_move());
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "8A 01 " TOUCH_BYTES},
    {"touch_down",
     [] {
         ClientInput in;
         FillTouch(in.mutable_touch_down());
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "92 01 " TOUCH_BYTES},
    {"touch_up",
     [] {
         ClientInput in;
         FillTouch(in.mutable_touch_up());
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "9A 01 " TOUCH_BYTES},
    {"ai_voice_stream_start",
     [] {
         ClientInput in;
         in.mutable_ai_voice_stream_start()->set_value(Big(1));
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "A2 01 06 08 " BIG_U32("81")},
    {"ai_voice_stream_slice",
     [] {
         ClientInput in;
         auto* m = in.mutable_ai_voice_stream_slice();
         m->set_value_a(Big(1));
         m->set_value_b(Big(2));
         m->set_data(Bytes("FF 00"));
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "AA 01 10 08 " BIG_U32("81") " 10 " BIG_U32("82") " 1A 02 FF 00"},
    {"ai_voice_stream_stop",
     [] {
         ClientInput in;
         in.mutable_ai_voice_stream_stop()->set_value(Big(1));
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "B2 01 06 08 " BIG_U32("81")},
    {"ai_voice_stream_reset",
     [] {
         ClientInput in;
         in.mutable_ai_voice_stream_reset()->set_value(Big(1));
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "BA 01 06 08 " BIG_U32("81")},
    {"ai_voice_text",
     [] {
         ClientInput in;
         FillValueText(in.mutable_ai_voice_text());
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "C2 01 " VALUE_TEXT_BYTES},
    {"rtmp_start",
     [] {
         ClientInput in;
         auto* m = in.mutable_rtmp_start();
         m->set_value_a(Big(1));
         m->set_value_b(Big(2));
         m->set_value_c(Big(3));
         m->set_value_d(Big(4));
         m->set_path("ab");
         m->set_key("cd");
         m->set_flag_a(true);
         m->set_value_e(Big(8));
         m->set_flag_b(true);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>,
     "CA 01 2A 08 " BIG_U32("81") " 10 " BIG_U32("82") " 18 " BIG_U32("83") " 20 " BIG_U32(
         "84") " 2A 02 61 62 32 02 63 64 38 01 40 " BIG_U32("88") " 48 01"},
    {"rtmp_stop",
     [] {
         ClientInput in;
         in.mutable_rtmp_stop()->set_flag(true);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "D2 01 02 08 01"},
    {"video_reconfigure_value_a",
     [] {
         ClientInput in;
         in.mutable_video_reconfigure()->set_value_a(Big(1));
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "DA 01 06 08 " BIG_U32("81")},
    {"video_reconfigure_value_b",
     [] {
         ClientInput in;
         in.mutable_video_reconfigure()->set_value_b(Big(2));
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "DA 01 06 10 " BIG_U32("82")},
    {"video_reconfigure_flag_false_is_written",
     [] {
         ClientInput in;
         in.mutable_video_reconfigure()->set_flag(false);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "DA 01 02 18 00"},
    {"client_statics",
     [] {
         ClientInput in;
         auto* m = in.mutable_client_statics();
         m->set_value_a(1.5f);
         m->set_value_b(-2.0f);
         m->set_value_c(0.5f);
         m->set_value_d(-0.0f);
         m->set_value_e(1.0f);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "E2 01 19 " FLOATS_1_TO_5},
    {"show_debug_layout",
     [] {
         ClientInput in;
         in.mutable_show_debug_layout()->set_flag(true);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "EA 01 02 08 01"},
    {"application_control_app_resize",
     [] {
         ClientInput in;
         auto* r = in.mutable_application_control()->mutable_app_resize();
         r->set_width(640);
         r->set_height(480);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "F2 01 08 0A 06 08 80 05 10 E0 03"},
    {"application_control_flag_false_is_written",
     [] {
         ClientInput in;
         in.mutable_application_control()->set_flag(false);
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "F2 01 02 10 00"},
    {"application_control_aerial_view_mode",
     [] {
         ClientInput in;
         auto* m = in.mutable_application_control()->mutable_aerial_view_mode();
         m->set_flag(true);
         m->set_value_a(Big(2));
         m->set_value_b(Big(3));
         m->set_value_c(Big(4));
         FillBox(m->mutable_box());
         return in.SerializeAsString();
     },
     Reencode<ClientInput>,
     "F2 01 30 1A 2E 08 01 10 " BIG_U32("82") " 18 " BIG_U32("83") " 20 " BIG_U32(
         "84") " 2A 18 " BOX_ALL_FIELDS},
    {"application_control_aerial_view_box",
     [] {
         ClientInput in;
         FillBox(in.mutable_application_control()->mutable_aerial_view_box());
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "F2 01 1A 22 18 " BOX_ALL_FIELDS},
    {"big_data_packet",
     [] {
         ClientInput in;
         FillBigDataPacket(in.mutable_big_data_packet());
         return in.SerializeAsString();
     },
     Reencode<ClientInput>, "FA 01 " BIG_DATA_PACKET_BYTES},
};

INSTANTIATE_TEST_SUITE_P(ClientInputMember, EncodeTest, testing::ValuesIn(kClientInputMembers),
                         CaseName());

// codec H264, value_a to value_g at 0x80000000 + their numbers, flag, data.
#define STREAM_VIDEO_FRAME_BYTES                                                              \
    "08 02 10 " BIG_U32("82") " 18 " BIG_U32("83") " 20 01 28 " BIG_U32("85") " 30 " BIG_U32( \
        "86") " 38 " BIG_U32("87") " 40 " BIG_U32("88") " 48 " BIG_U32("89") " 52 02 FF 00"

const EncodeCase kAppNotificationMembers[] = {
    {"app_resize",
     [] {
         AppNotification n;
         n.mutable_app_resize()->set_width(Big(1));
         n.mutable_app_resize()->set_height(Big(2));
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "0A 0C 08 " BIG_U32("81") " 10 " BIG_U32("82")},
    {"app_mouse_mode",
     [] {
         AppNotification n;
         auto* m = n.mutable_app_mouse_mode();
         m->set_flag_a(true);
         m->set_flag_b(true);
         m->set_flag_c(true);
         auto* r = m->mutable_lock_rect();
         r->set_left(-1);
         r->set_top(-2);
         r->set_right(-3);
         r->set_bottom(-4);
         return n.SerializeAsString();
     },
     Reencode<AppNotification>,
     "12 34 08 01 10 01 18 01 22 2C 08 " NEG_I32("FF") " 10 " NEG_I32("FE") " 18 " NEG_I32(
         "FD") " 20 " NEG_I32("FC")},
    {"update_players_desc",
     [] {
         AppNotification n;
         auto* players = n.mutable_update_players_desc();
         auto* p = players->add_players();
         p->set_player_id(Big(1));
         p->set_nick_name("ab");
         p->set_flag_a(true);
         p->set_flag_b(true);
         players->add_players();
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "1A 12 0A 0E 08 " BIG_U32("81") " 12 02 61 62 18 01 20 01 0A 00"},
    {"app_request_input",
     [] {
         AppNotification n;
         n.mutable_app_request_input()->set_flag(true);
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "22 02 08 01"},
    {"gamepad_output",
     [] {
         AppNotification n;
         auto* m = n.mutable_gamepad_output();
         m->set_value_a(-1);
         m->set_value_b(Big(2));
         m->set_value_c(Big(3));
         return n.SerializeAsString();
     },
     Reencode<AppNotification>,
     "2A 17 08 " NEG_I32("FF") " 10 " BIG_U32("82") " 18 " BIG_U32("83")},
    {"app_data_channel_state",
     [] {
         AppNotification n;
         n.mutable_app_data_channel_state()->set_state(CLOSE);
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "32 02 08 01"},
    {"app_dc_msg",
     [] {
         AppNotification n;
         n.mutable_app_dc_msg()->set_type(BIN);
         n.mutable_app_dc_msg()->set_data("abc");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "3A 07 08 01 12 03 61 62 63"},
    {"sync_cursor_style",
     [] {
         AppNotification n;
         auto* m = n.mutable_sync_cursor_style();
         m->set_style(CUSTOM);
         m->set_hotspot_x(-2);
         m->set_hotspot_y(-3);
         m->set_width(Big(4));
         m->set_height(Big(5));
         m->set_custom_base64("QQ==");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>,
     "42 2A 08 0B 10 " NEG_I32("FE") " 18 " NEG_I32("FD") " 20 " BIG_U32("84") " 28 " BIG_U32(
         "85") " 32 04 51 51 3D 3D"},
    {"ai_voice_real_time_parse_result",
     [] {
         AppNotification n;
         FillValueText(n.mutable_ai_voice_real_time_parse_result());
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "4A " VALUE_TEXT_BYTES},
    {"ai_voice_result",
     [] {
         AppNotification n;
         FillValueText(n.mutable_ai_voice_result());
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "52 " VALUE_TEXT_BYTES},
    {"ai_voice_service_status",
     [] {
         AppNotification n;
         n.mutable_ai_voice_service_status()->set_status(true);
         n.mutable_ai_voice_service_status()->set_reason("hi");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "5A 06 08 01 12 02 68 69"},
    {"aivoice_error",
     [] {
         AppNotification n;
         FillValueText(n.mutable_aivoice_error());
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "62 " VALUE_TEXT_BYTES},
    {"rtmp_state",
     [] {
         AppNotification n;
         n.mutable_rtmp_state()->set_state(Rtmp_State::DISCONNECTED);
         n.mutable_rtmp_state()->set_desc("hi");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "6A 06 08 04 12 02 68 69"},
    {"rtmp_error",
     [] {
         AppNotification n;
         n.mutable_rtmp_error()->set_error(Rtmp_Error::REPEATED);
         n.mutable_rtmp_error()->set_desc("hi");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "72 06 08 07 12 02 68 69"},
    {"notify_features",
     [] {
         AppNotification n;
         auto* m = n.mutable_notify_features();
         m->set_feature_a(true);
         m->set_feature_b(true);
         m->set_feature_c(true);
         m->set_feature_d(true);
         m->set_feature_e(true);
         m->set_feature_f(true);
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "7A 0C 08 01 10 01 18 01 20 01 28 01 30 01"},
    {"server_statics",
     [] {
         AppNotification n;
         auto* m = n.mutable_server_statics();
         m->set_value_a(1.5f);
         m->set_value_b(-2.0f);
         m->set_value_c(0.5f);
         m->set_value_d(-0.0f);
         m->set_value_e(1.0f);
         m->set_value_f(2.0f);
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "82 01 1E " FLOATS_1_TO_5 " " FLOAT_6},
    {"application_control_result_aerial_view_status",
     [] {
         AppNotification n;
         auto* s = n.mutable_application_control_result()->mutable_aerial_view_status();
         s->set_flag(true);
         s->mutable_box()->set_x(Big(1));
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "8A 01 0C 0A 0A 08 01 12 06 08 " BIG_U32("81")},
    {"application_control_result_aerial_view_full_screen",
     [] {
         AppNotification n;
         n.mutable_application_control_result()->mutable_aerial_view_full_screen()->set_image("ab");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "8A 01 06 12 04 0A 02 61 62"},
    {"stream_video_frame",
     [] {
         AppNotification n;
         auto* m = n.mutable_stream_video_frame();
         m->set_codec(H264);
         m->set_value_a(Big(2));
         m->set_value_b(Big(3));
         m->set_flag(true);
         m->set_value_c(Big(5));
         m->set_value_d(Big(6));
         m->set_value_e(Big(7));
         m->set_value_f(Big(8));
         m->set_value_g(Big(9));
         m->set_data(Bytes("FF 00"));
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "92 01 32 " STREAM_VIDEO_FRAME_BYTES},
    {"tooltip_info",
     [] {
         AppNotification n;
         n.mutable_tooltip_info()->set_text("hi");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "9A 01 04 0A 02 68 69"},
    {"big_data_packet",
     [] {
         AppNotification n;
         FillBigDataPacket(n.mutable_big_data_packet());
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "A2 01 " BIG_DATA_PACKET_BYTES},
    {"app_open_url",
     [] {
         AppNotification n;
         n.mutable_app_open_url()->set_url("ab");
         return n.SerializeAsString();
     },
     Reencode<AppNotification>, "AA 01 04 0A 02 61 62"},
};

INSTANTIATE_TEST_SUITE_P(AppNotificationMember, EncodeTest,
                         testing::ValuesIn(kAppNotificationMembers), CaseName());

}  // namespace
}  // namespace TorvinTest

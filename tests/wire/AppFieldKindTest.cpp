// The field kinds that the member table cannot tell apart by the bytes of valid values: every
// bool of the application schema reads any non-zero varint as true, every string refuses
// invalid UTF-8 (a bytes field would take it).

#include "AppInputSchema.pb.h"
#include "WireTestSupport.h"

namespace TorvinTest {
namespace {

using namespace Quintaris;

const ReencodeCase kBools[] = {
    {"KeyDown_key_flag", Reencode<KeyDown>, "10 02", "10 01"},
    {"ClientEnter_flag", Reencode<ClientEnter>, "08 02", "08 01"},
    {"AppMouseMode_flag_a", Reencode<AppMouseMode>, "08 02", "08 01"},
    {"AppMouseMode_flag_b", Reencode<AppMouseMode>, "10 02", "10 01"},
    {"AppMouseMode_flag_c", Reencode<AppMouseMode>, "18 02", "18 01"},
    {"PlayerDesc_flag_a", Reencode<PlayerDesc>, "18 02", "18 01"},
    {"PlayerDesc_flag_b", Reencode<PlayerDesc>, "20 02", "20 01"},
    {"AppRequestInput_flag", Reencode<AppRequestInput>, "08 02", "08 01"},
    {"RequestController_flag", Reencode<RequestController>, "08 02", "08 01"},
    {"GamepadInputButtonDown_flag", Reencode<GamepadInputButtonDown>, "18 02", "18 01"},
    {"GamepadInputTriger_flag", Reencode<GamepadInputTriger>, "10 02", "10 01"},
    {"AiVoiceServiceStatus_status", Reencode<AiVoiceServiceStatus>, "08 02", "08 01"},
    {"Rtmp_Start_flag_a", Reencode<Rtmp_Start>, "38 02", "38 01"},
    {"Rtmp_Start_flag_b", Reencode<Rtmp_Start>, "48 02", "48 01"},
    {"Rtmp_Stop_flag", Reencode<Rtmp_Stop>, "08 02", "08 01"},
    {"VideoReconfigure_flag", Reencode<VideoReconfigure>, "18 02", "18 01"},
    {"ShowDebugLayout_flag", Reencode<ShowDebugLayout>, "08 02", "08 01"},
    {"AerialViewMode_flag", Reencode<AerialViewMode>, "08 02", "08 01"},
    {"AerialViewStatus_flag", Reencode<AerialViewStatus>, "08 02", "08 01"},
    {"ApplicationControl_flag", Reencode<ApplicationControl>, "10 02", "10 01"},
    {"StreamVideoFrame_flag", Reencode<StreamVideoFrame>, "20 02", "20 01"},
    {"BigDataPacket_flag", Reencode<BigDataPacket>, "30 02", "30 01"},
    {"NotifyFeatures_feature_a", Reencode<NotifyFeatures>, "08 02", "08 01"},
    {"NotifyFeatures_feature_b", Reencode<NotifyFeatures>, "10 02", "10 01"},
    {"NotifyFeatures_feature_c", Reencode<NotifyFeatures>, "18 02", "18 01"},
    {"NotifyFeatures_feature_d", Reencode<NotifyFeatures>, "20 02", "20 01"},
    {"NotifyFeatures_feature_e", Reencode<NotifyFeatures>, "28 02", "28 01"},
    {"NotifyFeatures_feature_f", Reencode<NotifyFeatures>, "30 02", "30 01"},
};

INSTANTIATE_TEST_SUITE_P(AppBool, ReencodeTest, testing::ValuesIn(kBools), CaseName());

const ReencodeCase kStrings[] = {
    {"TextInput_content", Reencode<TextInput>, "0A 01 FF", nullptr},
    {"AiVoiceText_text", Reencode<AiVoiceText>, "12 01 FF", nullptr},
    {"Rtmp_Start_path", Reencode<Rtmp_Start>, "2A 01 FF", nullptr},
    {"Rtmp_Start_key", Reencode<Rtmp_Start>, "32 01 FF", nullptr},
    {"PlayerDesc_nick_name", Reencode<PlayerDesc>, "12 01 FF", nullptr},
    {"SyncCursorStyle_custom_base64", Reencode<SyncCursorStyle>, "32 01 FF", nullptr},
    {"AiVoiceServiceStatus_reason", Reencode<AiVoiceServiceStatus>, "12 01 FF", nullptr},
    {"AiVoiceRealTimeParseResult_text", Reencode<AiVoiceRealTimeParseResult>, "12 01 FF", nullptr},
    {"AiVoiceResult_text", Reencode<AiVoiceResult>, "12 01 FF", nullptr},
    {"AivoiceError_text", Reencode<AivoiceError>, "12 01 FF", nullptr},
    {"Rtmp_State_desc", Reencode<Rtmp_State>, "12 01 FF", nullptr},
    {"Rtmp_Error_desc", Reencode<Rtmp_Error>, "12 01 FF", nullptr},
    {"AerialViewFullScreen_image", Reencode<AerialViewFullScreen>, "0A 01 FF", nullptr},
    {"TooltipInfo_text", Reencode<TooltipInfo>, "0A 02 C3 28", nullptr},
    {"AppOpenUrl_url", Reencode<AppOpenUrl>, "0A 01 FF", nullptr},
    {"StreamVideoFrame_data_is_bytes", Reencode<StreamVideoFrame>, "52 02 C3 28", "52 02 C3 28"},
};

INSTANTIATE_TEST_SUITE_P(AppString, ReencodeTest, testing::ValuesIn(kStrings), CaseName());

}  // namespace
}  // namespace TorvinTest

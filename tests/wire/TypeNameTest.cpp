// Every class answers "Quintaris." and its message name; the runtime's error lines rely on it.

#include "AppInputSchema.pb.h"
#include "DataChannelSchema.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using namespace Quintaris;

template <class M>
std::string TypeName() {
    return M::default_instance().GetTypeName();
}

TEST(TypeNameTest, IsPackageDotMessageName) {
    const std::pair<const char*, std::string> names[] = {
        {"Quintaris.client_handshake", TypeName<client_handshake>()},
        {"Quintaris.server_handshake", TypeName<server_handshake>()},
        {"Quintaris.active_disconnected", TypeName<active_disconnected>()},
        {"Quintaris.audio_url_packet", TypeName<audio_url_packet>()},
        {"Quintaris.audio_slice_packet", TypeName<audio_slice_packet>()},
        {"Quintaris.user_data", TypeName<user_data>()},
        {"Quintaris.client_aivoice_proxy", TypeName<client_aivoice_proxy>()},
        {"Quintaris.aivoice_parse_result_toclient", TypeName<aivoice_parse_result_toclient>()},
        {"Quintaris.user_data_fragment", TypeName<user_data_fragment>()},
        {"Quintaris.datachannel", TypeName<datachannel>()},
        {"Quintaris.MouseMove", TypeName<MouseMove>()},
        {"Quintaris.MouseDown", TypeName<MouseDown>()},
        {"Quintaris.MouseUp", TypeName<MouseUp>()},
        {"Quintaris.MouseWheel", TypeName<MouseWheel>()},
        {"Quintaris.KeyDown", TypeName<KeyDown>()},
        {"Quintaris.KeyUp", TypeName<KeyUp>()},
        {"Quintaris.ClientEnter", TypeName<ClientEnter>()},
        {"Quintaris.ClientLeave", TypeName<ClientLeave>()},
        {"Quintaris.TouchUp", TypeName<TouchUp>()},
        {"Quintaris.TouchDown", TypeName<TouchDown>()},
        {"Quintaris.TouchMove", TypeName<TouchMove>()},
        {"Quintaris.AppResize", TypeName<AppResize>()},
        {"Quintaris.MouseLockRect", TypeName<MouseLockRect>()},
        {"Quintaris.AppMouseMode", TypeName<AppMouseMode>()},
        {"Quintaris.PlayerDesc", TypeName<PlayerDesc>()},
        {"Quintaris.UpdatePlayersDesc", TypeName<UpdatePlayersDesc>()},
        {"Quintaris.AppRequestInput", TypeName<AppRequestInput>()},
        {"Quintaris.DispatchController", TypeName<DispatchController>()},
        {"Quintaris.RequestController", TypeName<RequestController>()},
        {"Quintaris.TextInput", TypeName<TextInput>()},
        {"Quintaris.GamepadInputButtonDown", TypeName<GamepadInputButtonDown>()},
        {"Quintaris.GamepadInputButtonUp", TypeName<GamepadInputButtonUp>()},
        {"Quintaris.GamepadInputJoyStickStates", TypeName<GamepadInputJoyStickStates>()},
        {"Quintaris.GamepadInputTriger", TypeName<GamepadInputTriger>()},
        {"Quintaris.GamepadOutput", TypeName<GamepadOutput>()},
        {"Quintaris.AppDataChannelState", TypeName<AppDataChannelState>()},
        {"Quintaris.AppDataChannelMessage", TypeName<AppDataChannelMessage>()},
        {"Quintaris.SyncCursorStyle", TypeName<SyncCursorStyle>()},
        {"Quintaris.AiVoiceServiceStatus", TypeName<AiVoiceServiceStatus>()},
        {"Quintaris.AiVoiceStreamStart", TypeName<AiVoiceStreamStart>()},
        {"Quintaris.AiVoiceStreamSlice", TypeName<AiVoiceStreamSlice>()},
        {"Quintaris.AiVoiceStreamStop", TypeName<AiVoiceStreamStop>()},
        {"Quintaris.AiVoiceText", TypeName<AiVoiceText>()},
        {"Quintaris.AiVoiceStreamReset", TypeName<AiVoiceStreamReset>()},
        {"Quintaris.AiVoiceRealTimeParseResult", TypeName<AiVoiceRealTimeParseResult>()},
        {"Quintaris.AiVoiceResult", TypeName<AiVoiceResult>()},
        {"Quintaris.AivoiceError", TypeName<AivoiceError>()},
        {"Quintaris.Rtmp_Start", TypeName<Rtmp_Start>()},
        {"Quintaris.Rtmp_Stop", TypeName<Rtmp_Stop>()},
        {"Quintaris.Rtmp_State", TypeName<Rtmp_State>()},
        {"Quintaris.Rtmp_Error", TypeName<Rtmp_Error>()},
        {"Quintaris.VideoReconfigure", TypeName<VideoReconfigure>()},
        {"Quintaris.ClientStatics", TypeName<ClientStatics>()},
        {"Quintaris.ServerStatics", TypeName<ServerStatics>()},
        {"Quintaris.ShowDebugLayout", TypeName<ShowDebugLayout>()},
        {"Quintaris.AerialViewBox", TypeName<AerialViewBox>()},
        {"Quintaris.AerialViewMode", TypeName<AerialViewMode>()},
        {"Quintaris.AerialViewStatus", TypeName<AerialViewStatus>()},
        {"Quintaris.AerialViewFullScreen", TypeName<AerialViewFullScreen>()},
        {"Quintaris.ApplicationControl", TypeName<ApplicationControl>()},
        {"Quintaris.ApplicationControlResult", TypeName<ApplicationControlResult>()},
        {"Quintaris.StreamVideoFrame", TypeName<StreamVideoFrame>()},
        {"Quintaris.BigDataPacket", TypeName<BigDataPacket>()},
        {"Quintaris.TooltipInfo", TypeName<TooltipInfo>()},
        {"Quintaris.ClientInput", TypeName<ClientInput>()},
        {"Quintaris.NotifyFeatures", TypeName<NotifyFeatures>()},
        {"Quintaris.AppOpenUrl", TypeName<AppOpenUrl>()},
        {"Quintaris.AppNotification", TypeName<AppNotification>()},
    };
    for (const auto& [expected, actual] : names) {
        EXPECT_EQ(actual, expected);
    }
}

}  // namespace

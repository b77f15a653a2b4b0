#pragma once
// Helpers shared by the fragment tests: envelopes of an exact size and decoded pieces.

#include "AppInputSchema.pb.h"
#include "DataChannelFrame.h"
#include "DataChannelSchema.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace TorvinTest {

// An AppNotification holding an AppDataChannelMessage whose encoding is exactly `size` bytes.
inline std::string NotificationOfSize(std::size_t size, bool binary) {
    for (std::size_t data = size; data > 0; --data) {
        Quintaris::AppNotification notification;
        notification.mutable_app_dc_msg()->set_type(binary ? Quintaris::BIN : Quintaris::STRING);
        notification.mutable_app_dc_msg()->set_data(std::string(data, 'n'));
        const std::string bytes = notification.SerializeAsString();
        if (bytes.size() == size) {
            return bytes;
        }
    }
    ADD_FAILURE() << "no envelope of " << size << " bytes";
    return {};
}

inline Quintaris::user_data_fragment DecodePiece(const std::string& frame) {
    Quintaris::datachannel message;
    EXPECT_TRUE(Torvin::ReadDataChannelFrame(frame.data(), frame.size(), message));
    EXPECT_EQ(message.payload_case(), Quintaris::datachannel::kUserDataFragment);
    return message.user_data_fragment();
}

}  // namespace TorvinTest

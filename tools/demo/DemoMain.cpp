// Writes the frames the module sends (the handshake, a whole payload and the pieces of a
// fragmented one), prints each in hexadecimal and reads them all back. Exits 0 only when every
// frame reads back as what was written.

#include "AppInputSchema.pb.h"
#include "DataChannelFrame.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr char kVersion[] = "3.2.39.0";
constexpr std::size_t kPieceSize = 64;

void PrintFrame(const char* what, const std::string& frame) {
    std::printf("%s (%zu bytes):", what, frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        std::printf("%s%02X", i % 32 == 0 ? "\n  " : " ", static_cast<unsigned char>(frame[i]));
    }
    std::printf("\n");
}

bool Write(const Quintaris::datachannel& message, std::vector<std::string>& frames) {
    std::string frame;
    if (!Torvin::WriteDataChannelFrame(message, frame)) {
        return false;
    }
    frames.push_back(std::move(frame));
    return true;
}

bool Read(const std::string& frame, Quintaris::datachannel& message) {
    return Torvin::ReadDataChannelFrame(frame.data(), frame.size(), message);
}

// The payload wrapped as the viewer expects a fragmented one, cut into pieces.
bool WriteFragments(const std::string& payload, std::vector<std::string>& frames) {
    Quintaris::AppNotification wrapper;
    wrapper.mutable_app_dc_msg()->set_type(Quintaris::BIN);
    wrapper.mutable_app_dc_msg()->set_data(payload);
    const std::string whole = wrapper.SerializeAsString();
    const auto pieces = static_cast<std::uint32_t>((whole.size() + kPieceSize - 1) / kPieceSize);
    for (std::uint32_t pid = 0; pid < pieces; ++pid) {
        Quintaris::datachannel message;
        auto* piece = message.mutable_user_data_fragment();
        piece->set_sid(1);
        piece->set_pid(pid);
        piece->set_packets(pieces);
        piece->set_total_size(whole.size());
        piece->set_data(whole.substr(pid * kPieceSize, kPieceSize));
        piece->set_is_last(pid + 1 == pieces);
        piece->set_binary(true);
        if (!Write(message, frames)) {
            return false;
        }
    }
    return true;
}

// Joins the pieces in frames[first..] and unwraps the payload.
bool ReadFragments(const std::vector<std::string>& frames, std::size_t first,
                   std::string& payload) {
    std::string whole;
    std::uint64_t totalSize = 0;
    for (std::size_t i = first; i < frames.size(); ++i) {
        Quintaris::datachannel message;
        if (!Read(frames[i], message) ||
            message.payload_case() != Quintaris::datachannel::kUserDataFragment) {
            return false;
        }
        const auto& piece = message.user_data_fragment();
        const bool last = i + 1 == frames.size();
        if (piece.pid() != i - first || piece.packets() != frames.size() - first ||
            piece.is_last() != last || !piece.binary()) {
            return false;
        }
        whole += piece.data();
        totalSize = piece.total_size();
    }
    Quintaris::AppNotification wrapper;
    if (whole.size() != totalSize ||
        !wrapper.ParseFromArray(whole.data(), static_cast<int>(whole.size())) ||
        !wrapper.has_app_dc_msg() || wrapper.app_dc_msg().type() != Quintaris::BIN) {
        return false;
    }
    payload = wrapper.app_dc_msg().data();
    return true;
}

}  // namespace

int main() {
    const std::string text = "hello from the application";
    std::string binary(150, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = static_cast<char>(i * 7);
    }

    std::vector<std::string> frames;
    Quintaris::datachannel handshake;
    handshake.mutable_client_handshake()->set_version(kVersion);
    Quintaris::datachannel userData;
    userData.mutable_user_data()->set_data(text);
    if (!Write(handshake, frames) || !Write(userData, frames) || !WriteFragments(binary, frames)) {
        std::printf("writing a frame failed\n");
        return 1;
    }

    PrintFrame("handshake frame", frames[0]);
    PrintFrame("user_data frame", frames[1]);
    std::printf(
        "\nA %zu-byte binary payload wrapped and cut into %zu-byte pieces by this demo; the "
        "module's own fragment sender is not wired in yet.\n",
        binary.size(), kPieceSize);
    for (std::size_t i = 2; i < frames.size(); ++i) {
        const std::string what = "user_data_fragment frame " + std::to_string(i - 2);
        PrintFrame(what.c_str(), frames[i]);
    }

    Quintaris::datachannel readHandshake;
    Quintaris::datachannel readUserData;
    std::string joined;
    const bool ok = Read(frames[0], readHandshake) && readHandshake.has_client_handshake() &&
                    readHandshake.client_handshake().version() == kVersion &&
                    Read(frames[1], readUserData) && readUserData.has_user_data() &&
                    readUserData.user_data().data() == text && !readUserData.user_data().binary() &&
                    ReadFragments(frames, 2, joined) && joined == binary;
    std::printf("\nread back: %s\n", ok ? "every frame matches what was written" : "MISMATCH");
    return ok ? 0 : 1;
}

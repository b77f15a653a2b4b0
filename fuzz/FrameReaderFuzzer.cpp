// The frame reader on one link message: it must accept exactly what a datachannel parser accepts
// behind the type byte, and what it accepts must write back to a frame that reads the same and
// writes the same bytes again.

#include "DataChannelFrame.h"
#include "FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TorvinFuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Quintaris::datachannel message;
    const bool read = Torvin::ReadDataChannelFrame(data, size, message);

    Quintaris::datachannel reference;
    const bool expected = size > 0 && data[0] == Torvin::kDataChannelFrameType &&
                          reference.ParseFromArray(data + 1, static_cast<int>(size - 1));
    FUZZ_CHECK(read == expected);
    if (!read) {
        return 0;
    }

    std::string frame;
    FUZZ_CHECK(Torvin::WriteDataChannelFrame(message, frame));
    FUZZ_CHECK(!frame.empty() && static_cast<std::uint8_t>(frame[0]) == 0x02);
    Quintaris::datachannel again;
    FUZZ_CHECK(Torvin::ReadDataChannelFrame(frame.data(), frame.size(), again));
    FUZZ_CHECK(again.payload_case() == message.payload_case());
    std::string rewritten;
    FUZZ_CHECK(Torvin::WriteDataChannelFrame(again, rewritten));
    FUZZ_CHECK(rewritten == frame);
    return 0;
}

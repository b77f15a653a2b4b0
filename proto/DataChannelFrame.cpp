#include "DataChannelFrame.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>

namespace Torvin {

bool WriteDataChannelFrame(const Quintaris::datachannel& message, std::string& frame) {
    frame.clear();
    const std::size_t size = message.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) {
        // Let the runtime refuse it, so that its own "exceeded maximum protobuf size" line is
        // written exactly as for any other oversized message.
        message.SerializeToString(&frame);
        frame.clear();
        return false;
    }
    frame.resize(size + 1);
    frame[0] = static_cast<char>(kDataChannelFrameType);
    // ByteSizeLong above cached every nested size, as the runtime's own serialisers do.
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(&frame[1]));
    return true;
}

std::size_t WriteUserDataFrame(const char* data, std::size_t size, bool binary, bool hasRouter,
                               std::uint32_t router, std::string& frame) {
    using google::protobuf::internal::WireFormatLite;
    using google::protobuf::io::CodedOutputStream;
    // Fields in number order, those at their default left out, as the generated serialiser does.
    constexpr auto kLength = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
    constexpr auto kVarint = WireFormatLite::WIRETYPE_VARINT;
    const std::uint8_t dataTag = WireFormatLite::MakeTag(1, kLength);
    const std::uint8_t binaryTag = WireFormatLite::MakeTag(2, kVarint);
    const std::uint8_t hasRouterTag = WireFormatLite::MakeTag(3, kVarint);
    const std::uint8_t routerTag = WireFormatLite::MakeTag(4, kVarint);
    const std::uint8_t userDataTag =
        WireFormatLite::MakeTag(Quintaris::datachannel::kUserDataFieldNumber, kLength);

    std::uint8_t trailer[2 + 2 + 1 + 5];
    std::uint8_t* end = trailer;
    if (binary) {
        *end++ = binaryTag;
        *end++ = 1;
    }
    if (hasRouter) {
        *end++ = hasRouterTag;
        *end++ = 1;
        if (router != 0) {
            *end++ = routerTag;
            end = CodedOutputStream::WriteVarint32ToArray(router, end);
        }
    }
    const std::size_t trailerSize = static_cast<std::size_t>(end - trailer);
    const std::size_t dataField = size == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(size) + size;
    const std::size_t userDataSize = dataField + trailerSize;

    std::uint8_t header[1 + 1 + 10 + 1 + 10];
    std::uint8_t* out = header;
    *out++ = kDataChannelFrameType;
    *out++ = userDataTag;
    out = CodedOutputStream::WriteVarint64ToArray(userDataSize, out);
    if (size != 0) {
        *out++ = dataTag;
        out = CodedOutputStream::WriteVarint64ToArray(size, out);
    }
    const std::size_t headerSize = static_cast<std::size_t>(out - header);

    frame.clear();
    frame.reserve(headerSize + size + trailerSize);
    frame.append(reinterpret_cast<const char*>(header), headerSize);
    frame.append(data, size);
    frame.append(reinterpret_cast<const char*>(trailer), trailerSize);
    return headerSize;
}

bool ReadDataChannelFrame(const void* data, std::size_t size, Quintaris::datachannel& message) {
    if (size == 0 || size - 1 > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (bytes[0] != kDataChannelFrameType) {
        return false;
    }
    return message.ParseFromArray(bytes + 1, static_cast<int>(size - 1));
}

}  // namespace Torvin

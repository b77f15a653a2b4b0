/*
 * Walks the protobuf wire format of one frame by hand instead of building a message.
 * ScanPayloadFrame checks the type byte, the outer tag and the member's length, then hands the
 * same stream to ScanMember, which reads fields until the limit set for it is reached. The
 * stream's position ties the steps together, so they must run in that order. A refusal can come
 * after some fields were stored, so the payload has meaning only when the result is true.
 */
#include "PayloadFrameScan.h"

#include "DataChannelSchema.pb.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>

namespace Torvin::TestServer {

namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Must stay equal to the constant of the same name in the session's source, which tests it before
// the full parse and writes it when sending.
constexpr std::uint8_t kFrameType = 0x02;

// `start` must be the buffer the stream was opened on, because the stream's position is used as an
// offset into it.
bool ReadData(CodedInputStream& input, const std::uint8_t* start, std::string_view& data) {
    std::uint32_t length = 0;
    // A length above INT_MAX would turn negative in the cast for Skip.
    if (!input.ReadVarint32(&length) || length > INT_MAX) {
        return false;
    }
    // Taken after the length and before the skip. With one-byte tags and lengths and data as the
    // first field, the member's tag and length sit at 0 and 1, the data's at 2 and 3, so `at` is
    // 4.
    const int at = input.CurrentPosition();
    if (!input.Skip(static_cast<int>(length))) {
        return false;
    }
    data = std::string_view(reinterpret_cast<const char*>(start) + at, length);
    return true;
}

// Reads 64 bits so that a non-zero varint counts as true whatever its size; a 32-bit read would
// drop the high bits and take 2^32 for false.
bool ReadBool(CodedInputStream& input, bool& value) {
    std::uint64_t raw = 0;
    if (!input.ReadVarint64(&raw)) {
        return false;
    }
    value = raw != 0;
    return true;
}

// Reads the member's fields; false on the first field that is not one of its own.
bool ScanMember(CodedInputStream& input, const std::uint8_t* start, ScannedPayload& payload) {
    using UserData = Quintaris::user_data;
    using Fragment = Quintaris::user_data_fragment;
    const bool fragment = payload.kind == ScannedPayload::Kind::Fragment;
    const int dataField = fragment ? static_cast<int>(Fragment::kDataFieldNumber)
                                   : static_cast<int>(UserData::kDataFieldNumber);
    while (true) {
        const std::uint32_t tag = input.ReadTag();
        if (tag == 0) {
            return input.BytesUntilLimit() == 0;  // the member's end, or a broken tag
        }
        const int field = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
        const auto wireType = WireFormatLite::GetTagWireType(tag);
        // Data is the one length-delimited field accepted, so it is handled before the varint
        // fields. A field that occurs twice overwrites its earlier value.
        if (field == dataField) {
            if (wireType != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
                !ReadData(input, start, payload.data)) {
                return false;
            }
            continue;
        }
        if (wireType != WireFormatLite::WIRETYPE_VARINT) {
            return false;
        }
        // Stays false for an unknown field number, which then ends the scan just as an unreadable
        // varint does.
        bool read = false;
        if (!fragment) {
            switch (field) {
                case UserData::kBinaryFieldNumber:
                    read = ReadBool(input, payload.binary);
                    break;
                case UserData::kHasRouterFieldNumber:
                    read = ReadBool(input, payload.hasRouter);
                    break;
                case UserData::kRouterFieldNumber:
                    read = input.ReadVarint32(&payload.router);
                    break;
                default:
                    break;
            }
        } else {
            switch (field) {
                case Fragment::kSidFieldNumber:
                    read = input.ReadVarint32(&payload.sid);
                    break;
                case Fragment::kPidFieldNumber:
                    read = input.ReadVarint32(&payload.pid);
                    break;
                case Fragment::kPacketsFieldNumber:
                    read = input.ReadVarint32(&payload.packets);
                    break;
                case Fragment::kTotalSizeFieldNumber:
                    read = input.ReadVarint64(&payload.totalSize);
                    break;
                case Fragment::kIsLastFieldNumber:
                    read = ReadBool(input, payload.isLast);
                    break;
                case Fragment::kBinaryFieldNumber:
                    read = ReadBool(input, payload.binary);
                    break;
                default:
                    break;
            }
        }
        if (!read) {
            return false;
        }
    }
}

}  // namespace

bool ScanPayloadFrame(const void* message, std::size_t size, ScannedPayload& payload) {
    // The stream takes its size as an int, and a frame needs at least one byte after the type
    // byte.
    if (size < 2 || size - 1 > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(message);
    if (bytes[0] != kFrameType) {
        return false;
    }
    const std::uint8_t* body = bytes + 1;
    CodedInputStream input(body, static_cast<int>(size - 1));
    // An unreadable tag comes back as 0, whose wire type is varint, so the next test refuses it
    // too.
    const std::uint32_t tag = input.ReadTag();
    if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        return false;
    }
    const int field = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    // Clears what the caller's struct held before; the refusals above leave it untouched.
    payload = ScannedPayload{};
    if (field == Quintaris::datachannel::kUserDataFieldNumber) {
        payload.kind = ScannedPayload::Kind::UserData;
    } else if (field == Quintaris::datachannel::kUserDataFragmentFieldNumber) {
        payload.kind = ScannedPayload::Kind::Fragment;
    } else {
        return false;
    }
    std::uint32_t length = 0;
    const std::size_t bodySize = size - 1;
    // For a 9-byte message the body is 8 bytes; after a one-byte tag and a one-byte length the
    // position is 2, so the length must be 6. The match also keeps the length within int for
    // PushLimit. A length of 0 passes and leaves the defaults.
    if (!input.ReadVarint32(&length) ||
        length != bodySize - static_cast<std::size_t>(input.CurrentPosition())) {
        return false;  // the member must be the whole frame
    }
    const auto limit = input.PushLimit(static_cast<int>(length));
    const bool read = ScanMember(input, body, payload);
    input.PopLimit(limit);
    return read && static_cast<std::size_t>(input.CurrentPosition()) == bodySize;
}

}  // namespace Torvin::TestServer

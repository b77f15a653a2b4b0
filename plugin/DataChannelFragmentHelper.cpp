#include "DataChannelFragmentHelper.h"

#include "AppInputSchema.pb.h"
#include "DataChannelFrame.h"
#include "DataChannelSchema.pb.h"
#include "TorvinLog.h"

#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>

namespace Torvin {
namespace DataChannelFragmentHelper {

namespace {

using google::protobuf::internal::WireFormatLite;

// What a walk over a message's top-level fields tells about one length-delimited field.
enum class FieldScan {
    Absent,     // the parse fails or gives no such field
    Present,    // the field is there; only the parse tells what becomes of it
    Undecided,  // the walk cannot tell (groups, overlong tags or varints): parse to know
};

// How reading a varint of at most ten bytes ended.
enum class VarintRead { Ok, CutOff, TooLong };

VarintRead ReadVarint(const std::uint8_t*& at, const std::uint8_t* end, std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (at == end) {
            return VarintRead::CutOff;
        }
        const std::uint8_t byte = *at++;
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if (byte < 0x80) {
            return VarintRead::Ok;
        }
    }
    return VarintRead::TooLong;
}

// Walks the top-level fields of `size` bytes as the protobuf parser reads them, looking for the
// length-delimited field whose tag is `wantedTag`. Whatever the parser refuses for certain (a cut
// off field, a length past the end, field number 0, an end-group tag, an unknown wire type) fails
// the whole parse, so it gives Absent.
FieldScan ScanForField(const std::uint8_t* at, std::size_t size, std::uint32_t wantedTag) {
    const std::uint8_t* const end = at + size;
    while (at != end) {
        const std::uint8_t* const tagStart = at;
        std::uint64_t tag = 0;
        const VarintRead tagRead = ReadVarint(at, end, tag);
        if (tagRead == VarintRead::CutOff) {
            return FieldScan::Absent;
        }
        // The parser reads a tag of up to five bytes into 32 bits; anything longer is its call.
        if (tagRead == VarintRead::TooLong || at - tagStart > 5 || tag > UINT32_MAX) {
            return FieldScan::Undecided;
        }
        const auto tag32 = static_cast<std::uint32_t>(tag);
        if (WireFormatLite::GetTagFieldNumber(tag32) == 0) {
            return FieldScan::Absent;
        }
        std::uint64_t value = 0;
        VarintRead valueRead = VarintRead::Ok;
        switch (WireFormatLite::GetTagWireType(tag32)) {
            case WireFormatLite::WIRETYPE_VARINT:
                valueRead = ReadVarint(at, end, value);
                break;
            case WireFormatLite::WIRETYPE_FIXED64:
                if (end - at < 8) {
                    return FieldScan::Absent;
                }
                at += 8;
                break;
            case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
                valueRead = ReadVarint(at, end, value);
                if (valueRead != VarintRead::Ok) {
                    break;
                }
                if (value > static_cast<std::uint64_t>(end - at)) {
                    return FieldScan::Absent;
                }
                if (tag32 == wantedTag) {
                    return FieldScan::Present;
                }
                at += value;
                break;
            case WireFormatLite::WIRETYPE_FIXED32:
                if (end - at < 4) {
                    return FieldScan::Absent;
                }
                at += 4;
                break;
            case WireFormatLite::WIRETYPE_START_GROUP:
                return FieldScan::Undecided;
            default:  // an end-group tag at the top level, or no wire type at all
                return FieldScan::Absent;
        }
        if (valueRead == VarintRead::CutOff) {
            return FieldScan::Absent;
        }
        if (valueRead == VarintRead::TooLong) {
            return FieldScan::Undecided;
        }
    }
    return FieldScan::Absent;
}

std::uint64_t EffectiveChunk(std::uint64_t requested) {
    return requested == 0 ? kMaxFragmentChunk : std::min(requested, kMaxFragmentChunk);
}

std::uint32_t SessionId(const SessionIdFunction& nextSessionId) {
    if (!nextSessionId) {
        return 0;
    }
    const std::uint32_t first = nextSessionId();
    return first != 0 ? first : nextSessionId();
}

}  // namespace

char* CopyingFrameSink::FrameBuffer(std::size_t size) {
    // Only grown, never shrunk or cleared: the bytes beyond `size` are not sent.
    if (m_buffer.size() < size) {
        m_buffer.resize(size);
    }
    return m_buffer.data();
}

std::int32_t CopyingFrameSink::SendFrame(std::size_t size) {
    return m_send ? m_send(m_buffer.data(), size) : -1;
}

std::string BuildFragmentPacket(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                std::uint64_t totalSize, std::string_view slice, bool isLast,
                                bool binary) {
    std::string frame;
    WriteUserDataFragmentFrame(sid, pid, packets, totalSize, slice, {}, isLast, binary, frame);
    return frame;
}

bool IsWrappedNotification(const char* data, std::uint64_t size, bool& binary) {
    if (size > static_cast<std::uint64_t>(INT_MAX)) {
        return false;  // no protobuf message is this large
    }
    // An ordinary payload would parse as a run of unknown fields, copied into a growing string:
    // one that cannot hold the member is not parsed at all.
    constexpr auto kAppDcMsgTag = static_cast<std::uint32_t>(
        WireFormatLite::MakeTag(Quintaris::AppNotification::kAppDcMsgFieldNumber,
                                WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
    if (ScanForField(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size),
                     kAppDcMsgTag) == FieldScan::Absent) {
        return false;
    }
    Quintaris::AppNotification notification;
    if (!notification.ParseFromArray(data, static_cast<int>(size)) ||
        notification.notification_case() != Quintaris::AppNotification::kAppDcMsg) {
        return false;
    }
    binary = notification.app_dc_msg().type() == Quintaris::BIN;
    return true;
}

std::uint64_t BuildAndSendFragments(const char* data, std::uint64_t size, bool binary,
                                    std::uint64_t requestedChunk, FragmentFrameSink& sink,
                                    const SessionIdFunction& nextSessionId) {
    if (data == nullptr || size == 0) {
        return 0;
    }

    // The serialised wrapper is `header` followed by the payload; an already wrapped payload is
    // cut as it stands.
    std::string header;
    std::string_view payload(data, size);
    const bool alreadyWrapped = IsWrappedNotification(data, size, binary);
    if (!alreadyWrapped) {
        header = AppNotificationHeader(size, binary);
        if (header.size() + size > static_cast<std::uint64_t>(INT_MAX)) {
            // Beyond what a protobuf message may be: the wrapper serialises to nothing, so the
            // lines below report 0 serialised bytes and no piece is sent.
            header.clear();
            payload = {};
        }
    }

    const std::uint64_t total = header.size() + payload.size();
    const std::uint64_t chunk = EffectiveChunk(requestedChunk);
    const std::uint32_t packets =
        static_cast<std::uint32_t>(std::max<std::uint64_t>((total + chunk - 1) / chunk, 1));
    TORVIN_LOG_INFO(
        "FragSend start payload={} serialized={} already_wrapped={} chunk={} packets={} binary={}",
        size, total, alreadyWrapped, chunk, packets, binary);

    const std::uint32_t sid = SessionId(nextSessionId);
    std::uint64_t offset = 0;
    std::uint32_t pid = 0;
    while (offset < total) {
        const std::uint64_t slice = std::min(chunk, total - offset);
        const bool last = offset + slice >= total;
        const double progress =
            static_cast<double>(offset + slice) * 100.0 / static_cast<double>(total);
        TORVIN_LOG_DEBUG(
            "FragSend piece sid={} pid={}/{} slice={} off={} total={} last={} progress={:.2f}%",
            sid, pid, packets, slice, offset, total, last, progress);

        // The slice [offset, offset + slice) of header + payload, in its two parts.
        const std::string_view fromHeader = offset < header.size()
                                                ? std::string_view(header).substr(offset, slice)
                                                : std::string_view();
        const std::uint64_t payloadOffset = offset < header.size() ? 0 : offset - header.size();
        const std::string_view fromPayload =
            payload.substr(payloadOffset, slice - fromHeader.size());
        const std::size_t frameSize =
            UserDataFragmentFrameSize(sid, pid, packets, total, slice, last, binary);
        std::int32_t ret = -1;
        if (char* frame = sink.FrameBuffer(frameSize)) {
            WriteUserDataFragmentFrame(sid, pid, packets, total, fromHeader, fromPayload, last,
                                       binary, frame);
            ret = sink.SendFrame(frameSize);
        }
        if (ret < 0) {
            TORVIN_LOG_ERROR("Fragment send fail sid={} pid={} slice={} ret={}", sid, pid, slice,
                             ret);
            break;
        }
        if (last) {
            break;
        }
        offset += slice;
        ++pid;
    }

    TORVIN_LOG_INFO(
        "FragSend complete sid={} payload={} serialized={} packets={} chunk={} binary={}", sid,
        size, total, packets, chunk, binary);
    return size;
}

std::uint64_t BuildAndSendFragments(const char* data, std::uint64_t size, bool binary,
                                    std::uint64_t requestedChunk, const FragmentSendFunction& send,
                                    const SessionIdFunction& nextSessionId) {
    std::string frame;
    CopyingFrameSink sink(frame, send);
    return BuildAndSendFragments(data, size, binary, requestedChunk, sink, nextSessionId);
}

}  // namespace DataChannelFragmentHelper
}  // namespace Torvin

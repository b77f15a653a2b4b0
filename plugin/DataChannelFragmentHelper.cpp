#include "DataChannelFragmentHelper.h"

#include "AppInputSchema.pb.h"
#include "DataChannelFrame.h"
#include "DataChannelSchema.pb.h"
#include "TorvinLog.h"

#include <algorithm>
#include <climits>

namespace Torvin {
namespace DataChannelFragmentHelper {

namespace {

// True when `data` already is an AppNotification holding an AppDataChannelMessage; `binary` then
// becomes whether that message is BIN.
bool IsWrappedNotification(const char* data, std::uint64_t size, bool& binary) {
    if (size > static_cast<std::uint64_t>(INT_MAX)) {
        return false;  // no protobuf message is this large
    }
    Quintaris::AppNotification notification;
    if (!notification.ParseFromArray(data, static_cast<int>(size)) ||
        notification.notification_case() != Quintaris::AppNotification::kAppDcMsg) {
        return false;
    }
    binary = notification.app_dc_msg().type() == Quintaris::BIN;
    return true;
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

std::string BuildFragmentPacket(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                std::uint64_t totalSize, std::string_view slice, bool isLast,
                                bool binary) {
    std::string frame;
    WriteUserDataFragmentFrame(sid, pid, packets, totalSize, slice, {}, isLast, binary, frame);
    return frame;
}

std::uint64_t BuildAndSendFragments(const char* data, std::uint64_t size, bool binary,
                                    std::uint64_t requestedChunk, const FragmentSendFunction& send,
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
    // Every piece's frame is written into this one buffer.
    std::string frame;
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
        WriteUserDataFragmentFrame(sid, pid, packets, total, fromHeader, fromPayload, last, binary,
                                   frame);
        const std::int32_t ret = send ? send(frame.data(), frame.size()) : -1;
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

}  // namespace DataChannelFragmentHelper
}  // namespace Torvin

#pragma once
// The fragment sender: cuts one large user payload, wrapped as an AppNotification holding an
// AppDataChannelMessage, into user_data_fragment frames and hands each frame to the transport.
//
// Stateless. Runs on the transport's send worker; the sink or `send` and `nextSessionId` are
// called on that thread during the call only, and a piece's send may block.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Torvin {
namespace DataChannelFragmentHelper {

// Writes one complete frame; negative on failure.
using FragmentSendFunction = std::function<std::int32_t(const char* data, std::size_t len)>;
// The transport's session-id counter.
using SessionIdFunction = std::function<std::uint32_t()>;

// The largest number of payload bytes one piece carries.
inline constexpr std::uint64_t kMaxFragmentChunk = 65535;

// Where each piece's frame is written and how it leaves: supplied by the transport, used by one
// call of BuildAndSendFragments on the send worker. For every piece the sender asks for a buffer,
// writes the whole frame into it, then sends it; the buffer is not used after that send.
class FragmentFrameSink {
public:
    // A buffer for the next piece's frame of exactly `size` bytes, owned by the sink; null when
    // none can be had, which fails the piece with -1 (what the link reports when it has no memory
    // for a message). Must not block.
    virtual char* FrameBuffer(std::size_t size) = 0;
    // Sends the `size` bytes just written into the buffer; negative on failure. May block.
    virtual std::int32_t SendFrame(std::size_t size) = 0;

protected:
    ~FragmentFrameSink() = default;
};

// A sink for a link that takes frames by copy: each frame is written into `buffer` and handed to
// `send`. The owner keeps `buffer` across payloads, so that it grows to the largest frame once
// and then carries every piece without an allocation. An empty `send` fails every piece.
class CopyingFrameSink final : public FragmentFrameSink {
public:
    CopyingFrameSink(std::string& buffer, const FragmentSendFunction& send)
        : m_buffer(buffer), m_send(send) {}
    char* FrameBuffer(std::size_t size) override;
    std::int32_t SendFrame(std::size_t size) override;

private:
    std::string& m_buffer;
    const FragmentSendFunction& m_send;
};

// The frame of one piece: 0x02 and a datachannel whose member is user_data_fragment.
std::string BuildFragmentPacket(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                std::uint64_t totalSize, std::string_view slice, bool isLast,
                                bool binary);

// True when the `size` bytes at `data` parse as an AppNotification whose member is app_dc_msg;
// `binary` then becomes whether that message is BIN, else it is left as it is. A payload that
// cannot hold that member is told apart by a walk over its fields, without parsing it.
bool IsWrappedNotification(const char* data, std::uint64_t size, bool& binary);

// Sends `data` as pieces of at most `requestedChunk` bytes (0 or more than 65535 gives 65535),
// each piece's frame written into and sent by `sink`. The first failing send ends the payload;
// nothing is retried. Returns 0 for an empty payload (nothing is sent or logged), otherwise
// `size`, also when a piece failed.
std::uint64_t BuildAndSendFragments(const char* data, std::uint64_t size, bool binary,
                                    std::uint64_t requestedChunk, FragmentFrameSink& sink,
                                    const SessionIdFunction& nextSessionId);
// The same with each frame handed to `send`, valid only during that call.
std::uint64_t BuildAndSendFragments(const char* data, std::uint64_t size, bool binary,
                                    std::uint64_t requestedChunk, const FragmentSendFunction& send,
                                    const SessionIdFunction& nextSessionId);

}  // namespace DataChannelFragmentHelper
}  // namespace Torvin

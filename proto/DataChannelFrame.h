#pragma once
// The frame: one link message made of the type byte 0x02 and a serialised Quintaris.datachannel.
// Every writer and the reader of the module go through these two functions.
//
// Both are pure: no lock, no callback, no log line of the module; any thread may call them on
// messages it owns.

#include "DataChannelSchema.pb.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Torvin {

inline constexpr std::uint8_t kDataChannelFrameType = 0x02;

// Replaces `frame` with the type byte followed by `message`, serialised straight behind it in
// the same buffer. Returns false, with `frame` empty, when the encoding would reach 2^31 bytes;
// the protobuf runtime then writes its own error line to standard error.
bool WriteDataChannelFrame(const Quintaris::datachannel& message, std::string& frame);

// Replaces `frame` with the frame of a datachannel that holds only a user_data of the `size` bytes
// at `data` and these fields (has_router and router are set only when `hasRouter`), byte for
// byte what WriteDataChannelFrame gives for that message, with the payload copied once and no
// message built. Returns where the payload begins inside `frame`. The caller checks the size
// limit of the encoding (`frame.size() - 1` at most INT_MAX) before the frame is sent.
std::size_t WriteUserDataFrame(const char* data, std::size_t size, bool binary, bool hasRouter,
                               std::uint32_t router, std::string& frame);

// The size of the frame that WriteUserDataFrame writes for these fields.
std::size_t UserDataFrameSize(std::size_t size, bool binary, bool hasRouter, std::uint32_t router);
// The same frame written into `frame`, which holds exactly UserDataFrameSize bytes (a buffer that
// the link takes over whole). Returns where the payload begins inside it.
std::size_t WriteUserDataFrame(const char* data, std::size_t size, bool binary, bool hasRouter,
                               std::uint32_t router, char* frame);

// Replaces `frame` with the frame of a datachannel that holds only a user_data_fragment of these
// fields, whose data is the bytes of `head` followed by those of `tail` (a piece may begin in one
// buffer and end in another), byte for byte what WriteDataChannelFrame gives for that message.
void WriteUserDataFragmentFrame(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                std::uint64_t totalSize, std::string_view head,
                                std::string_view tail, bool isLast, bool binary,
                                std::string& frame);
// The size of the frame that WriteUserDataFragmentFrame writes for these fields and `dataSize`
// bytes of data.
std::size_t UserDataFragmentFrameSize(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                      std::uint64_t totalSize, std::size_t dataSize, bool isLast,
                                      bool binary);
// The same frame written into `frame`, which holds exactly UserDataFragmentFrameSize bytes (a
// buffer that the link takes over whole, or one the caller keeps).
void WriteUserDataFragmentFrame(std::uint32_t sid, std::uint32_t pid, std::uint32_t packets,
                                std::uint64_t totalSize, std::string_view head,
                                std::string_view tail, bool isLast, bool binary, char* frame);

// The bytes that an AppNotification holding an AppDataChannelMessage of `size` payload bytes (type
// BIN when `binary`) puts before them, byte for byte as the generated serialiser writes them. The
// payload's bytes follow and nothing comes after them, so the wrapper is this header and the
// payload, without copying the payload into one buffer.
std::string AppNotificationHeader(std::uint64_t size, bool binary);

// Parses one link message into `message`. False, without a log line, for an empty message, a
// type byte other than 0x02, or bytes after it that do not form a valid datachannel.
// `data` is only read during the call.
bool ReadDataChannelFrame(const void* data, std::size_t size, Quintaris::datachannel& message);

// Parses a link message that is a frame of a datachannel made of one user_data member and
// nothing else, the shape of every payload the server sends whole, into `userData`: its data
// then fills the buffer that `userData`'s data already holds, so that a caller that hands in a
// kept buffer receives without allocating. False, with `userData` unspecified, for any other
// link message, which ReadDataChannelFrame then reads; true gives what ReadDataChannelFrame
// would have put into the member.
bool ReadUserDataFrame(const void* data, std::size_t size, Quintaris::user_data& userData);
// The same for a frame made of one user_data_fragment member, the shape of every piece the
// server sends, into `piece`, whose data fills the buffer it already holds.
bool ReadUserDataFragmentFrame(const void* data, std::size_t size,
                               Quintaris::user_data_fragment& piece);

}  // namespace Torvin

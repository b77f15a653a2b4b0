#pragma once
// Internal to the window stand-in: what a sender and a window say to each other, and the socket
// calls a sender makes. Every call here goes on after a signal (EINTR) and keeps to the one
// deadline it is given, so a signal neither fails a request nor stretches its time.
// Thread safety: any thread; nothing here keeps state. Blocking: at most until the deadline.

#include "TorvinPlatformFd.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace TorvinPlatform {

using Clock = std::chrono::steady_clock;

// What a sender writes before the bytes of its COPYDATASTRUCT; the answer is one LRESULT
// (8 bytes). A connection that ends without a request is FindWindowW's test of the name.
struct CopyDataRequest {
    std::uint32_t magic;
    std::uint32_t hasCopyData;  // 0 when the sender's lParam was null
    std::uint64_t wParam;
    std::uint64_t dwData;
    std::uint32_t cbData;
    std::uint32_t reserved;
};
constexpr std::uint32_t kCopyDataMagic = 0x44435754;

// One deadline for a whole request, from connect to answer, at both ends: a sender that stalls
// cannot hold a window longer, nor a window that does not answer its sender.
constexpr std::chrono::milliseconds kRequestDeadline{1000};

// The socket address of a path; false (errno ENAMETOOLONG) when it does not fit.
bool SocketAddressOf(const std::string& path, sockaddr_un& address, socklen_t& length);

// A non-blocking stream socket connected to the window socket at path before deadline; an
// invalid one with errno set otherwise (ECONNREFUSED: nobody listens there, ETIMEDOUT: the
// window's backlog stayed full).
UniqueFd ConnectBefore(const std::string& path, Clock::time_point deadline);

// Exactly size bytes over a non-blocking socket before deadline; false on an error, the end of
// the stream or the deadline.
bool SendAllBefore(int fd, const void* data, std::size_t size, Clock::time_point deadline);
bool RecvAllBefore(int fd, void* data, std::size_t size, Clock::time_point deadline);

// Whether the process at the other end ran as user when it connected (or, for a window, when
// its socket began to listen).
bool PeerIsUser(int fd, uid_t user);

// Milliseconds until deadline for poll: rounded up, never below 0.
int PollTimeoutUntil(Clock::time_point deadline);

}  // namespace TorvinPlatform

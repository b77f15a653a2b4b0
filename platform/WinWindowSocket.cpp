#include "WinWindowSocket.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace TorvinPlatform {

namespace {

// How long a sender waits before it tries a window's full backlog again.
constexpr std::chrono::milliseconds kBacklogRetry{5};

// Waits until fd is ready for events or deadline passes; false at the deadline or on an error.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, PollTimeoutUntil(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        // A signal or the end of the wait: the same deadline holds for the next one.
        if (Clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

// Calls `transfer(offset, left)` (one send or recv) until size bytes have gone, waiting for the
// socket between calls while the deadline allows.
template <typename Transfer>
bool TransferAllBefore(int fd, std::size_t size, short events, Clock::time_point deadline,
                       Transfer transfer) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t moved = transfer(done, size - done);
        if (moved > 0) {
            done += static_cast<std::size_t>(moved);
        } else if (moved == 0) {
            return false;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        } else if (!WaitReady(fd, events, deadline)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool SocketAddressOf(const std::string& path, sockaddr_un& address, socklen_t& length) {
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

UniqueFd ConnectBefore(const std::string& path, Clock::time_point deadline) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!SocketAddressOf(path, address, length)) {
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        return UniqueFd();
    }
    for (;;) {
        if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            return fd;
        }
        if (errno == EINTR) {
            continue;
        }
        // A Unix socket answers EAGAIN, not EINPROGRESS, while the window's backlog is full;
        // nothing signals when it has room again, so look again shortly.
        if (errno != EAGAIN) {
            return UniqueFd();
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return UniqueFd();
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(kBacklogRetry, deadline - now));
    }
}

bool SendAllBefore(int fd, const void* data, std::size_t size, Clock::time_point deadline) {
    const auto* bytes = static_cast<const char*>(data);
    return TransferAllBefore(fd, size, POLLOUT, deadline,
                             [&](std::size_t offset, std::size_t left) {
                                 return ::send(fd, bytes + offset, left, MSG_NOSIGNAL);
                             });
}

bool RecvAllBefore(int fd, void* data, std::size_t size, Clock::time_point deadline) {
    auto* bytes = static_cast<char*>(data);
    return TransferAllBefore(fd, size, POLLIN, deadline, [&](std::size_t offset, std::size_t left) {
        return ::recv(fd, bytes + offset, left, 0);
    });
}

bool PeerIsUser(int fd, uid_t user) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == user;
}

int PollTimeoutUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace TorvinPlatform

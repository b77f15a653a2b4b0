#pragma once
// Tells an IPC endpoint that nanomsg has silently given up on from one that it still connects or
// reconnects. After one message above the socket's largest receive size, nanomsg 1.1.5 drops the
// pipe and from then on breaks every new pipe of that socket at once: the endpoint keeps
// "connecting", but never holds a connection again. A server that is merely absent looks
// different: each reconnect attempt fails and counts as a connect error.
//
// So an endpoint counts as dead once it has had no current connection, none in progress and no
// failed attempt for longer than nanomsg's reconnect interval allows: with a server present it
// would be connected within one interval, with none every interval adds a connect error.
//
// Ownership and threads: a plain value owned by the link's receive thread, which feeds it the
// socket's statistics; it takes no lock and calls nothing.

#include <chrono>
#include <cstdint>

namespace Torvin {

// The socket's connection statistics at one moment.
struct IpcEndpointSample {
    std::uint64_t currentConnections = 0;
    std::uint64_t inProgressConnections = 0;
    std::uint64_t connectErrors = 0;
};

class IpcEndpointWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Reconnect intervals, far more than a loaded machine delays one attempt, that may pass
    // without a connection or an attempt before the endpoint counts as dead.
    static constexpr int kIntervalsWithoutProgress = 10;
    static constexpr std::chrono::milliseconds kMinimumGrace{1000};

    // `reconnectInterval` is the longest wait nanomsg makes between two attempts (the larger of
    // its reconnect interval and its maximum). The watch starts at `now` as if just connected.
    IpcEndpointWatch(std::chrono::milliseconds reconnectInterval, Clock::time_point now);

    // Feeds one sample taken at `now`; true when the endpoint counts as dead.
    bool IsDead(const IpcEndpointSample& sample, Clock::time_point now);
    // Starts over at `now`, for a new socket whose statistics begin at 0.
    void Restart(Clock::time_point now);

    std::chrono::milliseconds Grace() const { return m_grace; }

private:
    std::chrono::milliseconds m_grace;
    Clock::time_point m_lastProgress;
    std::uint64_t m_connectErrors = 0;
};

}  // namespace Torvin

#pragma once
// A plain nanomsg PAIR pair with the module's socket options, as a yardstick for the raw IPC
// peers: the server process receives on its main thread and counts, the host process sends on
// its main thread, and nothing else runs. It shares only the steady-state pacing and the shared
// counters with the other runs, so that a raw IPC figure below it shows overhead of the bench.
//
// Threads: each function runs on its process's main thread and blocks as described.

#include "BenchSupport.h"

#include <string>

namespace Torvin::Bench {

// Binds `address`, writes "endpoint ADDRESS" (or "error") on `control`, then receives and bumps
// `counters.serverReceived` per non-empty message until `counters.stopSending` is set.
int PlainIpcServe(const std::string& address, ControlChannel& control, SharedCounters& counters);

class PlainIpcSender {
public:
    PlainIpcSender();
    ~PlainIpcSender();
    PlainIpcSender(const PlainIpcSender&) = delete;
    PlainIpcSender& operator=(const PlainIpcSender&) = delete;

    // Connects and returns once the peer is attached.
    bool Open(const std::string& address, std::chrono::milliseconds timeout);
    bool Send(const std::string& message);

private:
    const int m_socket;
};

}  // namespace Torvin::Bench

#pragma once
// Small pieces shared by the benchmark's two processes: the control channel between them, the
// counters they share, the process's time, context-switch, allocation and memory figures, and
// the payload pattern.
//
// Threads: ControlChannel is used by one thread per process; the shared counters by any.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Torvin::Bench {

using Clock = std::chrono::steady_clock;

// One end of a socket pair between the host process and the server process, carrying lines of
// text. The descriptor is owned and closed here.
class ControlChannel {
public:
    explicit ControlChannel(int fd) : m_fd(fd) {}
    ~ControlChannel();
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    bool WriteLine(const std::string& line);
    // False when the peer closed the channel or `timeout` passed first.
    bool ReadLine(std::string& line, std::chrono::milliseconds timeout);

private:
    int m_fd;
    std::string m_buffered;
};

// Counters that the host process and the server process both see: one page of shared memory,
// mapped before the server process is forked. Each counter has one writer (the end that
// receives, or the server's sender) and is read by the other process without a lock.
struct SharedCounters {
    // Link messages (raw peers) or payloads (the module's server) the server end has received.
    std::atomic<std::uint64_t> serverReceived{0};
    // Link messages (raw peers) or payloads (the module) the host end has received.
    std::atomic<std::uint64_t> hostReceived{0};
    // Payloads the server has sent in its steady run, and the host's request to end that run.
    std::atomic<std::uint64_t> serverSent{0};
    std::atomic<bool> stopSending{false};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Never unmapped: both processes keep it until they end.
SharedCounters* MapSharedCounters();

// What this process has used so far, taken at one instant.
struct Usage {
    Clock::time_point at;
    // User plus system CPU time of all threads, and the system part of it.
    double cpuUs = 0;
    double systemUs = 0;
    // Minor page faults (fresh pages touched) of all threads.
    std::uint64_t pageFaults = 0;
    // Voluntary plus involuntary context switches of all threads (getrusage).
    std::uint64_t contextSwitches = 0;
    std::uint64_t heapAllocations = 0;
};
Usage TakeUsage();

// Peak and current resident memory of this process (VmHWM, VmRSS) in KiB.
std::uint64_t PeakResidentKiB();
std::uint64_t ResidentKiB();
// Sets the peak back to what is resident now, so that a later peak shows only what follows.
void ResetPeakResident();

std::string Pattern(std::size_t size);
double Percentile(std::vector<double> values, double fraction);
double Median(std::vector<double> values);

}  // namespace Torvin::Bench

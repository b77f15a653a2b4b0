#pragma once
// Small pieces shared by the benchmark's two processes: the control channel between them, a
// counter of arrived messages that a thread can wait on, the process's time and memory figures,
// and the payload pattern.
//
// Threads: ControlChannel is used by one thread per process; ArrivalCounter may be bumped on any
// thread while one other thread waits on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// Messages arrived so far; WaitFor blocks until a count is reached. Only a waiter's own target
// wakes it, so that bumping stays cheap at high rates.
class ArrivalCounter {
public:
    void Add(std::size_t bytes);
    std::size_t Count() const { return m_count.load(std::memory_order_acquire); }
    std::uint64_t Bytes() const { return m_bytes.load(std::memory_order_relaxed); }
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout);

private:
    std::atomic<std::size_t> m_count{0};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<std::size_t> m_target{SIZE_MAX};
    std::mutex m_mutex;
    std::condition_variable m_reached;
};

// User plus system CPU time of this process so far.
std::chrono::microseconds ProcessCpuTime();
// Peak and current resident memory of this process (VmHWM, VmRSS) in KiB.
std::uint64_t PeakResidentKiB();
std::uint64_t ResidentKiB();

std::string Pattern(std::size_t size);
double Percentile(std::vector<double> values, double fraction);
double Median(std::vector<double> values);

}  // namespace Torvin::Bench

#pragma once
// Keeps a sender in steady state: at most `cap` payloads in flight (sent, not yet counted at the
// far end), so that a run of any length measures the link's rate, not how fast a queue takes a
// burst, and memory stays bounded. When the cap is reached the sender sleeps until a sixteenth
// of it has drained, so that what waits in a queue stays near the cap rather than swinging by half
// of it (a swing of 32 MiB is a burst that no recycling of queue buffers is meant to absorb);
// those sleeps are counted, as each is one context switch of the sender's own.
// The far end's count is read once per batch of sends, not per send.
//
// Threads: one sending thread owns a Pacer; `delivered` may read counters of another process.

#include "BenchSupport.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <thread>

namespace Torvin::Bench {

class Pacer {
public:
    Pacer(std::uint64_t cap, std::function<std::uint64_t()> delivered)
        : m_cap(std::max<std::uint64_t>(cap, kRefillParts)), m_delivered(std::move(delivered)) {}

    // Sends one payload with `sendOne`, first waiting for room; false when the send fails or
    // the far end has taken nothing for `stall`.
    template <typename SendOne>
    bool Send(SendOne&& sendOne, std::chrono::milliseconds stall) {
        if (m_credit == 0 && !WaitForRoom(stall)) {
            return false;
        }
        if (!sendOne()) {
            return false;
        }
        ++m_sent;
        --m_credit;
        return true;
    }

    // Waits until everything sent has arrived.
    bool Drain(std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        while (m_delivered() < m_sent) {
            if (Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    std::uint64_t Sent() const { return m_sent; }
    std::uint64_t Sleeps() const { return m_sleeps; }

private:
    std::uint64_t InFlight() const { return m_sent - std::min(m_sent, m_delivered()); }

    bool WaitForRoom(std::chrono::milliseconds stall) {
        std::uint64_t inFlight = InFlight();
        if (inFlight >= m_cap) {
            auto pause = std::chrono::microseconds(50);
            auto deadline = Clock::now() + stall;
            do {
                std::this_thread::sleep_for(pause);
                ++m_sleeps;
                pause = std::min(pause * 2, std::chrono::microseconds(2000));
                const std::uint64_t now = InFlight();
                if (now < inFlight) {
                    deadline = Clock::now() + stall;
                } else if (Clock::now() >= deadline) {
                    return false;
                }
                inFlight = now;
            } while (inFlight > m_cap - m_cap / kRefillParts);
        }
        m_credit = m_cap - inFlight;
        return true;
    }

    static constexpr std::uint64_t kRefillParts = 16;

    const std::uint64_t m_cap;
    const std::function<std::uint64_t()> m_delivered;
    std::uint64_t m_sent = 0;
    std::uint64_t m_credit = 0;
    std::uint64_t m_sleeps = 0;
};

}  // namespace Torvin::Bench

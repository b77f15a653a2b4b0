#pragma once
// A gate that closes once and never opens again, for the calls that must stop when the process
// ends: the host's callbacks and the module's log lines. Every pass through it is counted, so
// that closing can wait for the passes still in progress and the closer knows, once `Close`
// returns true, that no call behind the gate runs or begins any more.
//
// Threads: any thread may pass and close; a pass takes no lock and never blocks. A gate is
// constant-initialised and trivially destructible, so a module-wide one stays usable while
// static objects are being destroyed.

#include <atomic>
#include <chrono>

namespace Torvin {

class CallGate {
public:
    // One attempt to pass; hold it for as long as the guarded call runs.
    class Pass {
    public:
        explicit Pass(CallGate& gate) noexcept;
        ~Pass();

        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        // False once the gate has been closed: the guarded call must not run.
        explicit operator bool() const noexcept { return m_open; }

    private:
        CallGate& m_gate;
        bool m_open;
    };

    constexpr CallGate() noexcept = default;

    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Closes the gate and waits at most `bound` for the passes in progress. True when none is
    // left; false when one still runs (a call that began before the close and has not returned).
    bool Close(std::chrono::milliseconds bound) noexcept;
    bool IsClosed() const noexcept { return m_closed.load(); }

private:
    std::atomic<int> m_inside{0};
    std::atomic<bool> m_closed{false};
};

}  // namespace Torvin

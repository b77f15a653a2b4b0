#include "CallGate.h"

#include <thread>

namespace Torvin {

namespace {

constexpr std::chrono::milliseconds kDrainPoll{1};

}  // namespace

// Both sides use sequentially consistent operations: a pass counts itself before it looks at
// the flag, the closer sets the flag before it looks at the count, so either the pass sees the
// gate closed or the closer sees the pass.
CallGate::Pass::Pass(CallGate& gate) noexcept : m_gate(gate) {
    m_gate.m_inside.fetch_add(1);
    m_open = !m_gate.m_closed.load();
}

CallGate::Pass::~Pass() {
    m_gate.m_inside.fetch_sub(1);
}

bool CallGate::Close(std::chrono::milliseconds bound) noexcept {
    m_closed.store(true);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (m_inside.load() != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kDrainPoll);
    }
    return true;
}

}  // namespace Torvin

#pragma once
// A bounded wait for a condition that nothing signals: polls on the calling thread.

#include <chrono>
#include <functional>
#include <thread>

namespace TorvinTest {

// Polls `done` every 5 ms until it holds (true) or `timeout` passes (false).
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace TorvinTest

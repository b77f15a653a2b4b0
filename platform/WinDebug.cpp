#include "WinDebug.h"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool ReadTracerAttached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) {
            return std::strtol(line.c_str() + std::strlen("TracerPid:"), nullptr, 10) != 0;
        }
    }
    return false;
}

std::atomic<bool> g_tracerAttached{false};
std::atomic<std::int64_t> g_nextCheckNs{0};

}  // namespace

BOOL IsDebuggerPresent() {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t due = g_nextCheckNs.load(std::memory_order_relaxed);
    if (now >= due && g_nextCheckNs.compare_exchange_strong(due, now + 1'000'000'000,
                                                            std::memory_order_relaxed)) {
        g_tracerAttached.store(ReadTracerAttached(), std::memory_order_relaxed);
    }
    return g_tracerAttached.load(std::memory_order_relaxed) ? TRUE : FALSE;
}

void OutputDebugStringA(LPCSTR text) {
    if (text == nullptr || !IsDebuggerPresent()) {
        return;
    }
    // One write call, so that lines of different threads do not interleave.
    const std::size_t length = std::strlen(text);
    const ssize_t written = ::write(STDERR_FILENO, text, length);
    static_cast<void>(written);
}

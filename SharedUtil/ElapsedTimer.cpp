#include "ElapsedTimer.h"

#include "ElapsedTimerWindows.h"

namespace Torvin {

ElapsedTimer::ElapsedTimer() : m_impl(std::make_unique<ElapsedTimerWindows>()) {}

ElapsedTimer::ElapsedTimer(std::unique_ptr<ElapsedTimerImpl> impl) : m_impl(std::move(impl)) {}

ElapsedTimer::~ElapsedTimer() = default;

void ElapsedTimer::Restart() {
    m_impl->Restart();
}

double ElapsedTimer::ElapsedMilliseconds() const {
    return m_impl->ElapsedMilliseconds();
}

double ElapsedTimer::ElapsedNanoseconds() const {
    return m_impl->ElapsedNanoseconds();
}

double ElapsedTimer::ElapsedMicroseconds() const {
    return m_impl->ElapsedMicroseconds();
}

double ElapsedTimer::ElapsedSeconds() const {
    return m_impl->ElapsedSeconds();
}

}  // namespace Torvin

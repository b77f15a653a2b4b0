#include "Torvin_IpcEndpointWatch.h"

#include <algorithm>

namespace Torvin {

IpcEndpointWatch::IpcEndpointWatch(std::chrono::milliseconds reconnectInterval,
                                   Clock::time_point now)
    : m_grace(std::max(kMinimumGrace, reconnectInterval * kIntervalsWithoutProgress)),
      m_lastProgress(now) {}

bool IpcEndpointWatch::IsDead(const IpcEndpointSample& sample, Clock::time_point now) {
    const bool attempted = sample.connectErrors != m_connectErrors;
    m_connectErrors = sample.connectErrors;
    if (sample.currentConnections > 0 || sample.inProgressConnections > 0 || attempted) {
        m_lastProgress = now;
        return false;
    }
    return now - m_lastProgress > m_grace;
}

void IpcEndpointWatch::Restart(Clock::time_point now) {
    m_lastProgress = now;
    m_connectErrors = 0;
}

}  // namespace Torvin

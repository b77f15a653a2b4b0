#include "TorvinGuard.h"

#include "TorvinLog.h"

namespace Torvin {

void LogGuardFailure(const char* where, const char* reason) noexcept {
    try {
        TORVIN_LOG_ERROR("{} failed: {}", where, reason);
    } catch (...) {
        // Nothing is left to report with: the host's thread or the link's loop simply goes on.
    }
}

}  // namespace Torvin

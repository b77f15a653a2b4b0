// A library built with the module's logging code, for the test host: it sets up its logger the
// way the module does at load and logs through the module's log macros.

#include "TorvinDataChannel.h"
#include "TorvinLog.h"
#include "TorvinLogger.h"

extern "C" {

TORVIN_DC_API void TorvinProbe_InitLogger(const char* path) {
    Torvin::InitLogger(path);
}

TORVIN_DC_API void TorvinProbe_LogInfo(const char* message) {
    TORVIN_LOG_INFO("{}", message);
}

// The name of the logger the library's own log lines go to.
TORVIN_DC_API const char* TorvinProbe_DefaultLoggerName() {
    return spdlog::default_logger_raw()->name().c_str();
}
}

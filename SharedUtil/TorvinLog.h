#pragma once
// One way to log for every file of the module: through the default logger of the module's own
// spdlog registry, with the source file, the line and the qualified function name
// ("Torvin::DataChannelTransportBase::WorkerLoop") of the call site. Text arguments are written
// with their control characters escaped (TorvinLogText.h), since many come from the host, the peer
// or the environment.
//
// Thread safety: any thread may log. The default logger must not be replaced while a line is
// being written (the module swaps it only during load, unload and RegiterLoggerInModule).
// Every line passes the log gate first: the exit teardown closes it before spdlog's registry
// goes, so a thread still alive then writes nothing instead of using a destroyed registry.

#include "CallGate.h"
#include "TorvinLogText.h"

#include <spdlog/spdlog.h>

namespace Torvin {

// The module-wide gate of every log line (and of the WebSocket client's own log); it stays
// usable while static objects are destroyed.
CallGate& LogGate() noexcept;

// Trims a compiler's pretty function signature ("void Torvin::A::B(int) const") to the qualified
// name ("Torvin::A::B"). A lambda reports the function that encloses it. The text is allocated
// once per call site and deliberately never freed, so it outlives every logging thread.
const char* QualifiedFunctionName(const char* prettyFunction);

}  // namespace Torvin

#define TORVIN_LOG(level, ...)                                                                \
    do {                                                                                      \
        const ::Torvin::CallGate::Pass torvinLogPass_(::Torvin::LogGate());                   \
        if (!torvinLogPass_) {                                                                \
            break;                                                                            \
        }                                                                                     \
        ::spdlog::logger* torvinLogger_ = ::spdlog::default_logger_raw();                     \
        if (torvinLogger_->should_log(level)) {                                               \
            /* Never destroyed: threads may still log while static objects go at exit. */     \
            static const char* const torvinFunction_ =                                        \
                ::Torvin::QualifiedFunctionName(__PRETTY_FUNCTION__);                         \
            ::Torvin::WriteLogLine(*torvinLogger_,                                            \
                                   ::spdlog::source_loc{__FILE__, __LINE__, torvinFunction_}, \
                                   level, __VA_ARGS__);                                       \
        }                                                                                     \
    } while (false)

#define TORVIN_LOG_TRACE(...) TORVIN_LOG(::spdlog::level::trace, __VA_ARGS__)
#define TORVIN_LOG_DEBUG(...) TORVIN_LOG(::spdlog::level::debug, __VA_ARGS__)
#define TORVIN_LOG_INFO(...) TORVIN_LOG(::spdlog::level::info, __VA_ARGS__)
#define TORVIN_LOG_WARN(...) TORVIN_LOG(::spdlog::level::warn, __VA_ARGS__)
#define TORVIN_LOG_ERROR(...) TORVIN_LOG(::spdlog::level::err, __VA_ARGS__)

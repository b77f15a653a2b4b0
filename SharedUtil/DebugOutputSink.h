#pragma once
// An spdlog sink that writes each formatted line to the debugger output (OutputDebugStringA).
// When no debugger is attached a line costs one check and is not even formatted.
//
// Thread safety: as spdlog's base_sink with the given mutex (the _mt form for shared loggers).

#include "TorvinWindows.h"

#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace Torvin {

template <typename Mutex>
class DebugOutputSink : public spdlog::sinks::base_sink<Mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!IsDebuggerPresent()) {
            return;
        }
        spdlog::memory_buf_t formatted;
        spdlog::sinks::base_sink<Mutex>::formatter_->format(msg, formatted);
        formatted.push_back('\0');
        OutputDebugStringA(formatted.data());
    }

    void flush_() override {}
};

using DebugOutputSink_mt = DebugOutputSink<std::mutex>;

}  // namespace Torvin

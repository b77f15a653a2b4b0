#include "TorvinLogger.h"

#include "TorvinDataChannelLogger.h"
#include "TorvinLog.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#ifdef _WIN32
#include <spdlog/sinks/msvc_sink.h>
#else
#include "DebugOutputSink.h"
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

namespace Torvin {
namespace {

#ifdef _WIN32
using DebuggerOutputSink = spdlog::sinks::msvc_sink_mt;
#else
using DebuggerOutputSink = DebugOutputSink_mt;
#endif

constexpr const char* kModuleLoggerName = "Torvin_Default";
constexpr const char* kLogFileExtension = ".txt";

bool g_loggerReady = false;

// Module code reads the default logger without a lock (TorvinLog.h), so a logger that stops
// being the default may still be in use on another thread. Each one is kept here until unload;
// created before spdlog's registry, this list outlives it.
std::mutex g_retiredLoggersMutex;
std::vector<std::shared_ptr<spdlog::logger>> g_retiredLoggers;

void ReplaceDefaultLogger(std::shared_ptr<spdlog::logger> logger) {
    std::lock_guard<std::mutex> lock(g_retiredLoggersMutex);
    g_retiredLoggers.push_back(spdlog::default_logger());
    spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void InitLogger(const char* path) {
    if (g_loggerReady) {
        return;
    }
    try {
        std::vector<spdlog::sink_ptr> sinks{
            std::make_shared<DebuggerOutputSink>(),
            std::make_shared<spdlog::sinks::stdout_color_sink_mt>()};
        if (path != nullptr) {
            sinks.push_back(CreateFileSink(path));
        }
        auto logger =
            std::make_shared<spdlog::logger>(kModuleLoggerName, sinks.begin(), sinks.end());
        spdlog::register_logger(logger);
        ReplaceDefaultLogger(std::move(logger));
        spdlog::set_error_handler(LogErrorHandler);
        if (path != nullptr) {
            spdlog::flush_every(std::chrono::seconds(1));
            spdlog::flush_on(spdlog::level::info);
        }
        spdlog::set_pattern(kLogPattern, spdlog::pattern_time_type::local);
        g_loggerReady = true;
    } catch (const spdlog::spdlog_ex& ex) {
        std::printf("Log initialization failed: %s\n", ex.what());
    }
}

std::string LogFileName(const std::string& path) {
    const std::size_t extensionLength = std::char_traits<char>::length(kLogFileExtension);
    if (path.size() >= extensionLength) {
        std::string ending = path.substr(path.size() - extensionLength);
        std::transform(ending.begin(), ending.end(), ending.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ending == kLogFileExtension) {
            return path;
        }
    }
    return path + kLogFileExtension;
}

std::shared_ptr<spdlog::sinks::basic_file_sink_mt> CreateFileSink(const std::string& path) {
    return std::make_shared<spdlog::sinks::basic_file_sink_mt>(LogFileName(path), false);
}

void LogErrorHandler(const std::string& message) {
    std::printf("*** Custom log error handler: %s ***\n", message.c_str());
}

}  // namespace Torvin

void RegiterLoggerInModule(std::shared_ptr<spdlog::logger> logger) {
    if (logger == nullptr) {
        return;
    }
    spdlog::register_logger(logger);
    Torvin::ReplaceDefaultLogger(std::move(logger));
    TORVIN_LOG_INFO("RegiterLoggerInModule");
}

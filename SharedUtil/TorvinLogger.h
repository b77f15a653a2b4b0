#pragma once
// The module's logging set-up: its own logger "Torvin_Default" in the module's own spdlog
// registry (debugger output, colour console and, with a path, a log file), and the hook through
// which a host replaces it with its own logger (RegiterLoggerInModule, in
// include/TorvinDataChannelLogger.h).
//
// Threads: InitLogger runs once, at load, before any module thread logs. Loggers that stop being
// the default are kept alive until unload, so a line being written on another thread while the
// default is replaced never reaches a freed logger.

#include <spdlog/sinks/basic_file_sink.h>

#include <memory>
#include <string>

namespace Torvin {

// The pattern of the module's own logger, in local time.
inline constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v";

// Builds the module's logger and makes it the default; with a null `path` there is no log file.
// Only the first successful call has an effect. A failure prints "Log initialization failed: ..."
// on standard output and leaves spdlog's own default logger in place.
void InitLogger(const char* path);

// The log file's name: `path`, with ".txt" appended unless it already ends in it (any case).
std::string LogFileName(const std::string& path);

// An appending file sink on LogFileName(path), creating missing directories.
// Throws spdlog::spdlog_ex when the file cannot be opened.
std::shared_ptr<spdlog::sinks::basic_file_sink_mt> CreateFileSink(const std::string& path);

// spdlog's error handler for the module: prints the message on standard output.
void LogErrorHandler(const std::string& message);

}  // namespace Torvin

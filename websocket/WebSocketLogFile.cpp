#include "WebSocketLogFile.h"

#include "TorvinLogText.h"

#include <chrono>
#include <ctime>
#include <string_view>

namespace Torvin {

namespace {

int LevelValue(WebSocketLogLevel level) {
    switch (level) {
        case WebSocketLogLevel::Debug:
            return WebSocketLogFile::kLevelDebug;
        case WebSocketLogLevel::Info:
            return WebSocketLogFile::kLevelInfo;
        case WebSocketLogLevel::Warn:
            return WebSocketLogFile::kLevelWarn;
        case WebSocketLogLevel::Error:
            return WebSocketLogFile::kLevelError;
    }
    return WebSocketLogFile::kLevelError;
}

const char* LevelName(WebSocketLogLevel level) {
    switch (level) {
        case WebSocketLogLevel::Debug:
            return "DEBUG";
        case WebSocketLogLevel::Info:
            return "INFO ";
        case WebSocketLogLevel::Warn:
            return "WARN ";
        case WebSocketLogLevel::Error:
            return "ERROR";
    }
    return "ERROR";
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

std::string WebSocketLogPath(const std::string& moduleLogPath) {
    const auto dot = moduleLogPath.rfind('.');
    const auto separator = moduleLogPath.find_last_of("/\\");
    const bool endsInSeparator = !moduleLogPath.empty() && IsSeparator(moduleLogPath.back());
    if (!endsInSeparator && dot != std::string::npos &&
        (separator == std::string::npos || dot > separator)) {
        std::string path = moduleLogPath;
        return path.insert(dot, "_hv");
    }
    return moduleLogPath + "_hv";
}

WebSocketLogFile::~WebSocketLogFile() {
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

void WebSocketLogFile::SetFile(const std::string& path) {
    constexpr std::string_view kSuffix = ".log";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_base = path;
    if (m_base.size() >= kSuffix.size() &&
        std::string_view(m_base).substr(m_base.size() - kSuffix.size()) == kSuffix) {
        m_base.resize(m_base.size() - kSuffix.size());
    }
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
        m_fileDate.clear();
    }
}

void WebSocketLogFile::SetLevel(int level) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_level = level;
}

std::string WebSocketLogFile::FileNameFor(const std::string& date) const {
    return m_base + "." + date + ".log";
}

void WebSocketLogFile::Write(WebSocketLogLevel level, const std::string& message) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_base.empty() || LevelValue(level) < m_level) {
        return;
    }
    if (m_file == nullptr || m_fileDate != date) {
        if (m_file != nullptr) {
            std::fclose(m_file);
        }
        m_file = std::fopen(FileNameFor(date).c_str(), "a");
        m_fileDate = date;
        if (m_file == nullptr) {
            return;
        }
    }
    // A message may quote the peer or the host; its control characters are written out so that
    // it stays one line.
    const std::string line = EscapeControlCharacters(message);
    std::fprintf(m_file, "%s.%03d %s %s\n", stamp, static_cast<int>(millis), LevelName(level),
                 line.c_str());
    std::fflush(m_file);
}

}  // namespace Torvin

#pragma once
// The WebSocket client's own log, kept apart from the module's: a file beside the module's log,
// named after it with "_hv", one file per day ("<base>.YYYYMMDD.log"), at its own level.
//
// Ownership: one process-wide instance, set up at load; it owns its open file.
// Threads: any thread may write (the WebSocket client's network thread and the send worker);
// writes are serialised by the instance's mutex. Writing never calls back into the module.

#include "WebSocketClient.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace Torvin {

// The WebSocket log's file path for the module's log path: "_hv" inserted before the extension,
// or appended when the path has none or ends in a separator.
std::string WebSocketLogPath(const std::string& moduleLogPath);

class WebSocketLogFile {
public:
    // Levels as the log's settings count them; lower ones are more verbose.
    static constexpr int kLevelDebug = 1;
    static constexpr int kLevelInfo = 2;
    static constexpr int kLevelWarn = 3;
    static constexpr int kLevelError = 4;
    static constexpr int kLevelSilent = 6;

    WebSocketLogFile() = default;
    ~WebSocketLogFile();

    WebSocketLogFile(const WebSocketLogFile&) = delete;
    WebSocketLogFile& operator=(const WebSocketLogFile&) = delete;

    // Files are named after `path` without a final ".log", followed by the day and ".log".
    // Until a path is set nothing is written.
    void SetFile(const std::string& path);
    void SetLevel(int level);

    // Appends one line when the level lets it through and a file is set.
    void Write(WebSocketLogLevel level, const std::string& message);

    // The file that a line written at `date` ("YYYYMMDD") goes to.
    std::string FileNameFor(const std::string& date) const;

private:
    std::mutex m_mutex;  // guards everything below
    std::string m_base;
    int m_level = kLevelInfo;
    std::FILE* m_file = nullptr;
    std::string m_fileDate;
};

}  // namespace Torvin

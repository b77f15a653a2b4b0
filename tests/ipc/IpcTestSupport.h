/*
 * Gives a test its surroundings and takes them away again in destructors: TempDir owns a folder on
 * disk, LogCapture swaps spdlog's process-wide default logger and puts the former one back.
 * Messages go from the temporary logger into a shared Sink, which copies each into a LogLine under
 * a mutex. The query methods work on a copy of that list, so other threads may keep logging
 * meanwhile.
 */
#pragma once
// Helpers of the IPC tests: a private folder for socket files, a log capture on the default
// logger, and a bounded wait.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Torvin::Testing {

// Polls `done` every 5 ms until it holds or `timeout` passes.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The deadline is looked at only after done() has failed, so a condition that comes true
        // during the last sleep still counts, and a timeout of zero still gets one check.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A fresh folder under TORVIN_TEST_TMP (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TORVIN_TEST_TMP");
        std::filesystem::path root = base != nullptr ? base : "/tmp";
        std::filesystem::create_directories(root);
        std::string pattern = (root / "ipc-XXXXXX").string();
        // mkdtemp overwrites the six X in the string's own buffer with the unique name, so pattern
        // must be writable and holds the real path afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed under " + root.string());
        }
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    std::string function;
};

// Makes a capturing logger the default logger for its lifetime, at every level.
class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<Sink>()), m_previous(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", m_sink);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    // Captures that overlap must end in reverse order, or an older logger comes back too early.
    ~LogCapture() { spdlog::set_default_logger(m_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const {
        std::lock_guard<std::mutex> lock(m_sink->linesMutex);
        return m_sink->lines;
    }
    std::size_t Count(const std::string& text) const {
        std::size_t count = 0;
        for (const LogLine& line : Lines()) {
            count += line.text == text ? 1 : 0;
        }
        return count;
    }
    // Index of the first line with this text, or -1.
    int IndexOf(const std::string& text) const {
        const std::vector<LogLine> lines = Lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text == text) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    bool WaitFor(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return WaitUntil([&] { return Count(text) > 0; }, timeout);
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& message) override {
            // base_sink already holds its own mutex here, but Lines() does not take that one, so
            // the list needs a lock that both sides share.
            std::lock_guard<std::mutex> lock(linesMutex);
            // The payload is a view valid only during this call, hence the copy. A message logged
            // without a source location has a null funcname, which must not reach std::string.
            lines.push_back({message.level,
                             std::string(message.payload.data(), message.payload.size()),
                             message.source.funcname != nullptr ? message.source.funcname : ""});
        }
        void flush_() override {}

        mutable std::mutex linesMutex;
        std::vector<LogLine> lines;
    };

    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<spdlog::logger> m_previous;
};

}  // namespace Torvin::Testing

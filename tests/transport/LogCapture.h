#pragma once
// Installs a logger with a recording sink as spdlog's default logger for the life of the object,
// so that tests can look at the module's log lines (text, level and function name).

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TorvinTest {

struct LogLine {
    spdlog::level::level_enum level;
    std::string function;
    std::string text;
};

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return m_lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        m_lines.push_back({msg.level, msg.source.funcname ? msg.source.funcname : "",
                           std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> m_lines;
};

class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<RecordingSink>()), m_previous(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("capture", m_sink);
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(m_previous); }

    std::vector<LogLine> Lines() { return m_sink->Lines(); }

    // The lines whose text is exactly `text`.
    std::vector<LogLine> Find(const std::string& text) {
        std::vector<LogLine> found;
        for (LogLine& line : Lines()) {
            if (line.text == text) {
                found.push_back(line);
            }
        }
        return found;
    }

    bool HasLineStartingWith(const std::string& prefix) {
        for (const LogLine& line : Lines()) {
            if (line.text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // Waits (bounded) until `text` has been logged `count` times.
    bool WaitFor(const std::string& text, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Find(text).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::shared_ptr<RecordingSink> m_sink;
    std::shared_ptr<spdlog::logger> m_previous;
};

}  // namespace TorvinTest

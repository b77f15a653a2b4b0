#pragma once
// A logger that keeps every line (level, text, function name), made spdlog's default logger of
// the test program for the object's life, so that tests can check and wait for the lines that
// module code writes on any thread. Lines are read under a lock; waits are bounded.

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TorvinTest {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    std::string function;
};

class LogCapture {
public:
    // With `makeDefault` false the logger is only made, for a test to hand over itself.
    explicit LogCapture(bool makeDefault = true)
        : m_sink(std::make_shared<Sink>()),
          m_logger(std::make_shared<spdlog::logger>("capture", m_sink)) {
        m_logger->set_level(spdlog::level::trace);
        if (makeDefault) {
            m_previous = spdlog::default_logger();
            spdlog::set_default_logger(m_logger);
        }
    }
    ~LogCapture() {
        if (m_previous != nullptr) {
            spdlog::set_default_logger(m_previous);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::shared_ptr<spdlog::logger>& Logger() const { return m_logger; }

    std::vector<LogLine> Lines() const {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        return m_sink->lines;
    }

    // Every line as "<level> <text>", one a line.
    std::string Text() const {
        std::string text;
        for (const LogLine& line : Lines()) {
            const auto level = spdlog::level::to_string_view(line.level);
            text.append(level.data(), level.size()).append(" ").append(line.text).append("\n");
        }
        return text;
    }

    // The lines whose text is exactly `text`.
    std::vector<LogLine> Find(const std::string& text) const {
        std::vector<LogLine> found;
        for (const LogLine& line : Lines()) {
            if (line.text == text) {
                found.push_back(line);
            }
        }
        return found;
    }
    std::size_t Count(const std::string& text) const { return Find(text).size(); }

    // Index of the first line whose text is exactly `text`, or -1.
    int IndexOf(const std::string& text) const {
        const std::vector<LogLine> lines = Lines();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text == text) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    bool HasLineStartingWith(const std::string& prefix) const {
        for (const LogLine& line : Lines()) {
            if (line.text.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // Waits until `text` has been logged `count` times; false after `timeout`.
    bool WaitFor(const std::string& text, std::size_t count = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(m_sink->mutex);
        return m_sink->written.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const LogLine& line : m_sink->lines) {
                seen += line.text == text ? 1 : 0;
            }
            return seen >= count;
        });
    }

private:
    // The logger serialises nothing here: the sink's own mutex guards the lines for readers too.
    struct Sink : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
        void sink_it_(const spdlog::details::log_msg& message) override {
            {
                std::lock_guard<std::mutex> lock(mutex);
                lines.push_back(
                    {message.level, std::string(message.payload.data(), message.payload.size()),
                     message.source.funcname != nullptr ? message.source.funcname : ""});
            }
            written.notify_all();
        }
        void flush_() override {}

        std::mutex mutex;
        std::condition_variable written;
        std::vector<LogLine> lines;
    };

    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<spdlog::logger> m_previous;
};

}  // namespace TorvinTest

#pragma once
// Test helper: installs, as the default logger of the test program's spdlog registry, a logger
// that keeps every line (level, message, function), so that tests can wait for and check the
// lines that module code writes on any thread.

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace TorvinTest {

struct LogLine {
    spdlog::level::level_enum level;
    std::string message;
    std::string function;
};

class LogCapture {
public:
    // Makes its logger the default unless told otherwise.
    explicit LogCapture(bool makeDefault = true)
        : m_sink(std::make_shared<Sink>()),
          m_logger(std::make_shared<spdlog::logger>("capture", m_sink)) {
        m_logger->set_level(spdlog::level::trace);
        if (makeDefault) {
            spdlog::set_default_logger(m_logger);
        }
    }

    const std::shared_ptr<spdlog::logger>& Logger() const { return m_logger; }

    std::vector<LogLine> Lines() const {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        return m_sink->lines;
    }

    // Lines whose message is exactly `message`.
    std::size_t Count(const std::string& message) const {
        std::size_t count = 0;
        for (const LogLine& line : Lines()) {
            count += line.message == message ? 1 : 0;
        }
        return count;
    }

    // Waits (at most five seconds) until a line with exactly this message has been written.
    bool WaitFor(const std::string& message) const {
        std::unique_lock<std::mutex> lock(m_sink->mutex);
        return m_sink->written.wait_for(lock, std::chrono::seconds(5), [&] {
            for (const LogLine& line : m_sink->lines) {
                if (line.message == message) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    struct Sink : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                             msg.source.funcname != nullptr ? msg.source.funcname : ""});
            written.notify_all();
        }
        void flush_() override {}

        std::mutex mutex;
        std::condition_variable written;
        std::vector<LogLine> lines;
    };

    std::shared_ptr<Sink> m_sink;
    std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace TorvinTest

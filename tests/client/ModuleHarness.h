#pragma once
// Drives the built module as a host does: loaded with dlopen, called through its exports, with
// callbacks that record what arrives. The module reads its environment at load, so each test
// sets the environment first and loads the module once, in its own process.

#include "ModuleExports.h"
#include "TorvinDataChannel.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace ClientTest {

using namespace std::chrono_literals;

using TorvinHost::ModuleApi;

struct Payload {
    int type = 0;
    std::string data;
};

struct AudioRecord {
    vq_aivoice_data record{};
    std::string url;
    std::string nlg;
    std::string data;
};

// What the module's callbacks delivered. Any thread.
class Recorder {
public:
    void Connected() {
        Change([&] { ++m_connected; });
    }
    void Disconnected(int reason) {
        Change([&] { m_disconnected.push_back(reason); });
    }
    void Data(int type, const char* data, std::size_t size) {
        Change([&] { m_payloads.push_back({type, std::string(data, size)}); });
    }
    void TaskStatus(int status, const char* taskId) {
        Change([&] { m_taskStatus.emplace_back(status, taskId); });
    }
    void Audio(const vq_aivoice_data& record) {
        AudioRecord copy;
        copy.record = record;
        if (record.online_url != nullptr) {
            copy.url.assign(record.online_url, record.online_url_len);
        }
        copy.nlg.assign(record.nlg, record.nlg_len);
        if (record.data != nullptr) {
            copy.data.assign(record.data, record.data_len);
        }
        Change([&] { m_audio.push_back(copy); });
    }

    // True once `done` holds; false after `timeout`.
    bool WaitFor(const std::function<bool(const Recorder&)>& done,
                 std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return done(*this); });
    }
    template <typename Result>
    Result Read(const std::function<Result(const Recorder&)>& read) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return read(*this);
    }

    int m_connected = 0;
    std::vector<int> m_disconnected;
    std::vector<Payload> m_payloads;
    std::vector<std::pair<int, std::string>> m_taskStatus;
    std::vector<AudioRecord> m_audio;

private:
    void Change(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
};

inline void OnConnected(void* user) {
    static_cast<Recorder*>(user)->Connected();
}
inline void OnData(int type, const char* data, std::size_t size, void* user) {
    static_cast<Recorder*>(user)->Data(type, data, size);
}
inline void OnDisconnected(int reason, void* user) {
    static_cast<Recorder*>(user)->Disconnected(reason);
}
inline void OnTaskStatus(int status, const char* taskId, void* user) {
    static_cast<Recorder*>(user)->TaskStatus(status, taskId);
}
inline void OnAudio(const vq_aivoice_data* data, void* user) {
    static_cast<Recorder*>(user)->Audio(*data);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The module's log file, read from a mark on, so that each step looks only at its own lines.
class LogFile {
public:
    explicit LogFile(std::string path) : m_path(std::move(path)) {}

    std::string Text() const { return ReadFile(m_path).substr(m_mark); }
    bool Contains(const std::string& line) const { return Text().find(line) != std::string::npos; }
    // True once `line` shows (the module flushes every line of level info at once).
    bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = 10s) const {
        return TorvinTest::WaitUntil([&] { return Contains(line); }, timeout);
    }
    std::size_t Count(const std::string& line) const {
        const std::string text = Text();
        std::size_t count = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++count;
        }
        return count;
    }
    // Later reads start here.
    void Mark() { m_mark = ReadFile(m_path).size(); }

private:
    std::string m_path;
    std::size_t m_mark = 0;
};

inline void SetEnv(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
}
inline void UnsetEnv(const char* name) {
    unsetenv(name);
}

}  // namespace ClientTest

#pragma once
// The sample host as a child process of the demo. Its standard input is a pipe that the demo
// closes to make it stop; its standard output is read line by line on a reader thread. The
// module writes its console log to the same output: those lines (they begin with "[") are kept
// apart, to be shown when something failed, and each of the host's own lines is printed as it
// comes.
//
// Ownership: owns the child, both pipe ends and the reader thread; the destructor kills a child
// that still runs and joins the reader.
// Threads: every member runs on the owner's thread; the reader only prints and records. The
// waits block for at most their time-out.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Torvin::Demo {

class HostProcess {
public:
    HostProcess() = default;
    ~HostProcess();

    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // False when the pipes or the child could not be made.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    pid_t Pid() const { return m_pid; }

    // The first line of the host not yet taken that begins with `prefix`, taken; nothing when
    // none came within `timeout` or the host's output ended first.
    std::optional<std::string> WaitForLine(const std::string& prefix,
                                           std::chrono::milliseconds timeout);

    // Closes the host's input and waits for it to end: its exit status, -1 when it had to be
    // killed after `timeout` or ended by a signal.
    int Stop(std::chrono::milliseconds timeout);

    // The module's last `count` log lines.
    std::vector<std::string> ModuleLines(std::size_t count) const;

private:
    void ReadLoop(int output);
    void AddLine(std::string line);

    pid_t m_pid = -1;
    int m_input = -1;
    std::thread m_reader;

    mutable std::mutex m_mutex;  // guards the members below
    std::condition_variable m_changed;
    std::vector<std::string> m_hostLines;
    std::vector<bool> m_taken;
    std::vector<std::string> m_moduleLines;
    bool m_outputEnded = false;
};

}  // namespace Torvin::Demo

/*
 * Runs a child with its input and output on pipes and turns its output into lines that another
 * thread can wait for. The reader thread splits the bytes and files each line under the mutex,
 * then wakes the waiter, which marks the line it takes. Closing the input asks the child to end;
 * the end of its output ends the reader and a pending wait.
 */
#include "HostProcess.h"

#include "ChildProcess.h"
#include "DemoOutput.h"

#include <fcntl.h>
#include <unistd.h>

namespace Torvin::Demo {

namespace {

void CloseFd(int& fd) {
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

HostProcess::~HostProcess() {
    if (m_pid != -1) {
        // The child has to end before the join: the reader blocks in read while the child holds
        // the output open.
        Stop(std::chrono::milliseconds(0));
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
}

bool HostProcess::Start(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return false;
    }
    m_pid = Spawn(argv, environment, input[0], output[1]);
    close(input[0]);
    // With this copy left open, the reader would never see the end of the output.
    close(output[1]);
    m_input = input[1];
    if (m_pid == -1) {
        CloseFd(m_input);
        close(output[0]);
        return false;
    }
    m_reader = std::thread([this, fd = output[0]] { ReadLoop(fd); });
    return true;
}

void HostProcess::ReadLoop(int output) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(output, buffer, sizeof(buffer));
        if (count <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        // A read may end inside a line: "conn" and then "ected\nlo" gives "connected" and leaves
        // "lo" pending.
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            AddLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    close(output);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputEnded = true;
    m_changed.notify_all();
}

void HostProcess::AddLine(std::string line) {
    const bool moduleLine = !line.empty() && line[0] == '[';
    if (!moduleLine) {
        Say("host", line);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (moduleLine) {
        m_moduleLines.push_back(std::move(line));
    } else {
        m_hostLines.push_back(std::move(line));
        m_taken.push_back(false);
    }
    m_changed.notify_all();
}

std::optional<std::string> HostProcess::WaitForLine(const std::string& prefix,
                                                    std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<std::string> found;
    m_changed.wait_for(lock, timeout, [&] {
        // Runs before the first wait too, so a line that came earlier is found; the end of output
        // counts only after the recorded lines were searched.
        for (std::size_t i = 0; i < m_hostLines.size(); ++i) {
            if (!m_taken[i] && m_hostLines[i].rfind(prefix, 0) == 0) {
                m_taken[i] = true;
                found = m_hostLines[i];
                return true;
            }
        }
        return m_outputEnded;
    });
    return found;
}

int HostProcess::Stop(std::chrono::milliseconds timeout) {
    CloseFd(m_input);
    const int status = WaitForExit(m_pid, timeout);
    m_pid = -1;
    return status;
}

std::vector<std::string> HostProcess::ModuleLines(std::size_t count) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // 25 lines with count 20 start at 5; the comparison keeps a shorter log from wrapping below
    // zero.
    const std::size_t first = m_moduleLines.size() > count ? m_moduleLines.size() - count : 0;
    return {m_moduleLines.begin() + static_cast<std::ptrdiff_t>(first), m_moduleLines.end()};
}

}  // namespace Torvin::Demo

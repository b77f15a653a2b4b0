#include "FakeJob.h"
#include "TorvinProcessJob.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string OwnExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A child that has ended and been reaped: its pid names no process any more.
pid_t EndedProcessId() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(JobProcessTest, ProcessInNoJobGivesAnEmptyListSilently) {
    TorvinTest::LogCapture log;
    FakeJob job({static_cast<unsigned long>(::getpid())}, "/");

    EXPECT_TRUE(Torvin_QueryJobObjectProcess().empty());
    EXPECT_EQ(log.Text(), "");
}

TEST(JobProcessTest, EndedProcessIsListedWithAnEmptyPath) {
    const pid_t ended = EndedProcessId();
    FakeJob job({static_cast<unsigned long>(::getpid()), static_cast<unsigned long>(ended)});

    const std::vector<JobProcessInfo> processes = Torvin_QueryJobObjectProcess();

    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].pid, static_cast<DWORD>(::getpid()));
    EXPECT_EQ(processes[0].name, Wide(OwnExecutable()));
    EXPECT_EQ(processes[1].pid, static_cast<DWORD>(ended));
    EXPECT_TRUE(processes[1].name.empty());
}

TEST(JobProcessTest, JobOfMoreThan512ProcessesFailsWithMoreData) {
    TorvinTest::LogCapture log;
    std::vector<unsigned long> pids;
    for (unsigned long pid = 1; pid <= 513; ++pid) {
        pids.push_back(pid);
    }
    FakeJob job(pids);

    EXPECT_TRUE(Torvin_QueryJobObjectProcess().empty());
    EXPECT_NE(log.Text().find("error QueryInformationJobObject faled:234"), std::string::npos)
        << log.Text();
}

TEST(JobProcessTest, JobOfExactly512ProcessesIsListedWhole) {
    std::vector<unsigned long> pids;
    for (unsigned long pid = 1; pid <= 512; ++pid) {
        pids.push_back(4'000'000 + pid);  // above the kernel's largest pid: no such processes
    }
    FakeJob job(pids);

    const std::vector<JobProcessInfo> processes = Torvin_QueryJobObjectProcess();
    ASSERT_EQ(processes.size(), 512u);
    EXPECT_EQ(processes.back().pid, 4'000'512u);
}

TEST(ProcessNameTest, UnreadableExecutableFallsBackToTheImageNameAndLogs) {
    // A child that has ended but is not reaped still exists, without an executable to read.
    const pid_t zombie = ::fork();
    if (zombie == 0) {
        ::_exit(0);
    }
    const std::string statPath = "/proc/" + std::to_string(zombie) + "/stat";
    TorvinTest::WaitUntil(
        [&] {
            std::ifstream stat(statPath);
            std::string pid, comm, state;
            stat >> pid >> comm >> state;
            return state == "Z";
        },
        std::chrono::seconds(1));
    TorvinTest::LogCapture log;

    const Torvin::WideString name = Torvin::GetProcessName(static_cast<DWORD>(zombie));
    ::waitpid(zombie, nullptr, 0);

    std::ifstream ownComm("/proc/self/comm");
    std::string expected;
    std::getline(ownComm, expected);
    EXPECT_EQ(name, Wide(expected));
    EXPECT_NE(log.Text().find("error GetProcessName:" + std::to_string(zombie) +
                              " GetModuleFileNameExW Error:"),
              std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find(" using GetProcessImageFileName"), std::string::npos);
}

// A cgroup of the unified hierarchy made for one test, with this process moved into it and
// back out again. Skips the test, saying why, where cgroups cannot be made.
class RealCgroup {
public:
    bool Make(std::string& whyNot) {
        if (::geteuid() != 0) {
            whyNot = "needs root to make a cgroup";
            return false;
        }
        std::ifstream mountInfo("/proc/self/mountinfo");
        std::string line;
        while (std::getline(mountInfo, line)) {
            if (line.find(" - cgroup2 ") != std::string::npos) {
                std::istringstream fields(line);
                std::string skip, point;
                fields >> skip >> skip >> skip >> skip >> point;
                m_mount = point;
            }
        }
        if (m_mount.empty()) {
            whyNot = "no cgroup2 hierarchy is mounted";
            return false;
        }
        std::ifstream own("/proc/self/cgroup");
        while (std::getline(own, line)) {
            if (line.rfind("0::", 0) == 0) {
                m_original = line.substr(3);
            }
        }
        m_path = m_mount + m_original + (m_original == "/" ? "" : "/") + "torvin-job-" +
                 std::to_string(::getpid());
        std::error_code error;
        if (!std::filesystem::create_directory(m_path, error)) {
            whyNot = "cannot make a cgroup at " + m_path + ": " + error.message();
            m_path.clear();
            return false;
        }
        return true;
    }

    bool Move(pid_t pid) const { return Write(m_path + "/cgroup.procs", pid); }

    std::vector<DWORD> Procs() const {
        std::ifstream procs(m_path + "/cgroup.procs");
        std::vector<DWORD> pids;
        DWORD pid = 0;
        while (procs >> pid) {
            pids.push_back(pid);
        }
        return pids;
    }

    ~RealCgroup() {
        if (m_path.empty()) {
            return;
        }
        Write(m_mount + m_original + "/cgroup.procs", ::getpid());
        std::filesystem::remove(m_path);
    }

private:
    static bool Write(const std::string& file, pid_t pid) {
        std::ofstream out(file);
        out << pid << std::endl;
        return static_cast<bool>(out);
    }

    std::string m_mount;
    std::string m_original;
    std::string m_path;
};

TEST(JobProcessTest, RealJobListsItsProcessesInTheJobsOrderWithTheirPaths) {
    const std::string sleepPath = std::filesystem::canonical("/bin/sleep").string();
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl(sleepPath.c_str(), "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(1);
        }
        children.push_back(child);
    }
    {
        RealCgroup cgroup;
        std::string whyNot;
        const bool made = cgroup.Make(whyNot);
        bool moved = made && cgroup.Move(::getpid());
        for (pid_t child : children) {
            moved = moved && cgroup.Move(child);
            // Wait until the child runs sleep, so that its path is the one it keeps.
            TorvinTest::WaitUntil(
                [&] {
                    return std::filesystem::read_symlink("/proc/" + std::to_string(child) +
                                                         "/exe") == sleepPath;
                },
                std::chrono::seconds(2));
        }
        std::vector<JobProcessInfo> processes;
        std::vector<DWORD> listed;
        if (moved) {
            processes = Torvin_QueryJobObjectProcess();
            listed = cgroup.Procs();
        }
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (!made) {
            GTEST_SKIP() << whyNot;
        }
        ASSERT_TRUE(moved) << "cannot move the processes into the cgroup";

        ASSERT_EQ(processes.size(), 3u);
        ASSERT_EQ(listed.size(), 3u);
        for (std::size_t i = 0; i < processes.size(); ++i) {
            EXPECT_EQ(processes[i].pid, listed[i]);
            const bool isSelf = processes[i].pid == static_cast<DWORD>(::getpid());
            EXPECT_EQ(processes[i].name, Wide(isSelf ? OwnExecutable() : sleepPath));
        }
    }
}

}  // namespace

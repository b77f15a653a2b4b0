#pragma once
// A job made of files: the current process's cgroup names "/job", whose cgroup.procs lists the
// given process ids. The stand-ins read it instead of the system's while the object lives.

#include "WinJob.h"
#include "support/TempDir.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

class FakeJob {
public:
    // An empty cgroup path ("0::/") puts the process in no job.
    explicit FakeJob(const std::vector<unsigned long>& pids, const std::string& cgroup = "/job") {
        const auto proc = m_scratch.Path() / "proc" / std::to_string(::getpid());
        const auto job = m_scratch.Path() / ("cgroup" + cgroup);
        std::filesystem::create_directories(proc);
        std::filesystem::create_directories(job);
        std::ofstream(proc / "cgroup") << "1:cpu:/\n0::" << cgroup << "\n";
        std::ofstream procs(job / "cgroup.procs");
        for (unsigned long pid : pids) {
            procs << pid << "\n";
        }
        procs.close();
        TorvinPlatform::SetJobRootsForTesting((m_scratch.Path() / "cgroup").c_str(),
                                              (m_scratch.Path() / "proc").c_str());
    }
    ~FakeJob() { TorvinPlatform::SetJobRootsForTesting(nullptr, nullptr); }
    FakeJob(const FakeJob&) = delete;
    FakeJob& operator=(const FakeJob&) = delete;

private:
    TorvinTest::TempDir m_scratch;
};

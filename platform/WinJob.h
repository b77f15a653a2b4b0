#pragma once
// Job objects, on cgroup v2: the job of a process is its cgroup of the unified hierarchy when
// that is not the root cgroup, and the job's processes are that cgroup's cgroup.procs, in the
// order the kernel lists them. Only the calling process's own job (a null job handle) is known.
//
// Thread safety: any thread; each call reads /proc and the cgroup files afresh.

#include "WinTypes.h"

enum JOBOBJECTINFOCLASS {
    JobObjectBasicAccountingInformation = 1,
    JobObjectBasicLimitInformation = 2,
    JobObjectBasicProcessIdList = 3,
};

struct JOBOBJECT_BASIC_PROCESS_ID_LIST {
    DWORD NumberOfAssignedProcesses;
    DWORD NumberOfProcessIdsInList;
    ULONG_PTR ProcessIdList[1];
};

// Maps to: whether the process's cgroup in /proc/<pid>/cgroup ("0::<path>") is not "/".
// The job must be null (any job).
BOOL IsProcessInJob(HANDLE process, HANDLE job, PBOOL result);

// Maps to: the pids in <cgroup v2 mount>/<own cgroup>/cgroup.procs. A list longer than the
// buffer takes fills what fits and fails with ERROR_MORE_DATA.
BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                               DWORD infoLength, LPDWORD returnLength);

namespace TorvinPlatform {

// Tests only (not a Windows interface): read the cgroup hierarchy under cgroupRoot instead of
// the cgroup2 mount found in /proc/self/mountinfo, and each process's cgroup from
// <procRoot>/<pid>/cgroup instead of /proc. Null restores the default. Call it while no other
// thread uses jobs.
void SetJobRootsForTesting(const char* cgroupRoot, const char* procRoot);

}  // namespace TorvinPlatform

#include "TorvinProcessJob.h"

#include "TorvinLog.h"

#include <cstddef>
#include <cstring>

namespace {

// Room for 512 ids after the two counts, as the job query is asked once with a fixed buffer.
constexpr DWORD kQueryBufferSize = 4108;
constexpr std::size_t kIdsOffset = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);

}  // namespace

std::vector<JobProcessInfo> Torvin_QueryJobObjectProcess() {
    std::vector<JobProcessInfo> processes;
    BOOL inJob = FALSE;
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob) {
        return processes;
    }
    alignas(JOBOBJECT_BASIC_PROCESS_ID_LIST) unsigned char buffer[kQueryBufferSize] = {};
    if (!QueryInformationJobObject(nullptr, JobObjectBasicProcessIdList, buffer, sizeof(buffer),
                                   nullptr)) {
        TORVIN_LOG_ERROR("QueryInformationJobObject faled:{}", GetLastError());
        return processes;
    }
    JOBOBJECT_BASIC_PROCESS_ID_LIST header{};
    std::memcpy(&header, buffer, kIdsOffset);
    processes.reserve(header.NumberOfProcessIdsInList);
    for (DWORD i = 0; i < header.NumberOfProcessIdsInList; ++i) {
        ULONG_PTR id = 0;
        std::memcpy(&id, buffer + kIdsOffset + i * sizeof(ULONG_PTR), sizeof(id));
        const DWORD pid = static_cast<DWORD>(id);
        processes.push_back(JobProcessInfo{pid, Torvin::GetProcessName(pid)});
    }
    return processes;
}

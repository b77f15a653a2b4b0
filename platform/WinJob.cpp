#include "WinJob.h"

#include "WinError.h"
#include "WinProcess.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string g_cgroupRootOverride;
std::string g_procRootOverride;

// Undoes the octal escapes (\040 for a blank) of a mountinfo field.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The unified hierarchy's mount point and the cgroup path at its root, from mountinfo.
bool FindCgroup2Mount(std::string& mountPoint, std::string& mountRoot) {
    std::ifstream mountInfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountInfo, line)) {
        // id parent major:minor root mount-point options [optional fields] - type source ...
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos) {
            continue;
        }
        std::istringstream tail(line.substr(separator + 3));
        std::string type;
        tail >> type;
        if (type != "cgroup2") {
            continue;
        }
        std::istringstream head(line.substr(0, separator));
        std::string id, parent, device, root, point;
        head >> id >> parent >> device >> root >> point;
        mountRoot = UnescapeMountField(root);
        mountPoint = UnescapeMountField(point);
        return true;
    }
    return false;
}

// The process's cgroup of the unified hierarchy ("0::<path>"); false when it has none.
bool ReadUnifiedCgroup(DWORD processId, std::string& path) {
    const std::string procRoot = g_procRootOverride.empty() ? "/proc" : g_procRootOverride;
    std::ifstream cgroups(procRoot + "/" + std::to_string(processId) + "/cgroup");
    if (!cgroups) {
        return false;
    }
    std::string line;
    while (std::getline(cgroups, line)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
            return true;
        }
    }
    path.clear();
    return true;
}

// The directory of the calling process's job; false (with the error set) when it has none.
bool OwnJobDirectory(std::string& directory) {
    std::string path;
    if (!ReadUnifiedCgroup(GetCurrentProcessId(), path) || path.empty() || path == "/") {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!g_cgroupRootOverride.empty()) {
        directory = g_cgroupRootOverride + path;
        return true;
    }
    std::string mountPoint;
    std::string mountRoot;
    if (!FindCgroup2Mount(mountPoint, mountRoot)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Inside a cgroup namespace the mount may start below the hierarchy's root.
    if (mountRoot != "/" && path.rfind(mountRoot, 0) == 0) {
        path = path.substr(mountRoot.size());
    }
    directory = mountPoint + path;
    return true;
}

}  // namespace

BOOL IsProcessInJob(HANDLE process, HANDLE job, PBOOL result) {
    DWORD processId = 0;
    if (job != nullptr || result == nullptr ||
        !TorvinPlatform::ProcessIdOfHandle(process, processId)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string path;
    if (!ReadUnifiedCgroup(processId, path)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *result = (!path.empty() && path != "/") ? TRUE : FALSE;
    return TRUE;
}

BOOL QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS infoClass, LPVOID info,
                               DWORD infoLength, LPDWORD returnLength) {
    constexpr std::size_t kHeader = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
    if (job != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (infoClass != JobObjectBasicProcessIdList || info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (infoLength < sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    std::string directory;
    if (!OwnJobDirectory(directory)) {
        return FALSE;
    }
    std::ifstream procs(directory + "/cgroup.procs");
    if (!procs) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::vector<ULONG_PTR> ids;
    ULONG_PTR id = 0;
    while (procs >> id) {
        ids.push_back(id);
    }

    // The caller's buffer need not be aligned for the ids: copy byte-wise.
    auto* bytes = static_cast<unsigned char*>(info);
    const std::size_t capacity = (infoLength - kHeader) / sizeof(ULONG_PTR);
    const std::size_t listed = std::min(capacity, ids.size());
    const DWORD assigned = static_cast<DWORD>(ids.size());
    const DWORD inList = static_cast<DWORD>(listed);
    std::memcpy(bytes, &assigned, sizeof(assigned));
    std::memcpy(bytes + sizeof(DWORD), &inList, sizeof(inList));
    std::memcpy(bytes + kHeader, ids.data(), listed * sizeof(ULONG_PTR));
    if (returnLength != nullptr) {
        *returnLength = static_cast<DWORD>(kHeader + listed * sizeof(ULONG_PTR));
    }
    if (listed < ids.size()) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    return TRUE;
}

namespace TorvinPlatform {

void SetJobRootsForTesting(const char* cgroupRoot, const char* procRoot) {
    g_cgroupRootOverride = cgroupRoot != nullptr ? cgroupRoot : "";
    g_procRootOverride = procRoot != nullptr ? procRoot : "";
}

}  // namespace TorvinPlatform

#include "QuintarisCommonHelper.h"

#include "TorvinLog.h"

namespace Torvin {

namespace {

constexpr DWORD kPathLength = 260;

}  // namespace

WideString GetProcessName(DWORD pid) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) {
        return WideString();
    }
    WCHAR path[kPathLength] = {};
    if (K32GetModuleFileNameExW(process, nullptr, path, kPathLength) == 0) {
        TORVIN_LOG_ERROR(
            "GetProcessName:{} GetModuleFileNameExW Error:{} using GetProcessImageFileName", pid,
            GetLastError());
        K32GetProcessImageFileNameW(process, path, kPathLength);
    }
    WideString name(path);
    CloseHandle(process);
    return name;
}

}  // namespace Torvin

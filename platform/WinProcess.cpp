#include "WinProcess.h"

#include "WinError.h"
#include "WinText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

struct ProcessHandle {
    DWORD processId;
};

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// The handles these stand-ins have given out, so that a wrong one fails instead of crashing.
struct HandleTable {
    std::mutex mutex;
    std::unordered_set<ProcessHandle*> open;
};

HandleTable& Handles() {
    static HandleTable* const table = new HandleTable;
    return *table;
}

std::string ProcPath(DWORD processId, const char* entry) {
    return "/proc/" + std::to_string(processId) + "/" + entry;
}

// Copies text into a caller's wide buffer with the module-name rules (cut to size - 1).
DWORD CopyPathOut(const std::string& path, LPWSTR buffer, DWORD size) {
    std::u16string wide;
    TorvinPlatform::Utf8ToUtf16(path, wide);
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::size_t copied = std::min<std::size_t>(wide.size(), size - 1);
    std::memcpy(buffer, wide.data(), copied * sizeof(char16_t));
    buffer[copied] = u'\0';
    if (copied < wide.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    }
    return static_cast<DWORD>(copied);
}

}  // namespace

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

HANDLE GetCurrentProcess() {
    return kCurrentProcess;
}

HANDLE OpenProcess(DWORD /*desiredAccess*/, BOOL /*inheritHandle*/, DWORD processId) {
    struct stat info {};
    if (processId == 0 || ::stat(ProcPath(processId, "").c_str(), &info) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* handle = new ProcessHandle{processId};
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.open.insert(handle);
    return handle;
}

BOOL CloseHandle(HANDLE handle) {
    if (handle == kCurrentProcess) {
        return TRUE;
    }
    auto* process = static_cast<ProcessHandle*>(handle);
    HandleTable& table = Handles();
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        if (table.open.erase(process) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete process;
    return TRUE;
}

namespace TorvinPlatform {

bool ProcessIdOfHandle(HANDLE process, DWORD& processId) {
    if (process == kCurrentProcess) {
        processId = GetCurrentProcessId();
        return true;
    }
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto* handle = static_cast<ProcessHandle*>(process);
    if (table.open.count(handle) == 0) {
        return false;
    }
    processId = handle->processId;
    return true;
}

}  // namespace TorvinPlatform

DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
    DWORD processId = 0;
    if (!TorvinPlatform::ProcessIdOfHandle(process, processId) || module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    char path[PATH_MAX];
    const ssize_t length = ::readlink(ProcPath(processId, "exe").c_str(), path, sizeof(path));
    if (length <= 0) {
        TorvinPlatform::FailWithErrno(length == 0 ? ENOENT : errno);
        return 0;
    }
    return CopyPathOut(std::string(path, static_cast<std::size_t>(length)), fileName, size);
}

DWORD K32GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size) {
    DWORD processId = 0;
    if (!TorvinPlatform::ProcessIdOfHandle(process, processId)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::ifstream comm(ProcPath(processId, "comm"));
    std::string name;
    if (!std::getline(comm, name) || name.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return CopyPathOut(name, imageFileName, size);
}

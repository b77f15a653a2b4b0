#include "TorvinDataChannelTaskId.h"

#include "TorvinEnvironment.h"
#include "TorvinProcessJob.h"
#include "TorvinWindows.h"

#include <Poco/SharedMemory.h>

#include <algorithm>
#include <cstring>
#include <exception>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr const char* kTaskIdVariable = "TORVIN_ENV_TASKID";
constexpr DWORD kWideValueLength = 260;
constexpr const char* kSandboxModule = "QuintarisSandbox64.dll";
constexpr const char* kSandboxExport = "Torvin_GetTaskId";
constexpr const char* kSharedMemoryPrefix = "TORVIN_TASKID_%?d";
constexpr std::size_t kSharedMemorySize = 1024;

using SandboxGetTaskId = const char* (*)();

std::string FromNarrowEnvironment() {
    return Torvin::ReadEnvironmentOrEmpty(kTaskIdVariable);
}

std::string FromWideEnvironment() {
    WCHAR value[kWideValueLength] = {};
    if (GetEnvironmentVariableW(TEXT("TORVIN_ENV_TASKID"), value, kWideValueLength) == 0 ||
        value[0] == 0) {
        return std::string();
    }
    // A value that does not fit left the buffer empty; one that is not valid UTF-16 fails here.
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return std::string();
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value, -1, text.data(), length, nullptr,
                            nullptr) != length) {
        return std::string();
    }
    text.resize(static_cast<std::size_t>(length) - 1);
    return text;
}

// The sandbox's answer when it is loaded and has the export; false when it gives none.
bool FromSandbox(std::string& taskId) {
    const HMODULE sandbox = GetModuleHandleA(kSandboxModule);
    if (sandbox == nullptr) {
        return false;
    }
    const auto getTaskId =
        reinterpret_cast<SandboxGetTaskId>(GetProcAddress(sandbox, kSandboxExport));
    if (getTaskId == nullptr) {
        return false;
    }
    const char* answer = getTaskId();
    taskId = answer != nullptr ? answer : "";
    return true;
}

// How many bytes of a published region may be read: a mapping reaches past the end of a
// shorter region only as far as its last page, and an empty region has no page at all.
std::size_t ReadableBytes(const std::string& name) {
#ifdef _WIN32
    static_cast<void>(name);
    return kSharedMemorySize;
#else
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!known || info.st_size <= 0) {
        return 0;
    }
    return std::min(kSharedMemorySize, static_cast<std::size_t>(info.st_size));
#endif
}

// The text a process published, opened read-only: an existing region is mapped and left in
// place; a missing one is neither created nor removed.
std::string FromSharedMemory(DWORD pid) {
    const std::string name = kSharedMemoryPrefix + std::to_string(pid);
    const std::size_t readable = ReadableBytes(name);
    if (readable == 0) {
        return std::string();
    }
    try {
        const Poco::SharedMemory region(name, kSharedMemorySize, Poco::SharedMemory::AM_READ,
                                        nullptr, false);
        const char* begin = region.begin();
        if (begin == nullptr) {
            return std::string();
        }
        const void* end = std::memchr(begin, '\0', readable);
        return std::string(begin,
                           end != nullptr ? static_cast<const char*>(end) : begin + readable);
    } catch (...) {
        return std::string();
    }
}

}  // namespace

std::string Torvin_DataChannel_GetTaskId() {
    try {
        std::string taskId = FromNarrowEnvironment();
        if (!taskId.empty()) {
            return taskId;
        }
        taskId = FromWideEnvironment();
        if (!taskId.empty()) {
            return taskId;
        }
        if (FromSandbox(taskId)) {
            return taskId;
        }
        for (const JobProcessInfo& process : Torvin_QueryJobObjectProcess()) {
            taskId = FromSharedMemory(process.pid);
            if (!taskId.empty()) {
                return taskId;
            }
        }
    } catch (const std::exception&) {
        // Out of memory while collecting: no task id.
    }
    return std::string();
}

#pragma once
// Processes and their handles, on /proc.
//
// A process handle names a process id that existed when it was opened; CloseHandle frees it.
// GetCurrentProcess gives the pseudo handle of the calling process, which needs no closing.
// Thread safety: any thread; a handle must not be closed while another thread uses it.

#include "WinTypes.h"

constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

// Maps to: getpid().
DWORD GetCurrentProcessId();

// Maps to: a pseudo handle for the calling process, (HANDLE)-1.
HANDLE GetCurrentProcess();

// Maps to: a handle for the pid when /proc/<pid> exists; ERROR_INVALID_PARAMETER otherwise.
// The rights are checked when the process is read, not here.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// Maps to: freeing a handle of these stand-ins; ERROR_INVALID_HANDLE for anything else.
BOOL CloseHandle(HANDLE handle);

// Maps to: the full path of the executable, readlink of /proc/<pid>/exe, in UTF-16. Only the
// main module (null) is known. A path longer than the buffer is cut to size - 1 characters.
// Returns the characters copied without the NUL, or 0 with the error.
DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);

// Maps to: the image in another form: the process's command name, /proc/<pid>/comm, which stays
// readable where the executable's path is not. Same length rules as above.
DWORD K32GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size);

namespace TorvinPlatform {

// The process id behind a process handle (or the pseudo handle); false for anything else.
bool ProcessIdOfHandle(HANDLE process, DWORD& processId);

}  // namespace TorvinPlatform

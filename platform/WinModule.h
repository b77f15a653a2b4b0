#pragma once
// Modules (shared objects) already loaded in the process. A Windows module name "Name.dll"
// stands for the shared object "libName.so"; a module handle is the loader's own handle.
// Thread safety: any thread; lookups never load or unload anything.

#include "WinTypes.h"

using FARPROC = void (*)();

// Maps to: the loaded object whose file name is "lib" + name without ".dll" + ".so" (found with
// dl_iterate_phdr, its handle taken with dlopen RTLD_NOLOAD and released again, so the count of
// references is unchanged). Null: the main program. Not loaded: null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR moduleName);

// Maps to: dlsym. Not exported: null with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);

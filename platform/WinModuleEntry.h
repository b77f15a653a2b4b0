#pragma once
// The DLL entry point where <windows.h> is missing: its reason codes, and DllMain itself, which
// the module defines and the shared object's constructor and destructor call (ModuleEntry.cpp).

#include "WinTypes.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define APIENTRY

// Runs on the thread that loads or unloads the module; TRUE for every reason.
BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID reserved);

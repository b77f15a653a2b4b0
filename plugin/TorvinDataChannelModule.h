#pragma once
// The module's load and unload: the entry point and the two steps it runs.
//
// All three run on the thread that loads or unloads the module. At attach they start the
// client's threads but never wait for one.
//
// DllMain: process attach runs the one-time initialisation, then registers the process-end
// hook; process detach writes the detach line and tears the client down, unless process end
// has done so already. Thread attach and detach do nothing. TRUE for every reason.

#ifdef _WIN32
#include <windows.h>
BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID reserved);
#else
#include "WinModuleEntry.h"
#endif

// Logging from the environment (the module's, the WebSocket client's, the levels), then the one
// client. Later calls do nothing.
void Torvin_DataChannel_InitOnce();

// Writes the detach line "Torvin DataChannel Shutdown".
void Torvin_DataChannel_Shutdown();

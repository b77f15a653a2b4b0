#pragma once
// Debugger output. On Linux "the debugger" is a tracer attached to the process (gdb, strace):
// its terminal gets the text through standard error. With no tracer the call costs one relaxed
// atomic load, plus a look at /proc/self/status at most once a second.
//
// Thread safety: any thread; no lock, no allocation on the fast path.

#include "WinTypes.h"

// Maps to: TracerPid in /proc/self/status is not 0 (re-read at most once a second).
BOOL IsDebuggerPresent();

// Maps to: the text written to standard error while a tracer is attached; nothing otherwise.
void OutputDebugStringA(LPCSTR text);

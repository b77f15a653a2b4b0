#pragma once
// The Windows interfaces the module is written against. On Windows they are the system's own;
// elsewhere our stand-ins of the same names and contracts, one header per kind of interface.

#ifdef _WIN32
#include <windows.h>
#else
#include "WinDebug.h"
#include "WinEnvironment.h"
#include "WinError.h"
#include "WinJob.h"
#include "WinModule.h"
#include "WinPerformanceCounter.h"
#include "WinProcess.h"
#include "WinText.h"
#include "WinTypes.h"
#include "WinWindow.h"
#endif

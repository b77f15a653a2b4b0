#pragma once
// Small helpers about processes. Thread safety: any thread; no state.

#include "TorvinWindows.h"

#include <string>

namespace Torvin {

// Wide text as the system's interfaces give it (UTF-16).
using WideString = std::basic_string<WCHAR>;

// The full path of the process's image; the image name in the system's other form when the
// path cannot be read (logged); empty when the process cannot be opened. Never throws out.
WideString GetProcessName(DWORD pid);

}  // namespace Torvin

#pragma once
// The process environment in UTF-16. Thread safety: as getenv; must not race with setenv.

#include "WinTypes.h"

// Maps to: getenv, the value converted from UTF-8 to UTF-16 (invalid bytes become U+FFFD).
// A value that fits (its length plus the NUL within size) is copied and its length returned;
// one that does not fit writes nothing and returns the size it needs, NUL included. Not set:
// 0 with ERROR_ENVVAR_NOT_FOUND. Set but empty: 0 with an empty buffer.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

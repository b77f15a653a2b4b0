#pragma once
// Text conversions between UTF-8 and UTF-16 and wide formatting, as kernel32 and user32 give
// them. Only the UTF-8 code page is known here. Thread safety: any thread, no state.

#include "WinTypes.h"

#include <cstdarg>
#include <string>
#include <string_view>

constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Maps to: UTF-8 decoding into UTF-16. cchMultiByte -1 converts up to and including the NUL.
// With MB_ERR_INVALID_CHARS an invalid sequence fails; without it each becomes U+FFFD.
// wideChars 0 asks for the size needed; a buffer too small writes nothing and fails.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cchMultiByte, LPWSTR wide,
                        int wideChars);

// Maps to: UTF-16 encoding into UTF-8, with the same length rules. With WC_ERR_INVALID_CHARS an
// unpaired surrogate fails; without it each becomes U+FFFD. The two trailing arguments must be
// null for CP_UTF8, as on Windows.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cchWide, LPSTR multiByte,
                        int multiByteChars, LPCSTR defaultChar, BOOL* usedDefaultChar);

// Maps to: formatting into a wide buffer of at most 1024 characters with its NUL. Knows %d, %u,
// %x and %%; any other sequence is copied as it stands. Returns the characters written.
int wsprintfW(LPWSTR buffer, LPCWSTR format, ...);

namespace TorvinPlatform {

// Conversions for the stand-ins themselves. Utf16ToUtf8 fails on an unpaired surrogate;
// Utf8ToUtf16 turns each invalid sequence into U+FFFD (or fails with strict set).
bool Utf16ToUtf8(std::u16string_view wide, std::string& out);
bool Utf8ToUtf16(std::string_view narrow, std::u16string& out, bool strict = false);

// The text of a NUL-terminated wide string (empty for null).
std::u16string_view WideView(LPCWSTR text);

}  // namespace TorvinPlatform

#include "WinEnvironment.h"

#include "WinError.h"
#include "WinText.h"

#include <cstdlib>
#include <cstring>
#include <string>

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    std::string narrowName;
    if (!TorvinPlatform::Utf16ToUtf8(TorvinPlatform::WideView(name), narrowName) ||
        narrowName.empty()) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const char* value = std::getenv(narrowName.c_str());
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::u16string wide;
    TorvinPlatform::Utf8ToUtf16(value, wide);
    if (wide.size() + 1 > size || buffer == nullptr) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}

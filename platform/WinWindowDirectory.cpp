#include "WinWindowDirectory.h"

#include "TorvinPercentEncode.h"
#include "WinError.h"
#include "WinText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace TorvinPlatform {

namespace {

// A directory of this user's own: no link, owned by the user, no access for anyone else.
bool IsPrivateDirectory(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        FailWithErrno(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

bool EscapeInto(LPCWSTR text, std::string& out) {
    std::string bytes;
    if (!Utf16ToUtf8(WideView(text), bytes)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    // "." joins class and title in the file name, so it is encoded like any other byte.
    AppendPercentEncoded(bytes, "_-", out);
    return true;
}

}  // namespace

std::string WindowDirectoryPath() {
    const uid_t user = ::geteuid();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &status) == 0 &&
        S_ISDIR(status.st_mode) && status.st_uid == user &&
        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return std::string(runtime) + "/torvin-windows";
    }
    return "/tmp/torvin-windows-" + std::to_string(user);
}

bool OpenWindowDirectory(bool create, std::string& path) {
    path = WindowDirectoryPath();
    if (create && ::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        FailWithErrno(errno);
        return false;
    }
    return IsPrivateDirectory(path);
}

bool WindowSocketName(LPCWSTR className, LPCWSTR windowName, std::string& name) {
    name.clear();
    if (!EscapeInto(className, name)) {
        return false;
    }
    name += '.';
    return EscapeInto(windowName, name);
}

}  // namespace TorvinPlatform

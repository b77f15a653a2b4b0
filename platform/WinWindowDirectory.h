#pragma once
// Internal to the window stand-in: where a user's windows keep their sockets. Each window is a
// socket file named after its class and title in a directory of mode 0700 of the user it runs
// as, so that only that user (or root) can create, replace or reach a window there:
//   $XDG_RUNTIME_DIR/torvin-windows   when XDG_RUNTIME_DIR is an absolute path to a directory
//                                     the user owns and no one else may write;
//   /tmp/torvin-windows-<uid>         otherwise.
// The directory is checked on every use: it must be a directory itself (not a link), owned by
// the user, with no access for group or others; anything else is refused with
// ERROR_ACCESS_DENIED. Thread safety: any thread, no state (reads the environment).

#include "WinTypes.h"

#include <string>

namespace TorvinPlatform {

// The directory of the calling process's user's windows, neither created nor checked.
std::string WindowDirectoryPath();

// The checked directory of the calling process's user's windows, created first when `create`
// is set; false with the last error set when it is missing or refused.
bool OpenWindowDirectory(bool create, std::string& path);

// The socket file name of a window: class and title, each with every byte outside
// [A-Za-z0-9_-] written as %XX, joined by '.'. False with the last error set for text that is
// not valid UTF-16.
bool WindowSocketName(LPCWSTR className, LPCWSTR windowName, std::string& name);

}  // namespace TorvinPlatform

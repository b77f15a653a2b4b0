#pragma once
// Windows, window classes and messages.
//
// A window is reachable from other processes of its user by its class name and title: it
// listens on a Unix socket file named after both in that user's window directory, a directory
// of mode 0700 that only the user can write (WinWindowDirectory.h), so no one else can take,
// reach or replace its name. The thread that created it waits in GetMessageW for posted
// messages and for senders at once; a sender's WM_COPYDATA is handed to the window procedure
// on that thread and the procedure's answer goes back to the sender. Both ends check by peer
// credentials that the other runs as the same user, as Windows keeps other sessions' windows
// apart. Each request has one deadline of about a second from connect to answer; senders are
// read side by side, so a slow one delays no other and never holds the thread's teardown.
// Only WM_COPYDATA crosses threads and processes by SendMessageW; PostMessageW reaches windows
// of this process only. Signals (EINTR) neither fail nor lengthen any of these waits.
//
// Ownership: a window belongs to the thread that created it and is destroyed when that thread
// ends, its socket file with it; a file left by a killed process is taken over by the next
// window of that name. Handles stay safe to pass afterwards (calls then fail). Window
// procedures run on the window's thread, inside GetMessageW or DispatchMessageW; they may post
// but must not wait for their own thread. SendMessageW blocks until the window procedure has
// answered or the request's deadline has passed.
//
// Not supported here: window classes keyed by instance, null class or title in FindWindowW,
// two windows of the same class and title at once (the second fails with ERROR_ALREADY_EXISTS),
// message filters in GetMessageW, and window indexes other than GWLP_USERDATA.

#include "WinTypes.h"

using WNDPROC = LRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
};

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

struct COPYDATASTRUCT {
    ULONG_PTR dwData;
    DWORD cbData;
    PVOID lpData;
};
using PCOPYDATASTRUCT = COPYDATASTRUCT*;

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_USER = 0x0400;

constexpr UINT CS_OWNDC = 0x0020;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr int GWLP_USERDATA = -21;

// The most data one WM_COPYDATA may carry to another thread or process here.
constexpr DWORD TORVIN_MAX_COPYDATA_BYTES = 1024 * 1024;

// Maps to: an entry in this process's table of window classes, by name.
ATOM RegisterClassW(const WNDCLASSW* windowClass);

// Maps to: a listening Unix socket file named after class and title in the user's window
// directory (created when missing), owned by the calling thread. A refused directory fails
// with ERROR_ACCESS_DENIED. Position, size, styles and instance are accepted and not used;
// parent must be null.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param);

// Maps to: poll on the thread's posted-message queue (an eventfd), its windows' sockets and the
// senders whose requests are still arriving; whole requests are served here, and a sender
// past its deadline is dropped. Returns 0 for WM_QUIT, -1 on failure, else 1. Filters must be 0.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);

// Maps to: nothing; there are no keyboard messages to translate. Returns FALSE.
BOOL TranslateMessage(const MSG* msg);

// Maps to: a call of the window procedure of msg->hwnd when it is a window of this thread.
LRESULT DispatchMessageW(const MSG* msg);

// Maps to: a push onto the owning thread's queue and a write to its eventfd (this process only).
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Maps to: answering 0; no message has a default action here.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Maps to: the window's user value (GWLP_USERDATA only). Returns the previous value.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);

// Maps to: the window's user value (GWLP_USERDATA only).
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// Maps to: this process's window of that name, or a connection test to the socket of that name
// in the user's window directory, whose listener must run as this user (else null with
// ERROR_ACCESS_DENIED). Both names are needed.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);

// Maps to: a direct call on the window's own thread; otherwise WM_COPYDATA written to the
// window's socket, once its listener is found to run as this user, and its answer read, all
// within one deadline. Refused or unanswered: 0 with ERROR_ACCESS_DENIED.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

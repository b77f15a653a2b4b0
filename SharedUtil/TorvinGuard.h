#pragma once
// One guard for every place where the module meets code that cannot take a C++ exception: the
// exported C functions, whose host cannot catch one, and the upcalls of the link threads, whose
// loops must go on after a message that could not be handled. The guard runs `body` and turns
// any exception into `failure` and one error line "<where> failed: <reason>".
//
// Threads: any; the guard takes no lock. It must not be wrapped around code whose exceptions a
// caller of the module's own is meant to see.

#include <exception>
#include <utility>

namespace Torvin {

// Writes the guard's error line; never throws, even when logging itself fails.
void LogGuardFailure(const char* where, const char* reason) noexcept;

template <typename Result, typename Body>
Result GuardedCall(const char* where, Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& error) {
        LogGuardFailure(where, error.what());
    } catch (...) {
        LogGuardFailure(where, "unknown exception");
    }
    return failure;
}

// The same for a body without a result.
template <typename Body>
void GuardedCall(const char* where, Body&& body) noexcept {
    GuardedCall(where, 0, [&body] {
        std::forward<Body>(body)();
        return 0;
    });
}

}  // namespace Torvin

#pragma once
// The module's exported C functions, found by name in a library loaded with dlopen, the way a
// host that does not link the module finds them. The one table of them for the sample host, the
// tests and the benchmarks.

#include "TorvinDataChannel.h"

#include <dlfcn.h>

#include <string>

namespace TorvinHost {

// Looks `name` up in the loaded library `handle` as a `Function`; false, with `error` naming the
// export, when the library has none of that name.
template <typename Function>
bool FindExport(void* handle, const char* name, Function& function, std::string& error) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr) {
        error = std::string("missing export ") + name;
    }
    return function != nullptr;
}

struct ModuleApi {
    void* handle = nullptr;
    decltype(&vq_client_start) start = nullptr;
    decltype(&vq_client_stop) stop = nullptr;
    decltype(&vq_client_send) send = nullptr;
    decltype(&vq_client_sendEx) sendEx = nullptr;
    decltype(&vq_client_register_taskstatus_callback) registerTaskStatus = nullptr;
    decltype(&vq_client_register_aivoice_callback) registerAiVoice = nullptr;

    // Loads the module at `path` and finds every export; false with `error` set when the module
    // or an export is missing. Nothing unloads it here: a host unloads the module only at the
    // end of its process.
    bool Load(const char* path, std::string& error) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error = dlerror();
            return false;
        }
        return FindExport(handle, "vq_client_start", start, error) &&
               FindExport(handle, "vq_client_stop", stop, error) &&
               FindExport(handle, "vq_client_send", send, error) &&
               FindExport(handle, "vq_client_sendEx", sendEx, error) &&
               FindExport(handle, "vq_client_register_taskstatus_callback", registerTaskStatus,
                          error) &&
               FindExport(handle, "vq_client_register_aivoice_callback", registerAiVoice, error);
    }
};

}  // namespace TorvinHost

// The module's entry on Linux: the shared object's constructor and destructor functions play
// the loader's calls of DllMain. This object is linked last into the module, so that its
// constructor runs after every static initialiser of the module, as DllMain does on Windows.

#include "WinModuleEntry.h"

#include <dlfcn.h>

namespace {

HMODULE ThisModule() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ThisModule), &info) == 0) {
        return nullptr;
    }
    return static_cast<HMODULE>(info.dli_fbase);
}

__attribute__((constructor)) void AttachToProcess() {
    DllMain(ThisModule(), DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void DetachFromProcess() {
    DllMain(ThisModule(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace

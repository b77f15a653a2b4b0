#include "WinModule.h"

#include "WinError.h"

#include <dlfcn.h>
#include <link.h>

#include <strings.h>
#include <cstring>
#include <string>

namespace {

// "Name.dll" -> "libName.so"; a name without ".dll" only gains the prefix and the suffix.
std::string SharedObjectName(const char* moduleName) {
    std::string base(moduleName);
    constexpr std::size_t kSuffixLength = 4;
    if (base.size() > kSuffixLength &&
        ::strcasecmp(base.c_str() + base.size() - kSuffixLength, ".dll") == 0) {
        base.resize(base.size() - kSuffixLength);
    }
    return "lib" + base + ".so";
}

struct Search {
    const std::string* fileName;
    std::string path;
};

int MatchLoadedObject(dl_phdr_info* info, std::size_t /*size*/, void* data) {
    auto* search = static_cast<Search*>(data);
    const char* path = info->dlpi_name;
    if (path == nullptr || *path == '\0') {
        return 0;
    }
    const char* slash = std::strrchr(path, '/');
    const char* fileName = slash != nullptr ? slash + 1 : path;
    if (*search->fileName != fileName) {
        return 0;
    }
    search->path = path;
    return 1;
}

}  // namespace

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (moduleName == nullptr) {
        return static_cast<HMODULE>(::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD));
    }
    const std::string fileName = SharedObjectName(moduleName);
    Search search{&fileName, {}};
    if (::dl_iterate_phdr(&MatchLoadedObject, &search) == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* handle = ::dlopen(search.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A module handle holds no reference, as on Windows; the loader's handle stays the same
    // while the object remains loaded.
    ::dlclose(handle);
    return static_cast<HMODULE>(handle);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module == nullptr || procName == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* symbol = ::dlsym(module, procName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

// regsvr: registers a server library in the class registry, as regsvr32 does.
//
//   regsvr [-s] LIB       calls the library's DllRegisterServer
//   regsvr [-s] -u LIB    calls its DllUnregisterServer
//
// Options may also be written /u and /s. -s leaves out the line on success;
// failures are always reported on stderr, paths with the bytes that are no
// UTF-8 written \xNN. A library whose path is not valid UTF-8 is not
// registered (its DllRegisterServer refuses it: the registry holds UTF-8). Exit status: 0 success, 1 usage,
// 2 library not found or not loadable, 3 entry point missing, 4 the entry
// point failed.
#include <rechnova/com.h>
#include <rechnova/registry.h>

#include "../com/internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace {

void Usage() { std::fprintf(stderr, "usage: regsvr [-s] [-u] LIB\n"); }

bool IsOption(const char* arg, char letter) {
    return (arg[0] == '-' || arg[0] == '/') && (arg[1] == letter || arg[1] == letter - 'a' + 'A') && arg[2] == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    const char* lib = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (IsOption(argv[i], 'u')) {
            unregister = true;
        } else if (IsOption(argv[i], 's')) {
            silent = true;
        } else if (argv[i][0] == '-' || lib) {
            Usage();
            return 1;
        } else {
            lib = argv[i];
        }
    }
    if (!lib || !*lib) {
        Usage();
        return 1;
    }

    // The library registers the path it was loaded from: load it by its absolute path.
    char absolute[PATH_MAX];
    if (!realpath(lib, absolute)) {
        std::fprintf(stderr, "regsvr: library not found: %s: %s\n", rechnova::registry::PrintablePath(lib).c_str(),
                     std::strerror(errno));
        return 2;
    }
    const std::string shown = rechnova::registry::PrintablePath(absolute);
    void* handle = dlopen(absolute, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        std::fprintf(stderr, "regsvr: cannot load %s: %s\n", shown.c_str(),
                     rechnova::registry::PrintablePath(why ? why : "unknown reason").c_str());
        return 2;
    }
    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto entry = reinterpret_cast<PFN_DllRegisterServer>(dlsym(handle, entryName));
    if (!entry) {
        std::fprintf(stderr, "regsvr: %s has no entry point %s\n", shown.c_str(), entryName);
        return 3;
    }
    HRESULT hr = entry();
    if (FAILED(hr)) {
        std::string text = rechnova::Utf8FromWide(rechnova::HResultMessage(hr));
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) == S_OK && info) {
            BSTR description = nullptr;
            if (SUCCEEDED(info->GetDescription(&description)) && SysStringLen(description) > 0)
                text += " (" + rechnova::Utf8FromWide(std::wstring(description, SysStringLen(description))) + ")";
            SysFreeString(description);
            info->Release();
        }
        std::fprintf(stderr, "regsvr: %s in %s failed: 0x%08X %s\n", entryName, shown.c_str(), unsigned(hr),
                     text.c_str());
        return 4;
    }
    if (!silent) std::printf("regsvr: %s in %s succeeded.\n", entryName, shown.c_str());
    return 0;
}

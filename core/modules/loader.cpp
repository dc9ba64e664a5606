// Loading the core's internal modules: by full path from the folder of the
// core's own library, never by the search path, once per process; a module
// stays loaded until the process ends.
#include "modules/modules.h"

#include "xml/xmlbase.h"

#include <rechnova/sysutil.h>

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace rechnova::core::modules {

namespace {

// One module's load state. Both results are written only inside the call_once and read after it,
// so callers on several threads need no further lock.
struct Loaded {
    std::once_flag once;
    const void* table = nullptr;
    std::string failure;
};

// Runs the load once per module and answers later calls from the stored outcome: a failure is as
// final as a success, and each failing caller gets the same reason in `why`.
const void* Load(Loaded& loaded, const char* fileName, const void* host, std::string* why) {
    std::call_once(loaded.once, [&] {
        const std::string folder = sys::ModuleFolder(reinterpret_cast<const void*>(&Load));
        const std::string path = folder + "/" + fileName;
        if (folder.empty()) {
            loaded.failure = std::string("the core's folder is unknown: ") + fileName + " cannot be loaded";
            return;
        }
        // RTLD_NOW makes an unresolved function symbol fail here instead of at its first call.
        // RTLD_LOCAL keeps the module's symbols out of global lookup, since the modules all export
        // the same entry name.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* error = dlerror();
            loaded.failure = "the module " + path + " cannot be loaded: " + (error ? error : "unknown error");
            return;
        }
        const auto entry = reinterpret_cast<Entry>(dlsym(library, kEntryName));
        loaded.table = entry ? entry(kModuleVersion, host) : nullptr;
        // Reached both by a missing entry function and by a refused version. On success the handle
        // stays open, because the table lies inside the library.
        if (!loaded.table) {
            loaded.failure = "the module " + path + " is not of this core's version";
            dlclose(library);
        }
    });
    if (!loaded.table && why) *why = loaded.failure;
    return loaded.table;
}

Loaded g_print;
Loaded g_security;
Loaded g_routing;
// Kept apart from g_print so that LoadedPrint can look without entering Load, which would start
// the loading.
std::atomic<const PrintModule*> g_printTable{nullptr};

const SecurityHost kSecurityHost = {&xml::StartXmlLibrary};

}  // namespace

const PrintModule* Print(std::string* why) {
    const auto* table = static_cast<const PrintModule*>(Load(g_print, "libRechnova450Print.so", nullptr, why));
    if (table) g_printTable.store(table);
    return table;
}

const PrintModule* LoadedPrint() { return g_printTable.load(); }

const SecurityModule* Security(std::string* why) {
    return static_cast<const SecurityModule*>(Load(g_security, "libRechnova450Security.so", &kSecurityHost, why));
}

const RoutingModule* Routing(std::string* why) {
    return static_cast<const RoutingModule*>(Load(g_routing, "libRechnova450Routing.so", nullptr, why));
}

}  // namespace rechnova::core::modules

// libRechnova450ps: registers the proxies and stubs of the core's interfaces
// and of the out-of-process server's copy when the library is loaded.
#include <rechnova/OOPProxyRechnova450_marshal.h>
#include <rechnova/Rechnova450_marshal.h>

namespace {

const bool g_registered = [] {
    rechnova::marshal::RECHNOVA450Lib::RegisterInterfaces();
    rechnova::marshal::OOPPROXYRECHNOVA450Lib::RegisterInterfaces();
    return true;
}();

}  // namespace

// Clients may call it to make sure the library is loaded and registered.
extern "C" int RechnovaProxyStubs450() { return g_registered ? 1 : 0; }

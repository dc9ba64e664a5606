// libRechnova450Routing.so: the routing directory's HTTP exchange (libcurl).
#include "modules/modules.h"

namespace {

const rechnova::core::modules::RoutingModule kTable = {&rechnova::core::HttpGet};

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* RechnovaModuleEntry(int version, const void*) {
    return version == rechnova::core::modules::kModuleVersion ? &kTable : nullptr;
}

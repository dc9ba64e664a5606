// The module of the core: its class table and the four exported entry points.
// Only the manager can be created by clients; the other four classes are
// registered under their class ids so that activation reaches this module,
// which answers CLASS_E_CLASSNOTAVAILABLE for them.
#include "objects/rechnova.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/calvynexcep.h>
#include <rechnova/comobj.h>

namespace {

const rechnova::ObjectEntry kObjects[] = {
    rechnova::ObjectEntryCreatable<CRechnova>(CLSID_Rechnova, L"Rechnova Class", CRechnova::kProgId,
                                              CRechnova::kVersionIndependentProgId),
    rechnova::ObjectEntryNonCreatable(CLSID_GeneralInvoiceRequest, L"GeneralInvoiceRequest Class"),
    rechnova::ObjectEntryNonCreatable(CLSID_Address, L"Address Class"),
    rechnova::ObjectEntryNonCreatable(CLSID_ServiceExInput, L"ServiceExInput Class"),
    rechnova::ObjectEntryNonCreatable(CLSID_GeneralInvoiceResult, L"GeneralInvoiceResult Class"),
};

rechnova::CComModule g_module(kObjects, &LIBID_RECHNOVA450Lib, L"Rechnova450 1.0 Type Library");

// The core keeps its own exception list: a server that runs another client's
// call while a call waits for its call-back leaves the waiting call's list as it was.
[[maybe_unused]] const bool g_keptAcrossNestedCalls = (KeepExceptionStateAcrossNestedCalls(), true);

}  // namespace

RECHNOVA_MODULE_EXPORTS(g_module)

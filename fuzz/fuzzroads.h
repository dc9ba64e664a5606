// What the invoice fuzz targets run on an invoice once it is held by a manager:
// Finalize, GetXML in the three versions and Print of a summary to PDF. Each
// answers; an invoice that one of them refuses goes on to the next. The report
// renderer is registered once into the fuzz environment's registry.
#pragma once

#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace rechnova::fuzz {

// Registers the report renderer (its DllRegisterServer) into the registry of the
// environment; Print fails without it, which would leave the pages untried.
inline void RegisterRenderer() {
    void* module = ::dlopen(RECHNOVA_FUZZ_RENDERER, RTLD_NOW | RTLD_LOCAL);
    if (!module) std::abort();
    using Register = HRESULT (*)();
    auto entry = reinterpret_cast<Register>(::dlsym(module, "DllRegisterServer"));
    if (!entry || entry() != S_OK) std::abort();
}

// A manager of the fuzz process without session log, with the renderer registered.
inline rechnova::CComObject<CRechnova>* MakeManager() {
    rechnova::CComObject<CRechnova>* manager = nullptr;
    if (rechnova::CComObject<CRechnova>::CreateInstance(&manager) != S_OK) std::abort();
    manager->AddRef();
    BSTR none = SysAllocString(L"");
    VARIANT_BOOL ok;
    manager->SetLogSettings(0, 20000, enNo, none, &ok);
    SysFreeString(none);
    RegisterRenderer();
    return manager;
}

// Finalize, GetXML 4.50, 4.40 and 4.30, and Print of the summary for the debitor into
// `pdf` (deleted after). The written files are left in the working folder for the caller.
inline void RunRoads(CRechnova& manager, IGeneralInvoiceRequest& request, const std::string& pdf) {
    VARIANT_BOOL status = VARIANT_FALSE;
    double roundDifference = 0;
    request.Finalize(&roundDifference, &status);

    for (LONG attributes : {LONG(0), LONG(enGenerateDowngradeToV440), LONG(524288)}) {
        BSTR output = nullptr, schema = nullptr;
        LONG validationError = 0, timestamp = 0;
        IGeneralInvoiceResult* result = nullptr;
        manager.GetXML(attributes, &output, &validationError, &timestamp, &schema, &result, &status);
        SysFreeString(output);
        SysFreeString(schema);
        if (result) result->Release();
    }

    const std::wstring printTemplate = L"summary4debitor(PDF_NOPRINT=" + rechnova::sys::FromUtf8(pdf) + L";)";
    BSTR text = SysAllocString(printTemplate.c_str());
    BSTR sender = SysAllocString(L"");
    LONG timestamp = 0;
    IGeneralInvoiceResult* result = nullptr;
    manager.Print(text, 0, enNo, enNo, enNo, sender, &timestamp, &result, &status);
    SysFreeString(text);
    SysFreeString(sender);
    if (result) result->Release();
    ::unlink(pdf.c_str());
}

}  // namespace rechnova::fuzz

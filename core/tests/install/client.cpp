// A client built against an installed prefix with pkg-config alone: it creates
// the manager by its ProgID, fills the basic invoice of the shared table,
// writes it with GetXML and prints the file's path.
#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/comptr.h>
#include <rechnova/test/invoices.h>

#include <cstdio>

using rechnova::test::Bstr;
using rechnova::test::ComPtr;

int main() {
    CLSID clsid{};
    if (CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid) != S_OK) {
        std::fprintf(stderr, "Rechnova450.Rechnova is not registered\n");
        return 2;
    }
    ComPtr<IUnknown> unknown;
    if (CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.put_void()) != S_OK ||
        OleRun(unknown.get()) != S_OK) {
        std::fprintf(stderr, "the manager cannot be created\n");
        return 2;
    }
    ComPtr<IRechnova> manager = unknown.As<IRechnova>(IID_IRechnova);
    ComPtr<IGeneralInvoiceRequest> request;
    if (!manager || manager->get_GeneralInvoiceRequest(request.put()) != S_OK) return 2;

    const std::string error = rechnova::test::BuildInvoice(*request.get(), rechnova::test::Basic());
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Bstr file, schema;
    LONG validation = 0, timestamp = 0;
    ComPtr<IGeneralInvoiceResult> result;
    VARIANT_BOOL status = VARIANT_FALSE;
    if (manager->GetXML(0, file.put(), &validation, &timestamp, schema.put(), result.put(), &status) != S_OK ||
        status != VARIANT_TRUE) {
        std::fprintf(stderr, "GetXML failed: %s\n", rechnova::test::RequestAbortText(*request.get()).c_str());
        return 1;
    }
    std::printf("%s\n", rechnova::sys::ToUtf8(file.str()).c_str());
    return 0;
}

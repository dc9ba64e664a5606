// A client program for the peak-memory figures: it does what a client of the
// engine does, in a process of its own started for the measurement, so that
// its peak resident memory is that of a whole process, as xmllint's is. The
// manager comes from the class registry ($RECHNOVA_REGISTRY) with
// CoCreateInstance; the session log stays off.
//
//   bench_client getxml SERVICES     builds the large invoice and calls GetXML once
//   bench_client loadxml FILE        calls LoadXML of the file once
//
// Exit status 0 when the call succeeded.
#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>
#include <rechnova/comptr.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/comptr.h>
#include <rechnova/test/invoices.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using rechnova::ComPtr;
using rechnova::test::Arg;
using rechnova::test::Bstr;

bool GetXml(::IRechnova* manager, int services) {
    ComPtr<::IGeneralInvoiceRequest> request;
    if (manager->get_GeneralInvoiceRequest(request.put()) != S_OK || !request) return false;
    if (!rechnova::test::BuildInvoice(*request, rechnova::test::LargeInvoice(services)).empty()) return false;
    Bstr file, schema;
    LONG validation = 0, timestamp = 0;
    ComPtr<::IGeneralInvoiceResult> result;
    VARIANT_BOOL status = VARIANT_FALSE;
    const HRESULT hr = manager->GetXML(0, file.put(), &validation, &timestamp, schema.put(), result.put(), &status);
    if (hr != S_OK || status != VARIANT_TRUE || !file.get()) return false;
    std::remove(rechnova::sys::ToUtf8(file.get()).c_str());
    return true;
}

bool LoadXml(::IRechnova* manager, const std::string& path) {
    const Arg input(rechnova::sys::FromUtf8(path).c_str());
    Bstr schema;
    ComPtr<::IGeneralInvoiceRequest> request;
    ComPtr<::IGeneralInvoiceResult> result;
    VARIANT_BOOL status = VARIANT_FALSE;
    return manager->LoadXML(input, schema.put(), request.put(), result.put(), &status) == S_OK &&
           status == VARIANT_TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_client getxml SERVICES | loadxml FILE\n");
        return 2;
    }
    CoInitialize(nullptr);
    bool ok = false;
    {
        CLSID clsid{};
        ComPtr<::IRechnova> manager;
        if (CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid) == S_OK &&
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRechnova, manager.put_void()) == S_OK &&
            OleRun(manager.get()) == S_OK) {
            VARIANT_BOOL status = VARIANT_FALSE;
            manager->SetLogSettings(0, 20000, enNo, Arg(L""), &status);
            if (std::strcmp(argv[1], "getxml") == 0) ok = GetXml(manager.get(), std::atoi(argv[2]));
            else if (std::strcmp(argv[1], "loadxml") == 0) ok = LoadXml(manager.get(), argv[2]);
        }
    }
    CoUninitialize();
    return ok ? 0 : 1;
}

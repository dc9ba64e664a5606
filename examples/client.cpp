// Load and print, in process (Rechnova450.Rechnova) or, with "oop", through the out-of-process
// server (oopProxyRechnova450.Rechnova: the same interfaces in namespace oopproxy).
//
//   client invoice.xml /absolute/out.pdf [oop]
#include <rechnova/com.h>
#include <rechnova/Rechnova450.h>
#include <rechnova/OOPProxyRechnova450.h>

#include <clocale>
#include <cstdio>
#include <string>

// Widens byte by byte without decoding UTF-8, so only ASCII text comes through intact. The caller
// frees the returned BSTR.
static BSTR Text(const std::string& s) { return SysAllocString(std::wstring(s.begin(), s.end()).c_str()); }

// Manager, progId and iid must name the same interface set, since the cast to void** below hides a
// mismatch from the compiler. The return value is the process exit code.
template <class Manager, class Request, class Result>
static int LoadAndPrint(const wchar_t* progId, const IID& iid, const char* xml, const std::string& pdf) {
    CLSID clsid{};
    Manager* manager = nullptr;
    if (CLSIDFromProgID(progId, &clsid) != S_OK ||
        CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, reinterpret_cast<void**>(&manager)) != S_OK) {
        std::fprintf(stderr, "%ls cannot be created: is it registered?\n", progId);
        return 1;
    }
    // The out-parameters start null so that the cleanup also works when a call fails before
    // filling them.
    BSTR file = Text(xml), schema = nullptr, abort = nullptr;
    Request* request = nullptr;
    Result* result = nullptr;
    VARIANT_BOOL ok = VARIANT_FALSE, ignored = VARIANT_FALSE;
    HRESULT hr = manager->LoadXML(file, &schema, &request, &result, &ok);
    if (request) request->Release();
    if (result) result->Release();
    // A call counts as done only with both S_OK and a true flag, so Print is skipped after a
    // refused load.
    if (hr == S_OK && ok == VARIANT_TRUE) {
        BSTR print = Text("summary4debitor(PDF_NOPRINT=" + pdf + ";)"), sender = Text("");
        LONG timestamp = 0;
        // The pointer released above is cleared, or a Print that leaves it unset would cause a
        // second Release.
        result = nullptr;
        hr = manager->Print(print, 0, {}, {}, {}, sender, &timestamp, &result, &ok);
        if (result) result->Release();
        SysFreeString(print);
        SysFreeString(sender);
    }
    // Judges the last call made: Print, or LoadXML if that failed.
    const bool done = hr == S_OK && ok == VARIANT_TRUE;
    if (!done) {  // the manager called keeps the reason (none when the call did not reach it)
        manager->GetAbortInfo(&abort, &ignored);
        std::fprintf(stderr, "HRESULT %d, %ls\n", int(hr), abort ? abort : L"");
    }
    SysFreeString(file);
    SysFreeString(schema);
    SysFreeString(abort);
    manager->Release();
    return done ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: client invoice.xml /absolute/path/out.pdf [oop]\n");
        return 2;
    }
    std::setlocale(LC_ALL, "C.UTF-8");  // the engine's texts, printed with %ls, hold umlauts
    CoInitialize(nullptr);
    // Any other third argument is ignored and the in-process manager is used.
    if (argc > 3 && std::string(argv[3]) == "oop")
        return LoadAndPrint<oopproxy::IRechnova, oopproxy::IGeneralInvoiceRequest, oopproxy::IGeneralInvoiceResult>(
            L"oopProxyRechnova450.Rechnova", oopproxy::IID_IRechnova, argv[1], argv[2]);
    return LoadAndPrint<IRechnova, IGeneralInvoiceRequest, IGeneralInvoiceResult>(
        L"Rechnova450.Rechnova", IID_IRechnova, argv[1], argv[2]);
}

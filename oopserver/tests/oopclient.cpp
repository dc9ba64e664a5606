// A client of the out-of-process server for the tests: creates a manager, its
// request and an address, prints the server's process id and holds the
// objects until its input ends, or with the argument "hold" until it is killed.
// With the argument "orphan" it releases the manager, calls the request that
// outlived it and prints that call's result ("orphan=612"). With "churn N" it
// creates a manager, calls it and releases it N times and prints how many of
// these rounds failed ("failed=0"). With "print N FOLDER" it builds an invoice
// and prints it N times to PDF files in FOLDER, and prints how many of these
// prints failed ("failed=0"). With "callback N" it passes an address of its
// own to SetBiller N times; the server reads it through call-backs, the first
// of each call taking 300 ms; it prints how many of these calls failed.
#include <rechnova/OOPProxyRechnova450.h>
#include <rechnova/OOPProxyRechnova450_forward.h>
#include <rechnova/comobj.h>
#include <rechnova/rpc.h>
#include <rechnova/test/invoices.h>
#include <rechnova/textconv.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The client's own address: each member is handed to an address of the server; the first member
// the server reads in a call waits 300 ms.
class CSlowAddress
    : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
      public rechnova::forward::OOPPROXYRECHNOVA450Lib::Forward_IAddress<
          CSlowAddress, rechnova::IDispatchImpl<oopproxy::IAddress>> {
public:
    BEGIN_COM_MAP(CSlowAddress)
        COM_INTERFACE_ENTRY_IID(oopproxy::IID_IAddress, oopproxy::IAddress)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    template <class Call, class Line>
    HRESULT Forward(Call&& call, Line&&) {
        if (m_slow) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_slow = false;
        return call(reinterpret_cast<::IAddress*>(m_server.get()));
    }
    HRESULT ForwardGetAbortInfo(BSTR* text, VARIANT_BOOL* status) { return m_server->GetAbortInfo(text, status); }

    rechnova::test::ComPtr<oopproxy::IAddress> m_server;
    bool m_slow = false;
};

BSTR Text(const wchar_t* text) { return SysAllocString(text); }

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool hold = mode == "hold";
    CoInitialize(nullptr);
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(L"oopProxyRechnova450.Rechnova", &clsid))) return 2;
    if (mode == "churn") {
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
        int failed = 0;
        for (int i = 0; i < rounds; ++i) {
            oopproxy::IRechnova* manager = nullptr;
            HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, oopproxy::IID_IRechnova,
                                          reinterpret_cast<void**>(&manager));
            oopproxy::IGeneralInvoiceRequest* request = nullptr;
            if (SUCCEEDED(hr)) hr = manager->get_GeneralInvoiceRequest(&request);
            if (FAILED(hr)) {
                ++failed;
                std::printf("round %d: 0x%08X\n", i, unsigned(hr));
            }
            if (request) request->Release();
            if (manager) manager->Release();
        }
        std::printf("failed=%d\n", failed);
        return 0;
    }
    if (mode == "callback") {
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
        int failed = 0;
        rechnova::test::ComPtr<oopproxy::IRechnova> manager;
        rechnova::test::ComPtr<oopproxy::IGeneralInvoiceRequest> request;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, oopproxy::IID_IRechnova, manager.put_void());
        VARIANT_BOOL status = VARIANT_FALSE;
        if (SUCCEEDED(hr)) hr = manager->get_GeneralInvoiceRequest(request.put());
        if (SUCCEEDED(hr)) hr = request->Initialize(oopproxy::enGerman, &status);
        rechnova::CComObject<CSlowAddress>* own = nullptr;
        if (SUCCEEDED(hr)) hr = rechnova::CComObject<CSlowAddress>::CreateInstance(&own);
        rechnova::test::ComPtr<oopproxy::IAddress> ownAddress;
        if (SUCCEEDED(hr)) hr = own->QueryInterface(oopproxy::IID_IAddress, ownAddress.put_void());
        if (SUCCEEDED(hr)) hr = request->get_CreateAddress(own->m_server.put());
        BSTR family = Text(L"Muster"), given = Text(L"Hans"), ean = Text(L"7601000000016"), zsr = Text(L"H121111"),
             empty = Text(L"");
        if (SUCCEEDED(hr)) hr = own->m_server->SetPerson(family, given, nullptr, nullptr, nullptr, &status);
        if (FAILED(hr)) {
            std::printf("error=0x%08X\n", unsigned(hr));
            return 3;
        }
        for (int i = 0; i < rounds; ++i) {
            own->m_slow = true;
            hr = request->SetBiller(ean, zsr, empty, empty, ownAddress.get(), &status);
            if (FAILED(hr)) {
                ++failed;
                std::printf("call-back %d: 0x%08X\n", i, unsigned(hr));
            }
        }
        for (BSTR text : {family, given, ean, zsr, empty}) SysFreeString(text);
        std::printf("failed=%d\n", failed);
        return 0;
    }
    if (mode == "print") {
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
        const std::string folder = argc > 3 ? argv[3] : ".";
        int failed = 0;
        rechnova::test::ComPtr<oopproxy::IRechnova> manager;
        rechnova::test::ComPtr<oopproxy::IGeneralInvoiceRequest> request;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, oopproxy::IID_IRechnova, manager.put_void());
        if (SUCCEEDED(hr)) hr = manager->get_GeneralInvoiceRequest(request.put());
        // The server's interfaces have the core's layout.
        if (FAILED(hr) ||
            !rechnova::test::BuildInvoice(*reinterpret_cast<::IGeneralInvoiceRequest*>(request.get()),
                                          rechnova::test::Basic())
                 .empty()) {
            std::printf("error=0x%08X\n", unsigned(hr));
            return 3;
        }
        for (int i = 0; i < rounds; ++i) {
            const std::wstring pdf = rechnova::WideFromUtf8(folder + "/" + std::to_string(::getpid()) + "-" +
                                                            std::to_string(i) + ".pdf");
            const std::wstring form = L"summary4debitor(PDF_NOPRINT=" + pdf + L";)";
            BSTR text = SysAllocStringLen(form.data(), UINT(form.size()));
            BSTR none = SysAllocString(L"");
            LONG timestamp = 0;
            VARIANT_BOOL status = VARIANT_FALSE;
            rechnova::test::ComPtr<oopproxy::IGeneralInvoiceResult> result;
            hr = manager->Print(text, 0, oopproxy::enNo, oopproxy::enYes, oopproxy::enNo, none, &timestamp,
                                result.put(), &status);
            SysFreeString(text);
            SysFreeString(none);
            if (FAILED(hr) || status != VARIANT_TRUE) {
                ++failed;
                std::printf("print %d: 0x%08X\n", i, unsigned(hr));
            }
        }
        std::printf("failed=%d\n", failed);
        return 0;
    }
    oopproxy::IRechnova* manager = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, oopproxy::IID_IRechnova,
                                  reinterpret_cast<void**>(&manager));
    if (FAILED(hr) || !manager) {
        std::printf("error=0x%08X\n", unsigned(hr));
        return 3;
    }
    oopproxy::IGeneralInvoiceRequest* request = nullptr;
    manager->get_GeneralInvoiceRequest(&request);
    if (mode == "orphan") {
        manager->Release();
        VARIANT_BOOL status = VARIANT_FALSE;
        const HRESULT orphan = request ? request->Initialize(oopproxy::enGerman, &status) : E_POINTER;
        std::printf("orphan=%d\n", int(orphan));
        if (request) request->Release();
        return 0;
    }
    oopproxy::IAddress* address = nullptr;
    if (request) request->get_CreateAddress(&address);
    std::printf("pid=%d\n", int(rechnova::rpc::ServerProcessId(clsid)));
    std::fflush(stdout);
    std::string line;
    if (hold) {
        for (;;) ::pause();  // until killed
    }
    while (std::getline(std::cin, line)) {
    }
    if (address) address->Release();
    if (request) request->Release();
    manager->Release();
    return 0;
}

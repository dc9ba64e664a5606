// The basic dispatch of the REST server.
#include "basicdispatch.h"

#include "keptobjects.h"
#include "resterrors.h"

#include <rechnova/Rechnova450.h>

namespace rechnova::rest {

using web::json::value;

namespace {

// Answers REST calls by turning an interface name, a method name and a handle into calls on COM
// objects. A GET creates an object or fetches one from the object kept under the handle, registers
// it with the host and replies with its new handle, which later calls pass back. A PUT destroys a
// kept object, and whatever matches no branch ends in ReplyUnknownMethod. Each path sends one
// reply and returns its status to the caller.
constexpr const wchar_t* kManagerProgId = L"Rechnova450.Rechnova";

// A new core manager, made as every client makes one.
ComPtr<IRechnova> CreateManager() {
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(kManagerProgId, &clsid))) return {};
    ComPtr<IUnknown> unknown;
    // Asks for IUnknown first, because OleRun below takes the plain object; the typed interface is
    // queried only once it is running. Each early return gives an empty pointer, which ReplyKept
    // turns into its error reply.
    if (FAILED(CoCreateInstance(clsid, nullptr,
                                CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                IID_IUnknown, unknown.put_void())))
        return {};
    if (FAILED(OleRun(unknown.get()))) return {};
    return unknown.As<IRechnova>(IID_IRechnova);
}

// Keeps a new object and answers {"<key>": handle}; 404 naming `failedName` when there is none.
template <class I>
int ReplyKept(CDispatchHost& host, const web::http::http_request& request, long parent, ComPtr<I> object,
              const char* key, const char* failedName) {
    long handle = 0;
    // The null test comes first, so an empty pointer is never registered. A nonzero result from
    // RegisterInstance counts as failure too, and the handle is then not sent.
    if (!object || host.Objects().RegisterInstance(parent, std::move(object), &handle) != 0) {
        ReplyRestError(request, kErrCreateFailed, failedName);
        return kErrCreateFailed;
    }
    value reply = value::object();
    reply[key] = value::number(static_cast<int32_t>(handle));
    SendReply(request, web::http::status_codes::OK, reply);
    return 200;
}

}  // namespace

int ReplyUnknownMethod(const web::http::http_request& request, const std::string& interfaceName,
                       const std::string& methodName) {
    ReplyRestError(request, kErrUnknownMethod, interfaceName.c_str(), methodName.c_str());
    return kErrUnknownMethod;
}

int CBasicDispatch::dispatch_get(CDispatchHost& host, std::string& interfaceName, std::string& methodName,
                                 long handle, value& /*params*/, const web::http::http_request& request) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int status = 0;
    const ObjectKind kind = KindOfInterface(interfaceName);
    if (kind == ObjectKind::kManager && EqualsNoCase(methodName, kCreateManagerMethod)) {
        status = ReplyKept(host, request, 0, CreateManager(), "pIRechnova", "Rechnova");
    } else if (kind == ObjectKind::kManager && EqualsNoCase(methodName, "GetGeneralInvoiceRequest")) {
        ComPtr<IGeneralInvoiceRequest> invoiceRequest;
        if (ComPtr<IRechnova> manager = host.Objects().Find<IRechnova>(handle)) {
            // Only S_OK counts: another success code such as S_FALSE also drops the pointer. An
            // unknown handle skips this call and leaves the pointer empty, with the same error
            // reply.
            if (manager->get_GeneralInvoiceRequest(invoiceRequest.put()) != S_OK) invoiceRequest.reset();
        }
        status = ReplyKept(host, request, handle, std::move(invoiceRequest), "pIGeneralInvoiceRequest",
                           kRequestInterface);
    } else if (kind == ObjectKind::kRequest && EqualsNoCase(methodName, "GetCreateAddress")) {
        ComPtr<IAddress> address;
        if (ComPtr<IGeneralInvoiceRequest> owner = host.Objects().Find<IGeneralInvoiceRequest>(handle)) {
            if (owner->get_CreateAddress(address.put()) != S_OK) address.reset();
        }
        status = ReplyKept(host, request, handle, std::move(address), "pIAddress", kRequestInterface);
    } else {
        status = ReplyUnknownMethod(request, interfaceName, methodName);
    }
    // The local interface pointers live in the branches above, so they are released before COM is
    // closed on this thread. A return from inside a branch would skip this call.
    CoUninitialize();
    return status;
}

int CBasicDispatch::dispatch_post(CDispatchHost& /*host*/, std::string& interfaceName, std::string& methodName,
                                  long /*handle*/, value& /*params*/, const web::http::http_request& request) {
    return ReplyUnknownMethod(request, interfaceName, methodName);
}

int CBasicDispatch::dispatch_put(CDispatchHost& host, std::string& interfaceName, std::string& methodName,
                                 long handle, value& /*params*/, const web::http::http_request& request) {
    const ObjectKind kind = KindOfInterface(interfaceName);
    // "PutDestruct" has 11 characters, so "PutDestructAddress" leaves "Address"; with "I" in front
    // it must match the interface of the kind. The size check keeps substr(11) from throwing on
    // shorter names.
    const std::string destroyed = methodName.size() > 11 ? methodName.substr(11) : std::string();
    if (kind != ObjectKind::kNone && EqualsNoCase(methodName.substr(0, 11), "PutDestruct") &&
        EqualsNoCase("I" + destroyed, InterfaceOfKind(kind))) {
        host.Objects().DestructInstance(interfaceName, handle);
        SendReply(request, web::http::status_codes::OK, value::null());
        return 200;
    }
    return ReplyUnknownMethod(request, interfaceName, methodName);
}

}  // namespace rechnova::rest

// The five proxy classes of the out-of-process server: each answers the
// server's interface of its kind and forwards every member to the core object
// of the same kind in this process (generated forwarders in the frame of
// proxyframe.h); only what differs is written here. Each also answers the
// core's interface of its kind, which has the same layout, so that clients
// built against the core's header can use the server as well; error
// information names the server's interface only.
#pragma once

#include "proxyframe.h"

#include <rechnova/addressrefusals.h>
#include <rechnova/comptr.h>

namespace oop {

namespace fwd = ::rechnova::forward::OOPPROXYRECHNOVA450Lib;

// Handing out a wrapped object: a new proxy of this server for each core
// object; the core's reference passes to it. A core object that the caller
// does not receive (a failed call, a failed wrap) is released.
HRESULT WrapAddress(HRESULT hr, ::IAddress* core, const std::shared_ptr<ManagerLink>& link, oopproxy::IAddress** pp);
HRESULT WrapServiceExInput(HRESULT hr, ::IServiceExInput* core, const std::shared_ptr<ManagerLink>& link,
                           oopproxy::IServiceExInput** pp);

// The bases of the proxy class cls of interface I: the server's interface
// with its forwarders to the core, error information under the server's IID,
// the frame that holds the core object, and the module's object count.
#define OOP_PROXY_BASES(cls, I)                                                  \
    public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,          \
        public fwd::Forward_##I<cls, rechnova::IDispatchImpl<oopproxy::I>>,      \
        public rechnova::ISupportErrorInfoImpl<&oopproxy::IID_##I>,              \
        public ProxyFrame<cls, ::I>, private ModuleObject

// The class record and the interface map of a proxy: the server's interface,
// the core's interface of the same layout, IDispatch and ISupportErrorInfo;
// OOP_PROXY_MAP_WITH adds one more interface of the proxy.
#define OOP_PROXY_MAP_WITH(cls, I, extra)                                                  \
public:                                                                                    \
    static const ProxyClass kClass;                                                        \
    BEGIN_COM_MAP(cls)                                                                     \
        COM_INTERFACE_ENTRY_IID(oopproxy::IID_##I, oopproxy::I)                            \
        COM_INTERFACE_ENTRY_IID(::IID_##I, oopproxy::I) /* the core's: the same layout */  \
        COM_INTERFACE_ENTRY(IDispatch)                                                     \
        COM_INTERFACE_ENTRY(ISupportErrorInfo)                                             \
        extra                                                                              \
    END_COM_MAP()
#define OOP_PROXY_MAP(cls, I) OOP_PROXY_MAP_WITH(cls, I, )

// ---------------------------------------------------------------- address
// It also answers the core's IAddressRefusals with the core address behind it, so that the core
// names a part missing because a call was refused by that call, as it does in process.
class CAddress : OOP_PROXY_BASES(CAddress, IAddress), public IAddressRefusals {
    OOP_PROXY_MAP_WITH(CAddress, IAddress, COM_INTERFACE_ENTRY(IAddressRefusals))
    void FinalRelease();

    HRESULT GetRefusedCalls(BSTR* pbstrName, BSTR* pbstrPostal) override;
};

// ---------------------------------------------------------------- service input
class CServiceExInput : OOP_PROXY_BASES(CServiceExInput, IServiceExInput) {
    OOP_PROXY_MAP(CServiceExInput, IServiceExInput)
    void FinalRelease();

    // The core service input behind a service input of this server, found by
    // identity; null for any other object and after the manager is gone.
    static ::IServiceExInput* CoreOf(oopproxy::IServiceExInput* candidate);
};

// ---------------------------------------------------------------- request
class CGeneralInvoiceRequest : OOP_PROXY_BASES(CGeneralInvoiceRequest, IGeneralInvoiceRequest) {
    OOP_PROXY_MAP(CGeneralInvoiceRequest, IGeneralInvoiceRequest)
    CGeneralInvoiceRequest() { m_dwTaskID = 1; }

    HRESULT HandOut(HRESULT hr, ::IAddress* core, oopproxy::IAddress** pp) { return WrapAddress(hr, core, m_link, pp); }
    HRESULT HandOut(HRESULT hr, ::IServiceExInput* core, oopproxy::IServiceExInput** pp) {
        return WrapServiceExInput(hr, core, m_link, pp);
    }

    HRESULT STDMETHODCALLTYPE AddServiceEx(
        oopproxy::IServiceExInput* pIServiceExInput, BSTR bstrTariffType, BSTR bstrCode, BSTR bstrReferenceCode,
        double dQuantity, LONG lSessionNumber, DATE dDateBegin, DATE dDateEnd, oopproxy::SideType eSide,
        BSTR bstrText, double dUnitMT, double dUnitFactorMT, double dUnitInternalScalingFactorMT, double dAmountMT,
        double dUnitTT, double dUnitFactorTT, double dUnitInternalScalingFactorTT, double dAmountTT, double dAmount,
        double dVatRate, oopproxy::ObligationType eIsObligatory, BSTR bstrRemark, LONG lGroupSize,
        BSTR bstrSectionCode, oopproxy::YesNoType eIgnoreValidate, LONG lServiceAttributes, LONG* plID,
        VARIANT_BOOL* pbStatus) override;
};

// ---------------------------------------------------------------- result
class CGeneralInvoiceResult : OOP_PROXY_BASES(CGeneralInvoiceResult, IGeneralInvoiceResult) {
    OOP_PROXY_MAP(CGeneralInvoiceResult, IGeneralInvoiceResult)

    HRESULT HandOut(HRESULT hr, ::IAddress* core, oopproxy::IAddress** pp) { return WrapAddress(hr, core, m_link, pp); }
};

// ---------------------------------------------------------------- manager
class CRechnova : OOP_PROXY_BASES(CRechnova, IRechnova) {
    OOP_PROXY_MAP(CRechnova, IRechnova)
    CRechnova();
    ~CRechnova();

    HRESULT FinalConstruct();
    void FinalRelease();

    // The manager hands out its one request and one result proxy, pointed at
    // the core object that the call returned.
    HRESULT HandOut(HRESULT hr, ::IGeneralInvoiceRequest* core, oopproxy::IGeneralInvoiceRequest** pp);
    HRESULT HandOut(HRESULT hr, ::IGeneralInvoiceResult* core, oopproxy::IGeneralInvoiceResult** pp);

    HRESULT STDMETHODCALLTYPE put_ModuleLanguage(oopproxy::LanguageType newVal) override;

private:
    void DumpRefCounts(const char* name, int correction);

    CInvoiceBase m_invoiceBase;
    rechnova::CComObject<CGeneralInvoiceRequest>* m_pRequestProxy = nullptr;  // one reference
    rechnova::CComObject<CGeneralInvoiceResult>* m_pResultProxy = nullptr;    // one reference
    ::IGeneralInvoiceRequest* m_pCoreRequest = nullptr;                       // one reference
    ::IGeneralInvoiceResult* m_pCoreResult = nullptr;                         // one reference
};

#undef OOP_PROXY_MAP
#undef OOP_PROXY_MAP_WITH
#undef OOP_PROXY_BASES

}  // namespace oop

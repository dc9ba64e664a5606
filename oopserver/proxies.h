// The five proxy classes of the out-of-process server: each answers the
// server's interface of its kind and forwards every member to the core object
// of the same kind in this process (generated forwarders in the frame of
// proxyframe.h); only what differs is written here. Each also answers the
// core's interface of its kind, which has the same layout, so that clients
// built against the core's header can use the server as well; error
// information names the server's interface only.
#pragma once

#include "proxyframe.h"

#include <rechnova/comptr.h>

namespace oop {

namespace fwd = ::rechnova::forward::OOPPROXYRECHNOVA450Lib;

// Handing out a wrapped object: a new proxy of this server for each core
// object; the core's reference passes to it. A core object that the caller
// does not receive (a failed call, a failed wrap) is released.
HRESULT WrapAddress(HRESULT hr, ::IAddress* core, const std::shared_ptr<ManagerLink>& link, oopproxy::IAddress** pp);
HRESULT WrapServiceExInput(HRESULT hr, ::IServiceExInput* core, const std::shared_ptr<ManagerLink>& link,
                           oopproxy::IServiceExInput** pp);

// ---------------------------------------------------------------- address
class CAddress : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                 public fwd::Forward_IAddress<CAddress, rechnova::IDispatchImpl<oopproxy::IAddress>>,
                 public rechnova::ISupportErrorInfoImpl<&oopproxy::IID_IAddress>,
                 public ProxyFrame<CAddress, ::IAddress>,
                 private ModuleObject {
public:
    static const ProxyClass kClass;
    BEGIN_COM_MAP(CAddress)
        COM_INTERFACE_ENTRY_IID(oopproxy::IID_IAddress, oopproxy::IAddress)
        COM_INTERFACE_ENTRY_IID(::IID_IAddress, oopproxy::IAddress)  // the core's interface: the same layout
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()
    void FinalRelease();
};

// ---------------------------------------------------------------- service input
class CServiceExInput : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                        public fwd::Forward_IServiceExInput<CServiceExInput,
                                                            rechnova::IDispatchImpl<oopproxy::IServiceExInput>>,
                        public rechnova::ISupportErrorInfoImpl<&oopproxy::IID_IServiceExInput>,
                        public ProxyFrame<CServiceExInput, ::IServiceExInput>,
                        private ModuleObject {
public:
    static const ProxyClass kClass;
    BEGIN_COM_MAP(CServiceExInput)
        COM_INTERFACE_ENTRY_IID(oopproxy::IID_IServiceExInput, oopproxy::IServiceExInput)
        COM_INTERFACE_ENTRY_IID(::IID_IServiceExInput, oopproxy::IServiceExInput)  // the core's interface: the same layout
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()
    void FinalRelease();

    // The core service input behind a service input of this server, found by
    // identity; null for any other object and after the manager is gone.
    static ::IServiceExInput* CoreOf(oopproxy::IServiceExInput* candidate);
};

// ---------------------------------------------------------------- request
class CGeneralInvoiceRequest
    : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
      public fwd::Forward_IGeneralInvoiceRequest<CGeneralInvoiceRequest,
                                                 rechnova::IDispatchImpl<oopproxy::IGeneralInvoiceRequest>>,
      public rechnova::ISupportErrorInfoImpl<&oopproxy::IID_IGeneralInvoiceRequest>,
      public ProxyFrame<CGeneralInvoiceRequest, ::IGeneralInvoiceRequest>,
      private ModuleObject {
public:
    static const ProxyClass kClass;
    CGeneralInvoiceRequest() { m_dwTaskID = 1; }
    BEGIN_COM_MAP(CGeneralInvoiceRequest)
        COM_INTERFACE_ENTRY_IID(oopproxy::IID_IGeneralInvoiceRequest, oopproxy::IGeneralInvoiceRequest)
        COM_INTERFACE_ENTRY_IID(::IID_IGeneralInvoiceRequest, oopproxy::IGeneralInvoiceRequest)  // the core's interface: the same layout
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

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
class CGeneralInvoiceResult
    : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
      public fwd::Forward_IGeneralInvoiceResult<CGeneralInvoiceResult,
                                                rechnova::IDispatchImpl<oopproxy::IGeneralInvoiceResult>>,
      public rechnova::ISupportErrorInfoImpl<&oopproxy::IID_IGeneralInvoiceResult>,
      public ProxyFrame<CGeneralInvoiceResult, ::IGeneralInvoiceResult>,
      private ModuleObject {
public:
    static const ProxyClass kClass;
    BEGIN_COM_MAP(CGeneralInvoiceResult)
        COM_INTERFACE_ENTRY_IID(oopproxy::IID_IGeneralInvoiceResult, oopproxy::IGeneralInvoiceResult)
        COM_INTERFACE_ENTRY_IID(::IID_IGeneralInvoiceResult, oopproxy::IGeneralInvoiceResult)  // the core's interface: the same layout
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    HRESULT HandOut(HRESULT hr, ::IAddress* core, oopproxy::IAddress** pp) { return WrapAddress(hr, core, m_link, pp); }
};

// ---------------------------------------------------------------- manager
class CRechnova : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
                  public fwd::Forward_IRechnova<CRechnova, rechnova::IDispatchImpl<oopproxy::IRechnova>>,
                  public rechnova::ISupportErrorInfoImpl<&oopproxy::IID_IRechnova>,
                  public ProxyFrame<CRechnova, ::IRechnova>,
                  private ModuleObject {
public:
    static const ProxyClass kClass;
    CRechnova();
    ~CRechnova();
    BEGIN_COM_MAP(CRechnova)
        COM_INTERFACE_ENTRY_IID(oopproxy::IID_IRechnova, oopproxy::IRechnova)
        COM_INTERFACE_ENTRY_IID(::IID_IRechnova, oopproxy::IRechnova)  // the core's interface: the same layout
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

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

}  // namespace oop

// The server's request object: one per manager, pointed at the core request
// that the manager holds (no reference of its own).
#include "proxies.h"

#include <rechnova/Rechnova450_replay.h>

namespace oop {

// Carries a client's AddServiceEx call to the core request and describes the same call for the
// replay. Both halves are lambdas handed to Forward: one takes the core interface and makes the
// call, the other takes a result code and passes it on with the call's arguments. A change to the
// parameter list has to be made in both.
const ProxyClass CGeneralInvoiceRequest::kClass = {"GeneralInvoiceRequest", L"IGeneralInvoiceRequest",
                                                   &oopproxy::IID_IGeneralInvoiceRequest, nullptr};

// The core receives the core service input behind the caller's object when it
// is one of this server's; any other object reaches the core as null.
HRESULT CGeneralInvoiceRequest::AddServiceEx(
    oopproxy::IServiceExInput* pIServiceExInput, BSTR bstrTariffType, BSTR bstrCode, BSTR bstrReferenceCode,
    double dQuantity, LONG lSessionNumber, DATE dDateBegin, DATE dDateEnd, oopproxy::SideType eSide, BSTR bstrText,
    double dUnitMT, double dUnitFactorMT, double dUnitInternalScalingFactorMT, double dAmountMT, double dUnitTT,
    double dUnitFactorTT, double dUnitInternalScalingFactorTT, double dAmountTT, double dAmount, double dVatRate,
    oopproxy::ObligationType eIsObligatory, BSTR bstrRemark, LONG lGroupSize, BSTR bstrSectionCode,
    oopproxy::YesNoType eIgnoreValidate, LONG lServiceAttributes, LONG* plID, VARIANT_BOOL* pbStatus) {
    // Both lambdas capture the parameters by reference, so they may run only while this call is
    // still on the stack.
    return Forward(
        [&](::IGeneralInvoiceRequest* core) {
            ::IServiceExInput* input = pIServiceExInput ? CServiceExInput::CoreOf(pIServiceExInput) : nullptr;
            // The casts keep each enum's number and check nothing, so both interfaces must number
            // their enumerators alike. plID and pbStatus go through untested.
            return core->AddServiceEx(input, bstrTariffType, bstrCode, bstrReferenceCode, dQuantity, lSessionNumber,
                                      dDateBegin, dDateEnd, static_cast<::SideType>(eSide), bstrText, dUnitMT,
                                      dUnitFactorMT, dUnitInternalScalingFactorMT, dAmountMT, dUnitTT, dUnitFactorTT,
                                      dUnitInternalScalingFactorTT, dAmountTT, dAmount, dVatRate,
                                      static_cast<::ObligationType>(eIsObligatory), bstrRemark, lGroupSize,
                                      bstrSectionCode, static_cast<::YesNoType>(eIgnoreValidate), lServiceAttributes,
                                      plID, pbStatus);
        },
        [&](LONG hr) {
            // The replay gets the caller's own input object, even where the core got null. *plID
            // is read when this lambda runs, not when it is made; a null plID is given as 0.
            return ::rechnova::replay::IGeneralInvoiceRequest::AddServiceEx(
                hr, pIServiceExInput, bstrTariffType, bstrCode, bstrReferenceCode, dQuantity, lSessionNumber,
                dDateBegin, dDateEnd, LONG(eSide), bstrText, dUnitMT, dUnitFactorMT, dUnitInternalScalingFactorMT,
                dAmountMT, dUnitTT, dUnitFactorTT, dUnitInternalScalingFactorTT, dAmountTT, dAmount, dVatRate,
                LONG(eIsObligatory), bstrRemark, lGroupSize, bstrSectionCode, LONG(eIgnoreValidate),
                lServiceAttributes, plID ? *plID : 0);
        });
}

}  // namespace oop

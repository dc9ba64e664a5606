// assayChecker: laboratory services, looked up by code among the rows valid
// on the service date (the old and the new analysis list by their dates).
#include "../common/checkerobject.h"

namespace rechnova::validators {
namespace {

const ComponentInfo kInfo{L"assayChecker", L"1.00.001", 45457.0 /* 2024-06-14 */};

class CAssayChecker : public CheckerObject<IAssayChecker, IAssayValidate> {
public:
    CAssayChecker() : CheckerObject(kInfo) {}

    BEGIN_COM_MAP(CAssayChecker)
        COM_INTERFACE_ENTRY(IAssayChecker)
        COM_INTERFACE_ENTRY(IAssayValidate)
        COM_INTERFACE_ENTRY_IID(IID_IDispatch, IAssayChecker)
    END_COM_MAP()

    HRESULT CheckService(LONG* plValidatorResult, BSTR bstrCode, double dQuantity, double dUnit, double dUnitFactor,
                         DATE dDateBegin, LONG eIgnoreValidate, LONG /*lID*/, VARIANT_BOOL* pbStatus) override {
        if (!plValidatorResult || !pbStatus) return E_POINTER;
        return CheckCode(L"", TextOf(bstrCode), false, dQuantity, dUnit, dUnitFactor, dDateBegin, eIgnoreValidate,
                         plValidatorResult, pbStatus, {L"AutomaticCodeTransformationOff"});
    }

    HRESULT CheckInvoice(double* pdAmount, VARIANT_BOOL* pbStatus) override {
        if (!pdAmount || !pbStatus) return E_POINTER;
        CodeTotal sum;
        HRESULT hr = m_engine.CheckInvoice(L"", &sum);
        *pdAmount = sum.amount;
        return WithStatus(hr, pbStatus);
    }

    // The table holds no anonymised codes: every code is billed as checked.
    HRESULT GetAnonymousCode(BSTR* pbstrCode) override { return PutText(pbstrCode, L""); }
};

}  // namespace
}  // namespace rechnova::validators

using rechnova::validators::CAssayChecker;
RECHNOVA_CHECKER_MODULE(CAssayChecker, assayChecker, L"assayChecker100.assayChecker")

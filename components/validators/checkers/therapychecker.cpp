// therapyChecker: physiotherapy services, looked up by code.
#include "../common/checkerobject.h"

namespace rechnova::validators {
namespace {

const ComponentInfo kInfo{L"therapyChecker", L"1.00.001", 45457.0 /* 2024-06-14 */};

class CTherapyChecker : public CheckerObject<ITherapyChecker, ITherapyValidate> {
public:
    CTherapyChecker() : CheckerObject(kInfo) {}

    BEGIN_COM_MAP(CTherapyChecker)
        COM_INTERFACE_ENTRY(ITherapyChecker)
        COM_INTERFACE_ENTRY(ITherapyValidate)
        COM_INTERFACE_ENTRY_IID(IID_IDispatch, ITherapyChecker)
    END_COM_MAP()

    HRESULT CheckService(LONG* plValidatorResult, BSTR bstrCode, double dQuantity, double dUnit, double dUnitFactor,
                         LONG /*lSessionNumber*/, DATE dDateBegin, LONG eIgnoreValidate, LONG /*lID*/,
                         VARIANT_BOOL* pbStatus) override {
        if (!plValidatorResult || !pbStatus) return E_POINTER;
        // The session number is not passed on. The engine keeps its totals per table row, so the
        // same code given in two sessions adds up to one quantity, and that quantity is held
        // against the row's limit per invoice. The empty tariff lets Find match the code in any
        // tariff.
        return CheckCode(L"", TextOf(bstrCode), false, dQuantity, dUnit, dUnitFactor, dDateBegin, eIgnoreValidate,
                         plValidatorResult, pbStatus);
    }
};

}  // namespace
}  // namespace rechnova::validators

using rechnova::validators::CTherapyChecker;
RECHNOVA_CHECKER_MODULE(CTherapyChecker, therapyChecker, L"therapyChecker100.therapyChecker")

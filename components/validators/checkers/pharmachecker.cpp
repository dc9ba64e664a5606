// pharmaChecker: drugs, looked up by code (GTIN or pharmacode).
#include "../common/checkerobject.h"

namespace rechnova::validators {
namespace {

const ComponentInfo kInfo{L"pharmaChecker", L"1.00.001", 45457.0 /* 2024-06-14 */};

class CPharmaChecker : public CheckerObject<IPharmaChecker, IPharmaValidate> {
public:
    CPharmaChecker() : CheckerObject(kInfo) {}

    BEGIN_COM_MAP(CPharmaChecker)
        COM_INTERFACE_ENTRY(IPharmaChecker)
        COM_INTERFACE_ENTRY(IPharmaValidate)
        COM_INTERFACE_ENTRY_IID(IID_IDispatch, IPharmaChecker)
    END_COM_MAP()

    HRESULT CheckService(LONG* plValidatorResult, BSTR bstrCode, double dQuantity, double dUnit, double dUnitFactor,
                         DATE dDateBegin, LONG eIgnoreValidate, LONG /*lID*/, VARIANT_BOOL* pbStatus) override {
        // Both outputs are tested before any work, so a call with a null pointer counts no
        // service.
        if (!plValidatorResult || !pbStatus) return E_POINTER;
        // To the engine's Find an empty tariff means any tariff, so the code alone must identify
        // the drug in the table. An unknown code is then reported without a tariff, in the
        // UnknownCode text instead of UnknownCodeTariff.
        return CheckCode(L"", TextOf(bstrCode), false, dQuantity, dUnit, dUnitFactor, dDateBegin, eIgnoreValidate,
                         plValidatorResult, pbStatus);
    }
};

}  // namespace
}  // namespace rechnova::validators

using rechnova::validators::CPharmaChecker;
RECHNOVA_CHECKER_MODULE(CPharmaChecker, pharmaChecker, L"pharmaChecker100.pharmaChecker")

// deviceChecker: means and devices; "454::<code>" is a code of tariff 454,
// any other code one of tariff 452.
#include "../common/checkerobject.h"

namespace rechnova::validators {
namespace {

const ComponentInfo kInfo{L"deviceChecker", L"1.00.001", 45457.0 /* 2024-06-14 */};

class CDeviceChecker : public CheckerObject<IDeviceChecker, IDeviceValidate> {
public:
    CDeviceChecker() : CheckerObject(kInfo) {}

    BEGIN_COM_MAP(CDeviceChecker)
        COM_INTERFACE_ENTRY(IDeviceChecker)
        COM_INTERFACE_ENTRY(IDeviceValidate)
        COM_INTERFACE_ENTRY_IID(IID_IDispatch, IDeviceChecker)
    END_COM_MAP()

    HRESULT CheckService(LONG* plValidatorResult, BSTR bstrCode, double dQuantity, double dUnit, double dUnitFactor,
                         DATE dDateBegin, LONG eIgnoreValidate, LONG /*lID*/, VARIANT_BOOL* pbStatus) override {
        if (!plValidatorResult || !pbStatus) return E_POINTER;
        std::wstring code = TextOf(bstrCode);
        std::wstring tariff = L"452";
        // For a code shorter than five characters compare uses what is there, so no length check
        // is needed. "454::12.01" becomes code 12.01 of tariff 454. "454:12" has only one colon
        // and stays whole, as a code of tariff 452.
        if (code.compare(0, 5, L"454::") == 0) {
            tariff = L"454";
            // The prefix has to go before the lookup, since the tariff now travels as an argument
            // of its own. A bare "454::" leaves an empty code.
            code.erase(0, 5);
        }
        // With a tariff given, the engine's Find words an unknown code with the tariff in it, for
        // example 452.
        return CheckCode(tariff, code, false, dQuantity, dUnit, dUnitFactor, dDateBegin, eIgnoreValidate,
                         plValidatorResult, pbStatus);
    }
};

}  // namespace
}  // namespace rechnova::validators

using rechnova::validators::CDeviceChecker;
RECHNOVA_CHECKER_MODULE(CDeviceChecker, deviceChecker, L"deviceChecker100.deviceChecker")

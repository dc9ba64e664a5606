// caseGroupChecker: case-group services (DRG and the like), looked up in the
// service's tariff; its list names the tariffs it checks.
#include "../common/checkerobject.h"

namespace rechnova::validators {
namespace {

// The name also selects the tariff table (the validators.ini section, or else the .csv file), so
// changing it changes which table is loaded.
const ComponentInfo kInfo{L"caseGroupChecker", L"1.00.001", 45457.0 /* 2024-06-14 */};

class CCaseGroupChecker : public CheckerObject<ICaseGroupChecker, ICaseGroupValidate> {
public:
    CCaseGroupChecker() : CheckerObject(kInfo) {}

    // A query for IDispatch is answered through ICaseGroupChecker, so late-bound callers work on
    // that interface and not on ICaseGroupValidate.
    BEGIN_COM_MAP(CCaseGroupChecker)
        COM_INTERFACE_ENTRY(ICaseGroupChecker)
        COM_INTERFACE_ENTRY(ICaseGroupValidate)
        COM_INTERFACE_ENTRY_IID(IID_IDispatch, ICaseGroupChecker)
    END_COM_MAP()

    HRESULT GetFirstCode(BSTR* pbstrCode, BSTR* pbstrName, BSTR* pbstrFurtherText, DATE* pdValidFrom,
                         VARIANT_BOOL* pbStatus) override {
        if (!pbstrCode || !pbstrName || !pbstrFurtherText || !pdValidFrom || !pbStatus) return E_POINTER;
        TariffInfo entry;
        // The nullptr stands where otherChecker passes pdValidTo, because this signature has no
        // output for the end of validity.
        return PutTariffEntry(m_engine.FirstCode(&entry), entry, pbstrCode, pbstrName, pbstrFurtherText, pdValidFrom,
                              nullptr, pbStatus);
    }
    HRESULT GetNextCode(BSTR* pbstrCode, BSTR* pbstrName, BSTR* pbstrFurtherText, DATE* pdValidFrom,
                        VARIANT_BOOL* pbStatus) override {
        // Null outputs are refused before the engine moves its list position, so a failed call
        // skips no entry and can simply be repeated.
        if (!pbstrCode || !pbstrName || !pbstrFurtherText || !pdValidFrom || !pbStatus) return E_POINTER;
        TariffInfo entry;
        return PutTariffEntry(m_engine.NextCode(&entry), entry, pbstrCode, pbstrName, pbstrFurtherText, pdValidFrom,
                              nullptr, pbStatus);
    }

    HRESULT CheckService(LONG* plValidatorResult, LONG /*eSex*/, DATE /*dBirthdate*/, LONG /*lTreatmentDays*/,
                         BSTR bstrTariffType, BSTR bstrCode, double dQuantity, double dUnit, double dUnitFactor,
                         DATE dDateBegin, LONG eIgnoreValidate, LONG /*lID*/, VARIANT_BOOL* pbStatus) override {
        if (!plValidatorResult || !pbStatus) return E_POINTER;
        // Sex, birthdate and treatment days are not passed on, so they have no influence on the
        // result.
        HRESULT hr = CheckCode(TextOf(bstrTariffType), TextOf(bstrCode), true, dQuantity, dUnit, dUnitFactor,
                               dDateBegin, eIgnoreValidate, plValidatorResult, pbStatus);
        // The unit factor is the biller's base rate when it gives one; the caller takes it in every case.
        CheckedService& last = m_engine.Last();
        // Last() returns a reference, so this assignment changes the stored service itself. It has
        // to follow CheckCode, and a refused service is left alone. A factor of 9500.0 is stored,
        // while 0.0 or 1e-8 counts as not given and leaves the stored value as it is.
        if (hr == S_OK && last.present && std::fabs(dUnitFactor) >= 1e-7) last.unitFactor = dUnitFactor;
        return hr;
    }
};

}  // namespace
}  // namespace rechnova::validators

using rechnova::validators::CCaseGroupChecker;
RECHNOVA_CHECKER_MODULE(CCaseGroupChecker, caseGroupChecker, L"caseGroupChecker100.caseGroupChecker")

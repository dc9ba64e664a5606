// otherChecker: services of the tariffs that its list names (such as 590),
// looked up in the service's tariff; the whole invoice is checked one tariff at a time.
#include "../common/checkerobject.h"

namespace rechnova::validators {
namespace {

// The name is the key to the tariff table as well as the label in messages, while the version is
// only reported.
const ComponentInfo kInfo{L"otherChecker", L"2.00.001", 45457.0 /* 2024-06-14 */};

class COtherChecker : public CheckerObject<IOtherChecker, IOtherValidate> {
public:
    COtherChecker() : CheckerObject(kInfo) {}

    BEGIN_COM_MAP(COtherChecker)
        COM_INTERFACE_ENTRY(IOtherChecker)
        COM_INTERFACE_ENTRY(IOtherValidate)
        COM_INTERFACE_ENTRY_IID(IID_IDispatch, IOtherChecker)
    END_COM_MAP()

    HRESULT GetFirstCode(BSTR* pbstrCode, BSTR* pbstrName, BSTR* pbstrFurtherText, DATE* pdValidFrom,
                         DATE* pdValidTo, VARIANT_BOOL* pbStatus) override {
        if (!pbstrCode || !pbstrName || !pbstrFurtherText || !pdValidFrom || !pdValidTo || !pbStatus) return E_POINTER;
        TariffInfo entry;
        // FirstCode sets the list back to its start. The entry stays empty if the component is not
        // open or the list has no tariffs.
        return PutTariffEntry(m_engine.FirstCode(&entry), entry, pbstrCode, pbstrName, pbstrFurtherText, pdValidFrom,
                              pdValidTo, pbStatus);
    }
    HRESULT GetNextCode(BSTR* pbstrCode, BSTR* pbstrName, BSTR* pbstrFurtherText, DATE* pdValidFrom,
                        DATE* pdValidTo, VARIANT_BOOL* pbStatus) override {
        if (!pbstrCode || !pbstrName || !pbstrFurtherText || !pdValidFrom || !pdValidTo || !pbStatus) return E_POINTER;
        TariffInfo entry;
        // NextCode continues from the position kept in the engine, so two callers that share this
        // object also share one walk through the list.
        return PutTariffEntry(m_engine.NextCode(&entry), entry, pbstrCode, pbstrName, pbstrFurtherText, pdValidFrom,
                              pdValidTo, pbStatus);
    }

    HRESULT Reset(BSTR /*bstrReserved*/, LONG /*lReserved1*/, LONG /*lReserved2*/, VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        // Only the counted services and the last service are dropped; table, languages and case
        // data stay. Without this call between invoices the quantities run on: a code limited to 1
        // and billed once on each of two invoices would stand at 2.
        m_engine.ResetSession();
        return WithStatus(S_OK, pbStatus);
    }

    HRESULT SetCaseData(LONG lCanton, LONG lLaw, LONG eSex, DATE dBirthdate, VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        // Both setters merely store their values and cannot refuse them, which is why the status
        // below is a plain S_OK. An open session is not required.
        m_engine.SetCaseData(lCanton, lLaw);
        m_engine.SetPatient(eSex, dBirthdate);
        return WithStatus(S_OK, pbStatus);
    }

    HRESULT CheckService(BSTR bstrTariffType, BSTR bstrCode, BSTR /*bstrReferenceCode*/, double dQuantity,
                         double dUnit, double dUnitFactor, double /*dExternalFactor*/, LONG /*lSessionNumber*/,
                         DATE dDateBegin, LONG eIgnoreValidate, LONG /*lID*/, VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        // This signature has no output for the validator result, so the value goes into a local
        // and is dropped. The caller learns the outcome from the return code and pbStatus.
        LONG result = 0;
        // Reference code, external factor and session number are not passed on, so they do not
        // affect the check.
        return CheckCode(TextOf(bstrTariffType), TextOf(bstrCode), true, dQuantity, dUnit, dUnitFactor, dDateBegin,
                         eIgnoreValidate, &result, pbStatus);
    }

    HRESULT CheckInvoice(BSTR bstrTariffType, double* pdAmount, VARIANT_BOOL* pbStatus) override {
        if (!pdAmount || !pbStatus) return E_POINTER;
        CodeTotal sum;
        // An empty tariff text would check every tariff at once; the call is made per tariff.
        HRESULT hr = m_engine.CheckInvoice(TextOf(bstrTariffType), &sum);
        *pdAmount = sum.amount;
        // A tariff without counted services is no refusal: the engine answers S_OK and the amount
        // is 0.
        return WithStatus(hr, pbStatus);
    }
};

}  // namespace
}  // namespace rechnova::validators

using rechnova::validators::COtherChecker;
RECHNOVA_CHECKER_MODULE(COtherChecker, otherChecker, L"otherChecker200.otherChecker")

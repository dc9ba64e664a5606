// ambulantChecker: services of the ambulatory tariff, split into a medical (MT)
// and a technical (TT) part, valued with the data of its input object.
#include "../common/checkerobject.h"

#include <rechnova/comptr.h>

#include <memory>
#include <utility>
#include <vector>

namespace rechnova::validators {
namespace {

// The name is used for the checker's base, for the input's NoData texts and for the NoInput
// failures of CheckService, so a change here shows up in all of them. The third value is a DATE, a
// count of days, and a whole number means midnight.
const ComponentInfo kInfo{L"ambulantChecker", L"1.00.001", 45457.0 /* 2024-06-14 */};

// The physician, patient and treatment data of the services to check.
class CAmbulantInput : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IAmbulantInput> {
public:
    BEGIN_COM_MAP(CAmbulantInput)
        COM_INTERFACE_ENTRY(IAmbulantInput)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    // The component's name and module language, for the texts of failures.
    void Attach(const wchar_t* component, std::shared_ptr<LONG> language) {
        m_component = component;
        m_language = std::move(language);
    }
    // The last external factors written as such (not as a negative combined factor).
    double PlainFactorMT() const { return m_plainMT; }
    double PlainFactorTT() const { return m_plainTT; }

    // Back to the state of a new input, so that data of one treatment cannot leak into the next.
    // The plain factors must be reset together with the factors, because CheckService divides by
    // them. Component name, language and last error text stay.
    HRESULT Initialize(VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        m_physician = Physician();
        m_patient = Patient();
        m_treatment = Treatment();
        m_dignities.clear();
        m_sections.clear();
        m_factorMT = m_factorTT = m_plainMT = m_plainTT = 1.0;
        return WithStatus(S_OK, pbStatus);
    }
    HRESULT SetPhysician(LONG eMedicalRole, LONG eBillingRole, BSTR bstrEanNumberProvider,
                         BSTR bstrEanNumberResponsible, VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        // The whole record is replaced, and its first member marks it as set. That flag, not the
        // values, is what GetPhysician tests, so zero roles and empty numbers count as data.
        m_physician = {true, eMedicalRole, eBillingRole, TextOf(bstrEanNumberProvider),
                       TextOf(bstrEanNumberResponsible)};
        return WithStatus(S_OK, pbStatus);
    }
    HRESULT GetPhysician(LONG* peMedicalRole, LONG* peBillingRole, BSTR* pbstrEanNumberProvider,
                         BSTR* pbstrEanNumberResponsible, VARIANT_BOOL* pbStatus) override {
        // All pointers are tested before anything is written. The strings are then set to null, so
        // the caller can free them whatever happens later; the two roles keep the caller's values
        // when no physician was set.
        if (!peMedicalRole || !peBillingRole || !pbstrEanNumberProvider || !pbstrEanNumberResponsible || !pbStatus)
            return E_POINTER;
        *pbstrEanNumberProvider = *pbstrEanNumberResponsible = nullptr;
        if (!m_physician.set) return WithStatus(NoData(L"SetPhysician"), pbStatus);
        *peMedicalRole = m_physician.medicalRole;
        *peBillingRole = m_physician.billingRole;
        HRESULT hr = PutText(pbstrEanNumberProvider, m_physician.provider);
        // Skipped if the first text failed, so hr keeps that failure and the second string stays
        // null.
        if (SUCCEEDED(hr)) hr = PutText(pbstrEanNumberResponsible, m_physician.responsible);
        return WithStatus(hr, pbStatus);
    }
    HRESULT SetPatient(DATE dBirthdate, LONG eSex, VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        m_patient = {true, dBirthdate, eSex};
        return WithStatus(S_OK, pbStatus);
    }
    HRESULT GetPatient(DATE* pdBirthdate, LONG* peSex, VARIANT_BOOL* pbStatus) override {
        if (!pdBirthdate || !peSex || !pbStatus) return E_POINTER;
        if (!m_patient.set) return WithStatus(NoData(L"SetPatient"), pbStatus);
        *pdBirthdate = m_patient.birthdate;
        *peSex = m_patient.sex;
        return WithStatus(S_OK, pbStatus);
    }
    HRESULT SetTreatment(LONG eCanton, LONG eLaw, LONG eTreatmentType, LONG eSettlement, BSTR bstrEanNumberSection,
                         VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        m_treatment = {true, eCanton, eLaw, eTreatmentType, eSettlement, TextOf(bstrEanNumberSection)};
        return WithStatus(S_OK, pbStatus);
    }
    HRESULT GetTreatment(LONG* peCanton, LONG* peLaw, LONG* peTreatmentType, LONG* peSettlement,
                         BSTR* pbstrEanNumberSection, VARIANT_BOOL* pbStatus) override {
        if (!peCanton || !peLaw || !peTreatmentType || !peSettlement || !pbstrEanNumberSection || !pbStatus)
            return E_POINTER;
        *pbstrEanNumberSection = nullptr;
        // Without a prior SetTreatment only the string, already null, has been written; the four
        // numbers are left as the caller had them.
        if (!m_treatment.set) return WithStatus(NoData(L"SetTreatment"), pbStatus);
        *peCanton = m_treatment.canton;
        *peLaw = m_treatment.law;
        *peTreatmentType = m_treatment.treatmentType;
        *peSettlement = m_treatment.settlement;
        return WithStatus(PutText(pbstrEanNumberSection, m_treatment.section), pbStatus);
    }
    HRESULT AddDignity(BSTR bstrEanNumber, BSTR bstrQLCode, VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        // Entries are appended in call order and duplicates are kept; only Initialize empties the
        // list.
        m_dignities.emplace_back(TextOf(bstrEanNumber), TextOf(bstrQLCode));
        return WithStatus(S_OK, pbStatus);
    }
    HRESULT AddSection(BSTR bstrEanNumber, BSTR bstrCode, VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        m_sections.emplace_back(TextOf(bstrEanNumber), TextOf(bstrCode));
        return WithStatus(S_OK, pbStatus);
    }
    // Returns the text left by the last NoData. A later successful call does not clear it, so it
    // is meaningful only right after a failure.
    HRESULT GetErrorText(BSTR* pbstrText, VARIANT_BOOL* pbStatus) override {
        if (!pbStatus) return E_POINTER;
        return WithStatus(PutText(pbstrText, m_errorText), pbStatus);
    }
    // Gives back the value exactly as written, including a negative combined factor; CheckService
    // relies on the sign to choose the calculation.
    HRESULT get_ExternalFactor_MT(double* pdValue) override {
        if (!pdValue) return E_POINTER;
        *pdValue = m_factorMT;
        return S_OK;
    }
    // A negative value is a combined factor and leaves the plain one alone, so the plain factor
    // has to be written first. Writing 1.2 and then -1.08 leaves m_factorMT at -1.08 and m_plainMT
    // at 1.2, from which Value works out a unit factor of 0.9.
    HRESULT put_ExternalFactor_MT(double dValue) override {
        m_factorMT = dValue;
        if (dValue >= 0.0) m_plainMT = dValue;
        return S_OK;
    }
    HRESULT get_ExternalFactor_TT(double* pdValue) override {
        if (!pdValue) return E_POINTER;
        *pdValue = m_factorTT;
        return S_OK;
    }
    // Same rule as for the medical part, but with its own pair of values: a plain factor written
    // for MT has no effect on TT.
    HRESULT put_ExternalFactor_TT(double dValue) override {
        m_factorTT = dValue;
        if (dValue >= 0.0) m_plainTT = dValue;
        return S_OK;
    }

private:
    // Builds the text at the time of the failure, in the language then held by the shared cell, or
    // language 1 if no cell was attached. The setter's name tells the caller which call must come
    // first.
    HRESULT NoData(const wchar_t* setter) {
        m_errorText = FormatMessage(Message::NoData, m_language ? *m_language : 1, {m_component, setter});
        return enCheckerNoData;
    }

    struct Physician {
        bool set = false;
        LONG medicalRole = 0, billingRole = 0;
        std::wstring provider, responsible;
    } m_physician;
    struct Patient {
        bool set = false;
        DATE birthdate = 0.0;
        LONG sex = 0;
    } m_patient;
    struct Treatment {
        bool set = false;
        LONG canton = 0, law = 0, treatmentType = 0, settlement = 0;
        std::wstring section;
    } m_treatment;
    std::vector<std::pair<std::wstring, std::wstring>> m_dignities, m_sections;
    // 1.0 is neutral in the multiplication, so an input whose factors were never written is valued
    // with the table's unit factor alone.
    double m_factorMT = 1.0, m_factorTT = 1.0, m_plainMT = 1.0, m_plainTT = 1.0;
    std::wstring m_errorText;
    std::wstring m_component = kInfo.name;
    // Shared with the checker's engine, so a language change there is seen here, and the cell
    // stays alive if a client holds the input longer than the checker.
    std::shared_ptr<LONG> m_language;
};

// CheckService values one service and leaves the result in the engine's Last(), from which the
// getters read; they therefore describe the latest service only. Unless validation is ignored, it
// also hands the amounts to the engine's Count, and CheckInvoice asks the engine for the totals.
class CAmbulantChecker : public CheckerObject<IAmbulantChecker, IAmbulantValidate> {
public:
    CAmbulantChecker() : CheckerObject(kInfo) {}

    BEGIN_COM_MAP(CAmbulantChecker)
        COM_INTERFACE_ENTRY(IAmbulantChecker)
        COM_INTERFACE_ENTRY(IAmbulantValidate)
        COM_INTERFACE_ENTRY_IID(IID_IDispatch, IAmbulantChecker)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        CComObject<CAmbulantInput>* input = nullptr;
        // CreateInstance returns an object with a reference count of zero, so it has to be
        // retained before it is used. A failure here makes the creation of the checker fail, which
        // is why later methods use m_input without a null test.
        HRESULT hr = CComObject<CAmbulantInput>::CreateInstance(&input);
        if (FAILED(hr)) return hr;
        m_input = rechnova::ComPtr<CComObject<CAmbulantInput>>::Retain(input);
        m_input->Attach(kInfo.name, m_engine.LanguageCell());
        return S_OK;
    }
    void FinalRelease() {
        m_input.reset();
    }

    // Hands out the same object on every call, so all holders share its data. Passing this object
    // back to CheckService is what makes the plain factors available.
    HRESULT GetInput(IAmbulantInput** ppIAmbulantInput) override {
        if (!ppIAmbulantInput) return E_POINTER;
        m_input.CopyTo(ppIAmbulantInput);
        return S_OK;
    }

    HRESULT CheckService(IAmbulantInput* pIAmbulantInput, BSTR bstrCode, BSTR /*bstrReferenceCode*/,
                         double dQuantity, LONG /*lSessionNumber*/, DATE dDateBegin, LONG /*eSide*/,
                         LONG eIgnoreValidate, LONG /*lReserved*/, LONG* plValidatorResult,
                         VARIANT_BOOL* pbStatus) override {
        if (!plValidatorResult || !pbStatus) return E_POINTER;
        *plValidatorResult = 0;
        std::wstring code = TextOf(bstrCode);
        // Handled before RequireOpen, so a parameter code succeeds without an open tariff or an
        // input. Clearing Last() keeps the getters from reporting the service before it.
        if (IsParameterCode(code)) {
            m_engine.Last() = CheckedService();
            return WithStatus(S_OK, pbStatus);
        }
        HRESULT hr = m_engine.RequireOpen();
        // Compared with S_OK instead of using FAILED, so that any other code, even a success code,
        // ends the check. The same test after Find guards the use of row.
        if (hr != S_OK) return WithStatus(hr, pbStatus);
        if (!pIAmbulantInput) return WithStatus(m_engine.Fail(enCheckerBadArgument, Message::NoInput, {kInfo.name}), pbStatus);
        const TariffRow* row = nullptr;
        hr = m_engine.Find(L"", code, dDateBegin, false, &row);
        if (hr != S_OK) return WithStatus(hr, pbStatus);
        double valueMT = 0.0, valueTT = 0.0;
        hr = pIAmbulantInput->get_ExternalFactor_MT(&valueMT);
        if (SUCCEEDED(hr)) hr = pIAmbulantInput->get_ExternalFactor_TT(&valueTT);
        if (FAILED(hr)) return WithStatus(m_engine.Fail(hr, Message::NoInput, {kInfo.name}), pbStatus);
        // The plain external factors are known only for this component's own input object.
        bool own = pIAmbulantInput == static_cast<IAmbulantInput*>(m_input);
        // Both parts share the table's one unit factor, while units and scaling factors are
        // separate. For a foreign input the plain factor is taken as 1.0, so a combined factor of
        // -1.08 is reported as a unit factor of 1.08; the amounts are the same either way.
        Part mt = Value(valueMT, own ? m_input->PlainFactorMT() : 1.0, row->unitFactor);
        Part tt = Value(valueTT, own ? m_input->PlainFactorTT() : 1.0, row->unitFactor);

        CheckedService& last = m_engine.Last();
        // Reset first, so that no field of the previous service survives.
        last = CheckedService();
        last.present = true;
        last.text = row->Name(m_engine.DataLanguage());
        last.quantity = dQuantity;
        last.unit = row->unit;
        last.unitTT = row->unitTT;
        last.scalingMT = row->scalingMT;
        last.scalingTT = row->scalingTT;
        last.unitFactorMT = mt.unitFactor;
        last.unitFactorTT = tt.unitFactor;
        // Uses the applied factor, which already contains the external one. With quantity 2, unit
        // 10, scaling 1 and applied factor 0.9 the amount is 18.00. Each part is rounded on its
        // own, and the total counted below is the sum of the rounded parts.
        last.amountMT = RoundCents(dQuantity * row->unit * row->scalingMT * mt.applied);
        last.amountTT = RoundCents(dQuantity * row->unitTT * row->scalingTT * tt.applied);
        last.obligation = row->obligation;
        // An ignored service is valued and readable through the getters, but it is not passed to
        // Count.
        if (eIgnoreValidate) {
            *plValidatorResult = -100;
        } else {
            m_engine.Count(*row, dQuantity, last.amountMT + last.amountTT, last.amountMT, last.amountTT);
        }
        return WithStatus(S_OK, pbStatus);
    }

    HRESULT CheckInvoice(double* pdAmountMT, double* pdAmountTT, double* pdAmount, LONG* plServiceCount,
                         VARIANT_BOOL* pbStatus) override {
        if (!pdAmountMT || !pdAmountTT || !pdAmount || !plServiceCount || !pbStatus) return E_POINTER;
        CodeTotal sum;
        // The totals are copied out whatever hr is; sum starts as a default CodeTotal, so the
        // caller's variables are written on failure too.
        HRESULT hr = m_engine.CheckInvoice(L"", &sum);
        *pdAmountMT = sum.amountMT;
        *pdAmountTT = sum.amountTT;
        *pdAmount = sum.amount;
        *plServiceCount = sum.count;
        return WithStatus(hr, pbStatus);
    }

    HRESULT GetQuantity(double* pdQuantity) override {
        if (!pdQuantity) return E_POINTER;
        // Without a present service, for example after a parameter code, the caller's variable is
        // left unchanged. The other getters return the default of the cleared record instead.
        if (m_engine.Last().present) *pdQuantity = m_engine.Last().quantity;
        return S_OK;
    }
    HRESULT GetObligation(LONG* plObligation) override {
        if (!plObligation) return E_POINTER;
        *plObligation = m_engine.Last().obligation;
        return S_OK;
    }
    // No rule of this component changes a service.
    HRESULT GetRuleCode(BSTR* pbstrRuleCode) override { return PutText(pbstrRuleCode, L""); }
    HRESULT GetUnitMT(double* p) override { return PutNumber(p, m_engine.Last().unit); }
    HRESULT GetUnitTT(double* p) override { return PutNumber(p, m_engine.Last().unitTT); }
    HRESULT GetScalingFactorMT(double* p) override { return PutNumber(p, m_engine.Last().scalingMT); }
    HRESULT GetScalingFactorTT(double* p) override { return PutNumber(p, m_engine.Last().scalingTT); }
    HRESULT GetUnitFactorMT(double* p) override { return PutNumber(p, m_engine.Last().unitFactorMT); }
    HRESULT GetUnitFactorTT(double* p) override { return PutNumber(p, m_engine.Last().unitFactorTT); }
    HRESULT GetAmountMT(double* p) override { return PutNumber(p, m_engine.Last().amountMT); }
    HRESULT GetAmountTT(double* p) override { return PutNumber(p, m_engine.Last().amountTT); }

private:
    struct Part {
        double applied;     // unit factor x external factor
        // Reported by GetUnitFactorMT and GetUnitFactorTT; the amounts use applied.
        double unitFactor;
    };
    // A negative external factor is the caller's unit factor x external factor; a plain
    // one multiplies the table's unit factor.
    static Part Value(double externalFactor, double plainFactor, double tableUnitFactor) {
        if (externalFactor < 0.0) {
            double applied = -externalFactor;
            // Splits the combined factor for the report: 1.08 with a plain factor of 1.2 gives
            // 0.9. The limit avoids dividing by a plain factor of zero, in which case the combined
            // factor itself is reported.
            return {applied, plainFactor > 1e-7 ? applied / plainFactor : applied};
        }
        // An external factor of 1.2 and a table factor of 0.9 give 1.08 applied and 0.9 reported.
        // Zero also comes here and makes the amount zero.
        return {externalFactor * tableUnitFactor, tableUnitFactor};
    }

    rechnova::ComPtr<CComObject<CAmbulantInput>> m_input;
};

}  // namespace
}  // namespace rechnova::validators

using rechnova::validators::CAmbulantChecker;
RECHNOVA_CHECKER_MODULE(CAmbulantChecker, ambulantChecker, L"ambulantChecker100.ambulantChecker")

/*
 * Stands in for the seven validator components within a process: it registers class objects under
 * their CLSIDs, records the calls made on the objects and replies with prepared answers. Install
 * registers a factory for a component; the factory creates a CFakeChecker, which in turn hands out
 * its validation and input objects. They share one FakeState through a shared_ptr, which holds the
 * call list, the answers and the creation counts. A call goes through Recorder::Rec into
 * FakeState::Record, which logs it and returns the result prepared for that operation. The test
 * sets answers through Answer and reads the log through Calls or CallTexts.
 */
#include "fakevalidators.h"

#include <rechnova/comobj.h>
#include <rechnova/comptr.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <new>

namespace rechnova::validators::fake {

// Held jointly by FakeValidators, the factories and the objects, so an object that a caller still
// holds can go on recording after FakeValidators is gone. The arrays are indexed by the Component
// value.
struct FakeState {
    std::mutex mutex;
    std::vector<Call> calls;
    std::array<Answers, 7> answers;
    std::array<LONG, 7> created{};

    // Logs the call and returns the prepared result, or S_OK when none is set for the operation.
    // The call is logged even when the result is a failure.
    HRESULT Record(Component c, std::wstring operation, std::vector<std::wstring> args) {
        std::lock_guard<std::mutex> lock(mutex);
        const Answers& a = answers[size_t(c)];
        // The lookup must come before the push_back below, which moves the operation name away.
        // The iterator stays good because only the call list changes.
        auto it = a.results.find(operation);
        calls.push_back({ComponentName(c), std::move(operation), std::move(args)});
        return it == a.results.end() ? S_OK : it->second;
    }
};

namespace {

// ---------------------------------------------------------------- arguments as text
std::wstring Arg(const wchar_t* text) { return text ? std::wstring(text, SysStringLen(const_cast<BSTR>(text))) : L""; }
std::wstring Arg(LONG value) { return std::to_wstring(value); }
std::wstring Arg(double value) {
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::wstring(buf, ptr) : L"?";
}
// Records only whether an object was passed, as an address would differ from run to run.
std::wstring Arg(const IUnknown* object) { return object ? L"input" : L"null"; }

// With a null out it writes nothing and returns E_POINTER. The recording methods ignore that
// result, so a missing out parameter does not change the prepared answer.
HRESULT PutText(BSTR* out, const std::wstring& text) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), UINT(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}
// Any result but S_OK gives a false status, S_FALSE included, while hr itself is passed on
// unchanged.
HRESULT Status(HRESULT hr, VARIANT_BOOL* pbStatus) {
    if (pbStatus) *pbStatus = hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE;
    return hr;
}
template <class T>
HRESULT Put(T* out, const T& value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

// ---------------------------------------------------------------- common recording base
class Recorder {
public:
    // Must run before the first recorded call, because Rec and Ans go through m_state. The
    // creators below bind an object before they hand it out.
    void Bind(std::shared_ptr<FakeState> state, Component c) {
        m_state = std::move(state);
        m_component = c;
    }

protected:
    template <class... A>
    HRESULT Rec(const std::wstring& operation, const A&... args) {
        // The prefix becomes part of the operation name, so a prepared result must use it too:
        // "IValidate.CheckService" for the validation object, but plain "Open" for the main
        // object, whose prefix stays empty. The braces keep the arguments in call order.
        return m_state->Record(m_component, m_prefix + operation, {Arg(args)...});
    }
    // Returns the component's shared answers, not a copy, so a change made by the test shows in
    // the next call of an existing object.
    Answers& Ans() { return m_state->answers[size_t(m_component)]; }
    // GetErrorText of every interface: the answer's text and, for the
    // interfaces that have one (plCode given), its code.
    HRESULT ErrorText(BSTR* pbstrText, LONG* plCode, VARIANT_BOOL* pbStatus) {
        // The prepared result decides the return value and status only; text and code are handed
        // out even when it is a failure.
        HRESULT hr = Rec(L"GetErrorText");
        PutText(pbstrText, Ans().errorText);
        if (plCode) Put(plCode, Ans().errorCode);
        return Status(hr, pbStatus);
    }

    std::shared_ptr<FakeState> m_state;
    Component m_component = Component::Assay;
    std::wstring m_prefix;
};

// ---------------------------------------------------------------- IAmbulantInput
class CFakeInput : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IAmbulantInput>,
                   public Recorder {
public:
    // Separates these calls in the log from those of the main interface, where an operation such
    // as GetErrorText has the same name.
    CFakeInput() { m_prefix = L"IAmbulantInput."; }
    BEGIN_COM_MAP(CFakeInput)
        COM_INTERFACE_ENTRY(IAmbulantInput)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT Initialize(VARIANT_BOOL* pbStatus) override { return Status(Rec(L"Initialize"), pbStatus); }
    // Takes the values only when the prepared result is S_OK. After a prepared failure
    // GetPhysician still returns the earlier values, as the other setters and getters of this
    // class do for theirs.
    HRESULT SetPhysician(LONG eMedicalRole, LONG eBillingRole, BSTR bstrProvider, BSTR bstrResponsible,
                         VARIANT_BOOL* pbStatus) override {
        HRESULT hr = Rec(L"SetPhysician", eMedicalRole, eBillingRole, bstrProvider, bstrResponsible);
        if (hr == S_OK) {
            m_medicalRole = eMedicalRole;
            m_billingRole = eBillingRole;
            // Arg turns the BSTR into a string of our own, so nothing depends on the caller's text
            // after the call.
            m_provider = Arg(bstrProvider);
            m_responsible = Arg(bstrResponsible);
        }
        return Status(hr, pbStatus);
    }
    HRESULT GetPhysician(LONG* peMedicalRole, LONG* peBillingRole, BSTR* pbstrProvider, BSTR* pbstrResponsible,
                         VARIANT_BOOL* pbStatus) override {
        HRESULT hr = Rec(L"GetPhysician");
        Put(peMedicalRole, m_medicalRole);
        Put(peBillingRole, m_billingRole);
        PutText(pbstrProvider, m_provider);
        PutText(pbstrResponsible, m_responsible);
        return Status(hr, pbStatus);
    }
    HRESULT SetPatient(DATE dBirthdate, LONG eSex, VARIANT_BOOL* pbStatus) override {
        HRESULT hr = Rec(L"SetPatient", dBirthdate, eSex);
        if (hr == S_OK) {
            m_birthdate = dBirthdate;
            m_sex = eSex;
        }
        return Status(hr, pbStatus);
    }
    // Returns what SetPatient last stored, or zeros before that, even when the prepared result is
    // a failure.
    HRESULT GetPatient(DATE* pdBirthdate, LONG* peSex, VARIANT_BOOL* pbStatus) override {
        HRESULT hr = Rec(L"GetPatient");
        Put(pdBirthdate, m_birthdate);
        Put(peSex, m_sex);
        return Status(hr, pbStatus);
    }
    HRESULT SetTreatment(LONG eCanton, LONG eLaw, LONG eTreatmentType, LONG eSettlement, BSTR bstrSection,
                         VARIANT_BOOL* pbStatus) override {
        HRESULT hr = Rec(L"SetTreatment", eCanton, eLaw, eTreatmentType, eSettlement, bstrSection);
        if (hr == S_OK) {
            m_canton = eCanton;
            m_law = eLaw;
            m_treatmentType = eTreatmentType;
            m_settlement = eSettlement;
            m_section = Arg(bstrSection);
        }
        return Status(hr, pbStatus);
    }
    HRESULT GetTreatment(LONG* peCanton, LONG* peLaw, LONG* peTreatmentType, LONG* peSettlement, BSTR* pbstrSection,
                         VARIANT_BOOL* pbStatus) override {
        HRESULT hr = Rec(L"GetTreatment");
        Put(peCanton, m_canton);
        Put(peLaw, m_law);
        Put(peTreatmentType, m_treatmentType);
        Put(peSettlement, m_settlement);
        PutText(pbstrSection, m_section);
        return Status(hr, pbStatus);
    }
    // Dignities and sections are only logged; no getter here gives them back.
    HRESULT AddDignity(BSTR bstrEanNumber, BSTR bstrQLCode, VARIANT_BOOL* pbStatus) override {
        return Status(Rec(L"AddDignity", bstrEanNumber, bstrQLCode), pbStatus);
    }
    HRESULT AddSection(BSTR bstrEanNumber, BSTR bstrCode, VARIANT_BOOL* pbStatus) override {
        return Status(Rec(L"AddSection", bstrEanNumber, bstrCode), pbStatus);
    }
    HRESULT GetErrorText(BSTR* pbstrText, VARIANT_BOOL* pbStatus) override {
        return ErrorText(pbstrText, nullptr, pbStatus);
    }
    HRESULT get_ExternalFactor_MT(double* pdValue) override {
        return GetFactor(L"get_ExternalFactor_MT", pdValue, m_factorMT);
    }
    HRESULT put_ExternalFactor_MT(double dValue) override {
        return PutFactor(L"put_ExternalFactor_MT", dValue, m_factorMT);
    }
    HRESULT get_ExternalFactor_TT(double* pdValue) override {
        return GetFactor(L"get_ExternalFactor_TT", pdValue, m_factorTT);
    }
    HRESULT put_ExternalFactor_TT(double dValue) override {
        return PutFactor(L"put_ExternalFactor_TT", dValue, m_factorTT);
    }

private:
    LONG m_medicalRole = 0, m_billingRole = 0, m_sex = 0, m_canton = 0, m_law = 0, m_treatmentType = 0,
         m_settlement = 0;
    std::wstring m_provider, m_responsible, m_section;
    DATE m_birthdate = 0.0;
    // An external factor handed out, or taken when the recorded call succeeds.
    HRESULT GetFactor(const wchar_t* operation, double* pdValue, double factor) {
        HRESULT hr = Rec(operation);
        Put(pdValue, factor);
        return hr;
    }
    // The factor comes by reference, so one method serves both the MT and the TT member.
    HRESULT PutFactor(const wchar_t* operation, double dValue, double& factor) {
        HRESULT hr = Rec(operation, dValue);
        if (hr == S_OK) factor = dValue;
        return hr;
    }

    // Both start at 1, so a caller that sets no factor reads back a neutral one.
    double m_factorMT = 1.0, m_factorTT = 1.0;
};

// The IID of an interface type, for the COM maps of the templates below.
template <class I>
const IID& IidOf();
// The name IID_ plus the interface is formed by token pasting, which a template parameter cannot
// do. An interface used in the maps below therefore needs its own line here; the general template
// has no body, so a forgotten one fails to build.
#define RECHNOVA_FAKE_IID(I) \
    template <>            \
    const IID& IidOf<I>() { return IID_##I; }
RECHNOVA_FAKE_IID(IAmbulantChecker)
RECHNOVA_FAKE_IID(IAmbulantValidate)
RECHNOVA_FAKE_IID(IAssayChecker)
RECHNOVA_FAKE_IID(IAssayValidate)
RECHNOVA_FAKE_IID(IPharmaChecker)
RECHNOVA_FAKE_IID(IPharmaValidate)
RECHNOVA_FAKE_IID(IDeviceChecker)
RECHNOVA_FAKE_IID(IDeviceValidate)
RECHNOVA_FAKE_IID(ITherapyChecker)
RECHNOVA_FAKE_IID(ITherapyValidate)
RECHNOVA_FAKE_IID(ICaseGroupChecker)
RECHNOVA_FAKE_IID(ICaseGroupValidate)
RECHNOVA_FAKE_IID(IOtherChecker)
RECHNOVA_FAKE_IID(IOtherValidate)
#undef RECHNOVA_FAKE_IID

// ---------------------------------------------------------------- validation interfaces
// The members of every family's validation interface; each overrides where IValidate declares it.
template <class IValidate>
class CFakeValidate : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IValidate>,
                      public Recorder {
public:
    // GetErrorText and SetCaseData also exist on the main interface; the prefix keeps the two
    // apart in the log and in the prepared results.
    CFakeValidate() { m_prefix = L"IValidate."; }
    BEGIN_COM_MAP(CFakeValidate)
        COM_INTERFACE_ENTRY_IID(IidOf<IValidate>(), IValidate)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT Reset(VARIANT_BOOL* pbStatus) { return Status(Rec(L"Reset"), pbStatus); }
    // Logged under the same operation name as the short form, so one prepared result covers both;
    // the log tells them apart by their arguments.
    HRESULT Reset(BSTR bstrReserved, LONG l1, LONG l2, VARIANT_BOOL* pbStatus) {
        return Status(Rec(L"Reset", bstrReserved, l1, l2), pbStatus);
    }
    HRESULT SetCaseData(LONG lCanton, LONG lLaw, LONG eSex, DATE dBirthdate, VARIANT_BOOL* pbStatus) {
        return Status(Rec(L"SetCaseData", lCanton, lLaw, eSex, dBirthdate), pbStatus);
    }
    // pharmaChecker, assayChecker, deviceChecker
    HRESULT CheckService(LONG* plValidatorResult, BSTR bstrCode, double dQuantity, double dUnit, double dUnitFactor,
                         DATE dDateBegin, LONG eIgnoreValidate, LONG lID, VARIANT_BOOL* pbStatus) {
        // The out parameter is left out of the log. The validator result is written even when the
        // prepared HRESULT is a failure, so a test can set the two independently.
        HRESULT hr = Rec(L"CheckService", bstrCode, dQuantity, dUnit, dUnitFactor, dDateBegin, eIgnoreValidate, lID);
        Put(plValidatorResult, Ans().validatorResult);
        return Status(hr, pbStatus);
    }
    // therapyChecker
    HRESULT CheckService(LONG* plValidatorResult, BSTR bstrCode, double dQuantity, double dUnit, double dUnitFactor,
                         LONG lSessionNumber, DATE dDateBegin, LONG eIgnoreValidate, LONG lID, VARIANT_BOOL* pbStatus) {
        HRESULT hr = Rec(L"CheckService", bstrCode, dQuantity, dUnit, dUnitFactor, lSessionNumber, dDateBegin,
                         eIgnoreValidate, lID);
        Put(plValidatorResult, Ans().validatorResult);
        return Status(hr, pbStatus);
    }
    // caseGroupChecker
    HRESULT CheckService(LONG* plValidatorResult, LONG eSex, DATE dBirthdate, LONG lTreatmentDays,
                         BSTR bstrTariffType, BSTR bstrCode, double dQuantity, double dUnit, double dUnitFactor,
                         DATE dDateBegin, LONG eIgnoreValidate, LONG lID, VARIANT_BOOL* pbStatus) {
        // Logged in the order of the signature: sex, birthdate and days stand before the tariff
        // type and code.
        HRESULT hr = Rec(L"CheckService", eSex, dBirthdate, lTreatmentDays, bstrTariffType, bstrCode, dQuantity, dUnit,
                         dUnitFactor, dDateBegin, eIgnoreValidate, lID);
        Put(plValidatorResult, Ans().validatorResult);
        return Status(hr, pbStatus);
    }
    // otherChecker
    HRESULT CheckService(BSTR bstrTariffType, BSTR bstrCode, BSTR bstrReferenceCode, double dQuantity, double dUnit,
                         double dUnitFactor, double dExternalFactor, LONG lSessionNumber, DATE dDateBegin,
                         LONG eIgnoreValidate, LONG lID, VARIANT_BOOL* pbStatus) {
        // This form has no validator result, so the prepared HRESULT and the status are its whole
        // answer.
        return Status(Rec(L"CheckService", bstrTariffType, bstrCode, bstrReferenceCode, dQuantity, dUnit, dUnitFactor,
                          dExternalFactor, lSessionNumber, dDateBegin, eIgnoreValidate, lID),
                      pbStatus);
    }
    // ambulantChecker
    HRESULT CheckService(IAmbulantInput* pIAmbulantInput, BSTR bstrCode, BSTR bstrReferenceCode, double dQuantity,
                         LONG lSessionNumber, DATE dDateBegin, LONG eSide, LONG eIgnoreValidate, LONG lReserved,
                         LONG* plValidatorResult, VARIANT_BOOL* pbStatus) {
        // The input object appears as "input" or "null". Its content shows in the log through its
        // own IAmbulantInput calls.
        HRESULT hr = Rec(L"CheckService", pIAmbulantInput, bstrCode, bstrReferenceCode, dQuantity, lSessionNumber,
                         dDateBegin, eSide, eIgnoreValidate, lReserved);
        Put(plValidatorResult, Ans().validatorResult);
        return Status(hr, pbStatus);
    }
    HRESULT GetErrorText(BSTR* pbstrText, VARIANT_BOOL* pbStatus) { return ErrorText(pbstrText, nullptr, pbStatus); }
    HRESULT GetErrorText(BSTR* pbstrText, LONG* plCode, VARIANT_BOOL* pbStatus) {
        return ErrorText(pbstrText, plCode, pbStatus);
    }
    HRESULT CheckInvoice(double* pdAmountMT, double* pdAmountTT, double* pdAmount, LONG* plServiceCount,
                         VARIANT_BOOL* pbStatus) {
        // The fake adds nothing up: the amounts and the count are zero whatever was checked
        // before.
        HRESULT hr = Rec(L"CheckInvoice");
        Put(pdAmountMT, 0.0);
        Put(pdAmountTT, 0.0);
        Put(pdAmount, 0.0);
        // The cast is needed because Put takes one type from both arguments, and a plain 0 would
        // be an int.
        Put(plServiceCount, LONG(0));
        return Status(hr, pbStatus);
    }
    HRESULT CheckInvoice(double* pdAmount, VARIANT_BOOL* pbStatus) {
        HRESULT hr = Rec(L"CheckInvoice");
        Put(pdAmount, 0.0);
        return Status(hr, pbStatus);
    }
    HRESULT CheckInvoice(BSTR bstrTariffType, double* pdAmount, VARIANT_BOOL* pbStatus) {
        HRESULT hr = Rec(L"CheckInvoice", bstrTariffType);
        Put(pdAmount, 0.0);
        return Status(hr, pbStatus);
    }
    HRESULT GetUnit(double* p) { return Value(L"GetUnit", p, Ans().unit); }
    HRESULT GetUnitFactor(double* p) { return Value(L"GetUnitFactor", p, Ans().unitFactor); }
    HRESULT GetText(BSTR* pbstrText) {
        HRESULT hr = Rec(L"GetText");
        PutText(pbstrText, Ans().text);
        return hr;
    }
    HRESULT GetAnonymousCode(BSTR* pbstrCode) {
        HRESULT hr = Rec(L"GetAnonymousCode");
        PutText(pbstrCode, Ans().anonymousCode);
        return hr;
    }
    HRESULT GetQuantity(double* pdQuantity) {
        // The quantity goes in and out. The incoming value is logged before it can be replaced,
        // and a null pointer is logged as 0.
        HRESULT hr = Rec(L"GetQuantity", pdQuantity ? *pdQuantity : 0.0);
        // Replaced only when the test has set a quantity. With an incoming 3 and none set, the
        // caller keeps its 3.
        if (pdQuantity && Ans().quantity) *pdQuantity = *Ans().quantity;
        return hr;
    }
    HRESULT GetObligation(LONG* p) { return Value(L"GetObligation", p, Ans().obligation); }
    HRESULT GetRuleCode(BSTR* pbstrRuleCode) {
        HRESULT hr = Rec(L"GetRuleCode");
        PutText(pbstrRuleCode, Ans().ruleCode);
        return hr;
    }
    HRESULT GetUnitMT(double* p) { return Value(L"GetUnitMT", p, Ans().unitMT); }
    HRESULT GetUnitTT(double* p) { return Value(L"GetUnitTT", p, Ans().unitTT); }
    HRESULT GetScalingFactorMT(double* p) { return Value(L"GetScalingFactorMT", p, Ans().scalingFactorMT); }
    HRESULT GetScalingFactorTT(double* p) { return Value(L"GetScalingFactorTT", p, Ans().scalingFactorTT); }
    HRESULT GetUnitFactorMT(double* p) { return Value(L"GetUnitFactorMT", p, Ans().unitFactorMT); }
    HRESULT GetUnitFactorTT(double* p) { return Value(L"GetUnitFactorTT", p, Ans().unitFactorTT); }
    HRESULT GetAmountMT(double* p) { return Value(L"GetAmountMT", p, Ans().amountMT); }
    HRESULT GetAmountTT(double* p) { return Value(L"GetAmountTT", p, Ans().amountTT); }

private:
    // Shared by the getters of plain values: log the call, write the prepared value even on a
    // failure, and return the prepared result without a status.
    template <class T>
    HRESULT Value(const wchar_t* operation, T* out, T value) {
        HRESULT hr = Rec(operation);
        Put(out, value);
        return hr;
    }
};

// ---------------------------------------------------------------- main interfaces
// The members of every family's main interface; each overrides where IMain declares it.
template <class IMain, class IValidate>
class CFakeChecker : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IMain>, public Recorder {
public:
    BEGIN_COM_MAP(CFakeChecker)
        COM_INTERFACE_ENTRY_IID(IidOf<IMain>(), IMain)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT Open(LONG lDataLanguage, VARIANT_BOOL* pbStatus) { return Status(Rec(L"Open", lDataLanguage), pbStatus); }
    HRESULT Close(VARIANT_BOOL* pbStatus) { return Status(Rec(L"Close"), pbStatus); }
    HRESULT SetCaseData(LONG lCanton, LONG lLaw, LONG lReserved, VARIANT_BOOL* pbStatus) {
        return Status(Rec(L"SetCaseData", lCanton, lLaw, lReserved), pbStatus);
    }
    HRESULT GetErrorText(BSTR* pbstrText, VARIANT_BOOL* pbStatus) { return ErrorText(pbstrText, nullptr, pbStatus); }
    HRESULT GetErrorText(BSTR* pbstrText, LONG* plCode, VARIANT_BOOL* pbStatus) {
        return ErrorText(pbstrText, plCode, pbStatus);
    }
    // Creates the validation object on the first successful call and returns the same one
    // afterwards. Any prepared result other than S_OK leaves the caller with null. The validation
    // object shares only the state and has no link back to this checker, so it may outlive it.
    HRESULT GetValidate(IValidate** ppIValidate) {
        if (!ppIValidate) return E_POINTER;
        *ppIValidate = nullptr;
        HRESULT hr = Rec(L"GetValidate");
        if (hr != S_OK) return hr;
        if (!m_validate) {
            CComObject<CFakeValidate<IValidate>>* p = nullptr;
            hr = CComObject<CFakeValidate<IValidate>>::CreateInstance(&p);
            if (FAILED(hr)) return hr;
            // Bound before it is handed out, since its first call already needs the state.
            p->Bind(m_state, m_component);
            m_validate = rechnova::ComPtr<IValidate>::Retain(p);
        }
        m_validate.CopyTo(ppIValidate);
        return S_OK;
    }
    // Works like GetValidate: one input object per checker, so values set through one pointer are
    // read back through the next.
    HRESULT GetInput(IAmbulantInput** ppIAmbulantInput) {
        if (!ppIAmbulantInput) return E_POINTER;
        *ppIAmbulantInput = nullptr;
        HRESULT hr = Rec(L"GetInput");
        if (hr != S_OK) return hr;
        if (!m_input) {
            CComObject<CFakeInput>* p = nullptr;
            hr = CComObject<CFakeInput>::CreateInstance(&p);
            if (FAILED(hr)) return hr;
            p->Bind(m_state, m_component);
            m_input = rechnova::ComPtr<IAmbulantInput>::Retain(p);
        }
        m_input.CopyTo(ppIAmbulantInput);
        return S_OK;
    }
    // Restarts the walk even when the prepared result is a failure. The forms with and without an
    // end date share the m_next position.
    HRESULT GetFirstCode(BSTR* c, BSTR* n, BSTR* f, DATE* from, VARIANT_BOOL* pbStatus) {
        m_next = 0;
        return Code(L"GetFirstCode", c, n, f, from, nullptr, pbStatus);
    }
    HRESULT GetNextCode(BSTR* c, BSTR* n, BSTR* f, DATE* from, VARIANT_BOOL* pbStatus) {
        return Code(L"GetNextCode", c, n, f, from, nullptr, pbStatus);
    }
    HRESULT GetFirstCode(BSTR* c, BSTR* n, BSTR* f, DATE* from, DATE* to, VARIANT_BOOL* pbStatus) {
        m_next = 0;
        return Code(L"GetFirstCode", c, n, f, from, to, pbStatus);
    }
    HRESULT GetNextCode(BSTR* c, BSTR* n, BSTR* f, DATE* from, DATE* to, VARIANT_BOOL* pbStatus) {
        return Code(L"GetNextCode", c, n, f, from, to, pbStatus);
    }
    HRESULT GetFurtherText(BSTR* p) { return Text(L"GetFurtherText", p, Ans().furtherText); }
    HRESULT GetBuildDate(DATE* p) {
        HRESULT hr = Rec(L"GetBuildDate");
        Put(p, Ans().buildDate);
        return hr;
    }
    HRESULT GetVersionText(BSTR* p) { return Text(L"GetVersionText", p, Ans().versionText); }
    HRESULT GetNameText(BSTR* p) {
        // A copy, so the fallback text is not written into the shared answers.
        std::wstring name = Ans().nameText;
        if (name.empty()) name = std::wstring(ComponentName(m_component)) + L" Copyright \u00A9 by Example Ltd";
        return Text(L"GetNameText", p, name);
    }
    HRESULT GetLanguage(LONG* plLanguage) {
        HRESULT hr = Rec(L"GetLanguage");
        Put(plLanguage, Ans().language);
        return hr;
    }
    HRESULT SetLanguage(LONG lLanguage) {
        HRESULT hr = Rec(L"SetLanguage", lLanguage);
        // Changes the shared answers, so the new language also shows in other objects of the same
        // component and in what the test reads through Answer. A prepared failure leaves it as it
        // was.
        if (hr == S_OK) Ans().language = lLanguage;
        return hr;
    }
    // Role, option and place are only logged, and the prepared result is returned.
    HRESULT SetRole(LONG lRole) { return Rec(L"SetRole", lRole); }
    HRESULT SetOption(LONG lOption) { return Rec(L"SetOption", lOption); }
    HRESULT SetPlace(LONG lPlace) { return Rec(L"SetPlace", lPlace); }

private:
    HRESULT Text(const wchar_t* operation, BSTR* out, const std::wstring& value) {
        HRESULT hr = Rec(operation);
        PutText(out, value);
        return hr;
    }
    // Hands out the entry at m_next and moves on; past the end it returns S_FALSE with a false
    // status. With two codes, GetFirstCode gives the first, GetNextCode the second, and a further
    // GetNextCode S_FALSE. A prepared result other than S_OK does not advance the position.
    HRESULT Code(const wchar_t* operation, BSTR* c, BSTR* n, BSTR* f, DATE* from, DATE* to, VARIANT_BOOL* pbStatus) {
        HRESULT hr = Rec(operation);
        const std::vector<CodeEntry>& codes = Ans().codes;
        CodeEntry entry;
        if (hr == S_OK) {
            if (m_next < codes.size())
                entry = codes[m_next++];
            else
                hr = S_FALSE;
        }
        // Without an entry these are the values of a fresh CodeEntry, so the out parameters are
        // written in every case.
        PutText(c, entry.code);
        PutText(n, entry.name);
        PutText(f, entry.furtherText);
        Put(from, entry.validFrom);
        // Null in the forms that have no end date.
        if (to) *to = entry.validTo;
        return Status(hr, pbStatus);
    }

    rechnova::ComPtr<IValidate> m_validate;
    rechnova::ComPtr<IAmbulantInput> m_input;
    // Starts at 0, so a GetNextCode without a GetFirstCode before it begins with the first entry.
    size_t m_next = 0;
};

// ---------------------------------------------------------------- class objects
template <class T>
class CFakeFactory final : public rechnova::ClassFactoryBase {
public:
    CFakeFactory(std::shared_ptr<FakeState> state, Component c) : m_state(std::move(state)), m_component(c) {}

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The fakes cannot be part of an outer object, so aggregation is refused before anything
        // is created or counted.
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        CComObject<T>* p = nullptr;
        HRESULT hr = CComObject<T>::CreateInstance(&p);
        if (FAILED(hr)) return hr;
        p->Bind(m_state, m_component);
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            // Counted before the interface is requested, so a request for an unsupported interface
            // counts as well.
            ++m_state->created[size_t(m_component)];
        }
        // Keeps the object alive while QueryInterface runs. Afterwards the caller's reference from
        // QueryInterface keeps it, and if that call failed nothing else does.
        const auto held = rechnova::ComPtr<CComObject<T>>::Retain(p);
        return held->QueryInterface(riid, ppv);
    }
    // No lock count is kept, because the class object is held by its registration until Remove
    // revokes it.
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    std::shared_ptr<FakeState> m_state;
    Component m_component;
};

// Creates the factory for one pair of interfaces and registers it. COM takes its own reference, so
// the factory outlives the local pointer. The multiple-use flag lets one registration serve
// repeated creations.
template <class IMain, class IValidate>
HRESULT Register(const std::shared_ptr<FakeState>& state, Component c, DWORD* cookie) {
    const auto factory = rechnova::ComPtr<IClassFactory>::Retain(
        new (std::nothrow) CFakeFactory<CFakeChecker<IMain, IValidate>>(state, c));
    if (!factory) return E_OUTOFMEMORY;
    return CoRegisterClassObject(ComponentClsid(c), factory.get(), CLSCTX_ALL, REGCLS_MULTIPLEUSE, cookie);
}

}  // namespace

const wchar_t* ComponentName(Component c) {
    // Indexed by the Component value, so the names must stand in the order of its enumerators; the
    // same holds for the CLSIDs below.
    static const wchar_t* const kNames[] = {L"ambulantChecker", L"assayChecker",     L"pharmaChecker",
                                            L"deviceChecker",   L"therapyChecker",   L"caseGroupChecker",
                                            L"otherChecker"};
    return kNames[size_t(c)];
}

const CLSID& ComponentClsid(Component c) {
    static const CLSID* const kClsids[] = {&CLSID_ambulantChecker, &CLSID_assayChecker,     &CLSID_pharmaChecker,
                                           &CLSID_deviceChecker,   &CLSID_therapyChecker,   &CLSID_caseGroupChecker,
                                           &CLSID_otherChecker};
    return *kClsids[size_t(c)];
}

// Gives one line per call, such as "pharmaChecker.Open(1)" or "assayChecker.IValidate.GetUnit()".
// Texts stand without quotes, so a null and an empty string look the same.
std::wstring Call::Text() const {
    std::wstring text = component + L"." + operation + L"(";
    for (size_t i = 0; i < args.size(); ++i) text += (i ? L", " : L"") + args[i];
    return text + L")";
}

FakeValidators::FakeValidators() : m_state(std::make_shared<FakeState>()) {}

// Revokes what is still registered, so later creations no longer reach these fakes.
FakeValidators::~FakeValidators() {
    for (Component c : kAllComponents) Remove(c);
}

// Installing a component twice is harmless: a cookie other than 0 means it is registered, and the
// second call does nothing.
HRESULT FakeValidators::Install(Component c) {
    DWORD& cookie = m_cookies[size_t(c)];
    if (cookie) return S_OK;
    // Pairs the component with its two interface types, which must belong to the same family
    // because CFakeChecker::GetValidate hands out the second.
    switch (c) {
        case Component::Ambulant: return Register<IAmbulantChecker, IAmbulantValidate>(m_state, c, &cookie);
        case Component::Assay: return Register<IAssayChecker, IAssayValidate>(m_state, c, &cookie);
        case Component::Pharma: return Register<IPharmaChecker, IPharmaValidate>(m_state, c, &cookie);
        case Component::Device: return Register<IDeviceChecker, IDeviceValidate>(m_state, c, &cookie);
        case Component::Therapy: return Register<ITherapyChecker, ITherapyValidate>(m_state, c, &cookie);
        case Component::CaseGroup: return Register<ICaseGroupChecker, ICaseGroupValidate>(m_state, c, &cookie);
        case Component::Other: return Register<IOtherChecker, IOtherValidate>(m_state, c, &cookie);
    }
    return E_INVALIDARG;
}

// Stops at the first failure. Components registered before it stay installed until Remove or the
// destructor.
HRESULT FakeValidators::InstallAll() {
    for (Component c : kAllComponents) {
        HRESULT hr = Install(c);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Does nothing for a component that is not installed. Setting the cookie to 0 lets Install
// register it again; recorded calls, answers and objects already created stay.
void FakeValidators::Remove(Component c) {
    DWORD& cookie = m_cookies[size_t(c)];
    if (cookie) CoRevokeClassObject(cookie);
    cookie = 0;
}

// Returns the live answers for the test to fill in. They are read and changed without the lock, so
// set them while no other thread is calling the fakes.
Answers& FakeValidators::Answer(Component c) { return m_state->answers[size_t(c)]; }

// A copy made under the lock, so the caller can go through it while further calls are recorded.
std::vector<Call> FakeValidators::Calls() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->calls;
}

std::vector<std::wstring> FakeValidators::CallTexts() const {
    std::vector<std::wstring> texts;
    // Calls takes the lock itself and the mutex is not recursive, so it must not be called with
    // the lock held.
    for (const Call& call : Calls()) texts.push_back(call.Text());
    return texts;
}

// Keeps the order of recording and includes the calls on the component's validation and input
// objects, which are logged under the same component name.
std::vector<std::wstring> FakeValidators::CallTexts(Component c) const {
    std::vector<std::wstring> texts;
    for (const Call& call : Calls())
        if (call.component == ComponentName(c)) texts.push_back(call.Text());
    return texts;
}

// Empties the log only; answers and creation counts stay, so a test can set up, clear and then
// look at the calls of one step.
void FakeValidators::ClearCalls() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->calls.clear();
}

// Counts the main objects made by the factory. Validation and input objects are created directly
// by the checker and do not count.
LONG FakeValidators::Created(Component c) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->created[size_t(c)];
}

}  // namespace rechnova::validators::fake

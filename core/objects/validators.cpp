// The request's binding of the tariff validator components: creation, the
// open operations with their traces, code lists and depends_on records, the
// session data, Reset and a new data language, the version and id texts of a
// depends_on record, and the checks of the whole invoice at Finalize.
#include "objects/validators.h"

#include "objects/generalinvoicerequest.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <type_traits>

using rechnova::core::CheckerFamily;
using rechnova::core::CheckerSlot;
using rechnova::core::kCheckerNotCreatable;
using rechnova::core::LeadingNumber;
using rechnova::core::NonNull;
using rechnova::core::RecordFailure;

namespace {

// What tells one component from another in the open operation.
struct CheckerInfo {
    const CLSID* clsid;
    const IID* iid;
    const wchar_t* dependsKey;  // lower case; found in the name of its depends_on record
    const wchar_t* logText;     // the trace when it is opened, before its version text
};

const CheckerInfo kAmbulantInfo = {&CLSID_ambulantChecker, &IID_IAmbulantChecker, L"ambulantchecker",
                                   L"open ambulantChecker "};
const CheckerInfo kAssayInfo = {&CLSID_assayChecker, &IID_IAssayChecker, L"assaychecker", L"open assayChecker    "};
const CheckerInfo kPharmaInfo = {&CLSID_pharmaChecker, &IID_IPharmaChecker, L"pharmachecker",
                                 L"open pharmaChecker   "};
const CheckerInfo kDeviceInfo = {&CLSID_deviceChecker, &IID_IDeviceChecker, L"devicechecker",
                                 L"open deviceChecker  "};
const CheckerInfo kTherapyInfo = {&CLSID_therapyChecker, &IID_ITherapyChecker, L"therapychecker",
                                  L"open therapyChecker "};
const CheckerInfo kCaseGroupInfo = {&CLSID_caseGroupChecker, &IID_ICaseGroupChecker, L"casegroupchecker",
                                    L"open caseGroupChecker "};
const CheckerInfo kOtherInfo = {&CLSID_otherChecker, &IID_IOtherChecker, L"otherchecker", L"open otherChecker "};

// The code "AutomaticCodeTransformationOff" that assayChecker receives once after it is opened.
constexpr const wchar_t* kAssayTransformationOff = L"AutomaticCodeTransformationOff";

// Components with a further text and a build date (all but the two list components).
template <class I>
constexpr bool kHasIdentification = requires(I* i, BSTR* text, DATE* date) {
    i->GetFurtherText(text);
    i->GetBuildDate(date);
};
// The two components that deliver a code list; otherChecker's entries carry a second date.
template <class I>
constexpr bool kHasCodeList = requires(I* i, BSTR* t, DATE* d, VARIANT_BOOL* s) { i->GetFirstCode(t, t, t, d, s); };
template <class I>
constexpr bool kHasCodeListTo = requires(I* i, BSTR* t, DATE* d, VARIANT_BOOL* s) {
    i->GetFirstCode(t, t, t, d, d, s);
};

// The text of a text getter of a component; empty when the call fails.
template <class I>
CBstr ReadText(I* itf, HRESULT (STDMETHODCALLTYPE I::*getter)(BSTR*)) {
    CBstr text;
    if (!itf || (itf->*getter)(text.GetAddress()) != S_OK) return CBstr(L"");
    return NonNull(text);
}

// Creates a component by its class id through IUnknown, runs it and asks for
// its main interface; null when any step fails.
template <class IMain>
rechnova::ComPtr<IMain> CreateChecker(const CheckerInfo& info) {
    rechnova::ComPtr<IUnknown> unknown;
    HRESULT hr = CoCreateInstance(*info.clsid, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.put_void());
    if (hr == CO_E_NOTINITIALIZED) {
        // A thread without COM: start it here and try once more (not undone).
        CoInitialize(nullptr);
        hr = CoCreateInstance(*info.clsid, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.put_void());
    }
    if (FAILED(hr) || !unknown) return nullptr;
    if (FAILED(OleRun(unknown))) return nullptr;
    return unknown.As<IMain>(*info.iid);
}

// The module language handed to the components (1 German ... 4 English).
LONG ModuleLanguage(const CInvoiceBase* common) { return common ? common->language : 1; }

// First step of every session: the module language, set only when it differs.
template <class IMain>
LONG SyncLanguage(IMain* main, LONG language) {
    LONG current = 0;
    HRESULT hr = main->GetLanguage(&current);
    if (hr != S_OK) return hr;
    if (current != language) hr = main->SetLanguage(language);
    return hr;
}

// A refused open or reopen: the component gets the module language before its text is read, so that
// the text (a table that cannot be read, say) is in the language of the component's later texts.
template <class IMain>
LONG RecordOpenFailure(CInvoiceBase* common, const void* key, IMain* main, HRESULT hr) {
    SyncLanguage(main, ModuleLanguage(common));  // a failure here leaves the text as it is
    return RecordFailure(common, key, main, hr);
}

// The open operation that the seven components share.
template <class IMain, class IValidate>
LONG OpenChecker(CGeneralInvoiceRequest& request, CheckerSlot<IMain, IValidate>& slot, const CheckerInfo& info) {
    constexpr bool kAmbulant = std::is_same_v<IMain, IAmbulantChecker>;
    constexpr bool kAssay = std::is_same_v<IMain, IAssayChecker>;
    constexpr bool kOther = std::is_same_v<IMain, IOtherChecker>;
    CInvoiceBase* common = request.m_pCommon;
    const void* key = &request;
    CGeneralInvoiceRequest::CheckerSessions& sessions = request.Checkers();

    // Opened before: only make sure that it is still named in depends_on (Reset empties the list),
    // with the further text and date of the first open.
    if (slot.bOpened && slot.pMain) {
        if (request.HasDependsOn(info.dependsKey)) return 0;
        CBstr version = ReadText(slot.pMain.get(), &IMain::GetVersionText);
        CBstr name = ReadText(slot.pMain.get(), &IMain::GetNameText);
        request.AddDependsOn(name, version, slot.recordFurther, slot.recordDate);
        return 0;
    }

    if (!slot.pMain) {
        if (slot.bMissing) return kCheckerNotCreatable;
        slot.pMain = CreateChecker<IMain>(info);
        if (!slot.pMain) {
            slot.bMissing = true;
            return kCheckerNotCreatable;
        }
    }

    bool validateObtained = false;
    if (!slot.pValidate) {
        rechnova::ComPtr<IValidate> validate;
        HRESULT hr = slot.pMain->GetValidate(&validate);
        if (hr != S_OK || !validate) return RecordFailure(common, key, slot.pMain.get(), hr != S_OK ? hr : E_POINTER);
        slot.pValidate = std::move(validate);
        validateObtained = true;
        if constexpr (kAmbulant) {
            rechnova::ComPtr<IAmbulantInput> input;
            hr = slot.pMain->GetInput(&input);
            if (hr != S_OK || !input) return RecordFailure(common, key, slot.pMain.get(), hr != S_OK ? hr : E_POINTER);
            sessions.pAmbulantInput = std::move(input);
            sessions.pLastSyncedInput = nullptr;
        }
    }

    if constexpr (kOther) {
        if (validateObtained) {
            VARIANT_BOOL status = VARIANT_FALSE;
            CBstr empty(L"");
            const HRESULT hr = slot.pValidate->Reset(empty.GetBSTR(), 1, 1, &status);
            if (hr != S_OK) return RecordFailure(common, key, slot.pValidate.get(), hr);
        }
    }

    {
        VARIANT_BOOL status = VARIANT_FALSE;
        const HRESULT hr = slot.pMain->Open(static_cast<LONG>(request.eDataLanguage), &status);
        if (hr != S_OK) return RecordOpenFailure(common, key, slot.pMain.get(), hr);
    }
    slot.bOpened = 1;

    const CBstr version = ReadText(slot.pMain.get(), &IMain::GetVersionText);
    CBstr further(L"");
    DATE buildDate = 0;
    std::wstring logLine = std::wstring(info.logText) + version.str();
    if constexpr (kHasIdentification<IMain>) {
        further = ReadText(slot.pMain.get(), &IMain::GetFurtherText);
        logLine += L"/" + further.str();
    }

    if constexpr (kHasCodeList<IMain> || kHasCodeListTo<IMain>) {
        std::vector<LONG>& codes = kOther ? sessions.otherTariffCodes : sessions.caseGroupCodes;
        codes.clear();
        if constexpr (!kOther) logLine += L"/";
        bool first = true;
        for (;;) {
            CBstr code, name, entryFurther;
            DATE validFrom = 0;
            [[maybe_unused]] DATE validTo = 0;
            VARIANT_BOOL status = VARIANT_FALSE;
            HRESULT hr;
            if constexpr (kHasCodeListTo<IMain>) {
                hr = first ? slot.pMain->GetFirstCode(code.GetAddress(), name.GetAddress(), entryFurther.GetAddress(),
                                                      &validFrom, &validTo, &status)
                           : slot.pMain->GetNextCode(code.GetAddress(), name.GetAddress(), entryFurther.GetAddress(),
                                                     &validFrom, &validTo, &status);
            } else {
                hr = first ? slot.pMain->GetFirstCode(code.GetAddress(), name.GetAddress(), entryFurther.GetAddress(),
                                                      &validFrom, &status)
                           : slot.pMain->GetNextCode(code.GetAddress(), name.GetAddress(), entryFurther.GetAddress(),
                                                     &validFrom, &status);
            }
            first = false;
            if (status == VARIANT_FALSE) {
                // The end of the list (S_FALSE) or a failure of the component.
                if (hr != S_OK && hr != S_FALSE) return RecordFailure(common, key, slot.pMain.get(), hr);
                break;
            }
            const std::wstring codeText = NonNull(code).str();
            codes.push_back(kOther ? CInvoiceBase::ParseTariffCode(codeText) : LeadingNumber(codeText));
            further = NonNull(entryFurther);
            buildDate = validFrom;
            if constexpr (!kOther) logLine += further.str() + L"/";
        }
    } else {
        if (slot.pMain->GetBuildDate(&buildDate) != S_OK) buildDate = 0;
    }

    if (common) common->Trace(logLine);
    slot.recordFurther = further;
    slot.recordDate = buildDate;

    // A component is named once: a loaded file may already name it.
    if (!request.HasDependsOn(info.dependsKey)) {
        const CBstr name = ReadText(slot.pMain.get(), &IMain::GetNameText);
        request.AddDependsOn(name, version, further, buildDate);
    }

    if constexpr (kAmbulant) {
        request.PrepareAmbulantSession();  // its result is not read
    }
    if constexpr (kAssay) {
        // The component is told once not to transform codes; its answer is not read.
        LONG result = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        CBstr code(kAssayTransformationOff);
        slot.pValidate->CheckService(&result, code.GetBSTR(), 0.0, 0.0, 0.0, 0.0, 0, 0, &status);
    }
    return 0;
}

// Resets one validation session; 0, or the recorded failure.
template <class IMain, class IValidate>
LONG ResetSession(CGeneralInvoiceRequest& request, CheckerSlot<IMain, IValidate>& slot) {
    if (!slot.pValidate) return 0;
    VARIANT_BOOL status = VARIANT_FALSE;
    HRESULT hr;
    if constexpr (std::is_same_v<IMain, IOtherChecker>) {
        CBstr empty(L"");
        hr = slot.pValidate->Reset(empty.GetBSTR(), 1, 1, &status);
    } else {
        hr = slot.pValidate->Reset(&status);
    }
    if (hr == S_OK) return 0;
    return RecordFailure(request.m_pCommon, &request, slot.pValidate.get(), hr);
}

// Closes an opened component and opens it again with the data language; 0, or the recorded failure.
template <class IMain, class IValidate>
LONG ReopenSession(CGeneralInvoiceRequest& request, CheckerSlot<IMain, IValidate>& slot) {
    if (!slot.pMain || !slot.bOpened) return 0;
    VARIANT_BOOL status = VARIANT_FALSE;
    slot.pMain->Close(&status);  // its result is not read
    const HRESULT hr = slot.pMain->Open(static_cast<LONG>(request.eDataLanguage), &status);
    if (hr == S_OK) return 0;
    return RecordOpenFailure(request.m_pCommon, &request, slot.pMain.get(), hr);
}

// Canton, law and the mapped values that the four case-data components receive.
struct CaseData {
    LONG canton;
    LONG law;
    LONG role;
    LONG place;
};

CaseData CaseDataOf(const CGeneralInvoiceRequest& request) {
    return {CInvoiceBase::MapCantonCode(static_cast<LONG>(request.treatment.eTreatmentCanton)),
            CGeneralInvoiceRequest::MapLawForChecker(static_cast<LONG>(request.law.eLawType)),
            CGeneralInvoiceRequest::MapRoleForChecker(static_cast<LONG>(request.request.eRoleType)),
            CGeneralInvoiceRequest::MapPlaceForChecker(static_cast<LONG>(request.request.ePlaceType))};
}

// The last step of the four case-data sessions.
template <class IMain>
LONG SetCaseData(IMain* main, const CaseData& data) {
    VARIANT_BOOL status = VARIANT_FALSE;
    return main->SetCaseData(data.canton, data.law, 0, &status);
}

// The session of a checker that takes the case: language, then the role
// (bWithRole) or option 1, the place and the case data; the first failure ends
// it. E_POINTER when the component is missing.
template <bool bWithRole, class IMain>
LONG PrepareCaseSession(const CGeneralInvoiceRequest& request, IMain* main) {
    if (!main) return E_POINTER;
    const CaseData data = CaseDataOf(request);
    LONG hr = SyncLanguage(main, ModuleLanguage(request.m_pCommon));
    if (hr == S_OK) {
        if constexpr (bWithRole)
            hr = main->SetRole(data.role);
        else
            hr = main->SetOption(1);
    }
    if (hr == S_OK) hr = main->SetPlace(data.place);
    if (hr == S_OK) hr = SetCaseData(main, data);
    return hr;
}

}  // namespace

// ================================================================ the answers of a component

// The blanks skipped are those of the C locale, whatever locale the client
// process has set.
LONG rechnova::core::LeadingNumber(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        if (value > INT32_MAX) value = int64_t(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    return static_cast<LONG>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// ================================================================ session state

const wchar_t* rechnova::core::CheckerShortKey(CheckerFamily family) {
    switch (family) {
        case CheckerFamily::Ambulant: return L"ambulant";
        case CheckerFamily::Assay: return L"assay";
        case CheckerFamily::Pharma: return L"pharma";
        case CheckerFamily::Device: return L"device";
        case CheckerFamily::Therapy: return L"therapy";
        case CheckerFamily::CaseGroup: return L"caseGroup";
        case CheckerFamily::Other: return L"other";
    }
    return L"";
}

void CGeneralInvoiceRequest::CheckerSessions::ReleaseAll() noexcept {
    pAmbulantInput.reset();
    pLastSyncedInput = nullptr;
    ambulant.Release();
    caseGroup.Release();
    assay.Release();
    pharma.Release();
    device.Release();
    therapy.Release();
    other.Release();
}

void CGeneralInvoiceRequest::CheckerSessionsDeleter::operator()(CheckerSessions* sessions) const noexcept {
    if (!sessions) return;
    sessions->ReleaseAll();
    delete sessions;
}

CGeneralInvoiceRequest::CheckerSessions& CGeneralInvoiceRequest::Checkers() {
    if (!m_pCheckers) m_pCheckers.reset(new CheckerSessions());
    return *m_pCheckers;
}

void CGeneralInvoiceRequest::ReleaseCheckers() noexcept {
    if (m_pCheckers) m_pCheckers->ReleaseAll();
}

// ================================================================ open operations

LONG CGeneralInvoiceRequest::OpenAmbulantChecker() { return OpenChecker(*this, Checkers().ambulant, kAmbulantInfo); }
LONG CGeneralInvoiceRequest::OpenAssayChecker() { return OpenChecker(*this, Checkers().assay, kAssayInfo); }
LONG CGeneralInvoiceRequest::OpenPharmaChecker() { return OpenChecker(*this, Checkers().pharma, kPharmaInfo); }
LONG CGeneralInvoiceRequest::OpenDeviceChecker() { return OpenChecker(*this, Checkers().device, kDeviceInfo); }
LONG CGeneralInvoiceRequest::OpenTherapyChecker() { return OpenChecker(*this, Checkers().therapy, kTherapyInfo); }
LONG CGeneralInvoiceRequest::OpenCaseGroupChecker() {
    return OpenChecker(*this, Checkers().caseGroup, kCaseGroupInfo);
}
LONG CGeneralInvoiceRequest::OpenOtherChecker() { return OpenChecker(*this, Checkers().other, kOtherInfo); }

LONG rechnova::core::CheckerOpenFailure(CGeneralInvoiceRequest& request, LONG (CGeneralInvoiceRequest::*open)()) {
    const LONG opened = (request.*open)();
    return opened == kCheckerNotCreatable ? 0 : opened;
}

// ================================================================ session data

LONG CGeneralInvoiceRequest::PrepareAmbulantSession() {
    IAmbulantChecker* main = Checkers().ambulant.pMain;
    if (!main) return E_POINTER;
    return SyncLanguage(main, ModuleLanguage(m_pCommon));
}

LONG CGeneralInvoiceRequest::PrepareAssaySession() {
    return PrepareCaseSession<true>(*this, Checkers().assay.pMain.get());
}

LONG CGeneralInvoiceRequest::PreparePharmaSession() {
    return PrepareCaseSession<false>(*this, Checkers().pharma.pMain.get());
}

LONG CGeneralInvoiceRequest::PrepareDeviceSession() {
    return PrepareCaseSession<false>(*this, Checkers().device.pMain.get());
}

LONG CGeneralInvoiceRequest::PrepareTherapySession() {
    return PrepareCaseSession<true>(*this, Checkers().therapy.pMain.get());
}

LONG CGeneralInvoiceRequest::PrepareCaseGroupSession() {
    ICaseGroupChecker* main = Checkers().caseGroup.pMain;
    if (!main) return E_POINTER;
    return SyncLanguage(main, ModuleLanguage(m_pCommon));
}

LONG CGeneralInvoiceRequest::PrepareOtherSession() {
    CheckerSlot<IOtherChecker, IOtherValidate>& slot = Checkers().other;
    if (!slot.pMain || !slot.pValidate) return E_POINTER;
    LONG hr = SyncLanguage(slot.pMain.get(), ModuleLanguage(m_pCommon));
    if (hr != S_OK) return hr;
    // otherChecker takes the law as the invoice gives it.
    VARIANT_BOOL status = VARIANT_FALSE;
    return slot.pValidate->SetCaseData(CInvoiceBase::MapCantonCode(static_cast<LONG>(treatment.eTreatmentCanton)),
                                       static_cast<LONG>(law.eLawType), static_cast<LONG>(patient.eSexType),
                                       patient.dBirthdate, &status);
}

// ================================================================ Reset and a new data language

LONG CGeneralInvoiceRequest::ResetCheckerSessions() {
    if (!m_pCheckers) return 0;
    CheckerSessions& s = *m_pCheckers;
    LONG status = ResetSession(*this, s.ambulant);
    if (status == 0) status = ResetSession(*this, s.assay);
    if (status == 0) status = ResetSession(*this, s.pharma);
    if (status == 0) status = ResetSession(*this, s.device);
    if (status == 0) status = ResetSession(*this, s.therapy);
    if (status == 0) status = ResetSession(*this, s.caseGroup);
    if (status == 0) status = ResetSession(*this, s.other);
    return status;
}

LONG CGeneralInvoiceRequest::ReopenCheckers() {
    if (!m_pCheckers) return 0;
    CheckerSessions& s = *m_pCheckers;
    LONG status = ReopenSession(*this, s.ambulant);
    if (status == 0) status = ReopenSession(*this, s.assay);
    if (status == 0) status = ReopenSession(*this, s.pharma);
    if (status == 0) status = ReopenSession(*this, s.device);
    if (status == 0) status = ReopenSession(*this, s.therapy);
    if (status == 0) status = ReopenSession(*this, s.caseGroup);
    if (status == 0) status = ReopenSession(*this, s.other);
    return status;
}

// ================================================================ code lists

bool CGeneralInvoiceRequest::IsCaseGroupCode(LONG lTariffCode) {
    if (OpenCaseGroupChecker() != 0 || !Checkers().caseGroup.pValidate) return false;
    for (LONG code : Checkers().caseGroupCodes)
        if (code == lTariffCode) return true;
    return false;
}

bool CGeneralInvoiceRequest::IsOtherTariffCode(LONG lTariffCode) {
    if (OpenOtherChecker() != 0 || !Checkers().other.pValidate) return false;
    for (LONG code : Checkers().otherTariffCodes)
        if (code == lTariffCode) return true;
    return false;
}

// ================================================================ depends_on

bool CGeneralInvoiceRequest::HasDependsOn(const wchar_t* key) const {
    if (!key) return false;
    CBstr lowerKey(key);
    lowerKey.MakeLower();
    for (const DependsOnRecord& record : dependsOnList) {
        CBstr name = record.bstrName;
        name.MakeLower();
        if (name.Find(lowerKey) >= 0) return true;
    }
    return false;
}

bool CGeneralInvoiceRequest::AddDependsOn(const CBstr& nameText, const CBstr& versionText, const CBstr& /*further*/,
                                          DATE buildDate) {
    if (nameText.IsEmpty()) return false;
    DependsOnRecord record;
    record.bPresent = true;
    const int length = nameText.GetLength();
    const int sign = nameText.Find(CBstr(L"\u00A9 by "));
    if (sign > 0) {
        // "X Copyright (c) by Y": the copyright is Y, the name X without the
        // character before the sign and without " Copyright".
        record.bstrCopyright = nameText.Right(length - sign - 5);
        CBstr name = nameText.Left(sign - 1);
        name.Replace(CBstr(L" Copyright"), CBstr(L""));
        record.bstrName = NonNull(name);
        record.bstrCopyright = NonNull(record.bstrCopyright);
    } else {
        record.bstrName = nameText;
    }
    LONG minor = 0;
    SplitVersion(versionText, &record.lVersion, &minor);
    record.lID = BuildDependsOnId(buildDate, minor);
    return dependsOnList.Add(record) >= 0;
}

LONG CGeneralInvoiceRequest::ParseVersionText(const std::string& text) {
    if (text.empty()) return 100;
    std::string digits;
    int dots = 0;
    size_t lastDot = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') digits += c;
        if (c == '.') {
            ++dots;
            lastDot = i;
        }
    }
    auto padded = [](std::string part) {
        while (part.size() < 3) part += '0';
        return part;
    };
    if (dots == 2) {
        const size_t tail = text.size() - lastDot - 1;
        if (tail < 3) {
            const size_t cut = digits.size() - std::min(tail, digits.size());
            digits = padded(digits.substr(0, cut)) + padded(digits.substr(cut));
        }
    } else if (dots == 1) {
        digits = padded(digits);
    }
    // The digits are read in 64 bits and the value is limited to 32 bits, so
    // that a long run of digits cannot overflow.
    int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) {
            value = INT32_MAX;
            break;
        }
    }
    if (value < 100) value *= 100;
    return static_cast<LONG>(value);
}

void CGeneralInvoiceRequest::SplitVersion(const CBstr& text, LONG* plVersion, LONG* plMinor) {
    const LONG v = ParseVersionText(text.Ansi());
    LONG version = v;
    LONG minor = 0;
    if (v > 100000) {
        version = v / 1000;
        minor = v % 1000;
    }
    if (plVersion) *plVersion = version;
    if (plMinor) *plMinor = minor;
}

LONG CGeneralInvoiceRequest::BuildDependsOnId(DATE dDate, LONG lMinor) {
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(dDate, &st)) st = SYSTEMTIME{};
    char text[64];
    std::snprintf(text, sizeof text, "1%03d%02d%02d%02d", static_cast<int>(lMinor), static_cast<int>(st.wYear % 100),
                  static_cast<int>(st.wMonth), static_cast<int>(st.wDay));
    const long long id = std::strtoll(text, nullptr, 10);
    return id > INT32_MAX ? INT32_MAX : static_cast<LONG>(id);
}

// ================================================================ value mappings

LONG CGeneralInvoiceRequest::MapRoleForChecker(LONG eRole) {
    return (eRole == enRoleDentist || eRole == enRoleOther) ? static_cast<LONG>(enRolePhysician) : eRole;
}

LONG CGeneralInvoiceRequest::MapPlaceForChecker(LONG ePlace) {
    return (ePlace == enPlaceAssociation || ePlace == enPlaceCompany) ? static_cast<LONG>(enPlacePractice) : ePlace;
}

LONG CGeneralInvoiceRequest::MapLawForChecker(LONG eLaw) {
    return (eLaw == enVVG || eLaw == enORG) ? static_cast<LONG>(enKVG) : eLaw;
}

// ================================================================ checks of the whole invoice

LONG CGeneralInvoiceRequest::RunValidatorInvoiceChecks(const ValidatorInvoiceChecks& checks, const void* key) {
    if (!m_pCheckers) return 0;  // no component was ever opened
    CheckerSessions& s = *m_pCheckers;

    if (checks.bAmbulant && s.ambulant.pValidate) {
        double amountMT = 0.0, amountTT = 0.0, amount = 0.0;
        LONG count = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        const HRESULT hr = s.ambulant.pValidate->CheckInvoice(&amountMT, &amountTT, &amount, &count, &status);
        if (hr != S_OK) return RecordFailure(m_pCommon, key, s.ambulant.pValidate.get(), hr);
    }

    // Laboratory services stored unchecked (waived, or assayChecker absent)
    // leave no validation interface: then there is nothing to ask.
    if (checks.bAssay && s.assay.pValidate) {
        double amount = 0.0;
        VARIANT_BOOL status = VARIANT_FALSE;
        const HRESULT hr = s.assay.pValidate->CheckInvoice(&amount, &status);
        if (hr != S_OK) return RecordFailure(m_pCommon, key, s.assay.pValidate.get(), hr);
    }

    if (s.other.pValidate) {
        for (const CBstr& tariff : checks.otherTariffs) {
            double amount = 0.0;
            VARIANT_BOOL status = VARIANT_FALSE;
            const CBstr tariffType = NonNull(tariff);
            const HRESULT hr = s.other.pValidate->CheckInvoice(tariffType.GetBSTR(), &amount, &status);
            if (hr != S_OK) return RecordFailure(m_pCommon, key, s.other.pValidate.get(), hr);
        }
    }
    return 0;
}

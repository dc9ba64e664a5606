// The input paths of the tariff families: AddService hands each service to
// the path of its checker code, AddServiceEx to the ambulatory path. A path
// asks the family's validator to check the service, takes the values that the
// client left out, checks a given amount, stores the record in its list and
// counts it. The components are bound in validators.cpp.
#include "model/amounts.h"
#include "objects/generalinvoicerequest.h"
#include "objects/serviceexinput.h"
#include "objects/validators.h"

#include <rechnova/invoicebase.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

using rechnova::core::CheckerFamily;
using rechnova::core::CheckerOpenFailure;
using rechnova::core::CheckerShortKey;
using rechnova::core::DoubleToText;
using rechnova::core::kCheckerNotCreatable;
using rechnova::core::LeadingNumber;
using rechnova::core::NonNull;
using rechnova::core::RecordCheckFailure;
using rechnova::core::RecordFailure;

namespace {

using rechnova::ErrorId;

// How far an ambulatory unit, amount or quantity may stray.
constexpr double kAmbulantTolerance = 0.0100001;

// The validation result by which pharmaChecker says that it did not check.
constexpr LONG kNotChecked = -100;
// The rule code after which the component's values of a changed quantity apply.
constexpr LONG kQuantityRule = 17;

// Laboratory: the analysis list 317 applies from 1 July 2009 on, 316 before.
constexpr DATE kLab317From = 39995.0;

// Group codes of the ambulatory tariff.
constexpr LONG kAmbulantListCode = 1003;
constexpr LONG kAmbulantCheckerCode = 1002;

// Texts recorded when a failing component gives no error text.
constexpr const wchar_t* kFallbackPhysician =
    L"delegated01 unspecified error from ambulantChecker100::IAmbulantInput::SetPhysician";
constexpr const wchar_t* kFallbackPatient =
    L"delegated02 unspecified error from ambulantChecker100::IAmbulantInput::SetPatient";
constexpr const wchar_t* kFallbackTreatment =
    L"delegated03 unspecified error from ambulantChecker100::IAmbulantInput::SetTreatment";
constexpr const wchar_t* kFallbackDignity =
    L"delegated04 unspecified error from ambulantChecker100::IAmbulantInput::AddDignity";
constexpr const wchar_t* kFallbackSection =
    L"delegated05 unspecified error from ambulantChecker100::IAmbulantInput::AddSection";
constexpr const wchar_t* kFallbackAmbulant = L"delegated06 unspecified error from ambulantChecker100::IValidate";
constexpr const wchar_t* kFallbackAssay = L"delegated unspecified error from assayChecker100::IValidate";
constexpr const wchar_t* kFallbackPharma = L"delegated unspecified error from pharmaChecker100::IValidate";
constexpr const wchar_t* kFallbackDevice = L"delegated unspecified error from deviceChecker100::IValidate";
constexpr const wchar_t* kFallbackTherapy = L"delegated unspecified error from therapyChecker100::IValidate";
constexpr const wchar_t* kFallbackCaseGroup = L"delegated unspecified error from caseGroupChecker100::IValidate";
constexpr const wchar_t* kFallbackOther = L"delegated unspecified error from otherChecker200::IValidate";

// Only an exact 0 (either sign) is a value not given, which the tables fill; any other value,
// however small, is kept as given.
bool Missing(double value) { return value == 0; }

// A value getter of a validation interface: the path's result becomes the
// call's; the value is taken only from a successful call.
template <class I, class T, class F>
void Take(I* validate, F getter, T& field, LONG& result) {
    T value{};
    result = (validate->*getter)(&value);
    if (result == S_OK) field = value;
}

template <class I, class F>
void TakeText(I* validate, F getter, CBstr& field, LONG& result) {
    CBstr value;
    result = (validate->*getter)(value.GetAddress());
    if (result == S_OK) field = NonNull(value);
}

// What the common path of the checked families needs to know of a family;
// its component calls are the family's own (the check and take functions).
struct FamilyPath {
    CheckerFamily family;
    ServiceListIndex list;    // the target list; kServiceListCount: the list of the list code
    bool bSetListIndex;       // lListIndex = lID
    const wchar_t* fallback;  // recorded for a refusal without text
};

// A waived check with the client's text, unit and unit factor is stored as given, without asking
// the component; when one of them is missing the component is asked all the same (for its values).
bool StoredAsGiven(const ServiceRecord& s) {
    return s.eIgnoreValidate != enNo && !s.bstrText.IsEmpty() && !Missing(s.dUnit) && !Missing(s.dUnitFactor);
}

// "tariff::code", the insert that names a service.
std::wstring ServiceName(const ServiceRecord& s) { return s.bstrTariffType.str() + L"::" + s.bstrCode.str(); }

// Stores a checked or unchecked service: amount, GLN indexes, list, counter.
// A service that ends without a text (after the table had its turn) cannot be
// billed and is refused naming the argument; so is a unit factor that the file
// cannot carry (the one intake of both service roads, below).
LONG StoreService(CGeneralInvoiceRequest& request, ServiceRecord& s, ServiceListIndex list, LONG lListCode,
                  LONG lCheckerCode, bool bSetListIndex) {
    if (s.bstrText.IsEmpty())
        return CInvoiceBase::RaiseOrStatus(request.m_pCommon, ErrorId::ServiceIncomplete, &request,
                                           L"AddService(bstrText)", ServiceName(s).c_str());
    if (const LONG refused = rechnova::core::RefuseUnitFactor(request.m_pCommon, &request, s.dUnitFactor, L"dUnitFactor"))
        return refused;
    // The unit, a given amount and the product of quantity, unit and factors stay within the
    // invoice's maximum amount, each named as its argument.
    const double givenAmount = s.dAmount;
    const bool given = !Missing(givenAmount);
    for (const auto& [amount, argument] :
         {std::pair{s.dUnit, L"AddService(dUnit)"}, std::pair{given ? givenAmount : 0.0, L"AddService(dAmount)"},
          std::pair{CGeneralInvoiceRequest::ServiceAmount(s),
                    L"AddService(dQuantity × dUnit × dUnitFactor × dExternalFactor)"}})
        if (const LONG refused = request.RefuseAmountBeyondMaximum(&request, amount, argument)) return refused;
    // A given amount is checked against the computed one.
    if (!given) s.dAmount = CGeneralInvoiceRequest::ServiceAmount(s);
    if (given || !std::isfinite(s.dAmount)) {
        const LONG status = request.CheckServiceAmount(s, givenAmount);
        if (status != 0) return status;
    }
    request.GetPartyIndexes(s.bstrProviderEAN, s.bstrResponsibleEAN, &s.lProviderIndex, &s.lResponsibleIndex);

    RecordList<ServiceRecord>& target =
        request.serviceLists[list == kServiceListCount ? ServiceListOfListCode(lListCode) : list];
    s.dQuantityEntered = s.dQuantity;
    s.lID = target.GetSize();
    if (bSetListIndex) s.lListIndex = s.lID;
    const LONG index = target.Add(s);
    // A service that cannot be counted is taken out again: the counters
    // must account for every stored service.
    if (index >= 0 &&
        !request.CountTariffService(s.lTariffCode, s.bstrTariffType, s.eIgnoreValidate, lListCode, lCheckerCode))
        target.RemoveAt(index);
    else if (index >= 0)
        return 0;
    s.lID = -1;
    if (bSetListIndex) s.lListIndex = -1;
    return CInvoiceBase::RaiseOrStatus(request.m_pCommon, ErrorId::ServiceNotStored, &request);
}

// Error 105 for a family whose component (or validation interface) is missing.
LONG RaiseMissing(CGeneralInvoiceRequest& request, CheckerFamily family) {
    const wchar_t* key = CheckerShortKey(family);
    return CInvoiceBase::RaiseOrStatus(request.m_pCommon, ErrorId::CheckerMissing, &request, key);
}

// Steps 2 to 6 of a checked family and the store; `check` calls the
// component's check of one service, `take` takes its values (both answer a status).
template <class IValidate, class Check, class Take>
LONG CheckedFamily(CGeneralInvoiceRequest& request, ServiceRecord& s, LONG lListCode, LONG lCheckerCode,
                   const FamilyPath& path, LONG (CGeneralInvoiceRequest::*open)(),
                   LONG (CGeneralInvoiceRequest::*prepare)(), IValidate* (*validateOf)(CGeneralInvoiceRequest&),
                   Check check, Take take) {
    if (!StoredAsGiven(s)) {
        const LONG opened = (request.*open)();
        IValidate* validate = validateOf(request);
        if (!validate) return RaiseMissing(request, path.family);
        if (opened != 0) return opened;

        LONG status = (request.*prepare)();
        // A failed session: the validation interface's text with the status.
        if (status != 0) return RecordFailure(request.m_pCommon, &request, validate, status);

        // A refused check: its text, or the family's fallback text.
        status = check(validate);
        if (status != 0)
            return RecordCheckFailure(request.m_pCommon, &request, validate, status, path.fallback,
                                      &s.lValidatorResult);

        if (rechnova::core::IsComponentMessage(s.bstrCode)) {
            // A message to the component: nothing is stored or counted.
            s.lValidatorResult = 0;
            return 0;
        }
        status = take(validate);
        if (status != 0) return status;
    }
    return StoreService(request, s, path.list, lListCode, lCheckerCode, path.bSetListIndex);
}

IAssayValidate* AssayValidate(CGeneralInvoiceRequest& r) { return r.Checkers().assay.pValidate; }
IPharmaValidate* PharmaValidate(CGeneralInvoiceRequest& r) { return r.Checkers().pharma.pValidate; }
IDeviceValidate* DeviceValidate(CGeneralInvoiceRequest& r) { return r.Checkers().device.pValidate; }
ITherapyValidate* TherapyValidate(CGeneralInvoiceRequest& r) { return r.Checkers().therapy.pValidate; }
ICaseGroupValidate* CaseGroupValidate(CGeneralInvoiceRequest& r) { return r.Checkers().caseGroup.pValidate; }
IOtherValidate* OtherValidate(CGeneralInvoiceRequest& r) { return r.Checkers().other.pValidate; }

// Text, unit and unit factor as the device, physiotherapy and laboratory families take them.
template <class I>
LONG TakeTextUnitFactor(I* v, ServiceRecord& s) {
    LONG result = 0;
    if (s.bstrText.IsEmpty()) TakeText(v, &I::GetText, s.bstrText, result);
    if (Missing(s.dUnit)) Take(v, &I::GetUnit, s.dUnit, result);
    if (Missing(s.dUnitFactor)) Take(v, &I::GetUnitFactor, s.dUnitFactor, result);
    return result;
}

}  // namespace

namespace rechnova::core {

LONG RefuseUnitFactor(CInvoiceBase* common, const void* key, double factor, const wchar_t* name) {
    if (!Missing(factor)) return 0;
    const std::wstring insert = std::wstring(name) + L"=" + DoubleToText(factor);
    return CInvoiceBase::RaiseOrStatus(common, ErrorId::TaxPointValueInvalid, key, insert.c_str());
}

LONG TakeExternalFactor(CInvoiceBase* common, const void* key, double factor, const wchar_t* name, double* magnitude) {
    if (!std::isfinite(factor)) {
        const std::wstring insert = std::wstring(name) + L"=" + DoubleToText(factor);
        return CInvoiceBase::RaiseOrStatus(common, ErrorId::TaxPointValueInvalid, key, insert.c_str());
    }
    if (magnitude) *magnitude = ExternalFactorMagnitude(factor);
    return 0;
}

bool IsComponentMessage(const CBstr& code) {
    CBstr text = code;
    text.MakeLower();
    text.Remove(L' ');
    return text.Find(CBstr(L"setparameter(")) >= 0;
}

}  // namespace rechnova::core

LONG CGeneralInvoiceRequest::AddTherapyService(ServiceRecord& s, LONG lListCode, LONG lCheckerCode) {
    if (s.lTariffCode != 311) s.eIgnoreValidate = enYes;
    static const FamilyPath path = {CheckerFamily::Therapy, kServiceListParamed, false, kFallbackTherapy};
    return CheckedFamily(
        *this, s, lListCode, lCheckerCode, path, &CGeneralInvoiceRequest::OpenTherapyChecker,
        &CGeneralInvoiceRequest::PrepareTherapySession, TherapyValidate,
        [&](ITherapyValidate* v) -> LONG {
            VARIANT_BOOL status = VARIANT_FALSE;
            return v->CheckService(&s.lValidatorResult, s.bstrCode.GetBSTR(), s.dQuantity, s.dUnit, s.dUnitFactor,
                                   s.lSessionNumber, s.dDateBegin, s.eIgnoreValidate, s.lID, &status);
        },
        [&](ITherapyValidate* v) { return TakeTextUnitFactor(v, s); });
}

LONG CGeneralInvoiceRequest::AddPharmaService(ServiceRecord& s, LONG lListCode, LONG lCheckerCode) {
    if (s.lTariffCode != 402 && s.lTariffCode != 403) s.eIgnoreValidate = enYes;
    static const FamilyPath path = {CheckerFamily::Pharma, kServiceListDrug, true, kFallbackPharma};
    return CheckedFamily(
        *this, s, lListCode, lCheckerCode, path, &CGeneralInvoiceRequest::OpenPharmaChecker,
        &CGeneralInvoiceRequest::PreparePharmaSession, PharmaValidate,
        [&](IPharmaValidate* v) -> LONG {
            VARIANT_BOOL status = VARIANT_FALSE;
            return v->CheckService(&s.lValidatorResult, s.bstrCode.GetBSTR(), s.dQuantity, s.dUnit, s.dUnitFactor,
                                   s.dDateBegin, s.eIgnoreValidate, s.lID, &status);
        },
        [&](IPharmaValidate* v) -> LONG {
            // A drug that the component did not check counts as unchecked.
            if (s.lValidatorResult == kNotChecked) s.eIgnoreValidate = enYes;
            LONG result = 0;
            if (Missing(s.dUnit)) Take(v, &IPharmaValidate::GetUnit, s.dUnit, result);
            if (Missing(s.dUnitFactor)) Take(v, &IPharmaValidate::GetUnitFactor, s.dUnitFactor, result);
            return result;
        });
}

LONG CGeneralInvoiceRequest::AddAssayService(ServiceRecord& s, LONG lListCode, LONG lCheckerCode) {
    // The analysis list follows the date of the service, whatever type the client gave.
    if (s.dDateBegin >= kLab317From) {
        s.bstrTariffType = L"317";
        s.lTariffCode = 317;
    } else {
        s.bstrTariffType = L"316";
        s.lTariffCode = 316;
    }
    static const FamilyPath path = {CheckerFamily::Assay, kServiceListLab, false, kFallbackAssay};
    return CheckedFamily(
        *this, s, lListCode, lCheckerCode, path, &CGeneralInvoiceRequest::OpenAssayChecker,
        &CGeneralInvoiceRequest::PrepareAssaySession, AssayValidate,
        [&](IAssayValidate* v) -> LONG {
            VARIANT_BOOL status = VARIANT_FALSE;
            return v->CheckService(&s.lValidatorResult, s.bstrCode.GetBSTR(), s.dQuantity, s.dUnit, s.dUnitFactor,
                                   s.dDateBegin, s.eIgnoreValidate, s.lID, &status);
        },
        [&](IAssayValidate* v) -> LONG {
            LONG result = TakeTextUnitFactor(v, s);
            if (s.bstrTariffType == L"316") {
                // An analysis of the old list may be billed under an anonymous code.
                CBstr anonymous;
                result = v->GetAnonymousCode(anonymous.GetAddress());
                if (result == S_OK && !anonymous.IsEmpty()) {
                    s.bstrCode = anonymous;
                    s.bstrText = eDataLanguage == enFrench    ? L"Position anonyme"
                                 : eDataLanguage == enItalian ? L"Posizione anonima"
                                                              : L"Anonyme Position";
                }
            }
            return result;
        });
}

LONG CGeneralInvoiceRequest::AddDeviceService(ServiceRecord& s, LONG lListCode, LONG lCheckerCode) {
    if (s.lTariffCode != 452 && s.lTariffCode != 454) s.eIgnoreValidate = enYes;
    static const FamilyPath path = {CheckerFamily::Device, kServiceListMigel, false, kFallbackDevice};
    return CheckedFamily(
        *this, s, lListCode, lCheckerCode, path, &CGeneralInvoiceRequest::OpenDeviceChecker,
        &CGeneralInvoiceRequest::PrepareDeviceSession, DeviceValidate,
        [&](IDeviceValidate* v) -> LONG {
            // Tariff 454 is named in the code.
            const CBstr code = s.lTariffCode == 454 ? CBstr(L"454::") + s.bstrCode : s.bstrCode;
            VARIANT_BOOL status = VARIANT_FALSE;
            return v->CheckService(&s.lValidatorResult, code.GetBSTR(), s.dQuantity, s.dUnit, s.dUnitFactor,
                                   s.dDateBegin, s.eIgnoreValidate, s.lID, &status);
        },
        [&](IDeviceValidate* v) { return TakeTextUnitFactor(v, s); });
}

LONG CGeneralInvoiceRequest::AddCaseGroupService(ServiceRecord& s, LONG lListCode, LONG lCheckerCode) {
    static const FamilyPath path = {CheckerFamily::CaseGroup, kServiceListCount, true, kFallbackCaseGroup};
    // Only the case groups that caseGroupChecker lists are checked; the others
    // (and all when the component is missing) are stored as they are. A component
    // that exists but cannot read its table cannot tell its case groups: refused.
    if (!IsCaseGroupCode(s.lTariffCode)) {
        const LONG failure =
            StoredAsGiven(s) ? 0 : CheckerOpenFailure(*this, &CGeneralInvoiceRequest::OpenCaseGroupChecker);
        if (failure != 0) return failure;
        return StoreService(*this, s, kServiceListCount, lListCode, lCheckerCode, true);
    }
    return CheckedFamily(
        *this, s, lListCode, lCheckerCode, path, &CGeneralInvoiceRequest::OpenCaseGroupChecker,
        &CGeneralInvoiceRequest::PrepareCaseGroupSession, CaseGroupValidate,
        [&](ICaseGroupValidate* v) -> LONG {
            const LONG days = ComputeTreatmentDays(s.lTariffCode < 800);
            VARIANT_BOOL status = VARIANT_FALSE;
            return v->CheckService(&s.lValidatorResult, static_cast<LONG>(patient.eSexType), patient.dBirthdate, days,
                                   s.bstrTariffType.GetBSTR(), s.bstrCode.GetBSTR(), 1.0, s.dUnit, s.dUnitFactor,
                                   s.dDateBegin, s.eIgnoreValidate, s.lID, &status);
        },
        [&](ICaseGroupValidate* v) -> LONG {
            LONG result = 0;
            if (s.bstrText.IsEmpty()) TakeText(v, &ICaseGroupValidate::GetText, s.bstrText, result);
            if (Missing(s.dUnit)) Take(v, &ICaseGroupValidate::GetUnit, s.dUnit, result);
            Take(v, &ICaseGroupValidate::GetUnitFactor, s.dUnitFactor, result);
            return result;
        });
}

LONG CGeneralInvoiceRequest::AddOtherService(ServiceRecord& s, LONG lListCode, LONG lCheckerCode) {
    static const FamilyPath path = {CheckerFamily::Other, kServiceListCount, true, kFallbackOther};
    return CheckedFamily(
        *this, s, lListCode, lCheckerCode, path, &CGeneralInvoiceRequest::OpenOtherChecker,
        &CGeneralInvoiceRequest::PrepareOtherSession, OtherValidate,
        [&](IOtherValidate* v) -> LONG {
            VARIANT_BOOL status = VARIANT_FALSE;
            return v->CheckService(s.bstrTariffType.GetBSTR(), s.bstrCode.GetBSTR(), s.bstrReferenceCode.GetBSTR(),
                                   s.dQuantity, s.dUnit, s.dUnitFactor, s.dExternalFactor, s.lSessionNumber,
                                   s.dDateBegin, s.eIgnoreValidate, s.lID, &status);
        },
        [&](IOtherValidate* v) -> LONG {
            LONG result = 0;
            if (s.bstrText.IsEmpty()) TakeText(v, &IOtherValidate::GetText, s.bstrText, result);
            // A negative unit or unit factor of the component turns the quantity's sign.
            auto takeSigned = [&](HRESULT (STDMETHODCALLTYPE IOtherValidate::*getter)(double*), double& field) {
                double value = 0.0;
                result = (v->*getter)(&value);
                if (result != S_OK) return;
                if (value < 0) {
                    value = -value;
                    s.dQuantity = -s.dQuantity;
                }
                field = value;
            };
            if (Missing(s.dUnit)) takeSigned(&IOtherValidate::GetUnit, s.dUnit);
            if (Missing(s.dUnitFactor)) takeSigned(&IOtherValidate::GetUnitFactor, s.dUnitFactor);
            return result;
        });
}

LONG CGeneralInvoiceRequest::AddUnknownService(ServiceRecord& s, LONG lListCode, LONG lCheckerCode) {
    // otherChecker takes every tariff its table names; one whose table cannot be read
    // cannot tell whether this tariff is one of them, so the service is refused with its
    // text rather than stored unchecked.
    const LONG failure = StoredAsGiven(s) ? 0 : CheckerOpenFailure(*this, &CGeneralInvoiceRequest::OpenOtherChecker);
    if (failure != 0) return failure;
    s.eIgnoreValidate = enYes;
    return StoreService(*this, s, kServiceListCount, lListCode, lCheckerCode, true);
}

// ================================================================ the ambulatory path

LONG CGeneralInvoiceRequest::AddAmbulantService(IServiceExInput* pIServiceExInput, ServiceExRecord& s) {
    LONG result = OpenAmbulantChecker();
    if (result == kCheckerNotCreatable) return RaiseMissing(*this, CheckerFamily::Ambulant);
    // A component that cannot be opened (its table missing or faulty) refuses the check
    // below with its own failure, not with a later "not open".
    const LONG openFailure = result;
    if (result != 0) {
        // Recorded, but the later steps decide the call's result.
        static_cast<void>(RecordFailure(m_pCommon, this, Checkers().ambulant.pMain.get(), result));
    }
    result = SyncAmbulantInput(pIServiceExInput, s);
    if (result != 0) return result;
    result = ReadAmbulantInput(pIServiceExInput, s);
    if (result != 0) return result;

    if (!(s.eIgnoreValidate != enNo && !s.bstrText.IsEmpty())) {
        IAmbulantValidate* v = Checkers().ambulant.pValidate;
        IAmbulantInput* input = Checkers().pAmbulantInput;
        if (!v) return RaiseMissing(*this, CheckerFamily::Ambulant);
        if (openFailure != 0) return RecordFailure(m_pCommon, this, Checkers().ambulant.pMain.get(), openFailure);

        // The check values the service with the caller's factors, handed over
        // as negative external factors; the input's own come back afterwards.
        double keptMT = 0.0, keptTT = 0.0;
        result = input->get_ExternalFactor_MT(&keptMT);
        result = input->get_ExternalFactor_TT(&keptTT);
        result = input->put_ExternalFactor_MT(-(s.dUnitFactorMT * s.dExternalFactorMT));
        result = input->put_ExternalFactor_TT(-(s.dUnitFactorTT * s.dExternalFactorTT));
        VARIANT_BOOL status = VARIANT_FALSE;
        const LONG checked = v->CheckService(input, s.bstrCode.GetBSTR(), s.bstrReferenceCode.GetBSTR(), s.dQuantity,
                                             s.lSessionNumber, s.dDateBegin, static_cast<LONG>(s.eSide),
                                             static_cast<LONG>(s.eIgnoreValidate), 0, &s.lValidatorResult, &status);
        result = checked;
        result = input->put_ExternalFactor_MT(keptMT);
        result = input->put_ExternalFactor_TT(keptTT);
        if (checked != 0) return RecordCheckFailure(m_pCommon, this, v, checked, kFallbackAmbulant);

        if (s.bstrText.IsEmpty()) TakeText(v, &IAmbulantValidate::GetText, s.bstrText, result);

        // A given unit may lie below the component's, not above it (error 242, recorded only).
        auto takeUnit = [&](HRESULT (STDMETHODCALLTYPE IAmbulantValidate::*getter)(double*), double& unit) {
            double c = 0.0;
            result = (v->*getter)(&c);
            if (result != S_OK) return;
            if (Missing(unit)) {
                unit = c;
            } else if (std::fabs(c) + kAmbulantTolerance < std::fabs(unit)) {
                const std::wstring expected = DoubleToText(c), given = DoubleToText(unit);
                const std::wstring code = s.bstrCode.str();
                if (m_pCommon) m_pCommon->RaiseError(ErrorId::UnitMismatch, this, code.c_str(), expected.c_str(), given.c_str());
            }
        };
        // A value fetched and taken when the record's is missing.
        auto takeMissing = [&](HRESULT (STDMETHODCALLTYPE IAmbulantValidate::*getter)(double*), double& field,
                               double& fetched) {
            fetched = 0.0;
            result = (v->*getter)(&fetched);
            if (result == S_OK && Missing(field)) field = fetched;
        };
        double scaling = 0.0, amountMT = 0.0, amountTT = 0.0;
        takeUnit(&IAmbulantValidate::GetUnitMT, s.dUnitMT);
        takeMissing(&IAmbulantValidate::GetScalingFactorMT, s.dUnitInternalScalingFactorMT, scaling);
        takeMissing(&IAmbulantValidate::GetAmountMT, s.dAmountMT, amountMT);
        takeUnit(&IAmbulantValidate::GetUnitTT, s.dUnitTT);
        takeMissing(&IAmbulantValidate::GetScalingFactorTT, s.dUnitInternalScalingFactorTT, scaling);
        takeMissing(&IAmbulantValidate::GetAmountTT, s.dAmountTT, amountTT);

        if (Missing(s.dAmount)) {
            s.dAmount = s.dAmountMT + s.dAmountTT;
        } else {
            const double sum = amountMT + amountTT;
            if (std::fabs(sum) + kAmbulantTolerance < std::fabs(s.dAmount))
                return RaiseAmountMismatch(s.bstrCode, sum, s.dAmount);
        }

        // The component may change the quantity; under rule 17 its values of both parts apply.
        double quantity = s.dQuantity;
        const double entered = s.dQuantity;
        result = v->GetQuantity(&quantity);
        if (result == S_OK) s.dQuantity = quantity;
        if (std::fabs(s.dQuantity - entered) > kAmbulantTolerance) {
            CBstr rule;
            result = v->GetRuleCode(rule.GetAddress());
            if (result == S_OK && LeadingNumber(NonNull(rule).str()) == kQuantityRule) {
                Take(v, &IAmbulantValidate::GetUnitMT, s.dUnitMT, result);
                Take(v, &IAmbulantValidate::GetScalingFactorMT, s.dUnitInternalScalingFactorMT, result);
                Take(v, &IAmbulantValidate::GetUnitFactorMT, s.dUnitFactorMT, result);
                Take(v, &IAmbulantValidate::GetAmountMT, s.dAmountMT, result);
                Take(v, &IAmbulantValidate::GetUnitTT, s.dUnitTT, result);
                Take(v, &IAmbulantValidate::GetScalingFactorTT, s.dUnitInternalScalingFactorTT, result);
                Take(v, &IAmbulantValidate::GetUnitFactorTT, s.dUnitFactorTT, result);
                Take(v, &IAmbulantValidate::GetAmountTT, s.dAmountTT, result);
                s.dAmount = s.dAmountMT + s.dAmountTT;
            }
        }

        if (s.eIsObligatory == enObligationAutomatic) {
            LONG obligation = 0;
            result = v->GetObligation(&obligation);
            s.eIsObligatory =
                (result == S_OK && (obligation == 2 || obligation == 17)) ? enObligationNo : enObligationYes;
        }
    }

    // A part that the biller does not bill has no unit.
    const bool noTT = s.eBillingRole == enBillingRoleMT || s.eBillingRole == enBillingRoleNone;
    const bool noMT = s.eBillingRole == enBillingRoleTT || s.eBillingRole == enBillingRoleNone;
    if (noTT && std::fabs(s.dAmountTT) < kAmbulantTolerance) s.dUnitTT = 0;
    if (noMT && std::fabs(s.dAmountMT) < kAmbulantTolerance) s.dUnitMT = 0;

    if (result != 0) return result;

    for (const auto& [factor, name] : {std::pair{s.dUnitFactorMT, L"dUnitFactorMT"}, std::pair{s.dUnitFactorTT, L"dUnitFactorTT"}})
        if (const LONG refused = rechnova::core::RefuseUnitFactor(m_pCommon, this, factor, name)) return refused;

    // Both parts and the whole line: computed when missing, else checked; a computed
    // amount that is not a finite number is checked (and refused) too.
    // Each within the invoice's maximum amount, as are the units, named as their arguments.
    struct Part {
        double* amount;
        LONG part;
        const wchar_t* givenName;
        const wchar_t* productName;
    };
    for (const auto& [unit, argument] : {std::pair{s.dUnitMT, L"AddServiceEx(dUnitMT)"}, std::pair{s.dUnitTT, L"AddServiceEx(dUnitTT)"}})
        if (const LONG refused = RefuseAmountBeyondMaximum(this, unit, argument)) return refused;
    for (const Part& p :
         {Part{&s.dAmountMT, 1, L"AddServiceEx(dAmountMT)",
               L"AddServiceEx(dQuantity × dUnitMT × dUnitFactorMT × ExternalFactor_MT)"},
          Part{&s.dAmountTT, 2, L"AddServiceEx(dAmountTT)",
               L"AddServiceEx(dQuantity × dUnitTT × dUnitFactorTT × ExternalFactor_TT)"},
          Part{&s.dAmount, 0, L"AddServiceEx(dAmount)", L"AddServiceEx(dAmountMT + dAmountTT)"}}) {
        const double givenAmount = *p.amount;
        const bool given = !Missing(givenAmount);
        if (const LONG refused = RefuseAmountBeyondMaximum(this, given ? givenAmount : 0.0, p.givenName)) return refused;
        if (const LONG refused = RefuseAmountBeyondMaximum(this, ServiceExAmount(s, p.part), p.productName))
            return refused;
        if (!given) *p.amount = ServiceExAmount(s, p.part);
        if (given || !std::isfinite(*p.amount)) {
            const LONG status = CheckServiceExAmount(s, givenAmount, p.part);
            if (status != 0) return status;
        }
    }
    GetPartyIndexes(s.bstrProviderEAN, s.bstrResponsibleEAN, &s.lProviderIndex, &s.lResponsibleIndex);

    s.dQuantityEntered = s.dQuantity;
    s.lID = serviceExList.GetSize();
    const LONG index = serviceExList.Add(s);
    if (index >= 0 && !CountTariffService(s.lTariffCode, s.bstrTariffType, s.eIgnoreValidate, kAmbulantListCode,
                                          kAmbulantCheckerCode)) {
        serviceExList.RemoveAt(index);  // as in StoreService: stored means counted
    } else if (index >= 0) {
        ++lServiceExCount;
        if (s.eIgnoreValidate != enNo) ++lServiceExIgnoredCount;
        return 0;
    }
    s.lID = -1;
    return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::ServiceNotStored, this);
}

LONG CGeneralInvoiceRequest::SyncAmbulantInput(IServiceExInput* pIServiceExInput, ServiceExRecord& s) {
    CheckerSessions& sessions = Checkers();
    IAmbulantInput* input = sessions.pAmbulantInput;
    if (!pIServiceExInput || !input) {
        const std::wstring type = s.bstrTariffType.str();
        return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::NoServiceExInput, this, type.c_str());
    }

    // Another object, or a change of the same one since the last query, is copied again.
    bool changed = sessions.pLastSyncedInput != static_cast<const void*>(pIServiceExInput);
    sessions.pLastSyncedInput = pIServiceExInput;
    {
        CBstr token(CServiceExInput::kSyncToken), value(L"empty");
        VARIANT_BOOL status = VARIANT_FALSE;
        if (pIServiceExInput->AddToken(token.GetBSTR(), value.GetBSTR(), &status) != S_FALSE) changed = true;
    }
    if (!changed) return 0;

    // A failed set or add records the component's text (or its fallback) with its status.
    auto record = [&](LONG hr, const wchar_t* fallback) {
        static_cast<void>(RecordCheckFailure(m_pCommon, this, input, hr, fallback));
    };
    LONG first = 0;
    VARIANT_BOOL status = VARIANT_FALSE;
    input->Initialize(&status);
    {
        double factor = 0.0;
        // The magnitudes, as stored (AddServiceEx took the sign into the quantity): a negative
        // factor in the component's input would read as the caller's unit factor.
        using rechnova::core::ExternalFactorMagnitude;
        if (pIServiceExInput->get_ExternalFactor_MT(&factor) == S_OK)
            input->put_ExternalFactor_MT(ExternalFactorMagnitude(factor));
        if (pIServiceExInput->get_ExternalFactor_TT(&factor) == S_OK)
            input->put_ExternalFactor_TT(ExternalFactorMagnitude(factor));
    }
    {
        MedicalRoleType medical = enMedicalRoleSelfEmployed;
        BillingRoleType billing = enBillingRoleBoth;
        CBstr provider, responsible;
        if (pIServiceExInput->GetPhysician(&medical, &billing, provider.GetAddress(), responsible.GetAddress(),
                                           &status) == S_OK) {
            provider = NonNull(provider);
            responsible = NonNull(responsible);
            const LONG hr = input->SetPhysician(medical, billing, provider.GetBSTR(), responsible.GetBSTR(), &status);
            if (hr != S_OK) {
                record(hr, kFallbackPhysician);
                if (first == 0) first = hr;
            }
        }
    }
    {
        DATE birthdate = 0;
        SexType sex = enMale;
        if (pIServiceExInput->GetPatient(&birthdate, &sex, &status) == S_OK) {
            const LONG hr = input->SetPatient(birthdate, sex, &status);
            if (hr != S_OK) {
                record(hr, kFallbackPatient);
                if (first == 0) first = hr;
            }
        }
    }
    {
        CantonType canton = enAG;
        LawType law = enKVG;
        TreatmentType treatmentType = enAmbulatory;
        SettlementType settlement = enSettlementElectronic;
        CBstr section;
        if (pIServiceExInput->GetTreatment(&canton, &law, &treatmentType, &settlement, section.GetAddress(),
                                           &status) == S_OK) {
            section = NonNull(section);
            const LONG hr = input->SetTreatment(canton, law, treatmentType, settlement, section.GetBSTR(), &status);
            if (hr != S_OK) {
                record(hr, kFallbackTreatment);
                if (first == 0) first = hr;
            }
        }
    }
    // Dignities and sections: every entry while the reads deliver one.
    const CBstr noFilter(L"");
    {
        CBstr gln, code;
        VARIANT_BOOL more = VARIANT_FALSE;
        HRESULT hr = pIServiceExInput->GetFirstDignity(noFilter.GetBSTR(), noFilter.GetBSTR(), gln.GetAddress(),
                                                       code.GetAddress(), &more);
        while (hr == S_OK && more != VARIANT_FALSE) {
            gln = NonNull(gln);
            code = NonNull(code);
            const LONG added = input->AddDignity(gln.GetBSTR(), code.GetBSTR(), &status);
            if (added != S_OK) record(added, kFallbackDignity);
            hr = pIServiceExInput->GetNextDignity(gln.GetAddress(), code.GetAddress(), &more);
        }
    }
    {
        CBstr gln, code;
        VARIANT_BOOL more = VARIANT_FALSE;
        HRESULT hr = pIServiceExInput->GetFirstSection(noFilter.GetBSTR(), noFilter.GetBSTR(), gln.GetAddress(),
                                                       code.GetAddress(), &more);
        while (hr == S_OK && more != VARIANT_FALSE) {
            gln = NonNull(gln);
            code = NonNull(code);
            const LONG added = input->AddSection(gln.GetBSTR(), code.GetBSTR(), &status);
            if (added != S_OK) record(added, kFallbackSection);
            hr = pIServiceExInput->GetNextSection(gln.GetAddress(), code.GetAddress(), &more);
        }
    }
    return first;
}

LONG CGeneralInvoiceRequest::ReadAmbulantInput(IServiceExInput* /*pIServiceExInput*/, ServiceExRecord& s) {
    IAmbulantInput* input = Checkers().pAmbulantInput;
    if (!input) {
        const std::wstring type = s.bstrTariffType.str();
        return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::NoServiceExInput, this, type.c_str());
    }
    auto fail = [&](LONG hr) { return RecordFailure(m_pCommon, this, input, hr); };
    VARIANT_BOOL status = VARIANT_FALSE;

    {
        LONG medical = -1, billing = -1;
        CBstr provider, responsible;
        const LONG hr = input->GetPhysician(&medical, &billing, provider.GetAddress(), responsible.GetAddress(), &status);
        if (hr != S_OK) return fail(hr);
        s.eMedicalRole = static_cast<MedicalRoleType>(medical);
        s.eBillingRole = static_cast<BillingRoleType>(billing);
        // A GLN that is none is written as the other one, or both as the stand-in, as AddService
        // does; where neither is a GLN a ZSR number stays as given (4.40 and 4.30 carry it, the
        // 4.50 writer refuses it naming the service rather than change who provided it).
        provider = NonNull(provider);
        responsible = NonNull(responsible);
        CompleteServiceGLNs(provider, responsible, s.bstrProviderEAN, s.bstrResponsibleEAN);
        if (!CInvoiceBase::CheckEAN(provider.str()) && !CInvoiceBase::CheckEAN(responsible.str())) {
            if (IsZsrForm(provider.str())) s.bstrProviderEAN = provider;
            if (IsZsrForm(responsible.str())) s.bstrResponsibleEAN = responsible;
        }
    }
    {
        DATE birthdate = 0;
        LONG sex = -1;
        const LONG hr = input->GetPatient(&birthdate, &sex, &status);
        if (hr == S_OK) {
            s.dBirthdate = birthdate;
            s.eSex = static_cast<SexType>(sex);
        } else if (s.eIgnoreValidate == enNo) {
            // Without the check the patient data are not needed.
            return fail(hr);
        }
    }
    {
        LONG canton = -1, law = -1, treatmentType = -1, settlement = -1;
        CBstr section;
        const LONG hr = input->GetTreatment(&canton, &law, &treatmentType, &settlement, section.GetAddress(), &status);
        if (hr != S_OK) return fail(hr);
        s.eCanton = static_cast<CantonType>(canton);
        s.eLaw = static_cast<LawType>(law);
        s.eTreatmentType = static_cast<TreatmentType>(treatmentType);
        s.eSettlement = static_cast<SettlementType>(settlement);
        s.bstrEanNumberSection = NonNull(section);
    }
    {
        double factor = 0.0;
        LONG hr = input->get_ExternalFactor_MT(&factor);
        if (hr != S_OK) return fail(hr);
        s.dExternalFactorMT = rechnova::core::ExternalFactorMagnitude(factor);
        factor = 0.0;
        hr = input->get_ExternalFactor_TT(&factor);
        if (hr != S_OK) return fail(hr);
        s.dExternalFactorTT = rechnova::core::ExternalFactorMagnitude(factor);
    }
    return 0;
}

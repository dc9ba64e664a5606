// Services: AddService and AddServiceEx build the service record from the
// client's arguments, take the pseudo-arguments out of the remark, complete
// the GLNs, classify the tariff type into its list code and checker code and
// hand the record to the input path of its tariff family
// (request_serviceinput.cpp), which checks, stores and counts it. Also the
// tariff counters that every stored service updates.
//
// A service is stored by its input path only; every failure here leaves the
// lists as they were and plID 0.
#include "objects/generalinvoicerequest.h"
#include "objects/textintake.h"
#include "objects/validators.h"

#include "model/amounts.h"

#include "xml/xmlbase.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cwchar>
#include <optional>
#include <string>

using rechnova::core::ReplayText;
using rechnova::core::RunFrame;

namespace {

// Error ids of the service methods.
using rechnova::ErrorId;

// The earliest begin date of a service: 3 August 1961.
constexpr DATE kEarliestServiceDate = 22496.0;
// The session number is added to the dates in this unit.
constexpr double kSessionDateUnit = 1e-9;

// Checker codes of the tariff groups.
constexpr LONG kCheckerTherapy = 1000;
// The list code of the extended services (tariff 001).
constexpr LONG kListCodeServiceEx = 1003;
constexpr LONG kCheckerPharma = 1005;
constexpr LONG kCheckerAssay = 1006;
constexpr LONG kCheckerDevice = 1007;
constexpr LONG kCheckerCaseGroup = 1008;
constexpr LONG kCheckerOther = 1009;

// The remark keys that set service attribute bits, in the order they are looked up.
struct AttributeKey {
    const wchar_t* key;  // lower case
    LONG bit;
};
constexpr AttributeKey kAttributeKeys[] = {
    {L"code207", 1},
    {L"code 207", 1},
    {L"franchisefree_12e_d", 2},
    {L"freefranchise_art12e_d", 2},
    {L"franchisefree_art12e_d", 2},
};

// The schema's length of a service's code and reference code, which the file carries whole.
constexpr size_t kServiceCodeLength = 30;

// The texts of a service but its free texts, each by the intake of its kind: the tariff type
// and the GLNs as numbers (digits of any script read as 0-9), the codes as codes; a character
// without a single-byte form or that XML cannot carry is refused (130), a code beyond the
// schema's length (131), each naming the method's argument. 0, or the status of the refusal.
struct ServiceTexts {
    CBstr tariffType, code, referenceCode, sectionCode, providerEAN, responsibleEAN;
};
LONG TakeServiceTexts(CInvoiceBase* common, const void* key, const std::wstring& method, BSTR tariffType, BSTR code,
                      BSTR referenceCode, BSTR sectionCode, BSTR providerEAN, BSTR responsibleEAN, ServiceTexts* out) {
    using rechnova::core::TextKind;
    // A message to the component is no position: the file's length of a code does not bind it.
    const size_t codeLength = rechnova::core::IsComponentMessage(rechnova::core::TextArg(code)) ? 0 : kServiceCodeLength;
    const std::wstring names[] = {method + L"(bstrTariffType)", method + L"(bstrCode)", method + L"(bstrReferenceCode)",
                                  method + L"(bstrSectionCode)", method + L"(bstrProviderEAN)",
                                  method + L"(bstrResponsibleEAN)"};
    return rechnova::core::TakeArgs(
        {{tariffType, TextKind::Number, 0, &out->tariffType, names[0].c_str()},
         {code, TextKind::Code, codeLength, &out->code, names[1].c_str()},
         {referenceCode, TextKind::Code, kServiceCodeLength, &out->referenceCode, names[2].c_str()},
         {sectionCode, TextKind::Code, 0, &out->sectionCode, names[3].c_str()},
         {providerEAN, TextKind::Number, 0, &out->providerEAN, names[4].c_str()},
         {responsibleEAN, TextKind::Number, 0, &out->responsibleEAN, names[5].c_str()}},
        common, key);
}

// The file writes a service's tariff type as the classification leaves it (upper case, its
// first three characters): one it cannot carry there (fewer characters, or one that is no digit
// or capital) is refused naming the method's argument (137). 0, or the refusal's status.
LONG RefuseTariffType(CInvoiceBase* common, const void* key, const CBstr& classified, const char* owner,
                      const std::wstring& method) {
    return rechnova::core::RefuseOutsideSchema(classified.str(), {owner, "tariff_type"}, common, key,
                                               method + L"(bstrTariffType)");
}

// Records a failed check under the request's key and answers its status.
LONG Raise(CInvoiceBase* common, const void* key, ErrorId id, const wchar_t* insert = nullptr) {
    return CInvoiceBase::RaiseOrStatus(common, id, key, insert);
}

// The VAT rate intake of both service roads: a negative rate is 0, a rate of 1 or more a
// percentage, below 1 a fraction. A rate of 100 or more is refused naming the argument: no
// rate comes near, and 100 would read as the 1 % that 1.0 stands for; so is a rate that is
// no number (it would only fail when the VAT is summed). 0, or the refusal's status.
LONG TakeVatRate(CInvoiceBase* common, const void* key, double dVatRate, const wchar_t* argument, double* stored) {
    const double rate = dVatRate < 0 ? 0 : dVatRate >= 1 ? dVatRate * 0.01 : dVatRate;
    // The bound holds for the rate as the files write it (15 significant digits):
    // 99.99999999999999 would be written "100".
    const std::wstring written = rechnova::core::DoubleToText(rechnova::core::VatRatePercent(rate));
    if (!(dVatRate < 100) || !(std::wcstod(written.c_str(), nullptr) < 100)) {
        const std::wstring value = rechnova::core::DoubleToText(dVatRate);
        return CInvoiceBase::RaiseOrStatus(common, ErrorId::VatRateInvalid, key, argument, value.c_str());
    }
    *stored = rate;
    return 0;
}

// A service text as both service roads take it: a text with no character that shows (white
// space and zero-width characters only) is no text, so the tariff's table fills it or the
// service is refused as one without a text, as for an empty one.
LONG TakeServiceText(CInvoiceBase* common, const void* key, BSTR bstrText, const wchar_t* argument, CBstr* out) {
    if (const LONG refused = rechnova::core::TakeFreeArg(bstrText, rechnova::core::kServiceTextLength, out, common,
                                                         key, argument))
        return refused;
    const auto blank = [](wchar_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200D) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
               c == 0x2060 || c == 0x3000 || c == 0xFEFF;
    };
    const std::wstring text = out->str();
    if (std::all_of(text.begin(), text.end(), blank)) *out = CBstr();
    return 0;
}

// The end date of a service: the given end (with the session offset) when it
// lies after the begin, else 0.
DATE StoredEndDate(DATE dDateEnd, LONG lSessionNumber, DATE dDateBeginStored) {
    const DATE end = dDateEnd + lSessionNumber * kSessionDateUnit;
    return end > dDateBeginStored ? end : 0;
}

// The sign of a service: the product of the signs of the factors the caller
// gave. A factor of 0 (the tariff table fills it) carries no sign; the product
// of the factors is not taken, since a zero among them would hide the others'
// signs (-10 x 0 is -0.0). A factor that is no number leaves the sign positive,
// as its product always did.
double ServiceSign(double dQuantity, double dUnit, double dUnitFactor, double dExternalFactor) {
    bool negative = false;
    for (const double factor : {dQuantity, dUnit, dUnitFactor, dExternalFactor}) {
        if (std::isnan(factor)) return 1.0;
        if (factor != 0 && std::signbit(factor)) negative = !negative;
    }
    return negative ? -1.0 : 1.0;
}

// The sign of an extended service: the quantity's times the sign of each
// part's unit, unit factor and external factor, as ServiceSign takes them (a 0
// that the table fills carries none; a part gives a sign when it gives a unit
// or unit factor, or a negative external factor). The quantity is the line's, shared by the medical and
// the technical part, so the parts' signs are not multiplied: the one that a
// part gives counts once. Parts that give opposite signs would bill one part
// and credit the other with one quantity: no reading is sound, and nullopt
// asks the caller to refuse the call.
std::optional<double> ServiceExSign(double dQuantity, double dUnitMT, double dUnitFactorMT, double dExternalMT,
                                    double dUnitTT, double dUnitFactorTT, double dExternalTT) {
    auto given = [](double value) { return value != 0 && !std::isnan(value); };
    auto gives = [&](double unit, double factor, double external) {
        return given(unit) || given(factor) || external < 0;
    };
    const bool givenMT = gives(dUnitMT, dUnitFactorMT, dExternalMT);
    const bool givenTT = gives(dUnitTT, dUnitFactorTT, dExternalTT);
    const double signMT = ServiceSign(1.0, dUnitMT, dUnitFactorMT, dExternalMT);
    const double signTT = ServiceSign(1.0, dUnitTT, dUnitFactorTT, dExternalTT);
    if (givenMT && givenTT && signMT != signTT) return std::nullopt;
    return ServiceSign(dQuantity, givenMT ? signMT : signTT, 1.0, 1.0);
}

// The stored quantity: its magnitude with the sign of the service; +0 for a
// quantity of 0.
double SignedQuantity(double dQuantity, double sign) {
    const double magnitude = std::fabs(dQuantity);
    return magnitude == 0 ? 0.0 : sign * magnitude;
}

// "tariff::code", the insert of errors 420 and 422.
CBstr ServiceName(const CBstr& tariffType, const CBstr& code) { return tariffType + L"::" + code; }

bool IsQuote(wchar_t c) { return c == L'"' || c == L'\''; }

// The value of a date_end argument: an XML date when its first '-' stands
// after its first character, else a decimal number (an OLE date); 0 when
// neither can be read.
DATE ReadDateEndValue(const CBstr& value) {
    const std::string text = value.Ansi();
    const size_t dash = text.find('-');
    if (dash != std::string::npos && dash > 0) return rechnova::xml::XmlBase::TextToDate(text);
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    (void)end;
    return ec == std::errc() && std::isfinite(number) ? number : 0;
}

}  // namespace

// ================================================================ AddService

HRESULT CGeneralInvoiceRequest::AddService(BSTR bstrTariffType, BSTR bstrCode, BSTR bstrReferenceCode,
                                           double dQuantity, LONG lSessionNumber, DATE dDateBegin, DATE dDateEnd,
                                           BSTR bstrProviderEAN, BSTR bstrResponsibleEAN, BSTR bstrText, double dUnit,
                                           double dUnitFactor, double dExternalFactor, double dAmount,
                                           double dVatRate, ObligationType eIsObligatory, BSTR bstrRemark,
                                           BSTR bstrSectionCode, YesNoType eIgnoreValidate, LONG lServiceAttributes,
                                           LONG* plID, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (!plID) return E_POINTER;
            *plID = 0;
            if (bLoadedFromXML) return Raise(m_pCommon, this, ErrorId::LoadedFromXml);

            ServiceTexts texts;
            if (const LONG refused = TakeServiceTexts(m_pCommon, this, L"AddService", bstrTariffType, bstrCode,
                                                      bstrReferenceCode, bstrSectionCode, bstrProviderEAN,
                                                      bstrResponsibleEAN, &texts))
                return refused;
            ServiceRecord service;
            service.lSessionNumber = lSessionNumber;
            service.bstrTariffType = texts.tariffType;
            service.bstrCode = texts.code;
            service.bstrReferenceCode = texts.referenceCode;
            if (const LONG refused =
                    TakeServiceText(m_pCommon, this, bstrText, L"AddService(bstrText)", &service.bstrText))
                return refused;
            if (const LONG refused = rechnova::core::TakeFreeArg(bstrRemark, 0, &service.bstrRemark, m_pCommon, this,
                                                                 L"AddService(bstrRemark)"))
                return refused;
            if (const LONG refused = rechnova::core::TakeExternalFactor(m_pCommon, this, dExternalFactor,
                                                                        L"dExternalFactor", &service.dExternalFactor))
                return refused;
            // The quantity carries the sign of the service; unit and factors are stored unsigned.
            service.dQuantity = SignedQuantity(dQuantity, ServiceSign(dQuantity, dUnit, dUnitFactor, dExternalFactor));
            service.dDateBegin = dDateBegin + lSessionNumber * kSessionDateUnit;
            service.dDateEnd = StoredEndDate(dDateEnd, lSessionNumber, service.dDateBegin);
            service.dUnit = std::fabs(dUnit);
            service.dUnitFactor = std::fabs(dUnitFactor);
            service.dAmount = dAmount;
            if (const LONG refused = TakeVatRate(m_pCommon, this, dVatRate, L"AddService(dVatRate)", &service.dVatRate))
                return refused;
            service.eIgnoreValidate = eIgnoreValidate;
            service.bstrSectionCode = texts.sectionCode;
            service.eIsObligatory = eIsObligatory == enObligationAutomatic ? enObligationYes : eIsObligatory;
            service.lServiceAttributes = lServiceAttributes;

            ApplyDateEndArgument(service);
            service.bstrRemark = ExtractServiceAttributes(service.bstrRemark, &service.lServiceAttributes);

            if (service.bstrTariffType.CompareNoCase(CBstr(L"999")) == 0 && service.bstrCode.IsEmpty())
                service.bstrCode = L"undef";
            if (service.bstrCode.IsEmpty()) return Raise(m_pCommon, this, ErrorId::ServiceCodeUndefined, L" ");
            if (!(dDateBegin >= kEarliestServiceDate)) return Raise(m_pCommon, this, ErrorId::ServiceDateUndefined, L"0");

            CompleteServiceGLNs(texts.providerEAN, texts.responsibleEAN, service.bstrProviderEAN,
                                service.bstrResponsibleEAN);

            LONG lListCode = 999;
            LONG lCheckerCode = 999;
            service.lTariffCode = ClassifyTariffType(service.eIgnoreValidate, service.bstrTariffType, &lListCode,
                                                     &lCheckerCode);

            // The list code alone decides, as on every road into the request:
            // a service of the extended-service list is refused here.
            if (lListCode == kListCodeServiceEx)
                return Raise(m_pCommon, this, ErrorId::MustBeServiceEx, ServiceName(service.bstrTariffType, service.bstrCode));
            if (const LONG refused = RefuseTariffType(m_pCommon, this, service.bstrTariffType, "serviceType", L"AddService"))
                return refused;

            LONG status = 0;
            switch (lCheckerCode) {
                case kCheckerTherapy: status = AddTherapyService(service, lListCode, lCheckerCode); break;
                case kCheckerPharma: status = AddPharmaService(service, lListCode, lCheckerCode); break;
                case kCheckerAssay: status = AddAssayService(service, lListCode, lCheckerCode); break;
                case kCheckerDevice: status = AddDeviceService(service, lListCode, lCheckerCode); break;
                case kCheckerCaseGroup: status = AddCaseGroupService(service, lListCode, lCheckerCode); break;
                case kCheckerOther: status = AddOtherService(service, lListCode, lCheckerCode); break;
                default: status = AddUnknownService(service, lListCode, lCheckerCode); break;
            }
            if (status != 0) return status;

            // A message to a validator (setParameter) is answered with the unset id.
            *plID = service.lID;
            if (service.lID >= 0) bAmountsDone = false;
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::AddService(
                status, ReplayText(bstrTariffType), ReplayText(bstrCode), ReplayText(bstrReferenceCode), dQuantity,
                static_cast<int>(lSessionNumber), dDateBegin, dDateEnd, ReplayText(bstrProviderEAN),
                ReplayText(bstrResponsibleEAN), ReplayText(bstrText), dUnit, dUnitFactor, dExternalFactor, dAmount,
                dVatRate, static_cast<int>(eIsObligatory), ReplayText(bstrRemark), ReplayText(bstrSectionCode),
                static_cast<int>(eIgnoreValidate), static_cast<int>(lServiceAttributes),
                static_cast<int>(plID ? *plID : 0));
        });
}

// ================================================================ AddServiceEx

HRESULT CGeneralInvoiceRequest::AddServiceEx(IServiceExInput* pIServiceExInput, BSTR bstrTariffType, BSTR bstrCode,
                                             BSTR bstrReferenceCode, double dQuantity, LONG lSessionNumber,
                                             DATE dDateBegin, DATE dDateEnd, SideType eSide, BSTR bstrText,
                                             double dUnitMT, double dUnitFactorMT, double dUnitInternalScalingFactorMT,
                                             double dAmountMT, double dUnitTT, double dUnitFactorTT,
                                             double dUnitInternalScalingFactorTT, double dAmountTT, double dAmount,
                                             double dVatRate, ObligationType eIsObligatory, BSTR bstrRemark,
                                             LONG lGroupSize, BSTR bstrSectionCode, YesNoType eIgnoreValidate,
                                             LONG lServiceAttributes, LONG* plID, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (!plID) return E_POINTER;
            *plID = 0;
            if (bLoadedFromXML) return Raise(m_pCommon, this, ErrorId::LoadedFromXml);

            ServiceTexts texts;
            if (const LONG refused = TakeServiceTexts(m_pCommon, this, L"AddServiceEx", bstrTariffType, bstrCode,
                                                      bstrReferenceCode, bstrSectionCode, nullptr, nullptr, &texts))
                return refused;
            ServiceExRecord service;
            service.bstrTariffType = texts.tariffType;
            service.bstrCode = texts.code;
            service.bstrReferenceCode = texts.referenceCode;
            if (const LONG refused =
                    TakeServiceText(m_pCommon, this, bstrText, L"AddServiceEx(bstrText)", &service.bstrText))
                return refused;
            if (const LONG refused = rechnova::core::TakeFreeArg(bstrRemark, 0, &service.bstrRemark, m_pCommon, this,
                                                                 L"AddServiceEx(bstrRemark)"))
                return refused;
            // The quantity carries the sign of the service; units and unit factors are stored unsigned,
            // and so are the service input's external factors (their sign counts here).
            double externalMT = 1.0, externalTT = 1.0;
            if (pIServiceExInput) {
                static_cast<void>(pIServiceExInput->get_ExternalFactor_MT(&externalMT));
                static_cast<void>(pIServiceExInput->get_ExternalFactor_TT(&externalTT));
            }
            for (const auto& [factor, name] : {std::pair{externalMT, L"ExternalFactor_MT"},
                                               std::pair{externalTT, L"ExternalFactor_TT"}})
                if (const LONG refused = rechnova::core::TakeExternalFactor(m_pCommon, this, factor, name, nullptr))
                    return refused;
            const std::optional<double> sign =
                ServiceExSign(dQuantity, dUnitMT, dUnitFactorMT, externalMT, dUnitTT, dUnitFactorTT, externalTT);
            service.dQuantity = SignedQuantity(dQuantity, sign.value_or(1.0));
            service.lSessionNumber = lSessionNumber;
            service.dDateBegin = dDateBegin + lSessionNumber * kSessionDateUnit;
            service.dDateEnd = StoredEndDate(dDateEnd, lSessionNumber, service.dDateBegin);
            service.eSide = eSide;
            service.dUnitMT = std::fabs(dUnitMT);
            service.dUnitFactorMT = std::fabs(dUnitFactorMT);
            service.dUnitInternalScalingFactorMT = dUnitInternalScalingFactorMT;
            service.dAmountMT = dAmountMT;
            service.dUnitTT = std::fabs(dUnitTT);
            service.dUnitFactorTT = std::fabs(dUnitFactorTT);
            service.dUnitInternalScalingFactorTT = dUnitInternalScalingFactorTT;
            service.dAmountTT = dAmountTT;
            service.dAmount = dAmount;
            if (const LONG refused =
                    TakeVatRate(m_pCommon, this, dVatRate, L"AddServiceEx(dVatRate)", &service.dVatRate))
                return refused;
            service.eIsObligatory = eIsObligatory;
            service.lGroupSize = lGroupSize;
            service.bstrSectionCode = texts.sectionCode;
            service.eIgnoreValidate = eIgnoreValidate;
            service.lServiceAttributes = lServiceAttributes;

            // Both checks run; the date's failure is the one answered when both fail.
            LONG status = 0;
            if (service.bstrCode.IsEmpty()) status = Raise(m_pCommon, this, ErrorId::ServiceCodeUndefined, L" ");
            if (!(dDateBegin >= kEarliestServiceDate)) status = Raise(m_pCommon, this, ErrorId::ServiceDateUndefined, L"0");
            if (status != 0) return status;
            if (!sign) {
                using rechnova::core::DoubleToText;
                std::wstring mt = L"dUnitMT=" + DoubleToText(dUnitMT) + L", dUnitFactorMT=" + DoubleToText(dUnitFactorMT);
                std::wstring tt = L"dUnitTT=" + DoubleToText(dUnitTT) + L", dUnitFactorTT=" + DoubleToText(dUnitFactorTT);
                if (externalMT < 0) mt += L", ExternalFactor_MT=" + DoubleToText(externalMT);
                if (externalTT < 0) tt += L", ExternalFactor_TT=" + DoubleToText(externalTT);
                return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::PartSignsDiffer, this, mt.c_str(), tt.c_str());
            }

            service.bstrRemark = ExtractServiceAttributes(service.bstrRemark, &service.lServiceAttributes);

            LONG lListCode = 999;
            LONG lCheckerCode = 999;
            service.lTariffCode = ClassifyTariffType(service.eIgnoreValidate, service.bstrTariffType, &lListCode,
                                                     &lCheckerCode);
            if (lListCode != kListCodeServiceEx)
                return Raise(m_pCommon, this, ErrorId::NotServiceEx, ServiceName(service.bstrTariffType, service.bstrCode));
            if (const LONG refused =
                    RefuseTariffType(m_pCommon, this, service.bstrTariffType, "serviceExType", L"AddServiceEx"))
                return refused;

            status = AddAmbulantService(pIServiceExInput, service);
            if (status != 0) return status;

            *plID = service.lID;
            if (service.lID >= 0) bAmountsDone = false;
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::AddServiceEx(
                status, pIServiceExInput, ReplayText(bstrTariffType), ReplayText(bstrCode),
                ReplayText(bstrReferenceCode), dQuantity, static_cast<int>(lSessionNumber), dDateBegin, dDateEnd,
                static_cast<int>(eSide), ReplayText(bstrText), dUnitMT, dUnitFactorMT, dUnitInternalScalingFactorMT,
                dAmountMT, dUnitTT, dUnitFactorTT, dUnitInternalScalingFactorTT, dAmountTT, dAmount, dVatRate,
                static_cast<int>(eIsObligatory), ReplayText(bstrRemark), static_cast<int>(lGroupSize),
                ReplayText(bstrSectionCode), static_cast<int>(eIgnoreValidate), static_cast<int>(lServiceAttributes),
                static_cast<int>(plID ? *plID : 0));
        });
}

// ================================================================ classification and counters

LONG CGeneralInvoiceRequest::ClassifyTariffType(YesNoType eIgnoreValidate, CBstr& tariffType, LONG* plListCode,
                                                LONG* plCheckerCode) {
    LONG lListCode = 999;
    LONG lCheckerCode = 999;
    const LONG lTariffCode = ClassifyTariff(tariffType, &lListCode, &lCheckerCode);
    // otherChecker takes every tariff it lists, whatever its group, and also a service whose check
    // was waived: the waiver stops the check, not the filling of what the client left out.
    static_cast<void>(eIgnoreValidate);
    if (IsOtherTariffCode(lTariffCode)) lCheckerCode = kCheckerOther;

    if (plListCode) *plListCode = lListCode;
    if (plCheckerCode) *plCheckerCode = lCheckerCode;
    return lTariffCode;
}

// ================================================================ record building

// A service's two GLNs as the file carries them (both roads, AddService and AddServiceEx): a GLN
// that is none is written as the other one, or both as the stand-in when neither is one.
void CGeneralInvoiceRequest::CompleteServiceGLNs(const CBstr& providerEAN, const CBstr& responsibleEAN,
                                                 CBstr& provider, CBstr& responsible) {
    const bool bProviderValid = CInvoiceBase::CheckEAN(providerEAN.str());
    const bool bResponsibleValid = CInvoiceBase::CheckEAN(responsibleEAN.str());
    const CBstr givenProvider = providerEAN, givenResponsible = responsibleEAN;
    if (bProviderValid && bResponsibleValid) {
        provider = givenProvider;
        responsible = givenResponsible;
    } else if (bResponsibleValid) {
        provider = givenResponsible;
        responsible = givenResponsible;
    } else if (bProviderValid) {
        provider = givenProvider;
        responsible = givenProvider;
    } else {
        provider = kPlaceholderGLN;
        responsible = kPlaceholderGLN;
    }
}

void CGeneralInvoiceRequest::ApplyDateEndArgument(ServiceRecord& service) {
    const CBstr remark = service.bstrRemark;
    if (remark.IsEmpty()) return;
    CBstr lowered = remark;
    lowered.MakeLower();
    const int start = lowered.Find(CBstr(L"date_end"));
    if (start < 0) return;

    // The value stands between the first two quotes after the key.
    const int length = remark.GetLength();
    int first = -1;
    int second = -1;
    for (int i = start; i < length; ++i) {
        if (!IsQuote(remark.GetAt(i))) continue;
        if (first < 0) {
            first = i;
        } else {
            second = i;
            break;
        }
    }
    if (second < 0) return;

    // (Mid with a count of 0 would reach to the end: two adjacent quotes hold nothing.)
    CBstr value = second > first + 1 ? remark.Mid(first + 1, second - first - 1) : CBstr(L"");
    if (value.IsNull()) value = L"";
    value.Remove(L' ');
    const DATE date = ReadDateEndValue(value);
    if (!(date > 1.0)) return;  // unreadable: the argument stays in the remark

    if (std::trunc(date) >= std::trunc(service.dDateBegin)) service.dDateEnd = date;
    CBstr rest = remark;
    rest.Delete(start, second - start + 1);
    service.bstrRemark = rest;
}

CBstr CGeneralInvoiceRequest::ExtractServiceAttributes(const CBstr& remark, LONG* plServiceAttributes) {
    if (remark.IsEmpty()) return CBstr(L"");
    CBstr text = remark;
    LONG attributes = plServiceAttributes ? *plServiceAttributes : 0;
    for (const AttributeKey& entry : kAttributeKeys) {
        CBstr lowered = text;
        lowered.MakeLower();
        const int position = lowered.Find(CBstr(entry.key));
        if (position < 0) continue;
        text.Delete(position, static_cast<int>(std::wcslen(entry.key)));
        attributes |= entry.bit;
        // The line break that ended the key goes with it.
        if (position < text.GetLength() && text.GetAt(position) == L'\r') text.Delete(position, 1);
        if (position < text.GetLength() && text.GetAt(position) == L'\n') text.Delete(position, 1);
    }
    if (plServiceAttributes) *plServiceAttributes = attributes;
    if (text.IsNull()) return CBstr(L"");
    return text;
}

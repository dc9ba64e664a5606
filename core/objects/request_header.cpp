// The head of an invoice: Initialize, the request, processing, transport,
// package, credit, invoice, reminder and tiers groups, and the request's two
// factory properties (address and extended service input).
//
// Every method runs in the method frame; a null BSTR argument is read as the
// empty text, and every text is taken by the intake of its kind (textintake.h). Replay lines log the arguments as passed, never a
// password.
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "objects/serviceexinput.h"
#include "objects/textintake.h"

#include <rechnova/invoicebase.h>
#include <rechnova/threaderror.h>

#include <charconv>
#include <cstdint>
#include <string>

using rechnova::ErrorId;

using rechnova::core::ReplayText;
using rechnova::core::RunFrame;
using rechnova::core::TakeArg;
using rechnova::core::TextArg;
using rechnova::core::TextKind;

namespace {

// The standard version handed to the routing query.
constexpr LONG kRoutingVersion = 450;

// The schema's lengths of the request's identifiers and the treatment-coverage token, which the
// file carries whole.
constexpr size_t kRequestIdLength = 35;
constexpr size_t kTCTokenLength = 100;

// The reminder levels the schema knows.
constexpr LONG kFirstReminderLevel = 1;
constexpr LONG kLastReminderLevel = 3;

// A free text argument (TakeFreeArg: NFC, no character XML cannot carry) with every carriage
// return removed; 0 or the status of its refusal.
LONG FreeTextWithoutCarriageReturns(CGeneralInvoiceRequest& request, BSTR text, CBstr* out, const wchar_t* field) {
    if (const LONG refused = rechnova::core::TakeFreeArg(text, 0, out, request.m_pCommon, &request, field))
        return refused;
    out->Remove(L'\r');
    return 0;
}

// The amount rounded to the cent the way the invoice prints it: formatted with
// "%.2f" (which first adds 1e-7 away from zero) and read back.
double RoundToCent(double amount) {
    const std::wstring text = CInvoiceBase::FormatDouble(&amount, L"%.2f");
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    const char* first = narrow.data();
    const char* last = narrow.data() + narrow.size();
    if (first != last && *first == '+') ++first;
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc()) return amount;  // not reached for a value that "%.2f" wrote
    return value;
}

}  // namespace

// ================================================================ Initialize

HRESULT CGeneralInvoiceRequest::Initialize(LanguageType eLanguage, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            const LanguageType language = (eLanguage >= enGerman && eLanguage <= enItalian) ? eLanguage : enGerman;
            const LONG status = Reset();
            if (status != 0) return status;
            return SetDataLanguage(language);
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::Initialize(status, static_cast<int>(eLanguage));
        });
}

// ================================================================ SetRequest

HRESULT CGeneralInvoiceRequest::SetRequest(RoleType eRoleType, PlaceType ePlaceType, BSTR bstrRoleTitle,
                                           YesNoType eIsStorno, YesNoType eIsCopy, BSTR bstrRemark,
                                           VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetRequest", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            // A text that cannot be stored refuses the call before anything changes.
            CBstr roleTitle, remark;
            if (const LONG refused = rechnova::core::TakeFreeArg(bstrRoleTitle, 0, &roleTitle, m_pCommon, this,
                                                                 L"SetRequest(bstrRoleTitle)"))
                return refused;
            if (const LONG refused = FreeTextWithoutCarriageReturns(*this, bstrRemark, &remark, L"SetRequest(bstrRemark)"))
                return refused;
            LONG status = 0;

            // Every field is stored, also when a check fails.
            request.eRoleType = eRoleType;
            if (!CInvoiceBase::IsValidRole(eRoleType))
                status = CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::RoleInvalid, this, std::to_wstring(static_cast<LONG>(eRoleType)).c_str());

            // A negative place stands for the practice; its absolute value is
            // kept as the place given (saturated: -2147483648 has no 32-bit
            // absolute value).
            const int64_t place = static_cast<LONG>(ePlaceType);
            const int64_t magnitude = place < 0 ? -place : place;
            const LONG given = magnitude > INT32_MAX ? INT32_MAX : static_cast<LONG>(magnitude);
            request.ePlaceType = place < 0 ? enPlacePractice : ePlaceType;
            request.lPlaceTypeGiven = given;
            if (status == 0 && !CInvoiceBase::IsValidPlace(given))
                status = CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::PlaceInvalid, this, std::to_wstring(static_cast<LONG>(ePlaceType)).c_str());

            request.bstrRoleTitle = roleTitle;

            // An invoice whose storno mark changes (a loaded one too) needs its
            // amounts computed again with the new sign.
            const bool storno = eIsStorno == enYes;
            if (storno != request.bIsStorno) bAmountsDone = false;
            request.bIsStorno = storno;
            request.bIsCopy = eIsCopy == enYes;

            request.bstrRemark = remark;
            request.bRequestPresent = status == 0;
            return status;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetRequest(
                status, static_cast<int>(eRoleType), static_cast<int>(ePlaceType), ReplayText(bstrRoleTitle),
                static_cast<int>(eIsStorno), static_cast<int>(eIsCopy), ReplayText(bstrRemark));
        });
}

// ================================================================ SetProcessing

HRESULT CGeneralInvoiceRequest::SetProcessing(YesNoType ePrintAtIntermediate, YesNoType ePrintGuarantorCopy,
                                              BSTR bstrTCToken, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetProcessing", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            CBstr token;
            if (const LONG refused = TakeArg(bstrTCToken, TextKind::Code, kTCTokenLength, &token, m_pCommon, this,
                                             L"SetProcessing(bstrTCToken)"))
                return refused;
            processing.Clear();
            processing.bPrintAtIntermediate = ePrintAtIntermediate == enYes;
            processing.bPrintGuarantorCopy = ePrintGuarantorCopy == enYes;
            processing.bstrTCToken = token;
            return 0;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetProcessing(
                status, static_cast<int>(ePrintAtIntermediate), static_cast<int>(ePrintGuarantorCopy),
                ReplayText(bstrTCToken));
        });
}

// ================================================================ SetTransport

HRESULT CGeneralInvoiceRequest::SetTransport(BSTR bstrFromEAN, BSTR bstrFromPFXFile, BSTR bstrFromPFXPassword,
                                             BSTR bstrViaEAN, BSTR bstrToEAN, BSTR bstrToBinDERFile,
                                             VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            // The GLNs are numbers: digits of any script are read as 0-9; a character without a
            // single-byte form or that XML cannot carry refuses the call before anything changes.
            CBstr from, via, to;
            if (const LONG refused =
                    rechnova::core::TakeArgs({{bstrFromEAN, TextKind::Number, 0, &from, L"SetTransport(bstrFromEAN)"},
                                              {bstrViaEAN, TextKind::Number, 0, &via, L"SetTransport(bstrViaEAN)"},
                                              {bstrToEAN, TextKind::Number, 0, &to, L"SetTransport(bstrToEAN)"}},
                                             m_pCommon, this))
                return KeepSetterRefusal(L"SetTransport", refused);
            // The key files' names: a value no UTF-8 form carries (a lone surrogate) is refused by
            // name, never turned into a replacement that names another file.
            CBstr pfxFile, derFile;
            if (const LONG refused = rechnova::core::TakeArgs(
                    {{bstrFromPFXFile, TextKind::Path, 0, &pfxFile, L"SetTransport(bstrFromPFXFile)"},
                     {bstrToBinDERFile, TextKind::Path, 0, &derFile, L"SetTransport(bstrToBinDERFile)"}},
                    m_pCommon, this))
                return KeepSetterRefusal(L"SetTransport", refused);
            // A refusal of the intake leaves the earlier route standing: kept until the intake
            // passes. The file steps below keep their own refusal (transport group), which
            // GetXML answers only where it signs or encrypts.
            KeepSetterRefusal(L"SetTransport", 0);
            transport.Clear();
            transport.bTransportPresent = true;  // stays set whatever follows

            LONG version = kRoutingVersion;
            CBstr via2(L"");
            // Its outcome (an error recorded for an unknown recipient) does
            // not decide the status of this call.
            QueryRoutingDirectory(version, from, via, via2, to);

            transport.lRoutingVersion = version;
            CBstr unused;
            transport.bstrFromEAN = StoreGln(from, L"sender", unused);
            transport.bstrViaEAN = StoreGln(via, L"intermediate", unused);
            transport.bstrToEAN = StoreGln(to, L"recipient", transport.bstrToEANReplaced);
            transport.bstrVia2EAN = via2;

            // Both files are checked; a later failure replaces an earlier one.
            LONG status = 0;
            transport.bstrAskedPFXFile = pfxFile;
            if (!pfxFile.IsEmpty()) {
                if (FileExists(pfxFile)) {
                    transport.bstrFromPFXFile = pfxFile;
                    transport.bstrFromPFXPassword = TextArg(bstrFromPFXPassword);
                    // Without its password the file cannot sign: the refusal stays for every
                    // later GetXML and Print until SetTransport is called again.
                    transport.bPasswordRefused = transport.bstrFromPFXPassword.IsEmpty();
                    transport.bSigningAvailable = true;
                    if (transport.bPasswordRefused) status = CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::PfxPassword, this);
                } else {
                    status = CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::PfxMissing, this, pfxFile.str().c_str());
                }
            }
            transport.bstrAskedDERFile = derFile;
            if (!derFile.IsEmpty()) {
                if (FileExists(derFile)) {
                    transport.bstrToBinDERFile = derFile;
                    transport.bEncryptionAvailable = true;
                } else {
                    status = CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::DerMissing, this, derFile.str().c_str());
                }
            }
            return status;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetTransport(
                status, ReplayText(bstrFromEAN), ReplayText(bstrFromPFXFile), nullptr,
                ReplayText(bstrViaEAN), ReplayText(bstrToEAN), ReplayText(bstrToBinDERFile));
        });
}

// ================================================================ SetPackage

HRESULT CGeneralInvoiceRequest::SetPackage(BSTR bstrSoftwarePackage, LONG lSoftwareVersion, LONG lSoftwareID,
                                           BSTR bstrSoftwareCopyright, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetPackage", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            // Free texts, which the file cuts to its 50 characters.
            CBstr name, copyright;
            if (const LONG refused = rechnova::core::TakeArgs(
                    {{bstrSoftwarePackage, TextKind::Free, 0, &name, L"SetPackage(bstrSoftwarePackage)"},
                     {bstrSoftwareCopyright, TextKind::Free, 0, &copyright, L"SetPackage(bstrSoftwareCopyright)"}},
                    m_pCommon, this))
                return refused;
            package.Clear();
            package.bPackagePresent = true;
            package.bstrSoftwarePackage = name;
            package.lSoftwareVersion = lSoftwareVersion;
            package.lSoftwareID = lSoftwareID;
            package.bstrSoftwareCopyright = copyright;
            return 0;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetPackage(
                status, ReplayText(bstrSoftwarePackage), static_cast<int>(lSoftwareVersion),
                static_cast<int>(lSoftwareID), ReplayText(bstrSoftwareCopyright));
        });
}

// ================================================================ SetCredit, SetInvoice, SetReminder

HRESULT CGeneralInvoiceRequest::SetCredit(BSTR bstrRequestCreditID, DATE dRequestCreditDate,
                                          LONG lRequestCreditTimestamp, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetCredit", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            CBstr id;
            if (const LONG refused = TakeArg(bstrRequestCreditID, TextKind::Number, kRequestIdLength, &id, m_pCommon,
                                             this, L"SetCredit(bstrRequestCreditID)"))
                return refused;
            credit.Clear();
            credit.bCreditPresent = true;
            credit.bstrRequestCreditID = id;
            credit.dRequestCreditDate = dRequestCreditDate;
            credit.lRequestCreditTimestamp = lRequestCreditTimestamp;
            return 0;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetCredit(
                status, ReplayText(bstrRequestCreditID), dRequestCreditDate, static_cast<int>(lRequestCreditTimestamp));
        });
}

HRESULT CGeneralInvoiceRequest::SetInvoice(BSTR bstrRequestInvoiceID, DATE dRequestInvoiceDate,
                                           LONG lRequestInvoiceTimestamp, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetInvoice", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            CBstr id;
            if (const LONG refused = TakeArg(bstrRequestInvoiceID, TextKind::Number, kRequestIdLength, &id, m_pCommon,
                                             this, L"SetInvoice(bstrRequestInvoiceID)"))
                return refused;
            invoice.Clear();
            invoice.bInvoicePresent = true;
            invoice.bstrRequestInvoiceID = id;
            invoice.dRequestInvoiceDate = dRequestInvoiceDate;
            invoice.lRequestInvoiceTimestamp = lRequestInvoiceTimestamp;
            SetRequestTimestamp(lRequestInvoiceTimestamp);
            return 0;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetInvoice(
                status, ReplayText(bstrRequestInvoiceID), dRequestInvoiceDate,
                static_cast<int>(lRequestInvoiceTimestamp));
        });
}

HRESULT CGeneralInvoiceRequest::SetReminder(BSTR bstrRequestReminderID, DATE dRequestReminderDate,
                                            LONG lRequestReminderTimestamp, LONG lReminderLevel,
                                            BSTR bstrReminderText, double dAmountReminder,
                                            VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetReminder", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            CBstr id, reminderText;
            if (const LONG refused = TakeArg(bstrRequestReminderID, TextKind::Number, kRequestIdLength, &id, m_pCommon,
                                             this, L"SetReminder(bstrRequestReminderID)"))
                return refused;
            if (const LONG refused = FreeTextWithoutCarriageReturns(*this, bstrReminderText, &reminderText,
                                                                    L"SetReminder(bstrReminderText)"))
                return refused;
            if (const LONG refused = RefuseAmountBeyondMaximum(this, dAmountReminder, L"SetReminder(dAmountReminder)"))
                return refused;

            reminder.Clear();
            reminder.bReminderPresent = true;
            reminder.bstrRequestReminderID = id;
            reminder.dRequestReminderDate = dRequestReminderDate;
            reminder.lRequestReminderTimestamp = lRequestReminderTimestamp;
            SetRequestTimestamp(lRequestReminderTimestamp);

            reminder.lReminderLevel = lReminderLevel;
            reminder.bstrReminderText = reminderText;
            // Kept as entered; the storno mark signs it (again on every Finalize).
            reminder.dAmountReminderEntered = RoundToCent(dAmountReminder);
            SignPrepaidAndReminder();
            // A level outside the schema's set is refused where it comes in; what the call
            // stored stays, as with the other setters, and the file and the print refuse it
            // alike (no "-1. Mahnung", no earlier reminder silently kept or dropped).
            return RefuseReminderLevel(this);
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetReminder(
                status, ReplayText(bstrRequestReminderID), dRequestReminderDate,
                static_cast<int>(lRequestReminderTimestamp), static_cast<int>(lReminderLevel),
                ReplayText(bstrReminderText), dAmountReminder);
        });
}

LONG CGeneralInvoiceRequest::KeepSetterRefusal(const wchar_t* setter, LONG status) {
    std::erase_if(setterRefusals, [setter](const SetterRefusalRecord& kept) { return kept.bstrSetter == setter; });
    if (status == 0) return 0;
    SetterRefusalRecord kept;
    kept.bstrSetter = setter;
    if (m_pCommon) kept.bstrText = m_pCommon->GetAbortInfo(this);
    if (kept.bstrText.IsEmpty()) {
        // A failure that recorded no text of its own: the setter and what the thread knows of it.
        kept.bstrText = CBstr(std::wstring(setter) + L": " + UnrecordedFailureText());
    }
    kept.lStatus = status;
    setterRefusals.push_back(kept);
    return status;
}

std::wstring CGeneralInvoiceRequest::UnrecordedFailureText() {
    std::wstring reason = GetExceptionMessagesWide();
    if (reason.empty()) reason = rechnova::ThreadErrorDescription();
    return reason;
}

LONG CGeneralInvoiceRequest::RefuseReminderLevel(const void* key) {
    if (!reminder.bReminderPresent) return 0;
    if (reminder.lReminderLevel >= kFirstReminderLevel && reminder.lReminderLevel <= kLastReminderLevel) return 0;
    const std::wstring level = std::to_wstring(reminder.lReminderLevel);
    return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::ReminderLevelInvalid, key, level.c_str());
}

// ================================================================ SetTiers

HRESULT CGeneralInvoiceRequest::SetTiers(TiersModeType eTiersMode, BSTR bstrVatNumber, double dAmountPrepaid,
                                         VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG { return KeepSetterRefusal(L"SetTiers", RECHNOVA_FRAME_SITE, [&]() -> LONG {
            CBstr vatNumber;
            if (const LONG refused = TakeArg(bstrVatNumber, TextKind::Number, 0, &vatNumber, m_pCommon, this,
                                             L"SetTiers(bstrVatNumber)"))
                return refused;
            if (const LONG refused = RefuseAmountBeyondMaximum(this, dAmountPrepaid, L"SetTiers(dAmountPrepaid)"))
                return refused;

            tiers.Clear();
            tiers.bTiersPresent = true;
            tiers.eTiersMode = eTiersMode;

            // The number is stored as taken (its digits read as 0-9); one that cannot be formatted is
            // only noted in the session log.
            tiers.bstrVatNumber = vatNumber;
            if (!tiers.bstrVatNumber.IsEmpty()) {
                const std::wstring number = tiers.bstrVatNumber.str();
                if (CInvoiceBase::FormatVATNumber(&eDataLanguage, number).empty() && m_pCommon)
                    m_pCommon->Trace(L"vat number incorrect: [" + number + L"]");
            }

            // Kept as entered; the storno mark signs it (again on every Finalize).
            tiers.dAmountPrepaidEntered = RoundToCent(dAmountPrepaid);
            SignPrepaidAndReminder();
            return 0;
        }); },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::SetTiers(
                status, static_cast<int>(eTiersMode), ReplayText(bstrVatNumber), dAmountPrepaid);
        });
}

// ================================================================ factory properties

HRESULT CGeneralInvoiceRequest::get_CreateAddress(IAddress** ppIAddress) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, nullptr,
        [&]() -> LONG {
            if (!ppIAddress) return E_POINTER;
            *ppIAddress = nullptr;
            // The address keeps the manager, and with it the common object,
            // alive for as long as the client holds it.
            IUnknown* owner = m_pManager ? static_cast<IRechnova*>(m_pManager) : nullptr;
            HRESULT hr = CAddress::CreateInstance(m_pCommon, owner, nullptr, ppIAddress);
            if (hr == CO_E_NOTINITIALIZED) {
                CoInitialize(nullptr);
                hr = CAddress::CreateInstance(m_pCommon, owner, nullptr, ppIAddress);
            }
            return hr;
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::get_CreateAddress(
                status, ppIAddress ? *ppIAddress : nullptr);
        },
        rechnova::core::kFrameNoReport);
}

HRESULT CGeneralInvoiceRequest::get_CreateServiceExInput(BSTR bstrTariffType, IServiceExInput** ppIServiceExInput) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, nullptr,
        [&]() -> LONG {
            if (!ppIServiceExInput) return E_POINTER;
            *ppIServiceExInput = nullptr;
            const CBstr tariffType = TextArg(bstrTariffType);
            // Only the ambulatory tariff "001" has an extended service input.
            if (tariffType.CompareNoCase(CBstr(CServiceExInput::kTariffType)) == 0) {
                // The object keeps alive what holds its common object: the
                // manager, or this request once it has left its manager and
                // carries a common object of its own.
                IUnknown* owner = m_pManager ? static_cast<IUnknown*>(static_cast<IRechnova*>(m_pManager))
                                             : static_cast<IUnknown*>(static_cast<IGeneralInvoiceRequest*>(this));
                HRESULT hr = CServiceExInput::CreateInstance(m_pCommon, owner, tariffType, ppIServiceExInput);
                if (hr == CO_E_NOTINITIALIZED) {
                    CoInitialize(nullptr);
                    hr = CServiceExInput::CreateInstance(m_pCommon, owner, tariffType, ppIServiceExInput);
                }
                if (SUCCEEDED(hr) && *ppIServiceExInput) return S_OK;
            }
            return CInvoiceBase::RaiseOrStatus(m_pCommon, ErrorId::ServiceExInputFailed, this, tariffType.str().c_str());
        },
        [&](LONG status) {
            return rechnova::replay::IGeneralInvoiceRequest::get_CreateServiceExInput(
                status, ReplayText(bstrTariffType), ppIServiceExInput ? *ppIServiceExInput : nullptr);
        });
}

// The request's binding of the seven tariff validator components.
//
// Each family of tariffs is checked by an outside component (ambulantChecker,
// assayChecker, pharmaChecker, deviceChecker, therapyChecker, caseGroupChecker,
// otherChecker; interfaces in <rechnova/Validators.h>). A component is created
// through the class registry by its class id the first time a service, a
// classification or a code lookup needs it, opened with the request's data
// language, and kept for the life of the request object (one per manager); a
// component that cannot be created is not looked up again by that manager:
//
//   Open<Family>Checker      create, get the validation interface, open, trace
//                            "open <name> <version>/...", read the code list
//                            (caseGroup, other) and record a depends_on entry;
//                            710 when the component cannot be created
//   Prepare<Family>Session   module language, role, place, option, case data
//   ResetCheckerSessions     Reset: every validation session, in family order
//   ReopenCheckers           a new data language: close and open the opened ones
//   ReleaseCheckers          final release
//
// Any nonzero result of a component counts as a failure; a refusal is one of
// its positive codes. Its error text is recorded as the request's abort
// information together with that code (RecordFailure, RecordCheckFailure).
//
// The session state below belongs to the request (CGeneralInvoiceRequest::
// m_pCheckers); validators.cpp and request_serviceinput.cpp use it.
#pragma once

#include "objects/generalinvoicerequest.h"

#include <rechnova/Validators.h>
#include <rechnova/com.h>
#include <rechnova/comptr.h>
#include <rechnova/invoicebase.h>

#include <string>
#include <vector>

namespace rechnova::core {

// The families in the order of Reset and of a language change.
enum class CheckerFamily { Ambulant, Assay, Pharma, Device, Therapy, CaseGroup, Other };

// The status of an open operation whose component cannot be created.
inline constexpr LONG kCheckerNotCreatable = rechnova::ErrorNumber(rechnova::ErrorId::ValidatorUnavailable);
// The short key of a family ("assay"): the insert of ErrorId::CheckerMissing
// (raised when a family's component or its validation interface is missing).
const wchar_t* CheckerShortKey(CheckerFamily family);

// Runs an open operation for a service that the component would check: 0 when the component
// is open or not installed at all (the service then goes on unchecked); else the failure of a
// component that exists but cannot be opened (its table missing or faulty), with its text
// recorded, so that its tariffs are refused with that text rather than taken as tariffs
// without a component.
LONG CheckerOpenFailure(CGeneralInvoiceRequest& request, LONG (CGeneralInvoiceRequest::*open)());

// ---------------------------------------------------------------- the answers of a component

// A text handed out by a component, never null.
inline CBstr NonNull(CBstr text) { return text.IsNull() ? CBstr(L"") : text; }

// otherChecker's error texts come with a code of their own.
template <class I>
constexpr bool kCodedErrorText = requires(I* i, BSTR* text, LONG* code, VARIANT_BOOL* status) {
    i->GetErrorText(text, code, status);
};

// The error text of an interface (never null; empty for a null interface) and,
// for otherChecker's interfaces, the code that comes with it (0 otherwise).
template <class I>
CBstr ReadErrorText(I* itf, LONG* pCode = nullptr) {
    CBstr text;
    LONG code = 0;
    VARIANT_BOOL status = VARIANT_FALSE;
    if (itf) {
        if constexpr (kCodedErrorText<I>)
            itf->GetErrorText(text.GetAddress(), &code, &status);
        else
            itf->GetErrorText(text.GetAddress(), &status);
    }
    if (pCode) *pCode = code;
    return NonNull(text);
}

// Records a failing call of a component as the abort information under `key`,
// with the error text of `itf` and the status; for otherChecker the code that
// comes with the text takes the status's place (a code of 0 would make the
// failure a success and is not taken). Answers the recorded status.
template <class I>
LONG RecordFailure(CInvoiceBase* common, const void* key, I* itf, LONG status) {
    LONG code = 0;
    const CBstr text = ReadErrorText(itf, &code);
    if (kCodedErrorText<I> && code != 0) status = code;
    if (common) common->SetAbortInfo(key, status, text);
    return status;
}

// Records a refused check under `key`: the error text of `itf` (or the
// fallback when it gives none) with the component's status, which it answers.
// otherChecker's code goes to *plValidatorResult when that is given.
template <class I>
LONG RecordCheckFailure(CInvoiceBase* common, const void* key, I* itf, LONG status, const wchar_t* fallback,
                        LONG* plValidatorResult = nullptr) {
    LONG code = 0;
    CBstr text = ReadErrorText(itf, &code);
    if constexpr (kCodedErrorText<I>) {
        if (plValidatorResult) *plValidatorResult = code;
    }
    if (text.IsEmpty()) text = fallback;
    if (common) common->SetAbortCode(key, text, status);
    return status;
}

// The leading decimal number of a text (as atol, blanks before it skipped),
// limited to 32 bits.
LONG LeadingNumber(const std::wstring& text);

// One component: its opened flag and its two interfaces.
template <class IMain, class IValidate>
struct CheckerSlot {
    LONG bOpened = 0;                // set once its open call succeeded; never cleared
    // Set when the component could not be created: it is not created again for
    // the life of the manager (a look-up costs a registry read and a local-server
    // attempt on every service); a component registered meanwhile is found by
    // the next manager. Never cleared.
    bool bMissing = false;
    rechnova::ComPtr<IMain> pMain;          // created on first need
    rechnova::ComPtr<IValidate> pValidate;  // obtained from pMain
    // The further text and build date of the depends_on record made at the first open, which
    // names the component again after Reset: the same invoice then gets the same record (a list
    // component has them from its last list entry, which a later open does not read again).
    CBstr recordFurther;
    DATE recordDate = 0;

    void Release() noexcept {
        pValidate.reset();
        pMain.reset();
    }
};

// A code that holds "setParameter(" (any case, blanks ignored) is a message to
// the component, not an invoice position: it is never stored or written.
bool IsComponentMessage(const CBstr& code);

// The one intake of a unit factor on both service roads (AddService, and each part of
// AddServiceEx), after the tariff's table had its turn: a factor of 0 has no price the
// file can carry (it must exceed 0) and is refused (244) naming the argument ("dUnitFactor=0");
// 0, or the refusal's status.
LONG RefuseUnitFactor(CInvoiceBase* common, const void* key, double factor, const wchar_t* name);

// The one intake of an external factor on both service roads (AddService's dExternalFactor, the
// service input's ExternalFactor_MT and ExternalFactor_TT as AddServiceEx takes them): a factor
// that is no finite number (NaN, an infinity) prices nothing the file can carry and is refused
// (244) naming the argument ("dExternalFactor=nan"); any other is taken as
// ExternalFactorMagnitude stores it (its sign goes into the quantity). 0, or the refusal's status.
LONG TakeExternalFactor(CInvoiceBase* common, const void* key, double factor, const wchar_t* name, double* magnitude);

}  // namespace rechnova::core

struct CGeneralInvoiceRequest::CheckerSessions {
    rechnova::core::CheckerSlot<IAmbulantChecker, IAmbulantValidate> ambulant;
    rechnova::ComPtr<IAmbulantInput> pAmbulantInput;
    // The service input last copied into pAmbulantInput, compared by identity
    // only (no reference is held: the client owns it). Cleared whenever
    // pAmbulantInput is obtained anew.
    const void* pLastSyncedInput = nullptr;
    rechnova::core::CheckerSlot<IAssayChecker, IAssayValidate> assay;
    rechnova::core::CheckerSlot<IPharmaChecker, IPharmaValidate> pharma;
    rechnova::core::CheckerSlot<IDeviceChecker, IDeviceValidate> device;
    rechnova::core::CheckerSlot<ITherapyChecker, ITherapyValidate> therapy;
    rechnova::core::CheckerSlot<ICaseGroupChecker, ICaseGroupValidate> caseGroup;
    rechnova::core::CheckerSlot<IOtherChecker, IOtherValidate> other;
    std::vector<LONG> caseGroupCodes;   // filled by caseGroupChecker when it is opened
    std::vector<LONG> otherTariffCodes; // filled by otherChecker when it is opened

    // Releases every interface in the order of the final release.
    void ReleaseAll() noexcept;
};

// The request's binding of the seven tariff validator components.
//
// Each family of tariffs is checked by an outside component (ambulantChecker,
// assayChecker, pharmaChecker, deviceChecker, therapyChecker, caseGroupChecker,
// otherChecker; interfaces in <rechnova/Validators.h>). A component is created
// through the class registry by its class id the first time a service, a
// classification or a code lookup needs it, opened with the request's data
// language, and kept for the life of the request object:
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
// information together with that code.
//
// The session state below belongs to the request (CGeneralInvoiceRequest::
// m_pCheckers); validators.cpp and request_serviceinput.cpp use it.
#pragma once

#include "objects/generalinvoicerequest.h"

#include <rechnova/Validators.h>
#include <rechnova/com.h>
#include <rechnova/comptr.h>

#include <vector>

namespace rechnova::core {

// The families in the order of Reset and of a language change.
enum class CheckerFamily { Ambulant, Assay, Pharma, Device, Therapy, CaseGroup, Other };

// The status of an open operation whose component cannot be created.
inline constexpr LONG kCheckerNotCreatable = rechnova::ErrorNumber(rechnova::ErrorId::ValidatorUnavailable);
// The short key of a family ("assay"): the insert of ErrorId::CheckerMissing
// (raised when a family's component or its validation interface is missing).
const wchar_t* CheckerShortKey(CheckerFamily family);

// One component: its opened flag and its two interfaces.
template <class IMain, class IValidate>
struct CheckerSlot {
    LONG bOpened = 0;                // set once its open call succeeded; never cleared
    rechnova::ComPtr<IMain> pMain;          // created on first need
    rechnova::ComPtr<IValidate> pValidate;  // obtained from pMain

    void Release() noexcept {
        pValidate.reset();
        pMain.reset();
    }
};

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

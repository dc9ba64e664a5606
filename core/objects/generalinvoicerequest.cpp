// The request object's life cycle, Reset, the request timestamp, the data
// language, GetAbortInfo, and the methods whose work is still to come.
#include "objects/generalinvoicerequest.h"

#include "model/tempname.h"
#include "objects/rechnova.h"

#include <rechnova/sysutil.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>

using rechnova::core::CanonicalFolder;
using rechnova::core::RunFrame;

const rechnova::core::FrameClass CGeneralInvoiceRequest::kFrameClass = {"GeneralInvoiceRequest",
                                                                         &IID_IGeneralInvoiceRequest, nullptr};

namespace {

// The absolute value of the tick count read as a signed 32-bit number.
LONG TickInstanceId() {
    LONG tick = static_cast<LONG>(rechnova::sys::GetTickCount());
    return tick == INT32_MIN ? INT32_MAX : std::abs(tick);
}

// Deletes a staged file only when it lies directly in the working folder: its
// folder must resolve to the working folder itself, and the entry is removed
// without following it (a link is removed, never its target; folders stay).
// Paths that come from a loaded file can name anything, so nothing outside
// the working folder is ever touched.
void DeleteStagedFile(const std::string& path, const std::string& canonicalWorkDir) {
    if (path.empty() || canonicalWorkDir.empty()) return;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    std::string name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return;
    std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    if (CanonicalFolder(folder) != canonicalWorkDir) return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
    ::unlink(path.c_str());  // a failure leaves the file to the cleanup pass
}

}  // namespace

// ------------------------------------------------------------------ life cycle

CGeneralInvoiceRequest::CGeneralInvoiceRequest() {
    rechnova::core::GuardedWork(kFrameClass.sourceName, RECHNOVA_FRAME_SITE, false, [&]() {
        instanceID = TickInstanceId();
        m_pCommon = nullptr;
        m_pManager = nullptr;
        Reset();
        taskID = 0;
    });
}

CGeneralInvoiceRequest::~CGeneralInvoiceRequest() {
    CInvoiceBase::DropAbortInfo(this);
}

HRESULT CGeneralInvoiceRequest::FinalConstruct() {
    lServiceExCount = 0;
    lServiceExIgnoredCount = 0;
    rechnova::core::TraceLifecycle(m_pCommon, "generalInvoiceRequest::finalConstruct", this, RefCount(), taskID,
                                   instanceID);
    return S_OK;
}

void CGeneralInvoiceRequest::FinalRelease() {
    ReleaseCheckers();  // the validator components (validators.cpp), before Reset
    rechnova::core::GuardedWork(kFrameClass.sourceName, RECHNOVA_FRAME_SITE, false, [&]() { Reset(); });
    rechnova::core::TraceLifecycle(m_pCommon, "generalInvoiceRequest::finalRelease", this, RefCount(), taskID,
                                   instanceID);
}

void CGeneralInvoiceRequest::AttachToManager(CRechnova* manager, CInvoiceBase* common) {
    m_pManager = manager;
    m_pCommon = common;
}

void CGeneralInvoiceRequest::DetachFromManager() {
    if (m_pManager) m_detachedWorkingDir = m_pManager->GetWorkingDir();
    if (m_pCommon && m_pCommon != m_ownCommon.get()) {
        auto own = std::make_unique<CInvoiceBase>();
        own->language = m_pCommon->language;
        own->logging = m_pCommon->logging.load();
        m_ownCommon = std::move(own);
        m_pCommon = m_ownCommon.get();
    }
    m_pManager = nullptr;
}

std::string CGeneralInvoiceRequest::StagingFolder() {
    return m_pManager ? m_pManager->GetWorkingDir() : m_detachedWorkingDir;
}

// ------------------------------------------------------------------ operations

LONG CGeneralInvoiceRequest::SetDataLanguage(LanguageType eLanguage) {
    if (eLanguage == eDataLanguage) return 0;
    eDataLanguage = eLanguage;
    return ReopenCheckers();
}

bool CGeneralInvoiceRequest::FileExists(const wchar_t* path) {
    if (!path || !*path) return false;
    return rechnova::core::FileExists(rechnova::sys::ToUtf8(path));
}

void CGeneralInvoiceRequest::DeleteStagedBase64Files() {
    bool any = false;
    for (const DocumentRecord& doc : documentList) any = any || !doc.bstrBase64File.IsEmpty();
    if (!any) return;
    std::string workDir = CanonicalFolder(StagingFolder());
    if (workDir.empty()) return;  // nothing is deleted without a known working folder
    for (const DocumentRecord& doc : documentList) {
        if (!doc.bstrBase64File.IsEmpty()) DeleteStagedFile(doc.bstrBase64File.Utf8(), workDir);
    }
}

LONG CGeneralInvoiceRequest::Reset() {
    SetRequestTimestamp(0);
    taskID += 1;
    bLoadedFromXML = false;
    bAmountsDone = false;

    request.Clear();
    processing.Clear();
    transport.Clear();
    credit.Clear();
    invoice.Clear();
    reminder.Clear();
    tiers.Clear();
    package.Clear();
    generator.Clear();
    dependsOnList.RemoveAll();

    esr.Clear();
    esrRed.Clear();
    esrQR.Clear();
    slipRefusal.Clear();
    setterRefusals.clear();

    biller.Clear();
    provider.Clear();
    insurance.Clear();
    patient.Clear();
    insured.Clear();
    guarantor.Clear();
    debitor.Clear();
    referrer.Clear();
    employer.Clear();

    treatment.Clear();
    hospital.Clear();
    for (GrouperRecordSlot& slot : grouperSlots) slot.Clear();
    for (GrouperRecordSlot& slot : bfsSlots) slot.Clear();
    law.Clear();
    card.Clear();
    insuredCard.Clear();

    balance.Clear();
    vatRateList.RemoveAll();
    for (double& amount : listAmount) amount = 0;
    for (double& amount : listAmountObligatory) amount = 0;
    lServiceExCount = 0;
    lServiceExIgnoredCount = 0;

    caseDetailList.RemoveAll();
    diagnosisList.RemoveAll();
    instructionList.RemoveAll();

    DeleteStagedBase64Files();
    documentList.RemoveAll();

    glnList.RemoveAll();
    tariffCounterList.RemoveAll();
    serviceExList.RemoveAll();
    for (RecordList<ServiceRecord>& list : serviceLists) list.RemoveAll();
    xtraDrugList.RemoveAll();
    xtraDrgList.RemoveAll();

    return ResetCheckerSessions();
}

// ------------------------------------------------------------------ COM methods of this file

HRESULT CGeneralInvoiceRequest::GetAbortInfo(BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) {
    return rechnova::core::FrameGetAbortInfo(Frame(), RECHNOVA_FRAME_SITE, pbstrAbort, pbStatus);
}

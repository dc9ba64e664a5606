// The manager: life cycle, log settings, logo, mode, language, version and the
// working folder. The print road is rechnova_print.cpp.
#include "objects/rechnova.h"
#include "objects/textintake.h"

#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "objects/replacedinvoice.h"
#include "print/slips/engineinfo.h"

#include <rechnova/kavrinlogfile.h>
#include <rechnova/moduleversion.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

using rechnova::ErrorId;

using rechnova::core::ReplayText;
using rechnova::core::RunFrame;

const rechnova::core::FrameClass CRechnova::kFrameClass = {"Rechnova", &IID_IRechnova, CRechnova::kProgId};

namespace {

// The getter of an enumerated property: the short frame, E_POINTER without a
// target, and the stored value in the replay line.
template <class Enum>
HRESULT GetEnumProperty(const rechnova::core::FrameObject& frame, rechnova::core::FrameSite site, Enum* pVal,
                        const Enum& value, rechnova::TypedReplayLine (*replay)(LONG status, LONG value)) {
    return RunFrame(
        frame, site, nullptr,
        [&]() -> LONG {
            if (!pVal) return E_POINTER;
            *pVal = value;
            return 0;
        },
        [&](LONG status) { return replay(status, value); },
        rechnova::core::kFrameNoInnerGuard | rechnova::core::kFrameNoReport);
}

// The session-start line of the print engine comes from the print road: set
// when the module loads, before any manager starts a session.
const bool kPrintEngineInfoSet = (rechnova::SetPrintEngineInfoSource(&rechnova::print::EngineInfoLine), true);

constexpr double kTwipsPerMillimetre = 1440.0 / 25.4;
constexpr size_t kMaxVersionTextLength = 48;

// Creates a core object held by `held`; when COM is not yet initialised on the
// thread, initialises it once and tries again.
template <class T>
HRESULT CreateObject(rechnova::ComPtr<rechnova::CComObject<T>>& held) {
    HRESULT hr = rechnova::CreateHeldInstance(held);
    if (hr == CO_E_NOTINITIALIZED) {
        CoInitialize(nullptr);
        hr = rechnova::CreateHeldInstance(held);
    }
    return hr;
}

// Gives up the manager's reference to a request or result it created; one that
// a client still holds is detached from the manager.
template <class T>
void ReleaseAndDetach(rechnova::ComPtr<rechnova::CComObject<T>>& held) {
    rechnova::CComObject<T>* object = held.detach();
    if (object && object->Release() > 0) object->DetachFromManager();
}

// Millimetres to twips, truncated toward zero, at least `minimum`; values
// beyond the range of a long end at its limit.
LONG MillimetresToTwips(LONG millimetres, double minimum) {
    double twips = std::max(static_cast<double>(millimetres) * kTwipsPerMillimetre, minimum);
    if (twips >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<LONG>(std::trunc(twips));
}

}  // namespace

CRechnova::CRechnova() {
    int64_t tick = static_cast<int32_t>(rechnova::sys::GetTickCount());
    m_lInstanceId = static_cast<LONG>(tick < 0 ? -tick : tick);
}

CRechnova::~CRechnova() {
    m_cleanup.Join();
    CInvoiceBase::DropAbortInfo(this);
}

HRESULT CRechnova::FinalConstruct() {
    return rechnova::core::GuardedWork(kFrameClass.sourceName, RECHNOVA_FRAME_SITE, true, [&]() -> LONG {
        if (m_pInvoiceBase) {
            std::string flags = std::string(" runAsService=[") + (IsRunAsService() ? "true" : "false") +
                                "] forcedAsService=[" + (IsForcedAsService() ? "true" : "false") + "]";
            rechnova::core::TraceLifecycle(m_pInvoiceBase, "rechnova::finalConstruct", this, RefCount(), m_lTaskId,
                                           m_lInstanceId, flags);
        }

        HRESULT hr = CreateObject(m_pRequest);
        if (FAILED(hr)) return hr;
        m_pRequest->AttachToManager(this, m_pInvoiceBase);
        m_pRequest->FinalConstruct();

        hr = CreateObject(m_pResult);
        if (FAILED(hr)) return hr;
        m_pResult->AttachToManager(this, m_pRequest.get(), m_pInvoiceBase);
        m_pResult->FinalConstruct();

        m_logoFile.clear();
        m_lLogoWidth = 0;
        m_lLogoHeight = 0;

        // The pass gets its own copy of the folder, resolved here once.
        if (!m_cleanup.Started()) m_cleanup.Start(GetWorkingDir(), m_pInvoiceBase);
        return hr;
    });
}

void CRechnova::FinalRelease() {
    // The cleanup pass reads the common object: it ends before anything goes.
    m_cleanup.Join();

    // The manager gives up its own reference to the result, then to the request.
    // One that outlives it is held by a client (the manager handed it out) and
    // must not reach this manager any more; one that does not has written its
    // final trace through the manager's common object, still linked.
    ReleaseAndDetach(m_pResult);
    // An invoice that nobody else holds goes with its request: its services are
    // freed on the module's freeing thread, not on the releasing client's.
    if (m_pRequest && m_pRequest->RefCount() == 1) {
        rechnova::core::ReplacedInvoice services;
        rechnova::core::TakeServiceLists(*m_pRequest, services);
        m_freeing.HandJob(rechnova::core::FreeInParts(std::move(services)));
    }
    ReleaseAndDetach(m_pRequest);
    rechnova::core::TraceLifecycle(m_pInvoiceBase, "rechnova::finalRelease", this, RefCount(), m_lTaskId,
                                   m_lInstanceId);
}

CGeneralInvoiceRequest* CRechnova::GetRequest() const { return m_pRequest.get(); }
CGeneralInvoiceResult* CRechnova::GetResult() const { return m_pResult.get(); }

// ------------------------------------------------------------------ log settings

HRESULT CRechnova::SetLogSettings(LONG lLogLevel, LONG lMaxSizeKB, YesNoType eDoArchive, BSTR bstrArchiveDir,
                                  VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            m_pInvoiceBase->logging = lLogLevel != 0;
            rechnova::CKavrinLogFile* log = m_pInvoiceBase->GetSessionLog();
            if (!log) return 1;
            // A folder's name: a value no UTF-8 form carries (a lone surrogate) is refused by
            // name, never turned into a replacement that names another folder.
            CBstr takenDir;
            if (const LONG refused = rechnova::core::TakeArg(bstrArchiveDir, rechnova::core::TextKind::Path, 0,
                                                             &takenDir, m_pInvoiceBase, this,
                                                             L"SetLogSettings(bstrArchiveDir)"))
                return refused;
            const std::string archiveDir = rechnova::sys::ToUtf8(std::wstring(static_cast<const wchar_t*>(takenDir), takenDir.length()));
            return log->SetLogSettings(lLogLevel, lMaxSizeKB, eDoArchive == enYes, archiveDir);
        },
        [&](LONG status) {
            return rechnova::replay::IRechnova::SetLogSettings(
                status, lLogLevel, lMaxSizeKB, static_cast<int>(eDoArchive), ReplayText(bstrArchiveDir));
        });
}

HRESULT CRechnova::GetLogSettings(LONG* plLogLevel, LONG* plMaxSizeKB, YesNoType* peDoArchive,
                                  BSTR* pbstrArchiveDir, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (plLogLevel) *plLogLevel = 0;
            if (plMaxSizeKB) *plMaxSizeKB = 1000;
            if (peDoArchive) *peDoArchive = enNo;
            if (pbstrArchiveDir) *pbstrArchiveDir = nullptr;
            if (!plLogLevel || !plMaxSizeKB || !peDoArchive || !pbstrArchiveDir) return E_POINTER;
            *pbstrArchiveDir = SysAllocString(L"");
            rechnova::CKavrinLogFile* log = m_pInvoiceBase->GetSessionLog();
            if (!log) return 1;
            int32_t level = 0, maxSizeKB = 0;
            bool doArchive = false;
            std::string archiveDir;
            LONG status = log->GetLogSettings(level, maxSizeKB, doArchive, archiveDir);
            *plLogLevel = level;
            *plMaxSizeKB = maxSizeKB;
            *peDoArchive = doArchive ? enYes : enNo;
            SysFreeString(*pbstrArchiveDir);
            *pbstrArchiveDir = SysAllocString(rechnova::sys::FromUtf8(archiveDir).c_str());
            return status;
        },
        [&](LONG status) {
            return rechnova::replay::IRechnova::GetLogSettings(
                status, plLogLevel ? *plLogLevel : 0, plMaxSizeKB ? *plMaxSizeKB : 0,
                peDoArchive ? static_cast<int>(*peDoArchive) : 0,
                ReplayText(pbstrArchiveDir ? *pbstrArchiveDir : nullptr));
        });
}

// ------------------------------------------------------------------ logo

HRESULT CRechnova::SetLogo(BSTR bstrBMPLogoFile, LONG lMMWidth, LONG lMMHeigth, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            m_logoFile.clear();
            m_lLogoWidth = 0;
            m_lLogoHeight = 0;
            // A path is a file-system name: taken as UTF-8, so that every existing file can be named;
            // a value no UTF-8 form carries (a lone surrogate) is refused by name, never turned into
            // a replacement that names another file.
            CBstr logoFile;
            if (const LONG refused = rechnova::core::TakeArg(bstrBMPLogoFile, rechnova::core::TextKind::Path, 0,
                                                             &logoFile, m_pInvoiceBase, this, L"SetLogo(bstrBMPLogoFile)"))
                return refused;
            m_logoFile = rechnova::sys::ToUtf8(std::wstring(static_cast<const wchar_t*>(logoFile), logoFile.length()));
            if (m_logoFile.empty()) return 1;
            if (!FileExists(m_logoFile)) {
                m_logoFile.clear();
                std::wstring insert = std::wstring(L"SetLogo1::") + bstrBMPLogoFile;
                return m_pInvoiceBase->RaiseError(ErrorId::FileMissing, this, insert.c_str());
            }
            m_lLogoWidth = MillimetresToTwips(lMMWidth, 300.0);
            m_lLogoHeight = MillimetresToTwips(lMMHeigth, 100.0);
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IRechnova::SetLogo(status, ReplayText(bstrBMPLogoFile), lMMWidth, lMMHeigth);
        });
}

// ------------------------------------------------------------------ properties

HRESULT CRechnova::get_GeneralInvoiceRequest(IGeneralInvoiceRequest** ppIGeneralInvoiceRequest) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, nullptr,
        [&]() -> LONG {
            if (!ppIGeneralInvoiceRequest) return E_POINTER;
            *ppIGeneralInvoiceRequest = nullptr;
            LONG status = E_FAIL;
            if (m_pRequest)
                status = m_pRequest->QueryInterface(IID_IGeneralInvoiceRequest,
                                                    reinterpret_cast<void**>(ppIGeneralInvoiceRequest));
            if (status < 0) *ppIGeneralInvoiceRequest = nullptr;
            return status;
        },
        [&](LONG status) {
            return rechnova::replay::IRechnova::get_GeneralInvoiceRequest(
                status, ppIGeneralInvoiceRequest ? *ppIGeneralInvoiceRequest : nullptr);
        });
}

HRESULT CRechnova::get_Modus(ModusType* pVal) {
    return GetEnumProperty(Frame(), RECHNOVA_FRAME_SITE, pVal, m_eModus, &rechnova::replay::IRechnova::get_Modus);
}

HRESULT CRechnova::put_Modus(ModusType newVal) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, nullptr, [&]() { m_eModus = newVal; },
        [&](LONG status) {
            return rechnova::replay::IRechnova::put_Modus(status, static_cast<int>(newVal));
        },
        rechnova::core::kFrameNoInnerGuard | rechnova::core::kFrameNoReport);
}

HRESULT CRechnova::get_ModuleLanguage(LanguageType* pVal) {
    return GetEnumProperty(Frame(), RECHNOVA_FRAME_SITE, pVal, m_eModuleLanguage,
                           &rechnova::replay::IRechnova::get_ModuleLanguage);
}

HRESULT CRechnova::put_ModuleLanguage(LanguageType newVal) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, nullptr,
        [&]() {
            m_eModuleLanguage = (newVal == enGerman || newVal == enFrench || newVal == enItalian) ? newVal : enGerman;
            m_pInvoiceBase->language = m_eModuleLanguage;
        },
        [&](LONG status) {
            return rechnova::replay::IRechnova::put_ModuleLanguage(status, static_cast<int>(newVal));
        },
        rechnova::core::kFrameNoInnerGuard | rechnova::core::kFrameNoReport);
}

HRESULT CRechnova::get_ModuleVersion(BSTR* pVal) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, nullptr,
        [&]() -> LONG {
            if (!pVal) return E_POINTER;
            *pVal = SysAllocString(kModuleVersion);
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IRechnova::get_ModuleVersion(status, ReplayText(pVal ? *pVal : nullptr));
        },
        rechnova::core::kFrameSuppress | rechnova::core::kFrameNoReport);
}

HRESULT CRechnova::get_ModuleVersionText(BSTR* pVal) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, nullptr,
        [&]() -> LONG {
            if (!pVal) return E_POINTER;
            std::wstring text = std::wstring(L"GeneralInvoiceRequest") + kModuleVersion + L" " + L"ATL Module";
            if (text.size() >= kMaxVersionTextLength) text.resize(kMaxVersionTextLength);
            *pVal = SysAllocString(text.c_str());
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IRechnova::get_ModuleVersionText(status, ReplayText(pVal ? *pVal : nullptr));
        },
        rechnova::core::kFrameSuppress | rechnova::core::kFrameNoReport);
}

HRESULT CRechnova::GetAbortInfo(BSTR* pbstrAbort, VARIANT_BOOL* pbStatus) {
    return rechnova::core::FrameGetAbortInfo(Frame(), RECHNOVA_FRAME_SITE, pbstrAbort, pbStatus);
}

// ------------------------------------------------------------------ working folder

std::string CRechnova::GetWorkingDir() {
    if (!m_workingDir.empty() && FileExists(m_workingDir)) return m_workingDir;
    m_workingDir =
        rechnova::core::ResolveWorkingDir(m_lInstanceId, m_pInvoiceBase, &m_workingDirFault, &m_workingDirLock);
    return m_workingDir;
}

std::string CRechnova::GetTmpFilename(const std::string& suffix) {
    return rechnova::core::MakeTmpFilename(GetWorkingDir(), suffix, m_pInvoiceBase);
}

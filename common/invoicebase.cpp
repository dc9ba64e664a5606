// The common object: abort information, the status rule, error texts and the
// process-wide session log.
#include <rechnova/invoicebase.h>

#include <rechnova/calvynexcep.h>
#include <rechnova/comutil.h>
#include <rechnova/errortable.h>
#include <rechnova/kavrinlogfile.h>
#include <rechnova/moduleversion.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <memory>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>

#include <unistd.h>

namespace {

const char kBuildStamp[] = __DATE__ " " __TIME__;
const char kSourceName[] = "InvoiceBase";

// An address inside this module: the core library when the common library is
// linked into it.
void ModuleAnchor() {}
const void* ModuleAddress() { return reinterpret_cast<const void*>(&ModuleAnchor); }

uint64_t KeyOf(const void* key) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)); }

// The process-wide session: one log for all common objects of the process.
// `lock` guards every field and the start and end of a session. The session
// log pointer and the id only change while no common object is alive, so a
// live object reads them without the lock.
struct Session {
    std::mutex lock;
    std::vector<CInvoiceBase*> objects;  // the live common objects; their number is the live count
    std::vector<CInvoiceBase*> withAbortInfo;  // the live common objects that hold abort information
    int32_t id = 0;
    std::unique_ptr<rechnova::CKavrinLogFile> log;
    std::string moduleFileName;
    std::string logFileName = CInvoiceBase::kSessionLogName;
    int startLevel = 1;
    CInvoiceBase::SessionStartLines startLines = nullptr;
};

Session& TheSession() {
    static Session* session = new Session;  // never destroyed: common objects may outlive static destructors
    return *session;
}

// The absolute value of the tick count as a signed 32-bit number.
int32_t SessionIdFromTick(uint32_t tick) {
    const int32_t value = static_cast<int32_t>(tick);
    if (value >= 0) return value;
    return value == INT32_MIN ? INT32_MIN : -value;
}

// Says once per process on stderr that the data folder cannot take the
// session log (a root-installed prefix used by another user, a missing
// folder): nothing else would tell that no log is written.
void TellUnwritableDataFolder(const std::string& folder, const std::string& logPath) {
    static std::atomic<bool> told{false};
    if (::access(logPath.c_str(), W_OK) == 0) return;
    const int error = errno;
    if (told.exchange(true)) return;
    std::fprintf(stderr,
                 "Rechnova: the data folder %s cannot be written (%s): no session log is written; "
                 "set RECHNOVA_DATA_DIR to a folder you may write\n",
                 folder.c_str(), std::strerror(error));
}

std::string HexKey(const void* key) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIx64, KeyOf(key));
    return buffer;
}

}  // namespace

// ================================================================ lifecycle

CInvoiceBase::CInvoiceBase() : logging(false), language(1) {
    Session& session = TheSession();
    std::lock_guard<std::mutex> guard(session.lock);
    if (session.objects.empty()) {
        session.id = SessionIdFromTick(rechnova::sys::GetTickCount());
        const std::string folder = rechnova::sys::DataFolder();
        try {
            session.log =
                std::make_unique<rechnova::CKavrinLogFile>(folder + "/" + session.logFileName, session.startLevel);
            session.log->SetLineBreak(false);
        } catch (...) {
            session.log.reset();
        }
        TellUnwritableDataFolder(folder, folder + "/" + session.logFileName);
        const std::string modulePath = rechnova::sys::ModulePath(ModuleAddress());
        session.moduleFileName = modulePath.substr(modulePath.find_last_of('/') + 1);
    }
    session.objects.push_back(this);

    // Every object follows the session log's level. Without a session log the
    // object stays switched on, so that its logging functions answer false.
    logging = true;
    if (session.log) {
        int32_t level = 0, maxSizeKB = 0;
        bool doArchive = false;
        std::string archiveDir;
        session.log->GetLogSettings(level, maxSizeKB, doArchive, archiveDir);
        logging = level != 0;
    }
    if (session.objects.size() == 1 && session.log && logging) {
        try {
            // The folder is UTF-8: the log writes what its code page lacks as codes.
            Trace(rechnova::sys::FromUtf8("start session [" + HexKey(this) + "]/[" + GetModuleDirectory() + "]"), 0, 0);
            if (session.startLines) {
                session.startLines(*this);
            } else {
                WriteSystemInfo();
                WriteMSXMLInfo();
                WriteViewProInfo();
            }
        } catch (...) {
            RecordCurrentException(kSourceName, __LINE__);  // the session starts whatever these lines find
        }
    }
}

void CInvoiceBase::ConfigureSessionLog(const std::string& fileName, int startLevel, SessionStartLines startLines) {
    Session& session = TheSession();
    std::lock_guard<std::mutex> guard(session.lock);
    session.logFileName = fileName;
    session.startLevel = startLevel;
    session.startLines = startLines;
}

CInvoiceBase::~CInvoiceBase() {
    Session& session = TheSession();
    std::lock_guard<std::mutex> guard(session.lock);
    session.objects.erase(std::remove(session.objects.begin(), session.objects.end(), this),
                          session.objects.end());
    if (m_hasAbortInfo.load())
        session.withAbortInfo.erase(std::remove(session.withAbortInfo.begin(), session.withAbortInfo.end(), this),
                                    session.withAbortInfo.end());
    if (session.objects.empty() && session.log) {
        Trace("end session [" + HexKey(this) + "]", 0, 0);  // records what it catches
        session.log.reset();
    }
}

// ================================================================ abort information

void CInvoiceBase::ResetAbortInfo(const void* key) {
    // Calls of one object's frames come one at a time: an object without abort
    // information has nothing to reset and takes no lock.
    if (!m_hasAbortInfo.load(std::memory_order_acquire)) return;
    Session& session = TheSession();
    std::lock_guard<std::mutex> guard(session.lock);
    ResetAbortInfoLocked(KeyOf(key));
}

void CInvoiceBase::ResetAbortInfoLocked(uint64_t k) {
    std::lock_guard<std::mutex> guard(m_abortLock);
    m_abortInfo.erase(std::remove_if(m_abortInfo.begin(), m_abortInfo.end(),
                                     [k](const AbortEntry& e) { return e.key == k; }),
                      m_abortInfo.end());
    if (m_abortInfo.empty() && m_hasAbortInfo.load()) {
        m_hasAbortInfo.store(false, std::memory_order_release);
        std::vector<CInvoiceBase*>& listed = TheSession().withAbortInfo;
        listed.erase(std::remove(listed.begin(), listed.end(), this), listed.end());
    }
}

void CInvoiceBase::SetAbortInfo(const void* key, LONG code, const CBstr& text) {
    const uint64_t k = KeyOf(key);
    {
        Session& session = TheSession();
        std::lock_guard<std::mutex> sessionGuard(session.lock);
        std::lock_guard<std::mutex> guard(m_abortLock);
        auto it = std::find_if(m_abortInfo.begin(), m_abortInfo.end(),
                               [k](const AbortEntry& e) { return e.key == k; });
        if (it != m_abortInfo.end()) {
            it->code = code;
            it->text = text;
        } else {
            m_abortInfo.push_back(AbortEntry{k, code, text});
        }
        if (!m_hasAbortInfo.load()) {
            session.withAbortInfo.push_back(this);
            m_hasAbortInfo.store(true, std::memory_order_release);
        }
    }
    if (!logging) return;
    std::string line = " [" + HexKey(key) + "/" + std::to_string(code) + "]: [" +
                       (text.IsEmpty() ? std::string("unknown/empty") : rechnova::LogFormFromWide(text.str())) + "]";
    line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }),
               line.end());
    Trace(line, code, 0);
}

LONG CInvoiceBase::SetAbortCode(const void* key, const CBstr& text, LONG code) {
    SetAbortInfo(key, code, text);
    return code;
}

CBstr CInvoiceBase::GetAbortInfo(const void* key) const {
    LONG code = 0;
    return GetAbortInfoAndCode(key, &code);
}

CBstr CInvoiceBase::GetAbortInfoAndCode(const void* key, LONG* code) const {
    const uint64_t k = KeyOf(key);
    std::lock_guard<std::mutex> guard(m_abortLock);
    for (const AbortEntry& e : m_abortInfo) {
        if (e.key == k) {
            if (code) *code = e.code;
            return e.text;
        }
    }
    if (code) *code = 0;
    return CBstr(L"");
}

void CInvoiceBase::DropAbortInfo(const void* key) {
    Session& session = TheSession();
    std::lock_guard<std::mutex> guard(session.lock);
    // Backwards: a reset may take only the object itself out of the list.
    for (size_t i = session.withAbortInfo.size(); i-- > 0;) {
        if (i < session.withAbortInfo.size()) session.withAbortInfo[i]->ResetAbortInfoLocked(KeyOf(key));
    }
}

// ================================================================ failures

LONG CInvoiceBase::RaiseError(BOOL bWin32, LONG lErrorId, const void* key, const wchar_t* insert1,
                              const wchar_t* insert2, const wchar_t* insert3) {
    int64_t s = static_cast<int64_t>(lErrorId) + 513;
    if (s <= 513 || s >= 65535) s = 65535;
    LONG status;
    if (bWin32)
        status = static_cast<LONG>(static_cast<uint32_t>(s) | 0x80070000u);
    else
        status = lErrorId < 0 ? lErrorId : static_cast<LONG>(s);

    CBstr text;
    if (lErrorId >= 1) {
        const wchar_t* inserts[3] = {insert1, insert2, insert3};
        text = GetErrorText(lErrorId, inserts);
    } else {
        text = CBstr(insert1 ? insert1 : L"");
    }
    SetAbortInfo(key, status, text);
    return status;
}

CBstr CInvoiceBase::GetErrorText(LONG lId, const wchar_t* const inserts[3]) const {
    return LoadErrorText(language, lId, inserts);
}

CBstr CInvoiceBase::LoadErrorText(LONG lLanguage, LONG lId, const wchar_t* const inserts[3]) {
    return CBstr(rechnova::LoadErrorText(lLanguage, lId, inserts));
}

std::wstring CInvoiceBase::MessageText(const CInvoiceBase* common, rechnova::ErrorId id, const std::wstring& a,
                                       const std::wstring& b, const std::wstring& c) {
    const wchar_t* inserts[3] = {a.c_str(), b.c_str(), c.c_str()};
    return rechnova::LoadErrorText(common ? common->language : 1, rechnova::ErrorNumber(id), inserts);
}

// ================================================================ session log

bool CInvoiceBase::LogMethodCall(const std::string& replayLine, time_t tStart, LONG lTaskId, const void* key) {
    if (!logging) return true;
    Session& session = TheSession();
    if (!session.log) return false;
    try {
        const LONG duration = static_cast<LONG>(time(nullptr) - tStart);
        return session.log->WriteEntry(session.id, session.moduleFileName, replayLine, duration, lTaskId,
                                       KeyOf(key));
    } catch (...) {
        RecordCurrentException(kSourceName, __LINE__);
        return false;
    }
}

bool CInvoiceBase::LogMethodCall(const std::wstring& replayLine, time_t tStart, LONG lTaskId, const void* key) {
    if (!logging) return true;
    return LogMethodCall(rechnova::LogFormFromWide(replayLine), tStart, lTaskId, key);
}

bool CInvoiceBase::Trace(const std::string& text, LONG lNumber, LONG lNumber2) {
    if (!logging) return true;
    Session& session = TheSession();
    if (!session.log) return false;
    try {
        return session.log->WriteComment(session.id, session.moduleFileName, text, lNumber, lNumber2);
    } catch (...) {
        RecordCurrentException(kSourceName, __LINE__);
        return false;
    }
}

bool CInvoiceBase::Trace(const std::wstring& text, LONG lNumber, LONG lNumber2) {
    if (!logging) return true;
    return Trace(rechnova::LogFormFromWide(text), lNumber, lNumber2);
}

bool CInvoiceBase::WriteLog(const std::string& text) {
    if (!logging) return true;
    Session& session = TheSession();
    if (!session.log) return false;
    try {
        return session.log->Write(text);
    } catch (...) {
        RecordCurrentException(kSourceName, __LINE__);
        return false;
    }
}

rechnova::CKavrinLogFile* CInvoiceBase::GetSessionLog() const { return TheSession().log.get(); }

std::string CInvoiceBase::GetModuleDirectory() {
    // A loaded module stays where it was loaded from: its folder is looked up
    // once per process (the look-up is a system call per path component, and
    // setters ask for it on every call through the schema's path).
    static const std::string folder = [] {
        std::string found = rechnova::sys::ModuleFolder(ModuleAddress());
        if (found.empty() || found.back() != '/') found += '/';
        return found;
    }();
    return folder;
}

void CInvoiceBase::WriteSystemInfo() { Trace(rechnova::SystemInfoLine(), 0, 0); }

void CInvoiceBase::WriteMSXMLInfo() { Trace(rechnova::XmlParserInfoLine(), 0, 0); }

void CInvoiceBase::WriteViewProInfo() { Trace(rechnova::PrintEngineInfoLine(), 0, 0); }

// ================================================================ exceptions

void CInvoiceBase::RecordException(const char* pszSourceFile, int nLine) {
    RecordCurrentException(pszSourceFile, nLine);
}

void CInvoiceBase::RecordCurrentException(const char* pszSourceFile, int nLine) noexcept {
    if (!std::current_exception()) return;
    try {
        throw;
    } catch (CException* e) {
        LogException(e, kBuildStamp, pszSourceFile, nLine, false);
    } catch (SEH_Exception& e) {
        LogException(e, kBuildStamp, pszSourceFile, nLine, false);
    } catch (com_error& e) {
        LogException(e, kBuildStamp, pszSourceFile, nLine, false);
    } catch (CWin32Error& e) {
        LogException(e, kBuildStamp, pszSourceFile, nLine, false);
    } catch (...) {
        LogException(kBuildStamp, pszSourceFile, nLine, false);
    }
}

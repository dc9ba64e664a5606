// Settings file, working folder, temporary names and the cleanup pass.
#include "objects/coresettings.h"

#include "objects/methodframe.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/errortable.h>
#include <rechnova/ini.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::core {

namespace {

// Most counter suffixes tried for a manager's folder whose plain name is taken.
constexpr int kMaxFolderSuffix = 10000;

// Trace texts are in the session log's form; paths are UTF-8.
std::string TraceText(const std::string& utf8) { return rechnova::LogFormFromWide(sys::FromUtf8(utf8)); }

void TraceLine(CInvoiceBase* trace, const std::string& text, LONG n1 = 0, LONG n2 = 0) {
    if (trace) trace->Trace(text, n1, n2);
}

// The folder that holds the manager's working folder (ending with '/'); empty when there is none.
std::string ParentFolder(const std::string& workDir) {
    std::string own = workDir;
    while (!own.empty() && (own.back() == ' ' || own.back() == '/' || own.back() == '\\')) own.pop_back();
    const size_t slash = own.find_last_of('/');
    return slash == std::string::npos ? std::string() : own.substr(0, slash + 1);
}

// The manager's own folder in the product folder, made exclusively: a name
// that exists already belongs to another manager (or an earlier run) and gets
// a counter suffix. Its live lock is taken at once when `lock` is given; a
// file system without locks leaves the folder usable, only unmarked.
std::string MakeManagerFolder(const std::string& productFolder, LONG instanceId, WorkingDirFault* fault,
                              sys::LiveFolderLock* lock) {
    auto refuse = [fault](const std::string& folder, const sys::FolderRefusal& why) {
        if (fault) *fault = WorkingDirFault{folder, why};
        return std::string();
    };
    const std::string stem = productFolder + kWorkFolder + "_" + std::to_string(instanceId);
    for (int n = 0; n <= kMaxFolderSuffix; ++n) {
        const std::string own = n == 0 ? stem : stem + "_" + std::to_string(n);
        if (::mkdir(own.c_str(), 0700) == 0) {
            if (lock) lock->Acquire(own);
            return own + "/";
        }
        if (errno != EEXIST) return refuse(own, {sys::FolderReason::kSystem, errno});
    }
    return refuse(stem, {sys::FolderReason::kEveryNameTaken});
}

}  // namespace

// ------------------------------------------------------------------ settings

std::string CoreSettings::FilePath() {
    return sys::DataFolder() + "/" + kFileName;
}

int CoreSettings::MaxLimit(const std::string& file) {
    int value = ini::GetInt(file, kSection, L"maxLimit", 20000);
    return value < 1000 ? 1000 : value;
}

int CoreSettings::Ttl(const std::string& file) {
    int value = ini::GetInt(file, kSection, L"ttl", 86400);
    if (value < 10800) return 10800;
    if (value > 1728000) return 1728000;
    return value;
}

bool CoreSettings::Verbose(const std::string& file) {
    int value = ini::GetInt(file, kSection, L"verbose", 0);
    if (value < 0) value = 0;
    if (value > 4) value = 1;
    return value > 0;
}

bool CoreSettings::ForcedAsService() {
    const std::string file = FilePath();
    int value = ini::GetInt(file, kSection, L"forcedAsService", -1);
    if (value == -1) {
        ini::WriteString(file, kSection, L"forcedAsService", L"0");  // a failed write-back is silent
        value = 0;
    }
    return value > 0;
}

int CoreSettings::MaxDocuments(const std::string& file) {
    const int value = ini::GetInt(file, kSection, L"maxDocuments", 1000);
    return value < 1 ? 1 : value;
}

int CoreSettings::MaxXmlTextMB(const std::string& file) {
    const int value = ini::GetInt(file, kSection, L"maxXmlTextMB", 64);
    return value < 1 ? 1 : value;
}

// ------------------------------------------------------------------ working folder

std::wstring WorkingDirReasonText(int32_t language, const WorkingDirFault& fault) {
    using sys::FolderReason;
    const long detail = fault.refusal.detail;
    switch (fault.refusal.reason) {
        case FolderReason::kNone: return sys::FromUtf8(fault.why);
        case FolderReason::kSystem: return SystemReasonText(language, static_cast<int>(detail));
        case FolderReason::kNoName: return TableText(language, ErrorId::FolderNoName);
        case FolderReason::kNoHome: return TableText(language, ErrorId::FolderNoHome);
        case FolderReason::kNoFolder: return TableText(language, ErrorId::FolderNoneNamed);
        case FolderReason::kSymbolicLink: return TableText(language, ErrorId::FolderSymbolicLink);
        case FolderReason::kNotFolder: return TableText(language, ErrorId::FolderNotFolder);
        case FolderReason::kOtherOwner: return TableText(language, ErrorId::FolderOtherOwner, std::to_wstring(detail));
        case FolderReason::kOpenToOthers:
            return TableText(language, ErrorId::FolderOpenToOthers, sys::FromUtf8(sys::FolderModeText(detail)));
        case FolderReason::kEveryNameTaken: return TableText(language, ErrorId::FolderEveryNameTaken);
    }
    return sys::FromUtf8(fault.why);
}

std::wstring WorkingDirFaultText(int32_t language, const WorkingDirFault& fault) {
    const std::wstring folder = sys::FromUtf8(fault.folder), why = WorkingDirReasonText(language, fault);
    return why.empty() ? folder : folder + L": " + why;
}

std::string BuildWorkingDir(const std::string& value, LONG instanceId, WorkingDirFault* fault,
                            sys::LiveFolderLock* lock) {
    const std::string product = sys::ProductFolder(value, sys::PracticeLeaf(kWorkFolder), fault);
    return product.empty() ? product : MakeManagerFolder(product, instanceId, fault, lock);
}

std::string ResolveWorkingDir(LONG instanceId, CInvoiceBase* trace, WorkingDirFault* fault,
                              sys::LiveFolderLock* lock) {
    WorkingDirFault local;
    if (!fault) fault = &local;
    const std::string dir = sys::ChooseWorkFolder(
        CoreSettings::FilePath(), sys::PracticeLeaf(kWorkFolder), IsRunAsService(), fault,
        [instanceId, lock](const std::string& product, WorkingDirFault* why) {
            return MakeManagerFolder(product, instanceId, why, lock);
        });
    if (dir.empty())
        TraceLine(trace, "**** CAUTION workingDir is empty!!!! [" + TraceText(fault->Text()) + "]");
    else
        TraceLine(trace, "**** workingDir=[" + TraceText(dir) + "]");
    return dir;
}

std::string MakeTmpFilename(const std::string& workDir, const std::string& suffix, CInvoiceBase* trace) {
    if (workDir.empty() || !FileExists(workDir)) {
        TraceLine(trace, "GetTmpFilename: workDir [" + TraceText(workDir) + "] empty or not accesssible", 201, 0);
        return std::string();
    }
    std::string emergency;
    std::string name = CreateTickName(workDir, suffix, &emergency);
    if (!emergency.empty()) TraceLine(trace, "GetTmpFilename: emergencyName=[" + TraceText(emergency) + "]", 10, 0);
    return name;
}

// ------------------------------------------------------------------ cleanup

CleanupPassResult RunCleanupPass(const std::string& workDir, const std::string& settingsFile,
                                 const std::atomic<bool>& stop, CInvoiceBase* trace,
                                 const std::function<time_t()>& now, const std::string& after) {
    CleanupPassResult result;
    try {
        sys::SweepSpec spec;
        spec.folder = ParentFolder(workDir);
        spec.mustContain = std::string("/kavrin/") + kWorkFolder + "/";
        spec.pattern = std::string(kWorkFolder) + "_*";
        spec.kind = sys::SweepSpec::Kind::Folders;
        spec.ttl = CoreSettings::Ttl(settingsFile);
        spec.maxEntries = static_cast<size_t>(CoreSettings::MaxLimit(settingsFile));
        spec.after = after;
        sys::SweepLog log;
        if (trace && CoreSettings::Verbose(settingsFile))
            log = [trace, ttl = spec.ttl](const std::string& path, const char* what, long long age) {
                TraceLine(trace, "cleanupThread: " + TraceText(path) + " " + what + "[" + std::to_string(age) + "," +
                                     std::to_string(ttl) + "]");
            };
        result = sys::Sweep(spec, stop, now, log);
    } catch (...) {
        // An exception ends the pass; it is recorded on this thread only.
        RecordCurrentException("Rechnova", RECHNOVA_FRAME_SITE, true);
    }
    return result;
}

namespace {

const std::function<time_t()>& SystemClock() {
    static const std::function<time_t()> kNow = [] { return ::time(nullptr); };
    return kNow;
}

// Where the passes of this process stand, per parent folder: a round looks at
// every entry once, in as many passes as it takes (a pass ends at maxLimit
// entries or when its manager goes); the next round starts an interval after
// the last one ended. One pass at a time per parent.
struct CleanupRound {
    bool running = false;
    std::string resume;  // the last name that the passes of the current round have looked at
    bool ended = false;
    std::chrono::steady_clock::time_point endedAt;
};

struct CleanupSchedule {
    std::mutex lock;
    std::map<std::string, CleanupRound> rounds;
};

CleanupSchedule& TheSchedule() {
    static CleanupSchedule* schedule = new CleanupSchedule;  // used by passes that may outlive static destructors
    return *schedule;
}

}  // namespace

CleanupPassResult RunCleanupPass(const std::string& workDir, const std::atomic<bool>& stop, CInvoiceBase* trace) {
    return RunCleanupPass(workDir, CoreSettings::FilePath(), stop, trace, SystemClock());
}

CleanupPassResult RunCleanupPass(const std::string& workDir, const std::atomic<bool>& stop, CInvoiceBase* trace,
                                 const std::function<time_t()>& now) {
    return RunCleanupPass(workDir, CoreSettings::FilePath(), stop, trace, now);
}

bool CleanupThread::Start(const std::string& workDir, CInvoiceBase* trace) {
    if (m_started) return false;
    m_started = true;
    const std::string parent = ParentFolder(workDir);
    if (parent.empty()) return false;
    std::string after;
    {
        CleanupSchedule& schedule = TheSchedule();
        std::lock_guard<std::mutex> guard(schedule.lock);
        CleanupRound& round = schedule.rounds[parent];
        if (round.running) return false;
        if (round.ended && std::chrono::steady_clock::now() - round.endedAt < kCleanupInterval) return false;
        round.running = true;
        round.ended = false;
        after = round.resume;
    }
    try {
        // Everything the pass needs from the environment is resolved here, on
        // the starting thread; the pass gets copies and the shared stop flag.
        std::string settingsFile = CoreSettings::FilePath();
        std::shared_ptr<std::atomic<bool>> stop = m_stop;
        m_thread = std::thread([workDir, parent, settingsFile, stop, trace, after] {
            const CleanupPassResult result = RunCleanupPass(workDir, settingsFile, *stop, trace, SystemClock(), after);
            CleanupSchedule& schedule = TheSchedule();
            std::lock_guard<std::mutex> guard(schedule.lock);
            CleanupRound& round = schedule.rounds[parent];
            round.running = false;
            if (result.complete) {
                round.resume.clear();
                round.ended = true;
                round.endedAt = std::chrono::steady_clock::now();
            } else if (!result.last.empty()) {
                round.resume = result.last;
            }
        });
        return true;
    } catch (...) {
        CleanupSchedule& schedule = TheSchedule();
        std::lock_guard<std::mutex> guard(schedule.lock);
        schedule.rounds[parent].running = false;
        return false;
    }
}

void CleanupThread::Join() {
    RequestStop();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

}  // namespace rechnova::core

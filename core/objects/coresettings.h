// The core's settings file, the working folder of a manager, unique temporary
// file names in it, and the cleanup pass over the working folders of earlier
// managers.
//
// Settings: Rechnova450.ini in the data folder, section [PARAMS]; read on
// every use, nothing cached.
//
// Working folder: <base>/kavrin/Fakturo450/<practice>/Fakturo450_<instance
// id>/, the base chosen as rechnova/workfolder.h says (shared with the REST
// server), <practice> the key of the data folder and class registry
// (sys::PracticeLeaf): the practice whose settings give the ttl sweeps only
// its own folders, whichever base other practices share with it. A
// manager's own folder is created exclusively: when the name is taken (a
// manager of the same millisecond, or a leftover of an earlier run) a counter
// suffix "_<n>" is added, so two managers never share a folder. The manager
// holds the folder's live lock for its life, so no cleanup pass of any
// process deletes it.
//
// Temporary files are created exclusively (O_EXCL), 0600, and stay as empty
// files for the caller to fill.
//
// The cleanup pass (sys::Sweep) runs on a thread of its own with copies of
// everything it reads and a shared stop flag; it never follows a symbolic link
// and skips live folders. A process sweeps once per interval, not once per
// manager (kCleanupInterval).
#pragma once

#include "model/tempname.h"

#include <rechnova/com.h>
#include <rechnova/sysutil.h>
#include <rechnova/workfolder.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class CInvoiceBase;

namespace rechnova::core {

// ------------------------------------------------------------------ settings
struct CoreSettings {
    static constexpr const char* kFileName = "Rechnova450.ini";
    static constexpr const wchar_t* kSection = L"PARAMS";

    // <data folder>/Rechnova450.ini
    static std::string FilePath();

    // Each value may be read from a given settings file (the cleanup pass gets
    // the path from the thread that starts it).
    // maxLimit (default 20000, at least 1000): most entries one cleanup pass looks at.
    static int MaxLimit(const std::string& file = FilePath());
    // ttl in seconds (default 86400, within 10800..1728000): minimum age of a folder to be deleted.
    static int Ttl(const std::string& file = FilePath());
    // verbose (default 0; below 0 counts 0, above 4 counts 1): cleanup log lines on when above 0.
    static bool Verbose(const std::string& file = FilePath());
    // forcedAsService: a missing key is written back as "0"; on when above 0.
    static bool ForcedAsService();
    // maxDocuments (default 1000, at least 1): most attached documents that
    // LoadXML takes out of one file.
    static int MaxDocuments(const std::string& file = FilePath());
    // maxXmlTextMB (default 64, at least 1): most MiB of text that LoadXML
    // reads from a file besides its attached documents.
    static int MaxXmlTextMB(const std::string& file = FilePath());
};

// The process runs as a service (the rule of sys::IsRunAsService).
using rechnova::sys::IsRunAsService;

// A file or folder of that name exists (access with mode 0).
using rechnova::sys::FileExists;

// ------------------------------------------------------------------ working folder
// Why there is no working folder: the folder that could not be made or was
// refused, and the reason.
using WorkingDirFault = rechnova::sys::FolderFault;

// Why there is no working folder in a module language (1 German, 2 French,
// 3 Italian): the reason alone, and "<folder>: <reason>" as the errors name it.
std::wstring WorkingDirReasonText(int32_t language, const WorkingDirFault& fault);
std::wstring WorkingDirFaultText(int32_t language, const WorkingDirFault& fault);

// The product folder of the core below a base: "Fakturo450".
inline constexpr const char* kWorkFolder = "Fakturo450";

// The folder built from a TMPDIR_CSIDL value (an existing folder, or one of
// the six special-folder names, compared exactly): <base>/kavrin/Fakturo450/
// <practice>/Fakturo450_<instanceId>[_<n>]/, created as needed (sys::ProductFolder).
// Empty when it cannot be made; *fault (when given) then says where and why.
// With `lock`, the new folder's live lock is taken before it is answered.
std::string BuildWorkingDir(const std::string& value, LONG instanceId, WorkingDirFault* fault = nullptr,
                            rechnova::sys::LiveFolderLock* lock = nullptr);

// Resolves the working folder by sys::ChooseWorkFolder with the core's
// settings file and the service rule, and makes the manager's own folder in
// it (holding its live lock in `lock` when given). Traces the outcome through
// `trace` (may be null), naming the refused folder when there is none.
std::string ResolveWorkingDir(LONG instanceId, CInvoiceBase* trace, WorkingDirFault* fault = nullptr,
                              rechnova::sys::LiveFolderLock* lock = nullptr);

// A new, empty temporary file in workDir (which ends with '/'): the tick
// count, then the suffix; created exclusively with mode 0600 (CreateTickName). Empty when the
// folder does not exist (with a trace) or no name could be created.
std::string MakeTmpFilename(const std::string& workDir, const std::string& suffix, CInvoiceBase* trace);

// ------------------------------------------------------------------ cleanup
// What one cleanup pass did: the entries Fakturo450_* it looked at, the folders
// it deleted, whether it reached the last name (not stopped, not cut at
// maxLimit), and the last name it looked at.
using CleanupPassResult = rechnova::sys::SweepResult;

// A process sweeps each parent folder once per interval: a round of passes
// looks at every entry once (a pass that ends early, at maxLimit entries or
// because its manager goes, leaves the rest to the pass of the next manager),
// and the next round starts this long after the round before ended.
inline constexpr std::chrono::seconds kCleanupInterval{3600};

// The cleanup pass of a manager, on its own thread, over the folders
// Fakturo450_* beside workDir, when one is due for that folder in this process
// (see kCleanupInterval). The thread gets a copy of the folder and shares only
// the stop flag; the common object it traces through must outlive Join().
class CleanupThread {
public:
    CleanupThread() = default;
    ~CleanupThread() { Join(); }
    CleanupThread(const CleanupThread&) = delete;
    CleanupThread& operator=(const CleanupThread&) = delete;

    // Starts the pass (once per manager); false when one was started before,
    // none is due or the thread cannot start.
    bool Start(const std::string& workDir, CInvoiceBase* trace);
    bool Started() const { return m_started; }
    // Asks the pass to end (one way: it stays asked).
    void RequestStop() { m_stop->store(true); }
    bool StopRequested() const { return m_stop->load(); }
    // Asks the pass to end and waits for it.
    void Join();

private:
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
    std::thread m_thread;
    bool m_started = false;
};

// The cleanup pass itself, run on the calling thread: the folders
// Fakturo450_* beside workDir whose names sort after `after` (where an earlier
// pass of the round stopped), in the order of their names, within maxLimit
// entries; each older than ttl and not live is deleted, unless the parent is
// not a .../kavrin/Fakturo450 folder. Stops at once when `stop` becomes true.
// `now` gives the current time (seconds since 1970).
CleanupPassResult RunCleanupPass(const std::string& workDir, const std::string& settingsFile,
                                 const std::atomic<bool>& stop, CInvoiceBase* trace,
                                 const std::function<time_t()>& now, const std::string& after = std::string());
// The same with the settings file of the data folder and the system clock.
CleanupPassResult RunCleanupPass(const std::string& workDir, const std::atomic<bool>& stop, CInvoiceBase* trace);
// The same with the settings file of the data folder.
CleanupPassResult RunCleanupPass(const std::string& workDir, const std::atomic<bool>& stop, CInvoiceBase* trace,
                                 const std::function<time_t()>& now);

}  // namespace rechnova::core

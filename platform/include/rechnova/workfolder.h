// Working folders: whether the process runs as a service, which folder a
// program works in, the lock that marks a folder as live, and the one sweep
// that deletes what has grown old. Used by the core (a folder per manager) and
// by the REST server (one folder for uploads and results).
//
// The folder is <base>/kavrin/<leaf>/, the base chosen by [PARAMS]
// TMPDIR_CSIDL of a settings file: an existing folder, or one of the
// special-folder names (SpecialFolderId). Without the key a service works in
// the user's own temporary folder (UserTempPath) and any other process in
// CSIDL_LOCAL_APPDATA; a base that gives no usable folder (missing, no name,
// or its kavrin or <leaf> folder refused) falls back to the next candidate:
// with the key, the temporary folder; without it, the other default.
// The kavrin and <leaf> folders are made 0700 and must be the user's own, no
// symbolic links and open to no one else (EnsurePrivateFolder).
#pragma once

#include <rechnova/sysutil.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rechnova::sys {

// A service: started by the service manager (INVOCATION_ID set), or without
// both a controlling terminal and a login session (XDG_SESSION_ID).
bool IsRunAsService();

// Why no folder could be had: the folder refused (or the value that named
// none) and the reason, in English (`why`, for logs) and as its kind
// (`refusal`, which a caller words in its own language).
struct FolderFault {
    std::string folder;
    std::string why;
    FolderRefusal refusal;
    FolderFault() = default;
    FolderFault(std::string folderRefused, const FolderRefusal& reason)
        : folder(std::move(folderRefused)), why(FolderRefusalText(reason)), refusal(reason) {}
    bool Empty() const { return folder.empty() && why.empty(); }
    // "<folder>: <why>", the insert of the log lines that name it.
    std::string Text() const { return why.empty() ? folder : folder + ": " + why; }
};

// <base>/kavrin/<leaf>/ for one value of TMPDIR_CSIDL, created as needed (a
// leaf of several parts, "a/b", each part a private folder of its own).
// Empty when the value names no folder or a folder is refused; *fault (when
// given) then says which and why.
std::string ProductFolder(const std::string& value, const std::string& leaf, FolderFault* fault = nullptr);

// "<leaf>/<practice>": the leaf of a practice's own product folder, the
// practice being rpc::PracticeKey (its data folder and class registry). Two
// practices on one base never share that folder, so the sweep of one (by its
// own ttl) never reaches the files of the other.
std::string PracticeLeaf(const std::string& leaf);

// Makes a program's own folder inside the product folder (ending with '/'),
// or answers empty with *fault set; the product folder itself when not given.
using OwnFolderMaker = std::function<std::string(const std::string& productFolder, FolderFault* fault)>;

// Chooses the working folder by the rule above, reading TMPDIR_CSIDL (at most
// 261 characters) from [PARAMS] of settingsFile. `service` is the caller's
// answer of IsRunAsService. Empty when every candidate fails; *fault (when
// given) then holds the last refusal, else it is cleared.
std::string ChooseWorkFolder(const std::string& settingsFile, const std::string& leaf, bool service,
                             FolderFault* fault = nullptr, const OwnFolderMaker& makeOwn = {});

// Marks a folder as live for as long as the object holds it: an exclusive
// flock on the folder itself (nothing is added to it). A sweep skips a folder
// whose lock it cannot take, in this process or any other.
class LiveFolderLock {
public:
    LiveFolderLock() = default;
    ~LiveFolderLock() { Release(); }
    LiveFolderLock(const LiveFolderLock&) = delete;
    LiveFolderLock& operator=(const LiveFolderLock&) = delete;

    // Takes the lock of `folder` (ending with '/' or not), releasing one held
    // before; false when the folder cannot be opened or locked (a file system
    // without locks) or another holder has it.
    bool Acquire(const std::string& folder);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Collects the folders whose live lock the calling thread takes while the
// watch lives (the innermost watch of the thread): whoever makes an object
// learns which folder the object took for itself.
class LiveFolderWatch {
public:
    LiveFolderWatch();
    ~LiveFolderWatch();
    LiveFolderWatch(const LiveFolderWatch&) = delete;
    LiveFolderWatch& operator=(const LiveFolderWatch&) = delete;

    // The folders, as LiveFolderLock::Acquire was given them (without a trailing '/').
    const std::vector<std::string>& Taken() const { return m_taken; }
    // The folders whose lock the thread tried and did not get (no descriptor
    // left, no locks on the file system, another holder).
    const std::vector<std::string>& Missed() const { return m_missed; }

private:
    friend class LiveFolderLock;
    LiveFolderWatch* m_outer;
    std::vector<std::string> m_taken;
    std::vector<std::string> m_missed;
};

// Deletes a folder with everything in it (never through a symbolic link) when
// no one holds its live lock; the lock is taken while the folder goes. Only a
// folder below a ".../kavrin/" folder is touched. true when it is gone.
// A sub-folder that someone holds live stays, with the folders above it.
bool RemoveDeadFolder(const std::string& folder);
// The same for the folder `name` (one path component) inside the open folder
// parentFd, whatever its path.
bool RemoveDeadFolderAt(int parentFd, const std::string& name);

// Opens the folder of an absolute path component by component, never through
// a symbolic link and refusing "." and ".." components: its descriptor
// (close-on-exec), or -1.
int OpenFolderNoLinks(const std::string& path);

// One sweep of a folder: its entries that match `pattern` (without case),
// taken in the order of their names, after `after` (where an earlier sweep of
// the same round stopped). Entries older than ttl seconds (by their creation
// time, else their modification time) are deleted: in Kind::Folders the
// folders (whole, never following a symbolic link) unless they are live
// (LiveFolderLock), in Kind::Files the regular files. Nothing else is touched.
struct SweepSpec {
    enum class Kind { Folders, Files };
    std::string folder;       // the folder swept, ending with '/'
    std::string mustContain;  // a path part the folder must hold (compared without case), else no sweep
    std::string pattern = "*";
    Kind kind = Kind::Folders;
    long long ttl = 86400;
    size_t maxEntries = 0;    // the most entries one sweep looks at; 0 for all
    std::string after;        // resume after this name; empty from the start
};

struct SweepResult {
    size_t examined = 0;  // entries looked at
    size_t deleted = 0;   // entries gone afterwards
    bool complete = false;  // reached the last name (not stopped, not cut at maxEntries)
    std::string last;     // the last name looked at: where the next sweep of the round resumes
};

// A log line of the sweep: the path (a folder's ends with '/'), what happened
// ("scanned/drop", "scanned/delete", "scanned/live") and the age in seconds.
using SweepLog = std::function<void(const std::string& path, const char* what, long long age)>;

// Runs the sweep on the calling thread; ends at once when `stop` becomes true.
// `now` gives the current time (seconds since 1970); `log` may be empty.
SweepResult Sweep(const SweepSpec& spec, const std::atomic<bool>& stop, const std::function<time_t()>& now,
                  const SweepLog& log = {});

}  // namespace rechnova::sys

// Folders, module paths, host and OS description, clocks and text code pages:
// what the engine asks of the operating system, with the Windows names where
// callers know them.
#pragma once

#include <rechnova/textconv.h>

#include <cstdint>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <ctime>
#include <string>
#include <vector>

namespace rechnova::sys {

// Special folders by their CSIDL numbers, mapped to XDG folders:
// 26 CSIDL_APPDATA, 28 CSIDL_LOCAL_APPDATA, 35 CSIDL_COMMON_APPDATA -> $XDG_DATA_HOME or ~/.local/share;
// 46 CSIDL_COMMON_DOCUMENTS -> its folder "Documents", 45 CSIDL_COMMON_TEMPLATES and
// 21 CSIDL_TEMPLATES -> its folder "Templates". Without a trailing '/'. A relative
// $XDG_DATA_HOME is ignored. Empty for other numbers and when no home folder can be found
// ($HOME, else the password database). The folder is not created.
enum : int {
    CSIDL_TEMPLATES = 21,
    CSIDL_APPDATA = 26,
    CSIDL_LOCAL_APPDATA = 28,
    CSIDL_COMMON_APPDATA = 35,
    CSIDL_COMMON_TEMPLATES = 45,
    CSIDL_COMMON_DOCUMENTS = 46,
};
std::string SpecialFolder(int csidl);
// The number of one of the six by its name as settings files write it
// ("CSIDL_APPDATA", exact case); -1 for any other name.
int SpecialFolderId(const std::string& name);

// $TMPDIR or /tmp, with a trailing '/'.
std::string TempPath();

// Why a folder is refused, kept as a kind and its figure so that a caller words
// it in its own language: `detail` is the system's error number (kSystem), the
// owner's user id (kOtherOwner) or the folder's mode (kOpenToOthers).
enum class FolderReason {
    kNone,
    kSystem,          // the system refused it (detail: errno)
    kNoName,          // a setting that names no folder and no special folder
    kNoHome,          // a special folder without a home folder to lie in
    kNoFolder,        // no folder was named at all
    kSymbolicLink,
    kNotFolder,
    kOtherOwner,      // detail: the owner's user id
    kOpenToOthers,    // detail: the folder's mode
    kEveryNameTaken,  // every name of a program's own folder exists already
};
struct FolderRefusal {
    FolderReason reason = FolderReason::kNone;
    long detail = 0;
};

// The refusal in English, the form of the session log and of the REST server's
// start ("a symbolic link", "open to other users (mode 0755)", the system's text).
std::string FolderRefusalText(const FolderRefusal& refusal);

// A folder's mode as four octal digits ("0755").
std::string FolderModeText(long mode);

// Creates the folder (0700) when it is missing; then it must be a folder, not
// a symbolic link, owned by the effective user and open to no one else (with
// makePrivate, a folder of the user's that is open to others is made 0700).
// False otherwise, with the reason in *why (when given).
bool EnsurePrivateFolder(const std::string& path, FolderRefusal* why = nullptr, bool makePrivate = false);

// The effective user's own folder for temporary files, with a trailing '/':
// $XDG_RUNTIME_DIR when it is set and a private folder of the user (above),
// else the folder "rechnova-<uid>" in TempPath(), made private as above. Empty
// when that folder is refused; *folder then names it and *why gives the reason
// (both when given).
std::string UserTempPath(std::string* folder = nullptr, FolderRefusal* why = nullptr);

// The file of the module (executable or shared library) that holds `address`,
// found through dladdr; the executable through /proc/self/exe when address is null or lies
// in the executable. An absolute path; empty when no module holds the address.
std::string ModulePath(const void* address);
// The folder of that module, without a trailing '/'.
std::string ModuleFolder(const void* address);
// The data folder, where every program of the engine keeps its settings and
// logs: $RECHNOVA_DATA_DIR when set (without a trailing '/'), else the folder
// of the engine's libraries (this library's: build/lib, or <prefix>/lib),
// whichever program asks.
std::string DataFolder();

// Why the module or program at `path` may not run from this process: it
// belongs to another installation (a library: its folder, else the folder
// above it, holds a platform library of its own, as an installed library's run
// path names both; a program: the folder lib beside its own folder does), the
// path judged as the kernel resolves it (links, "..", "/./", "//"),
// not the one whose platform library this process loaded, and the data folder
// is that library's folder (no RECHNOVA_DATA_DIR): it would read and write the
// other installation's settings, tables and logs. The text names both
// installations and the remedy; empty when the module may run.
std::string OtherInstallation(const std::string& path, bool program);

// Host name (gethostname, else /etc/hostname); empty when neither answers.
std::string HostName();
// The OS line: PRETTY_NAME of /etc/os-release, else NAME VERSION, else uname's sysname and release.
std::string OsDescription();

// A 32-bit millisecond tick from the monotonic clock (wraps like GetTickCount).
uint32_t GetTickCount();

// For this project's own programs, called first in main: the allocator keeps up to
// kAllocatorTrimThreshold of freed memory at the top of its heap (by default it gives it back
// to the system at each large free and faults it in again at the next allocation: a PDF page
// allocates and frees its compressor each time) and serves blocks up to kAllocatorMmapThreshold
// from the heap (fixed, where glibc would move it as the process frees large blocks). A library
// never calls this: the settings belong to the process. Without glibc it does nothing.
inline constexpr int kAllocatorTrimThreshold = 64 << 20;
inline constexpr int kAllocatorMmapThreshold = 4 << 20;
void TuneProgramAllocator();

// A program this process starts begins as from a shell, whatever the starting thread had: no
// signal blocked (a thread that takes signals with sigwait blocks them) and each at its default
// (an ignored SIGPIPE or SIGCHLD would pass through exec).
// ForkForExec is fork() with every signal blocked in the calling thread across it, so that no
// handler of this process runs in the child; the parent's mask is given back at once. Its child
// calls DefaultSignalsForExec right before exec (async-signal-safe): every signal at its default
// and none blocked, or only `held` (which stay pending until the program unblocks them).
pid_t ForkForExec();
void DefaultSignalsForExec(const sigset_t* held = nullptr);
// The same for posix_spawn: its attributes (initialized) made to start the program so; 0 or an error number.
int DefaultSignalsForSpawn(posix_spawnattr_t* attributes);

// A file or folder of that name exists (access with mode 0); false for an empty path.
bool FileExists(const std::string& path);

// The whole content of a regular file of at most `limit` bytes. Opened without waiting (a
// FIFO or device never blocks the caller) and refused unless it is a regular file; false with
// errno-style *error (EINVAL for no regular file, EFBIG above the limit) otherwise. With
// `status`, the file's status as opened is left there whenever it could be taken.
bool ReadRegularFile(const std::string& path, size_t limit, std::vector<unsigned char>* bytes, int* error,
                     struct stat* status = nullptr);

// File creation time (statx birth time, else modification time); false when the file is missing.
bool FileCreationTime(const std::string& path, time_t* when);

// Appends the bytes at the end of the open file, whatever its position, in as
// few writes as it takes (one, but for a short write; EINTR retried); false on
// an error (errno set). Unlike write(2), it does not queue on the descriptor's
// position lock, which threads sharing one log file would otherwise take in turn.
bool AppendToFile(int fd, const char* data, size_t size);

// Windows-1252, the process's single-byte code page. Characters that 1252
// cannot hold become '?' (no best-fit mapping). The five bytes that 1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for U+0081 ... U+009D, as on Windows.
// (Forwarders of the named conversions of textconv.h.)
inline std::string ToCp1252(const std::wstring& text) { return Cp1252FromWide(text); }
inline std::wstring FromCp1252(const std::string& bytes) { return WideFromCp1252(bytes); }
// A text passed through the single-byte code page and back.
inline std::wstring AnsiRoundTrip(const std::wstring& text) { return Cp1252RoundTrip(text); }

// UTF-8 at the edges (files, XML, JSON, paths). Invalid bytes become U+FFFD (one for each
// maximal invalid part, as Unicode recommends); wide values that are no Unicode scalar
// value (surrogates, beyond U+10FFFF) are written as U+FFFD.
inline std::string ToUtf8(const std::wstring& text) { return Utf8FromWide(text); }
inline std::wstring FromUtf8(const std::string& bytes) { return WideFromUtf8(bytes); }

// A path as an error text names it: one longer than 160 bytes keeps its first and last 80 bytes
// (cut on character boundaries) with "…" between, so that an error naming a file twice still
// reads as its reason rather than as two paths.
std::string PathForMessage(const std::string& path);
inline std::wstring PathForMessage(const std::wstring& path) { return FromUtf8(PathForMessage(ToUtf8(path))); }

// The one name-maker for every file the engine names from a caller's or a loaded name (staged
// documents, read-back copies of a loaded file's documents, EMF pages).
//
// CleanFileBase: the base as a file name takes it: composed (NFC); printable ASCII, the letters
// of every script and the combining marks on a kept character stay ("Adébáyọ̀", "फ़ाइल" keep
// their marks); control characters, blanks and other signs go; leading dots go (never a hidden
// file for the receiver); "unknown" when nothing is left.
std::wstring CleanFileBase(std::wstring_view base);
// A name (after its last '/' or '\') as base and extension, each cleaned: the extension runs
// from the last dot that is not the first character; one longer than a quarter of NAME_MAX
// counts as part of the base.
struct FileNameParts {
    std::wstring base;
    std::wstring extension;  // with its dot; empty when there is none
};
FileNameParts SplitFileName(std::wstring_view name);
// base + tail (a tick or counter and the extension) as one file name that fits NAME_MAX (255
// bytes of UTF-8) and, in a folder path of `folderBytes` bytes, PATH_MAX: the base is shortened
// at its end by whole graphemes (a letter with its marks), never to nothing. Empty when even one
// character of the base and the tail cannot fit.
std::wstring FitFileName(std::wstring_view base, std::wstring_view tail, size_t folderBytes = 0);

// Files beside a caller's file, reached through their folder's descriptor: only the folder's
// path is resolved and the name is taken relative to it, so no file the engine makes, finds,
// moves or removes beside a caller's file needs a longer path than the caller's. Each answers 0
// or the system's error number.
//
// OpenFolderOf: the folder of `path` (up to its last '/', "." without one) opened O_PATH into
// *folder, the name after it in *name (EISDIR when there is none).
int OpenFolderOf(const std::string& path, int* folder, std::string* name);
// A new file in the folder under a short name made unique there (prefix, six random letters and
// digits, suffix), created exclusively with `mode` and open for writing in *fd.
int CreateUniqueAt(int folder, const std::string& prefix, const std::string& suffix, unsigned mode, int* fd,
                   std::string* name);
// A new empty file of a short unique name beside `prefix` (its folder, its name as the start of
// the new one): the new file's path in *path.
int ReserveBeside(const std::string& prefix, const std::string& suffix, std::string* path);
int RemoveBeside(const std::string& path);
int MoveBeside(const std::string& from, const std::string& to);
// 0 when `path` is a regular file; ENOENT, or the system's reason it cannot be looked at.
int RegularFileBeside(const std::string& path);

// The last system error as errno value and its text (strerror).
int LastError();
std::string SystemErrorText(int code);

}  // namespace rechnova::sys

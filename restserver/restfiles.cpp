// The working-folder files of the REST server's managers.
#include "restfiles.h"

#include "httpserver.h"
#include "resterrors.h"
#include "workingfolder.h"

#include <rechnova/asciicase.h>
#include <rechnova/sysutil.h>
#include <rechnova/workfolder.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::rest {

namespace {

// The size of a regular file, not through a link; -1 when there is none.
int64_t SizeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<int64_t>(info.st_size);
}

// The bytes of the regular files in an open folder and every folder below it,
// no link and no other file system followed. Takes over `dirFd`.
int64_t BytesBelow(int dirFd, dev_t device, int depth) {
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    int64_t bytes = 0;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode)) {
            bytes += static_cast<int64_t>(info.st_size);
        } else if (S_ISDIR(info.st_mode) && info.st_dev == device && depth < 32) {
            const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) bytes += BytesBelow(sub, device, depth + 1);
        }
    }
    ::closedir(dir);
    return bytes;
}

}  // namespace

bool IsTemporaryPrintFile(const std::string& name) {
    constexpr size_t kSuffix = 6;
    const std::string marker = ".pdf.";
    if (name.size() <= marker.size() + kSuffix) return false;
    const size_t at = name.size() - kSuffix - marker.size();
    if (name.compare(at, marker.size(), marker) != 0) return false;
    return std::all_of(name.end() - kSuffix, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

namespace {

// The notes of the managers' core folders: links named by the manager's handle
// in a folder beside the working folder, where no client can name them.
std::string NotesFolder(const std::string& folder) {
    return folder.empty() ? folder : folder.substr(0, folder.size() - 1) + ".managers";
}

bool AllDigits(const std::string& text) {
    return !text.empty() && text.size() <= 20 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The name the core gives a manager's folder: "Fakturo450_<digits>", with "_<n>"
// when the name was taken.
bool IsManagerFolderName(const std::string& name) {
    const std::string stem = "Fakturo450_";
    if (name.compare(0, stem.size(), stem) != 0) return false;
    const std::string rest = name.substr(stem.size());
    const size_t under = rest.find('_');
    if (under == std::string::npos) return AllDigits(rest);
    return AllDigits(rest.substr(0, under)) && AllDigits(rest.substr(under + 1));
}

// Splits a note's target into its folder and its last component when it may
// be followed at all: an absolute path without "." or ".." components that
// names a manager folder.
bool SplitNoteTarget(const std::string& target, std::string* parent, std::string* name) {
    if (target.empty() || target.front() != '/') return false;
    for (size_t at = 1; at <= target.size();) {
        size_t end = target.find('/', at);
        if (end == std::string::npos) end = target.size();
        const std::string part = target.substr(at, end - at);
        if (part == "." || part == "..") return false;
        at = end + 1;
    }
    std::string path = target;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    *parent = path.substr(0, slash + 1);
    *name = path.substr(slash + 1);
    return IsManagerFolderName(*name);
}

// An absolute folder path in the form a note's target has: single slashes, one at the end.
std::string FolderPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return {};
    std::string folder;
    for (char c : path)
        if (c != '/' || folder.empty() || folder.back() != '/') folder += c;
    if (folder.back() != '/') folder += '/';
    return folder;
}

// The path of an existing file without links, "." or ".."; empty when there is none.
std::string RealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string text = real;
    std::free(real);
    return text;
}

// Opens (making it when missing) the notes folder: never through a link, and
// only one of this user's own that no one else may write; else -1 and why.
int OpenNotesFolder(const std::string& path, std::string* why) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = std::strerror(errno);
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *why = errno == ELOOP || errno == ENOTDIR ? "not a folder of its own (a link or a file)" : std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "another user's, or writable by others";
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string CRestFiles::Folder() {
    std::function<std::string()> folderOf;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        folderOf = m_folder;
    }
    return folderOf ? folderOf() : std::string();
}

CRestFiles::~CRestFiles() {
    if (m_notes >= 0) ::close(m_notes);
    if (m_folderLock >= 0) ::close(m_folderLock);
}

CRestFiles::Take CRestFiles::TakeFolder(const std::string& coreProductFolder, std::string* why) {
    if (m_folderLock >= 0) return Take::kTaken;
    // A server never serves from a folder it cannot hold and write: unlocked,
    // another server's files would be served here; unwritable, no call could keep a file.
    const auto unusable = [why](int error) {
        if (why) *why = std::strerror(error);
        return Take::kUnusable;
    };
    const std::string folder = Folder();
    if (folder.empty()) return unusable(ENOENT);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return unusable(errno);
    // The folder is this server's alone for its life: another live server's
    // files would be neither served nor counted here, so it is refused.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? Take::kHeld : unusable(error);
    }
    if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        ::close(fd);
        return unusable(error);
    }
    m_folderLock = fd;
    {
        const int listed = ::dup(m_folderLock);
        if (DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr) {
            while (struct dirent* entry = ::readdir(dir)) {
                struct stat info {};
                if (::fstatat(m_folderLock, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
                    ::unlinkat(m_folderLock, entry->d_name, 0);
            }
            ::closedir(dir);
        } else if (listed >= 0) {
            ::close(listed);
        }
    }
    std::string notesWhy;
    m_notes = OpenNotesFolder(NotesFolder(folder), &notesWhy);
    if (m_notes < 0) {
        m_notesRefused = NotesFolder(folder) + ": " + notesWhy;
    } else {
        RemoveNotedFolders(coreProductFolder);
    }
    return Take::kTaken;
}

bool CRestFiles::HoldsFolder() {
    std::string folder = Folder();
    std::lock_guard<std::mutex> guard(m_takeLock);
    if (m_folderLock < 0) return true;
    struct stat held {}, named {};
    if (::fstat(m_folderLock, &held) == 0 && ::stat(folder.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
        return true;
    // Another folder (or none) under the name: taken as at the start, never through a link.
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const int fd = folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    ::close(m_folderLock);
    m_folderLock = fd;
    return true;
}

void CRestFiles::RemoveNotedFolders(const std::string& coreProductFolder) {
    // Only a manager folder of the core's own product folder is removed. That
    // folder is opened once, component by component without links, and every
    // look-up and removal is made inside it: a note names its folder by the
    // same path, and its last component is taken relative to the descriptor.
    const std::string product = FolderPath(coreProductFolder);
    const int productFd = product.empty() ? -1 : sys::OpenFolderNoLinks(product);
    std::string refused;
    if (productFd < 0 && !product.empty() && errno != ENOENT)
        refused = product + ": " +
                  (errno == ELOOP || errno == ENOTDIR ? std::string("a link or no folder on the way") : std::strerror(errno));
    const int listed = ::dup(m_notes);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) ::close(listed);
        if (productFd >= 0) ::close(productFd);
        return;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        char target[4096];
        const ssize_t length = ::readlinkat(m_notes, entry->d_name, target, sizeof target - 1);
        std::string parent, name;
        if (productFd < 0) m_passRefused = refused;
        // A note goes with its folder: one whose folder someone holds live (a
        // server that runs on a working folder made again) stays for the
        // start after that one, and so does one of a folder of another product
        // folder (by its own path, no link on the way) that this pass may not
        // judge. A note that names no manager folder, or one that is gone, goes.
        const std::string noted = length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
        if (SplitNoteTarget(noted, &parent, &name)) {
            if (productFd >= 0 && parent == product) {
                if (!sys::RemoveDeadFolderAt(productFd, name)) continue;
            } else if (FolderPath(RealPath(noted)) == FolderPath(noted)) {
                continue;
            }
        }
        ::unlinkat(m_notes, entry->d_name, 0);
    }
    ::closedir(dir);
    if (productFd >= 0) ::close(productFd);
}

std::string CRestFiles::NotesRefused() const { return m_notesRefused; }

std::string CRestFiles::ProductFolderRefused() const { return m_passRefused; }

bool CRestFiles::NoteCoreFolder(long manager, const std::string& coreFolder) {
    if (m_notes < 0 || coreFolder.empty()) return false;
    // The folder's own path, without links, as the start-up pass follows it.
    const std::string target = RealPath(coreFolder);
    if (target.empty()) return false;
    const std::string note = std::to_string(manager);
    ::unlinkat(m_notes, note.c_str(), 0);
    return ::symlinkat(target.c_str(), m_notes, note.c_str()) == 0;
}

void CRestFiles::DropCoreNote(long manager) {
    if (m_notes >= 0) ::unlinkat(m_notes, std::to_string(manager).c_str(), 0);
}

void CRestFiles::Configure(std::function<std::string()> folder, int64_t maxBytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_folder = std::move(folder);
    m_maxBytes = maxBytes > 0 ? maxBytes : kDefaultMaxBytes;
}

int64_t CRestFiles::MaxBytes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_maxBytes;
}

int64_t CRestFiles::HeldBy(const std::string& client) const {
    auto held = client.empty() ? m_ofClient.end() : m_ofClient.find(client);
    return held == m_ofClient.end() ? 0 : held->second;
}

int64_t CRestFiles::ShareOf(const std::string& client) const {
    // Half of what the other clients leave free: with k clients at their
    // shares each holds limit/(k+1), and as much is left for everyone else.
    const int64_t others = m_total + m_reservedTotal - HeldBy(client);
    return std::max<int64_t>(0, (m_maxBytes - others) / 2);
}

int64_t CRestFiles::ReserveOf() const { return std::min(kReserveBytes, m_maxBytes / 8); }

CRestFiles::Cause CRestFiles::Judge(bool hasClient, int64_t all, int64_t held, int64_t bytes) const {
    if (all + bytes > m_maxBytes) return Cause::kBound;
    if (!hasClient) return Cause::kNone;
    if (held + bytes > std::max<int64_t>(0, (m_maxBytes - (all - held)) / 2)) return Cause::kShare;
    // Heavy clients that came one after the other each took half of what the
    // earlier ones left; the reserve is left to the clients that hold little
    // whatever their order.
    const int64_t reserve = ReserveOf();
    if (held + bytes > reserve / 10 && all + bytes > m_maxBytes - reserve) return Cause::kReserve;
    return Cause::kNone;
}

void CRestFiles::NoteRefusal(const std::string& client, Cause cause, int64_t need) {
    if (client.empty()) return;
    if (m_refusals.size() > 4096) m_refusals.clear();
    m_refusals[client] = Refused{cause, need};
}

bool CRestFiles::Full(const std::string& peer) {
    if (!HoldsFolder()) return true;
    std::lock_guard<std::mutex> guard(m_lock);
    const std::string client = peer.empty() ? peer : ClientIdentity(peer);
    // No byte more fits.
    const Cause cause = Judge(!client.empty(), m_total + m_reservedTotal, HeldBy(client), 1);
    // The refusal that follows names this cause, not an earlier one.
    if (cause != Cause::kNone) NoteRefusal(client, cause, 0);
    return cause != Cause::kNone;
}

int64_t CRestFiles::ShareBytes(const std::string& peer) {
    std::lock_guard<std::mutex> guard(m_lock);
    return ShareOf(peer.empty() ? peer : ClientIdentity(peer));
}

void CRestFiles::Charge(const std::string& client, int64_t bytes) {
    if (client.empty() || bytes == 0) return;
    int64_t& held = m_ofClient[client];
    held += bytes;
    if (held <= 0) m_ofClient.erase(client);
}

bool CRestFiles::Fits(const std::string& client, int64_t bytes) {
    // Every call of the server comes from a client; only a manager that none
    // made (a check of this class alone) is held to the bound alone.
    const Cause cause = Judge(!client.empty(), m_total + m_reservedTotal, HeldBy(client), bytes);
    if (cause != Cause::kNone) NoteRefusal(client, cause, bytes);
    return cause == Cause::kNone;
}

std::string CRestFiles::ClientOf(long manager) const {
    const std::string peer = PeerOf(manager);
    return peer.empty() ? peer : ClientIdentity(peer);
}

bool CRestFiles::Reserve(const std::string& path, int64_t bytes, const std::string& peer) {
    const std::string client = peer.empty() ? peer : ClientIdentity(peer);
    const bool holds = HoldsFolder();
    std::lock_guard<std::mutex> guard(m_lock);
    Unreserve(path);
    if (!holds) return false;
    if (!Fits(client, bytes)) return false;
    m_reserved[path] = Held{bytes, client};
    m_reservedTotal += bytes;
    Charge(client, bytes);
    return true;
}

bool CRestFiles::ReserveForCall(int64_t bytes, uint64_t* ticket, const std::string& peer) {
    const std::string client = peer.empty() ? peer : ClientIdentity(peer);
    const bool holds = HoldsFolder();
    std::lock_guard<std::mutex> guard(m_lock);
    *ticket = 0;
    if (!holds || !Fits(client, bytes)) return false;
    *ticket = ++m_nextTicket;
    m_callReserved[*ticket] = Held{bytes, client};
    m_reservedTotal += bytes;
    Charge(client, bytes);
    return true;
}

namespace {

std::string UtcTime(int64_t when) {
    const time_t at = static_cast<time_t>(when);
    struct tm parts {};
    char text[32] = {};
    if (!::gmtime_r(&at, &parts) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts)) return "?";
    return text;
}

}  // namespace

std::string CRestFiles::Refusal(const std::string& peer, const std::string& what, long callingManager) {
    if (!HoldsFolder())
        return "The working folder " + Folder() +
               " was removed or replaced while this server runs and is not this server's now (another server holds "
               "it, or it is missing or not this user's own): no file can be added; restart the server";
    const std::string client = peer.empty() ? peer : ClientIdentity(peer);
    std::lock_guard<std::mutex> guard(m_lock);
    const int64_t share = ShareOf(client);
    const int64_t held = HeldBy(client);
    const int64_t all = m_total + m_reservedTotal;
    struct Group {
        size_t files = 0;
        int64_t bytes = 0;
        int64_t until = 0;
    } live, waiting;
    for (const auto& [path, entry] : m_files) {
        // A file a running call is about to write (entered, nothing counted yet) is none yet.
        if (entry.bytes == 0 || client.empty() || entry.peer.empty() || ClientIdentity(entry.peer) != client) continue;
        Group& group = entry.manager != 0 ? live : waiting;
        ++group.files;
        group.bytes += entry.bytes;
        group.until = std::max(group.until, entry.made + CWorkingFolder::kFileLifeSec);
    }
    int64_t core = 0;
    // What the calling instance holds stays while the call runs in it.
    int64_t calling = 0;
    for (const auto& [path, entry] : m_files)
        if (callingManager != 0 && entry.manager == callingManager) calling += entry.bytes;
    for (const auto& [manager, bytes] : m_coreBytes) {
        if (!client.empty() && ClientOf(manager) == client) core += bytes;
        if (callingManager != 0 && manager == callingManager) calling += bytes;
    }
    int64_t running = 0;
    for (const auto& [path, hold] : m_reserved)
        if (!client.empty() && hold.client == client) running += hold.bytes;
    for (const auto& [ticket, hold] : m_callReserved)
        if (!client.empty() && hold.client == client) running += hold.bytes;

    std::string parts;
    const auto add = [&](const std::string& part) { parts += (parts.empty() ? "" : "; ") + part; };
    const auto files = [](size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
    if (live.files) add(files(live.files) + " of its live instances, " + std::to_string(live.bytes) + " bytes");
    if (core) add(std::to_string(core) + " bytes in its instances' core folders");
    if (waiting.files)
        add(files(waiting.files) + " of destroyed instances not yet downloaded, kept until downloaded or " +
            UtcTime(waiting.until) + ", " + std::to_string(waiting.bytes) + " bytes");
    if (running) add(std::to_string(running) + " bytes held for its uploads and calls running");
    if (parts.empty()) parts = "nothing";

    auto noted = client.empty() ? m_refusals.end() : m_refusals.find(client);
    const Cause now = Judge(!client.empty(), all, held, 1);
    const Refused last =
        noted != m_refusals.end() ? noted->second : Refused{now == Cause::kNone ? Cause::kBound : now, 0};
    const std::string limit = std::to_string(m_maxBytes);
    const std::string need = (what.empty() ? std::string("this call") : what) +
                             (last.need > 0 ? " needs " + std::to_string(last.need) + " bytes" : " needs room");
    const std::string holds = "this client holds " + std::to_string(held) + " bytes (" + parts + ")";
    const std::string others = std::to_string(std::max<int64_t>(0, all - held));
    const int64_t reserve = ReserveOf();
    std::string text =
        last.cause == Cause::kShare
            ? "this client's share of " + std::to_string(share) + " bytes (half of what other clients leave free of the limit of " +
                  limit + " bytes; they hold " + others + " bytes): " + need + ", " + holds
        : last.cause == Cause::kReserve
            ? "the limit of " + limit + " bytes less the " + std::to_string(reserve) +
                  " bytes kept for clients that hold at most " + std::to_string(reserve / 10) + " bytes: " + need + ", " +
                  holds + " and other clients hold " + others + " bytes"
            : "the limit of " + limit + " bytes: " + need + ", " + holds + " and other clients hold " + others + " bytes";
    // Destroying its other instances frees their files and core folders:
    // advised only when that would make this call fit.
    const int64_t freed = live.bytes + core - calling;
    const bool helps = freed > 0 && Judge(!client.empty(), all - freed, held - freed, last.need) == Cause::kNone;
    if (helps) text += " - destroy unused instances first";
    return sys::ToUtf8(GetRestErrorText(1, kErrFilesTooLarge, text.c_str()));
}

int64_t CRestFiles::CoreBytesOf(long manager) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_coreBytes.find(manager);
    return found == m_coreBytes.end() ? 0 : found->second;
}

void CRestFiles::Settle(uint64_t ticket) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_callReserved.find(ticket);
    if (found == m_callReserved.end()) return;
    m_reservedTotal -= found->second.bytes;
    Charge(found->second.client, -found->second.bytes);
    m_callReserved.erase(found);
}

void CRestFiles::Unreserve(const std::string& path) {
    auto found = m_reserved.find(path);
    if (found == m_reserved.end()) return;
    m_reservedTotal -= found->second.bytes;
    Charge(found->second.client, -found->second.bytes);
    m_reserved.erase(found);
}

bool CRestFiles::ChargeCoreFolder(long manager, const std::string& coreFolder) {
    if (manager == 0 || coreFolder.empty()) return !Full();
    int64_t bytes = 0;
    const int fd = ::open(coreFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0) {
        bytes = BytesBelow(fd, info.st_dev, 0);
    } else if (fd >= 0) {
        ::close(fd);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    int64_t& charged = m_coreBytes[manager];
    const std::string client = ClientOf(manager);
    m_total += bytes - charged;
    Charge(client, bytes - charged);
    charged = bytes;
    return Fits(client, 0);
}

void CRestFiles::Expect(long manager, const std::string& path) {
    if (manager == 0 || path.empty()) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_files.count(path)) return;
    m_files[path] = Entry{manager, 0, PeerOf(manager), false, static_cast<int64_t>(::time(nullptr))};
    m_ofManager[manager].push_back(path);
}

bool CRestFiles::Claim(long manager, const std::string& path) {
    if (path.empty()) return false;
    const int64_t bytes = std::max<int64_t>(SizeOf(path), 0);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A reserved file now counts by its size.
        Unreserve(path);
        auto found = m_files.find(path);
        const int64_t before = found == m_files.end() ? 0 : found->second.bytes;
        const std::string client = ClientOf(manager);
        if (manager != 0 && Fits(client, bytes - before)) {
            if (found == m_files.end()) {
                m_files[path] = Entry{manager, bytes, PeerOf(manager), false, static_cast<int64_t>(::time(nullptr))};
                m_ofManager[manager].push_back(path);
            } else {
                found->second.bytes = bytes;
            }
            m_total += bytes - before;
            Charge(client, bytes - before);
            return true;
        }
        Forget(path);
    }
    ::unlink(path.c_str());
    return false;
}

void CRestFiles::RemoveUnclaimed(const std::string& path) {
    if (path.empty()) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Unreserve(path);
        if (m_files.count(path)) return;
        m_clientNames.erase(path);
    }
    ::unlink(path.c_str());
}

void CRestFiles::Discard(const std::string& path) {
    if (path.empty()) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Unreserve(path);
        Forget(path);
    }
    ::unlink(path.c_str());
}

void CRestFiles::NameUpload(const std::string& path, const std::string& clientName) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_clientNames[path] = clientName;
}

std::string CRestFiles::ClientNameOf(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_clientNames.find(path);
    return found == m_clientNames.end() ? std::string() : found->second;
}

void CRestFiles::RemoveReserved() {
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& entry : m_reserved)
            if (!m_files.count(entry.first)) paths.push_back(entry.first);
    }
    for (const std::string& path : paths) RemoveUnclaimed(path);
}

void CRestFiles::Forget(const std::string& path) {
    m_clientNames.erase(path);
    auto found = m_files.find(path);
    if (found == m_files.end()) return;
    m_total -= found->second.bytes;
    if (!found->second.peer.empty()) Charge(ClientIdentity(found->second.peer), -found->second.bytes);
    auto& paths = m_ofManager[found->second.manager];
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    if (paths.empty()) m_ofManager.erase(found->second.manager);
    m_files.erase(found);
}

bool CRestFiles::Serves(const std::string& path, long manager, const std::string& peer) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto entry = m_files.find(path);
    if (entry == m_files.end()) return false;
    return (manager != 0 && entry->second.manager == manager) || (!peer.empty() && entry->second.peer == peer);
}

void CRestFiles::NotePeer(long manager, const std::string& peer) {
    if (manager == 0) return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_peerOf[manager] = peer;
}

std::string CRestFiles::PeerOf(long manager) const {
    auto found = m_peerOf.find(manager);
    return found == m_peerOf.end() ? std::string() : found->second;
}

void CRestFiles::ReleaseManager(long manager, bool forDownload) {
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Its core folder goes with it.
        if (auto core = m_coreBytes.find(manager); core != m_coreBytes.end()) {
            m_total -= core->second;
            Charge(ClientOf(manager), -core->second);
            m_coreBytes.erase(core);
        }
        m_peerOf.erase(manager);
        auto found = m_ofManager.find(manager);
        if (found == m_ofManager.end()) return;
        paths.swap(found->second);
        m_ofManager.erase(found);
        if (forDownload) {
            // Kept under no manager (0) until fetched or swept; uploads (the
            // client's own files, which it has) and outputs it already
            // downloaded go now, so that they no longer hold its room.
            std::vector<std::string> uploads;
            auto& released = m_ofManager[0];
            for (const std::string& path : paths) {
                auto entry = m_files.find(path);
                if (entry == m_files.end()) continue;
                if (m_clientNames.count(path) || entry->second.fetched) {
                    uploads.push_back(path);
                    continue;
                }
                entry->second.manager = 0;
                released.push_back(path);
            }
            if (released.empty()) m_ofManager.erase(0);
            paths.swap(uploads);
        }
        for (const std::string& path : paths) {
            auto entry = m_files.find(path);
            if (entry == m_files.end()) continue;
            m_total -= entry->second.bytes;
            if (!entry->second.peer.empty()) Charge(ClientIdentity(entry->second.peer), -entry->second.bytes);
            m_files.erase(entry);
            m_clientNames.erase(path);
        }
    }
    for (const std::string& path : paths) ::unlink(path.c_str());
}

bool CRestFiles::Fetched(const std::string& path, uint64_t device, uint64_t inode, const std::string& peer) {
    std::string fetched;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto entry = m_files.find(path);
        // Names are served without regard to case.
        for (auto it = m_files.begin(); entry == m_files.end() && it != m_files.end(); ++it)
            if (AsciiEqualNoCase(it->first, path)) entry = it;
        // Served only what this server entered for the asking client: a file no
        // call made (another server's, one dropped in) is as good as missing.
        if (entry == m_files.end()) return false;
        struct stat info {};
        // The name is checked against the file opened: a file swapped in is no entered one.
        if (::lstat(entry->first.c_str(), &info) != 0 || info.st_dev != device || info.st_ino != inode) return false;
        if (entry->second.peer.empty() || entry->second.peer != peer) return false;
        entry->second.fetched = true;
        if (entry->second.manager != 0) return true;
        fetched = entry->first;
        Forget(fetched);
    }
    ::unlink(fetched.c_str());
    return true;
}

void CRestFiles::ForgetSwept() {
    std::lock_guard<std::mutex> guard(m_lock);
    auto released = m_ofManager.find(0);
    if (released == m_ofManager.end()) return;
    std::vector<std::string> gone;
    for (const std::string& path : released->second) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) gone.push_back(path);
    }
    for (const std::string& path : gone) Forget(path);
}

void CRestFiles::SweepTemporaries(int64_t now) {
    const std::string folder = Folder();
    if (folder.empty() || !HoldsFolder()) return;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTemporaryPrintFile(name)) continue;
        const std::string path = folder + name;
        {
            // The temporary file of a print that still runs (its PDF file is entered).
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_files.count(path.substr(0, path.size() - 7))) continue;
        }
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (now - static_cast<int64_t>(info.st_mtime) > kTemporaryGraceSec) ::unlink(path.c_str());
    }
    ::closedir(dir);
}

int64_t CRestFiles::TotalBytes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_total;
}

size_t CRestFiles::Count() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_files.size();
}

}  // namespace rechnova::rest

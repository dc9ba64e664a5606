// Working folder and result files of the REST server.
#include "workingfolder.h"

#include "modulelogfile.h"

#include <rechnova/asciicase.h>
#include <rechnova/ini.h>
#include <rechnova/sysutil.h>
#include <rechnova/workfolder.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace rechnova::rest {

namespace {

// stat follows symbolic links, so a link to a directory counts as one; a missing or unreachable
// path gives false.
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A random (version 4) UUID in its standard lower-case text form.
bool NewUuid(std::string& text) {
    unsigned char bytes[16];
    // A short or failed read gives false and leaves `text` untouched; MakeUniqueFileName then
    // falls back to names built from the tick count.
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    // The high half of byte 6 carries the version: 0xab becomes 0x4b. In the next line the top two
    // bits of byte 8 become binary 10, the variant: 0xff becomes 0xbf.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the closing null.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    text = out;
    return true;
}

// Deletes the first match of `what` (at an index above 0) through the end of
// `until` after it, in both copies.
void DeleteThrough(std::string& text, std::string& lower, const std::string& what, const std::string& until) {
    // The index is found in `lower` but used on `text` as well, so both must have equal length and
    // be cut alike. Without a match, or without `until` behind it, neither changes.
    size_t at = lower.find(what);
    if (at == std::string::npos || at == 0) return;
    size_t end = lower.find(until, at);
    if (end == std::string::npos) return;
    end += until.size();
    text.erase(at, end - at);
    lower.erase(at, end - at);
}

}  // namespace

bool IsPlainFileName(const std::string& name) {
    // Refusing a leading dot also rules out "." and "..".
    if (name.empty() || name[0] == '.' || name.size() > 255) return false;
    // The parameter is unsigned char because std::isalnum is undefined for negative values, which
    // a plain char above 0x7f can have.
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
}

// The texts are literals, so the caller frees nothing.
const char* WantOfSpace(int error) {
    switch (error) {
        case ENOSPC: return "no space left on device";
        case EDQUOT: return "the disk quota is exhausted";
        case EFBIG: return "the file-size limit is reached";
        default: return nullptr;
    }
}

std::string WriteFailure(int error) {
    const char* want = WantOfSpace(error);
    return want ? want : std::strerror(error);
}

int CopyFileBytes(const std::string& from, const std::string& to) {
    // O_NOFOLLOW applies to the last path component only: a link there makes the open fail, while
    // links among the parent folders are still followed.
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(in);
        return error;
    }
    // Written by hand: the library's copy reports a write the disk or the
    // file-size limit cut short as a mere input/output error.
    int error = 0;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; this is no failure, so it is tried
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) error = errno;
            break;
        }
        // write may take fewer bytes than offered. With 65536 bytes read and 4096 taken, the next
        // round offers the remaining 61440 from offset 4096.
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            // A write that takes nothing sets no errno; EIO stands in for it, so the loop ends
            // instead of spinning.
            if (put <= 0) error = put < 0 ? errno : EIO;
            else done += put;
        }
        if (error) break;
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too, but it
    // never replaces an earlier error.
    if (::close(out) != 0 && error == 0) error = errno;
    return error;
}

CWorkingFolder::CWorkingFolder(std::string iniPath, std::string endpointPath)
    : m_iniPath(std::move(iniPath)), m_endpointPath(std::move(endpointPath)) {
    // Tested before the slashes are trimmed, so only an empty argument gets the default; "/" does
    // not.
    if (m_endpointPath.empty()) m_endpointPath = "/rechnovaServer450";
    while (m_endpointPath.size() > 1 && m_endpointPath.back() == '/') m_endpointPath.pop_back();
    // The trimming stops at one character. Clearing a lone "/" keeps download paths from starting
    // with "//": they become "/<segment>/<name>".
    if (m_endpointPath == "/") m_endpointPath.clear();
}

std::string CWorkingFolder::GetWorkingFolder() {
    // Held during the whole determination, so simultaneous first callers wait and share one
    // result. The mutex is not recursive: nothing called from here may call GetWorkingFolder,
    // Fault or SettingRefused.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_folder.empty()) {
        m_folder = Determine(&m_fault);
        // The setting's folder refused, another one serves: said where the folder is named.
        std::wstring setting = ini::GetString(m_iniPath, L"PARAMS", L"TMPDIR_CSIDL", L"\x01");
        // The default L"\x01" marks a missing setting, which keeps it apart from one that is
        // present but empty.
        if (setting.size() > 261) setting.resize(261);
        sys::FolderFault refused;
        // Determine does not tell whether the setting's own folder was passed over, so that folder
        // is tried again by itself, just to obtain the reason. This runs only when a folder was
        // had, and so not again once it is cached.
        if (!m_folder.empty() && setting != L"\x01" && sys::ProductFolder(sys::ToUtf8(setting), Leaf(), &refused).empty()) {
            m_settingRefused = refused.Text();
            ModuleLog().WriteComment(0, "**** CAUTION the folder of [PARAMS] TMPDIR_CSIDL is refused [" + m_settingRefused +
                                            "]: the user's temporary folder serves");
        }
    }
    return m_folder;
}

std::string CWorkingFolder::SettingRefused() {
    // Only reads what GetWorkingFolder stored; before that has run, the text is empty.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_settingRefused;
}

sys::FolderFault CWorkingFolder::Fault() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_fault;
}

// Neither reads nor fills the cache and takes no lock: each call determines and logs anew, and
// GetWorkingFolder keeps its own result.
std::string CWorkingFolder::InitWorkingFolder() { return Determine(nullptr); }

std::string CWorkingFolder::Determine(sys::FolderFault* why) {
    sys::FolderFault fault;
    // The fault is always collected locally, because the log line needs the reason even when the
    // caller passes no `why`.
    const std::string folder = sys::ChooseWorkFolder(m_iniPath, Leaf(), IsServiceAccount(), &fault);
    ModuleLog().WriteComment(0, folder.empty() ? "**** CAUTION workingDir is empty!!!! [" + fault.Text() + "]"
                                               : "**** workingDir=[" + folder + "]");
    if (why) *why = fault;
    return folder;
}

std::string CWorkingFolder::GetSpecialFolderByName(const std::string& name, std::string* fault) {
    sys::FolderFault why;
    std::string folder = sys::ProductFolder(name, Leaf(), &why);
    // Written only on failure; on success the caller's string keeps its old content.
    if (folder.empty() && fault) *fault = why.Text();
    return folder;
}

std::string CWorkingFolder::Leaf() { return sys::PracticeLeaf(kLeaf); }

bool CWorkingFolder::IsServiceAccount() { return sys::IsRunAsService(); }

// True for directories as well; any failure of stat counts as absent.
bool CWorkingFolder::FileExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

std::string CWorkingFolder::FileNameOf(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    // "/tmp/a.pdf" gives "a.pdf", but "/a.pdf" comes back whole. A path that ends in a separator
    // gives an empty name.
    if (cut == std::string::npos || cut == 0) return path;
    return path.substr(cut + 1);
}

// Only the name is made, not the file. `number` matters just for the fallback without a UUID.
std::string CWorkingFolder::MakeUniqueFileName(const std::string& extension, int64_t number) {
    const std::string folder = GetWorkingFolder();
    if (folder.empty() || !IsDirectory(folder)) return {};
    std::string uuid;
    if (NewUuid(uuid)) return folder + uuid + extension;
    std::string candidate;
    const uint32_t tick = sys::GetTickCount() & 0x7fffffffu;
    // Names look like "12345_7_1.pdf": tick, number, attempt. Each taken name but the last costs a
    // pause of 300 ms, so the call can block for up to 2.7 seconds.
    for (int n = 1; n <= 10; ++n) {
        candidate = folder + std::to_string(tick) + "_" + std::to_string(number) + "_" + std::to_string(n) + extension;
        if (!FileExists(candidate)) break;
        if (n < 10) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return candidate;
}

PublishResult CWorkingFolder::PublishFile(const std::string& segment, const std::string& mode, const std::string& path,
                                          const Admit& admit) {
    try {
        if (!FileExists(path)) return {};
        const std::string word = AsciiLower(mode);
        std::string name;
        if (word == "local") {
            // Nothing is copied here, so `admit` is not asked and no disk refusal can arise.
            name = FileNameOf(path);
        } else if (word == "pdf" || word == "xml" || word == "jpg" || word == "png") {
            const std::string target = MakeUniqueFileName("." + word, static_cast<int64_t>(time(nullptr)));
            if (target.empty()) return PublishResult::Refused("the working folder cannot be had");
            std::error_code failed;
            // The overload with an error code does not throw; a file that vanished since the check
            // above ends as nothing to publish.
            const auto bytes = std::filesystem::file_size(path, failed);
            if (failed) return {};
            if (admit && !admit(target, static_cast<int64_t>(bytes))) return PublishResult::Refused();
            // A copy the disk refused (in part) is no copy: it is refused with the cause.
            if (const int error = CopyFileBytes(path, target)) {
                ::unlink(target.c_str());
                // `error` holds the copy's errno by value, so the unlink before cannot disturb the
                // cause.
                return PublishResult::Refused(WriteFailure(error));
            }
            name = FileNameOf(target);
        } else {
            return {};
        }
        // The endpoint's path as the listener serves it, taken at the start.
        return {PublishResult::Kind::kPublished, sys::FromUtf8(m_endpointPath + "/" + segment + "/" + name), {}};
    } catch (const std::exception& failure) {
        // Standard exceptions, such as a failed allocation, reach the caller as a refusal with
        // their text.
        return PublishResult::Refused(failure.what());
    }
}

PublishResult CWorkingFolder::PublishFileByMime(const std::string& segment, const std::string& mimeType,
                                                const std::string& path, const Admit& admit) {
    const std::string mime = AsciiLower(mimeType);
    // The whole text is compared, so a type followed by parameters matches none. The upper-case
    // modes are lowered again by PublishFile.
    const char* mode = mime == "application/pdf" ? "PDF"
                       : mime == "image/jpeg"    ? "JPG"
                       : mime == "image/png"     ? "PNG"
                       : mime == "xml"           ? "XML"
                                                 : nullptr;
    return mode ? PublishFile(segment, mode, path, admit) : PublishResult();
}

// Example: "Fakt.vps(COPIES=2;PDF=a.pdf;)" loses "Fakt.vps", then "PDF=a.pdf;", and ends as
// "(PDF_NOPRINT=<pdfPath>;COPIES=2;)".
std::string CWorkingFolder::PreparePrintToPdf(int64_t number, const std::string& printTemplate, std::string& pdfPath) {
    pdfPath = MakeUniqueFileName(".pdf", number);
    std::string text = printTemplate;
    std::string lower = AsciiLower(text);

    size_t at = lower.find("#inipath");
    if (at != std::string::npos && at > 0) {
        // Cuts to the end of the text, a closing parenthesis included; the last line of the method
        // puts one back.
        text.erase(at);
        lower.erase(at);
    }
    at = lower.find(".vps");
    if (at != std::string::npos && at > 0) {
        // The cut starts at the nearest '=' before ".vps", or at the beginning of the text when
        // there is none.
        size_t equals = lower.rfind('=', at);
        size_t from = equals == std::string::npos ? 0 : equals;
        text.erase(from, at + 4 - from);
        lower.erase(from, at + 4 - from);
    }
    DeleteThrough(text, lower, "webstamp", ".bmp;");
    DeleteThrough(text, lower, "pdf_noprint", ".pdf;");
    DeleteThrough(text, lower, "pdf=", ".pdf;");
    DeleteThrough(text, lower, "pdf =", ".pdf;");

    // A client clause that names a file (a path or another PDF target) would make
    // the core read or write where the client chooses: such clauses are dropped.
    size_t open = text.find('(');
    // Without a parenthesis there are no clauses to keep, and the remaining text is dropped as a
    // whole.
    if (open == std::string::npos) return "(PDF_NOPRINT=" + pdfPath + ";)";
    size_t close = text.find(')', open);
    const std::string inner = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    std::string kept;
    size_t start = 0;
    while (start < inner.size()) {
        size_t end = inner.find(';', start);
        // The clause keeps its ';', so kept clauses can be joined as they are; a last one without
        // ';' runs to the end of `inner`.
        std::string clause = inner.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        start = end == std::string::npos ? inner.size() : end + 1;
        std::string key = AsciiLower(clause.substr(0, clause.find_first_of("=;")));
        // Spaces are removed so that "PDF =" and "pdf=" give the same key.
        key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
        const bool namesFile = clause.find_first_of("/\\") != std::string::npos;
        const bool pdfTarget = key == "pdf_noprint" || key == "pdf";
        if (!namesFile && !pdfTarget) kept += clause;
    }
    const std::string rest = close == std::string::npos ? std::string() : text.substr(close);
    return text.substr(0, open + 1) + "PDF_NOPRINT=" + pdfPath + ";" + kept + (rest.empty() ? ")" : rest);
}

void CWorkingFolder::CleanWorkingFolder(const std::string& folder, time_t now) {
    // Every entry is looked at: a sweep that stopped after a number of entries
    // would leave the published copies behind to pile up.
    sys::SweepSpec spec;
    spec.folder = folder;
    // Built from kLeaf without the practice, so it fits the folder of every practice.
    spec.mustContain = std::string("/kavrin/") + kLeaf;
    spec.kind = sys::SweepSpec::Kind::Files;
    spec.ttl = kFileLifeSec;
    // Never set: this sweep is not cancelled from here. The clock passed below returns the
    // caller's `now` each time, so all ages are measured against one moment.
    const std::atomic<bool> stop{false};
    sys::Sweep(spec, stop, [now] { return now; });
}

}  // namespace rechnova::rest

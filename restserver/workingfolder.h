// The REST server's working folder <base>/kavrin/Fakturo450Rest/<practice>/: uploaded
// input files, produced PDF files and published copies. Unique file names,
// download paths of published files, the print template for a PDF job, and the
// daily cleanup. Every operation reports failure by an empty result.
//
// The folder is chosen as rechnova/workfolder.h says (the core's rule, with
// the server's settings file); the same sweep deletes what has grown old.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include <rechnova/workfolder.h>

namespace rechnova::rest {

// What the disk or a limit answered when it refused bytes (ENOSPC, EDQUOT,
// EFBIG); null for any other error.
const char* WantOfSpace(int error);
// The cause of a failed write: WantOfSpace, else the system's text.
std::string WriteFailure(int error);
// Copies a regular file's bytes into a new file `to` (replaced, mode 0600,
// never through a link): 0, or the errno of the step that failed (the target's
// part then stays for the caller to remove).
int CopyFileBytes(const std::string& from, const std::string& to);

// How publishing a file ended: published (its download path), nothing to
// publish (no file, or no mode that publishes), or refused: by the bound
// (`cause` empty) or by the disk or a limit (`cause` says which).
struct PublishResult {
    enum class Kind { kPublished, kNothing, kRefused };
    Kind kind = Kind::kNothing;
    std::wstring path;  // the download path, when published
    std::string cause;  // when refused by other than the bound
    static PublishResult Refused(std::string cause = {}) { return {Kind::kRefused, {}, std::move(cause)}; }
    bool refused() const { return kind == Kind::kRefused; }
};

class CWorkingFolder {
public:
    static constexpr int64_t kFileLifeSec = 86400;
    // The servers' folder below the base's kavrin folder.
    static constexpr const char* kLeaf = "Fakturo450Rest";
    // "Fakturo450Rest/<practice>" (sys::PracticeLeaf): the servers of two
    // practices on one base each have a folder of their own, and each sweeps only its own.
    static std::string Leaf();

    // `endpointPath`: the path the listener serves (download paths begin with
    // it), taken once at the start; empty: the default endpoint's path.
    explicit CWorkingFolder(std::string iniPath, std::string endpointPath = {});

    // The cached folder (with a trailing '/'), determined at the first need; an
    // empty folder is determined again at the next call.
    std::string GetWorkingFolder();
    // The folder by sys::ChooseWorkFolder with [PARAMS] TMPDIR_CSIDL of the
    // server's settings file. Logs the folder at level 0, or the folder refused
    // and why.
    std::string InitWorkingFolder();
    // Why the last determination gave no folder: the folder refused and the
    // reason; empty once one was had.
    sys::FolderFault Fault();
    // When the folder of [PARAMS] TMPDIR_CSIDL was refused and another one
    // serves: that folder and why ("<folder>: <why>"); empty otherwise.
    std::string SettingRefused();
    // A new path in the working folder: a UUID and the extension (with its dot); empty
    // when there is no working folder.
    std::string MakeUniqueFileName(const std::string& extension, int64_t number);
    // The download path "<endpoint path>/<segment>/<name>" of a produced file. Mode
    // LOCAL: a file of the working folder under its own name; PDF, XML, JPG, PNG: a
    // copy under a new name with that extension. No file, or another mode:
    // nothing. `admit`, when given, is asked with the copy's path and size
    // before a byte is copied; false refuses it (the bound). A copy the disk
    // refuses (in part) is removed and refused with the cause.
    using Admit = std::function<bool(const std::string& target, int64_t bytes)>;
    PublishResult PublishFile(const std::string& segment, const std::string& mode, const std::string& path,
                              const Admit& admit = {});
    // PublishFile with the mode of a MIME type ("application/pdf", "image/jpeg",
    // "image/png", "XML"); nothing for other types.
    PublishResult PublishFileByMime(const std::string& segment, const std::string& mimeType, const std::string& path,
                                    const Admit& admit = {});
    // The path below which files are downloaded ("<endpoint path>/files").
    std::string EndpointPath() const { return m_endpointPath; }
    // The print template for the core's Print with the server's own PDF clause,
    // and the path of the PDF file that the core will write.
    std::string PreparePrintToPdf(int64_t number, const std::string& printTemplate, std::string& pdfPath);

    // The working folder below a base (a special-folder name or an existing path),
    // created as needed; empty when it cannot be had or is unsafe, with the
    // folder and the reason in *fault (when given).
    static std::string GetSpecialFolderByName(const std::string& name, std::string* fault = nullptr);
    // The process runs as a service (sys::IsRunAsService).
    static bool IsServiceAccount();
    static bool FileExists(const std::string& path);
    // The part after the last '\' or '/' that stands after the first character; else the whole path.
    static std::string FileNameOf(const std::string& path);
    // Deletes the plain files of a working folder created more than a day before
    // `now`, looking at every entry. Sub-folders are never entered.
    static void CleanWorkingFolder(const std::string& folder, time_t now);

private:
    // InitWorkingFolder, with the refusal in *why (when given; cleared when a folder is had).
    std::string Determine(sys::FolderFault* why);

    std::string m_iniPath;
    std::string m_endpointPath;  // without a trailing '/'
    std::mutex m_lock;  // guards m_folder, m_fault and m_settingRefused
    std::string m_folder;
    sys::FolderFault m_fault;
    std::string m_settingRefused;
};

// A plain file name that stays inside a folder: letters, digits, '.', '_' and
// '-', no leading dot.
bool IsPlainFileName(const std::string& name);

}  // namespace rechnova::rest

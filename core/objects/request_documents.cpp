// Attached documents of the request: AddDocument stages a PDF, JPEG or PNG file
// in the manager's working folder and encodes it into a base64 file beside the
// copy, or records a URL.
//
// Staging rules:
// - A staged file always lies directly in the working folder: its name is made
//   from the source's base name (after the last '/' or '\') by the one
//   name-maker (CleanFileBase, FitFileName): printable ASCII and letters with
//   their marks, without leading dots (never a hidden file); a base with nothing
//   left counts as no name ("unknown").
// - Staged files are created exclusively with mode 0600, so a name that is
//   taken is never overwritten and a link in the folder is never followed. A
//   taken name is followed by the tick-count candidates; one that turns out to
//   be taken on creation by "<stem>_1<ext>", "<stem>_2<ext>", ... When no free
//   name is left, the call fails with error 252.
// - Each document gets its own base64 file: the staged name with its trailing
//   extension replaced by ".b64", made unique the same way, so "report.pdf"
//   and "report.png" keep distinct base64 texts.
// - Without a working folder nothing is staged: error 342.
#include "model/systemerror.h"
#include "objects/coresettings.h"
#include "objects/generalinvoicerequest.h"
#include "objects/textintake.h"
#include "objects/rechnova.h"
#include "xml/base64coder.h"

#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using rechnova::core::ReplayText;

// Error ids of this file.
using rechnova::ErrorId;

// Accepted MIME types, in lookup order, and the extension of each.
struct MimeEntry {
    const wchar_t* mimeType;
    const wchar_t* extension;
};
constexpr MimeEntry kMimeTypes[] = {
    {L"application/pdf", L".pdf"},
    {L"image/jpeg", L".jpg"},
    {L"image/jpg", L".jpg"},
    {L"image/png", L".png"},
};

constexpr const wchar_t* kNoTitle = L"no title given";
constexpr const wchar_t* kBase64Extension = L".b64";
constexpr int kUniqueAttempts = 100;               // candidates MakeUniqueFileName tries
constexpr int kCounterNames = 99;                  // "<stem>_<n><ext>" names tried when a name is taken

// A file name that lies directly in its folder: not empty, no separator, not "." or "..".
bool IsPlainFileName(const std::wstring& name)
{
    return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos &&
           name.find(L'\\') == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

// base + suffix + extension as one name that fits the folder (the one name-maker): the base
// gives way at its end, by whole letters with their marks, so that the suffix (a tick, a
// counter) and the extension stay.
std::wstring FittedName(const std::string& folder, std::wstring_view base, std::wstring_view suffix,
                        std::wstring_view extension)
{
    std::wstring tail(suffix);
    tail += extension;
    return rechnova::sys::FitFileName(base, tail, folder.size());
}

// Copies source into a new file destination (created exclusively, 0600). Returns 0 or the
// errno of the failure; EEXIST when the destination exists. Only a regular file is copied.
// A partly written destination is removed.
int CopyExclusive(const std::string& source, const std::string& destination)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it has no effect on regular files.
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return errno;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            done += w;
        }
        if (err) break;
    }
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    if (err) ::unlink(destination.c_str());
    return err;
}

// Reserves a new empty file (exclusive create, 0600). Returns 0 or the errno.
int CreateExclusive(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// The part of a staged name before its trailing extension.
std::wstring Stem(const CBstr& name, const CBstr& extension)
{
    const std::wstring text = name.str();
    const size_t ext = extension.length();
    return text.size() >= ext ? text.substr(0, text.size() - ext) : text;
}

// Creates folder + name exclusively with `create` (which answers 0 or an errno). A name
// that turns out to be taken after all (made meanwhile, or a link whose target is
// missing) is followed by "<stem>_1<ext>", "<stem>_2<ext>", ...; name is the one created.
// An empty name is refused (EINVAL).
template <class Create>
int CreateUnderFreeName(const std::string& folder, CBstr& name, const CBstr& extension, Create create)
{
    const std::wstring stem = Stem(name, extension);
    if (name.IsEmpty()) return EINVAL;
    int err = create(folder + name.Utf8());
    for (int n = 1; err == EEXIST && n <= kCounterNames; ++n) {
        CBstr next(FittedName(folder, stem, L"_" + std::to_wstring(n), extension.str()));
        if (!IsPlainFileName(next.str())) break;
        err = create(folder + next.Utf8());
        if (err != EEXIST) name = next;
    }
    return err;
}

// The size of a file; -1 when it does not exist.
long long FileSize(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

// ------------------------------------------------------------------ names

CBstr CGeneralInvoiceRequest::MakeStagedFileName(const CBstr& source, const CBstr& extension)
{
    CBstr base(L"unknown");
    // The base name starts after the last separator of either kind; one at position 0 does
    // not count.
    const int p = std::max(source.ReverseFind(L'\\'), source.ReverseFind(L'/'));
    if (!source.IsEmpty() && p > 0) {
        const int q = source.ReverseFind(L'.');
        // Between the separator and the last dot; a dot right after the separator keeps the
        // whole rest (a count of 0 reaches to the end).
        base = q > p ? source.Mid(p + 1, q - p - 1) : source.Right(source.GetLength() - p - 1);
        if (base.IsNull()) base = L"";
        if (base == L"." || base == L"..") base = L"unknown";
    }
    CBstr folder = CBstr::FromUtf8(m_pManager ? m_pManager->GetWorkingDir() : std::string());
    return MakeUniqueFileName(folder, base, extension);
}

CBstr CGeneralInvoiceRequest::MakeUniqueFileName(const CBstr& folder, const CBstr& base, const CBstr& extension)
{
    // Cleaned by the one name-maker: letters of every script with their marks, no leading dot,
    // "unknown" when nothing is left.
    const std::wstring clean = rechnova::sys::CleanFileBase(base.str());
    const std::string folderPath = folder.Utf8();
    const std::wstring ext = extension.str();

    std::wstring candidate = FittedName(folderPath, clean, L"", ext);
    int32_t tick = -1;
    for (int attempt = 1; attempt <= kUniqueAttempts; ++attempt) {
        if (!IsPlainFileName(candidate)) return CBstr(L"");
        if (!FileExists((folder.str() + candidate).c_str())) return CBstr(candidate);
        if (attempt == kUniqueAttempts) break;
        // A taken name is tried again with the tick, a new one each time.
        tick = rechnova::core::NextTick(tick);
        candidate = FittedName(folderPath, clean, std::to_wstring(tick), ext);
    }
    // Every candidate is taken: the first one is answered. Callers create names exclusively,
    // so it is never overwritten; they go on with a counter suffix.
    return CBstr(FittedName(folderPath, clean, L"", ext));
}

int CGeneralInvoiceRequest::CreateNamedFile(const CBstr& folder, const std::wstring& base,
                                            const std::wstring& extension, CBstr* name)
{
    const CBstr ext(extension);
    *name = MakeUniqueFileName(folder, CBstr(base), ext);
    if (name->IsEmpty()) return ENAMETOOLONG;
    return CreateUnderFreeName(folder.Utf8(), *name, ext, CreateExclusive);
}

// ------------------------------------------------------------------ AddDocument

HRESULT CGeneralInvoiceRequest::AddDocument(YesNoType eIsURL, BSTR bstrSource, BSTR bstrTitle, BSTR bstrMimeType,
                                            VARIANT_BOOL* pbStatus)
{
    auto work = [&]() -> LONG {
        auto raise = [&](ErrorId id, const std::wstring& i1 = std::wstring(), const std::wstring& i2 = std::wstring(),
                         const std::wstring& i3 = std::wstring()) -> LONG {
            return CInvoiceBase::RaiseOrStatus(m_pCommon, id, this, i1.c_str(), i2.c_str(), i3.c_str());
        };

        // 1. The working folder: without one nothing can be staged.
        const std::string workDir = m_pManager ? m_pManager->GetWorkingDir() : std::string();
        if (workDir.empty()) {
            const std::wstring where =
                m_pManager ? rechnova::core::WorkingDirFaultText(m_pCommon ? m_pCommon->language : 1,
                                                                 m_pManager->GetWorkingDirFault())
                           : std::wstring();
            return raise(ErrorId::NoWorkingDir, where);
        }
        const CBstr folder = CBstr::FromUtf8(workDir);

        // The source names a file or a link: kept as given, but for what XML cannot carry (the
        // link is written whole, a name is cut at a NUL).
        DocumentRecord doc;
        CBstr source;
        if (const LONG refused = rechnova::core::TakeArg(bstrSource, rechnova::core::TextKind::Path, 0, &source,
                                                         m_pCommon, this, L"AddDocument(bstrSource)"))
            return refused;

        // 2. Title (a free text) and 3. MIME type with its extension.
        doc.bstrTitle = CBstr(kNoTitle);
        if (bstrTitle)
            if (const LONG refused = rechnova::core::TakeFreeArg(bstrTitle, 0, &doc.bstrTitle, m_pCommon, this,
                                                                 L"AddDocument(bstrTitle)"))
                return refused;
        if (const LONG refused = rechnova::core::TakeArg(bstrMimeType, rechnova::core::TextKind::Code, 0,
                                                         &doc.bstrMimeType, m_pCommon, this,
                                                         L"AddDocument(bstrMimeType)"))
            return refused;
        CBstr mime = doc.bstrMimeType;
        mime.MakeLower();
        CBstr extension;
        for (const MimeEntry& entry : kMimeTypes) {
            if (mime.CompareNoCase(CBstr(entry.mimeType)) == 0) {
                extension = CBstr(entry.extension);
                break;
            }
        }
        // 4. Not an accepted type.
        if (extension.IsNull())
            return raise(ErrorId::MimeTypeRefused, mime.str(), std::to_wstring(documentList.GetSize() + 1));

        if (eIsURL == enYes) {
            // 5. A URL is only recorded.
            doc.bIsURL = true;
            doc.bstrURL = source;
            if (source.IsEmpty()) return raise(ErrorId::FileMissing, L"AddDocument3::" + source.str());
            doc.bstrStagedName = MakeStagedFileName(source, extension);
        } else {
            // 6. A file document is copied into the working folder and encoded.
            doc.bstrFile = source;
            if (source.IsEmpty()) return raise(ErrorId::FileMissing, L"AddDocument1::" + source.str());
            // A relative path would depend on the current folder of whichever process runs the
            // call (the out-of-process server has its own): only an absolute path is taken.
            if (source.str()[0] != L'/') {
                static const wchar_t* const kAbsolute[] = {L"der Pfad muss absolut sein, z. B. /home/user/befund.pdf",
                                                           L"le chemin doit être absolu, p. ex. /home/user/rapport.pdf",
                                                           L"il percorso deve essere assoluto, p. es. /home/user/referto.pdf"};
                const LONG language = m_pCommon ? m_pCommon->language : 1;
                return raise(ErrorId::DocumentCopy, source.str(), folder.str(),
                             kAbsolute[language == 2 ? 1 : language == 3 ? 2 : 0]);
            }
            const std::string sourcePath = source.Utf8();

            LONG status = 0;
            struct stat st;
            if (::stat(sourcePath.c_str(), &st) != 0 || st.st_size == 0)
                status = raise(ErrorId::AttachmentEmpty, L"AddDocument2::" + source.str());

            // The copy: a new file under a free name.
            CBstr name = MakeStagedFileName(source, extension);
            int err = CreateUnderFreeName(workDir, name, extension, [&](const std::string& target) {
                return CopyExclusive(sourcePath, target);
            });
            if (err != 0)
                return raise(ErrorId::DocumentCopy, source.str(), folder.str(), rechnova::core::SystemErrorInsert(err));
            doc.bstrStagedName = name;
            doc.bstrFile = folder + name;
            // An empty file stays copied but is not added.
            if (status != 0) return status;

            // The base64 file: the staged name with its trailing extension replaced, reserved
            // exclusively so that no other document's text is overwritten.
            const CBstr base64Extension(kBase64Extension);
            CBstr base64Name = MakeUniqueFileName(folder, CBstr(Stem(name, extension)), base64Extension);
            err = CreateUnderFreeName(workDir, base64Name, base64Extension, CreateExclusive);
            const std::string copyPath = doc.bstrFile.Utf8();
            const std::string base64Path = workDir + base64Name.Utf8();
            LONG coded = CBase64Coder::kNoDestination;
            if (err == 0) {
                coded = std::make_unique<CBase64Coder>()->EncodeFile(copyPath, base64Path);
            }
            // The coder makes no text when it cannot read the copy; a non-empty copy must give some.
            const long long written = err == 0 ? FileSize(base64Path) : -1;
            if (coded == 0 && written >= 0 && (written > 0 || FileSize(copyPath) == 0)) {
                doc.bstrBase64File = folder + base64Name;
            } else {
                if (err == 0) ::unlink(base64Path.c_str());
                if (m_pCommon) {
                    CBstr line;
                    line.Format(L"IRequest:AddDocument: Base64 coding of [%ls] failed with hReturn=[%d], this=[%lx]",
                                rechnova::sys::FromUtf8(base64Path).c_str(), static_cast<int>(coded),
                                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
                    m_pCommon->Trace(line.str(), 0, 0);
                }
            }
        }

        // 7. Append the record. A base64 file that no listed document owns would never be deleted.
        if (documentList.Add(doc) < 0) {
            if (!doc.bstrBase64File.IsEmpty()) ::unlink(doc.bstrBase64File.Utf8().c_str());
            return 1;
        }
        return 0;
    };
    auto replay = [&](LONG status) {
        return rechnova::replay::IGeneralInvoiceRequest::AddDocument(
            static_cast<int>(status), static_cast<int>(eIsURL), ReplayText(bstrSource), ReplayText(bstrTitle),
            ReplayText(bstrMimeType));
    };
    return rechnova::core::RunFrame(Frame(), RECHNOVA_FRAME_SITE, pbStatus, work, replay);
}

// Attached documents: staging into the manager's working folder, staged names,
// the base64 file checked with coreutils base64, name collisions, traversal
// attempts and the error ids of AddDocument.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>

#include <rechnova/sysutil.h>

#include "coretest.h"
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"

namespace fs = std::filesystem;

namespace {

using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;

void WriteAll(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    rechnova::test::WriteFileText(path, bytes);
}

std::string Bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

using rechnova::test::W;
std::string U(const CBstr& text) { return text.Utf8(); }

// The base64 file, decoded by coreutils, equals the original.
bool PeerDecodesTo(const std::string& base64File, const std::string& original)
{
    return Shell("tr -d '\\r' < " + ShellQuote(base64File) + " | base64 -d | cmp -s - " + ShellQuote(original))
               .status == 0;
}

mode_t Mode(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Every path below root (files, folders, links), relative to root.
std::set<std::string> Tree(const std::string& root)
{
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        paths.insert(fs::relative(entry.path(), root).string());
    return paths;
}

struct Answer {
    HRESULT hr;
    VARIANT_BOOL status;
    std::wstring abort;
};

// Each test: the CoreTest folders, the sources in <root>/src and <root>/cwd/a/b as the
// current folder.
class DocumentsTest : public rechnova::test::CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        m_root = Root();
        m_src = m_root + "/src";
        fs::create_directories(m_src);
        fs::create_directories(m_root + "/cwd/a/b");
        char cwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        m_oldCwd = cwd;
        ASSERT_EQ(0, chdir((m_root + "/cwd/a/b").c_str()));
    }

    void TearDown() override
    {
        m_manager.reset();
        EXPECT_EQ(0, chdir(m_oldCwd.c_str()));
        CoreTest::TearDown();
    }

    // A manager of the static core; its working folder lies below WorkDir() unless the
    // settings name another TMPDIR_CSIDL.
    void StartManager(const std::string& tmpDirCsidl = std::string())
    {
        if (!tmpDirCsidl.empty()) WriteAll(IniFile(), "[PARAMS]\r\nTMPDIR_CSIDL=" + tmpDirCsidl + "\r\n");
        m_manager = rechnova::test::NewStaticManager();
        ASSERT_TRUE(m_manager);
        m_request = m_manager->GetRequest();
        ASSERT_NE(nullptr, m_request);
        m_workDir = m_manager->GetWorkingDir();
    }

    Answer Add(YesNoType isUrl, const wchar_t* source, const wchar_t* title, const wchar_t* mimeType)
    {
        BSTR s = source ? SysAllocString(source) : nullptr;
        BSTR t = title ? SysAllocString(title) : nullptr;
        BSTR m = mimeType ? SysAllocString(mimeType) : nullptr;
        Answer a{};
        a.status = 7;
        a.hr = m_request->AddDocument(isUrl, s, t, m, &a.status);
        SysFreeString(s);
        SysFreeString(t);
        SysFreeString(m);
        BSTR abort = nullptr;
        VARIANT_BOOL ok = 0;
        m_request->GetAbortInfo(&abort, &ok);
        a.abort = abort ? abort : L"";
        SysFreeString(abort);
        return a;
    }

    // A file document from a file of `src` with the given content; expects success.
    const DocumentRecord& AddFile(const std::string& name, const std::string& bytes, const wchar_t* mime)
    {
        WriteAll(m_src + "/" + name, bytes);
        const Answer a = Add(enNo, W(m_src + "/" + name).c_str(), L"t", mime);
        EXPECT_EQ(S_OK, a.hr) << a.abort.c_str();
        EXPECT_EQ(VARIANT_TRUE, a.status);
        static const DocumentRecord none;
        const LONG n = m_request->documentList.GetSize();
        return n > 0 ? m_request->documentList[n - 1] : none;
    }

    std::string Log() const { return ReadFileText(SessionLogFile()); }

    std::string m_root, m_src, m_workDir, m_oldCwd;
    rechnova::test::StaticManager m_manager;
    CGeneralInvoiceRequest* m_request = nullptr;
};

// ------------------------------------------------------------------ staging

// A file document is copied into the working folder and encoded beside the copy;
// coreutils base64 decodes the base64 file to the original bytes. Any eIsURL other
// than enYes makes a file document.
TEST_F(DocumentsTest, FileDocumentComesBackByteForByte)
{
    StartManager();
    ASSERT_EQ(0u, m_workDir.find(rechnova::test::CoreProductFolder(WorkDir()) + "/Fakturo450_"));

    const std::string bytes = Bytes(5000, 1);
    WriteAll(m_src + "/report.pdf", bytes);
    Answer a = Add(enNo, W(m_src + "/report.pdf").c_str(), L"Befund", L"application/pdf");
    ASSERT_EQ(S_OK, a.hr) << a.abort.c_str();
    EXPECT_EQ(VARIANT_TRUE, a.status);
    EXPECT_EQ(L"", a.abort);

    ASSERT_EQ(1, m_request->documentList.GetSize());
    const DocumentRecord& d = m_request->documentList[0];
    EXPECT_FALSE(d.bIsURL);
    EXPECT_EQ(L"", d.bstrURL.str());
    EXPECT_FALSE(d.bstrURL.IsNull());
    EXPECT_EQ("report.pdf", U(d.bstrStagedName));
    EXPECT_EQ(m_workDir + "report.pdf", U(d.bstrFile));
    EXPECT_EQ(m_workDir + "report.b64", U(d.bstrBase64File));
    EXPECT_EQ(L"application/pdf", d.bstrMimeType.str());
    EXPECT_EQ(L"Befund", d.bstrTitle.str());

    EXPECT_EQ(bytes, ReadFileText(U(d.bstrFile)));
    EXPECT_TRUE(PeerDecodesTo(U(d.bstrBase64File), m_src + "/report.pdf"));
    EXPECT_EQ(0600u, Mode(U(d.bstrFile)));
    EXPECT_EQ(0600u, Mode(U(d.bstrBase64File)));

    // eIsURL 7: a file document as well.
    WriteAll(m_src + "/photo.jpg", Bytes(57, 2));
    a = Add(static_cast<YesNoType>(7), W(m_src + "/photo.jpg").c_str(), L"", L"image/jpeg");
    ASSERT_EQ(S_OK, a.hr) << a.abort.c_str();
    const DocumentRecord& p = m_request->documentList[1];
    EXPECT_FALSE(p.bIsURL);
    EXPECT_EQ(m_workDir + "photo.jpg", U(p.bstrFile));
    EXPECT_TRUE(PeerDecodesTo(U(p.bstrBase64File), m_src + "/photo.jpg"));
}

// Two documents of the same base name keep their own base64 texts; Reset deletes the
// base64 files and keeps the staged copies.
TEST_F(DocumentsTest, SameBaseNameKeepsDistinctBase64Files)
{
    StartManager();
    const DocumentRecord pdf = AddFile("report.pdf", Bytes(300, 3), L"application/pdf");
    const DocumentRecord png = AddFile("report.png", Bytes(200, 4), L"image/png");

    EXPECT_EQ("report.pdf", U(pdf.bstrStagedName));
    EXPECT_EQ("report.png", U(png.bstrStagedName));
    EXPECT_EQ(m_workDir + "report.b64", U(pdf.bstrBase64File));
    EXPECT_NE(pdf.bstrBase64File, png.bstrBase64File);
    EXPECT_TRUE(std::regex_match(U(png.bstrBase64File), std::regex(".*/report[0-9]+\\.b64")))
        << U(png.bstrBase64File);
    EXPECT_TRUE(PeerDecodesTo(U(pdf.bstrBase64File), m_src + "/report.pdf"));
    EXPECT_TRUE(PeerDecodesTo(U(png.bstrBase64File), m_src + "/report.png"));

    m_request->Reset();
    EXPECT_EQ(0, m_request->documentList.GetSize());
    EXPECT_FALSE(fs::exists(U(pdf.bstrBase64File)));
    EXPECT_FALSE(fs::exists(U(png.bstrBase64File)));
    EXPECT_TRUE(fs::exists(U(pdf.bstrFile)));
    EXPECT_TRUE(fs::exists(U(png.bstrFile)));
}

// A taken name is never overwritten: the staged copy and the base64 file each get the
// tick-count name, and the files that were there keep their content.
TEST_F(DocumentsTest, NameCollisionKeepsExistingFiles)
{
    StartManager();
    WriteAll(m_workDir + "scan.final.png", "keep");
    WriteAll(m_workDir + "letter.b64", "other");

    const DocumentRecord scan = AddFile("scan.final.png", Bytes(100, 5), L"image/png");
    EXPECT_TRUE(std::regex_match(U(scan.bstrStagedName), std::regex("scan\\.final[0-9]+\\.png")))
        << U(scan.bstrStagedName);
    EXPECT_EQ(m_workDir + U(scan.bstrStagedName), U(scan.bstrFile));
    EXPECT_EQ("keep", ReadFileText(m_workDir + "scan.final.png"));
    EXPECT_EQ(Bytes(100, 5), ReadFileText(U(scan.bstrFile)));
    EXPECT_TRUE(PeerDecodesTo(U(scan.bstrBase64File), m_src + "/scan.final.png"));

    const DocumentRecord letter = AddFile("letter.pdf", Bytes(80, 6), L"application/pdf");
    EXPECT_EQ("letter.pdf", U(letter.bstrStagedName));
    EXPECT_TRUE(std::regex_match(U(letter.bstrBase64File), std::regex(".*/letter[0-9]+\\.b64")))
        << U(letter.bstrBase64File);
    EXPECT_EQ("other", ReadFileText(m_workDir + "letter.b64"));
    EXPECT_TRUE(PeerDecodesTo(U(letter.bstrBase64File), m_src + "/letter.pdf"));
}

// Staged names of real files: the base between the last separator and the last dot,
// printable ASCII and letters of every script only, without leading dots; a dot right after the
// separator keeps the whole rest.
TEST_F(DocumentsTest, StagedNamesOfFiles)
{
    StartManager();
    struct Case {
        std::string file;  // below src; may hold a backslash, which is no folder here
        const wchar_t* mime;
        const char* staged;
        const char* base64;
    };
    const Case cases[] = {
        {"scan.final.png", L"image/png", "scan.final.png", "scan.final.b64"},
        {"Befund März 1.pdf", L"application/pdf", "BefundMärz1.pdf", "BefundMärz1.b64"},
        {"Отчёт.pdf", L"application/pdf", "Отчёт.pdf", "Отчёт.b64"},
        // A staged name never begins with a dot (a hidden file for the receiver).
        {"C:\\data\\.pdf", L"application/pdf", "pdf.pdf", "pdf.b64"},
        {".Befund.pdf", L"application/pdf", "Befund.pdf", "Befund.b64"},
        {"x.png.pdf", L"image/png", "x.png.png", "x.png.b64"},  // only the trailing extension is replaced
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const DocumentRecord d = AddFile(c.file, Bytes(120, 9), c.mime);
        EXPECT_EQ(c.staged, U(d.bstrStagedName));
        EXPECT_EQ(m_workDir + c.staged, U(d.bstrFile));
        EXPECT_EQ(m_workDir + c.base64, U(d.bstrBase64File));
        EXPECT_TRUE(PeerDecodesTo(U(d.bstrBase64File), m_src + "/" + c.file));
    }
}

// URL documents are only recorded: the staged name is made the same way, and nothing
// is written into the working folder.
TEST_F(DocumentsTest, StagedNamesOfUrls)
{
    StartManager();
    struct Case {
        const wchar_t* source;
        const wchar_t* mime;
        const char* staged;
    };
    const Case cases[] = {
        {L"https://example.org/files/report.pdf", L"application/pdf", "report.pdf"},
        {L"C:\\data\\scan.final.png", L"image/png", "scan.final.png"},
        {L"C:\\data\\Befund März 1.pdf", L"application/pdf", "BefundMärz1.pdf"},
        // The letters of every script stay (composed); a base with nothing left is "unknown".
        {L"C:\\data\\Отчёт.pdf", L"application/pdf", "Отчёт.pdf"},
        {L"C:\\data\\Ote\u0308t.pdf", L"application/pdf", "Otët.pdf"},
        {L"C:\\data\\\u00B7\u00B7.pdf", L"application/pdf", "unknown.pdf"},
        {L"\\scan.pdf", L"application/pdf", "unknown.pdf"},
        {L"/scan.pdf", L"application/pdf", "unknown.pdf"},
        {L"scan.pdf", L"application/pdf", "unknown.pdf"},
        {L"C:\\data\\.pdf", L"application/pdf", "pdf.pdf"},
        {L"C:\\data\\.Befund.pdf", L"application/pdf", "Befund.pdf"},
        {L"C:\\data\\...", L"application/pdf", "unknown.pdf"},
        {L"C:\\data\\..pdf", L"application/pdf", "unknown.pdf"},
        {L"C:\\data\\.", L"application/pdf", "unknown.pdf"},
        {L"C:\\my.docs\\scan", L"image/jpeg", "scan.jpg"},
        {L"C:\\data\\", L"application/pdf", "unknown.pdf"},
        {L"C:\\a b\\\tx y.png", L"image/png", "xy.png"},
        // The base starts after the last separator of either kind.
        {L"a\\../../x/evil.pdf", L"application/pdf", "evil.pdf"},
        {L"a/..\\..\\x\\evil.pdf", L"application/pdf", "evil.pdf"},
        {L"../../etc/passwd", L"application/pdf", "passwd.pdf"},
        // A base "." or ".." is no name.
        {L"x/..", L"application/pdf", "unknown.pdf"},
        {L"x\\...", L"application/pdf", "unknown.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.source));
        const Answer a = Add(enYes, c.source, L"link", c.mime);
        ASSERT_EQ(S_OK, a.hr) << a.abort.c_str();
        const DocumentRecord& d = m_request->documentList[m_request->documentList.GetSize() - 1];
        EXPECT_TRUE(d.bIsURL);
        EXPECT_EQ(c.source, d.bstrURL.str());
        EXPECT_EQ(L"", d.bstrFile.str());
        EXPECT_EQ(L"", d.bstrBase64File.str());
        EXPECT_EQ(c.staged, U(d.bstrStagedName));
    }
    EXPECT_TRUE(Tree(m_workDir).empty());
}

// The MIME types of the table in any case, their extensions and the client's spelling;
// a null title becomes "no title given", an empty one stays empty.
TEST_F(DocumentsTest, MimeTypesAndTitles)
{
    StartManager();
    struct Case {
        const wchar_t* mime;
        const wchar_t* title;
        const char* staged;
        const wchar_t* storedTitle;
    };
    const Case cases[] = {
        {L"Application/PDF", L"Bericht", "doc.pdf", L"Bericht"},
        {L"image/jpeg", nullptr, "doc.jpg", L"no title given"},
        {L"IMAGE/JPG", L"", "doc.jpg", L""},
        {L"IMAGE/JPEG", L"Foto", "doc.jpg", L"Foto"},
        {L"image/jpg", L"Foto", "doc.jpg", L"Foto"},
        {L"image/png", L" x ", "doc.png", L" x "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.mime));
        const Answer a = Add(enYes, L"https://example.org/doc", c.title, c.mime);
        ASSERT_EQ(S_OK, a.hr) << a.abort.c_str();
        const DocumentRecord& d = m_request->documentList[m_request->documentList.GetSize() - 1];
        EXPECT_EQ(c.mime, d.bstrMimeType.str());
        EXPECT_EQ(c.storedTitle, d.bstrTitle.str());
        EXPECT_FALSE(d.bstrTitle.IsNull());
        EXPECT_EQ(c.staged, U(d.bstrStagedName));
    }
}

// ------------------------------------------------------------------ failures

// Each failure answers its status (id + 513) with the German text and adds nothing.
TEST_F(DocumentsTest, ErrorsAddNothing)
{
    StartManager();
    ASSERT_EQ(S_OK, Add(enYes, L"https://example.org/a.pdf", L"1", L"application/pdf").hr);
    ASSERT_EQ(S_OK, Add(enYes, L"https://example.org/b.pdf", L"2", L"application/pdf").hr);
    WriteAll(m_src + "/empty.pdf", "");
    WriteAll(m_root + "/cwd/a/b/here.pdf", Bytes(10, 1));  // in the current folder
    const std::wstring src = W(m_src);
    const std::wstring work = W(m_workDir);

    struct Case {
        YesNoType isUrl;
        std::wstring source;
        const wchar_t* mime;
        HRESULT hr;
        std::wstring abort;
    };
    const Case cases[] = {
        {enNo, src + L"/x.gif", L"image/gif", 412 + 513,
         L"Der MIME-Type [image/gif] von Dokument 3 ist nicht erlaubt."},
        {enYes, L"https://example.org/x.gif", L"IMAGE/GIF", 412 + 513,
         L"Der MIME-Type [image/gif] von Dokument 3 ist nicht erlaubt."},
        {enYes, L"https://example.org/x.pdf", L"", 412 + 513,
         L"Der MIME-Type [] von Dokument 3 ist nicht erlaubt."},
        {enYes, L"", L"application/pdf", 245 + 513, L"Das File [AddDocument3::] existiert nicht!"},
        {enNo, L"", L"application/pdf", 245 + 513, L"Das File [AddDocument1::] existiert nicht!"},
        {enNo, src + L"/empty.pdf", L"application/pdf", 251 + 513,
         L"Das Attachment [AddDocument2::" + src + L"/empty.pdf] hat eine Grösse von 0kB!"},
        {enNo, src + L"/missing.pdf", L"application/pdf", 252 + 513,
         L"Das Dokument '" + src + L"/missing.pdf' kann nicht auf das Arbeitsverzeichnis '" + work +
             L"' kopiert werden (2=No such file or directory)."},
        {enNo, src, L"application/pdf", 252 + 513,
         L"Das Dokument '" + src + L"' kann nicht auf das Arbeitsverzeichnis '" + work +
             L"' kopiert werden (21=Is a directory)."},
        // A relative path is refused, also for a file the current folder holds.
        {enNo, L"here.pdf", L"application/pdf", 252 + 513,
         L"Das Dokument 'here.pdf' kann nicht auf das Arbeitsverzeichnis '" + work +
             L"' kopiert werden (der Pfad muss absolut sein, z. B. /home/user/befund.pdf)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.source) + " " + rechnova::sys::ToUtf8(c.mime));
        const Answer a = Add(c.isUrl, c.source.c_str(), L"t", c.mime);
        EXPECT_EQ(c.hr, a.hr);
        EXPECT_EQ(VARIANT_FALSE, a.status);
        EXPECT_EQ(c.abort, a.abort);
        EXPECT_EQ(2, m_request->documentList.GetSize());
    }

    // Null source and null MIME type count as empty.
    Answer a = Add(enYes, nullptr, L"t", L"application/pdf");
    EXPECT_EQ(245 + 513, a.hr);
    EXPECT_EQ(L"Das File [AddDocument3::] existiert nicht!", a.abort);
    a = Add(enNo, (src + L"/x.pdf").c_str(), L"t", nullptr);
    EXPECT_EQ(412 + 513, a.hr);
    EXPECT_EQ(L"Der MIME-Type [] von Dokument 3 ist nicht erlaubt.", a.abort);
    EXPECT_EQ(2, m_request->documentList.GetSize());

    // The copy of an empty file stays; nothing else was staged.
    EXPECT_EQ((std::set<std::string>{"empty.pdf"}), Tree(m_workDir));
    // The replay line of a failed call carries its status and the arguments as passed.
    bool found = false;
    for (const auto& e : SessionLogEntries()) {
        if (e.count("methode") && e.at("methode") == "AddDocument" && e.at("status") == "925") {
            found = true;
            EXPECT_EQ("IGeneralInvoiceRequest", e.at("interface"));
            EXPECT_EQ("0", e.at("argv1"));
            EXPECT_EQ(m_src + "/x.gif", e.at("argv2"));
            EXPECT_EQ("t", e.at("argv3"));
            EXPECT_EQ("image/gif", e.at("argv4"));
            EXPECT_EQ("4", e.at("argn"));
            break;
        }
    }
    EXPECT_TRUE(found);
}

// Without a working folder nothing is staged anywhere (not in the current folder): 342.
TEST_F(DocumentsTest, NoWorkingFolder)
{
    // A file where the folders should go: neither the settings' folder nor the
    // temporary folder can hold the working folder.
    const std::string blocker = m_root + "/blocker";
    WriteAll(blocker, "x");
    rechnova::test::ScopedEnv tmpDir("TMPDIR", blocker);
    rechnova::test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    StartManager(blocker);
    ASSERT_EQ("", m_workDir);

    WriteAll(m_src + "/report.pdf", Bytes(10, 1));
    const std::set<std::string> before = Tree(m_root);
    for (YesNoType isUrl : {enNo, enYes}) {
        const Answer a = Add(isUrl, W(m_src + "/report.pdf").c_str(), L"t", L"application/pdf");
        EXPECT_EQ(342 + 513, a.hr);
        EXPECT_EQ(VARIANT_FALSE, a.status);
        // The error names the folder that could not be made and why.
        EXPECT_EQ(L"Es konnte kein temporäres Arbeitsverzeichnis angelegt werden! Die Verarbeitung muss "
                  L"abgebrochen werden! [" + W(blocker) + L"/rechnova-" + std::to_wstring(::geteuid()) +
                      L": ein Teil des Pfades ist kein Ordner; nennen Sie einen bestehenden Ordner]",
                  a.abort);
    }
    EXPECT_EQ(0, m_request->documentList.GetSize());
    std::set<std::string> after = Tree(m_root);
    after.erase("data/Rechnova450.log.txt");
    std::set<std::string> expected = before;
    expected.erase("data/Rechnova450.log.txt");
    EXPECT_EQ(expected, after);
}

// Traversal attempts: whatever the source's path, the staged copy and its base64 file
// lie directly in the working folder, and nothing appears anywhere else.
TEST_F(DocumentsTest, TraversalStaysInWorkingFolder)
{
    StartManager();
    // "a\.." is a plain folder name here; the path leads to <src>/x/evil.pdf.
    fs::create_directories(m_src + "/a\\..");
    WriteAll(m_src + "/x/evil.pdf", Bytes(64, 11));
    // Relative to the current folder <root>/cwd/a/b: refused as every relative path.
    WriteAll(m_root + "/cwd/etc/passwd", Bytes(64, 12));
    const Answer relative = Add(enNo, L"../../etc/passwd", L"t", L"application/pdf");
    EXPECT_EQ(252 + 513, relative.hr);
    EXPECT_EQ(0, m_request->documentList.GetSize());

    const std::set<std::string> before = Tree(m_root);
    struct Case {
        std::wstring source;
        const char* staged;
    };
    const Case cases[] = {
        {W(m_src) + L"/a\\../../x/evil.pdf", "evil.pdf"},
    };
    std::set<std::string> staged;
    for (const Case& c : cases) {
        SCOPED_TRACE(rechnova::sys::ToUtf8(c.source));
        const Answer a = Add(enNo, c.source.c_str(), L"t", L"application/pdf");
        ASSERT_EQ(S_OK, a.hr) << a.abort.c_str();
        const DocumentRecord& d = m_request->documentList[m_request->documentList.GetSize() - 1];
        EXPECT_EQ(c.staged, U(d.bstrStagedName));
        EXPECT_EQ(m_workDir + c.staged, U(d.bstrFile));
        EXPECT_EQ(fs::path(m_workDir).parent_path(), fs::path(U(d.bstrBase64File)).parent_path());
        EXPECT_TRUE(PeerDecodesTo(U(d.bstrBase64File), rechnova::sys::ToUtf8(c.source)));
        staged.insert(fs::relative(U(d.bstrFile), m_root).string());
        staged.insert(fs::relative(U(d.bstrBase64File), m_root).string());
    }
    std::set<std::string> expected = before;
    expected.insert(staged.begin(), staged.end());
    std::set<std::string> after = Tree(m_root);
    after.erase("data/Rechnova450.log.txt");
    expected.erase("data/Rechnova450.log.txt");
    EXPECT_EQ(expected, after);
}

// A base64 file that cannot be written (here: beyond the process's file-size limit)
// leaves the document listed without one, with the trace in the session log, and no
// partial base64 file behind.
TEST_F(DocumentsTest, Base64FailureKeepsDocument)
{
    StartManager();
    const size_t limit = 65536;
    const std::string bytes = Bytes(60000, 13);  // fits the limit; its base64 text does not
    WriteAll(m_src + "/report.pdf", bytes);

    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lower = old;
    lower.rlim_cur = limit;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &lower));
    const Answer a = Add(enNo, W(m_src + "/report.pdf").c_str(), L"t", L"application/pdf");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(S_OK, a.hr) << a.abort.c_str();
    EXPECT_EQ(VARIANT_TRUE, a.status);
    ASSERT_EQ(1, m_request->documentList.GetSize());
    const DocumentRecord& d = m_request->documentList[0];
    EXPECT_EQ(m_workDir + "report.pdf", U(d.bstrFile));
    EXPECT_EQ(bytes, ReadFileText(U(d.bstrFile)));
    EXPECT_EQ(L"", d.bstrBase64File.str());
    EXPECT_EQ((std::set<std::string>{"report.pdf"}), Tree(m_workDir));
    EXPECT_NE(std::string::npos,
              Log().find("IRequest:AddDocument: Base64 coding of [" + m_workDir + "report.b64] failed with hReturn=[3]"));
}

// Names in the working folder that are links to missing files count as taken: the
// document gets the next free names, and nothing is written where the links point.
TEST_F(DocumentsTest, LinksAreNeverFollowed)
{
    StartManager();
    fs::create_directories(m_root + "/outside");
    ASSERT_EQ(0, symlink((m_root + "/outside/copy.pdf").c_str(), (m_workDir + "report.pdf").c_str()));
    ASSERT_EQ(0, symlink((m_root + "/outside/text.b64").c_str(), (m_workDir + "report.b64").c_str()));

    const DocumentRecord d = AddFile("report.pdf", Bytes(90, 14), L"application/pdf");
    EXPECT_EQ("report_1.pdf", U(d.bstrStagedName));
    EXPECT_EQ(m_workDir + "report_1.b64", U(d.bstrBase64File));
    EXPECT_TRUE(PeerDecodesTo(U(d.bstrBase64File), m_src + "/report.pdf"));
    EXPECT_TRUE(fs::is_empty(m_root + "/outside"));
}

}  // namespace

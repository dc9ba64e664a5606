// The renderer's output files: the modes they are created with and the PDF of page files
// that never replaces a file.
#include "reportengine.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

using namespace rechnova::reportview;

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.Ok());
        m_engine.SetErrorSink([this](int, const std::string& text) { m_errors.push_back(text); });
        const std::string form = m_dir + "/form.vps";
        rechnova::test::WriteFileText(form, "<form xmlns='urn:rechnova:reportform:1'><section/></form>");
        ASSERT_EQ(m_engine.OpenScript(form), 1);
        m_engine.BeginDocument();
        m_engine.TextAt(1000, 1000, "Seite");
        m_engine.EndDocument();
    }
    static int Mode(const std::string& file) {
        struct stat st {};
        return stat(file.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    }
    // The names in the folder besides the form.
    std::string Names() const {
        return rechnova::test::Shell("cd " + rechnova::test::ShellQuote(m_dir) + " && ls -1 | grep -av '^form.vps$'")
            .output;
    }

    rechnova::test::TempFolder m_folder{"rechnova-outputfile"};
    const std::string m_dir = m_folder.Path();
    ReportEngine m_engine;
    std::vector<std::string> m_errors;
};

// PDF, PNG and EMF files are the user's documents: 0666 less the umask. Page files, which
// hold the invoice between the steps of a print, stay 0600.
TEST_F(OutputFileTest, DocumentsTakeTheUmaskPageFilesStayPrivate) {
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
        SCOPED_TRACE(mask);
        const std::string tag = m_dir + "/m" + std::to_string(mask);
        const mode_t old = umask(mask);
        const bool written = m_engine.SaveDocumentAsPdf(tag + ".pdf", 1, 1) && m_engine.SavePageAsPng(tag + ".png", 1, 30) &&
                             m_engine.SavePageAsEmf(tag + ".emf", 1) && m_engine.SavePageFile(tag + ".page", 1) &&
                             m_engine.WritePdf(tag + "_pages.pdf", {tag + ".page"});
        umask(old);
        ASSERT_TRUE(written) << (m_errors.empty() ? "" : m_errors.back());
        for (const char* extension : {".pdf", ".png", ".emf", "_pages.pdf"})
            EXPECT_EQ(Mode(tag + extension), int(0666 & ~mask)) << extension;
        EXPECT_EQ(Mode(tag + ".page"), 0600);
    }
}

// WritePdf makes a new file only (the move onto the name does not replace): a file of that
// name stays as it is, and no temporary file is left beside it. SaveDocumentAsPdf replaces.
TEST_F(OutputFileTest, WritePdfNeverReplacesAFile) {
    ASSERT_TRUE(m_engine.SavePageFile(m_dir + "/1.page", 1));
    const std::string target = m_dir + "/out.pdf";
    rechnova::test::WriteFileText(target, "keep");
    EXPECT_FALSE(m_engine.WritePdf(target, {m_dir + "/1.page"}));
    ASSERT_FALSE(m_errors.empty());
    EXPECT_NE(m_errors.back().find("besteht bereits"), std::string::npos) << m_errors.back();
    EXPECT_EQ(rechnova::test::ReadFileText(target), "keep");
    EXPECT_EQ(Names(), "1.page\nout.pdf\n");
    // A link of that name counts as a file: it is not followed and not replaced.
    std::filesystem::create_symlink(m_dir + "/elsewhere.pdf", m_dir + "/link.pdf");
    EXPECT_FALSE(m_engine.WritePdf(m_dir + "/link.pdf", {m_dir + "/1.page"}));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/elsewhere.pdf"));
    ASSERT_TRUE(m_engine.SaveDocumentAsPdf(target, 1, 1));
    EXPECT_NE(rechnova::test::ReadFileText(target), "keep");
}

// An output name up to the longest a folder takes (255 bytes) is written by every writer under
// that very name: the temporary file beside it shortens its own name, on a character boundary,
// and leaves nothing behind.
TEST_F(OutputFileTest, NamesUpToTheLongestAreWrittenWhole) {
    const std::string umlaut = "\xC3\xA4";   // two bytes
    const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
    // The end of each name; ASCII letters before it fill the name to `length` bytes.
    const struct {
        size_t length;
        std::string tail;
    } cases[] = {
        {249, ""}, {255, ""}, {255, umlaut}, {254, emoji + umlaut}, {255, emoji + std::string(47, 'f')},
    };
    for (const auto& c : cases) {
        for (const char* extension : {".pdf", ".png", ".emf", ".page"}) {
            const std::string tail = c.tail + extension;
            const std::string name = std::string(c.length - tail.size(), 'n') + tail;
            ASSERT_LE(name.size(), 255u);
            SCOPED_TRACE(std::to_string(name.size()) + extension);
            const std::string file = m_dir + "/" + name;
            const std::string ext = extension;
            const bool written = ext == ".pdf"   ? m_engine.SaveDocumentAsPdf(file, 1, 1)
                                 : ext == ".png" ? m_engine.SavePageAsPng(file, 1, 30)
                                 : ext == ".emf" ? m_engine.SavePageAsEmf(file, 1)
                                                 : m_engine.SavePageFile(file, 1);
            EXPECT_TRUE(written) << (m_errors.empty() ? "" : m_errors.back());
            EXPECT_TRUE(std::filesystem::exists(file));
            EXPECT_EQ(Names(), name + "\n");
            std::filesystem::remove(file);
        }
    }
}

// An output path of up to the longest a call takes (4095 bytes) is written by every writer: the
// temporary file and the move onto the name are made in the file's folder through its
// descriptor, so no path the writer makes is longer than the caller's; nothing is left beside it.
TEST_F(OutputFileTest, PathsUpToTheLongestAreWritten) {
    // A folder whose path is 4000 bytes long, made of names of 200 bytes.
    std::string folder = m_dir;
    while (folder.size() + 201 <= 4000) folder += "/" + std::string(200, 'd');
    folder += "/" + std::string(4000 - folder.size() - 1, 'e');
    ASSERT_EQ(folder.size(), 4000u);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(m_engine.SavePageFile(m_dir + "/1.page", 1));
    for (const size_t length : {size_t(4089), size_t(4092), size_t(4095)}) {
        for (const char* extension : {".pdf", ".png", ".emf", ".page", "_new.pdf"}) {
            const std::string ext = extension;
            const std::string file = folder + "/" + std::string(length - folder.size() - 1 - ext.size(), 'n') + ext;
            ASSERT_EQ(file.size(), length);
            SCOPED_TRACE(std::to_string(length) + extension);
            m_errors.clear();
            const bool written = ext == ".pdf"       ? m_engine.SaveDocumentAsPdf(file, 1, 1)
                                 : ext == ".png"     ? m_engine.SavePageAsPng(file, 1, 30)
                                 : ext == ".emf"     ? m_engine.SavePageAsEmf(file, 1)
                                 : ext == ".page"    ? m_engine.SavePageFile(file, 1)
                                                     : m_engine.WritePdf(file, {m_dir + "/1.page"});
            EXPECT_TRUE(written) << (m_errors.empty() ? "" : m_errors.back());
            const std::string names =
                rechnova::test::Shell("cd " + rechnova::test::ShellQuote(folder) + " && ls -1A").output;
            EXPECT_EQ(names, file.substr(folder.size() + 1) + "\n");
            rechnova::test::Shell("cd " + rechnova::test::ShellQuote(folder) + " && rm -f -- *");
        }
    }
}

// A file that cannot be written is named in the text shortened in its middle: the reason at the
// end always stands, however long the path, whichever failure names it (a folder missing or too
// long, a file that exists in deep real folders).
TEST_F(OutputFileTest, AFailureKeepsItsReasonWhateverThePath) {
    // Real folders of long names, and a long name in them that exists.
    const std::string deep = m_dir + "/" + std::string(250, 'x') + "/" + std::string(120, 'y') + "\xC3\xA4" +
                             std::string(120, 'y');
    std::filesystem::create_directories(deep);
    const std::string taken = deep + "/" + std::string(240, 'z') + ".pdf";
    rechnova::test::WriteFileText(taken, "keep");
    ASSERT_TRUE(m_engine.SavePageFile(m_dir + "/1.page", 1));
    const struct {
        std::string file;
        bool newDocument;  // WritePdf (never replaces) or SaveDocumentAsPdf
        std::string start, reason, named;
    } cases[] = {
        {m_dir + "/" + std::string(100, 'x') + "\xC3\xA4" + std::string(100, 'y') + "/out.pdf", false, "die Datei ",
         "die Datei oder der Ordner besteht nicht; nennen Sie einen bestehenden Ordner", "out.pdf"},
        {m_dir + "/" + std::string(600, 'x') + "\xC3\xA4" + std::string(600, 'y') + "/out.pdf", false, "die Datei ",
         "der Pfad oder ein Name darin ist zu lang; w\xC3\xA4hlen Sie einen k\xC3\xBCrzeren", "\xE2\x80\xA6"},
        {m_dir + "/" + std::string(3000, 'x') + "\xC3\xA4" + std::string(3000, 'y') + "/out.pdf", false,
         "die Datei ", "der Pfad oder ein Name darin ist zu lang; w\xC3\xA4hlen Sie einen k\xC3\xBCrzeren",
         "\xE2\x80\xA6"},
        {taken, true, "die Datei ", " besteht bereits", "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) {
        m_errors.clear();
        EXPECT_FALSE(c.newDocument ? m_engine.WritePdf(c.file, {m_dir + "/1.page"})
                                   : m_engine.SaveDocumentAsPdf(c.file, 1, 1));
        ASSERT_FALSE(m_errors.empty());
        const std::string& text = m_errors.back();
        SCOPED_TRACE(text);
        EXPECT_LE(text.size(), 400u);
        EXPECT_EQ(text.size() - text.rfind(c.reason), c.reason.size());
        EXPECT_EQ(text.find(c.start + m_dir), 0u);
        EXPECT_NE(text.find(c.named), std::string::npos);
    }
    EXPECT_EQ(rechnova::test::ReadFileText(taken), "keep");
}

}  // namespace

// The command line: switches with their own arguments, the start mode, the
// print template of the batch run, and the program's exit codes.
#include "shell/batch.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>
#include <rechnova/textconv.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace rechnova::testprog {
namespace {

using rechnova::test::Shell;
using rechnova::test::ShellQuote;

class BatchTest : public rechnova::test::EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_program = Root() + "/program/";
        m_output = Root() + "/out/";
        ASSERT_EQ(rechnova::test::Shell("mkdir -p " + rechnova::test::ShellQuote(m_program) + " " +
                                        rechnova::test::ShellQuote(m_output))
                      .status,
                  0);
        rechnova::test::WriteFileText(m_program + "a.xml", "<?xml version=\"1.0\"?>");
        rechnova::test::WriteFileText(m_program + "f.vps", "form");
    }
    BatchOptions Parse(std::vector<std::string> args) {
        args.insert(args.begin(), "RechnovaTest");
        return ParseCommandLine(args, m_program, m_output);
    }
    std::string m_program, m_output;
};

TEST_F(BatchTest, TemplatesOfTheBatchRun) {
    struct Case {
        std::vector<std::string> args;
        std::string pdfTemplate;
    } cases[] = {
        {{"-xml450", "a.xml", "-tpl450", "Summary", "-rcp450", "4Patient", "-pdf450", "out.pdf"},
         "summary4patient(PDF_NOPRINT=" + m_output + "out.pdf;)"},
        {{"-xml450", "a.xml", "-tpl450", "Summary", "-rcp450", "4Patient", "-pdf450", "out.pdf", "-vps450", "f.vps"},
         "summary4patient(PDF_NOPRINT=" + m_output + "out.pdf;)=" + m_program + "f.vps"},
        {{"-xml450", "a.xml", "-rcp450", "4hc"}, ""},
        {{"-xml450", "a.xml", "-tpl450", "Detail"}, "detail"},
        {{"-xml450", "a.xml", "-pdf450", "/tmp/x y/-z.pdf"}, "(PDF_NOPRINT=/tmp/x y/-z.pdf;)"},
    };
    for (const Case& c : cases) {
        BatchOptions o = Parse(c.args);
        EXPECT_TRUE(o.errors.empty());
        EXPECT_EQ(Utf8FromWide(BuildBatchTemplate(o, true)), c.pdfTemplate) << c.args[3];
        EXPECT_EQ(ChooseStartMode(o), StartMode::Batch);
    }
    EXPECT_EQ(Parse({"-xml450", "a.xml", "-gen450", "1048576"}).generationAttributes, 1048576);
    EXPECT_EQ(Parse({"-gen450", "-12x"}).generationAttributes, -12);
    EXPECT_EQ(Parse({"-gen450", "abc"}).generationAttributes, 0);
}

TEST_F(BatchTest, StartModes) {
    struct Case {
        std::vector<std::string> args;
        StartMode mode;
    } cases[] = {
        {{}, StartMode::Dialog},
        {{"-gen450", "5"}, StartMode::Dialog},
        {{"-XML450", "a.xml"}, StartMode::Dialog},  // an unknown switch is ignored
        {{"-h"}, StartMode::Usage},
        // -h no longer swallows the switch after it.
        {{"-h", "-xml450", "a.xml"}, StartMode::Batch},
        {{"-xml450", "missing.xml"}, StartMode::XmlMissing},
        {{"-xml450", "missing.xml", "-pdf450", "b.pdf"}, StartMode::Error},
        {{"-pdf450", "b.pdf"}, StartMode::Error},
        {{"-out450"}, StartMode::Error},  // printing needs an XML file
        {{"-xml450", "a.xml", "-out450"}, StartMode::Batch},
        {{"-xml450"}, StartMode::Error},  // a switch without its value
        {{"-xml450", "a.xml", "-tpl450", "nonsense"}, StartMode::Batch},
        // A name that would change the print template.
        {{"-xml450", "a.xml", "-pdf450", "x;)=detail.pdf"}, StartMode::Error},
        {{"-xml450", "a.xml", "-vps450", "f(1).vps"}, StartMode::Error},
        // A comma separates output groups: the PDF would be named "a".
        {{"-xml450", "a.xml", "-pdf450", "a,b.pdf"}, StartMode::Error},
        {{"-xml450", "a.xml", "-vps450", "f,1.vps"}, StartMode::Error},
        // No PDF name at all.
        {{"-xml450", "a.xml", "-pdf450", ""}, StartMode::Error},
    };
    for (const Case& c : cases) {
        BatchOptions o = Parse(c.args);
        EXPECT_EQ(ChooseStartMode(o), c.mode) << (c.args.empty() ? "(none)" : c.args[0]);
    }
    BatchOptions dropped = Parse({"-xml450", "a.xml", "-tpl450", "nonsense", "-vps450", "none.vps"});
    EXPECT_EQ(dropped.templateKind, "");
    EXPECT_EQ(dropped.vpsFile, "");
    EXPECT_EQ(dropped.warnings.size(), 2u);
}

TEST_F(BatchTest, PdfIsKeptWhenTheCommandLineIsRead) {
    rechnova::test::WriteFileText(m_output + "b.pdf", "old");
    BatchOptions o = Parse({"-xml450", "missing.xml", "-pdf450", "b.pdf"});
    EXPECT_EQ(ChooseStartMode(o), StartMode::Error);
    EXPECT_EQ(rechnova::test::ReadFileText(m_output + "b.pdf"), "old");
}

// The program itself: exit codes and texts on stderr, without a display.
TEST_F(BatchTest, ProgramExitCodes) {
    const std::string program = rechnova::test::ShellQuote(RECHNOVA_BIN_DIR "/RechnovaTest");
    const std::string env = "cd " + rechnova::test::ShellQuote(m_output) + " && env -u DISPLAY -u WAYLAND_DISPLAY ";
    rechnova::test::ShellOutcome missing = rechnova::test::Shell(env + program + " -xml450 /no/such/file.xml");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.output.find("XML input file not found: /no/such/file.xml"), std::string::npos) << missing.output;
    rechnova::test::ShellOutcome usage = rechnova::test::Shell(env + program + " -h");
    EXPECT_EQ(usage.status, 0);
    EXPECT_NE(usage.output.find("-xml450 inputfile"), std::string::npos);
    rechnova::test::ShellOutcome nodialog = rechnova::test::Shell(env + program);
    EXPECT_NE(nodialog.status, 0);
    // No core registered in this test's registry: the run fails with a text.
    rechnova::test::ShellOutcome nocore =
        rechnova::test::Shell(env + program + " -xml450 " + rechnova::test::ShellQuote(m_program + "a.xml"));
    EXPECT_EQ(nocore.status, 1);
    EXPECT_NE(nocore.output.find("cannot be created"), std::string::npos) << nocore.output;
}

// The README's first example on the built tree, after the registration step
// of scripts/setup (scripts/register-build, which writes the same registry
// when it runs again): a sample file into a PDF with the patient summary;
// the PDF holds the patient's name.
TEST_F(BatchTest, SampleIntoPdf) {
    const std::string build = std::filesystem::path(RECHNOVA_BIN_DIR).parent_path().string();
    const std::string registerBuild = ShellQuote(RECHNOVA_SOURCE_DIR "/scripts/register-build") + " " + ShellQuote(build);
    rechnova::test::ShellOutcome registered = Shell(registerBuild);
    ASSERT_EQ(registered.status, 0) << registered.output;
    EXPECT_NE(registered.output.find("registered " + build + "/lib/libRechnova450.so"), std::string::npos)
        << registered.output;
    const std::string registry = rechnova::test::ReadFileText(RegistryFile());
    ASSERT_EQ(Shell(registerBuild).status, 0);
    EXPECT_EQ(rechnova::test::ReadFileText(RegistryFile()), registry);

    const std::string env = "cd " + ShellQuote(m_output) + " && env -u DISPLAY -u WAYLAND_DISPLAY ";
    rechnova::test::WriteFileText(m_output + "out.pdf", "an older file");
    rechnova::test::ShellOutcome run =
        Shell(env + ShellQuote(RECHNOVA_BIN_DIR "/RechnovaTest") + " -xml450 " +
              ShellQuote(RECHNOVA_SAMPLE_DIR "/elexis_440_tg_mvg_esr9.xml") + " -tpl450 Summary -rcp450 4Patient -pdf450 out.pdf");
    ASSERT_EQ(run.status, 0) << run.output;
    rechnova::test::ShellOutcome text = Shell("pdftotext " + ShellQuote(m_output + "out.pdf") + " -");
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.output.find("Spitzkiel"), std::string::npos) << text.output;

    // Names that cannot take the PDF: refused, and nothing is removed.
    rechnova::test::WriteFileText(m_program + "f,1.vps", "form");
    ASSERT_EQ(Shell("mkdir " + ShellQuote(m_output + "folder.pdf")).status, 0);
    const struct {
        const char* pdf;
        int status;
        const char* says;
    } refused[] = {
        {"''", 2, "-pdf450 needs a file name"},
        {"a,b.pdf", 2, "a PDF name must not hold , ( ) ; ="},
        {"folder.pdf", 1, "folder.pdf exists and is no regular file: it is not replaced"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.pdf);
        rechnova::test::ShellOutcome r = Shell(env + ShellQuote(RECHNOVA_BIN_DIR "/RechnovaTest") + " -xml450 " +
                                               ShellQuote(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml") +
                                               " -pdf450 " + c.pdf + " 2>&1");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_TRUE(std::filesystem::is_directory(m_output)) << "the output folder went";
        EXPECT_TRUE(std::filesystem::is_directory(m_output + "folder.pdf"));
        EXPECT_FALSE(std::filesystem::exists(m_output + "a"));
    }
}

}  // namespace
}  // namespace rechnova::testprog

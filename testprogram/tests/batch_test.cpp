// The command line: switches with their own arguments, the start mode, the
// print template of the batch run, and the program's exit codes.
#include "shell/batch.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>
#include <rechnova/textconv.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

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
        // The core takes absolute paths only: a relative one is taken below the current folder.
        {{"-xml450", "a.xml", "-pdf450", "sub/out.pdf"},
         "(PDF_NOPRINT=" + std::filesystem::current_path().string() + "/sub/out.pdf;)"},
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
        {{"-h"}, StartMode::Usage},
        {{"--help"}, StartMode::Usage},
        // -h no longer swallows the switch after it.
        {{"-h", "-xml450", "a.xml"}, StartMode::Batch},
        {{"-xml450", "missing.xml"}, StartMode::XmlMissing},
        {{"-xml450", "missing.xml", "-pdf450", "b.pdf"}, StartMode::Error},
        {{"-pdf450", "b.pdf"}, StartMode::Error},
        {{"-out450"}, StartMode::Error},  // printing needs an XML file
        {{"-xml450", "a.xml", "-out450"}, StartMode::Batch},
        {{"-xml450"}, StartMode::Error},  // a switch without its value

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
}

// A wrong command line is refused with its reason, whatever else it names.
TEST_F(BatchTest, WrongCommandLines) {
    const std::string kMarks = "a PDF name must not hold , ( ) ; = \\ @@@ ### &&& ~~~ and must be UTF-8 text";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"-tpl450", "bogus"}, "-tpl450 bogus: not one of Summary, FeeSummary, Detail, FeeDetail"},
        {{"-rcp450", "4nobody"}, "-rcp450 4nobody: not one of 4Debitor, 4Guarantor, 4Patient, 4HC"},
        {{"-vps450", "none.vps"}, "-vps450: form file not found: none.vps (looked for in the current folder and in the "
                                  "program folder " + m_program + ")"},
        {{"-vps450", "sub/none.vps"}, "-vps450: form file not found: sub/none.vps"},
        {{"-gen450", "abc"}, "-gen450 abc: not a whole number"},
        {{"-gen450", "12x"}, "-gen450 12x: not a whole number"},
        // Names that the print template would change: the PDF would be written under another name.
        {{"-pdf450", "x~~~y.pdf"}, "-pdf450 x~~~y.pdf: " + kMarks},
        {{"-pdf450", "a&&&b@@@c###.pdf"}, "-pdf450 a&&&b@@@c###.pdf: " + kMarks},
        {{"-pdf450", "/tmp/a\\"}, "-pdf450 /tmp/a\\: " + kMarks},
        {{"-pdf450", "caf\xe9.pdf"}, "-pdf450 caf\xe9.pdf: " + kMarks},
        {{"-vps450", "f~~~.vps"},
         "-vps450 f~~~.vps: a form name must not hold , ( ) ; = \\ @@@ ### &&& ~~~ and must be UTF-8 text"},
        // A bare name that leaves the output folder.
        {{"-pdf450", ".."}, "-pdf450 ..: names a folder, not a file"},
        {{"-pdf450", "."}, "-pdf450 .: names a folder, not a file"},
        // Print refuses a form file without a kind.
        {{"-vps450", "f.vps"}, "-vps450 needs -tpl450: a form file is used for a named kind"},
        {{"-XML450"}, "unknown switch -XML450"},
        {{"-help"}, "unknown switch -help"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-xml450", "a.xml", "-pdf450", "out.pdf"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        BatchOptions o = Parse(args);
        EXPECT_EQ(ChooseStartMode(o), StartMode::Error) << c.args[0];
        ASSERT_EQ(o.errors.size(), 1u) << c.args[0];
        EXPECT_EQ(o.errors[0], c.reason);
    }
    // A bare input name missing in the current folder is taken from the program folder, with a note.
    BatchOptions fallback = Parse({"-xml450", "a.xml"});
    EXPECT_EQ(fallback.xmlFile, m_program + "a.xml");
    ASSERT_EQ(fallback.warnings.size(), 1u);
    EXPECT_EQ(fallback.warnings[0],
              "-xml450 a.xml: not in the current folder, taken from the program folder: " + m_program + "a.xml");
    BatchOptions missing = Parse({"-xml450", "sub/none.xml", "-pdf450", "b.pdf"});
    EXPECT_EQ(ChooseStartMode(missing), StartMode::Error);
    EXPECT_EQ(missing.errors, std::vector<std::string>{"XML input file not found: sub/none.xml"});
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
    // A bare name is named as typed, with the folders it was looked for in.
    rechnova::test::ShellOutcome bare = rechnova::test::Shell(env + program + " -xml450 none.xml 2>&1");
    EXPECT_EQ(bare.status, 2);
    EXPECT_NE(bare.output.find("XML input file not found: none.xml (looked for in the current folder and in the "
                               "program folder " RECHNOVA_BIN_DIR "/)"),
              std::string::npos)
        << bare.output;
    for (const char* help : {" -h", " --help"}) {
        rechnova::test::ShellOutcome usage = rechnova::test::Shell(env + program + help);
        EXPECT_EQ(usage.status, 0);
        EXPECT_NE(usage.output.find("-xml450 inputfile"), std::string::npos) << help;
    }
    // A wrong command line: exit 2 with the reason and the usage on stderr,
    // nothing on stdout and no PDF, before a core is even looked for.
    const std::string xml = " -xml450 " + rechnova::test::ShellQuote(m_program + "a.xml") + " -pdf450 out.pdf";
    for (const char* wrong : {" -tpl450 bogus", " -rcp450 4nobody", " -vps450 none.vps", " -gen450 abc", " -nosuch"}) {
        rechnova::test::ShellOutcome r =
            rechnova::test::Shell("(" + env + program + xml + wrong + " >" + rechnova::test::ShellQuote(m_output + "std") +
                                  " 2>" + rechnova::test::ShellQuote(m_output + "err") + ")");
        EXPECT_EQ(r.status, 2) << wrong;
        EXPECT_EQ(rechnova::test::ReadFileText(m_output + "std"), "") << wrong;
        const std::string err = rechnova::test::ReadFileText(m_output + "err");
        EXPECT_NE(err.find("command line parameters:"), std::string::npos) << wrong << err;
        EXPECT_EQ(err.find("cannot be created"), std::string::npos) << wrong << err;
        EXPECT_FALSE(std::filesystem::exists(m_output + "out.pdf")) << wrong;
    }
    rechnova::test::ShellOutcome nodialog = rechnova::test::Shell(env + program);
    EXPECT_NE(nodialog.status, 0);
    // No core registered in this test's registry: the run fails with a text.
    rechnova::test::ShellOutcome nocore =
        rechnova::test::Shell(env + program + " -xml450 " + rechnova::test::ShellQuote(m_program + "a.xml"));
    EXPECT_EQ(nocore.status, 1);
    EXPECT_NE(nocore.output.find("cannot be created"), std::string::npos) << nocore.output;
}

// A core that cannot be created: the program prints what the creation said (the registry file and
// what in it was missing or unreadable, with what to do) in place of a guess.
TEST_F(BatchTest, FailedCreationSaysWhy) {
    const std::string program = rechnova::test::ShellQuote(RECHNOVA_BIN_DIR "/RechnovaTest");
    const std::string root = Root();
    const std::string clsid = "{5B0C7A41-2E4D-4F8A-9C11-3A6E5201B7AA}";
    const auto registryOf = [&](const std::string& core) {
        return "[Rechnova450.Rechnova\\CLSID]\n@=\"" + clsid + "\"\n[CLSID\\" + clsid + "\\InprocServer32]\n@=\"" +
               core + "\"\n";
    };
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
    rechnova::test::WriteFileText(root + "/empty", "");
    rechnova::test::WriteFileText(root + "/moved", registryOf(root + "/moved-prefix/lib/libRechnova450.so"));
    rechnova::test::WriteFileText(root + "/relative-core", registryOf("lib/libRechnova450.so"));
    const struct {
        const char* name;
        std::string registry;
        std::vector<std::string> says;
    } rows[] = {
        {"no registry file", root + "/none", {root + "/none", "does not exist", "regsvr"}},
        {"a FIFO", root + "/fifo", {root + "/fifo", "a FIFO, not a regular file"}},
        {"a relative path", "relative/registry", {"relative/registry", "absolute path"}},
        {"an empty file", root + "/empty", {root + "/empty", "Rechnova450.Rechnova\\CLSID", "regsvr"}},
        {"a moved core", root + "/moved", {root + "/moved-prefix/lib/libRechnova450.so"}},
        {"a relative core", root + "/relative-core", {root + "/relative-core", "lib/libRechnova450.so", "no absolute path"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const rechnova::test::ShellOutcome run = rechnova::test::Shell(
            "cd " + ShellQuote(m_output) + " && RECHNOVA_REGISTRY=" + ShellQuote(row.registry) + " " + program +
            " -xml450 " + ShellQuote(m_program + "a.xml") + " 2>&1");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("the 4.50 core cannot be created: "), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("registered with regsvr?"), std::string::npos) << run.output;
        for (const std::string& says : row.says) EXPECT_NE(run.output.find(says), std::string::npos) << run.output;
    }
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

    // No default printer (no scheduler answers): the run fails and says what to do.
    rechnova::test::ShellOutcome noPrinter =
        Shell(env + "CUPS_SERVER=" + ShellQuote(m_output + "no-scheduler.sock") + " " +
              ShellQuote(RECHNOVA_BIN_DIR "/RechnovaTest") + " -xml450 " +
              ShellQuote(RECHNOVA_SAMPLE_DIR "/elexis_440_tg_mvg_esr9.xml") + " -out450 2>&1");
    EXPECT_EQ(noPrinter.status, 1) << noPrinter.output;
    EXPECT_NE(noPrinter.output.find("there is no default printer"), std::string::npos) << noPrinter.output;
    EXPECT_NE(noPrinter.output.find("-pdf450 <file> writes a PDF instead"), std::string::npos) << noPrinter.output;

    // A file whose slip cannot be paid (its participant number has a wrong check digit): the
    // run says how to print without the slip, and so it prints.
    const std::string unpayable = ShellQuote(RECHNOVA_SAMPLE_DIR "/elexis_440_tg_kvg_tarmed_lab_drug.xml");
    rechnova::test::ShellOutcome slip =
        Shell(env + ShellQuote(RECHNOVA_BIN_DIR "/RechnovaTest") + " -xml450 " + unpayable + " -pdf450 slip.pdf 2>&1");
    EXPECT_EQ(slip.status, 1) << slip.output;
    EXPECT_NE(slip.output.find("Ohne Einzahlungsschein druckt das Generierungsattribut 1 (enExcludeESRInPrint)."),
              std::string::npos)
        << slip.output;
    EXPECT_NE(slip.output.find("-gen450 1 prints it without the slip"), std::string::npos) << slip.output;
    rechnova::test::ShellOutcome noSlip = Shell(env + ShellQuote(RECHNOVA_BIN_DIR "/RechnovaTest") + " -xml450 " +
                                                unpayable + " -gen450 1 -pdf450 slip.pdf 2>&1");
    EXPECT_EQ(noSlip.status, 0) << noSlip.output;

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

// Output paths at the longest a path may be: a PDF whose path ends at byte 4,089 to 4,095 is
// written by the batch run (nothing the core makes beside it needs a longer path), and a name
// longer than a folder takes, shallow or deep, fails the run with the system's reason in its
// message; the folder keeps only what the run wrote.
TEST_F(BatchTest, PdfPathsNearTheLimitPrintOrFailSayingWhy) {
    const std::string build = std::filesystem::path(RECHNOVA_BIN_DIR).parent_path().string();
    rechnova::test::ShellOutcome registered =
        Shell(ShellQuote(RECHNOVA_SOURCE_DIR "/scripts/register-build") + " " + ShellQuote(build));
    ASSERT_EQ(registered.status, 0) << registered.output;
    // A folder whose path is 4,000 bytes long.
    std::string deep = m_output + "deep";
    while (deep.size() + 1 + 200 + 2 < 4000) deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(4000 - deep.size() - 1, 'e');
    std::filesystem::create_directories(deep);
    const std::string tooLong = std::string(252, 'n') + ".pdf";  // 256 bytes
    const struct {
        const char* what;
        std::string folder, name;
        bool printed;
    } rows[] = {
        {"4,089 bytes", deep, std::string(4089 - 4001 - 4, 'p') + ".pdf", true},
        {"4,092 bytes", deep, std::string(4092 - 4001 - 4, 'p') + ".pdf", true},
        {"4,095 bytes", deep, std::string(4095 - 4001 - 4, 'p') + ".pdf", true},
        {"a name of 256 bytes, deep", deep, tooLong, false},
        {"a name of 256 bytes", m_output + "shallow", tooLong, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::create_directories(row.folder);
        const std::string pdf = row.folder + "/" + row.name;
        const rechnova::test::ShellOutcome run =
            Shell("cd " + ShellQuote(m_output) + " && env -u DISPLAY -u WAYLAND_DISPLAY " +
                  ShellQuote(RECHNOVA_BIN_DIR "/RechnovaTest") + " -xml450 " +
                  ShellQuote(RECHNOVA_SAMPLE_DIR "/elexis_440_tg_mvg_esr9.xml") + " -pdf450 " + ShellQuote(pdf) +
                  " 2>&1");
        std::string listed;
        for (const auto& entry : std::filesystem::directory_iterator(row.folder))
            if (!entry.is_directory()) listed += entry.path().filename().string() + "\n";
        if (row.printed) {
            EXPECT_EQ(pdf.size(), 4089 + size_t(&row - rows) * 3);
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(listed, row.name + "\n");
            std::filesystem::remove(pdf);
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_EQ(listed, "");
        EXPECT_NE(run.output.find("der Pfad oder ein Name darin ist zu lang"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("RechnovaTest: printing into "), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace rechnova::testprog

// The main dialog's model without a window: lists, controls, opened files
// and the runs on the built core.
#include "shell/testdialog.h"

#include "shell/dialogchoices.h"

#include "../../core/tests/coretest.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/comutil.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>
#include <rechnova/textconv.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <regex>

#include <unistd.h>

namespace rechnova::testprog {
namespace {

using rechnova::test::Shell;
using rechnova::test::ShellQuote;

// A window that records what the model shows and answers file choosers from a queue.
class RecordingUi : public DialogUi {
public:
    void MessageBox(const std::wstring& text, const std::wstring& caption) override {
        boxes.push_back(text);
        captions.push_back(caption);
    }
    void Beep() override { ++beeps; }
    std::optional<std::string> ChooseFile(const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                                          const std::string&) override {
        if (files.empty()) return std::nullopt;
        std::optional<std::string> next = files.front();
        files.pop_front();
        return next;
    }
    std::vector<std::wstring> boxes, captions;
    std::deque<std::optional<std::string>> files;
    int beeps = 0;
};

class TestDialogTest : public rechnova::test::EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_env.emplace("RECHNOVA_NO_OPEN", "1");
    }
    static bool Register(const std::string& library) {
        return Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(library)).status == 0;
    }
    static std::string Server() { return RECHNOVA_BIN_DIR "/oopProxyRechnova450"; }
    static bool ServerBuilt() { return ::access(Server().c_str(), X_OK) == 0; }
    // The core, the renderer, the validators and the out-of-process server when it is built.
    static bool RegisterAll() {
        if (!Register(RECHNOVA_LIB_DIR "/libRechnova450.so")) return false;
        if (!Register(RECHNOVA_LIB_DIR "/libReportView.so")) return false;
        if (ServerBuilt() && Shell(ShellQuote(Server()) + " /RegServer").status != 0) return false;
        // The build's out-of-process server: the installation check wants it registered.
        if (Shell(ShellQuote(RECHNOVA_BIN_DIR "/oopProxyRechnova450") + " /RegServer").status != 0) return false;
        for (const char* name : {"ambulantChecker", "assayChecker", "pharmaChecker", "deviceChecker", "therapyChecker",
                                 "caseGroupChecker", "otherChecker"})
            if (!Register(std::string(RECHNOVA_LIB_DIR "/lib") + name + ".so")) return false;
        return true;
    }
    static int IndexOf(const std::vector<std::wstring>& entries, const std::wstring& entry) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i] == entry) return int(i);
        return -1;
    }
    std::optional<rechnova::test::ScopedEnv> m_env;
};

TEST_F(TestDialogTest, WithoutACoreOnlyRunTestAndQuitWork) {
    RecordingUi ui;
    TestDialogModel model(ui);
    model.Initialize();
    EXPECT_TRUE(model.BackendCodes().empty());
    EXPECT_EQ(model.GetSelectedBackend(), 0);
    EXPECT_TRUE(model.VersionHandlingEntries().empty());
    EXPECT_TRUE(model.DataEntries().empty());
    EXPECT_FALSE(model.Controls().workingEnabled);
    EXPECT_FALSE(model.Controls().pdfShown);
    EXPECT_EQ(model.StatusText(), L"not yet tested");
    model.SetOutputFolder(Root() + "/");
    model.OnXml();
    model.OnPrintPdf();
    EXPECT_TRUE(ui.boxes.empty());
    // Nothing to check without a core: no pass.
    model.OnRunTest();
    EXPECT_EQ(model.StatusText(), L"Status NOK - [dumpConfig.ini]");
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.captions[0], L"check installation/configuration");
    EXPECT_NE(ui.boxes[0].find(L"No core is registered"), std::wstring::npos) << Utf8FromWide(ui.boxes[0]);
}

TEST_F(TestDialogTest, ListsOpenedFilesAndXmlRuns) {
    ASSERT_TRUE(RegisterAll());
    RecordingUi ui;
    TestDialogModel model(ui);
    model.SetOutputFolder(Root() + "/");
    model.Initialize();
    // The core in process, and the built out-of-process server, registered as well.
    ASSERT_EQ(model.BackendCodes(), (std::vector<int32_t>{450, -450}));
    EXPECT_EQ(model.BackendLabels()[0], L"         rechnova450 COM Dll");
    EXPECT_TRUE(model.Controls().workingEnabled);
    EXPECT_TRUE(model.Controls().pdfShown);
    const auto& data = model.DataEntries();
    ASSERT_EQ(data.size(), 9u);
    EXPECT_EQ(data[0], L"G450: Test 01 - Physician ESR");
    EXPECT_EQ(data[6], L"G450: Test 07 - VVG/Tariff 590");
    EXPECT_EQ(data[7], L"");
    EXPECT_EQ(data[8], L"open XML file...");
    EXPECT_EQ(model.DataIndex(), 0);

    // The installation check of the build tree, with its report in the output folder.
    model.OnRunTest();
    EXPECT_EQ(model.StatusText(), L"Status OK - [dumpConfig.ini]") << Utf8FromWide(ui.boxes.back());
    EXPECT_NE(rechnova::test::ReadFileText(Root() + "/dumpConfig.ini").find("libRechnova450.so[exist  OK"),
              std::string::npos);
    ui.boxes.clear();

    // The separator snaps to the entry above it.
    model.OnSelchangeData(7);
    EXPECT_EQ(model.DataIndex(), 6);

    // XML of a sample invoice: the core's file, valid.
    model.OnSelchangeData(IndexOf(data, L"G450: Test 03 - Hospital QR"));
    model.OnXml();
    ASSERT_EQ(model.OpenedOutputs().size(), 1u) << (ui.boxes.empty() ? "" : Utf8FromWide(ui.boxes[0]));
    EXPECT_TRUE(rechnova::test::SchemaPeer(model.OpenedOutputs()[0], 450).valid);

    // Forced downgrade of a QR invoice: the core's refusal is shown.
    model.SelectVersionHandling(1);
    EXPECT_EQ(model.GetGenerationAttribute(), 1048576);
    model.OnXml();
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_NE(ui.boxes[0].find(L"Downgrade"), std::wstring::npos) << Utf8FromWide(ui.boxes[0]);
    model.SelectVersionHandling(0);

    // Opening files: accepted ones are listed and chosen; a cancelled chooser
    // leaves "open XML file..." chosen; a refused one selects the first entry.
    // The 4.50 sample pays a QR reference into an ordinary IBAN: it opens, and
    // its XML is refused as its print is; its QR-IBAN twin is written.
    const std::string payable = Root() + "/payable_450_qr.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", payable);
    ui.files = {std::string(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml"), payable, std::nullopt,
                std::string(Root() + "/none.xml"),
                std::string(RECHNOVA_SAMPLE_DIR "/elexis_440_tg_kvg_tarmed_lab_drug.xml")};
    model.OnSelchangeData(8);
    EXPECT_EQ(model.DataEntries().back(), L"G450: File 01 - elexis_450_tg_mvg_qr.xml");
    EXPECT_EQ(model.DataIndex(), int(model.DataEntries().size()) - 1);
    EXPECT_EQ(model.GetSelectedXmlFile(), RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml");
    model.OnXml();
    ASSERT_EQ(model.OpenedOutputs().size(), 1u);
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_NE(ui.boxes[1].find(L"keine QR-IBAN"), std::wstring::npos) << Utf8FromWide(ui.boxes[1]);
    model.OnSelchangeData(8);
    EXPECT_EQ(model.DataEntries().back(), L"G450: File 02 - payable_450_qr.xml");
    model.OnXml();
    ASSERT_EQ(model.OpenedOutputs().size(), 2u) << (ui.boxes.size() > 2 ? Utf8FromWide(ui.boxes.back()) : "");
    EXPECT_TRUE(rechnova::test::SchemaPeer(model.OpenedOutputs()[1], 450).valid);

    model.OnSelchangeData(8);
    EXPECT_EQ(model.DataIndex(), 8);
    size_t boxes = ui.boxes.size();
    model.OnSelchangeData(8);
    EXPECT_EQ(ui.beeps, 1);
    ASSERT_EQ(ui.boxes.size(), boxes + 1);
    EXPECT_EQ(ui.boxes.back(), L"can not decode version from [" + WideFromUtf8(Root()) + L"/none.xml]");
    EXPECT_EQ(model.DataIndex(), 0);
    model.OnSelchangeData(8);
    EXPECT_EQ(model.DataEntries().back(), L"G440: File 03 - elexis_440_tg_kvg_tarmed_lab_drug.xml");
}

// In RechnovaTest, as in process, out of process and over REST (each road's own test takes the
// same rows): a UTF-16 file opens, loads and is written by "XML" as its UTF-8 twin, a UTF-32 one
// opens and its refusal shows the other roads' text, a storno follow-up flag stated false is
// written as loaded, and the session log names a value not written and a prepaid amount with a
// part of a cent as stated.
TEST_F(TestDialogTest, TheFilesEveryRoadLoadsAnswerInTheDialogAsOnEveryRoad) {
    ASSERT_TRUE(RegisterAll());
    RecordingUi ui;
    TestDialogModel model(ui);
    model.SetOutputFolder(Root() + "/");
    model.Initialize();
    const int open = IndexOf(model.DataEntries(), L"open XML file...");
    ASSERT_GE(open, 0);
    int n = 0;
    // The file opened in the dialog and written by "XML": the written file, or the box's text.
    const auto loadAndWrite = [&](const std::string& bytes) {
        rechnova::test::LoadRoadAnswer answer;
        answer.codeShown = false;
        const std::string file = Root() + "/road" + std::to_string(++n) + ".xml";
        rechnova::test::WriteFileText(file, bytes);
        ui.files = {file};
        const size_t boxes = ui.boxes.size();
        model.OnSelchangeData(open);
        EXPECT_EQ(ui.boxes.size(), boxes) << Utf8FromWide(ui.boxes.back());
        EXPECT_EQ(model.GetSelectedXmlFile(), file);
        const size_t outputs = model.OpenedOutputs().size();
        const size_t logBefore = rechnova::test::ReadFileText(SessionLogFile()).size();
        model.OnXml();
        answer.log = rechnova::test::ReadFileText(SessionLogFile()).substr(logBefore);
        if (model.OpenedOutputs().size() > outputs) {
            // The dialog's validators stand in the depends_on list with an id of their own at each
            // write: the file is judged without it.
            answer.writtenFile = Root() + "/written" + std::to_string(n) + ".xml";
            rechnova::test::WriteFileText(
                answer.writtenFile,
                std::regex_replace(rechnova::test::ReadFileText(model.OpenedOutputs().back()),
                                   std::regex("(<invoice:depends_on [^>]*) id=\"[0-9]*\""), "$1"));
        } else if (ui.boxes.size() > boxes) {
            answer.abort = Utf8FromWide(ui.boxes.back());
        }
        return answer;
    };
    const rechnova::test::LoadRoadAnswer twin = loadAndWrite(rechnova::test::LoadRoadTwin(RECHNOVA_SAMPLE_DIR));
    ASSERT_FALSE(twin.writtenFile.empty()) << twin.abort;
    const std::string twinWritten = rechnova::test::ReadFileText(twin.writtenFile);
    for (const rechnova::test::LoadRoadFile& row : rechnova::test::LoadRoadFiles(RECHNOVA_SAMPLE_DIR)) {
        const rechnova::test::LoadRoadAnswer answer = loadAndWrite(row.bytes);
        EXPECT_EQ(answer.writtenFile.empty(), row.refusal != 0) << row.name << ": " << answer.abort;
        rechnova::test::ExpectLoadRoadAnswer(row, answer, twinWritten);
    }
}

// "PDF" on the hospital sample writes G450_03.pdf into the output folder and
// hands it to the opener, in process and through the out-of-process server.
TEST_F(TestDialogTest, PdfOfTheHospitalSampleOnEachRoad) {
    ASSERT_TRUE(RegisterAll());
    RecordingUi ui;
    TestDialogModel model(ui);
    model.SetOutputFolder(Root() + "/");
    model.Initialize();
    for (int index = 0; index < int(model.BackendCodes().size()); ++index) {
        SCOPED_TRACE("backend " + std::to_string(model.BackendCodes()[index]));
        model.OnSelchangeBackend(index);
        model.OnSelchangeData(IndexOf(model.DataEntries(), L"G450: Test 03 - Hospital QR"));
        rechnova::test::WriteFileText(Root() + "/G450_03.pdf", "an older file");
        size_t opened = model.OpenedOutputs().size();
        model.OnPrintPdf();
        ASSERT_EQ(model.OpenedOutputs().size(), opened + 1) << (ui.boxes.empty() ? "" : Utf8FromWide(ui.boxes.back()));
        EXPECT_EQ(model.OpenedOutputs().back(), Root() + "/G450_03.pdf");
        rechnova::test::ShellOutcome text = Shell("pdftotext " + ShellQuote(Root() + "/G450_03.pdf") + " -");
        EXPECT_NE(text.output.find("Spital im Park"), std::string::npos) << text.output.substr(0, 300);
    }
    EXPECT_TRUE(ui.boxes.empty()) << Utf8FromWide(ui.boxes.front());
}

// The PDF button never writes elsewhere than the PDF's name says: an opened
// file whose name holds a comma (an output group separator in the print
// template) is refused, and a folder standing where the PDF goes stays.
TEST_F(TestDialogTest, PdfNamesThatCannotBeWrittenAreRefused) {
    ASSERT_TRUE(RegisterAll());
    RecordingUi ui;
    TestDialogModel model(ui);
    model.SetOutputFolder(Root() + "/");
    model.Initialize();

    ASSERT_EQ(Shell("mkdir " + ShellQuote(Root() + "/G450_03.pdf")).status, 0);
    model.OnSelchangeData(IndexOf(model.DataEntries(), L"G450: Test 03 - Hospital QR"));
    model.OnPrintPdf();
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0], WideFromUtf8(Root()) + L"/G450_03.pdf exists and is no regular file: it is not replaced");
    EXPECT_TRUE(std::filesystem::is_directory(Root() + "/G450_03.pdf"));
    EXPECT_TRUE(model.OpenedOutputs().empty());

    const std::string comma = Root() + "/x,y.xml";
    ASSERT_EQ(Shell("cp " + ShellQuote(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml") + " " + ShellQuote(comma)).status,
              0);
    ui.files = {comma};
    model.OnSelchangeData(IndexOf(model.DataEntries(), L"open XML file..."));
    ASSERT_EQ(model.GetSelectedXmlFile(), comma);
    model.OnPrintPdf();
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_NE(ui.boxes[1].find(L"must not hold , ( ) ; ="), std::wstring::npos) << Utf8FromWide(ui.boxes[1]);
    EXPECT_FALSE(std::filesystem::exists(Root() + "/x"));
    EXPECT_FALSE(std::filesystem::exists(comma + ".pdf"));
    EXPECT_TRUE(model.OpenedOutputs().empty());
}

// The core choice with the older cores' stand-in registered: a change of
// version refills the version handling and test data; 4.10 hides the version
// handling and the PDF button; choosing the current entry changes nothing.
TEST_F(TestDialogTest, CoreChoiceAcrossVersions) {
    ASSERT_TRUE(Register(RECHNOVA_LIB_DIR "/libRechnova450.so"));
    ASSERT_TRUE(Register(RECHNOVA_LIB_DIR "/libOlderCores.so"));
    RecordingUi ui;
    TestDialogModel model(ui);
    model.Initialize();
    const std::vector<int32_t>& codes = model.BackendCodes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], 450);
    EXPECT_TRUE(model.Manager(450));
    int at440 = int(std::find(codes.begin(), codes.end(), 440) - codes.begin());
    int at410 = int(std::find(codes.begin(), codes.end(), 410) - codes.begin());
    ASSERT_LT(at440, int(codes.size()));
    ASSERT_LT(at410, int(codes.size()));

    model.OnSelchangeBackend(at440);
    EXPECT_FALSE(model.Manager(450));  // the old manager goes before the new one comes
    EXPECT_TRUE(model.Manager(440));
    EXPECT_EQ(model.VersionHandlingEntries(),
              (std::vector<std::wstring>{L"standard behavior V440", L"force downgrade to V430",
                                         L"force downgrade to V410/V400"}));
    EXPECT_EQ(model.DataEntries()[0], L"G440: Test 01 - Physician");
    model.SelectVersionHandling(2);
    EXPECT_EQ(model.GetGenerationAttribute(), -234567890);
    model.OnSelchangeBackend(at440);
    EXPECT_EQ(model.VersionHandlingIndex(), 2);  // the current entry again: nothing changes

    model.OnSelchangeBackend(at410);
    EXPECT_FALSE(model.Controls().versionHandlingShown);
    EXPECT_FALSE(model.Controls().pdfShown);
    EXPECT_TRUE(model.Controls().workingEnabled);
    EXPECT_EQ(model.DataEntries()[0], L"G410: Test 01 - dentist");
    EXPECT_TRUE(ui.boxes.empty());
}

// Print setup and adjust hand the chosen form to the core as it was chosen
// (its name holds capitals: the core finds the file and refuses only for
// want of a display here), and show the core's refusal; without a chosen form
// nothing happens. The preview of a sample likewise shows the core's answer.
TEST_F(TestDialogTest, PrintSetupAdjustAndPreviewShowTheCoreAnswer) {
    ASSERT_TRUE(RegisterAll());
    std::string forms = Root() + "/Forms/";
    ASSERT_EQ(Shell("mkdir -p " + ShellQuote(forms)).status, 0);
    rechnova::test::WriteFileText(forms + "Form450_R_Summary_dt.vps", "not a form");
    RecordingUi ui;
    TestDialogModel model(ui);
    model.SetOutputFolder(Root() + "/");
    model.Initialize();
    model.OnPrintSetup();
    model.OnPrintAdjust();
    EXPECT_TRUE(ui.boxes.empty());

    ui.files = {forms + "Form450_R_Summary_dt.vps"};
    model.OnBrowseTemplateFolder();
    EXPECT_EQ(model.TemplateFolder(), forms);
    ASSERT_EQ(model.TemplateEntries(), (std::vector<std::wstring>{L"", L"Form450_R_Summary_dt.vps"}));
    model.SelectTemplate(1);
    EXPECT_EQ(model.BuildTemplateName(450, true), L"Summary=" + WideFromUtf8(forms) + L"Form450_R_Summary_dt.vps");
    model.OnPrintSetup();
    ASSERT_EQ(ui.boxes.size(), 1u);
    model.OnPrintAdjust();
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_NE(ui.boxes[0].find(L"'PrintSetup' braucht eine Anzeige"), std::wstring::npos) << Utf8FromWide(ui.boxes[0]);
    EXPECT_NE(ui.boxes[1].find(L"'PrintAdjust' braucht eine Anzeige"), std::wstring::npos) << Utf8FromWide(ui.boxes[1]);

    model.SelectTemplate(0);
    model.OnPrintPreview();
    EXPECT_EQ(ui.boxes.size(), 3u);
}

// What the exception module shows through the dialog: only the lines of the
// failure at hand, not every line since the start.
TEST_F(TestDialogTest, ExceptionBoxesShowTheCurrentFailureOnly) {
    RecordingUi ui;
    RouteExceptionBoxes(&ui);
    ResetExceptionMessages();
    LogException(com_error(E_FAIL), "stamp", "RechnovaTestDlg", 10, false);
    LogException(com_error(E_POINTER), "stamp", "RechnovaTestDlg", 20, false);
    RouteExceptionBoxes(nullptr);
    ResetExceptionMessages();
    ASSERT_EQ(ui.boxes.size(), 2u);
    EXPECT_NE(ui.boxes[0].find(L"Line: #10"), std::wstring::npos);
    EXPECT_NE(ui.boxes[1].find(L"Line: #20"), std::wstring::npos);
    EXPECT_EQ(ui.boxes[1].find(L"Line: #10"), std::wstring::npos);
}

}  // namespace
}  // namespace rechnova::testprog

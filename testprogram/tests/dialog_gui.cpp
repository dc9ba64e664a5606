// The main window under a virtual display (run through xvfb-run): it opens
// with its four groups, a screenshot of it is written for review, and a
// scripted run of "G450: Test 03 - Hospital QR" with "PDF" writes G450_03.pdf,
// whose QR symbol zbarimg reads.
#include "gui/maindialog.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>
#include <rechnova/textconv.h>

#include <gtest/gtest.h>

namespace rechnova::testprog {
namespace {

using rechnova::test::Shell;
using rechnova::test::ShellQuote;

// Builds the real main dialog on the current display, checks what it shows at the start, then
// drives one print run through it and inspects the resulting PDF with command line tools. The
// fixture first sets the environment and registers the libraries; the test body then hands over to
// Check, which does all the work. Pump stands between the steps because widgets are drawn and
// signals handled only while the main loop turns.
void Pump() {
    // Handling one event may queue others, so the queue is drained repeatedly. The iteration does
    // not block and the rounds do not sleep: with nothing pending all 50 end at once, and work
    // that falls due later is not waited for.
    for (int i = 0; i < 50; ++i)
        while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// The labels of the frames inside the window.
void FrameLabels(Gtk::Widget& widget, std::vector<std::string>* labels) {
    if (auto* frame = dynamic_cast<Gtk::Frame*>(&widget)) labels->push_back(frame->get_label());
    // No else branch: a frame is itself a container, so frames nested in it are found too, and
    // come after it in the list.
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget))
        for (Gtk::Widget* child : container->get_children()) FrameLabels(*child, labels);
}

class DialogGuiTest : public rechnova::test::EnvironmentTest {
protected:
    void SetUp() override {
        EnvironmentTest::SetUp();
        m_noOpen.emplace("RECHNOVA_NO_OPEN", "1");
        m_output.emplace("RECHNOVA_TEST_OUTPUT", Root() + "/out");
        // A fatal failure in SetUp makes gtest skip the test body, so Check never starts without
        // the output folder or with a library that did not register.
        ASSERT_EQ(Shell("mkdir -p " + ShellQuote(Root() + "/out")).status, 0);
        for (const char* library : {"Rechnova450", "ReportView", "ambulantChecker", "assayChecker", "pharmaChecker", "deviceChecker",
                                    "therapyChecker", "caseGroupChecker", "otherChecker"})
            ASSERT_EQ(Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " +
                            ShellQuote(std::string(RECHNOVA_LIB_DIR "/lib") + library + ".so"))
                          .status,
                      0);
    }
    void Check();
    // Optional because the values are set only in SetUp, one of them from Root(); the objects then
    // live as long as the fixture.
    std::optional<rechnova::test::ScopedEnv> m_noOpen, m_output;
};

TEST_F(DialogGuiTest, OpensWithItsGroupsAndWritesTheSamplePdf) {
    try {
        // Glib::Error is no std::exception in the glibmm that belongs to Gtk::Main, so gtest alone
        // would report an unknown exception without its text.
        Check();
    } catch (const Glib::Error& e) {
        FAIL() << e.what();
    }
}

void DialogGuiTest::Check() {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
    auto app = Gtk::Application::create("ch.rechnova.RechnovaTest.check", Gio::APPLICATION_NON_UNIQUE);
    // Registering runs the application's startup, which initialises GTK; the dialog's widgets may
    // be created only after it.
    ASSERT_TRUE(app->register_application());
    gui::MainDialog dialog;
    std::vector<std::wstring> messages;
    dialog.CollectMessages(&messages);
    Pump();

    std::vector<std::string> labels;
    FrameLabels(dialog, &labels);
    // Compared exactly and in order, so the double blank in the second label counts.
    EXPECT_EQ(labels, (std::vector<std::string>{"Installation & Configuration Test", "COM and/or  ATL usage",
                                                 "Data section", "Print config section"}));
    EXPECT_EQ(dialog.StatusEntry().get_text(), "not yet tested");
    EXPECT_EQ(dialog.BackendCombo().get_active_text(), "         rechnova450 COM Dll");
    EXPECT_EQ(dialog.DataCombo().get_active_text(), "G450: Test 01 - Physician ESR");
    EXPECT_TRUE(dialog.PdfButton().get_visible());

    // The screenshot for review.
    auto window = dialog.get_window();
    // A widget has no window until it is realized, and the size and pixels of the picture come
    // from that window.
    ASSERT_TRUE(window);
    auto shot = Gdk::Pixbuf::create(window, 0, 0, window->get_width(), window->get_height());
    ASSERT_TRUE(shot);
    std::string png = Root() + "/out/maindialog.png";
    shot->save(png, "png");
    if (const char* keep = std::getenv("RECHNOVA_SCREENSHOT")) shot->save(keep, "png");
    EXPECT_GT(shot->get_width(), 400);

    // The scripted run: choose the hospital sample and press "PDF".
    dialog.DataCombo().set_active(2);
    Pump();
    // Index 2 is the third entry. Checking its text makes a reordered list fail here and not later
    // as a missing G450_03.pdf.
    ASSERT_EQ(dialog.DataCombo().get_active_text(), "G450: Test 03 - Hospital QR");
    dialog.PdfButton().clicked();
    Pump();
    std::string pdf = Root() + "/out/G450_03.pdf";
    // An empty file counts as not printed; the last collected message then explains the failure.
    bool printed = rechnova::test::ReadFileText(pdf).size() > 0;
    ASSERT_TRUE(printed) << (messages.empty() ? std::string("no message") : Utf8FromWide(messages.back()));
    ASSERT_EQ(dialog.Model().OpenedOutputs().back(), pdf);
    if (const char* keep = std::getenv("RECHNOVA_KEEP_PDF")) Shell("cp " + ShellQuote(pdf) + " " + ShellQuote(keep));
    rechnova::test::ShellOutcome text = Shell("pdftotext " + ShellQuote(pdf) + " -");
    EXPECT_NE(text.output.find("Muster"), std::string::npos);
    // The pages are rendered at 300 dpi to files starting with "page". The pattern page*.png stays
    // outside the quoting so that the shell expands it, and && keeps zbarimg from running when the
    // rendering failed.
    rechnova::test::ShellOutcome qr =
        Shell("pdftoppm -r 300 -png " + ShellQuote(pdf) + " " + ShellQuote(Root() + "/out/page") + " && zbarimg -q " +
              ShellQuote(Root() + "/out/") + "page*.png");
    EXPECT_NE(qr.output.find("CH3330762048215739061"), std::string::npos) << qr.output;
    EXPECT_NE(qr.output.find("210000000003139471430009017"), std::string::npos) << qr.output;
}

}  // namespace
}  // namespace rechnova::testprog

// Printing through CUPS: a scheduler of the test's own with spooling queues.
// A document printed with a profile that asks for two copies, long-edge
// duplex and A4 reaches its queue with those job attributes; the spooled PDF
// holds the document's text (pdftotext); the default destination is used
// when the profile names no printer and is never changed; a queue that
// refuses jobs gives the scheduler's text and the print-cancelled code.
#include "coretest.h"
#include "cupsscheduler.h"

#include "print/printprofile.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/servicetable.h>

#include <regex>

namespace {

using rechnova::test::Arg;
using rechnova::test::ComPtr;
using rechnova::test::CoreTest;
using rechnova::test::CupsScheduler;
using rechnova::test::ReadFileText;
using rechnova::test::RegisterRenderer;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::TableFiller;
using rechnova::test::WriteFileText;

using rechnova::test::W;

class PrintCupsTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        std::string why;
        if (!m_cups.Start(&why)) GTEST_SKIP() << "no CUPS scheduler for the print tests: " << why;
        cupsSetServer(m_cups.Server().c_str());
        ASSERT_TRUE(RegisterRenderer());
        std::string output;
        for (const char* queue : {"Rechnova_Office", "Rechnova_Desk"})
            ASSERT_TRUE(m_cups.AddQueue(queue, &output)) << output;
        ASSERT_TRUE(m_cups.SetDefault("Rechnova_Desk"));
        m_form = Root() + "/servicetable.vps";
        WriteFileText(m_form, ReadFileText(RECHNOVA_TEST_DATA "/print/servicetable.vps"));
        m_profile = Root() + "/servicetable.vpd";
    }
    void TearDown() override {
        cupsSetServer(nullptr);
        m_cups.Stop();
        CoreTest::TearDown();
    }
    // Prints the form's document; the job id from the trace line of the print (0: none).
    int PrintJob(TableFiller* filler, bool* ok) {
        EXPECT_TRUE(filler->LoadDocument(W(m_form), false, 0, L"", L"", L"", L"1700000000", L"cups"));
        *ok = filler->MSPrint(-1, -1, 1);
        std::smatch match;
        static const std::regex kLine(R"(print: status\[(\d+)\])");
        return std::regex_search(filler->m_trace, match, kLine) ? std::stoi(match[1]) : 0;
    }

    CupsScheduler m_cups;
    std::string m_form, m_profile;
};

TEST_F(PrintCupsTest, ProfileOptionsReachTheQueue) {
    WriteFileText(m_profile, "[PrinterSetup]\nDeviceName=rechnova_office\nCopies=2\nCollate=1\nDuplex=3\n"
                             "PageSize=9\nOrientation=0\n");
    TableFiller filler(12);
    bool ok = false;
    int job = PrintJob(&filler, &ok);
    ASSERT_TRUE(ok) << filler.m_trace;
    ASSERT_GT(job, 0) << filler.m_trace;
    // The trace names the copies the job is sent with: the profile's.
    EXPECT_NE(filler.m_trace.find("copies=[2] printer=[rechnova_office]"), std::string::npos) << filler.m_trace;
    ASSERT_TRUE(m_cups.WaitCompleted("Rechnova_Office", job)) << m_cups.LogTail();

    auto attributes = m_cups.JobAttributes(job);
    EXPECT_EQ(attributes["copies"], "2");
    EXPECT_EQ(attributes["sides"], "two-sided-long-edge");
    EXPECT_EQ(attributes["media"], "iso_a4_210x297mm");
    EXPECT_EQ(attributes["orientation-requested"], "portrait");
    EXPECT_EQ(attributes["multiple-document-handling"], "separate-documents-collated-copies");
    EXPECT_EQ(attributes["job-name"], "servicetable_cups_1700000000");
    EXPECT_EQ(attributes["job-state"], "completed");

    const std::string pdf = m_cups.OutFolder() + "/job-" + std::to_string(job) + ".pdf";
    auto text = Shell("pdftotext -layout " + ShellQuote(pdf) + " -");
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Anna Muster"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("R-2024-0042"), std::string::npos);
    auto info = Shell("pdfinfo " + ShellQuote(pdf));
    EXPECT_NE(info.output.find("(A4)"), std::string::npos) << info.output;

    // The workstation took over the common setup with the queue's data; the default stays.
    const std::wstring section = rechnova::print::ComputerName();
    EXPECT_EQ(rechnova::ini::GetString(m_profile, section, L"ShareName", L""), L"Rechnova_Office");
    EXPECT_NE(rechnova::ini::GetString(m_profile, section, L"PortName", L"").find(L"spool:"), std::wstring::npos);
    EXPECT_NE(Shell("lpstat -h " + m_cups.Server() + " -d").output.find("Rechnova_Desk"), std::string::npos);
}

// No printer in the profile: the default destination prints, and the profile stays without one.
TEST_F(PrintCupsTest, DefaultDestinationWithoutProfilePrinter) {
    TableFiller filler(3);
    bool ok = false;
    int job = PrintJob(&filler, &ok);
    ASSERT_TRUE(ok) << filler.m_trace;
    ASSERT_TRUE(m_cups.WaitCompleted("Rechnova_Desk", job)) << m_cups.LogTail();
    auto attributes = m_cups.JobAttributes(job);
    EXPECT_EQ(attributes["copies"], "1");
    EXPECT_NE(filler.m_trace.find("copies=[1]"), std::string::npos) << filler.m_trace;
    EXPECT_EQ(attributes["sides"], "one-sided");
    EXPECT_EQ(attributes["media"], "iso_a4_210x297mm");
    EXPECT_EQ(rechnova::ini::GetString(m_profile, rechnova::print::ComputerName(), L"DeviceName", L"-"), L"-");
}

// A queue that refuses jobs: the scheduler's text reaches the trace, the print is cancelled (1019/63).
TEST_F(PrintCupsTest, RefusingQueueGivesTheSchedulersText) {
    ASSERT_EQ(Shell("cupsreject -h " + m_cups.Server() + " Rechnova_Office").status, 0);
    WriteFileText(m_profile, "[PrinterSetup]\nDeviceName=Rechnova_Office\n");
    TableFiller filler(3);
    bool ok = true;
    EXPECT_EQ(PrintJob(&filler, &ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(filler.RecordedError().Code(), 1019) << filler.m_trace;
    EXPECT_EQ(filler.RecordedError().Subcode(), 63);
    EXPECT_NE(filler.m_trace.find("CUPS: auf \"Rechnova_Office\" wurde kein Druckauftrag angelegt"), std::string::npos) << filler.m_trace;
}

// The whole road: an invoice printed by the manager with a default form whose profile asks for
// two copies, duplex and A4.
TEST_F(PrintCupsTest, InvoicePrintedThroughTheManager) {
    ASSERT_TRUE(RegisterCore());
    ComPtr<IRechnova> manager = CreateManager();
    ASSERT_TRUE(manager);
    ComPtr<IGeneralInvoiceRequest> request = GetRequest(manager.get());
    ASSERT_EQ(rechnova::test::BuildInvoice(*request, rechnova::test::Basic()), "");
    // The forms' folder of this test, with the summary form and its profile.
    const std::string forms = Root() + "/forms", stem = "/GeneralInvoiceRequest450_R_Summary_dt";
    ASSERT_EQ(Shell("mkdir " + ShellQuote(forms) + " && cp " + ShellQuote(RECHNOVA_LIB_DIR + stem + ".vps") + " " +
                    ShellQuote(forms))
                  .status,
              0);
    WriteFileText(forms + stem + ".vpd", "[PrinterSetup]\nDeviceName=Rechnova_Office\nCopies=2\nDuplex=2\nPageSize=9\n");

    LONG timestamp = 0;
    VARIANT_BOOL status = VARIANT_FALSE;
    ComPtr<IGeneralInvoiceResult> result;
    ASSERT_EQ(manager->Print(Arg(W("summary4patient#INIPATH=" + forms)), 0, enNo, enYes, enNo, Arg(L""), &timestamp,
                             result.put(), &status),
              S_OK);
    ASSERT_EQ(status, VARIANT_TRUE) << rechnova::sys::ToUtf8(AbortText(manager.get()));

    // The one job of the queue, completed, with the profile's options and the patient's name.
    auto jobs = Shell("lpstat -h " + m_cups.Server() + " -W all -o Rechnova_Office").output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(jobs, match, std::regex(R"(Rechnova_Office-(\d+))"))) << jobs;
    const int job = std::stoi(match[1]);
    ASSERT_TRUE(m_cups.WaitCompleted("Rechnova_Office", job)) << m_cups.LogTail();
    auto attributes = m_cups.JobAttributes(job);
    EXPECT_EQ(attributes["copies"], "2");
    EXPECT_EQ(attributes["sides"], "two-sided-short-edge");
    EXPECT_EQ(attributes["media"], "iso_a4_210x297mm");
    const std::string pdf = m_cups.OutFolder() + "/job-" + std::to_string(job) + ".pdf";
    auto text = Shell("pdftotext -layout " + ShellQuote(pdf) + " -");
    EXPECT_NE(text.output.find("Beispiel"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Anna"), std::string::npos);
    EXPECT_NE(Shell("pdfinfo " + ShellQuote(pdf)).output.find("(A4)"), std::string::npos);
}

}  // namespace

// Prints whose pages are drawn into their PDF while the next pages are built: the invoice's own
// forms (texts that pango lays out, the logo, the slip's pictures, a detail of many pages) printed
// into a PDF per job and into one PDF of two jobs, in the thread checker's build as in the others.
#include "coretest.h"

#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include <regex>

namespace {

using namespace rechnova::test;

class PrintThreads : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        ASSERT_TRUE(RegisterRenderer());
        manager_ = CreateManager();
        ASSERT_TRUE(manager_);
        request_ = GetRequest(manager_.get());
        ASSERT_TRUE(request_);
    }
    bool Print(const std::wstring& printTemplate) {
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        EXPECT_EQ(manager_->Print(Arg(printTemplate), enIncludeGeometryInPrint, enNo, enYes, enNo, Arg(L""), &ts,
                                  result.put(), &status),
                  S_OK);
        return status == VARIANT_TRUE;
    }
    std::string Out(const std::string& name) const { return Root() + "/" + name; }
    static int Pages(const std::string& pdf) {
        std::smatch m;
        const std::string info = Shell("pdfinfo " + ShellQuote(pdf)).output;
        return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : 0;
    }
    static std::string Text(const std::string& pdf) { return Shell("pdftotext " + ShellQuote(pdf) + " -").output; }

    ComPtr<IRechnova> manager_;
    ComPtr<IGeneralInvoiceRequest> request_;
};

TEST_F(PrintThreads, PagesDrawnWhileTheNextAreBuiltMakeTheWholePdf) {
    ASSERT_EQ(BuildInvoice(*request_, rechnova::test::Basic()), "");
    // Enough services for a detail of several pages, each with a text of its own.
    for (int i = 0; i < 150; ++i) {
        LONG id = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const std::wstring text = L"Konsultation " + std::to_wstring(i) + L", jede weitere Minute (Grundleistung)";
        ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"A" + std::to_wstring(i)), Arg(nullptr), 1.0, 1,
                                       rechnova::test::kTreatmentBegin, 0.0, Arg(rechnova::test::kGln),
                                       Arg(rechnova::test::kGln), Arg(text.c_str()), 10.0, 1.0, 1.0, 0.0, 0.0,
                                       enObligationNo, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
    }
    const std::string summary = Out("summary.pdf"), detail = Out("detail.pdf"), both = Out("both.pdf");
    ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(summary) + L";)")) << U(AbortText(manager_.get()));
    ASSERT_TRUE(Print(L"detail4hc(PDF_NOPRINT=" + W(detail) + L";)")) << U(AbortText(manager_.get()));
    ASSERT_TRUE(Print(L"(PDF_NOPRINT=" + W(both) + L"," + W(both) + L";)")) << U(AbortText(manager_.get()));
    const int detailPages = Pages(detail);
    EXPECT_GE(detailPages, 4);
    EXPECT_EQ(Pages(summary), 1);
    EXPECT_EQ(Pages(both), 1 + detailPages);
    for (const std::string& pdf : {detail, both}) {
        const std::string text = Text(pdf);
        for (int i : {0, 77, 149})
            EXPECT_NE(text.find("Konsultation " + std::to_string(i) + ","), std::string::npos) << pdf << " " << i;
    }
    EXPECT_EQ(Shell("find " + ShellQuote(Root()) + " -name '*.page' | wc -l").output, "0\n");
}

}  // namespace

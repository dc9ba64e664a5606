// The report host with the renderer component: a service table over several
// pages with page header, carry-over and closing section, checked through
// poppler's pdfinfo, pdftotext and pdffonts, and the same pages as EMF and PNG.
#include "coretest.h"

#include "print/llinvoicebase.h"

#include <rechnova/test/servicetable.h>

#include <rechnova/sysutil.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace {

using rechnova::print::CViewProBase;
using rechnova::test::CoreTest;
using rechnova::test::RegisterRenderer;
using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::TableFiller;
using rechnova::test::WriteFileText;
using rechnova::test::U;
using rechnova::test::W;

const std::string kForm = RECHNOVA_TEST_DATA "/print/servicetable.vps";

class PrintHostTest : public CoreTest {
protected:
    std::string Out(const std::string& name) const { return Root() + "/" + name; }
    // The form, copied into the test's folder: its profile (.vpd) is written beside it.
    std::string Form() const {
        const std::string copy = Out("servicetable.vps");
        WriteFileText(copy, ReadFileText(kForm));
        return copy;
    }
};

std::vector<std::string> Pages(const std::string& text) {
    std::vector<std::string> pages;
    size_t start = 0, ff;
    while ((ff = text.find('\f', start)) != std::string::npos) {
        pages.push_back(text.substr(start, ff - start));
        start = ff + 1;
    }
    return pages;
}

TEST_F(PrintHostTest, ServiceTableOverSeveralPagesAsPdfEmfAndPng) {
    ASSERT_TRUE(RegisterRenderer());
    TableFiller filler(100);
    filler.SetNoPrint(true);
    filler.SetPageFilePrefix(W(Out("p_")));
    filler.SetEmfPrefix(W(Out("e_")));
    filler.SetPngPrefix(W(Out("g_")), 72);
    ASSERT_TRUE(filler.LoadDocument(W(Form()), false, 0, L"", L"", L"", L"1700000000", L"detail"));
    EXPECT_EQ(U(filler.JobName()), "servicetable_detail_1700000000");
    ASSERT_TRUE(filler.MSPrint(-1, -1, 1)) << filler.m_trace;
    EXPECT_FALSE(filler.RecordedError().IsSet());
    const size_t pageCount = filler.PageFiles().size();
    ASSERT_GE(pageCount, 3u);
    ASSERT_EQ(filler.EmfFiles().size(), pageCount);
    ASSERT_EQ(filler.PngFiles().size(), pageCount);
    EXPECT_NE(filler.m_trace.find("NoPrint: status[0] name=[servicetable_detail_1700000000] page=[1]-[" +
                                  std::to_string(pageCount) + "]"),
              std::string::npos)
        << filler.m_trace;

    const std::string pdf = Out("table.pdf");
    std::wstring error;
    ASSERT_TRUE(CViewProBase::WritePdfFile(W(pdf), filler.PageFiles(), &error)) << U(error);

    auto info = Shell("pdfinfo " + ShellQuote(pdf));
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("(A4)"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Pages:           " + std::to_string(pageCount) + "\n"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Author:          Rechnova 4.50"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Title:           PDF of a GeneralInvoiceRequest"), std::string::npos) << info.output;

    auto text = Shell("pdftotext -layout " + ShellQuote(pdf) + " -");
    ASSERT_EQ(text.status, 0);
    std::vector<std::string> pages = Pages(text.output);
    ASSERT_EQ(pages.size(), pageCount);
    // Every row once, in order, across the pages.
    std::regex rowPattern("P(\\d{3}) +Konsultation Leistung P(\\d{3}) +(\\d+\\.\\d{2})");
    int expected = 1;
    for (size_t p = 0; p < pages.size(); ++p) {
        for (std::sregex_iterator it(pages[p].begin(), pages[p].end(), rowPattern), end; it != end; ++it) {
            EXPECT_EQ(std::stoi((*it)[1]), expected) << "page " << p + 1;
            EXPECT_EQ(std::stoi((*it)[2]), expected);
            ++expected;
        }
        // Header with page number on every page, carry-over on every page but the last,
        // continuation header on every page but the first, the closing section on the last.
        EXPECT_NE(pages[p].find("Seite " + std::to_string(p + 1)), std::string::npos) << pages[p];
        EXPECT_NE(pages[p].find("Leistungsübersicht R-2024-0042"), std::string::npos);
        bool last = p + 1 == pages.size();
        EXPECT_EQ(pages[p].find("Übertrag") != std::string::npos, !last) << "page " << p + 1;
        EXPECT_EQ(pages[p].find("Fortsetzung der Rechnung R-2024-0042") != std::string::npos, p > 0);
        EXPECT_EQ(pages[p].find("Total") != std::string::npos, last);
        EXPECT_EQ(pages[p].find("Anna Muster") != std::string::npos, p == 0);
    }
    EXPECT_EQ(expected, 101);
    // The carry-over amount is the sum of the rows printed up to that page.
    std::smatch carry;
    ASSERT_TRUE(std::regex_search(pages[0], carry, std::regex("Übertrag +(\\d+\\.\\d{2})")));
    int rowsOnFirst = 0;
    for (std::sregex_iterator it(pages[0].begin(), pages[0].end(), rowPattern), end; it != end; ++it) ++rowsOnFirst;
    EXPECT_EQ(carry[1].str(), U(TableFiller::Amount(TableFiller::Sum(rowsOnFirst))));
    EXPECT_NE(pages.back().find(U(TableFiller::Amount(TableFiller::Sum(100)))), std::string::npos);
    EXPECT_NE(pages.back().find("0100000123456>210000000003139471430009017+ 010001628>"), std::string::npos);

    auto fonts = Shell("pdffonts " + ShellQuote(pdf));
    ASSERT_EQ(fonts.status, 0);
    EXPECT_TRUE(std::regex_search(fonts.output, std::regex("\\+LiberationSans +TrueType +WinAnsi +yes"))) << fonts.output;
    EXPECT_TRUE(std::regex_search(fonts.output, std::regex("\\+RechnovaOCR-B +TrueType +WinAnsi +yes"))) << fonts.output;

    // EMF pages: one page each, starting with the header record (type 1, signature " EMF").
    for (const std::wstring& file : filler.EmfFiles()) {
        std::string bytes = ReadFileText(U(file));
        ASSERT_GE(bytes.size(), 88u);
        EXPECT_EQ(bytes.substr(0, 4), std::string("\x01\0\0\0", 4));
        EXPECT_EQ(bytes.substr(40, 4), " EMF");
        // The header's byte count is the file's, and the file ends with the end-of-file record (type 14).
        auto u32 = [&](size_t at) {
            return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
                   uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
        };
        EXPECT_EQ(u32(48), bytes.size());
        EXPECT_EQ(u32(bytes.size() - 20), 14u);
    }
    // The texts are there as UTF-16 text records: the header of the first page.
    std::string first = ReadFileText(U(filler.EmfFiles()[0]));
    std::string utf16;
    for (char c : std::string("Seite 1")) utf16 += std::string{c, '\0'};
    EXPECT_NE(first.find(utf16), std::string::npos);
    for (const std::wstring& file : filler.PngFiles()) EXPECT_EQ(ReadFileText(U(file)).substr(1, 3), "PNG");
}

TEST_F(PrintHostTest, LoadDocumentNamesAndRefusals) {
    const struct {
        std::wstring form, dataPath;
        bool ok;
        int32_t code;
        std::wstring job, data;
    } cases[] = {
        {L"/forms/detail.vps", L"", true, 0, L"detail_tag_7", L"/forms/detail.vpd"},
        {L"C:\\forms\\summary_fr.vps", L"", true, 0, L"summary_fr_tag_7", L"C:\\forms\\summary_fr.vpd"},
        {L"plainname", L"", true, 0, L"plainname_tag_7", L"plainname.vpd"},        // no dot: no extension
        {L"/forms.d/plain", L"/p/x.vpd", true, 0, L"plain_tag_7", L"/p/x.vpd"},   // a given data path wins
        {L"", L"", false, 1004, L"", L""},
        {L"/forms/detail.VPD", L"", false, 1005, L"", L""},                      // the data file given as form
    };
    for (const auto& c : cases) {
        TableFiller host(0);
        EXPECT_EQ(host.LoadDocument(c.form, false, 0, L"", L"", c.dataPath, L"7", L"tag"), c.ok) << U(c.form);
        EXPECT_EQ(host.RecordedError().Code(), c.code) << U(c.form);
        if (!c.ok) continue;
        EXPECT_EQ(host.JobName(), c.job);
        EXPECT_EQ(host.DataPath(), c.data);
    }
    // Asking for the form needs the dialogs, which a process without them lacks.
    TableFiller host(0);
    EXPECT_FALSE(host.LoadDocument(L"", true, 0, L"", L"", L"", L"", L""));
    EXPECT_EQ(host.RecordedError().Code(), 1003);
    EXPECT_EQ(host.RecordedError().Subcode(), 110);
}

TEST_F(PrintHostTest, RefusalsBecomeTheirCodes) {
    // Without a registered renderer: no control.
    {
        TableFiller host(3);
        ASSERT_TRUE(host.LoadDocument(W(Form()), false, 0, L"", L"", L"", L"1", L""));
        EXPECT_FALSE(host.MSPrint(-1, -1, 1));
        EXPECT_EQ(host.RecordedError().Code(), 1018);
        EXPECT_EQ(host.RecordedError().Subcode(), 6);
        EXPECT_FALSE(host.Preview());  // no dialogs here
    }
    ASSERT_TRUE(RegisterRenderer());
    // A form that is none, and one with thirteen sections.
    std::string thirteen = "<form xmlns='urn:rechnova:reportform:1'>";
    for (int i = 0; i < 13; ++i) thirteen += "<section/>";
    thirteen += "</form>";
    for (const auto& [content, status] : {std::pair{std::string("<form>broken"), 0}, std::pair{thirteen, 13}}) {
        rechnova::test::WriteFileText(Out("bad.vps"), content);
        TableFiller host(3);
        host.SetNoPrint(true);
        ASSERT_TRUE(host.LoadDocument(W(Out("bad.vps")), false, 0, L"", L"", L"", L"1", L""));
        EXPECT_FALSE(host.MSPrint(-1, -1, 1));
        EXPECT_EQ(host.RecordedError().Code(), 1076) << host.m_trace;
        EXPECT_EQ(host.RecordedError().Subcode(), 13);
        EXPECT_NE(host.m_trace.find("LoadScript: open script #" + std::to_string(status) + "#" + Out("bad.vps") + "#"),
                  std::string::npos)
            << host.m_trace;
    }
    // A printer job without a printer path: the document is built, then refused.
    {
        TableFiller host(3);
        ASSERT_TRUE(host.LoadDocument(W(Form()), false, 0, L"", L"", L"", L"1", L""));
        EXPECT_FALSE(host.MSPrint(-1, -1, 1));
        EXPECT_EQ(host.RecordedError().Code(), 1037);
    }
    // A font that is not installed: the page is refused, no file is listed.
    {
        std::string form = ReadFileText(kForm);
        form.replace(form.find("ObjectFontName=OCR-B;"), 21, "ObjectFontName=Not Installed;");
        rechnova::test::WriteFileText(Out("font.vps"), form);
        TableFiller host(3);
        host.SetNoPrint(true);
        host.SetPageFilePrefix(W(Out("f_")));
        ASSERT_TRUE(host.LoadDocument(W(Out("font.vps")), false, 0, L"", L"", L"", L"1", L""));
        EXPECT_FALSE(host.MSPrint(-1, -1, 1));
        EXPECT_EQ(host.RecordedError().Code(), 1019);
        EXPECT_EQ(host.RecordedError().Subcode(), 63);
        EXPECT_NE(host.m_trace.find("OnErrorViewproctrl1: [2]/[die Schrift \"Not Installed\" ist nicht installiert]"),
                  std::string::npos)
            << host.m_trace;
    }
    // An EMF page that cannot be written fails the job and is not listed.
    {
        TableFiller host(3);
        host.SetNoPrint(true);
        host.SetEmfPrefix(W(Out("missing-folder/e_")));
        ASSERT_TRUE(host.LoadDocument(W(Form()), false, 0, L"", L"", L"", L"1", L""));
        EXPECT_FALSE(host.MSPrint(-1, -1, 1));
        EXPECT_EQ(host.RecordedError().Code(), 1019);
        EXPECT_TRUE(host.EmfFiles().empty());
    }
}

// A row taller than the whole table area still ends on a page, and a text far
// longer than its object is cut at the object's box.
TEST_F(PrintHostTest, OversizedRowsAndTexts) {
    ASSERT_TRUE(RegisterRenderer());
    class Oversized : public TableFiller {
    public:
        Oversized() : TableFiller(2) {}
        int FetchServiceRow(int32_t row) override {
            if (!TableFiller::FetchServiceRow(row)) return 0;
            std::wstring remark;
            for (int i = 0; i < 400; ++i) remark += L"lange Bemerkung ";
            if (row == 0) StoreField(L"ROW_REMARK", remark);
            StoreField(L"ROW_NO", std::wstring(20000, L'W'));
            return 1;
        }
    } host;
    host.SetNoPrint(true);
    host.SetPageFilePrefix(W(Out("o_")));
    ASSERT_TRUE(host.LoadDocument(W(Form()), false, 0, L"", L"", L"", L"1", L""));
    ASSERT_TRUE(host.MSPrint(-1, -1, 1)) << host.m_trace;
    ASSERT_LE(host.PageFiles().size(), 4u);
    const std::string pdf = Out("oversized.pdf");
    std::wstring error;
    ASSERT_TRUE(CViewProBase::WritePdfFile(W(pdf), host.PageFiles(), &error)) << U(error);
    // The number cell (left 1134, width 1200 twips) is cut at its right edge: at 72 dpi the
    // column just right of it up to the next cell (2400 twips) stays white on page 2.
    ASSERT_EQ(Shell("pdftoppm -r 72 -gray -f 2 -l 2 " + ShellQuote(pdf) + " " + ShellQuote(Out("o"))).status, 0);
    std::string pgm = ReadFileText(Out("o-2.pgm"));
    ASSERT_EQ(pgm.substr(0, 2), "P5");
    std::istringstream head(pgm);
    std::string magic;
    int width = 0, height = 0, max = 0;
    head >> magic >> width >> height >> max;
    const size_t pixels = pgm.size() - size_t(width) * height;
    int dark = 0, darkInside = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = (1134 + 1200) / 20 + 2; x < 2400 / 20 - 2; ++x) dark += uint8_t(pgm[pixels + y * width + x]) < 128;
        for (int x = 1134 / 20 + 2; x < (1134 + 1200) / 20 - 2; ++x)
            darkInside += uint8_t(pgm[pixels + y * width + x]) < 128;
    }
    EXPECT_EQ(dark, 0);
    EXPECT_GT(darkInside, 0);
}

// Page numbers start later where the filler says so (short-line forms start at 2).
TEST_F(PrintHostTest, PageNumberOffset) {
    ASSERT_TRUE(RegisterRenderer());
    struct ShortLine : TableFiller {
        ShortLine() : TableFiller(3) { m_pageNumberOffset = 1; }
    } host;
    host.SetNoPrint(true);
    host.SetPageFilePrefix(W(Out("s_")));
    ASSERT_TRUE(host.LoadDocument(W(Form()), false, 0, L"", L"", L"", L"1", L""));
    ASSERT_TRUE(host.MSPrint(-1, -1, 1));
    ASSERT_EQ(host.PageFiles().size(), 1u);
    std::wstring error;
    ASSERT_TRUE(CViewProBase::WritePdfFile(W(Out("s.pdf")), host.PageFiles(), &error));
    std::string text = Shell("pdftotext -layout " + ShellQuote(Out("s.pdf")) + " -").output;
    EXPECT_NE(text.find("Seite 2"), std::string::npos);
    EXPECT_EQ(text.find("Seite 1"), std::string::npos);
}

// The DataMatrix goes with the closing section on the last page in both modes, whatever page
// the estimate names (pdfimages lists the page of each image); in slip-page mode beneath the
// page's content, else over it. A white image over the whole page shows which: beneath it the
// rows stay visible, over it only the closing section printed after it.
TEST_F(PrintHostTest, SymbolOnThePageOfTheClosingSectionInBothModes) {
    ASSERT_TRUE(RegisterRenderer());
    // A white 2x2 BMP of 24 bits.
    std::string bmp(70, '\xFF');
    const unsigned char header[] = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0,
                                    2,   0,   0,  0, 1, 0, 24, 0};
    std::fill(bmp.begin(), bmp.begin() + 54, '\0');
    std::copy(std::begin(header), std::end(header), bmp.begin());
    rechnova::test::WriteFileText(Out("white.bmp"), bmp);
    struct SlipFiller : TableFiller {
        SlipFiller() : TableFiller(60) {}
        int32_t CountPages(int32_t, int32_t) override { return 2; }
    };
    std::ptrdiff_t ink[2] = {0, 0};
    for (bool slipPageMode : {true, false}) {
        SCOPED_TRACE(slipPageMode);
        SlipFiller host;
        host.SetNoPrint(true);
        host.SetPageFilePrefix(W(Out(slipPageMode ? "m_" : "n_")));
        ASSERT_TRUE(host.LoadDocument(W(Form()), false, 0, L"", L"", L"", L"1", L""));
        host.SetSlipPage(slipPageMode, true);
        EXPECT_EQ(host.SlipPage(), slipPageMode ? 2 : 1);
        host.SetImageSpec(L"DATAMATRIX", W(Out("white.bmp")), 1, 1, 11904, 16836, rechnova::print::kSlotDataMatrix);
        ASSERT_TRUE(host.MSPrint(-1, -1, 1)) << host.m_trace;
        ASSERT_GE(host.PageFiles().size(), 3u);
        std::string pdf = Out(slipPageMode ? "m.pdf" : "n.pdf");
        std::wstring error;
        ASSERT_TRUE(CViewProBase::WritePdfFile(W(pdf), host.PageFiles(), &error));
        std::string list = Shell("pdfimages -list " + ShellQuote(pdf)).output;
        std::smatch page;
        ASSERT_TRUE(std::regex_search(list, page, std::regex("\\n +(\\d+) +0 image +2 +2 "))) << list;
        EXPECT_EQ(std::stoi(page[1]), int(host.PageFiles().size())) << list;
        const std::regex row("\\n +\\d+ +\\d+ image ");
        EXPECT_EQ(std::distance(std::sregex_iterator(list.begin(), list.end(), row), std::sregex_iterator()), 1) << list;
        const std::string last = std::to_string(host.PageFiles().size());
        Shell("pdftoppm -gray -r 36 -singlefile -f " + last + " -l " + last + " " + ShellQuote(pdf) + " " +
              ShellQuote(Out("last")));
        const std::string pgm = rechnova::test::ReadFileText(Out("last.pgm"));
        std::istringstream head(pgm);
        std::string magic;
        size_t width = 0, height = 0;
        head >> magic >> width >> height;
        ASSERT_EQ(magic, "P5");
        ASSERT_GE(pgm.size(), width * height);
        ink[slipPageMode] = std::count_if(pgm.end() - std::ptrdiff_t(width * height), pgm.end(),
                                          [](char c) { return uint8_t(c) < 128; });
    }
    // Over the page only the closing section printed after it shows; beneath it the rows too.
    EXPECT_GT(ink[true], 2 * ink[false]);
}

}  // namespace

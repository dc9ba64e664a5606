// The host's operations on the objects of a form, through the registered
// renderer: the table's cells and limits, rows with skipped cells, image
// slots, adjustments and definitions.
#include "coretest.h"

#include "print/viewprobase.h"

#include <reportform.h>

#include <rechnova/sysutil.h>

#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace {

using namespace rechnova::print;
using rechnova::test::CoreTest;
using rechnova::test::ReadFileText;
using rechnova::test::RegisterRenderer;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::WriteFileText;

using rechnova::test::W;

// A host whose rows come from a list of field values.
class RowHost : public CViewProBase {
public:
    using CViewProBase::CreateControl;
    std::vector<std::vector<std::pair<std::wstring, std::wstring>>> rows;
    bool FetchRow(bool, int32_t row, FieldMap* fields) override {
        if (row >= int32_t(rows.size())) return false;
        for (const auto& [name, value] : rows[row]) fields->Store(name, value);
        return true;
    }
};

class PrintObjectsTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterRenderer());
        m_logo = Root() + "/logo.bmp";
        m_stamp = Root() + "/stamp.bmp";
        // A 1x1 white BMP of 24 bits.
        std::string bmp(58, '\0');
        const unsigned char header[] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0,
                                        1,   0,   0,  0, 1, 0, 24, 0};
        std::copy(std::begin(header), std::end(header), bmp.begin());
        bmp[54] = bmp[55] = bmp[56] = char(0xFF);
        WriteFileText(m_logo, bmp);
        WriteFileText(m_stamp, bmp);
        std::string form = ReadFileText(RECHNOVA_TEST_DATA "/print/objects.vps");
        for (auto [token, path] : {std::pair{std::string("@LOGO@"), m_logo}, std::pair{std::string("@STAMP@"), m_stamp}})
            for (size_t at; (at = form.find(token)) != std::string::npos;) form.replace(at, token.size(), path);
        m_form = Root() + "/objects.vps";
        WriteFileText(m_form, form);
        ASSERT_TRUE(m_host.CreateControl());
        LONG status = 0;
        ASSERT_EQ(m_host.Control()->OpenScript(BSTR(m_bstrForm = SysAllocString(W(m_form).c_str())), &status), S_OK);
        ASSERT_EQ(status, 2);
    }
    void TearDown() override {
        SysFreeString(m_bstrForm);
        CoreTest::TearDown();
    }
    LONG Top(const wchar_t* name) {
        BSTR b = SysAllocString(name);
        LONG kind = 0, top = -1;
        m_host.Control()->SelectObject(b, &kind);
        SysFreeString(b);
        if (kind) m_host.Control()->get_ObjectTop(&top);
        return top;
    }

    // The host's rows of table printed into a PDF of one page, with what `then` draws after them;
    // the PDF's path.
    std::string RowsPdf(const TableLayout& table, const std::string& name,
                        const std::function<void(IReportView*)>& then = nullptr) {
        IReportView* control = m_host.Control();
        EXPECT_EQ(control->BeginDocument(), S_OK);
        FieldMap fields;
        int32_t row = 0;
        bool pending = false;
        EXPECT_TRUE(m_host.PrintTableRows(control, table, &row, &fields, &pending));
        if (then) then(control);
        EXPECT_EQ(control->EndDocument(), S_OK);
        const std::string pdf = Root() + "/" + name;
        BSTR file = SysAllocString(W(pdf).c_str());
        LONG status = 0;
        EXPECT_EQ(control->SaveDocumentAsPdf(file, 1, 1, &status), S_OK);
        SysFreeString(file);
        EXPECT_NE(status, 0);
        return pdf;
    }

    RowHost m_host;
    std::string m_logo, m_stamp, m_form;
    BSTR m_bstrForm = nullptr;
};

TEST_F(PrintObjectsTest, TableLayoutLimitsAndRows) {
    IReportView* control = m_host.Control();
    TableLayout table;
    m_host.ReadTableLayout(control, L"TABLE_X", &table);
    ASSERT_EQ(table.records.size(), 5u);  // line 3 has no first cell: the layout ends before it
    EXPECT_EQ(table.headerCount, 2u);
    EXPECT_EQ(table.flags, (std::vector<uint32_t>{1, 2, 1, 2, 3}));
    EXPECT_EQ(table.records[2].name, L"TABLE_X_DATA_1_1");
    EXPECT_EQ(Top(L"TABLE_X_DATA_1_1"), -1);  // taken out of the section
    EXPECT_EQ(Top(L"TABLE_X_DATA_3_2"), 0);   // left where it is
    m_host.ReadTableLimits(control, L"TABLE_X", &table.top, &table.bottom);
    EXPECT_EQ(table.top, 1000);
    EXPECT_EQ(table.bottom, 9000);

    // Rows: a remark of separators only takes no height; a real remark one more line.
    m_host.rows = {{{L"A", L"1"}, {L"B", L"x"}, {L"REMARK", L"|;"}},
                   {{L"A", L"2"}, {L"B", L"y"}, {L"REMARK", L"Bemerkung"}},
                   {{L"A", L"3"}, {L"B", L"z"}, {L"REMARK", L""}}};
    ASSERT_EQ(control->BeginDocument(), S_OK);
    FieldMap fields;
    int32_t row = 0;
    bool pending = false;
    ASSERT_TRUE(m_host.PrintTableRows(control, table, &row, &fields, &pending));
    EXPECT_EQ(row, 3);
    LONG y = 0;
    control->get_OutputY(&y);
    // Header 300 + three data lines of 300 + one remark line of at least 200.
    EXPECT_GE(y, 1000 + 300 + 3 * 300 + 200);
    EXPECT_LT(y, 1000 + 300 + 3 * 300 + 2 * 200 + 100);
    // A layout made by hand, without the cell forms that ReadTableLayout adds, prints the same.
    TableLayout byHand = table;
    byHand.forms.clear();
    row = 0;
    fields.Clear();
    ASSERT_TRUE(m_host.PrintTableRows(control, byHand, &row, &fields, &pending));
    EXPECT_EQ(row, 3);
    LONG byHandY = 0;
    control->get_OutputY(&byHandY);
    EXPECT_EQ(byHandY, y);

    // A page that ends: the row that does not fit waits, printed first on the next call.
    table.bottom = 1000 + 300 + 300 + 100;
    row = 0;
    fields.Clear();
    EXPECT_FALSE(m_host.PrintTableRows(control, table, &row, &fields, &pending));
    EXPECT_EQ(row, 1);
    EXPECT_TRUE(pending);
}

// Cells whose texts repeat from row to row, change (to one of the same length, to a start of the
// last one) and come back, after another table: every row prints its own texts, as pdftotext
// reads them from the page.
TEST_F(PrintObjectsTest, RowsPrintTheirOwnTextsWhereTheyRepeat) {
    IReportView* control = m_host.Control();
    TableLayout table;
    m_host.ReadTableLayout(control, L"TABLE_X", &table);
    m_host.ReadTableLimits(control, L"TABLE_X", &table.top, &table.bottom);
    // The host printed another table of as many cells before, with some of the same texts.
    TableLayout before;
    m_host.ReadTableLayout(control, L"TABLE_Y", &before);
    ASSERT_EQ(before.records.size(), table.records.size());
    before.top = 1000;
    before.bottom = 15000;
    m_host.rows = {{{L"A", L"10"}, {L"B", L"x"}, {L"C", L"H1"}, {L"D", L"y"}, {L"E", L"7"}}};
    RowsPdf(before, "before.pdf");
    m_host.rows.clear();
    const std::vector<std::pair<std::wstring, std::wstring>> values = {
        {L"10", L"x"}, {L"10", L"x"}, {L"1", L"xy"}, {L"10", L"x"},
        {L"12", L"y"}, {L"", L"x"},   {L"7", L"x"},  {L"7", L""}};
    for (const auto& [a, b] : values) m_host.rows.push_back({{L"A", a}, {L"B", b}, {L"REMARK", L""}});
    const std::string pdf = RowsPdf(table, "rows.pdf");
    std::vector<std::string> lines;
    std::istringstream text(Shell("pdftotext -layout " + ShellQuote(pdf) + " -").output);
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line);
        std::string word, joined;
        while (words >> word) joined += (joined.empty() ? "" : " ") + word;
        if (!joined.empty()) lines.push_back(joined);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"H1 H2", "10 x", "10 x", "1 xy", "10 x", "12 y", "x", "7 x", "7"}));
}

// An unwrapped cell that is skipped in one row and filled in the next, or that gets a text of more
// lines, takes its own height again: the rows below it do not overlap it.
TEST_F(PrintObjectsTest, ACellTakesTheHeightOfItsLinesInEveryRow) {
    IReportView* control = m_host.Control();
    TableLayout table;
    m_host.ReadTableLayout(control, L"TABLE_X", &table);
    m_host.ReadTableLimits(control, L"TABLE_X", &table.top, &table.bottom);
    ASSERT_EQ(control->BeginDocument(), S_OK);
    // The height that rows with these remarks take below the header.
    auto rowsHeight = [&](const std::vector<std::wstring>& remarks) {
        m_host.rows.clear();
        for (const std::wstring& remark : remarks)
            m_host.rows.push_back({{L"A", L"1"}, {L"B", L"x"}, {L"REMARK", remark}});
        FieldMap fields;
        int32_t row = 0;
        bool pending = false;
        EXPECT_TRUE(m_host.PrintTableRows(control, table, &row, &fields, &pending));
        LONG y = 0;
        control->get_OutputY(&y);
        return int32_t(y) - table.top - 300 - 300 * int32_t(remarks.size());  // less header and first lines
    };
    const int32_t oneLine = rowsHeight({L"eins"}), twoLines = rowsHeight({L"drei\nvier"});
    ASSERT_GE(oneLine, 200);
    ASSERT_GT(twoLines, oneLine);
    EXPECT_EQ(rowsHeight({L"eins", L"", L"zwei", L"drei\nvier", L"f\u00fcnf"}), 3 * oneLine + twoLines);
    EXPECT_EQ(rowsHeight({L"eins", L"drei{\\par}vier", L"{\\parx}"}), 2 * oneLine + twoLines);  // the form's break
}

// Every cell is drawn with its own attributes and with what the cells before it left: a cell's
// after-attributes hold for the next cells that do not set the same again, across lines, skipped
// cells and rows, and for what is drawn after the table. pdftotext's word boxes are as tall as
// the size each word was drawn at.
TEST_F(PrintObjectsTest, CellsTakeTheAttributesTheirRowLeft) {
    IReportView* control = m_host.Control();
    TableLayout table;
    m_host.ReadTableLayout(control, L"TABLE_Y", &table);
    ASSERT_EQ(table.records.size(), 5u);
    table.top = 1000;
    table.bottom = 15000;
    m_host.rows = {{{L"A", L"aone"}, {L"B", L"bone"}, {L"C", L"cone"}, {L"D", L"done"}, {L"E", L"eone"}},
                   {{L"A", L"atwo"}, {L"B", L"btwo"}, {L"C", L""}, {L"D", L"dtwo"}, {L"E", L"etwo"}}};
    const std::string pdf = RowsPdf(table, "attributes.pdf", [](IReportView* control) {
        LONG y = 0;
        control->get_OutputY(&y);
        BSTR tail = SysAllocString(L"tail");
        EXPECT_EQ(control->TextAt(100, y + 300, tail), S_OK);
        SysFreeString(tail);
    });

    std::map<std::string, double> heights;
    const std::regex word(R"re(yMin="([0-9.]+)" xMax="[0-9.]+" yMax="([0-9.]+)">([a-z]+)</word>)re");
    const std::string boxes = Shell("pdftotext -bbox " + ShellQuote(pdf) + " -").output;
    for (std::sregex_iterator it(boxes.begin(), boxes.end(), word), end; it != end; ++it)
        heights[(*it)[3]] = std::stod((*it)[2]) - std::stod((*it)[1]);
    const std::map<std::string, double> sizes = {{"aone", 20}, {"bone", 8},  {"cone", 30}, {"done", 20},
                                                 {"eone", 14}, {"atwo", 20}, {"btwo", 8},  {"dtwo", 8},
                                                 {"etwo", 14}, {"tail", 8}};
    ASSERT_EQ(heights.size(), sizes.size()) << boxes;
    const double perPoint = heights["tail"] / 8;
    for (const auto& [text, size] : sizes) EXPECT_NEAR(heights[text] / size, perPoint, perPoint * 0.03) << text;
}

TEST_F(PrintObjectsTest, ImageSlotsAdjustmentsAndDefinitions) {
    IReportView* control = m_host.Control();
    m_host.SetImageSpec(L"DATAMATRIX", W(m_logo), 0, 14500.7, 1390, 1390, kSlotDataMatrix);
    EXPECT_TRUE(m_host.Slot(kSlotDataMatrix).ready);
    EXPECT_EQ(m_host.Slot(kSlotDataMatrix).top, 14500);
    std::vector<std::wstring> pageNames;
    m_host.FillSectionObjects(control, &pageNames, FieldMap());

    const ImageSlot& stamp = m_host.Slot(kSlotWebstamp);
    EXPECT_EQ(stamp.file, W(m_stamp));
    EXPECT_TRUE(stamp.ready);
    EXPECT_EQ(stamp.width, 4195);
    EXPECT_EQ(stamp.height, 1984);
    const ImageSlot& logo = m_host.Slot(kSlotLogo);
    EXPECT_EQ(logo.width, 512);
    EXPECT_FALSE(logo.ready);  // a logo counts only when the print job sets it
    // A ready slot keeps its own place and takes the form's where its own is 0.
    EXPECT_EQ(m_host.Slot(kSlotDataMatrix).left, 900);
    EXPECT_EQ(m_host.Slot(kSlotDataMatrix).top, 14500);
    // ESRQR_SUMMARY and ESRQR_DETAIL share one slot: the one collected last.
    EXPECT_EQ(m_host.Slot(kSlotEsrQr).name, L"ESRQR_DETAIL");
    EXPECT_EQ(m_host.Slot(kSlotEsrQr).width, 1850);
    // The image objects' texts are emptied.
    BSTR name = SysAllocString(L"LOGO"), text = nullptr;
    LONG kind = 0;
    control->SelectObject(name, &kind);
    control->get_ObjectText(&text);
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);
    SysFreeString(name);

    ASSERT_EQ(control->BeginDocument(), S_OK);
    m_host.PlaceImage(control, kSlotWebstamp);
    m_host.PlaceImage(control, kSlotLogo);
    EXPECT_TRUE(m_host.Slot(kSlotWebstamp).file.empty());  // emptied once placed
    EXPECT_TRUE(m_host.Slot(kSlotLogo).file.empty());
    EXPECT_FALSE(m_host.ControlErrorEvent());

    // Shifts in every section; the global shift for a name no object has.
    ASSERT_TRUE(m_host.ApplyAdjustments(control, {{L"MOVED", 10, -20}, {L"$DOCUMENT_GLOBAL_SHIFT", 5, 0}}, 1, 0));
    control->put_CurrentSection(1);
    EXPECT_EQ(Top(L"MOVED"), 1980);
    control->put_CurrentSection(2);
    EXPECT_EQ(Top(L"MOVED"), 3980);
    LONG shift = 0;
    control->get_GlobalShiftX(&shift);
    EXPECT_EQ(shift, 5);

    // Shifts of a profile copied from elsewhere end at the largest position a form may hold.
    ASSERT_TRUE(m_host.ApplyAdjustments(
        control, {{L"MOVED", 0, 2147483647}, {L"$DOCUMENT_GLOBAL_SHIFT", -2147483647 - 1, 0}}, 1, 1));
    control->put_CurrentSection(1);
    EXPECT_EQ(Top(L"MOVED"), rechnova::reportview::kMaxTwips);
    control->get_GlobalShiftX(&shift);
    EXPECT_EQ(shift, -rechnova::reportview::kMaxTwips);
    ASSERT_TRUE(m_host.ApplyAdjustments(control, {{L"MOVED", 0, -2147483647 - 1}}, 1, 1));
    EXPECT_EQ(Top(L"MOVED"), -rechnova::reportview::kMaxTwips);

    // A setting (kind 4) changes the text of every section's object of that name, nothing else.
    DefinitionRecord setting;
    setting.name = L"MOVED";
    setting.text = L"argument";
    setting.kind = 4;
    ASSERT_TRUE(m_host.RedefineObjects(control, {setting}, 1, 0));
    for (LONG section : {1, 2}) {
        control->put_CurrentSection(section);
        ObjectRecord record;
        ASSERT_TRUE(m_host.ReadObject(control, L"MOVED", &record));
        EXPECT_EQ(record.text, L"argument");
        EXPECT_NE(record.top, 0);
    }
}

}  // namespace

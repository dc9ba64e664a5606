// The page loop of a form: page templates, page numbers, the service table
// over as many pages as it needs, carry-over footers and the closing section.
#include "print/llinvoicebase.h"

#include "print/controlcalls.h"

#include <reportform.h>

#include <algorithm>
#include <climits>

namespace rechnova::print {

int CllInvoiceBase::StoreField(std::wstring_view name, const std::wstring& value) {
    try {
        if (NeedsOneLine(name, value))
            m_fieldMap.Store(name, OneLineText(value));
        else
            m_fieldMap.Store(name, value);
        return 1;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void CllInvoiceBase::SetSlipPage(bool slipPageMode, bool ambulatory) {
    m_slipPageMode = slipPageMode;
    m_slipPage = 1;
    if (slipPageMode) m_slipPage = CountPages(ambulatory ? 8480 : 10230, 2416);
}

int32_t CllInvoiceBase::CountPages(int32_t, int32_t) { return 1; }
int CllInvoiceBase::ApplyPrintArguments(IReportView*) { return 1; }
int CllInvoiceBase::FillFields() { return 1; }
int CllInvoiceBase::SetChargePrinted() { return 1; }
int CllInvoiceBase::ContinueDocument() { return 1; }
int CllInvoiceBase::BeginTable() { return 0; }
int CllInvoiceBase::FetchServiceRow(int32_t) { return 0; }

bool CllInvoiceBase::FetchRow(bool first, int32_t rowIndex, FieldMap*) {
    if (first && BeginTable() == 0) return false;
    if (SetChargePrinted() == 0) return false;
    return FetchServiceRow(rowIndex) != 0;
}

void CllInvoiceBase::FillSection(IReportView* control, int32_t section, std::vector<std::wstring>* pageNames) {
    Check(control->put_CurrentSection(section));
    std::vector<std::wstring> names;
    FillSectionObjects(control, pageNames ? pageNames : &names, m_fieldMap);
}

void CllInvoiceBase::StoreMissingFieldsEmpty(const std::wstring& text) {
    for (size_t open = text.find(L'{'); open != std::wstring::npos; open = text.find(L'{', open)) {
        if (open + 1 < text.size() && text[open + 1] == L'{') {
            open += 2;
            continue;
        }
        const size_t close = text.find(L'}', open + 1);
        if (close == std::wstring::npos) break;
        const std::wstring field = text.substr(open + 1, close - open - 1);
        if (!field.empty() && field[0] != L'$' && !m_fieldMap.Find(field)) StoreField(field, L"");
        open = close + 1;
    }
}

void CllInvoiceBase::StoreMissingFieldsEmpty(IReportView* control) {
    LONG sections = 0;
    Check(control->get_SectionCount(&sections));
    for (LONG section = 1; section <= sections; ++section) {
        Check(control->put_CurrentSection(section));
        LONG count = 0;
        Check(control->get_ObjectCount(&count));
        for (LONG index = 1; index <= count; ++index) {
            OutText name, text;
            Check(control->ObjectName(index, &name));
            // The table's cells are filled row by row from their own texts (below).
            if (name.str().rfind(L"TABLE_", 0) == 0) continue;
            LONG kind = 0;
            Check(control->SelectObject(InText(name.str()), &kind));
            if (kind == reportview::kKindImage) continue;
            Check(control->get_ObjectText(&text));
            StoreMissingFieldsEmpty(text.str());
        }
    }
}

void CllInvoiceBase::FitLogoIntoItsBox(IReportView* control) {
    ImageSlot& logo = Slot(kSlotLogo);
    ObjectRecord box;
    if (!logo.ready || logo.width <= 0 || logo.height <= 0 || !ReadObject(control, L"LOGO", &box) ||
        box.width <= 0 || box.height <= 0)
        return;
    const double scale = std::min({1.0, double(box.width) / logo.width, double(box.height) / logo.height});
    logo.width = std::max<int32_t>(1, int32_t(logo.width * scale));
    logo.height = std::max<int32_t>(1, int32_t(logo.height * scale));
    logo.left = box.left;
    logo.top = box.top;
}

namespace {

// The column blocks of the VAT block, a line per rate each.
const wchar_t* const kVatColumns[] = {L"INVOICE_VAT_INDEX_BLOCK", L"INVOICE_VAT_RATE_BLOCK",
                                      L"INVOICE_VAT_AMOUNT_BLOCK", L"INVOICE_VAT_BLOCK",
                                      L"INVOICE_VAT_SUM_BLOCK",   L"INVOICE_VAT_SUM_AMOUNT_BLOCK"};
// The captions above them move with them.
constexpr std::wstring_view kVatCaptionPrefix = L"VAT_TITLE";
// The white kept between a grown block and the ink above it.
constexpr int32_t kVatGap = 40;
// The font size (points) of lines that the form gives none.
constexpr int kDefaultFontSize = 10;

bool Blank(const std::wstring& text) {
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c == L' ' || c == L'\r' || c == L'\n' || c == L'\t'; });
}

}  // namespace

int32_t CllInvoiceBase::InkHeight(IReportView* control, const ObjectRecord& object, int fontSize) {
    std::wstring text;
    ExpandPlaceholders(&object.text, &text, &m_fieldMap, nullptr);
    if (Blank(text)) return 0;
    ApplyAttributes(control, object.attributes);
    if (fontSize > 0) Check(control->put_FontSize(fontSize));
    Check(control->put_OutputWidth(object.width));
    Check(control->put_OutputHeight(0));
    LONG height = 0;
    InText in(text);
    Check(object.kind == reportview::kKindWrappedText ? control->MeasureWrappedText(in, &height)
                                                      : control->MeasureText(in, &height));
    // Measured before any text is drawn: the drawing properties go back to where they were.
    Check(control->ResetProperties());
    return height;
}

int32_t CllInvoiceBase::GrowVatBlock(IReportView* control, int32_t section, bool pushAbove, int32_t ceiling) {
    LONG sections = 0;
    Check(control->get_SectionCount(&sections));
    if (section > sections) return 0;
    Check(control->put_CurrentSection(section));
    std::vector<ObjectRecord> columns;
    for (const wchar_t* name : kVatColumns) {
        ObjectRecord record;
        if (ReadObject(control, name, &record)) columns.push_back(std::move(record));
    }
    // What the columns lack for their lines at a font size (0: their own).
    auto lacking = [&](int fontSize) {
        int32_t lack = 0;
        for (const ObjectRecord& column : columns)
            lack = std::max(lack, InkHeight(control, column, fontSize) - column.height);
        return lack;
    };
    int32_t grow = columns.empty() ? 0 : lacking(0);
    if (grow <= 0) return 0;

    int32_t top = INT32_MAX, left = INT32_MAX, right = INT32_MIN;
    for (const ObjectRecord& column : columns) {
        top = std::min(top, column.top);
        left = std::min(left, column.left);
        right = std::max(right, column.left + column.width);
    }
    // The captions on the block's top and what stands above the block in its columns.
    std::vector<ObjectRecord> captions, above;
    LONG count = 0;
    Check(control->get_ObjectCount(&count));
    for (LONG index = 1; index <= count; ++index) {
        OutText name;
        Check(control->ObjectName(index, &name));
        const std::wstring objectName = name.str();
        if (std::find(std::begin(kVatColumns), std::end(kVatColumns), objectName) != std::end(kVatColumns)) continue;
        ObjectRecord record;
        if (!ReadObject(control, objectName, &record) || record.top >= top) continue;
        if (record.left >= right || record.left + record.width <= left) continue;
        if (objectName.rfind(kVatCaptionPrefix, 0) == 0 && record.top + record.height <= top)
            captions.push_back(std::move(record));
        else
            above.push_back(std::move(record));
    }
    int32_t blockTop = top;
    for (const ObjectRecord& caption : captions) blockTop = std::min(blockTop, caption.top);

    int32_t room = 0;
    if (pushAbove) {
        // The room: what moves may rise up to the ceiling (on a page of its own, the closing
        // section's top may come up to where the page's rows begin).
        int32_t movedTop = blockTop;
        for (const ObjectRecord& object : above) movedTop = std::min(movedTop, object.top);
        room = std::max(0, movedTop - ceiling);
    } else {
        // The room: up to the ink of what stands above (a text as far as its lines reach).
        int32_t inkBottom = 0;
        for (const ObjectRecord& object : above) {
            int32_t bottom = object.top + object.height;
            if (object.kind == reportview::kKindText || object.kind == reportview::kKindWrappedText) {
                const int32_t ink = InkHeight(control, object);
                if (ink == 0) continue;
                bottom = object.top + std::min(object.height, ink);
            } else if (object.kind != reportview::kKindLine && (object.width <= 0 || object.height <= 0)) {
                continue;  // a marker
            }
            inkBottom = std::max(inkBottom, bottom);
        }
        room = std::max(0, blockTop - kVatGap - inkBottom);
    }
    if (grow > room) {
        // The lines set smaller, a point at a time, until they fit the room.
        const auto& own = reportview::Attr(columns.front().attributes, reportview::AttributeKey::FontSize);
        int size = own ? int(reportview::AttributeNumber(*own)) : kDefaultFontSize;
        while (grow > room && size > 1) grow = lacking(--size);
        const std::wstring attribute = L"FontSize=" + std::to_wstring(size) + L";";
        for (const ObjectRecord& column : columns)
            Check(control->AddObjectAttributes(InText(column.name), InText(attribute), 1));
        if (grow > room) {
            // Even at the smallest size the last lines end in an ellipsis: the page lacks rates
            // that the invoice holds, which the session log says.
            size_t lines = 0;
            for (const ObjectRecord& column : columns) {
                std::wstring text;
                ExpandPlaceholders(&column.text, &text, &m_fieldMap, nullptr);
                lines = std::max(lines, size_t(std::count(text.begin(), text.end(), L'\n')) + 1);
            }
            LogHook("the VAT block of the " + std::string(pushAbove ? "closing section" : "first page") +
                    " has no room for its " + std::to_string(lines) +
                    " rate lines even at 1 pt: the last line shown ends in an ellipsis, the rates after it are not printed");
        }
        grow = std::clamp(grow, 0, room);
    }
    auto moveUp = [&](const ObjectRecord& object) {
        Check(control->SetObjectTop(InText(object.name), object.top - grow));
    };
    for (const ObjectRecord& caption : captions) moveUp(caption);
    if (pushAbove)
        for (const ObjectRecord& object : above) moveUp(object);
    for (const ObjectRecord& column : columns) {
        moveUp(column);
        LONG kind = 0;
        Check(control->SelectObject(InText(column.name), &kind));
        Check(control->put_ObjectHeight(column.height + grow));
    }
    Check(control->CommitSection());
    return grow;
}

bool CllInvoiceBase::RenderDocument(IReportView* control, long) {
    // 1. The fields; those that the form names besides stay empty rather than print as
    // placeholders. They are found in the form's own texts, before the client's arguments
    // replace any: a placeholder in a client's text that no field fills prints as given.
    m_fieldMap.Clear();
    StoreMissingFieldsEmpty(control);
    if (ApplyPrintArguments(control) == 0 || FillFields() == 0) return false;

    // 2. The page header with its page-number objects, the table and its limits.
    std::vector<std::wstring> pageNames;
    FillSection(control, 1, &pageNames);
    std::vector<ObjectRecord> pageObjects;
    CaptureObjects(control, pageNames, &pageObjects);
    TableLayout table;
    ReadTableLayout(control, L"TABLE_SERVICE", &table);
    for (const ObjectRecord& cell : table.records) StoreMissingFieldsEmpty(cell.text);
    int32_t tableTop = 0, tableBottom = 0;
    ReadTableLimits(control, L"TABLE_SERVICE", &tableTop, &tableBottom);
    int32_t limit = INT32_MAX, unused = 0;
    ReadTableLimits(control, L"LIMIT_AMOUNT", &limit, &unused);
    // The VAT block holds every rate: on the first page it grows into the space above it; in
    // the closing section it pushes what stands above it up, and the rows end that much higher
    // on the closing page (those that no longer fit go on to the next page).
    const int32_t closingGrowth = GrowVatBlock(control, 5, true, tableTop);
    if (limit != INT32_MAX) limit -= closingGrowth;
    GrowVatBlock(control, 2, false, 0);
    Check(control->put_CurrentSection(1));

    // 3. The page templates, each the first page of a document of its own.
    Check(control->CommitSection());
    Check(control->BeginDocument());
    Check(control->put_CurrentSection(1));
    Check(control->PrintSection());
    Check(control->EndDocument());
    Check(control->SavePageTemplate(1, InText(L"PageHeader")));
    FillSection(control, 4, nullptr);
    Check(control->CommitSection());
    Check(control->BeginDocument());
    Check(control->put_CurrentSection(4));
    Check(control->PrintSection());
    Check(control->EndDocument());
    Check(control->SavePageTemplate(1, InText(L"PageContinue")));
    Check(control->BeginDocument());

    // 4. and 5. The pages.
    int32_t page = 0, rowIndex = 0;
    bool rowPending = false;
    bool rowsDone = tableBottom <= tableTop;
    bool closed = false;
    while (!closed) {
        ++page;
        table.top = tableTop;
        table.bottom = tableBottom;
        if (page == 1) {
            FillSection(control, 2, nullptr);
            ReadTableLimits(control, L"TABLE_SERVICE", &table.top, &table.bottom);  // page 1 may place it elsewhere
            Check(control->CommitSection());
            PlaceImage(control, kSlotWebstamp);
            FitLogoIntoItsBox(control);
            PlaceImage(control, kSlotLogo);
            PlaceImage(control, kSlotEsrGeometry);
            if (Slot(kSlotEsrQr).name == L"ESRQR_SUMMARY") {
                PlaceImage(control, kSlotEmptyAmountLeft);
                PlaceImage(control, kSlotEmptyAmountRight);
                PlaceImage(control, kSlotEsrQr);
                PlaceImage(control, kSlotSwissCross);
            }
            Check(control->PrintSection());
        } else {
            Check(control->NewPage());
            Check(control->PlacePageTemplate(InText(L"PageContinue")));
        }
        Check(control->PlacePageTemplate(InText(L"PageHeader")));
        PrintCapturedObjects(control, pageObjects, m_pageNumberOffset + page);

        bool closingFits = true;
        if (!rowsDone) {
            if (PrintTableRows(control, table, &rowIndex, &m_fieldMap, &rowPending)) {
                rowsDone = true;
                LONG y = 0;
                Check(control->get_OutputY(&y));
                closingFits = y <= limit;
            } else {
                closingFits = false;
            }
        }
        if (ContinueDocument() == 0) {
            Check(control->EndDocument());
            Check(control->AbandonDocument());
            return false;
        }
        if (!closingFits) {
            // The carry-over footer: filled again on every full page from the kept objects.
            Check(control->put_CurrentSection(3));
            StoreSectionObjects(control);
            FillSection(control, 3, nullptr);
            Check(control->PrintSection());
            RestoreSectionObjects(control);
        } else {
            FillSection(control, 5, nullptr);
            // The symbols go on the page where the closing section lands, whatever the page
            // estimate said. In slip-page mode they come on their canvas, which lies beneath
            // the rows, header and footer already on the page.
            PlaceImage(control, kSlotDataMatrix, m_slipPageMode);
            PlaceImage(control, kSlotEsrQr, m_slipPageMode);
            Check(control->PrintSection());
            closed = true;
        }
    }
    Check(control->EndDocument());
    Check(control->CloseScript());
    return true;
}

}  // namespace rechnova::print

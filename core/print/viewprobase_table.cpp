// The service table of a form: its cells and limits, and rows printed until
// the page is full.
#include "print/viewprobase.h"

#include "print/controlcalls.h"

#include <rechnova/sysutil.h>

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string_view>
#include <utility>

namespace rechnova::print {

namespace {

using reportview::AttributeKey;

bool IsOn(const reportview::AttributeSet& set, AttributeKey key) {
    const auto& value = reportview::Attr(set, key);
    return value && reportview::AttributeNumber(*value) != 0;
}

// Empty, or nothing but separator characters.
bool OnlySeparators(const std::wstring& text, const std::wstring& separators) {
    return std::all_of(text.begin(), text.end(),
                       [&](wchar_t c) { return separators.find(c) != std::wstring::npos; });
}

// A text that the renderer draws on one line: no line break of any kind.
bool OneLine(const std::wstring& text) {
    for (size_t at = 0; at < text.size(); ++at) {
        const wchar_t c = text[at];
        if (c == L'\r' || c == L'\n' || (c == L'{' && text.compare(at, 6, L"{\\par}") == 0)) return false;
    }
    return true;
}

bool SameText(BSTR b, std::wstring_view text) {
    return b && std::wstring_view(b, SysStringLen(b)) == text;
}

// A cell's text as the renderer takes it, kept from row to row with its length beside it: measuring
// and drawing a row take the same one, and a text as long as the last (amounts, dates, codes,
// units) is written over the kept one, without reading it first: a text given to the renderer is
// its only for the call.
BSTR KeptText(std::optional<InText>* kept, size_t* keptLength, const std::wstring& text) {
    if (*kept && *keptLength == text.size()) {
        BSTR b = **kept;
        std::copy(text.begin(), text.end(), b);
        return b;
    }
    kept->reset();
    kept->emplace(text);
    *keptLength = text.size();
    return **kept;
}

bool SameKeptText(const std::optional<InText>& kept, size_t keptLength, const std::wstring& text) {
    return kept && keptLength == text.size() && std::equal(text.begin(), text.end(), static_cast<BSTR>(*kept));
}

// The calls that put a cell's place, format and attributes before its text is measured or drawn.
// The renderer's properties are plain values that only a text's measuring or drawing reads, so a
// value that the row has put already is not put again: a cell's place where it equals the last
// one (the line's top, the common height), its format where it equals the last, and the
// after-attributes of a cell that the next cell's attributes put again before any text.
class RowCalls {
public:
    explicit RowCalls(IReportView* control) : m_control(control) {}

    void Enter(const ObjectRecord& record, const TableCellForm& form, std::optional<int32_t> y) {
        ApplyAfter(form.attributeProperties);
        if (y) Put(&IReportView::put_OutputY, *y, &m_y);
        Put(&IReportView::put_OutputX, record.left, &m_x);
        Put(&IReportView::put_OutputWidth, record.width, &m_width);
        Put(&IReportView::put_OutputHeight, record.height, &m_height);
        if (form.format.get() != m_format) {
            Check(m_control->put_ObjectFormat(*form.format));
            m_format = form.format.get();
        }
        for (const AttributeCall& call : form.attributes) Apply(call);
    }
    void Leave(const TableCellForm& form) { m_after = &form.afterAttributes; }
    // Everything put, and nothing known of the renderer's properties: others may put them next.
    void Forget() {
        ApplyAfter(0);
        m_x = m_y = m_width = m_height = std::nullopt;
        m_format = nullptr;
        m_knownProperties = 0;
    }

private:
    void Put(HRESULT (IReportView::*put)(LONG), int32_t value, std::optional<int32_t>* last) {
        if (*last == value) return;
        Check((m_control->*put)(value));
        *last = value;
    }
    // The last cell's after-attributes, less those that the next cell's attributes put again.
    void ApplyAfter(uint32_t putAgain) {
        const AttributeCalls* after = std::exchange(m_after, nullptr);
        if (!after) return;
        for (const AttributeCall& call : *after)
            if (!(call.property & putAgain)) Apply(call);
    }
    // An attribute's number or flag is not put again where the row put the same value last (most
    // cells of a row share their font and size); a text puts its property anew, and a call of a
    // property not known may change any.
    void Apply(const AttributeCall& call) {
        const uint32_t property = call.property;
        if (call.text || !property) {
            CViewProBase::ApplyAttribute(m_control, call);
            m_knownProperties &= property ? ~property : 0u;
            return;
        }
        LONG& known = m_known[size_t(std::countr_zero(property))];
        if ((m_knownProperties & property) && known == call.value) return;
        CViewProBase::ApplyAttribute(m_control, call);
        known = call.value;
        m_knownProperties |= property;
    }

    IReportView* m_control;
    std::optional<int32_t> m_x, m_y, m_width, m_height;
    const InText* m_format = nullptr;
    const AttributeCalls* m_after = nullptr;  // applied when the next cell or the row's end comes
    uint32_t m_knownProperties = 0;           // the properties put since Forget (PropertyBit)
    std::array<LONG, 32> m_known{};           // their values, by the bit's position
};

// Cells whose formats are the same text take one format: a row puts it once for all of them.
void ShareFormats(std::vector<TableCellForm>* forms) {
    for (size_t i = 0; i < forms->size(); ++i) {
        BSTR format = *(*forms)[i].format;
        for (size_t j = 0; j < i; ++j)
            if (SameText(*(*forms)[j].format, std::wstring_view(format, SysStringLen(format)))) {
                (*forms)[i].format = (*forms)[j].format;
                break;
            }
    }
}

}  // namespace

TableCellForm CViewProBase::CellForm(const ObjectRecord& record) {
    TableCellForm form;
    form.wrap = IsOn(record.attributes, AttributeKey::TableTextWrapping);
    form.skipEmpty = IsOn(record.attributes, AttributeKey::TableSkipEmpty);
    if (const auto& sep = reportview::Attr(record.attributes, AttributeKey::TableSep))
        form.separators = sys::FromUtf8(*sep);
    form.format = std::make_shared<InText>(record.format);
    form.attributes = AttributeCallsOf(record.attributes);
    form.afterAttributes = AttributeCallsOf(record.afterAttributes);
    for (const AttributeCall& call : form.attributes) form.attributeProperties |= call.property;
    return form;
}

void CViewProBase::ReadTableLayout(IReportView* control, const std::wstring& prefix, TableLayout* table) {
    *table = TableLayout();
    for (const wchar_t* suffix : {L"_HEADER", L"_DATA"}) {
        for (int line = 1;; ++line) {
            int cell = 1;
            for (;; ++cell) {
                std::wstring name = prefix + suffix + L"_" + std::to_wstring(line) + L"_" + std::to_wstring(cell);
                ObjectRecord record;
                if (!ReadObject(control, name, &record)) break;
                table->forms.push_back(CellForm(record));
                table->records.push_back(std::move(record));
                table->flags.push_back(cell == 1 ? uint32_t(TableLayout::kFirstCell) : 0u);
                Check(control->DeleteObject(InText(name)));
            }
            if (cell == 1) break;  // the lines end at the first line without its first cell
            table->flags.back() |= TableLayout::kLastCell;
        }
        if (std::wstring(suffix) == L"_HEADER") table->headerCount = table->records.size();
    }
    ShareFormats(&table->forms);
}

void CViewProBase::ReadTableLimits(IReportView* control, const std::wstring& prefix, int32_t* top, int32_t* bottom) {
    ObjectRecord record;
    if (ReadObject(control, prefix + L"_TOP", &record)) {
        *top = record.top;
        Check(control->DeleteObject(InText(record.name)));
    }
    if (ReadObject(control, prefix + L"_BOTTOM", &record)) {
        *bottom = record.top;
        Check(control->DeleteObject(InText(record.name)));
    }
}

bool CViewProBase::PrintTableRows(IReportView* control, const TableLayout& table, int32_t* rowNumber,
                                  FieldMap* fields, bool* rowPending) {
    // The cells keep their buffers from page to page; what was measured counts in this call only.
    if (m_tableCellCount != table.records.size()) {
        m_tableCells = std::make_unique<TableCell[]>(table.records.size());
        m_tableCellCount = table.records.size();
    }
    TableCell* cells = m_tableCells.get();
    for (size_t i = 0; i < m_tableCellCount; ++i) cells[i].measured = -1;
    // A layout that ReadTableLayout did not make gets its cells' forms here.
    std::vector<TableCellForm> ownForms;
    const std::vector<TableCellForm>* forms = &table.forms;
    if (forms->size() != table.records.size()) {
        for (const ObjectRecord& record : table.records) ownForms.push_back(CellForm(record));
        ShareFormats(&ownForms);
        forms = &ownForms;
    }
    RowCalls calls(control);
    int32_t y = table.top;
    Check(control->put_OutputY(y));
    bool firstRowOfCall = true;
    for (;;) {
        if (!(firstRowOfCall && *rowPending)) {
            calls.Forget();  // a filler's row may reach the renderer too
            if (!FetchRow(*rowNumber == 0, *rowNumber, fields)) {
                Check(control->put_OutputY(y));
                *rowPending = false;
                return true;
            }
        }
        size_t begin = firstRowOfCall ? 0 : table.headerCount;
        // Measure the row: its lines, each as tall as its tallest cell.
        int32_t rowBottom = y, lineHeight = 0;
        for (size_t i = begin; i < table.records.size(); ++i) {
            const ObjectRecord& record = table.records[i];
            const TableCellForm& form = (*forms)[i];
            TableCell& cell = cells[i];
            if (form.separators) {
                const std::wstring& pair = *form.separators;
                if (pair.size() == 1) m_separators[0] = pair[0];
                if (pair.size() >= 2) m_separators = pair.substr(0, 2);
            }
            if (fields) {
                if (const std::wstring* value = ShownAsItIs(&record.text, fields, cell.values))
                    cell.shown = value;
                else
                    ExpandPlaceholders(&record.text, &cell.text, fields, nullptr, &cell.values, &cell.shown);
            } else {
                cell.shown = &record.text;
            }
            const std::wstring& text = *cell.shown;
            // Empty: every value found is empty and the template's own characters are nothing but
            // separators. A value is a client's text, whole: its "|" or ";" is never the pair.
            cell.skip = form.skipEmpty && OnlySeparators(text, m_separators) &&
                        (!fields || std::all_of(cell.values.found.begin(), cell.values.found.end(),
                                                [](const auto& found) { return found.second->empty(); }));
            // A cell is measured again where its height may differ from the text measured last:
            // a wrapped cell for another text, an unwrapped one where either text has more than
            // one line (its height is that of its lines).
            const bool plain = !form.wrap && OneLine(text);
            const bool again = cell.measured < 0 ||
                               (form.wrap ? !SameKeptText(cell.bstr, cell.bstrLength, text) : !(plain && cell.plain));
            if (cell.skip) {
                cell.height = 0;
            } else if (!again) {
                cell.height = cell.measured;
            } else {
                calls.Enter(record, form, std::nullopt);
                LONG height = 0;
                BSTR kept = KeptText(&cell.bstr, &cell.bstrLength, text);
                Check(form.wrap ? control->MeasureWrappedText(kept, &height) : control->MeasureText(kept, &height));
                calls.Leave(form);
                cell.height = cell.measured = height;
                cell.plain = plain;
            }
            uint32_t flags = table.flags[i];
            lineHeight = (flags & TableLayout::kFirstCell) ? cell.height : std::max(lineHeight, cell.height);
            if (flags & TableLayout::kLastCell) rowBottom += lineHeight;
        }
        // The page is full: the row waits for the next page. A row that does not fit even on
        // an empty table area is printed all the same, so that the pages come to an end.
        if (rowBottom > table.bottom && !firstRowOfCall) {
            calls.Forget();
            *rowPending = true;
            Check(control->put_OutputY(y));
            return false;
        }
        // Draw it line by line.
        int32_t lineY = y;
        lineHeight = 0;
        for (size_t i = begin; i < table.records.size(); ++i) {
            const TableCellForm& form = (*forms)[i];
            TableCell& cell = cells[i];
            uint32_t flags = table.flags[i];
            lineHeight = (flags & TableLayout::kFirstCell) ? cell.height : std::max(lineHeight, cell.height);
            if (!cell.skip) {
                calls.Enter(table.records[i], form, lineY);
                BSTR text = KeptText(&cell.bstr, &cell.bstrLength, *cell.shown);
                Check(form.wrap ? control->OutputWrappedText(text) : control->OutputText(text));
                calls.Leave(form);
            }
            if (flags & TableLayout::kLastCell) lineY += lineHeight;
        }
        y = rowBottom;
        ++*rowNumber;
        *rowPending = false;
        firstRowOfCall = false;
    }
}

}  // namespace rechnova::print

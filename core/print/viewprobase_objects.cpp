// The report host's work on the objects of a form: placeholders, captured page
// objects, the object store, attributes, adjustments and image slots.
#include "print/viewprobase.h"

#include "print/controlcalls.h"

#include <reportform.h>

#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

namespace rechnova::print {

namespace {

// Ties the name of an image object in the form to the slot that holds its picture until PlaceImage
// prints it. FillSectionObjects walks the table to find the objects to collect, and
// CollectImageObject walks it to recognise a placeholder text that was left unfilled.
struct ImageObjectName {
    const wchar_t* name;
    ImageSlotId slot;
};
// ESRQR_SUMMARY and ESRQR_DETAIL share one slot, so the slot holds one of the two at a time; the
// names themselves must stay distinct, since the loops over this table compare by name.
const ImageObjectName kImageObjects[] = {
    {L"WEBSTAMP", kSlotWebstamp},
    {L"LOGO", kSlotLogo},
    {L"DATAMATRIX", kSlotDataMatrix},
    {L"ESRQR_SUMMARY", kSlotEsrQr},
    {L"ESRQR_DETAIL", kSlotEsrQr},
    {L"ESRQR_SWISSCROSS", kSlotSwissCross},
    {L"ESRQR_EMPTYAMOUNT_LEFT", kSlotEmptyAmountLeft},
    {L"ESRQR_EMPTYAMOUNT_RIGHT", kSlotEmptyAmountRight},
    {L"ESR_GEOMETRY", kSlotEsrGeometry},
};

// An address's optional parts, which its lines give way for where the box is not tall enough for
// them all: the c/o line and the PO box.
bool IsOptionalAddressField(std::wstring_view name) {
    // The name must be longer than the ending, so a bare "_POBOX" does not count as an optional
    // part.
    auto endsWith = [&](std::wstring_view end) {
        return name.size() > end.size() && name.substr(name.size() - end.size()) == end;
    };
    return endsWith(L"_SUBADDRESS") || endsWith(L"_POBOX");
}

// The lines (from 1) of a filled text that an optional address part fills alone, as "3,5"; empty
// when the template has none. A template line that is one field alone and empty is left out of
// the filled text (ExpandPlaceholders), any other line holds as many lines as its values make.
// Where the count does not come out at the filled text's lines, none is named.
std::wstring OptionalLineNumbers(const std::wstring& text, const FieldMap& fields, const std::wstring& filled,
                                 bool* any) {
    *any = false;
    std::wstring list;
    size_t line = 1;  // of the filled text
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(L'\n', start);
        const bool last = end == std::wstring::npos;
        if (last) end = text.size();
        std::wstring_view part(text.data() + start, end - start);
        // With "\r\n" line ends the "\r" would hide the closing brace from the test for a field
        // standing alone.
        if (!part.empty() && part.back() == L'\r') part.remove_suffix(1);
        // A template line gives one line, plus one for each line break inside the values it names.
        size_t lines = 1;
        // The first brace after the opening one must be the last character: "{A}" stands alone,
        // "{A}{B}" and "Tel {A}" do not.
        const bool alone = part.size() > 2 && part.front() == L'{' && part.back() == L'}' &&
                           part.find_first_of(L"{}", 1) == part.size() - 1;
        for (size_t open = part.find(L'{'); open != std::wstring_view::npos; open = part.find(L'{', open + 1)) {
            const size_t close = part.find(L'}', open);
            if (close == std::wstring_view::npos) break;
            if (const std::wstring* value = fields.Find(part.substr(open + 1, close - open - 1)))
                lines += size_t(std::count(value->begin(), value->end(), L'\n'));
        }
        if (alone) {
            const std::wstring_view name = part.substr(1, part.size() - 2);
            const std::wstring* value = fields.Find(name);
            // ExpandPlaceholders removes the line break after such an empty field, so it adds no
            // line. On the last template line there is no break to remove, and an empty line
            // remains and is counted.
            if (value && value->empty() && !last) lines = 0;
            if (IsOptionalAddressField(name)) {
                *any = true;
                // A value of several lines is named by its first line. An empty or unknown one is
                // not listed, though it still sets *any, so the caller learns that the template
                // has optional parts.
                if (value && !value->empty()) list += (list.empty() ? L"" : L",") + std::to_wstring(line);
            }
        }
        line += lines;
        if (last) break;
        start = end + 1;
    }
    // The count starts at 1, so line - 1 is the number of lines expected. Naming none on a
    // mismatch keeps a wrong line from being treated as optional.
    if (line - 1 != 1 + size_t(std::count(filled.begin(), filled.end(), L'\n'))) return {};
    return list;
}

// An empty path, a failed stat and anything but a regular file, such as a directory, all count as
// not there.
bool FileExists(const std::wstring& path) {
    struct stat st;
    return !path.empty() && stat(sys::ToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::wstring Wide(const std::string& utf8) { return sys::FromUtf8(utf8); }

// The description of a form file in the trace: path, creation and modification time, size.
std::string FileDescription(const std::wstring& path) {
    std::string file = sys::ToUtf8(path);
    struct stat st;
    // A file that cannot be read still gets a description, so the trace line of a failed load
    // names its path.
    if (stat(file.c_str(), &st) != 0) return "#" + file + "#ERR#";
    // The modification time stands in where FileCreationTime leaves the value untouched.
    time_t created = st.st_mtime;
    sys::FileCreationTime(file, &created);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "#%ld#%ld#%ld#", long(created), long(st.st_mtime), long(st.st_size));
    return "#" + file + buffer;
}

}  // namespace

// ---------------------------------------------------------------- script

void CViewProBase::LoadScript(const std::wstring& formPath) {
    LONG status = 0, sections = 0;
    // Cleared before the opening, so that the test below does not see an error left over from
    // earlier.
    m_errorEvent = false;
    Check(m_control->OpenScript(InText(formPath), &status));
    Check(m_control->get_SectionCount(&sections));
    // Three things refuse the form: a zero status, an error event raised meanwhile, or more than
    // 12 sections; exactly 12 is still accepted.
    if (status == 0 || m_errorEvent || sections > 12) {
        char head[64];
        std::snprintf(head, sizeof head, "LoadScript: open script #%d", int(status));
        Trace(head + FileDescription(formPath));
        // The results of these two calls are not checked, so that trouble while tidying up does
        // not take the place of error 1076 and the exception below.
        m_control->ClearStore();
        m_control->CloseScript();
        ReportError(1076, kSubInvalidData, __LINE__);
        throw ControlFailure(E_FAIL);
    }
    // Coding lines keep their font width on every screen: no narrowing by screen shape.
}

// ---------------------------------------------------------------- placeholders

int CViewProBase::ExpandPlaceholders(const std::wstring* text, std::wstring* out, const FieldMap* fields,
                                     bool* pageFlag, RememberedValues* remembered,
                                     const std::wstring** shown) {
    // The return value counts the placeholders that had a value. Unknown ones stay in the text
    // with their braces and are not counted, so 0 tells the caller that there is nothing to write
    // back.
    out->clear();
    if (pageFlag) *pageFlag = false;
    if (shown && remembered) {
        // On this short path out stays empty and *shown points at the value itself. A caller that
        // passes shown must therefore read the result through it and not from out.
        if (const std::wstring* value = ShownAsItIs(text, fields, *remembered)) {
            *shown = value;
            return 1;
        }
    }
    if (shown) *shown = out;
    if (!text) return 0;
    const std::wstring& t = *text;
    // The memory holds for one text, one field map and one generation of that map; a change in any
    // of them drops the pointers kept into the map. The text is compared by address, so its
    // characters must not change in place while it is remembered.
    if (remembered && (remembered->text != text || remembered->fields != fields ||
                       (fields && remembered->generation != fields->Generation()))) {
        *remembered = RememberedValues{text, fields, fields ? fields->Generation() : 0, {}, -1};
    }
    // A name not found is looked up again next time: it may be stored by then.
    auto find = [&](std::wstring_view name, size_t open) -> const std::wstring* {
        if (!fields) return nullptr;
        if (!remembered) return fields->Find(name);
        // Kept by the position of the opening brace, not by name, which saves the lookup in the
        // map; a name used twice in the text has two entries.
        for (const auto& [at, value] : remembered->found)
            if (at == open) return value;
        const std::wstring* value = fields->Find(name);
        if (value) remembered->found.emplace_back(open, value);
        return value;
    };
    // A text that is one placeholder and nothing else (a table cell's, mostly) is its value: an
    // empty one has no separator around it to take.
    const int whole = remembered && remembered->whole >= 0
                          ? remembered->whole
                          : int(t.size() >= 2 && t[0] == L'{' && t[1] != L'{' && t.find(L'}', 1) == t.size() - 1);
    // Kept as 0 or 1, with -1 for not yet tested. "{CITY}" gives 1; "{A}{B}" gives 0 because its
    // first closing brace is not the last character.
    if (remembered) remembered->whole = whole;
    int count = 0;
    // A whole placeholder is dealt with in the block below, and starting at the end keeps the loop
    // from running over it again.
    size_t i = whole ? t.size() : 0;
    if (whole) {
        const std::wstring_view name(t.data() + 1, t.size() - 2);
        if (const std::wstring* found = find(name, 0)) {
            ++count;
            // A value that needs no change is handed out by pointer and not copied, so it must
            // outlive the caller's use of *shown.
            if (shown && ExpandsToItself(*found)) {
                *shown = found;
                return count;
            }
            *out += *found;  // the value alone is its own paragraph
        } else {
            // The page number is not known yet while a section is being filled. The flag lets the
            // caller set the object aside, and the text keeps its braces for the later expansion.
            if (name == L"$PAGE" && pageFlag) *pageFlag = true;
            *out = t;
        }
    }
    while (i < t.size()) {
        size_t open = t.find(L'{', i);
        if (open == std::wstring::npos) {
            out->append(t, i, std::wstring::npos);
            break;
        }
        out->append(t, i, open - i);
        // A doubled opening brace stands for one literal brace: "{{A}" comes out as "{A}". Closing
        // braces outside a placeholder are copied as they are.
        if (open + 1 < t.size() && t[open + 1] == L'{') {
            *out += L'{';
            i = open + 2;
            continue;
        }
        size_t close = t.find(L'}', open + 1);
        if (close == std::wstring::npos) {  // no closing brace: the rest stands as it is
            out->append(t, open, std::wstring::npos);
            break;
        }
        const std::wstring_view name(t.data() + open + 1, close - open - 1);
        const std::wstring* found = find(name, open);
        i = close + 1;
        if (!found) {
            if (name == L"$PAGE" && pageFlag) *pageFlag = true;
            out->append(t, open, close + 1 - open);
            continue;
        }
        ++count;
        // Comparing the length before and after shows whether the value added anything; only an
        // empty one goes on to the separator rules below.
        const size_t start = out->size();
        // A client's value whole (its "|" and ";" kept), joined with the template's text and other
        // values as a bidi isolate where its direction could move its neighbours.
        rechnova::AppendBidiIsolated(out, *found);
        if (out->size() > start) continue;
        // An empty value takes one separator with it.
        wchar_t before = open > 0 ? t[open - 1] : 0;
        wchar_t after = i < t.size() ? t[i] : 0;
        // Beside "|" or directly before another placeholder nothing is taken: "A|{X}|B" becomes
        // "A||B", so the number of parts between the bars stays the same.
        if (before == L'|' || after == L'|' || after == L'{') continue;
        // With A empty, "{A} · {B}" becomes just B's value, with no dot in front.
        if (t.compare(i, 3, std::wstring{L' ', kMiddleDot, L' '}) == 0) {
            i += 3;
        } else if (open == 0 || before == L'\n') {
            // At the start of a line the empty value takes the line break, so "{A}\n{B}" leaves no
            // blank first line. "\r\n" goes as a pair, since taking one character would leave a
            // stray "\n". In the middle of a line nothing is taken.
            if (t.compare(i, 2, L"\r\n") == 0)
                i += 2;
            else if (i < t.size())
                i += 1;
        }
    }
    // An empty last part leaves its dot behind, and this cuts the dot and the space after it: "A ·
    // " (4 characters) becomes "A " (2), keeping the space before the dot.
    if (out->size() > 3 && (*out)[out->size() - 2] == kMiddleDot && out->back() == L' ') out->resize(out->size() - 2);
    return count;
}

// Works on the section that is current in the control. pageNames receives the objects still
// waiting for a page number, in the form CaptureObjects takes them.
void CViewProBase::FillSectionObjects(IReportView* control, std::vector<std::wstring>* pageNames,
                                      const FieldMap& fields) {
    pageNames->clear();
    LONG count = 0;
    Check(control->get_ObjectCount(&count));
    for (LONG index = 1; index <= count; ++index) {
        OutText nameOut, textOut;
        Check(control->ObjectName(index, &nameOut));
        std::wstring name = nameOut.str();
        LONG kind = 0;
        // The getters that follow read the selected object, so the selection has to come first.
        Check(control->SelectObject(InText(name), &kind));
        Check(control->get_ObjectText(&textOut));
        // This object's own text is ignored, and it is filled from a fixed placeholder whatever
        // the form says.
        std::wstring text = name == L"AMOUNT_BATCHTOTAL" ? L"{INVOICE_CHARGE_PRINTED}" : textOut.str();
        std::wstring expanded;
        bool page = false;
        if (ExpandPlaceholders(&text, &expanded, &fields, &page) > 0) {
            Check(control->SetObjectText(InText(name), InText(expanded)));
            bool optional = false;
            // Other kinds leave optional false and get no such attribute. The unexpanded text is
            // passed along because the field names are gone from the filled one.
            const std::wstring lines = kind == reportview::kKindText ? OptionalLineNumbers(text, fields, expanded, &optional)
                                                                     : std::wstring();
            // Written even when the list is empty, for instance when the optional parts have no
            // value.
            if (optional)
                Check(control->AddObjectAttributes(InText(name), InText(L"OptionalLines=" + lines), 1));
        }
        if (page) pageNames->push_back(name);
        // Comes after the text was written back, because CollectImageObject reads the object's
        // text again and needs the filled-in file path, not the placeholder.
        if (kind == reportview::kKindImage)
            for (const ImageObjectName& image : kImageObjects)
                if (name == image.name) CollectImageObject(control, name, image.slot);
    }
}

// ---------------------------------------------------------------- objects

bool CViewProBase::ReadObject(IReportView* control, const std::wstring& name, ObjectRecord* record) {
    *record = ObjectRecord();
    LONG kind = 0;
    Check(control->SelectObject(InText(name), &kind));
    // Kind 0 means that the section has no object of this name; the record is then left in its
    // reset state.
    if (kind == 0) return false;
    record->name = name;
    record->kind = kind;
    LONG value = 0;
    Check(control->get_ObjectLeft(&value));
    record->left = value;
    Check(control->get_ObjectTop(&value));
    record->top = value;
    Check(control->get_ObjectWidth(&value));
    record->width = value;
    Check(control->get_ObjectHeight(&value));
    record->height = value;
    OutText text, format, attributes, after;
    Check(control->get_ObjectText(&text));
    Check(control->get_ObjectFormat(&format));
    Check(control->get_ObjectAttributes(&attributes));
    Check(control->get_ObjectAfterAttributes(&after));
    record->text = text.str();
    record->format = format.str();
    record->attributes = ParseAttributes(attributes.str());
    record->afterAttributes = ParseAttributes(after.str());
    return true;
}

// Moves objects out of the section into records, so that PrintCapturedObjects can draw them once
// the page number is known. Records are appended to what the vector already holds, and names
// without an object are skipped.
void CViewProBase::CaptureObjects(IReportView* control, const std::vector<std::wstring>& names,
                                  std::vector<ObjectRecord>* records) {
    for (const std::wstring& name : names) {
        ObjectRecord record;
        if (!ReadObject(control, name, &record)) continue;
        records->push_back(std::move(record));
        // Deleted only after the record is complete, since the record is then what remains of the
        // object.
        Check(control->DeleteObject(InText(name)));
    }
}

void CViewProBase::PrintCapturedObjects(IReportView* control, const std::vector<ObjectRecord>& records, int32_t page) {
    FieldMap fields;
    // The map holds nothing but the page number: "{$PAGE}" on page 3 prints "3", while any other
    // placeholder left in the text prints with its braces.
    fields.Store(L"$PAGE", std::to_wstring(page));
    // Each text is drawn in its object's box, so that its alignment holds (a page number aligned
    // right ends at the box's right edge); the output position is the table's and is kept.
    LONG x = 0, y = 0, width = 0, height = 0;
    Check(control->get_OutputX(&x));
    Check(control->get_OutputY(&y));
    Check(control->get_OutputWidth(&width));
    Check(control->get_OutputHeight(&height));
    for (const ObjectRecord& record : records) {
        std::wstring text;
        ExpandPlaceholders(&record.text, &text, &fields, nullptr);
        // Attributes are applied for every kind of record, also for those that draw no text here,
        // so their effect on what follows is kept.
        ApplyAttributes(control, record.attributes);
        if (record.kind == reportview::kKindText || record.kind == reportview::kKindWrappedText) {
            Check(control->put_OutputX(record.left));
            Check(control->put_OutputY(record.top));
            Check(control->put_OutputWidth(record.width));
            Check(control->put_OutputHeight(record.height));
            InText out(text);
            Check(record.kind == reportview::kKindWrappedText ? control->OutputWrappedText(out)
                                                               : control->OutputText(out));
        }
        ApplyAttributes(control, record.afterAttributes);
    }
    Check(control->put_OutputX(x));
    Check(control->put_OutputY(y));
    Check(control->put_OutputWidth(width));
    Check(control->put_OutputHeight(height));
}

// Saves the current section's objects under their own names. The store is cleared first, so it
// holds one section at a time and a new call discards the one before.
void CViewProBase::StoreSectionObjects(IReportView* control) {
    Check(control->ClearStore());
    LONG count = 0;
    Check(control->get_ObjectCount(&count));
    for (LONG index = 1; index <= count; ++index) {
        OutText name;
        Check(control->ObjectName(index, &name));
        InText key(name.str());
        Check(control->StoreObject(key, key));
    }
}

// Counterpart of StoreSectionObjects: it goes by the stored names and count, not by the objects
// the section has now, so objects deleted since then are asked for as well.
void CViewProBase::RestoreSectionObjects(IReportView* control) {
    Check(control->BeginRestore());
    LONG count = 0;
    Check(control->get_StoredCount(&count));
    for (LONG index = 1; index <= count; ++index) {
        OutText name;
        Check(control->StoredName(index, &name));
        InText key(name.str());
        Check(control->RestoreObject(key, key));
    }
}

// ---------------------------------------------------------------- attributes

reportview::AttributeSet CViewProBase::ParseAttributes(const std::wstring& text) {
    return reportview::ParseAttributes(sys::ToUtf8(text));
}

// Works out the calls from the set each time; a caller that applies the same attributes repeatedly
// can keep the result of AttributeCallsOf and use the overload below.
void CViewProBase::ApplyAttributes(IReportView* control, const reportview::AttributeSet& set) {
    ApplyAttributes(control, AttributeCallsOf(set));
}

void CViewProBase::ApplyAttributes(IReportView* control, const AttributeCalls& calls) {
    for (const AttributeCall& call : calls) ApplyAttribute(control, call);
}

// One of the three setter pointers must be set. Text is the fallback, so a call with neither a
// number nor a flag setter needs a text setter.
void CViewProBase::ApplyAttribute(IReportView* control, const AttributeCall& call) {
    if (call.number)
        Check((control->*call.number)(call.value));
    else if (call.flag)
        Check((control->*call.flag)(call.value != 0 ? VARIANT_TRUE : VARIANT_FALSE));
    else
        Check((control->*call.text)(InText(call.textValue)));
}

// Attributes missing from the set produce no call, so the control keeps its present value for
// them. The calls come in the fixed order of the list below, not in the order of the attribute
// text.
AttributeCalls CViewProBase::AttributeCallsOf(const reportview::AttributeSet& set) {
    using reportview::AttributeKey;
    using reportview::AttributeNumber;
    AttributeCalls calls;
    auto number = [&](AttributeKey key, HRESULT (IReportView::*put)(LONG)) {
        if (const auto& v = reportview::Attr(set, key))
            calls.push_back({.number = put, .value = AttributeNumber(*v), .property = PropertyBit(key)});
    };
    auto flag = [&](AttributeKey key, HRESULT (IReportView::*put)(VARIANT_BOOL)) {
        // Any number other than 0 switches the flag on and is stored as 1.
        if (const auto& v = reportview::Attr(set, key))
            calls.push_back({.flag = put, .value = AttributeNumber(*v) != 0 ? 1 : 0, .property = PropertyBit(key)});
    };
    auto color = [&](AttributeKey key, HRESULT (IReportView::*put)(LONG)) {
        if (const auto& v = reportview::Attr(set, key))
            if (auto c = reportview::ParseColor(*v))
                calls.push_back({.number = put, .value = LONG(*c), .property = PropertyBit(key)});
    };
    auto text = [&](AttributeKey key, HRESULT (IReportView::*put)(BSTR)) {
        if (const auto& v = reportview::Attr(set, key))
            calls.push_back({.text = put, .textValue = Wide(*v), .property = PropertyBit(key)});
    };
    number(AttributeKey::ObjectBorderStyle, &IReportView::put_BorderStyle);
    number(AttributeKey::ObjectAlign, &IReportView::put_Alignment);
    number(AttributeKey::ObjectMarginHorz, &IReportView::put_MarginHorz);
    number(AttributeKey::ObjectMarginVert, &IReportView::put_MarginVert);
    number(AttributeKey::ObjectRotation, &IReportView::put_Rotation);
    color(AttributeKey::ObjectBorderColor, &IReportView::put_BorderColor);
    color(AttributeKey::ObjectBKColor, &IReportView::put_BackColor);
    number(AttributeKey::PenStyle, &IReportView::put_PenStyle);
    number(AttributeKey::PenWidth, &IReportView::put_PenWidth);
    color(AttributeKey::ForeColor, &IReportView::put_ForeColor);
    // The key FontName carries a number here, while ObjectFontName carries the name as text. With
    // both present the name is set after the number.
    number(AttributeKey::FontName, &IReportView::put_FontNumber);
    text(AttributeKey::ObjectFontName, &IReportView::put_FontName);
    number(AttributeKey::FontSize, &IReportView::put_FontSize);
    flag(AttributeKey::FontBold, &IReportView::put_FontBold);
    flag(AttributeKey::FontItalic, &IReportView::put_FontItalic);
    flag(AttributeKey::FontUnderline, &IReportView::put_FontUnderline);
    flag(AttributeKey::FontStrikeout, &IReportView::put_FontStrikeout);
    number(AttributeKey::LineSpacing, &IReportView::put_LineSpacing);
    number(AttributeKey::TextAngle, &IReportView::put_TextAngle);
    text(AttributeKey::TableSep, &IReportView::put_TableSeparator);
    return calls;
}

// ---------------------------------------------------------------- adjustments and definitions

// Runs body for the sections from max(first, 1) to last (last below 1 or above the count: the
// count), each made current; body answers whether it changed the section.
template <class Body>
static void ForSections(IReportView* control, int32_t first, int32_t last, Body body) {
    LONG sections = 0;
    Check(control->get_SectionCount(&sections));
    // With 4 sections, a last of 0 or 9 becomes 4; a first beyond last runs nothing.
    if (last < 1 || last > sections) last = sections;
    for (int32_t section = std::max(first, 1); section <= last; ++section) {
        Check(control->put_CurrentSection(section));
        // The section visited last stays current afterwards, so a caller that needs another one
        // must set it again.
        if (body()) Check(control->CommitSection());
    }
}

// Shifts are added to the position each object has now, whereas RedefineObjects sets positions
// outright. One list of records serves all sections, as names a section lacks are passed over.
bool CViewProBase::ApplyAdjustments(IReportView* control, const std::vector<AdjustmentRecord>& records, int32_t first,
                                    int32_t last) {
    try {
        ForSections(control, first, last, [&] {
            // Starting from zero keeps a global shift set earlier from staying in force when the
            // records hold none.
            Check(control->put_GlobalShiftX(0));
            Check(control->put_GlobalShiftY(0));
            bool moved = false;
            for (const AdjustmentRecord& record : records) {
                InText name(record.name);
                LONG kind = 0;
                Check(control->SelectObject(name, &kind));
                if (kind == 0) {
                    // This name stands for the whole page and not for an object, so it is looked
                    // for only where no object was found. It leaves moved false, and a section
                    // with no other match is not committed.
                    if (record.name == L"$DOCUMENT_GLOBAL_SHIFT") {
                        using reportview::ClampTwips;
                        if (record.horizontal) Check(control->put_GlobalShiftX(ClampTwips(record.horizontal)));
                        if (record.vertical) Check(control->put_GlobalShiftY(ClampTwips(record.vertical)));
                    }
                    continue;
                }
                LONG left = 0, top = 0;
                Check(control->get_ObjectLeft(&left));
                Check(control->get_ObjectTop(&top));
                // Shifts come from a profile (outside input): the sum stays within the form's range.
                Check(control->SetObjectLeft(name, reportview::ClampTwips(int64_t(left) + record.horizontal)));
                Check(control->SetObjectTop(name, reportview::ClampTwips(int64_t(top) + record.vertical)));
                moved = true;
            }
            return moved;
        });
        return true;
    } catch (...) {
        // The exception ends here as error 1072 and false. Sections committed before the failure
        // are not put back.
        ReportError(1072, kSubException, __LINE__);
        return false;
    }
}

bool CViewProBase::RedefineObjects(IReportView* control, const std::vector<DefinitionRecord>& records, int32_t first,
                                   int32_t last) {
    try {
        ForSections(control, first, last, [&] {
            bool changed = false;
            for (const DefinitionRecord& r : records) {
                InText name(r.name);
                LONG kind = 0;
                Check(control->SelectObject(name, &kind));
                // An object that is not in this section is not created, so a definition changes
                // only what the form already holds.
                if (kind == 0) continue;
                Check(control->RedefineObject(name, r.left, r.top, r.width, r.height, InText(r.text), InText(r.format),
                                              InText(r.attributes), InText(r.afterAttributes), r.kind, r.reserved));
                changed = true;
            }
            return changed;
        });
        return true;
    } catch (...) {
        ReportError(1073, kSubException, __LINE__);
        return false;
    }
}

// ---------------------------------------------------------------- images

void CViewProBase::SetImageSpec(const std::wstring& name, const std::wstring& file, double left, double top,
                                double width, double height, ImageSlotId slot) {
    ImageSlot& s = m_slots[slot];
    // Resetting the whole slot also drops the symbol offsets, so these have to be set after this
    // call.
    s = ImageSlot();
    s.name = name;
    s.file = file;
    // Cuts toward zero: 12.9 gives 12 and -12.9 gives -12. Values between -1 and 1 become 0, which
    // later means that the object's own position is used.
    s.left = int32_t(std::trunc(left));
    s.top = int32_t(std::trunc(top));
    s.width = int32_t(std::trunc(width));
    s.height = int32_t(std::trunc(height));
    // A ready slot takes precedence over the form's own image text in CollectImageObject; a
    // missing file leaves that text in charge.
    s.ready = FileExists(file);
}

void CViewProBase::CollectImageObject(IReportView* control, const std::wstring& name, ImageSlotId slot) {
    InText key(name);
    LONG kind = 0;
    Check(control->SelectObject(key, &kind));
    OutText textOut;
    Check(control->get_ObjectText(&textOut));
    std::wstring text = textOut.str();
    // The text is emptied because the picture is printed from the slot; it was read just before,
    // as it holds the file path.
    Check(control->SetObjectText(key, InText(L"")));
    LONG left = 0, top = 0;
    Check(control->get_ObjectLeft(&left));
    Check(control->get_ObjectTop(&top));
    ImageSlot& s = m_slots[slot];
    // The file given through SetImageSpec stays, and only a coordinate of 0 is taken from the
    // object, less the symbol's offset: left 2000 with symbolLeft 100 gives 1900.
    if (s.ready) {
        if (s.left == 0) s.left = left - s.symbolLeft;
        if (s.top == 0) s.top = top - s.symbolTop;
        return;
    }
    s = ImageSlot();
    // A text that is still a placeholder names no file. Returning now leaves the slot empty, and
    // PlaceImage then prints nothing for it.
    for (const ImageObjectName& image : kImageObjects)
        if (text == std::wstring(L"{") + image.name + L"}") return;
    s.name = name;
    s.file = text;
    s.left = left;
    s.top = top;
    static const struct {
        const wchar_t* name;
        int32_t size[2];
        bool ready;
    } kSizes[] = {
        {L"WEBSTAMP", {4195, 1984}, true},      {L"DATAMATRIX", {768, 768}, false},
        {L"LOGO", {512, 512}, false},           {L"ESRQR_SUMMARY", {2050, 2050}, false},
        {L"ESRQR_DETAIL", {1850, 1850}, false},
    };
    // Names not in the list keep the slot's default size and ready state. WEBSTAMP is the one
    // entry that becomes ready here, without a look at the file.
    for (const auto& entry : kSizes)
        if (name == entry.name) {
            s.width = entry.size[0];
            s.height = entry.size[1];
            s.ready = entry.ready;
        }
}

// The position of the image object `name` in the first section of the form that holds one; the
// current section stays as it was.
bool CViewProBase::FindImageObject(IReportView* control, const std::wstring& name, LONG* left, LONG* top) {
    LONG current = 0, sections = 0;
    Check(control->get_CurrentSection(&current));
    Check(control->get_SectionCount(&sections));
    InText key(name);
    bool found = false;
    for (LONG section = 1; section <= sections && !found; ++section) {
        Check(control->put_CurrentSection(section));
        LONG kind = 0;
        Check(control->SelectObject(key, &kind));
        // An object of the same name but another kind does not count. Without a match, left and
        // top keep what the caller put there.
        if (kind != reportview::kKindImage) continue;
        Check(control->get_ObjectLeft(left));
        Check(control->get_ObjectTop(top));
        found = true;
    }
    // A number below 1 names no section that could be set again.
    if (current >= 1) Check(control->put_CurrentSection(current));
    return found;
}

// Prints a slot's picture and uses the slot up, so each picture has to be set or collected again
// before it can be printed once more.
void CViewProBase::PlaceImage(IReportView* control, ImageSlotId slot, bool under) {
    ImageSlot& s = m_slots[slot];
    if (s.file.empty()) return;
    // An image placed before its object's section was filled (the symbol page) still goes to the
    // object's position where its own coordinate is 0.
    LONG left = 0, top = 0;
    // The search through the sections is made only when a coordinate is missing; without a
    // matching object the 0 stands as the position.
    if (s.ready && (s.left == 0 || s.top == 0) && FindImageObject(control, s.name, &left, &top)) {
        if (s.left == 0) s.left = left - s.symbolLeft;
        if (s.top == 0) s.top = top - s.symbolTop;
    }
    // The file is tested again because a slot can be ready without a test, as WEBSTAMP is, and a
    // file may be gone since it was set.
    if (s.ready && FileExists(s.file)) {
        if (under)
            Check(control->ImageUnder(InText(s.file), s.left, s.top, s.width, s.height));
        else
            Check(control->ImageAt(InText(s.file), s.left, s.top, s.width, s.height));
    }
    // Also reached when nothing was printed, so a picture that was not ready does not turn up on a
    // later page.
    s = ImageSlot();
}

}  // namespace rechnova::print

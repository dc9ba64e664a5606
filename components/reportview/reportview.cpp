// The COM class ReportView over the renderer, and the library's entry points.
#include "reportengine.h"
#include "reportviewversion.h"

#include <rechnova/ReportView.h>
#include <rechnova/comobj.h>
#include <rechnova/comptr.h>
#include <rechnova/numericlocale.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>
#include <rechnova/versionrecord.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

namespace rechnova::reportview {

namespace {

// The length comes from SysStringLen, not from a terminator, so a text with an embedded null
// character is converted whole. A null BSTR is a valid empty text and gives an empty string.
std::string Utf8(BSTR text) { return text ? Utf8FromWide(std::wstring_view(text, SysStringLen(text))) : std::string(); }

// Hands a UTF-8 text to the caller as a new BSTR, which the caller must free with SysFreeString.
// The pointer is checked only here, so a member that must refuse null before its work starts has
// to test it itself.
HRESULT PutText(BSTR* out, const std::string& text) {
    if (!out) return E_POINTER;
    std::wstring wide = sys::FromUtf8(text);
    *out = SysAllocStringLen(wide.data(), UINT(wide.size()));
    // An empty text still yields a non-null BSTR of length 0, so null here means only that the
    // allocation failed.
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The counterpart of PutText for numbers. It neither allocates nor throws, which is why simple
// getters call it without Guard.
HRESULT PutNumber(LONG* out, int32_t value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

// Every member that does more than hand over a field runs its body here: no exception leaves
// the component, and the body runs with C numeric conventions whatever the caller's locale.
template <class F>
HRESULT Guard(F&& body) {
    // Declared before the try, so it also covers the handlers and ends when Guard returns. A
    // number such as 1.5 then keeps its point even if the caller's locale writes a comma.
    const sys::NumericScope numeric;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // Caught apart from the rest so that the caller can tell lack of memory from other
        // failures, which become E_FAIL below.
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// Splits a list passed as one string, one entry per line. Both \n and \r\n end a line, and empty
// lines are dropped. "a\r\n\nb" gives "a" and "b": the first line loses its \r, the second is
// empty and skipped, and the last ends at the end of the text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a line end. Taking the text's size as its end sets start past the
        // size below, which finishes the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Translates COM calls into calls on one ReportEngine: BSTRs become UTF-8, results go out through
// pointers, and exceptions become HRESULTs in Guard. Selection, drawing style, output position and
// print options live in the engine and last from call to call, so the order of a caller's calls
// matters. The engine's errors come back through RaiseError as events, while the call itself can
// still return S_OK.
class CReportView : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IReportView> {
public:
    BEGIN_COM_MAP(CReportView)
        COM_INTERFACE_ENTRY(IReportView)
        COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        // Connects the engine's errors to the event sink. The lambda keeps a bare this, which
        // suffices because the engine is a member of this object. A reference counted here would
        // keep the object alive through itself.
        m_engine.SetErrorSink([this](int number, const std::string& text) { RaiseError(number, text); });
        return S_OK;
    }
    void FinalRelease() {
        // Gives up the reference to the sink. From here on RaiseError finds none and returns at
        // once.
        m_sink.reset();
    }

    // ------------------------------------------------ events
    HRESULT Advise(IReportViewEvents* pSink) override {
        // Holds a reference of its own, so the caller may release its pointer. There is one sink
        // at a time: a new one replaces the old, and null disconnects it.
        m_sink = rechnova::ComPtr<IReportViewEvents>::Retain(pSink);
        return S_OK;
    }

    // ------------------------------------------------ script
    HRESULT OpenScript(BSTR bstrPath, LONG* plStatus) override {
        // Tested before the engine is called. PutNumber would also refuse null, but only after the
        // script had been opened. Other members with a result pointer and a lasting effect do the
        // same.
        if (!plStatus) return E_POINTER;
        // The HRESULT says whether the call ran, and plStatus carries the engine's result. A form
        // that cannot be read gives S_OK with status 0 and an Error event.
        return Guard([&] { return PutNumber(plStatus, m_engine.OpenScript(Utf8(bstrPath))); });
    }
    HRESULT CloseScript() override { return Guard([&] { m_engine.CloseScript(); return S_OK; }); }
    HRESULT get_SectionCount(LONG* p) override { return PutNumber(p, m_engine.SectionCount()); }
    HRESULT get_CurrentSection(LONG* p) override { return PutNumber(p, m_engine.CurrentSection()); }
    HRESULT put_CurrentSection(LONG l) override { return Guard([&] { m_engine.SetCurrentSection(l); return S_OK; }); }
    HRESULT get_PageWidth(LONG* p) override { return PutNumber(p, m_engine.PageWidth()); }
    // Setters that only hand a number to the engine do without Guard, as no text is converted
    // here.
    HRESULT put_PageWidth(LONG l) override { m_engine.SetPageWidth(l); return S_OK; }
    HRESULT get_PageHeight(LONG* p) override { return PutNumber(p, m_engine.PageHeight()); }
    HRESULT put_PageHeight(LONG l) override { m_engine.SetPageHeight(l); return S_OK; }

    // ------------------------------------------------ objects
    HRESULT get_ObjectCount(LONG* p) override { return PutNumber(p, m_engine.ObjectCount()); }
    HRESULT ObjectName(LONG lIndex, BSTR* p) override { return Guard([&] { return PutText(p, m_engine.ObjectName(lIndex)); }); }
    HRESULT SelectObject(BSTR bstrName, LONG* plKind) override {
        // Selecting changes what the ObjectXxx properties below act on, so a null pointer is
        // refused before the selection can move.
        if (!plKind) return E_POINTER;
        return Guard([&] { return PutNumber(plKind, m_engine.SelectObject(Utf8(bstrName))); });
    }
    // The position, size and text properties name their FormObject field by a pointer to member,
    // so GetField, PutField and their text counterparts hold the rule for a missing selection in
    // one place.
    HRESULT get_ObjectLeft(LONG* p) override { return GetField(p, &FormObject::left); }
    HRESULT put_ObjectLeft(LONG l) override { return PutField(l, &FormObject::left); }
    HRESULT get_ObjectTop(LONG* p) override { return GetField(p, &FormObject::top); }
    HRESULT put_ObjectTop(LONG l) override { return PutField(l, &FormObject::top); }
    HRESULT get_ObjectWidth(LONG* p) override { return GetField(p, &FormObject::width); }
    // A negative width is stored as 0: -5 becomes 0, 120 stays 120. Left and top have no such
    // limit and may be negative.
    HRESULT put_ObjectWidth(LONG l) override { return PutField(std::max<LONG>(l, 0), &FormObject::width); }
    HRESULT get_ObjectHeight(LONG* p) override { return GetField(p, &FormObject::height); }
    HRESULT put_ObjectHeight(LONG l) override { return PutField(std::max<LONG>(l, 0), &FormObject::height); }
    HRESULT get_ObjectText(BSTR* p) override { return GetText(p, &FormObject::text); }
    HRESULT put_ObjectText(BSTR b) override { return PutTextField(b, &FormObject::text); }
    HRESULT get_ObjectFormat(BSTR* p) override {
        return Guard([&] {
            // With an object selected this is the object's own format, otherwise the engine's
            // output format. The two can differ, for example after another object has been
            // selected.
            FormObject* object = m_engine.Selected();
            return PutText(p, object ? object->format : m_engine.OutputFormat());
        });
    }
    HRESULT put_ObjectFormat(BSTR b) override {
        return Guard([&] {
            // The output format is set in either case, and the selected object, if there is one,
            // gets a copy. Setting a format for an object therefore also changes the one that
            // get_ObjectFormat returns once nothing is selected.
            m_engine.OutputFormat() = Utf8(b);
            if (FormObject* object = m_engine.Selected()) object->format = m_engine.OutputFormat();
            return S_OK;
        });
    }
    HRESULT get_ObjectAttributes(BSTR* p) override { return GetText(p, &FormObject::attributes); }
    HRESULT get_ObjectAfterAttributes(BSTR* p) override { return GetText(p, &FormObject::afterAttributes); }
    HRESULT DeleteObject(BSTR b) override { return Guard([&] { m_engine.DeleteObject(Utf8(b)); return S_OK; }); }
    HRESULT SetObjectText(BSTR n, BSTR t) override {
        return Guard([&] { m_engine.SetObjectText(Utf8(n), Utf8(t)); return S_OK; });
    }
    HRESULT SetObjectLeft(BSTR n, LONG l) override { return Guard([&] { m_engine.SetObjectLeft(Utf8(n), l); return S_OK; }); }
    HRESULT SetObjectTop(BSTR n, LONG l) override { return Guard([&] { m_engine.SetObjectTop(Utf8(n), l); return S_OK; }); }
    HRESULT RedefineObject(BSTR bstrName, LONG lLeft, LONG lTop, LONG lWidth, LONG lHeight, BSTR bstrText,
                           BSTR bstrFormat, BSTR bstrAttributes, BSTR bstrAfterAttributes, LONG lKind,
                           LONG /*lReserved*/) override {
        // Collects the arguments in a FormObject first, so a failed text conversion leaves before
        // the engine is called. Null texts become empty ones, not "unchanged". Sizes are passed as
        // given, without the lower limit of put_ObjectWidth.
        return Guard([&] {
            FormObject definition;
            definition.name = Utf8(bstrName);
            definition.left = lLeft;
            definition.top = lTop;
            definition.width = lWidth;
            definition.height = lHeight;
            definition.text = Utf8(bstrText);
            definition.format = Utf8(bstrFormat);
            definition.attributes = Utf8(bstrAttributes);
            definition.afterAttributes = Utf8(bstrAfterAttributes);
            // The kind travels beside the definition, not inside it.
            m_engine.RedefineObject(definition, lKind);
            return S_OK;
        });
    }
    HRESULT ObjectAttribute(BSTR n, BSTR k, BSTR* p) override {
        return Guard([&] { return PutText(p, m_engine.ObjectAttribute(Utf8(n), Utf8(k))); });
    }
    HRESULT AddObjectAttributes(BSTR n, BSTR a, LONG w) override {
        return Guard([&] { m_engine.AddObjectAttributes(Utf8(n), Utf8(a), w); return S_OK; });
    }
    // Nothing waits for a commit here: PutField and PutTextField write straight into the selected
    // object.
    HRESULT CommitSection() override { return S_OK; }

    // ------------------------------------------------ drawing properties
    HRESULT put_BorderStyle(LONG l) override { m_engine.Style().borderStyle = l; return S_OK; }
    HRESULT put_Alignment(LONG l) override { m_engine.Style().align = l; return S_OK; }
    HRESULT put_MarginHorz(LONG l) override { m_engine.Style().marginHorz = l; return S_OK; }
    HRESULT put_MarginVert(LONG l) override { m_engine.Style().marginVert = l; return S_OK; }
    HRESULT put_Rotation(LONG l) override { m_engine.Style().rotation = l; return S_OK; }
    // LONG is signed and the colour is not. The conversion keeps the low 32 bits, so a value with
    // the top bit set arrives as the same pattern.
    HRESULT put_BorderColor(LONG l) override { m_engine.Style().borderColor = uint32_t(l); return S_OK; }
    HRESULT put_BackColor(LONG l) override { m_engine.Style().backColor = uint32_t(l); return S_OK; }
    HRESULT put_PenStyle(LONG l) override { m_engine.Style().penStyle = l; return S_OK; }
    HRESULT put_PenWidth(LONG l) override { m_engine.Style().penWidth = l; return S_OK; }
    HRESULT put_ForeColor(LONG l) override { m_engine.Style().foreColor = uint32_t(l); return S_OK; }
    HRESULT put_FontNumber(LONG l) override { m_engine.Style().fontNumber = l; return S_OK; }
    HRESULT put_FontName(BSTR b) override { return Guard([&] { m_engine.Style().fontName = Utf8(b); return S_OK; }); }
    HRESULT put_FontSize(LONG l) override { m_engine.Style().fontSize = l; return S_OK; }
    // Compared with VARIANT_FALSE, not with VARIANT_TRUE, which is -1: a caller that passes 1 for
    // true is understood as well.
    HRESULT put_FontBold(VARIANT_BOOL b) override { m_engine.Style().bold = b != VARIANT_FALSE; return S_OK; }
    HRESULT put_FontItalic(VARIANT_BOOL b) override { m_engine.Style().italic = b != VARIANT_FALSE; return S_OK; }
    HRESULT put_FontUnderline(VARIANT_BOOL b) override { m_engine.Style().underline = b != VARIANT_FALSE; return S_OK; }
    HRESULT put_FontStrikeout(VARIANT_BOOL b) override { m_engine.Style().strikeout = b != VARIANT_FALSE; return S_OK; }
    HRESULT put_LineSpacing(LONG l) override { m_engine.Style().lineSpacing = l; return S_OK; }
    HRESULT put_TextAngle(LONG l) override { m_engine.Style().textAngle = l; return S_OK; }
    HRESULT put_TableSeparator(BSTR b) override {
        return Guard([&] { m_engine.Style().tableSep = Utf8(b); return S_OK; });
    }
    HRESULT ResetProperties() override { m_engine.ResetStyle(); return S_OK; }

    // ------------------------------------------------ store
    HRESULT ClearStore() override { m_engine.ClearStore(); return S_OK; }
    HRESULT StoreObject(BSTR k, BSTR n) override { return Guard([&] { m_engine.StoreObject(Utf8(k), Utf8(n)); return S_OK; }); }
    HRESULT get_StoredCount(LONG* p) override { return PutNumber(p, m_engine.StoredCount()); }
    HRESULT StoredName(LONG i, BSTR* p) override { return Guard([&] { return PutText(p, m_engine.StoredName(i)); }); }
    HRESULT BeginRestore() override { m_engine.BeginRestore(); return S_OK; }
    HRESULT RestoreObject(BSTR k, BSTR n) override {
        return Guard([&] { m_engine.RestoreObject(Utf8(k), Utf8(n)); return S_OK; });
    }

    // ------------------------------------------------ document
    HRESULT BeginDocument() override { return Guard([&] { m_engine.BeginDocument(); return S_OK; }); }
    HRESULT EndDocument() override {
        // This body does not run through Guard, so it sets the C numeric conventions itself. They
        // hold until the return.
        const sys::NumericScope numeric;
        m_engine.EndDocument();
        return S_OK;
    }
    HRESULT AbandonDocument() override {
        const sys::NumericScope numeric;
        m_engine.AbandonDocument();
        return S_OK;
    }
    HRESULT NewPage() override { return Guard([&] { m_engine.NewPage(); return S_OK; }); }
    HRESULT PrintSection() override { return Guard([&] { m_engine.PrintSection(); return S_OK; }); }
    HRESULT SavePageTemplate(LONG l, BSTR b) override {
        return Guard([&] { m_engine.SavePageTemplate(l, Utf8(b)); return S_OK; });
    }
    HRESULT PlacePageTemplate(BSTR b) override { return Guard([&] { m_engine.PlacePageTemplate(Utf8(b)); return S_OK; }); }
    HRESULT TextAt(LONG x, LONG y, BSTR b) override { return Guard([&] { m_engine.TextAt(x, y, Utf8(b)); return S_OK; }); }
    HRESULT ImageAt(BSTR f, LONG x, LONG y, LONG w, LONG h) override {
        return Guard([&] { m_engine.ImageAt(Utf8(f), x, y, w, h); return S_OK; });
    }
    HRESULT ImageUnder(BSTR f, LONG x, LONG y, LONG w, LONG h) override {
        // Differs from ImageAt only in the last argument.
        return Guard([&] { m_engine.ImageAt(Utf8(f), x, y, w, h, true); return S_OK; });
    }
    HRESULT get_OutputX(LONG* p) override { return PutNumber(p, m_engine.OutputX()); }
    // OutputX() returns a reference into the engine, so the assignment changes the engine's own
    // value. The other output fields and the global shifts work the same way.
    HRESULT put_OutputX(LONG l) override { m_engine.OutputX() = l; return S_OK; }
    HRESULT get_OutputY(LONG* p) override { return PutNumber(p, m_engine.OutputY()); }
    HRESULT put_OutputY(LONG l) override { m_engine.OutputY() = l; return S_OK; }
    HRESULT get_OutputWidth(LONG* p) override { return PutNumber(p, m_engine.OutputWidth()); }
    // Limited to 0 from below, like an object's width, while the output position may be negative.
    HRESULT put_OutputWidth(LONG l) override { m_engine.OutputWidth() = std::max<LONG>(l, 0); return S_OK; }
    HRESULT get_OutputHeight(LONG* p) override { return PutNumber(p, m_engine.OutputHeight()); }
    HRESULT put_OutputHeight(LONG l) override { m_engine.OutputHeight() = std::max<LONG>(l, 0); return S_OK; }
    HRESULT MeasureText(BSTR b, LONG* p) override {
        if (!p) return E_POINTER;
        return Guard([&] { return PutNumber(p, Measure(b, false)); });
    }
    HRESULT MeasureWrappedText(BSTR b, LONG* p) override {
        if (!p) return E_POINTER;
        return Guard([&] { return PutNumber(p, Measure(b, true)); });
    }
    // Drawing takes its text from KeptText, an own copy, whereas measuring passes a reference to
    // the shared buffer. The two paths must not be exchanged: a kept text may not depend on a
    // buffer that the next call overwrites.
    HRESULT OutputText(BSTR b) override { return Guard([&] { m_engine.OutputText(KeptText(b), false); return S_OK; }); }
    HRESULT OutputWrappedText(BSTR b) override {
        return Guard([&] { m_engine.OutputText(KeptText(b), true); return S_OK; });
    }
    HRESULT get_PageCount(LONG* p) override { return PutNumber(p, m_engine.PageCount()); }
    HRESULT get_GlobalShiftX(LONG* p) override { return PutNumber(p, m_engine.GlobalShiftX()); }
    HRESULT put_GlobalShiftX(LONG l) override { m_engine.GlobalShiftX() = l; return S_OK; }
    HRESULT get_GlobalShiftY(LONG* p) override { return PutNumber(p, m_engine.GlobalShiftY()); }
    HRESULT put_GlobalShiftY(LONG l) override { m_engine.GlobalShiftY() = l; return S_OK; }

    // ------------------------------------------------ files
    HRESULT SavePageAsEmf(BSTR f, LONG page, LONG* p) override {
        if (!p) return E_POINTER;
        return Guard([&] { return PutNumber(p, m_engine.SavePageAsEmf(Utf8(f), page)); });
    }
    HRESULT SavePageAsPng(BSTR f, LONG page, LONG dpi, LONG* p) override {
        if (!p) return E_POINTER;
        return Guard([&] { return PutNumber(p, m_engine.SavePageAsPng(Utf8(f), page, dpi)); });
    }
    HRESULT SavePageFile(BSTR f, LONG page, LONG* p) override {
        if (!p) return E_POINTER;
        return Guard([&] { return PutNumber(p, m_engine.SavePageFile(Utf8(f), page)); });
    }
    HRESULT SaveDocumentAsPdf(BSTR f, LONG from, LONG to, LONG* p) override {
        if (!p) return E_POINTER;
        return Guard([&] { return PutNumber(p, m_engine.SaveDocumentAsPdf(Utf8(f), from, to)); });
    }
    HRESULT WritePdf(BSTR f, BSTR files, LONG* p) override {
        if (!p) return E_POINTER;
        // The file names come as one string with a name per line, and Lines leaves out empty ones.
        return Guard([&] { return PutNumber(p, m_engine.WritePdf(Utf8(f), Lines(Utf8(files)))); });
    }
    HRESULT SetDocumentInfo(BSTR title, BSTR author, BSTR subject, BSTR keywords, BSTR creator) override {
        return Guard([&] {
            // Replaces the whole record: a null argument empties its field and does not keep the
            // earlier value. The texts are matched by position, so their order must follow the
            // members of DocumentInfo.
            m_engine.Info() = DocumentInfo{Utf8(title), Utf8(author), Utf8(subject), Utf8(keywords), Utf8(creator)};
            return S_OK;
        });
    }

    // ------------------------------------------------ preview (no window here: the values are kept)
    HRESULT get_ShownPage(LONG* p) override { return PutNumber(p, m_shownPage); }
    HRESULT put_ShownPage(LONG l) override { m_shownPage = l; return S_OK; }
    HRESULT get_Zoom(LONG* p) override { return PutNumber(p, m_zoom); }
    HRESULT put_Zoom(LONG l) override { m_zoom = l; return S_OK; }
    HRESULT RefreshView() override { return S_OK; }

    // ------------------------------------------------ printing
    HRESULT get_PrinterCount(LONG* p) override {
        return Guard([&] { return PutNumber(p, int32_t(CurrentPrintPath().Printers().size())); });
    }
    HRESULT PrinterName(LONG lIndex, BSTR* p) override {
        return Guard([&] {
            std::vector<std::string> printers = CurrentPrintPath().Printers();
            // Printers are counted from 1, and an index outside the list gives an empty text with
            // S_OK. With two printers, 2 reads printers[1], while 0 and 3 give "". The test for 1
            // is needed because 0 would pass the size comparison and then read before the first
            // element.
            return PutText(p, lIndex >= 1 && size_t(lIndex) <= printers.size() ? printers[lIndex - 1] : std::string());
        });
    }
    HRESULT SelectPrinter(BSTR b, VARIANT_BOOL* p) override {
        if (!p) return E_POINTER;
        return Guard([&] {
            *p = m_engine.SelectPrinter(Utf8(b)) ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }
    HRESULT get_DocumentName(BSTR* p) override { return Guard([&] { return PutText(p, Options().documentName); }); }
    HRESULT put_DocumentName(BSTR b) override { return Guard([&] { Options().documentName = Utf8(b); return S_OK; }); }
    HRESULT get_Copies(LONG* p) override { return PutNumber(p, Options().copies); }
    HRESULT put_Copies(LONG l) override { Options().copies = l; return S_OK; }
    HRESULT get_CollateCopies(VARIANT_BOOL* p) override {
        if (!p) return E_POINTER;
        *p = Options().collate ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT put_CollateCopies(VARIANT_BOOL b) override { Options().collate = b != VARIANT_FALSE; return S_OK; }
    HRESULT put_PaperBin(LONG l) override { Options().paperBin = l; return S_OK; }
    HRESULT put_Orientation(LONG l) override { Options().orientation = l; return S_OK; }
    HRESULT put_PaperSize(LONG l) override { Options().paperSize = l; return S_OK; }
    // The arguments come in the order left, right, top, bottom.
    HRESULT SetPrintMargins(LONG l, LONG r, LONG t, LONG b) override {
        Options().marginLeft = l;
        Options().marginRight = r;
        Options().marginTop = t;
        Options().marginBottom = b;
        return S_OK;
    }
    HRESULT put_Duplex(LONG l) override { Options().duplex = l; return S_OK; }
    HRESULT put_PrintQuality(LONG l) override { Options().quality = l; return S_OK; }
    HRESULT put_PrintScale(LONG l) override { Options().scale = l; return S_OK; }
    HRESULT SetPrintOption(LONG lIndex, BSTR b) override {
        // The options are counted from 1 and stored from 0: option 1 goes to slot 0 and option 8
        // to slot 7. The limit must match the size of m_options.
        if (lIndex < 1 || lIndex > 8) return E_INVALIDARG;
        return Guard([&] { m_options[lIndex - 1] = Utf8(b); return S_OK; });
    }
    HRESULT PrintPages(LONG from, LONG to, LONG* p) override {
        if (!p) return E_POINTER;
        return Guard([&] { return PutNumber(p, m_engine.PrintPages(from, to)); });
    }

    // ------------------------------------------------ reset
    HRESULT ResetViewer() override { return Guard([&] { m_engine.ResetViewer(); return S_OK; }); }
    HRESULT ClearOutput() override { m_engine.ClearOutput(); return S_OK; }

    // ------------------------------------------------ pages kept in memory
    HRESULT KeepPage(BSTR name, LONG page, LONG* p) override {
        if (!p) return E_POINTER;
        return Guard([&] { return PutNumber(p, m_engine.KeepPage(Utf8(name), page)); });
    }
    HRESULT KeepPages(BSTR names, LONG* p) override {
        if (!p) return E_POINTER;
        return Guard([&] {
            std::vector<std::string> list = Lines(Utf8(names));
            // The caller gets the number of names or 0, nothing between. Empty lines do not count:
            // "a\n\nb" gives 2 on success. An empty list gives 0 whatever the engine returns.
            return PutNumber(p, m_engine.KeepPages(list) ? int32_t(list.size()) : 0);
        });
    }
    HRESULT DropPages(BSTR names) override {
        return Guard([&] {
            // Called with the names alone, without m_engine.
            DropKeptPages(Lines(Utf8(names)));
            return S_OK;
        });
    }
    HRESULT DraftPdf(LONG draft) override {
        m_engine.SetDraftPdf(draft != 0);
        return S_OK;
    }
    HRESULT TakeBoxedCharacters(BSTR* p) override {
        // Refused before the engine is asked, since PutText would notice the null pointer only
        // after the characters had been taken.
        if (!p) return E_POINTER;
        return Guard([&] { return PutText(p, m_engine.TakeBoxedCharacters()); });
    }
    HRESULT put_Language(LONG l) override {
        m_engine.SetLanguage(l);
        return S_OK;
    }

private:
    // Delivers an engine error to the sink while the engine's call is still running. The sink may
    // call back into this object from there, which is what m_utf8Busy provides for.
    void RaiseError(int number, const std::string& text) {
        if (!m_sink) return;
        std::wstring wide = sys::FromUtf8(text);
        BSTR b = SysAllocStringLen(wide.data(), UINT(wide.size()));
        m_sink->Error(number, b);
        // The text belongs to this function and is freed as soon as the event returns, so a sink
        // that needs it longer must copy it. The sink's own HRESULT is ignored.
        SysFreeString(b);
    }
    // Without a selected object the value reads as 0 and the call succeeds, so a caller cannot
    // tell this from a field that holds 0.
    HRESULT GetField(LONG* p, int32_t FormObject::*field) {
        FormObject* object = m_engine.Selected();
        return PutNumber(p, object ? object->*field : 0);
    }
    HRESULT PutField(LONG value, int32_t FormObject::*field) {
        // Without a selected object the value is dropped and the call still returns S_OK.
        if (FormObject* object = m_engine.Selected()) object->*field = value;
        return S_OK;
    }
    HRESULT GetText(BSTR* p, std::string FormObject::*field) {
        return Guard([&] {
            FormObject* object = m_engine.Selected();
            return PutText(p, object ? object->*field : std::string());
        });
    }
    HRESULT PutTextField(BSTR b, std::string FormObject::*field) {
        return Guard([&] {
            if (FormObject* object = m_engine.Selected()) object->*field = Utf8(b);
            return S_OK;
        });
    }

    PrintOptions& Options() { return m_engine.Options(); }

    // Texts are converted into a buffer used again from call to call (a table measures and draws
    // cells of every row): the conversion reserves room for the longest form.
    const std::string& Converted(BSTR text) {
        // clear() empties the string but in practice keeps its memory, which makes the reuse
        // worthwhile. The returned reference holds only until the next call of Converted.
        m_utf8.clear();
        if (text) AppendUtf8FromWide(m_utf8, std::wstring_view(text, SysStringLen(text)));
        return m_utf8;
    }
    // The height of a text. A call that an error event makes from inside converts its own.
    int32_t Measure(BSTR text, bool wrapped) {
        // While an outer Measure runs, the engine still reads m_utf8. If an error event then
        // measures another text, converting into the buffer would change the outer text under the
        // engine, so the inner call uses a temporary string.
        if (m_utf8Busy) return m_engine.MeasureText(Utf8(text), wrapped);
        const std::string& converted = Converted(text);
        // Set only after the conversion: if that throws, the flag stays false and the buffer
        // remains usable.
        m_utf8Busy = true;
        // Clears the flag on every way out, an exception from the engine included. A flag left set
        // would send all later calls down the slower path.
        struct Free {
            bool& busy;
            ~Free() { busy = false; }
        } free{m_utf8Busy};
        return m_engine.MeasureText(converted, wrapped);
    }
    // A text that the page keeps: a copy as long as the text (a short one without an allocation).
    // Most cells' texts (codes, amounts, dates) are ASCII, which is its own UTF-8: copied as they are.
    std::string KeptText(BSTR text) {
        // SysStringLen gives 0 for null, so a null text is an empty range, passes the test below
        // and comes out as an empty string.
        const UINT length = SysStringLen(text);
        // wchar_t can be signed, and the cast turns a negative value into a large one that fails
        // the test. "1234.50" passes and is copied directly. "Zürich" fails at the ü and is
        // converted, its 6 characters becoming 7 bytes.
        if (!std::all_of(text, text + length, [](wchar_t c) { return static_cast<uint32_t>(c) < 0x80; })) {
            // The detour through string_view builds a new string from the text's length, so spare
            // capacity of the converted one is not kept with the page.
            if (m_utf8Busy) return std::string(std::string_view(Utf8(text)));
            // The flag need not be set here: the copy is complete before the caller passes it to
            // the engine, so nothing refers to the buffer during drawing.
            return std::string(Converted(text));
        }
        return std::string(text, text + length);  // each character narrowed as it is copied
    }

    ReportEngine m_engine;
    rechnova::ComPtr<IReportViewEvents> m_sink;
    LONG m_shownPage = 0, m_zoom = 100;
    // Filled by SetPrintOption, whose range check relies on the size of 8.
    std::array<std::string, 8> m_options;  // kept; their meaning is the printing path's
    std::string m_utf8;  // Converted's buffer
    bool m_utf8Busy = false;
};

}  // namespace rechnova::reportview

namespace {

// What the module can create: the class id, a description, the ProgID with its version and the one
// without. Programs that create the view by name depend on these ProgIDs.
const rechnova::ObjectEntry kObjects[] = {
    rechnova::ObjectEntryCreatable<rechnova::reportview::CReportView>(CLSID_ReportView, L"ReportView Class",
                                                                      L"Rechnova.ReportView.1", L"Rechnova.ReportView"),
};

// Defined after kObjects, which it takes as its table, so the entries are initialised first.
rechnova::CComModule g_module(kObjects, &LIBID_RechnovaReportViewLib, L"Rechnova report renderer 1.0 Type Library");

}  // namespace

// The file's version, read by ctlEnroll to decide whether an installed copy is older.
RECHNOVA_VERSION_RECORD(REPORTVIEW_VERSION_MAJOR, REPORTVIEW_VERSION_MINOR, REPORTVIEW_VERSION_BUILD,
                        REPORTVIEW_VERSION_REVISION);

// COM finds the four entry points by their exported names, so these and their signatures are
// fixed. This one supplies the class object through which CoCreateInstance makes a CReportView.
STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    return g_module.DllGetClassObject(rclsid, riid, ppv);
}
STDAPI DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }
// Run by the registration tool, not by programs using the view. Until it has run, creating the
// view by class id fails with REGDB_E_CLASSNOTREG, and DllUnregisterServer brings that state back.
STDAPI DllRegisterServer() { return g_module.DllRegisterServer(); }
STDAPI DllUnregisterServer() { return g_module.DllUnregisterServer(); }

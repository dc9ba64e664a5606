// CViewProBase: the report host. It creates the report renderer component
// through the class registry, loads a form with its data file, builds the
// document through the derived class's RenderDocument, prints it or writes
// its pages (EMF, PNG, page files for PDF), and keeps the first error of a
// run (codes 1001 to 1078, ReportError). It has no window: the preview, the
// object adjustment and the setup dialogs are reached through ReportDialogs,
// which interactive programs provide; without one they fail with their codes.
// The parts on objects, fields and images are viewprobase_objects.cpp, the
// service table viewprobase_table.cpp.
#pragma once

#include "print/fieldmap.h"
#include "print/reporterror.h"

#include <boxedlist.h>
#include <reportattributes.h>
#include <rechnova/ReportView.h>
#include <rechnova/comptr.h>

#include <rechnova/bstrargs.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rechnova::print {

// One object as read from a section.
struct ObjectRecord {
    std::wstring name;
    int32_t kind = 0;  // 0: no such object
    int32_t left = 0, top = 0, width = 0, height = 0;
    std::wstring text, format;
    reportview::AttributeSet attributes, afterAttributes;
};

// The eight image slots, in this order.
enum ImageSlotId : int {
    kSlotWebstamp, kSlotLogo, kSlotDataMatrix, kSlotEsrQr, kSlotSwissCross,
    kSlotEmptyAmountLeft, kSlotEmptyAmountRight, kSlotEsrGeometry, kImageSlotCount,
};

struct ImageSlot {
    bool ready = false;
    bool side = true;  // address right
    std::wstring name, file;
    int32_t left = 0, top = 0, width = 0, height = 0;
    // Where the symbol sits inside a composed image (twips): a left or top of 0 takes the form
    // object's position less these, so that the symbol, not the image's corner, lands on it.
    int32_t symbolLeft = 0, symbolTop = 0;
};

// An attribute set as the renderer calls that apply it, in the order ApplyAttributes makes
// them: read once for a cell that is drawn row after row.
struct AttributeCall {
    HRESULT (IReportView::*number)(LONG) = nullptr;
    HRESULT (IReportView::*flag)(VARIANT_BOOL) = nullptr;
    HRESULT (IReportView::*text)(BSTR) = nullptr;
    LONG value = 0;
    std::wstring textValue{};
    uint32_t property = 0;  // the renderer property it puts, as a bit of PropertyBit (0: not known)
};
using AttributeCalls = std::vector<AttributeCall>;

// Each attribute key puts a property of its own.
inline uint32_t PropertyBit(reportview::AttributeKey key) { return uint32_t(1) << static_cast<int>(key); }
static_assert(reportview::kAttributeCount <= 32);

struct AdjustmentRecord {
    std::wstring name;
    int32_t horizontal = 0, vertical = 0;
};

struct DefinitionRecord {
    std::wstring name;
    int32_t left = 0, top = 0, width = 0, height = 0;
    std::wstring text, format, attributes, afterAttributes;
    int32_t kind = 0, reserved = 0;
};

// What a table cell's record gives every row it is drawn in, read once with the layout.
struct TableCellForm {
    bool wrap = false, skipEmpty = false;  // TableTextWrapping, TableSkipEmpty
    std::optional<std::wstring> separators;  // TableSep
    std::shared_ptr<const rechnova::InText> format;  // shared by the cells of a layout with the same text
    AttributeCalls attributes, afterAttributes;
    uint32_t attributeProperties = 0;  // the properties that attributes put (PropertyBit)
};

// The service table of a form: header and data cells line by line.
struct TableLayout {
    enum : uint32_t { kFirstCell = 1, kLastCell = 2 };
    int32_t top = 0, bottom = 0;
    size_t headerCount = 0;
    std::vector<ObjectRecord> records;
    std::vector<uint32_t> flags;
    std::vector<TableCellForm> forms;  // one per record
};

// The printer setup of a job. Without a profile: A4 portrait, no printer.
struct PrinterSetup {
    std::wstring printerName;
    int32_t copies = 1, collate = 0, defaultSource = 0, duplex = 1, printQuality = 0, printScale = 100;
    int32_t orientation = 0, pageSize = 9, pageHeight = 16837, pageWidth = 11905;
    int32_t marginLeft = 0, marginRight = 0, marginTop = 0, marginBottom = 0;
};

class CViewProBase;

// The middle dot that joins placeholder values (" · "), trimmed where a text ends in one.
inline constexpr wchar_t kMiddleDot = L'\u00B7';

// The interactive parts: preview, object adjustment, page and print setup. Each runs
// modally on the host and answers its result; the GTK implementation is the dialogs library
// (dialogs/), which an interactive process loads (InteractiveDialogs). The dialogs reach the
// host only through its inline accessors and virtual members, so that the library needs no
// copy of the host's code.
class ReportDialogs {
public:
    virtual ~ReportDialogs() = default;
    // The open-file dialog for a form: false when it failed; *cancelled when the user cancelled.
    virtual bool ChooseForm(CViewProBase& host, const std::wstring& startPath, const std::wstring& extension,
                            std::wstring* chosen, bool* cancelled) = 0;
    // The preview: the host's document built by BuildPreview, shown page by page; the user's
    // choice (1 accept, 0 postpone, -1 quit) goes to host.SetPreviewResult. Answers 1 when the
    // dialog ran, 2 when it was cancelled; any other value: the dialog could not run.
    virtual int RunPreview(CViewProBase& host) = 0;
    // The object adjustment: edits the records of the object names in place. False when the
    // dialog could not run or a value could not be read back; *cancelled when the user cancelled.
    virtual bool EditAdjustments(CViewProBase& host, const std::vector<std::wstring>& names,
                                 std::vector<AdjustmentRecord>* records, bool* cancelled) = 0;
    // Page setup (host.SetupKind() 0) or print setup (1, 2) on the setup record. With
    // useDefaultPrinter the default printer's settings are taken without showing a dialog.
    // False when the dialog failed; *cancelled when the user cancelled.
    virtual bool RunSetup(CViewProBase& host, PrinterSetup* setup, bool useDefaultPrinter, bool* cancelled) = 0;
    // The progress window ("Printing Document"): shows itself with every text appended so far;
    // closed (hidden) when the step ends. Without an implementation nothing is shown.
    virtual void AppendProgress(const std::wstring& /*text*/) {}
    virtual void CloseProgress() {}
};

// The dialogs of this process: the GTK library, loaded on first use when a display is there
// and the process is no server (printprofile.h); null otherwise, with the reason in *why.
ReportDialogs* InteractiveDialogs(std::string* why = nullptr);

class CViewProBase {
public:
    CViewProBase();
    virtual ~CViewProBase();
    CViewProBase(const CViewProBase&) = delete;
    CViewProBase& operator=(const CViewProBase&) = delete;

    // ------------------------------------------------ loading, building, printing
    void ResetState();
    bool LoadDocument(const std::wstring& formPath, bool ask, long userValue, const std::wstring& formExtension,
                      const std::wstring& dataExtension, const std::wstring& dataPath, const std::wstring& stamp,
                      const std::wstring& jobTag);
    bool IsCancelled() const { return m_cancelled; }
    bool RunDialog();
    bool PageSetup(bool useDefaultPrinter);
    bool MSPrint(int32_t fromPage, int32_t toPage, int32_t copies);
    bool Preview();
    // The steps that the dialogs call are virtual: the dialogs library reaches them through
    // the object, without a copy of this code.
    virtual bool PreparePrint();
    virtual bool BuildDocument(std::wstring* printerName, int32_t* pageCount, bool checkPrinter);
    virtual bool PrintDocument(const std::wstring& printerName, int32_t fromPage, int32_t toPage, int32_t copies,
                               bool collate);
    virtual bool ShowPage(int32_t page, int32_t zoom);
    virtual bool ReleaseScript();

    // ------------------------------------------------ preview (for the preview dialog)
    // The preview's build: PreparePrint, BuildDocument with the printer check, page 1 at 100 %,
    // ReleaseScript; the print range from the shown page to the last. On failure the page count
    // is -1 and page, zoom and range 0. False when the build failed.
    virtual bool BuildPreview();
    // The status line after a failed build ("ERR(2): ..."); empty when no error is recorded.
    virtual std::wstring PreviewStatusText() const;
    // Writes one page of the built document as PNG at the resolution; false when it cannot.
    virtual bool SavePagePng(const std::wstring& file, int32_t page, int32_t dpi);
    int16_t ShownPage() const { return m_shownPage; }
    int16_t PageCount() const { return m_pageCount; }
    int16_t ZoomPercent() const { return m_zoom; }
    int16_t RangeFrom() const { return m_rangeFrom; }
    int16_t RangeTo() const { return m_rangeTo; }
    void SetRange(int16_t from, int16_t to) { m_rangeFrom = from; m_rangeTo = to; }
    bool PrintAllowed() const { return m_printAllowed; }
    void SetPrintAllowed(bool allowed) { m_printAllowed = allowed; }
    bool ShowProgress() const { return m_progress; }
    int32_t Language() const { return m_language; }

    // ------------------------------------------------ printer profiles (viewprobase_profile.cpp)
    // The workstation's printer setup; reading fills defaults first, writing stores every key.
    virtual bool ReadWritePrinterSetup(PrinterSetup* setup, const std::wstring& profile, bool read);
    // "ShowProgress" and "PrintFromPreview" of "Miscellaneous".
    virtual bool ReadWriteMiscellaneous(const std::wstring& profile, bool read);
    // The object adjustments of the workstation's printer driver ("%d,%d" per object name).
    virtual bool ReadWriteAdjustments(std::vector<AdjustmentRecord>* records, const std::wstring& profile, bool read);
    // The setup dialog of the kind (0 page setup, 1 or 2 print setup).
    bool RunSetupDialog(PrinterSetup* setup, bool* cancelled, bool useDefaultPrinter, int32_t kind);
    // Selects the printer on the renderer by name without case; false when it cannot.
    bool SetVPPrinter(IReportView* control, const std::wstring& name);
    static bool PrinterExists(const std::wstring& name);
    int32_t SetupKind() const { return m_setupKind; }
    void SetSetupKind(int32_t kind) { m_setupKind = kind; }

    // ------------------------------------------------ errors
    void ReportError(int32_t code, int32_t subcode, int32_t line);
    void OnErrorViewproctrl1(int32_t number, const std::wstring& text);
    const ReportErrorRecord& RecordedError() const { return m_error; }
    bool ControlErrorEvent() const { return m_errorEvent; }
    int16_t ControlErrorNumber() const { return m_errorNumber; }
    const std::wstring& ControlErrorText() const { return m_errorText; }
    // Why the report renderer could not be created (empty when it was), with what mends it, in
    // a module language.
    std::wstring RendererFailure(int32_t language) const;

    // ------------------------------------------------ objects, fields and images
    void LoadScript(const std::wstring& formPath);
    void FillSectionObjects(IReportView* control, std::vector<std::wstring>* pageNames, const FieldMap& fields);
    // The number of placeholders replaced. A value is inserted whole: the service table's
    // separator pair belongs to the template's text and decides only whether a cell is empty
    // (see PrintTableRows). With remembered,
    // the values found for the text's placeholders are kept there and taken again while the
    // text and the field map's generation stay the same (a table cell, row after row). With
    // shown, the expanded text's address: out, or the value itself where the text is one
    // placeholder whose value expands to itself (out stays empty then; the value's address stays
    // valid until the map's Clear, its content until the field is stored again).
    struct RememberedValues {
        const std::wstring* text = nullptr;
        const FieldMap* fields = nullptr;
        uint64_t generation = 0;
        std::vector<std::pair<size_t, const std::wstring*>> found;  // by the position of '{'
        int whole = -1;  // 1: the text is one placeholder and nothing else; -1 not yet known
    };
    static int ExpandPlaceholders(const std::wstring* text, std::wstring* out, const FieldMap* fields,
                                  bool* pageFlag, RememberedValues* remembered = nullptr,
                                  const std::wstring** shown = nullptr);
    // What ExpandPlaceholders shows without a scan: the value of a text that is one placeholder,
    // found in a row before and expanding to itself (no closing middle dot to trim); null where
    // the text is to be expanded. Inline: most cells of a service row take it, row after row.
    static const std::wstring* ShownAsItIs(const std::wstring* text, const FieldMap* fields,
                                           const RememberedValues& remembered) {
        if (remembered.whole != 1 || remembered.text != text || !fields || remembered.fields != fields ||
            remembered.generation != fields->Generation() || remembered.found.empty())
            return nullptr;
        const std::wstring* value = remembered.found.front().second;
        return ExpandsToItself(*value) ? value : nullptr;
    }
    static bool ExpandsToItself(const std::wstring& value) {
        return !(value.size() > 3 && value[value.size() - 2] == kMiddleDot && value.back() == L' ');
    }
    void CaptureObjects(IReportView* control, const std::vector<std::wstring>& names, std::vector<ObjectRecord>* records);
    void PrintCapturedObjects(IReportView* control, const std::vector<ObjectRecord>& records, int32_t page);
    void StoreSectionObjects(IReportView* control);
    void RestoreSectionObjects(IReportView* control);
    bool ReadObject(IReportView* control, const std::wstring& name, ObjectRecord* record);
    static reportview::AttributeSet ParseAttributes(const std::wstring& text);
    void ApplyAttributes(IReportView* control, const reportview::AttributeSet& set);
    static AttributeCalls AttributeCallsOf(const reportview::AttributeSet& set);
    void ApplyAttributes(IReportView* control, const AttributeCalls& calls);
    static void ApplyAttribute(IReportView* control, const AttributeCall& call);
    bool ApplyAdjustments(IReportView* control, const std::vector<AdjustmentRecord>& records, int32_t first, int32_t last);
    bool RedefineObjects(IReportView* control, const std::vector<DefinitionRecord>& records, int32_t first, int32_t last);
    void SetImageSpec(const std::wstring& name, const std::wstring& file, double left, double top, double width,
                      double height, ImageSlotId slot);
    void CollectImageObject(IReportView* control, const std::wstring& name, ImageSlotId slot);
    // under: beneath what the current page holds already (a canvas placed after the page's content).
    void PlaceImage(IReportView* control, ImageSlotId slot, bool under = false);
    bool FindImageObject(IReportView* control, const std::wstring& name, LONG* left, LONG* top);
    ImageSlot& Slot(ImageSlotId slot) { return m_slots[slot]; }

    // ------------------------------------------------ service table
    void ReadTableLayout(IReportView* control, const std::wstring& prefix, TableLayout* table);
    static TableCellForm CellForm(const ObjectRecord& record);
    void ReadTableLimits(IReportView* control, const std::wstring& prefix, int32_t* top, int32_t* bottom);
    bool PrintTableRows(IReportView* control, const TableLayout& table, int32_t* rowNumber, FieldMap* fields,
                        bool* rowPending);

    // ------------------------------------------------ hooks of the derived class
    virtual int TraceHook(const std::string& text);
    virtual void LogHook(const std::string& text);
    virtual bool RenderDocument(IReportView* control, long userValue);
    virtual bool FetchRow(bool first, int32_t rowIndex, FieldMap* fields);

    // ------------------------------------------------ settings of the print job
    void SetDialogs(ReportDialogs* dialogs) { m_dialogs = dialogs; }
    void SetNoPrint(bool noPrint) { m_noPrint = noPrint; }
    void SetEmfPrefix(const std::wstring& prefix) { m_emfPrefix = prefix; }
    // Page files (for PDF output) and PNG pages are written like the EMF pages.
    void SetPageFilePrefix(const std::wstring& prefix) { m_pageFilePrefix = prefix; }
    // The pages for PDF output kept in memory by the renderer under their page files' names
    // instead of written (for a PDF that WritePdfFile makes in this process): handed over after
    // the other outputs of the job, so the renderer's document has no pages afterwards.
    // DropPages forgets those that no PDF took.
    void SetKeepPages(bool keep) { m_keepPages = keep; }
    // Kept pages that make a PDF of their own (no other job's pages go into it): each page is
    // drawn into that PDF while the next ones are built (the renderer's DraftPdf).
    void SetDraftPdf(bool draft) { m_draftPdf = draft; }
    void SetPngPrefix(const std::wstring& prefix, int32_t dpi) { m_pngPrefix = prefix; m_pngDpi = dpi; }
    const std::vector<std::wstring>& EmfFiles() const { return m_emfFiles; }
    // The first EMF page of the last print that was asked for and not written (1 for the
    // first page; 0 when every one was written). The renderer's error event traced why.
    int32_t OutputFailedPage() const { return m_outputFailedPage; }
    // The system's error number that failed that page (the disk, the file-size limit); 0 when
    // the page failed for another reason (a picture it cannot hold).
    int OutputFailedError() const { return m_outputFailedError; }
    // The characters that the built documents draw as boxes (no installed font has them), as the
    // renderer names them: each with its place (an object's name and its text in quotes).
    const std::vector<reportview::BoxedCharacter>& BoxedCharacters() const { return m_boxed; }
    const std::vector<std::wstring>& PageFiles() const { return m_pageFiles; }
    const std::vector<std::wstring>& PngFiles() const { return m_pngFiles; }
    void SetLanguage(int32_t language) { m_language = language; }
    const std::wstring& JobName() const { return m_jobName; }
    const std::wstring& DataPath() const { return m_dataPath; }
    IReportView* Control() const { return m_control; }
    int32_t PreviewResult() const { return m_previewResult; }
    void SetPreviewResult(int32_t result) { m_previewResult = result; }
    int32_t PreviewMode() const { return m_previewMode; }
    void SetPreviewMode(int32_t mode) { m_previewMode = mode; }

    // One PDF file of page files (in order) with the document information of the system.
    // False with the renderer's text in *error when the renderer cannot be created or the file
    // cannot be written; nothing is left behind then. *drawing (where given) is set when the
    // failure was a text that the renderer could not draw (the text names it), not the file.
    // The engine's own texts are in `language` (the module language).
    static bool WritePdfFile(const std::wstring& pdfFile, const std::vector<std::wstring>& pageFiles,
                             std::wstring* error, bool* drawing = nullptr, int32_t language = 1);
    // Removes page files and forgets kept pages of these names.
    static void DropPages(const std::vector<std::wstring>& pageFiles);

protected:
    // The profile of the loaded form (its data path).
    bool ReadPrinterSetup(PrinterSetup* setup) { return ReadWritePrinterSetup(setup, m_dataPath, true); }
    bool ReadMiscellaneous() { return ReadWriteMiscellaneous(m_dataPath, true); }
    bool ReadAdjustments(std::vector<AdjustmentRecord>* records) { return ReadWriteAdjustments(records, m_dataPath, true); }
    // Fills the setup from the system's default printer (its name, A4 and the defaults of an
    // empty record); false when there is none.
    virtual bool SetupFromDefaultPrinter(PrinterSetup* setup);
    bool WritePrinterSetup(PrinterSetup setup) { return ReadWritePrinterSetup(&setup, m_dataPath, false); }
    bool ApplyPrinterSetup(IReportView* control, const PrinterSetup& setup);
    // The dialogs in use: those set, else the process's interactive dialogs; null when none.
    ReportDialogs* Dialogs();
    bool RunAdjustment(ReportDialogs& dialogs);
    void AddLogoShifts(std::vector<AdjustmentRecord>* records) const;

    void Trace(const std::string& text) { TraceHook(text); }
    // The progress window, with the "ShowProgress" switch of the profile and a display only.
    void Progress(const wchar_t* text);
    void CloseProgress();
    // The renderer, which words its refusals of forms, pictures and files in ModuleLanguage().
    bool CreateControl();
    void DropControl();
    // The caller's module language (the common object's where there is one).
    virtual int32_t ModuleLanguage() const { return m_language; }

    long m_userValue = 0;
    int32_t m_language = 1;
    // The separator pair of the service table: removed from values put into cells (per document).
    std::wstring m_separators = L"|;";

private:
    // The pages for PDF output are handed to the renderer's kept pages (SetKeepPages).
    bool KeepsPages() const { return m_keepPages && !m_pageFilePrefix.empty(); }
    // The renderer's boxed characters of the document just built, added to BoxedCharacters.
    void TakeBoxedCharacters();

    class EventSink;

    ReportDialogs* m_dialogs = nullptr;
    bool m_modal = false;
    bool m_printAllowed = true;
    bool m_progress = false;
    int16_t m_shownPage = 0, m_pageCount = 0, m_zoom = 0, m_rangeFrom = 0, m_rangeTo = 0;
    bool m_cancelled = false;
    int32_t m_setupKind = 1;
    bool m_forceMSPrint = false;  // "FORCE_MSPRINT": traced; jobs still name their printer
    ReportErrorRecord m_error;
    rechnova::ComPtr<IReportView> m_control;
    rechnova::ComPtr<EventSink> m_sink;
    bool m_errorEvent = false;
    int16_t m_errorNumber = 0;
    std::wstring m_errorText;
    HRESULT m_rendererFailure = S_OK;  // the creation's result when the renderer could not be created
    int32_t m_previewResult = 1;
    int32_t m_previewMode = 0;
    std::wstring m_jobName, m_formPath, m_dataPath;
    std::array<ImageSlot, kImageSlotCount> m_slots;
    std::vector<std::wstring> m_emfFiles, m_pageFiles, m_pngFiles;
    int32_t m_outputFailedPage = 0;
    int m_outputFailedError = 0;
    std::vector<reportview::BoxedCharacter> m_boxed;  // BoxedCharacters
    bool m_noPrint = false;
    std::wstring m_emfPrefix, m_pageFilePrefix, m_pngPrefix;
    bool m_keepPages = false, m_draftPdf = false;
    int32_t m_pngDpi = 150;
    // The service table's cells as the last rows left them, for the rows of the next page: their
    // texts' buffers, the texts as the renderer took them, the values their placeholders found.
    struct TableCell {
        int32_t height = 0;     // in this row; 0 when skipped
        int32_t measured = -1;  // of the text measured last in this call; -1 before the first
        bool plain = false;     // the text measured last was one line, unwrapped
        bool skip = false;
        std::wstring text;
        const std::wstring* shown = nullptr;  // the text of this row: text, or its field's value
        RememberedValues values;
        std::optional<InText> bstr;
        size_t bstrLength = 0;  // bstr's, while there is one
    };
    std::unique_ptr<TableCell[]> m_tableCells;  // made anew for another count (InText does not move)
    size_t m_tableCellCount = 0;
};

}  // namespace rechnova::print

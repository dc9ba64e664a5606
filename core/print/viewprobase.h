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

#include <reportattributes.h>
#include <rechnova/ReportView.h>

#include <array>
#include <cstdint>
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
};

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

// The service table of a form: header and data cells line by line.
struct TableLayout {
    enum : uint32_t { kFirstCell = 1, kLastCell = 2 };
    int32_t top = 0, bottom = 0;
    size_t headerCount = 0;
    std::vector<ObjectRecord> records;
    std::vector<uint32_t> flags;
};

// The printer setup of a job. Without a profile: A4 portrait, no printer.
struct PrinterSetup {
    std::wstring printerName;
    int32_t copies = 1, collate = 0, defaultSource = 0, duplex = 1, printQuality = 0, printScale = 100;
    int32_t orientation = 0, pageSize = 9, pageHeight = 16837, pageWidth = 11905;
    int32_t marginLeft = 0, marginRight = 0, marginTop = 0, marginBottom = 0;
};

class CViewProBase;

// The interactive parts: preview, object adjustment, page and print setup. Each runs
// modally on the host and answers its result; an implementation lives with the dialogs.
class ReportDialogs {
public:
    virtual ~ReportDialogs() = default;
    // The open-file dialog for a form: false when it failed; *cancelled when the user cancelled.
    virtual bool ChooseForm(CViewProBase& host, const std::wstring& startPath, const std::wstring& extension,
                            std::wstring* chosen, bool* cancelled) = 0;
    // 1 accept, 0 postpone, -1 quit, 2 cancelled; any other value: the dialog could not run.
    virtual int RunPreview(CViewProBase& host) = 0;
    virtual bool RunAdjustment(CViewProBase& host) = 0;
    // False when the dialog failed; *cancelled when the user cancelled.
    virtual bool RunSetup(CViewProBase& host, PrinterSetup* setup, bool useDefaultPrinter, bool* cancelled) = 0;
};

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
    bool PreparePrint();
    bool BuildDocument(std::wstring* printerName, int32_t* pageCount, bool checkPrinter);
    bool PrintDocument(const std::wstring& printerName, int32_t fromPage, int32_t toPage, int32_t copies, bool collate);
    bool ShowPage(int32_t page, int32_t zoom);
    bool ReleaseScript();

    // ------------------------------------------------ errors
    void ReportError(int32_t code, int32_t subcode, int32_t line);
    void OnErrorViewproctrl1(int32_t number, const std::wstring& text);
    const ReportErrorRecord& RecordedError() const { return m_error; }
    bool ControlErrorEvent() const { return m_errorEvent; }
    int16_t ControlErrorNumber() const { return m_errorNumber; }
    const std::wstring& ControlErrorText() const { return m_errorText; }

    // ------------------------------------------------ objects, fields and images
    void LoadScript(const std::wstring& formPath);
    void FillSectionObjects(IReportView* control, std::vector<std::wstring>* pageNames, const FieldMap& fields);
    // The number of placeholders replaced; separators: see the service table.
    static int ExpandPlaceholders(const std::wstring* text, std::wstring* out, const FieldMap* fields,
                                  bool* pageFlag, const std::wstring& separators);
    void CaptureObjects(IReportView* control, const std::vector<std::wstring>& names, std::vector<ObjectRecord>* records);
    void PrintCapturedObjects(IReportView* control, const std::vector<ObjectRecord>& records, int32_t page);
    void StoreSectionObjects(IReportView* control);
    void RestoreSectionObjects(IReportView* control);
    bool ReadObject(IReportView* control, const std::wstring& name, ObjectRecord* record);
    static reportview::AttributeSet ParseAttributes(const std::wstring& text);
    void ApplyAttributes(IReportView* control, const reportview::AttributeSet& set);
    bool ApplyAdjustments(IReportView* control, const std::vector<AdjustmentRecord>& records, int32_t first, int32_t last);
    bool RedefineObjects(IReportView* control, const std::vector<DefinitionRecord>& records, int32_t first, int32_t last);
    void SetImageSpec(const std::wstring& name, const std::wstring& file, double left, double top, double width,
                      double height, ImageSlotId slot);
    void CollectImageObject(IReportView* control, const std::wstring& name, ImageSlotId slot);
    void PlaceImage(IReportView* control, ImageSlotId slot);
    ImageSlot& Slot(ImageSlotId slot) { return m_slots[slot]; }

    // ------------------------------------------------ service table
    void ReadTableLayout(IReportView* control, const std::wstring& prefix, TableLayout* table);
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
    void SetPngPrefix(const std::wstring& prefix, int32_t dpi) { m_pngPrefix = prefix; m_pngDpi = dpi; }
    const std::vector<std::wstring>& EmfFiles() const { return m_emfFiles; }
    const std::vector<std::wstring>& PageFiles() const { return m_pageFiles; }
    const std::vector<std::wstring>& PngFiles() const { return m_pngFiles; }
    void SetLanguage(int32_t language) { m_language = language; }
    const std::wstring& JobName() const { return m_jobName; }
    const std::wstring& FormPath() const { return m_formPath; }
    const std::wstring& DataPath() const { return m_dataPath; }
    IReportView* Control() const { return m_control; }
    int32_t PreviewResult() const { return m_previewResult; }
    void SetPreviewResult(int32_t result) { m_previewResult = result; }
    int32_t PreviewMode() const { return m_previewMode; }
    void SetPreviewMode(int32_t mode) { m_previewMode = mode; }

    // One PDF file of page files (in order) with the document information of the system.
    // False with the renderer's text in *error when the renderer cannot be created or the file
    // cannot be written; nothing is left behind then.
    static bool WritePdfFile(const std::wstring& pdfFile, const std::vector<std::wstring>& pageFiles,
                             std::wstring* error);

protected:
    // Printer profiles: the setup of the workstation, the "Miscellaneous" switches and the
    // object adjustments. Here: no profile content (A4, no printer, no adjustments).
    virtual bool ReadPrinterSetup(PrinterSetup* setup);
    virtual bool ReadMiscellaneous();
    virtual bool ReadAdjustments(std::vector<AdjustmentRecord>* records);
    // Fills the setup from the system's default printer; false when there is none.
    virtual bool SetupFromDefaultPrinter(PrinterSetup* setup);
    virtual bool WritePrinterSetup(const PrinterSetup& setup);
    bool ApplyPrinterSetup(IReportView* control, const PrinterSetup& setup);

    void Trace(const std::string& text) { TraceHook(text); }
    bool CreateControl();
    void DropControl();

    long m_userValue = 0;
    int32_t m_language = 1;
    // The separator pair of the service table: removed from values put into cells (per document).
    std::wstring m_separators = L"|;";

private:
    class EventSink;

    ReportDialogs* m_dialogs = nullptr;
    bool m_modal = false;
    bool m_printAllowed = true;
    bool m_progress = false;
    int16_t m_shownPage = 0, m_pageCount = 0, m_zoom = 0, m_rangeFrom = 0, m_rangeTo = 0;
    bool m_cancelled = false;
    int32_t m_setupKind = 1;
    ReportErrorRecord m_error;
    IReportView* m_control = nullptr;
    EventSink* m_sink = nullptr;
    bool m_errorEvent = false;
    int16_t m_errorNumber = 0;
    std::wstring m_errorText;
    int32_t m_previewResult = 1;
    int32_t m_previewMode = 0;
    std::wstring m_jobName, m_formPath, m_dataPath;
    std::array<ImageSlot, kImageSlotCount> m_slots;
    std::vector<std::wstring> m_emfFiles, m_pageFiles, m_pngFiles;
    bool m_noPrint = false;
    std::wstring m_emfPrefix, m_pageFilePrefix, m_pngPrefix;
    int32_t m_pngDpi = 150;
};

}  // namespace rechnova::print

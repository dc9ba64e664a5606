// The renderer behind the IReportView interface: an open form with its
// sections and objects, an object store, a document of pages built from
// sections and from texts and images placed by the host, page templates, and
// the files those pages become. Texts are UTF-8; lengths are twips.
//
// A refusal (a form that cannot be read, a missing font, an unreadable image,
// an operation out of order, a file that cannot be written) goes to the error
// sink as a number of ReportViewErrorType and a text, and the operation does
// nothing more.
#pragma once

#include "boxedlist.h"
#include "pagelist.h"
#include "pdfdraft.h"
#include "printpath.h"
#include "render.h"
#include "reportform.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rechnova::reportview {

enum EngineError : int {
    kErrScript = 1,
    kErrFontMissing = 2,
    kErrImage = 3,
    kErrOutput = 4,
    kErrDocument = 5,
    kErrPrinter = 6,
    kErrDrawing = 7,  // a text that the drawing library refused: the document is not made
};

class ReportEngine {
public:
    using ErrorSink = std::function<void(int number, const std::string& text)>;

    void SetErrorSink(ErrorSink sink) { m_sink = std::move(sink); }
    // The module language of the texts of refused forms, pictures and files: 1 German (and every
    // value without texts of its own), 2 French, 3 Italian.
    void SetLanguage(int32_t language) { m_language = language; }

    // ------------------------------------------------ script
    // The number of sections (0 when the form cannot be read).
    int OpenScript(const std::string& path);
    void CloseScript();
    int SectionCount() const { return int(m_form.sections.size()); }
    int CurrentSection() const { return m_section; }
    void SetCurrentSection(int section);
    int32_t PageWidth() const { return m_form.pageWidth; }
    int32_t PageHeight() const { return m_form.pageHeight; }
    void SetPageWidth(int32_t twips);
    void SetPageHeight(int32_t twips);

    // ------------------------------------------------ objects of the current section
    int ObjectCount() const;
    std::string ObjectName(int index) const;  // from 1; empty when out of range
    int SelectObject(const std::string& name);
    FormObject* Selected();  // the object selected last, null when none
    void DeleteObject(const std::string& name);
    void SetObjectText(const std::string& name, const std::string& text);
    void SetObjectLeft(const std::string& name, int32_t twips);
    void SetObjectTop(const std::string& name, int32_t twips);
    void RedefineObject(const FormObject& definition, int kind);
    std::string ObjectAttribute(const std::string& name, const std::string& key);
    void AddObjectAttributes(const std::string& name, const std::string& text, int which);

    // ------------------------------------------------ drawing properties of host texts
    DrawStyle& Style() { return m_style; }
    void ResetStyle() { m_style = DrawStyle(); }
    std::string& OutputFormat() { return m_outputFormat; }

    // ------------------------------------------------ object store
    void ClearStore();
    void StoreObject(const std::string& key, const std::string& name);
    int StoredCount() const { return int(m_storeOrder.size()); }
    std::string StoredName(int index) const;  // from 1
    void BeginRestore() {}
    void RestoreObject(const std::string& key, const std::string& name);

    // ------------------------------------------------ document
    // The next documents' pages go into a PDF that WritePdf makes of them once they are kept
    // (KeepPages): each page is drawn into a draft of it (PdfDraft) as soon as it is complete.
    void SetDraftPdf(bool draft) { m_draftPdf = draft; }
    void BeginDocument();
    void EndDocument();
    void AbandonDocument();
    void NewPage();
    void PrintSection();
    void SavePageTemplate(int page, const std::string& name);
    void PlacePageTemplate(const std::string& name);
    void TextAt(int32_t left, int32_t top, const std::string& text);
    // under: beneath the ops already on the page.
    void ImageAt(const std::string& file, int32_t left, int32_t top, int32_t width, int32_t height, bool under = false);
    int32_t& OutputX() { return m_outputX; }
    int32_t& OutputY() { return m_outputY; }
    int32_t& OutputWidth() { return m_outputWidth; }
    int32_t& OutputHeight() { return m_outputHeight; }
    int32_t MeasureText(const std::string& text, bool wrapped);
    void OutputText(std::string text, bool wrapped);
    int PageCount() const { return int(m_pages.size()); }
    const Page* PageAt(int page) const;  // from 1; null when out of range
    int32_t& GlobalShiftX() { return m_shiftX; }
    int32_t& GlobalShiftY() { return m_shiftY; }

    // ------------------------------------------------ files (true when written)
    // EMF, PNG and PDF files are the user's documents (0666 less the umask); page files are 0600.
    bool SavePageAsEmf(const std::string& file, int page);
    bool SavePageAsPng(const std::string& file, int page, int dpi);
    bool SavePageFile(const std::string& file, int page);
    bool SaveDocumentAsPdf(const std::string& file, int from, int to);
    // A page kept in this process under a name that WritePdf takes in place of a page file:
    // no file is written, and the PDF draws the page as it was built (its layouts included).
    bool KeepPage(const std::string& name, int page);
    // Every page of the document handed over to the kept pages under the names (in page order,
    // one per page), without a copy: the document has no pages afterwards. False (nothing
    // kept) when the count of names is not the count of pages or a name is empty.
    bool KeepPages(const std::vector<std::string>& names);
    // pageFiles: names of kept pages (taken, and so forgotten, as they are drawn) or page files.
    // A new file only: false when the file exists, also when it appeared while the PDF was made.
    bool WritePdf(const std::string& file, const std::vector<std::string>& pageFiles);
    DocumentInfo& Info() { return m_info; }

    // ------------------------------------------------ printing through the print path
    // An empty name clears the choice (true); else the printer of that name (compared
    // without case), taken with its own spelling; false when the path has none.
    bool SelectPrinter(const std::string& name);
    const std::string& SelectedPrinter() const { return m_printer; }
    PrintOptions& Options() { return m_options; }
    // Pages from-to (clamped as SaveDocumentAsPdf does) as one PDF handed to the selected printer.
    // The job id of the print path (above 0), or 0 after an error event.
    int PrintPages(int from, int to);

    // ------------------------------------------------ characters without a font
    // The characters that the texts laid out since the last call draw as boxes (no installed
    // font has them), as WriteBoxedList writes them: one line per character and place, the place
    // being the object's name and its text in quotes (or the quoted text of a text the host
    // placed), the text whole but cut at kBoxedPlaceText characters. At most kMaxBoxed lines; the
    // call empties the list.
    std::string TakeBoxedCharacters();
    static constexpr size_t kBoxedPlaceText = kPlaceCharacters;
    static constexpr size_t kMaxBoxed = 100;

    // ------------------------------------------------ reset
    void ResetViewer();
    void ClearOutput();

private:
    void Error(int number, const std::string& text);
    FormSection* Section();
    const FormSection* Section() const;
    FormObject* Find(const std::string& name);
    Page* CurrentPage(const char* operation);
    // The font family of a text's style; false (and an error) when it is not installed.
    bool Resolve(const DrawStyle& style, std::string* family);
    // The look of ops drawn in a style: the style brought into range and, for texts, the font
    // family found for it; null (and an error) for a text whose font is missing. Ops drawn
    // alike share one: the looks answered last are kept (kKeptLooks), by the style they were
    // made of, and tried in the order of their last answer; a new one takes the place of the
    // look answered longest ago. The answer holds until the next call.
    const std::shared_ptr<const OpLook>& LookOf(const DrawStyle& style, bool text);
    // A laid-out text that overflows its box ends in "…" inside it; an unwrapped one with
    // `optionalLines` (OptionalLines) taller than its box keeps its last line (FitTextToBox).
    void FitToBox(DrawOp* op, const std::vector<int32_t>* optionalLines = nullptr);
    // LayOutText, and the characters of the text drawn as boxes noted with its place: `given`,
    // the text as the caller gave it (before its line breaks were made one kind), and the
    // object's name, empty for a text of the host.
    int32_t LayOut(DrawOp* op, const std::string& given, const std::string& name = std::string());
    std::shared_ptr<const Picture> ImageFor(const std::string& file);
    // The look of an image op: the style brought into range, with the picture of the file; null
    // (and an error) when the file cannot be read.
    std::shared_ptr<const OpLook> ImageLook(const std::string& file, const DrawStyle& style);
    const Page* CheckedPage(int page, const char* operation);
    // The pages before `end` that the draft does not have yet go to it (they change no more).
    void DraftPages(size_t end);

    ErrorSink m_sink;
    int32_t m_language = 1;
    FormScript m_form;
    bool m_open = false;
    int m_section = 0;
    std::string m_selected;
    DrawStyle m_style;
    std::string m_outputFormat;
    std::map<std::string, FormObject> m_store;
    std::vector<std::string> m_storeOrder;
    bool m_inDocument = false;
    std::vector<Page> m_pages;
    std::map<std::string, Page> m_templates;
    std::map<std::string, std::shared_ptr<const Picture>> m_pictures;
    int32_t m_outputX = 0, m_outputY = 0, m_outputWidth = 0, m_outputHeight = 0;
    int32_t m_shiftX = 0, m_shiftY = 0;
    DocumentInfo m_info;
    struct {
        bool valid = false;
        int32_t fontNumber = 0;
        std::string fontName, family;
        bool installed = false;
    } m_resolved;  // the font that Resolve looked up last
    struct KeptLook {
        DrawStyle style;  // as it was given
        bool text = false;
        std::shared_ptr<const OpLook> look;
    };
    static constexpr size_t kKeptLooks = 16;
    std::vector<KeptLook> m_looks;
    std::array<uint8_t, kKeptLooks> m_lookOrder{};  // places in m_looks, the look answered last first
    std::string m_printer;
    PrintOptions m_options;
    bool m_draftPdf = false;
    std::vector<BoxedCharacter> m_boxed;  // TakeBoxedCharacters's entries
    // Last: it goes before the pages that it draws.
    std::unique_ptr<PdfDraft> m_draft;
};

// Kept pages (KeepPage): one store of the process, names compared exactly. TakeKeptPage
// moves a page out of the store (false when the name is not kept); DropKeptPages forgets
// the names that are kept and ignores the others.
void KeepPageInMemory(const std::string& name, Page page, int32_t pageWidth, int32_t pageHeight);
bool TakeKeptPage(const std::string& name, Page* page, int32_t* pageWidth, int32_t* pageHeight);
void DropKeptPages(const std::vector<std::string>& names);
size_t KeptPageCount();

// Storage for the ops of pages, kept when pages are dropped and handed to new pages: the pages
// of a print hold tens of kilobytes of ops each, which would otherwise go back to the
// system after every print and be faulted in again, page by page, by the next one. One store
// of the process, bounded (kSpareOpBytes). OpStorage: an empty list with room for at least
// `capacity` ops; RecyclePage(s): the page(s) emptied, their storage kept while there is room.
inline constexpr size_t kSpareOpBytes = size_t(8) << 20;
std::vector<DrawOp> OpStorage(size_t capacity);
void RecyclePage(Page* page);
void RecyclePages(std::vector<Page>* pages);
size_t SpareOpBytes();  // the storage kept now

// Page files: one page display list in a file, read back by WritePdf.
// Refusals are in the module language `language`.
[[nodiscard]] bool WritePageFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight,
                                 std::string* error, int32_t language = 1);
[[nodiscard]] bool ReadPageFile(const std::string& file, Page* page, int32_t* pageWidth, int32_t* pageHeight,
                                std::string* error, int32_t language = 1);

}  // namespace rechnova::reportview

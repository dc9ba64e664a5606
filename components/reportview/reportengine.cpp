// The renderer's state: form, selection, store, document, templates, files.
#include "reportengine.h"
#include "rendertext.h"

#include <algorithm>
#include <rechnova/asciicase.h>
#include <rechnova/sysutil.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <type_traits>

namespace rechnova::reportview {

void ReportEngine::Error(int number, const std::string& text) {
    if (m_sink) m_sink(number, text);
}

// ---------------------------------------------------------------- script

namespace {

// Forms read before, by path, with the identity of the file they were read from: a print
// opens the same few forms again and again. A file that changed (device, inode, size or
// modification time) is read anew. A form changed less than kSettledSeconds ago is not kept:
// a second change within the resolution of the file times would look like no change.
struct ReadForm {
    struct stat identity;
    FormScript form;
};
std::mutex g_formMutex;
std::map<std::string, ReadForm> g_forms;
constexpr size_t kMaxReadForms = 32;
constexpr time_t kSettledSeconds = 2;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool LoadForm(const std::string& path, FormScript* form, std::string* error, int32_t language) {
    struct stat before;
    const bool known = ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
    if (known) {
        std::lock_guard<std::mutex> lock(g_formMutex);
        auto it = g_forms.find(path);
        if (it != g_forms.end() && SameFile(it->second.identity, before)) {
            *form = it->second.form;
            return true;
        }
    }
    if (!LoadFormFile(path, form, error, language)) return false;
    struct stat after;
    if (known && ::stat(path.c_str(), &after) == 0 && SameFile(before, after) &&
        std::time(nullptr) - after.st_mtim.tv_sec >= kSettledSeconds) {
        std::lock_guard<std::mutex> lock(g_formMutex);
        if (g_forms.size() >= kMaxReadForms && g_forms.find(path) == g_forms.end()) g_forms.clear();
        g_forms[path] = ReadForm{after, *form};
    }
    return true;
}

}  // namespace

int ReportEngine::OpenScript(const std::string& path) {
    CloseScript();
    std::string error;
    FormScript form;
    if (!LoadForm(path, &form, &error, m_language)) {
        Error(kErrScript, error);
        return 0;
    }
    if (form.sections.empty()) {
        Error(kErrScript, RenderText(m_language, ErrorId::RenderFormNoSection, path));
        return 0;
    }
    m_form = std::move(form);
    m_open = true;
    m_section = 1;
    return SectionCount();
}

void ReportEngine::CloseScript() {
    m_form = FormScript();
    m_open = false;
    m_section = 0;
    m_selected.clear();
}

void ReportEngine::SetCurrentSection(int section) {
    if (section < 1 || section > SectionCount()) {
        Error(kErrDocument, RenderText(m_language, ErrorId::RenderFormSectionMissing, std::to_string(section)));
        return;
    }
    m_section = section;
    m_selected.clear();
}

void ReportEngine::SetPageWidth(int32_t twips) {
    if (twips > 0) m_form.pageWidth = std::min(twips, kMaxTwips);
}
void ReportEngine::SetPageHeight(int32_t twips) {
    if (twips > 0) m_form.pageHeight = std::min(twips, kMaxTwips);
}

FormSection* ReportEngine::Section() {
    return m_section >= 1 && m_section <= SectionCount() ? &m_form.sections[m_section - 1] : nullptr;
}
const FormSection* ReportEngine::Section() const {
    return m_section >= 1 && m_section <= SectionCount() ? &m_form.sections[m_section - 1] : nullptr;
}

FormObject* ReportEngine::Find(const std::string& name) {
    FormSection* section = Section();
    if (!section) return nullptr;
    for (FormObject& object : section->objects)
        if (object.name == name) return &object;
    return nullptr;
}

// ---------------------------------------------------------------- objects

int ReportEngine::ObjectCount() const {
    const FormSection* section = Section();
    return section ? int(section->objects.size()) : 0;
}

std::string ReportEngine::ObjectName(int index) const {
    const FormSection* section = Section();
    if (!section || index < 1 || index > int(section->objects.size())) return {};
    return section->objects[index - 1].name;
}

int ReportEngine::SelectObject(const std::string& name) {
    FormObject* object = Find(name);
    m_selected = object ? name : std::string();
    return object ? object->kind : kKindNone;
}

FormObject* ReportEngine::Selected() { return m_selected.empty() ? nullptr : Find(m_selected); }

void ReportEngine::DeleteObject(const std::string& name) {
    FormSection* section = Section();
    if (!section) return;
    auto& objects = section->objects;
    objects.erase(std::remove_if(objects.begin(), objects.end(), [&](const FormObject& o) { return o.name == name; }),
                  objects.end());
    if (m_selected == name) m_selected.clear();
}

void ReportEngine::SetObjectText(const std::string& name, const std::string& text) {
    if (FormObject* object = Find(name)) object->text = text;
}
void ReportEngine::SetObjectLeft(const std::string& name, int32_t twips) {
    if (FormObject* object = Find(name)) object->left = ClampTwips(twips);
}
void ReportEngine::SetObjectTop(const std::string& name, int32_t twips) {
    if (FormObject* object = Find(name)) object->top = ClampTwips(twips);
}

void ReportEngine::RedefineObject(const FormObject& definition, int kind) {
    FormObject* object = Find(definition.name);
    if (!object) return;
    object->text = definition.text;
    if (kind == 4) return;  // a setting: the text only
    object->left = ClampTwips(definition.left);
    object->top = ClampTwips(definition.top);
    object->width = std::clamp(definition.width, 0, kMaxTwips);
    object->height = std::clamp(definition.height, 0, kMaxTwips);
    object->format = definition.format;
    object->attributes = definition.attributes;
    object->afterAttributes = definition.afterAttributes;
}

std::string ReportEngine::ObjectAttribute(const std::string& name, const std::string& key) {
    FormObject* object = Find(name);
    if (!object) return {};
    AttributeSet set = ParseAttributes(object->attributes);
    for (int i = 0; i < kAttributeCount; ++i)
        if (AsciiEqualNoCase(kAttributeKeys[i], key)) return set[i].value_or(std::string());
    return {};
}

void ReportEngine::AddObjectAttributes(const std::string& name, const std::string& text, int which) {
    FormObject* object = Find(name);
    if (!object) return;
    std::string& target = which == 2 ? object->afterAttributes : object->attributes;
    if (!target.empty() && target.back() != ';') target += ';';
    target += text;
}

// ---------------------------------------------------------------- store

void ReportEngine::ClearStore() {
    m_store.clear();
    m_storeOrder.clear();
}

void ReportEngine::StoreObject(const std::string& key, const std::string& name) {
    FormObject* object = Find(name);
    if (!object) return;
    if (m_store.find(key) == m_store.end()) m_storeOrder.push_back(key);
    m_store[key] = *object;
}

std::string ReportEngine::StoredName(int index) const {
    return index >= 1 && index <= StoredCount() ? m_storeOrder[index - 1] : std::string();
}

void ReportEngine::RestoreObject(const std::string& key, const std::string& name) {
    auto it = m_store.find(key);
    FormSection* section = Section();
    if (it == m_store.end() || !section) return;
    FormObject copy = it->second;
    copy.name = name;
    if (FormObject* object = Find(name))
        *object = std::move(copy);
    else
        section->objects.push_back(std::move(copy));
}

// ---------------------------------------------------------------- document

namespace {
// Room for the ops of a first page (a form's page of texts, lines and boxes).
constexpr size_t kFirstPageOps = 256;
const std::shared_ptr<const OpLook> kNoLook;  // LookOf's answer for a text whose font is missing
}  // namespace

void ReportEngine::BeginDocument() {
    m_draft.reset();
    RecyclePages(&m_pages);
    m_pages.emplace_back().ops = OpStorage(kFirstPageOps);
    LayoutCache::ForThisThread().BeginDocument();
    m_pictures.clear();
    m_inDocument = true;
    m_outputX = m_outputY = 0;
    if (!m_draftPdf) return;
    try {
        m_draft = std::make_unique<PdfDraft>(PageWidth(), PageHeight());
    } catch (const std::bad_alloc&) {
        // Without a draft WritePdf draws the pages afterwards.
    }
}

void ReportEngine::EndDocument() {
    if (m_inDocument) DraftPages(m_pages.size());
    m_inDocument = false;
}

void ReportEngine::AbandonDocument() {
    m_draft.reset();
    RecyclePages(&m_pages);
    m_inDocument = false;
}

void ReportEngine::DraftPages(size_t end) {
    while (m_draft && m_draft->PageCount() < end)
        if (!m_draft->Add(m_pages[m_draft->PageCount()])) m_draft.reset();
}

Page* ReportEngine::CurrentPage(const char* operation) {
    if (!m_inDocument || m_pages.empty()) {
        Error(kErrDocument, std::string(operation) + ": no document is open");
        return nullptr;
    }
    return &m_pages.back();
}

void ReportEngine::NewPage() {
    if (!CurrentPage("NewPage")) return;
    DraftPages(m_pages.size());
    // Pages of a document hold about as many ops as the one before: room for them at once,
    // with some to spare (moving a page's ops to a larger block costs).
    const size_t previous = m_pages.back().ops.size();
    m_pages.emplace_back().ops = OpStorage(std::max<size_t>(previous + previous / 4, kFirstPageOps));
}

bool ReportEngine::Resolve(const DrawStyle& style, std::string* family) {
    // Consecutive texts mostly share their font: its family and whether it is installed (which
    // the process keeps for good) are looked up again only when the font changes.
    if (!m_resolved.valid || style.fontNumber != m_resolved.fontNumber || style.fontName != m_resolved.fontName) {
        m_resolved.valid = true;
        m_resolved.fontNumber = style.fontNumber;
        m_resolved.fontName = style.fontName;
        m_resolved.family = FontFamily(style);
        m_resolved.installed = FontInstalled(m_resolved.family);
    }
    *family = m_resolved.family;
    if (m_resolved.installed) return true;
    // Never a substitute: a coding line in another font cannot be read by machines.
    Error(kErrFontMissing, "the font \"" + *family + "\" is not installed");
    return false;
}

namespace {

// DrawStyle's == for the looks' scan, which runs for every text: the eleven numbers before the
// font name and the four between the two names (which lie without padding) compared as whole
// words without a branch per field, then the names.
[[gnu::always_inline]] inline bool SameStyle(const DrawStyle& a, const DrawStyle& b) {
    constexpr size_t kHead = offsetof(DrawStyle, fontNumber) + sizeof(int32_t);
    constexpr size_t kMiddle = offsetof(DrawStyle, fontSize);
    static_assert(std::is_standard_layout_v<DrawStyle> && kHead == 44 &&
                  offsetof(DrawStyle, textAngle) + sizeof(int32_t) == kMiddle + 16);
    const auto word = [](const DrawStyle& style, size_t at) {
        uint64_t value;
        std::memcpy(&value, reinterpret_cast<const char*>(&style) + at, sizeof value);
        return value;
    };
    const auto half = [](const DrawStyle& style, size_t at) {
        uint32_t value;
        std::memcpy(&value, reinterpret_cast<const char*>(&style) + at, sizeof value);
        return value;
    };
    const uint64_t numbers = (word(a, 0) ^ word(b, 0)) | (word(a, 8) ^ word(b, 8)) | (word(a, 16) ^ word(b, 16)) |
                             (word(a, 24) ^ word(b, 24)) | (word(a, 32) ^ word(b, 32)) | (half(a, 40) ^ half(b, 40)) |
                             (word(a, kMiddle) ^ word(b, kMiddle)) | (word(a, kMiddle + 8) ^ word(b, kMiddle + 8));
    return numbers == 0 && a.fontName == b.fontName && a.tableSep == b.tableSep;
}

}  // namespace

const std::shared_ptr<const OpLook>& ReportEngine::LookOf(const DrawStyle& style, bool text) {
    // The kept looks in the order of their last answer: a table's cells take one style after
    // another, often the same, or a few in turn.
    for (size_t k = 0; k < m_looks.size(); ++k) {
        const uint8_t i = m_lookOrder[k];
        if (m_looks[i].text != text || !SameStyle(m_looks[i].style, style)) continue;
        if (k > 0) {  // mostly the first
            std::memmove(&m_lookOrder[1], &m_lookOrder[0], k);
            m_lookOrder[0] = i;
        }
        return m_looks[i].look;
    }
    OpLook look{style, {}, nullptr};
    BoundStyle(&look.style);
    if (text && !Resolve(look.style, &look.family)) return kNoLook;
    KeptLook kept{style, text, std::make_shared<const OpLook>(std::move(look))};
    // A new look takes a new place while there is one, else the place of the look answered
    // longest ago.
    uint8_t i = uint8_t(m_looks.size());
    if (m_looks.size() < kKeptLooks) {
        m_looks.push_back(std::move(kept));
    } else {
        i = m_lookOrder[kKeptLooks - 1];
        m_looks[i] = std::move(kept);
    }
    std::memmove(&m_lookOrder[1], &m_lookOrder[0], m_looks.size() - 1);
    m_lookOrder[0] = i;
    return m_looks[i].look;
}

std::shared_ptr<const Picture> ReportEngine::ImageFor(const std::string& file) {
    auto it = m_pictures.find(file);
    if (it != m_pictures.end()) return it->second;
    std::string error;
    std::shared_ptr<const Picture> picture = LoadPicture(file, &error, m_language);
    if (!picture) {
        Error(kErrImage, error);
        return nullptr;
    }
    m_pictures[file] = picture;
    return picture;
}

std::shared_ptr<const OpLook> ReportEngine::ImageLook(const std::string& file, const DrawStyle& style) {
    OpLook look{style, {}, ImageFor(file)};
    if (!look.picture) return nullptr;
    BoundStyle(&look.style);
    return std::make_shared<const OpLook>(std::move(look));
}

void ReportEngine::PrintSection() {
    Page* page = CurrentPage("PrintSection");
    FormSection* section = Section();
    if (!page || !section) return;
    for (const FormObject& object : section->objects) {
        DrawOp op;
        op.x = ClampTwips(int64_t(object.left) + m_shiftX);
        op.y = ClampTwips(int64_t(object.top) + m_shiftY);
        op.w = object.width;
        op.h = object.height;
        BoundOp(&op);
        DrawStyle style;
        const AttributeSet attributes = ParseAttributes(object.attributes);
        ApplyAttributeSet(attributes, &style);
        switch (object.kind) {
            case kKindText:
            case kKindWrappedText:
                op.kind = DrawOp::Kind::Text;
                op.text = NormalizeLineBreaks(object.text);
                op.wrap = object.kind == kKindWrappedText;
                op.clip = true;  // a text longer than its box is cut at the box
                if (op.text.empty() && style.borderStyle == 0 && style.backColor == kNoColor) continue;
                if (!(op.look = LookOf(style, true))) continue;
                LayOut(&op, object.text, object.name);
                if (const auto& optional = Attr(attributes, AttributeKey::OptionalLines); optional && !op.wrap) {
                    const std::vector<int32_t> lines = AttributeNumbers(*optional);
                    FitToBox(&op, &lines);
                } else {
                    FitToBox(&op);
                }
                break;
            case kKindLine: op.kind = DrawOp::Kind::Line; break;
            case kKindBox: op.kind = DrawOp::Kind::Box; break;
            case kKindImage:
                // An image object names its file; an empty text or an unfilled placeholder draws nothing.
                if (object.text.empty() || object.text[0] == '{') continue;
                op.kind = DrawOp::Kind::Image;
                if (!(op.look = ImageLook(object.text, style))) continue;
                break;
            default: continue;
        }
        if (!op.look) op.look = LookOf(style, false);
        page->ops.push_back(std::move(op));
    }
}

int32_t ReportEngine::LayOut(DrawOp* op, const std::string& given, const std::string& name) {
    std::u32string boxed;
    const int32_t height = LayOutText(op, &boxed);
    if (boxed.empty() || m_boxed.size() >= kMaxBoxed) return height;
    // The place: the text as it stands (line breaks, tabs and all), cut on a character's start.
    const std::string text = PlaceText(given, kBoxedPlaceText);
    const std::string place = name.empty() ? "\"" + text + "\"" : name + " \"" + text + "\"";
    for (const char32_t c : boxed) {
        BoxedCharacter entry{c, place};
        if (m_boxed.size() < kMaxBoxed && std::find(m_boxed.begin(), m_boxed.end(), entry) == m_boxed.end())
            m_boxed.push_back(std::move(entry));
    }
    return height;
}

std::string ReportEngine::TakeBoxedCharacters() {
    const std::string list = WriteBoxedList(m_boxed);
    m_boxed.clear();
    return list;
}

void ReportEngine::FitToBox(DrawOp* op, const std::vector<int32_t>* optionalLines) {
    std::string fitted = FitTextToBox(*op, optionalLines);
    if (fitted == op->text) return;
    op->text = std::move(fitted);
    op->layout.reset();
    op->shaped.reset();
    LayOutText(op);
}

void ReportEngine::SavePageTemplate(int page, const std::string& name) {
    if (const Page* source = CheckedPage(page, "SavePageTemplate")) m_templates[name] = *source;
}

void ReportEngine::PlacePageTemplate(const std::string& name) {
    Page* page = CurrentPage("PlacePageTemplate");
    if (!page) return;
    auto it = m_templates.find(name);
    if (it == m_templates.end()) {
        Error(kErrDocument, "PlacePageTemplate: no page template \"" + name + "\"");
        return;
    }
    const OpList placed = it->second.ops;  // held while they are copied
    page->ops.Edit().insert(page->ops.Edit().end(), placed.begin(), placed.end());
}

void ReportEngine::TextAt(int32_t left, int32_t top, const std::string& text) {
    Page* page = CurrentPage("TextAt");
    if (!page) return;
    DrawOp op;
    op.x = ClampTwips(int64_t(left) + m_shiftX);
    op.y = ClampTwips(int64_t(top) + m_shiftY);
    op.text = NormalizeLineBreaks(text);
    BoundOp(&op);
    if (op.text.empty() || !(op.look = LookOf(m_style, true))) return;
    LayOut(&op, text);
    page->ops.push_back(std::move(op));
}

void ReportEngine::ImageAt(const std::string& file, int32_t left, int32_t top, int32_t width, int32_t height,
                           bool under) {
    Page* page = CurrentPage(under ? "ImageUnder" : "ImageAt");
    if (!page) return;
    DrawOp op;
    op.kind = DrawOp::Kind::Image;
    op.x = ClampTwips(int64_t(left) + m_shiftX);
    op.y = ClampTwips(int64_t(top) + m_shiftY);
    op.w = width;
    op.h = height;
    BoundOp(&op);
    if (!(op.look = ImageLook(file, DrawStyle()))) return;
    if (under)
        page->ops.Edit().insert(page->ops.Edit().begin(), std::move(op));
    else
        page->ops.push_back(std::move(op));
}

int32_t ReportEngine::MeasureText(const std::string& text, bool wrapped) {
    const std::shared_ptr<const OpLook>& look = LookOf(m_style, true);
    if (!look) return m_outputHeight;
    if (!wrapped) {
        // Lines of one height: only their count matters, and most texts are taken as they are.
        const int32_t height = HasLineBreakCodes(text)
                                   ? TextHeight(look->style, look->family, NormalizeLineBreaks(text), 0, false)
                                   : TextHeight(look->style, look->family, text, 0, false);
        return ClampTwips(std::max(m_outputHeight, height));
    }
    DrawOp op;
    op.look = look;
    op.text = NormalizeLineBreaks(text);
    op.w = m_outputWidth;
    op.wrap = wrapped;
    BoundOp(&op);
    // A wrapped text is laid out into the cache: a table measures the cells of a row and then
    // draws them, and the output of the same text takes this layout.
    return ClampTwips(std::max(m_outputHeight, LaidOutHeight(op)));
}

void ReportEngine::OutputText(std::string text, bool wrapped) {
    Page* page = CurrentPage(wrapped ? "OutputWrappedText" : "OutputText");
    if (!page) return;
    // Made in its place on the page (a table puts thousands of them there), taken off again
    // when it draws nothing.
    DrawOp& op = page->ops.emplace_back();
    op.x = ClampTwips(int64_t(m_outputX) + m_shiftX);
    op.y = ClampTwips(int64_t(m_outputY) + m_shiftY);
    op.w = m_outputWidth;
    // The caller's text is kept beside the drawn one only where its line breaks differ.
    std::string given;
    if (HasLineBreakCodes(text)) {
        given = text;
        op.text = NormalizeLineBreaks(std::move(text));
    } else {
        op.text = std::move(text);
    }
    op.wrap = wrapped;
    BoundOp(&op);
    if (!(op.look = LookOf(m_style, true)) ||
        (op.text.empty() && m_style.borderStyle == 0 && m_style.backColor == kNoColor)) {
        page->ops.pop_back();
        return;
    }
    op.h = ClampTwips(std::max(m_outputHeight, LayOut(&op, given.empty() ? op.text : given)));
}

const Page* ReportEngine::PageAt(int page) const {
    return page >= 1 && page <= PageCount() ? &m_pages[page - 1] : nullptr;
}

const Page* ReportEngine::CheckedPage(int page, const char* operation) {
    const Page* p = PageAt(page);
    if (!p) Error(kErrDocument, std::string(operation) + ": no page " + std::to_string(page));
    return p;
}

// ---------------------------------------------------------------- files

bool ReportEngine::SavePageAsEmf(const std::string& file, int page) {
    const Page* p = CheckedPage(page, "SavePageAsEmf");
    std::string error;
    if (!p) return false;
    if (WriteEmfFile(file, *p, PageWidth(), PageHeight(), &error, OutputKind::Document, m_language)) return true;
    Error(kErrOutput, error);
    return false;
}

bool ReportEngine::SavePageAsPng(const std::string& file, int page, int dpi) {
    const Page* p = CheckedPage(page, "SavePageAsPng");
    std::string error;
    if (!p) return false;
    if (WritePngFile(file, *p, PageWidth(), PageHeight(), dpi, &error, OutputKind::Document, m_language)) return true;
    Error(kErrOutput, error);
    return false;
}

bool ReportEngine::SavePageFile(const std::string& file, int page) {
    const Page* p = CheckedPage(page, "SavePageFile");
    std::string error;
    if (!p) return false;
    if (WritePageFile(file, *p, PageWidth(), PageHeight(), &error, m_language)) return true;
    Error(kErrOutput, error);
    return false;
}

bool ReportEngine::SaveDocumentAsPdf(const std::string& file, int from, int to) {
    if (PageCount() == 0) {
        Error(kErrDocument, "SaveDocumentAsPdf: the document has no pages");
        return false;
    }
    from = std::max(from, 1);
    if (to < 1 || to > PageCount()) to = PageCount();
    std::vector<const Page*> pages;
    for (int p = from; p <= to; ++p) pages.push_back(&m_pages[p - 1]);
    std::string error;
    bool drawing = false;
    if (WritePdfFile(file, pages, PageWidth(), PageHeight(), m_info, &error, OutputKind::Document, nullptr, &drawing,
                     m_language))
        return true;
    Error(drawing ? kErrDrawing : kErrOutput, error);
    return false;
}

bool ReportEngine::KeepPage(const std::string& name, int page) {
    const Page* p = CheckedPage(page, "KeepPage");
    if (!p) return false;
    if (name.empty()) {
        Error(kErrOutput, "KeepPage: no name for page " + std::to_string(page));
        return false;
    }
    KeepPageInMemory(name, *p, PageWidth(), PageHeight());
    return true;
}

bool ReportEngine::KeepPages(const std::vector<std::string>& names) {
    if (names.size() != m_pages.size() || m_pages.empty() ||
        std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.empty(); })) {
        Error(kErrOutput, "KeepPages: " + std::to_string(names.size()) + " names for " +
                              std::to_string(m_pages.size()) + " pages");
        return false;
    }
    // A name given twice would keep one page over the other: refused as a count that does not fit.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end()) {
        Error(kErrOutput, "KeepPages: the name \"" + *twice + "\" is given twice for " +
                              std::to_string(m_pages.size()) + " pages");
        return false;
    }
    DraftPages(m_pages.size());
    for (size_t i = 0; i < names.size(); ++i) KeepPageInMemory(names[i], std::move(m_pages[i]), PageWidth(), PageHeight());
    m_pages.clear();
    m_inDocument = false;
    // The draft becomes the PDF of these pages where they keep the size it was begun with.
    if (m_draft && m_draft->PageWidth() == PageWidth() && m_draft->PageHeight() == PageHeight())
        KeepDraft(names, std::move(m_draft));
    m_draft.reset();
    return true;
}

bool ReportEngine::WritePdf(const std::string& file, const std::vector<std::string>& pageFiles) {
    std::vector<Page> pages(pageFiles.size());
    // The draft of exactly these pages, where they were kept with one; declared after the pages,
    // so that it goes before them on every road.
    std::unique_ptr<PdfDraft> draft = TakeDraft(pageFiles);
    int32_t width = PageWidth(), height = PageHeight();
    std::string error;
    for (size_t i = 0; i < pageFiles.size(); ++i) {
        if (TakeKeptPage(pageFiles[i], &pages[i], &width, &height)) continue;
        if (!ReadPageFile(pageFiles[i], &pages[i], &width, &height, &error, m_language)) {
            Error(kErrOutput, error);
            return false;
        }
    }
    bool written = false, drawing = false;
    if (draft && draft->PageWidth() == width && draft->PageHeight() == height && draft->Complete()) {
        written = draft->Write(file, m_info, OutputKind::NewDocument, &error, &drawing, m_language);
    } else {
        draft.reset();  // its thread stops before the pages are drawn here
        std::vector<const Page*> list;
        for (const Page& page : pages) list.push_back(&page);
        // The PDF of a print: never over a file that is there, also one that appeared meanwhile.
        // Each page's ops go as soon as the page is drawn, while they are still in the CPU's cache.
        written = WritePdfFile(file, list, width, height, m_info, &error, OutputKind::NewDocument,
                               [&pages](size_t page) { RecyclePage(&pages[page]); }, &drawing, m_language);
    }
    RecyclePages(&pages);
    if (!written) Error(drawing ? kErrDrawing : kErrOutput, error);
    return written;
}

// ---------------------------------------------------------------- printing

bool ReportEngine::SelectPrinter(const std::string& name) {
    m_printer.clear();
    if (name.empty()) return true;
    for (const std::string& printer : CurrentPrintPath().Printers())
        if (AsciiEqualNoCase(printer, name)) {
            m_printer = printer;
            return true;
        }
    return false;
}

int ReportEngine::PrintPages(int from, int to) {
    if (m_printer.empty()) {
        Error(kErrPrinter, "PrintPages: no printer is selected");
        return 0;
    }
    if (PageCount() == 0) {
        Error(kErrDocument, "PrintPages: the document has no pages");
        return 0;
    }
    from = std::max(from, 1);
    if (to < 1 || to > PageCount()) to = PageCount();
    std::vector<const Page*> pages;
    for (int p = from; p <= to; ++p) pages.push_back(&m_pages[p - 1]);
    // The job's PDF under a fresh name in the temporary folder, gone after the hand-off.
    std::string file = sys::TempPath() + "rechnova-print-XXXXXX";
    int fd = mkstemp(file.data());
    if (fd < 0) {
        Error(kErrPrinter, "PrintPages: no temporary file for the job");
        return 0;
    }
    close(fd);
    std::string error;
    int job = WritePdfFile(file, pages, PageWidth(), PageHeight(), m_info, &error, OutputKind::Private, nullptr, nullptr,
                               m_language)
                  ? CurrentPrintPath().Submit(m_printer, file, m_options, &error)
                  : 0;
    unlink(file.c_str());
    if (job <= 0) Error(kErrPrinter, "PrintPages: " + error);
    return std::max(job, 0);
}

void ReportEngine::ClearOutput() {
    m_draft.reset();
    RecyclePages(&m_pages);
}

void ReportEngine::ResetViewer() {
    m_inDocument = false;
    m_draft.reset();
    RecyclePages(&m_pages);
    m_templates.clear();
    m_pictures.clear();
    m_style = DrawStyle();
    m_outputFormat.clear();
    m_outputX = m_outputY = m_outputWidth = m_outputHeight = 0;
    m_shiftX = m_shiftY = 0;
}

}  // namespace rechnova::reportview

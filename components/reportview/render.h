// Drawing page display lists: texts through pango, lines, boxes and images
// through cairo; pages into PDF, PNG and EMF files.
#pragma once

#include "pagelist.h"

#include <array>
#include <cstdio>
#include <memory>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <cairo.h>

namespace rechnova::reportview {

struct DocumentInfo {
    std::string title, author, subject, keywords, creator;
};

// Every line break becomes '\n': "{\par}", CR LF and a lone CR, NEL, the line and paragraph
// separators, the vertical tab and the form feed, so that a box of lines starts a line at each.
std::string NormalizeLineBreaks(std::string text);
// True when the text has a line break that NormalizeLineBreaks changes.
bool HasLineBreakCodes(const std::string& text);

// True when fontconfig knows a font of exactly this family (no substitute).
bool FontInstalled(const std::string& family);

// The height in twips that a text needs in a box of the width (margins included), at least
// one line of the font. Without wrap the height depends on the style and the number of
// lines only, and is kept per style.
int32_t TextHeight(const DrawStyle& style, const std::string& family, const std::string& text, int32_t width,
                   bool wrap);

// Layouts of texts kept by what makes them (font, size, weight, style, decoration, alignment,
// line spacing, wrap width and text): the texts that repeat within a document and from one
// document to the next (captions, codes, units, dates, amounts of the same forms) are shaped
// once and their ops share one layout, which drawing uses as it is. Each thread has its own
// (ForThisThread), as it has its own pango context. It holds the texts of the last
// kKeptDocuments documents (a print makes a few: page templates and the pages), at most
// kMaxBytes of them (glyph runs by the blocks they lie in, whole while an entry holds a text of
// one, pango's layouts by an estimate): the texts of a 5,000-service invoice (about 10,500 texts,
// 17 MB) fit. The texts are kept in the order of
// their last use, so that a new document drops the old ones, and a new text that would pass the
// bound drops those of earlier documents, least recently used first, without going through the
// others (ops keep what they hold).
//
// The entries, each with its key's bytes behind it, lie in blocks in the order of their use by
// documents (an entry that a new document uses again moves to the block in use), so that the
// texts of a document that goes free whole blocks, which are kept for the next texts; the table
// that finds them holds each key's hash beside its entry.
class LayoutCache {
public:
    LayoutCache() = default;
    ~LayoutCache();
    LayoutCache(const LayoutCache&) = delete;
    LayoutCache& operator=(const LayoutCache&) = delete;

    // The cache of the calling thread, kept for the thread's life.
    static LayoutCache& ForThisThread();

    struct Block;
    // Plain texts (see ShapeDirectly) are kept as their glyph runs, others as layouts.
    struct Entry {
        std::shared_ptr<PangoLayout> layout;
        std::shared_ptr<const ShapedText> shaped;
        int32_t height = 0;     // the text's logical height in twips, rounded up
        // The characters that pango draws as boxes (its unknown glyphs: no installed font has
        // them), each once in the order of the text; found when the text is shaped.
        std::u32string boxed;
        uint64_t document = 0;  // the document that used it last
        size_t bytes = 0;       // what it holds, key included (EntryBytes)
        // Its neighbours in the order of use (least recently used first), its key (the bytes
        // after the entry) with its hash, and the block it lies in.
        Entry* older = nullptr;
        Entry* newer = nullptr;
        size_t hash = 0;
        size_t keyLength = 0;
        Block* block = nullptr;
        std::string_view Key() const { return {reinterpret_cast<const char*>(this + 1), keyLength}; }
    };
    // The entry for the text of an op, made on first use.
    const Entry& Get(const DrawOp& op);
    // A new document begins: layouts that none of the last kKeptDocuments used go.
    void BeginDocument();
    size_t Size() const { return m_count; }
    size_t Bytes() const { return m_bytes; }
    // Whether plain texts are shaped directly (the default) or all laid out by pango, which
    // gives the same glyphs in the same places: for comparing the two. Empties the cache.
    void SetDirect(bool direct);

    static constexpr uint64_t kKeptDocuments = 8;
    static constexpr size_t kMaxBytes = size_t(24) << 20;

private:
    // A place of the table, or of the recent entries: an entry with its key's hash (no entry:
    // free).
    struct Slot {
        size_t hash = 0;
        Entry* entry = nullptr;
    };

    // A text's key in its parts: the numbers of its style, its family and its text (the key is
    // the three, a NUL between family and text).
    struct KeyParts {
        std::string_view numbers, family, text;
        size_t Length() const { return numbers.size() + family.size() + 1 + text.size(); }
        // The key's length and its text's last bytes: tells most keys of the same length apart.
        uint64_t Tag() const;
    };

    static size_t EntryBytes(size_t keyLength, const Entry& entry);
    Entry* Find() const;
    Entry* FindRecent(const KeyParts& key, uint64_t tag) const;
    void Remember(Entry* entry, uint64_t tag);  // with its key's tag
    void MakeNewest(Entry* entry);
    void DropLeastRecent();
    void DropAll();
    // The entry made anew in the block in use (where it lies in another), in its places.
    Entry* MoveToCurrentBlock(Entry* entry);
    Slot* SlotOf(const Entry* entry);
    void Insert(Entry* entry);
    void Erase(Entry* entry);
    void* Allocate(size_t bytes, Block** block);
    void Free(Entry* entry);  // destroys the entry and gives its room back
    void ReleaseBlock(Block* block);

    std::vector<Slot> m_slots;  // open addressing, linear probing; a power of two, at most half full
    size_t m_count = 0;
    Entry* m_oldest = nullptr;
    Entry* m_newest = nullptr;
    Block* m_current = nullptr;  // where new entries go
    Block* m_spare = nullptr;    // emptied blocks of the usual size, kept for new entries
    size_t m_spareCount = 0;
    // A table measures the cells of a row and then draws them: the drawing finds the measured
    // entry among the last ones without a look-up in the table, by their keys' tags first (no
    // entry: tag 0, no key's). Emptied when entries go.
    static constexpr size_t kRecent = 16;
    std::array<uint64_t, kRecent> m_recentTags{};
    std::array<Entry*, kRecent> m_recent{};
    size_t m_nextRecent = 0;
    std::string m_key;  // the key of the text looked up in the table, with its hash
    size_t m_keyHash = 0;
    size_t m_bytes = 0;
    uint64_t m_document = 0;
    bool m_direct = true;
};

// The text of an op shaped by harfbuzz in the font that pango would take, without a
// PangoLayout: the same glyphs in the same places as pango's layout and renderer give. Only for
// the texts whose layout pango makes plainly: one line (no line break), or a left-aligned
// wrapped text that fits its width or breaks at its spaces only, of Latin letters, digits and
// common punctuation that the style's font has, neither underlined, struck out, justified nor
// spaced; null for others (right-to-left, other scripts, characters of fallback fonts, a word
// wider than its line).
std::shared_ptr<const ShapedText> ShapeDirectly(const DrawOp& op);

// ShapeDirectly shapes a text as its words, each shaped once per font and kept (the spaces
// too), where the font makes that give the glyphs of the whole text: the space glyph takes part
// in none of its substitutions and positionings. SetShapingByWords(false) has this thread's
// texts shaped whole, for comparing the two; ShapesByWords tells whether a style's font is one
// whose texts go by words (those with Latin letters, or those of digits and signs only), and
// DescribeShaped writes a shaped text's runs, glyphs and clusters as text.
void SetShapingByWords(bool byWords);
bool ShapesByWords(const DrawStyle& style, const std::string& family, bool latin);
std::string DescribeShaped(const ShapedText& shaped);

// Lays out the text of an op (op->layout or op->shaped, from the thread's layout cache) and answers
// the height it needs in its box, margins included, at least one line.
// With `boxed`, the characters of the text that are drawn as boxes (Entry::boxed) go there.
int32_t LayOutText(DrawOp* op, std::u32string* boxed = nullptr);
// The same height, the layout left in the cache only (a text measured before it is output).
int32_t LaidOutHeight(const DrawOp& op);

// A text that does not fit the box of its op: the lines of an unwrapped text ending in "…" at
// the box's right edge, a wrapped text ending in "…" on the last line that the box's height
// holds (at least one line); the text as it stands when it fits or the box has no width. With
// `optionalLines` (an address: its lines numbered from 1 that may go), where the lines of an
// unwrapped text are more than the box's height holds, its last line stays and lines before it
// give way, the optional ones first, each gap marked with "…".
// The op's layout or glyph runs, where it was laid out already, let most texts be checked
// without shaping them again.
std::string FitTextToBox(const DrawOp& op, const std::vector<int32_t>* optionalLines = nullptr);

// One laid-out line of a text op: its text and where its baseline starts, in twips
// relative to the op's box (margins and alignment applied, rotation not), and the advance of
// each of its characters in twips (outputs that place characters themselves: EMF).
struct LaidLine {
    std::string text;
    int32_t x = 0;
    int32_t baseline = 0;
    std::vector<int32_t> advances;
};
std::vector<LaidLine> LayOutLines(const DrawOp& op);

// Draws a page onto a context whose user unit is one twip. batchGlyphs (PDF): the glyph runs
// of consecutive texts in one font and color are shown by one call, in the same places.
void DrawPage(cairo_t* cr, const Page& page, bool batchGlyphs = false);
// `undrawn`, where given and empty, receives the text of the first text op whose drawing left
// cairo in an error (a text the drawing library does not take).
void DrawOps(cairo_t* cr, std::span<const DrawOp> ops, bool batchGlyphs = false, std::string* undrawn = nullptr);
// A text cut after `characters` characters with "…" (on a character's start), every character
// it keeps as it stands.
std::string PlaceText(const std::string& text, size_t characters);
// The same on one line (line breaks and tabs as blanks), for a message that quotes the text.
std::string OneLinePlace(const std::string& text, size_t characters);
// The characters of a text that a place (a box line, a drawing failure) quotes.
constexpr size_t kPlaceCharacters = 60;

// A PDF document drawn page by page through cairo's PDF surface, its bytes handed to `write` as
// they come. One thread at a time draws it; it may be another thread than the one that began it.
// A document not finished is dropped (cairo may still hand bytes to `write` on the way).
class PdfPages {
public:
    PdfPages(cairo_write_func_t write, void* closure, int32_t pageWidth, int32_t pageHeight);
    ~PdfPages();
    PdfPages(const PdfPages&) = delete;
    PdfPages& operator=(const PdfPages&) = delete;
    // The ops of the next page; cairo holds what it drew once this returns.
    void Draw(std::span<const DrawOp> ops);
    void EndPage();
    // The document information and the end of the document: cairo's status of the whole.
    cairo_status_t Finish(const DocumentInfo& info);
    // Why the document failed with `status`: the text whose drawing failed (with *drawing set,
    // where given), in the module language `language` with cairo's reason as it comes, or else the file.
    std::string FailureText(const std::string& file, cairo_status_t status, bool* drawing, int32_t language) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// How an output file is made. Private: mode 0600 (page files, spool copies). Document: a user's
// document, created as other tools create files (0666 less the process's umask). NewDocument:
// the same, and never over an existing file, up to the final rename.
enum class OutputKind { Private, Document, NewDocument };

// Files are written under a temporary name beside the target and renamed when
// complete; on failure nothing is left and *error says why, in the module language `language`. `drawn` (where given) is called with
// each page's index once the page is drawn: the page is not read again. A text that the drawing
// library refused fails the document as that text's failure (*error names it, *drawing is set
// where given), never as the file's.
[[nodiscard]] bool WritePdfFile(const std::string& file, const std::vector<const Page*>& pages, int32_t pageWidth,
                                int32_t pageHeight, const DocumentInfo& info, std::string* error,
                                OutputKind kind = OutputKind::Private,
                                const std::function<void(size_t page)>& drawn = nullptr, bool* drawing = nullptr,
                                int32_t language = 1);
[[nodiscard]] bool WritePngFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight,
                                int dpi, std::string* error, OutputKind kind = OutputKind::Private,
                                int32_t language = 1);
[[nodiscard]] bool WriteEmfFile(const std::string& file, const Page& page, int32_t pageWidth, int32_t pageHeight,
                                std::string* error, OutputKind kind = OutputKind::Private, int32_t language = 1);

// An output file as a failure text names it: a path longer than 240 bytes shortened in its
// middle ("…") on character boundaries, so that the reason after it always stands.
std::string FileForMessage(const std::string& file);

// An output file written under an exclusively created temporary name beside the
// target (with the kind's mode) and renamed onto the target by Commit; dropped otherwise.
// A NewDocument is moved without replacing: a target that appeared meanwhile fails the Commit.
// Its refusals are in the module language `language`.
class OutputFile {
public:
    explicit OutputFile(int32_t language = 1) : m_language(language) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    [[nodiscard]] bool Open(const std::string& file, std::string* error, OutputKind kind = OutputKind::Private);
    FILE* Stream() const { return m_stream; }
    [[nodiscard]] bool Commit(std::string* error);

private:
    std::string m_file, m_temporary;  // the temporary's name in the folder of m_file
    std::string m_name;               // m_file's name in its folder
    int m_folder = -1;                // the folder of m_file, where both names are made
    FILE* m_stream = nullptr;
    OutputKind m_kind = OutputKind::Private;
    int32_t m_language;
};

}  // namespace rechnova::reportview

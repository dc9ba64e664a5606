// The renderer without COM: forms, objects, the store, documents with page
// templates, refusals through the error sink, and files checked by poppler.
#include "reportengine.h"
#include "cupsprint.h"
#include "../../../bench/vocabulary.h"

#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/mapped.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace rechnova::reportview;
using rechnova::test::Mapped;

std::string Shell(const std::string& command) { return rechnova::test::Shell(command).output; }

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.Ok());
        m_engine.SetErrorSink([this](int number, const std::string& text) { m_errors.push_back({number, text}); });
    }

    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string Form(const std::string& sections) {
        return Write("form.vps", "<form xmlns='urn:rechnova:reportform:1'>" + sections + "</form>");
    }
    int LastError() const { return m_errors.empty() ? 0 : m_errors.back().first; }

    rechnova::test::TempFolder m_folder{"rechnova-reportview"};
    const std::string m_dir = m_folder.Path();
    ReportEngine m_engine;
    std::vector<std::pair<int, std::string>> m_errors;
};

TEST_F(EngineTest, FormsThatCannotBeOpened) {
    const struct {
        const char* name;
        std::string content;
        const char* reason;
    } cases[] = {
        {"malformed", "<form xmlns='urn:rechnova:reportform:1'><section>", ""},
        {"foreign root", "<report xmlns='urn:rechnova:reportform:1'/>", "kein Berichtsformular"},
        {"no namespace", "<form><section/></form>", "kein Berichtsformular"},
        {"no section", "<form xmlns='urn:rechnova:reportform:1'/>", "das Formular hat keinen Abschnitt"},
        {"unknown kind",
         "<form xmlns='urn:rechnova:reportform:1'><section><object name='A' kind='circle'/></section></form>",
         "das Objekt A hat die unbekannte Art \"circle\""},
        {"twice in a section",
         "<form xmlns='urn:rechnova:reportform:1'><section><object name='A' kind='text'/>"
         "<object name='A' kind='box'/></section></form>",
         "das Objekt A steht zweimal im Abschnitt 1"},
        {"negative size",
         "<form xmlns='urn:rechnova:reportform:1'><section><object name='A' kind='text' width='-5'/></section></form>",
         "das Objekt A hat eine negative Gr\xC3\xB6sse"},
        {"no number",
         "<form xmlns='urn:rechnova:reportform:1'><section><object name='A' kind='text' left='1cm'/></section></form>",
         "keine ganze Zahl"},
        {"position out of range",
         "<form xmlns='urn:rechnova:reportform:1'><section><object name='A' kind='text' top='1000001'/></section>"
         "</form>",
         "innerhalb von 1000000 Twips"},
        {"size out of range",
         "<form xmlns='urn:rechnova:reportform:1'><section><object name='A' kind='box' width='2147483647'/></section>"
         "</form>",
         "innerhalb von 1000000 Twips"},
        {"page out of range", "<form xmlns='urn:rechnova:reportform:1' page-width='1000001'><section/></form>",
         "die Seitengr\xC3\xB6sse ist keine positive ganze Zahl bis 1000000"},
        {"entity", "<!DOCTYPE form [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><form xmlns='urn:rechnova:reportform:1'>"
                   "<section><object name='A' kind='text'>&x;</object></section></form>", ""},
    };
    for (const auto& c : cases) {
        m_errors.clear();
        std::string path = Write("bad.vps", c.content);
        int sections = m_engine.OpenScript(path);
        if (std::string(c.name) == "entity") {
            // External entities are never loaded: the text stays empty.
            ASSERT_EQ(sections, 1);
            m_engine.SelectObject("A");
            EXPECT_EQ(m_engine.Selected()->text, "");
            continue;
        }
        EXPECT_EQ(sections, 0) << c.name;
        ASSERT_EQ(LastError(), kErrScript) << c.name;
        EXPECT_NE(m_errors.back().second.find(c.reason), std::string::npos) << c.name << ": " << m_errors.back().second;
    }
    EXPECT_EQ(m_engine.OpenScript(m_dir + "/missing.vps"), 0);
}

TEST_F(EngineTest, ObjectsOfSectionsAndTheStore) {
    ASSERT_EQ(m_engine.OpenScript(Form("<section><object name='T' kind='text' left='10' top='20' width='30' height='40' "
                                       "attributes='FontSize=9;'>{A}</object><object name='L' kind='line'/>"
                                       "<object name='I' kind='image'>{LOGO}</object></section>"
                                       "<section name='two'><object name='T' kind='wrapped-text'/></section>")),
              2);
    EXPECT_EQ(m_engine.SelectObject("T"), kKindText);
    EXPECT_EQ(m_engine.SelectObject("L"), kKindLine);
    EXPECT_EQ(m_engine.SelectObject("I"), kKindImage);
    EXPECT_EQ(m_engine.SelectObject("none"), kKindNone);
    EXPECT_EQ(m_engine.Selected(), nullptr);
    EXPECT_EQ(m_engine.ObjectCount(), 3);
    EXPECT_EQ(m_engine.ObjectName(2), "L");
    EXPECT_EQ(m_engine.ObjectName(4), "");
    EXPECT_EQ(m_engine.ObjectAttribute("T", "fontsize"), "9");

    // The store keeps copies that come back after the section was changed.
    m_engine.ClearStore();
    m_engine.StoreObject("T", "T");
    m_engine.StoreObject("L", "L");
    m_engine.SetObjectText("T", "filled");
    m_engine.DeleteObject("L");
    EXPECT_EQ(m_engine.ObjectCount(), 2);
    m_engine.BeginRestore();
    for (int i = 1; i <= m_engine.StoredCount(); ++i) m_engine.RestoreObject(m_engine.StoredName(i), m_engine.StoredName(i));
    EXPECT_EQ(m_engine.ObjectCount(), 3);
    m_engine.SelectObject("T");
    EXPECT_EQ(m_engine.Selected()->text, "{A}");

    // Names are per section.
    m_engine.SetCurrentSection(2);
    EXPECT_EQ(m_engine.SelectObject("T"), kKindWrappedText);
    EXPECT_EQ(m_engine.SelectObject("L"), kKindNone);
    m_engine.SetCurrentSection(3);
    EXPECT_EQ(LastError(), kErrDocument);
    EXPECT_EQ(m_errors.back().second, "das Formular hat keinen Abschnitt 3");
    EXPECT_EQ(m_engine.CurrentSection(), 2);
}

TEST_F(EngineTest, DocumentsTemplatesAndRefusals) {
    ASSERT_EQ(m_engine.OpenScript(Form("<section><object name='H' kind='text' top='100' width='5000' height='300'>Kopf"
                                       "</object></section>")),
              1);
    m_engine.TextAt(0, 0, "before");
    EXPECT_EQ(LastError(), kErrDocument);  // no document yet
    m_engine.BeginDocument();
    m_engine.PrintSection();
    m_engine.EndDocument();
    m_engine.SavePageTemplate(1, "Head");
    m_engine.SavePageTemplate(2, "None");
    EXPECT_EQ(LastError(), kErrDocument);

    m_engine.BeginDocument();
    EXPECT_EQ(m_engine.PageCount(), 1);
    m_engine.TextAt(1000, 2000, "eins");
    m_engine.NewPage();
    m_engine.PlacePageTemplate("Head");
    m_engine.TextAt(1000, 2000, "zwei");
    m_errors.clear();
    m_engine.PlacePageTemplate("Missing");
    EXPECT_EQ(LastError(), kErrDocument);
    m_engine.Style().fontName = "No Such Font Family";
    m_engine.TextAt(1000, 3000, "lost");
    EXPECT_EQ(LastError(), kErrFontMissing);
    EXPECT_NE(m_errors.back().second.find("No Such Font Family"), std::string::npos);
    m_engine.ResetStyle();
    m_engine.ImageAt(m_dir + "/none.png", 0, 0, 100, 100);
    EXPECT_EQ(LastError(), kErrImage);
    m_engine.ImageAt(Write("text.png", "not an image"), 0, 0, 100, 100);
    EXPECT_EQ(LastError(), kErrImage);
    m_engine.EndDocument();
    EXPECT_EQ(m_engine.PageCount(), 2);

    const std::string pdf = m_dir + "/doc.pdf";
    ASSERT_TRUE(m_engine.SaveDocumentAsPdf(pdf, 0, 0));
    std::string text = Shell("pdftotext -layout " + pdf + " -");
    size_t ff = text.find('\f');
    ASSERT_NE(ff, std::string::npos);
    EXPECT_NE(text.find("eins"), std::string::npos);
    EXPECT_EQ(text.find("Kopf"), text.find("Kopf", ff));  // the template only on page 2
    EXPECT_EQ(text.find("lost"), std::string::npos);

    // A file that cannot be written is refused and leaves nothing behind.
    m_errors.clear();
    EXPECT_FALSE(m_engine.SaveDocumentAsPdf(m_dir + "/no/such/folder/x.pdf", 1, 2));
    EXPECT_EQ(LastError(), kErrOutput);
    EXPECT_FALSE(m_engine.SavePageAsEmf(m_dir + "/no/such/folder/x.emf", 1));
    EXPECT_FALSE(m_engine.SavePageAsPng(m_dir + "/x.png", 3, 72));
    EXPECT_EQ(LastError(), kErrDocument);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/x.png"));
}

// A text of the last documents is not shaped again (its ops share the layout or glyph runs);
// one that the last kKeptDocuments documents did not use is dropped, so a long-running process
// keeps few. Both roads: a plain text (shaped directly) and one of another script (pango).
TEST_F(EngineTest, LayoutsOfTheLastDocumentsAreSharedAndOlderOnesDropped) {
    for (const std::string text : {"nur hier 4711", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 4711"}) {
        LayoutCache& cache = LayoutCache::ForThisThread();
        auto layoutOf = [&](const std::string& text) -> std::shared_ptr<const void> {
            m_engine.BeginDocument();
            m_engine.OutputWidth() = 3000;
            m_engine.OutputText(text, false);
            const Page* page = m_engine.PageAt(1);
            if (!page || page->ops.size() != 1) return nullptr;
            if (page->ops[0].shaped) return page->ops[0].shaped;
            return page->ops[0].layout;
        };
        std::shared_ptr<const void> first = layoutOf(text);
        ASSERT_TRUE(first);
        EXPECT_EQ(layoutOf(text), first);  // the next document takes it as it is
        const size_t kept = cache.Size();
        for (uint64_t i = 0; i <= LayoutCache::kKeptDocuments; ++i) (void)layoutOf("andere " + std::to_string(i));
        EXPECT_LT(cache.Size(), kept + LayoutCache::kKeptDocuments + 1);  // the older texts went
        const std::weak_ptr<const void> old = first;
        first.reset();
        m_engine.AbandonDocument();
        EXPECT_TRUE(old.expired());  // nothing holds the layout of a text no recent document used
        EXPECT_TRUE(m_errors.empty());
    }
}

// A character that no installed font has (a private-use one) is drawn as a box and named by
// TakeBoxedCharacters with where it stands: a section object by its name and text, a text of the
// host by its text. The text is checked once, when it is shaped: a later document that takes its
// layout from the cache names it again. Texts whose characters all have a font name nothing.
TEST_F(EngineTest, CharactersDrawnAsBoxesAreNamedWithTheirPlace) {
    ASSERT_EQ(m_engine.OpenScript(Form("<section><object name='SERVICE_TEXT' kind='text' left='0' top='0' "
                                       "width='6000' height='300'/></section>")),
              1);
    const std::string privateUse = "\xF4\x8F\xBF\xBD";  // U+10FFFD (the fonts installed draw U+E000)
    for (int document = 1; document <= 2; ++document) {
        SCOPED_TRACE(document);
        m_engine.BeginDocument();
        m_engine.SetObjectText("SERVICE_TEXT", "Leistung " + privateUse + " Spezial");
        m_engine.PrintSection();
        m_engine.OutputWidth() = 3000;
        m_engine.OutputText("Zeile\t" + privateUse, false);
        // All with a font: Latin, Thai, CJK, an emoji, Hebrew.
        m_engine.OutputText("M\xC3\xBCller \xE0\xB8\x81 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xD7\xA9", false);
        // Characters drawn as nothing, not as boxes: a zero-width joiner in an emoji sequence, a
        // variation selector, a zero-width space, a soft hyphen, a combining mark, a tab and a
        // line feed in a wrapped text.
        m_engine.OutputText("\xF0\x9F\x98\x80\xE2\x80\x8D\xF0\x9F\x98\x80 \xE2\x9D\xA4\xEF\xB8\x8F a\xE2\x80\x8B"
                            "b Kran\xC2\xADken e\xCC\x81\tx\ny",
                            true);
        // A character beyond the 16-bit range without a font is named by its code point.
        const std::string plane15 = "\xF4\x8F\xBF\xBC";  // U+10FFFC
        m_engine.OutputText("P " + plane15, false);
        m_engine.EndDocument();
        EXPECT_EQ(m_engine.TakeBoxedCharacters(), "U+10FFFD\tSERVICE_TEXT \"Leistung " + privateUse +
                                                      " Spezial\"\nU+10FFFD\t\"Zeile\\t" + privateUse +
                                                      "\"\nU+10FFFC\t\"P " + plane15 + "\"\n");
        EXPECT_EQ(m_engine.TakeBoxedCharacters(), "");  // the call empties the list
    }
    EXPECT_TRUE(m_errors.empty());
}

// The place of a boxed character is the caller's text as it stands: every line break, tab,
// backslash and escape-like text it holds is kept, and the list the host reads back
// (ReadBoxedList) gives each place whole, a second character in the same place and a second
// place as entries of their own. Host-placed texts and section objects alike.
TEST_F(EngineTest, ABoxedCharactersPlaceReadsBackAsTheCallersText) {
    ASSERT_EQ(m_engine.OpenScript(Form("<section><object name='SERVICE_TEXT' kind='text' left='0' top='0' "
                                       "width='6000' height='900'/></section>")),
              1);
    const std::string box = "\xEE\x80\x80", plane15 = "\xF3\xB0\x80\x80";  // U+E000, U+F0000
    // A text cut at its place's length: its first characters and "…".
    const std::string a59(ReportEngine::kBoxedPlaceText - 1, 'a'), more = "\xE2\x80\xA6";
    // More places than the list holds: the first kMaxBoxed, each whole.
    std::vector<std::string> many;
    std::vector<std::pair<char32_t, int>> first;
    for (int i = 0; i <= int(ReportEngine::kMaxBoxed); ++i) {
        many.push_back("Zeile\\" + std::to_string(i) + "\t" + box);
        if (i < int(ReportEngine::kMaxBoxed)) first.push_back({0xE000, i});
    }
    const struct {
        const char* name;
        std::vector<std::string> texts;              // the texts of one document
        std::vector<std::pair<char32_t, int>> list;  // the list: each code with the text it stands in
        std::vector<std::string> places = {};        // the places where they differ from the texts (cut)
    } rows[] = {
        {"cut at a backslash", {a59 + "\\" + box + "\\"}, {{0xE000, 0}}, {a59 + "\\" + more}},
        {"cut at the CR of CR LF", {a59 + "\r\n" + box}, {{0xE000, 0}}, {a59 + "\r" + more}},
        {"cut at a tab", {a59 + "\t\t" + box}, {{0xE000, 0}}, {a59 + "\t" + more}},
        {"the boxed character alone", {box}, {{0xE000, 0}}},
        {"more places than the list holds", many, first},
        {"LF", {"Bei\nspiel " + box}, {{0xE000, 0}}},
        {"CR", {"Bei\rspiel " + box}, {{0xE000, 0}}},
        {"CR LF", {"Bei\r\nspiel " + box}, {{0xE000, 0}}},
        {"tab", {"Kreuz\tschmerz " + box}, {{0xE000, 0}}},
        {"U+2028", {"Bei\xE2\x80\xA8spiel " + box}, {{0xE000, 0}}},
        {"NEL", {"Bei\xC2\x85spiel " + box}, {{0xE000, 0}}},
        {"backslash", {"C:\\tmp\\ " + box + "\\"}, {{0xE000, 0}}},
        {"typed U+{05E2}", {"U+{05E2} U+05E2 " + box}, {{0xE000, 0}}},
        {"typed escapes", {"\\x0a \\x09 \\n \\t \\r " + box}, {{0xE000, 0}}},
        {"a second boxed character", {"A" + box + "\nB" + plane15}, {{0xE000, 0}, {0xF0000, 0}}},
        {"two places", {"Eins\t" + box, "Zwei\n" + box}, {{0xE000, 0}, {0xE000, 1}}},
    };
    for (const bool object : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (object ? " in a section object" : " placed by the host"));
            m_engine.BeginDocument();
            m_engine.OutputWidth() = 6000;
            int32_t y = 500;
            for (const std::string& text : row.texts) {
                if (object) {
                    m_engine.SetObjectText("SERVICE_TEXT", text);
                    m_engine.PrintSection();
                } else {
                    m_engine.OutputY() = y += 1000;
                    m_engine.OutputText(text, true);
                }
            }
            m_engine.EndDocument();
            std::vector<BoxedCharacter> expected;
            for (const auto& [code, text] : row.list)
                expected.push_back({code, (object ? "SERVICE_TEXT \"" : "\"") +
                                              (row.places.empty() ? row.texts[text] : row.places[text]) + "\""});
            const std::string list = m_engine.TakeBoxedCharacters();
            EXPECT_EQ(ReadBoxedList(list), expected) << list;
            // One line per entry: no place ends a line or splits it.
            EXPECT_EQ(size_t(std::count(list.begin(), list.end(), '\n')), expected.size()) << list;
            EXPECT_EQ(size_t(std::count(list.begin(), list.end(), '\t')), expected.size()) << list;
        }
    }
    EXPECT_TRUE(m_errors.empty());
}

// The host reads the list as the control hands it over, whatever a control wrote there: every
// list the renderer writes reads back whole, and a damaged or hostile one is read line by line
// without a crash: a line without a well-formed code or its tab is skipped, a backslash that
// starts no escape stays as it stands, and no line takes anything of another.
TEST(BoxedListTest, TheHostReadsEveryListSafely) {
    const std::string box = "\xEE\x80\x80";  // U+E000
    const struct {
        const char* name;
        std::string list;
        std::vector<BoxedCharacter> read;
    } rows[] = {
        {"written", WriteBoxedList({{0xE000, "\"a\\b\tc\rd\ne\\n\\\\\""}, {0x10FFFD, ""}}),
         {{0xE000, "\"a\\b\tc\rd\ne\\n\\\\\""}, {0x10FFFD, ""}}},
        {"a place of the boxed character alone", "U+E000\t" + box + "\n", {{0xE000, box}}},
        {"a trailing backslash", "U+E000\tC:\\\n", {{0xE000, "C:\\"}}},
        {"an unknown escape", "U+E000\ta\\x09\\qb\n", {{0xE000, "a\\x09\\qb"}}},
        {"a missing tab", "U+E000 Leistung\nU+E001\tB\n", {{0xE001, "B"}}},
        {"no line end at the end", "U+E000\tA", {{0xE000, "A"}}},
        {"an empty line", "\n\nU+E000\tA\n\n", {{0xE000, "A"}}},
        {"CR LF line ends", "U+E000\tA\r\nU+E001\tB\r\n", {{0xE000, "A\r"}, {0xE001, "B\r"}}},
        {"no digits", "U+\tA\nU+E000\tB\n", {{0xE000, "B"}}},
        {"a sign", "U+-1\tA\nU++E000\tB\n", {}},
        {"a blank before the digits", "U+ E000\tA\n", {}},
        {"beyond Unicode", "U+110000\tA\nU+FFFFFFFFFFFF\tB\n", {}},
        {"a surrogate", "U+D800\tA\n", {}},
        {"U+0000", "U+0000\tA\n", {}},
        {"too few digits", "U+41\tA\n", {}},
        {"lower-case hex", "U+e000\tA\n", {{0xE000, "A"}}},
        {"no U+", "E000\tA\nu+E000\tB\n", {}},
        {"a tab in the place", "U+E000\tA\tB\n", {{0xE000, "A\tB"}}},
        {"a NUL in the place", std::string("U+E000\tA\0B\n", 11), {{0xE000, std::string("A\0B", 3)}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReadBoxedList(row.list), row.read);
    }
}

// One judgement of what draws, shared with the setters: every character that they refuse as one
// no font draws (rechnova::FirstRefusedCharacter) is drawn as the box and named, and no other.
// A private-use or unassigned code point is never shaped by font fallback (no font's private
// glyph, no picture of its code: pdffonts sees no Unifont nor BabelStone), and a noncharacter,
// which the drawing library refuses as text, is boxed before it reaches it: the PDF is written
// (pdftotext -bbox finds every line's words, the box's code among them).
TEST_F(EngineTest, WhatTheSettersRefuseIsDrawnAsTheBoxAndNamed) {
    const struct {
        char32_t c;
        bool boxed;
    } rows[] = {
        {0xE000, true},   {0xF0000, true},  {0x0378, true},  {0xFDD0, true},  {0xFDEF, true},  {0x1FFFE, true},
        {0x10FFFF, true}, {0xFFF9, true},   {0xFFFB, true},  {0x110BD, true}, {0x110CD, true}, {0x13430, true},
        {0x1BCA0, true},  {0x0890, true},   {0x00AD, false}, {0x200D, false}, {0x2068, false}, {0x0600, false},
        {0x06DD, false},  {0xE0067, false}, {0x0E01, false}, {0x20B9F, false},
    };
    m_engine.BeginDocument();
    m_engine.OutputWidth() = 6000;
    int32_t y = 500;
    std::string expected;
    for (const auto& row : rows) {
        const std::wstring one(1, wchar_t(row.c));
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", unsigned(row.c));
        SCOPED_TRACE(code);
        EXPECT_EQ(rechnova::FirstRefusedCharacter(one, true) == 0, row.boxed);
        const std::string text = "Feld" + std::string(code + 2) + " " + rechnova::Utf8FromWide(one) + " Ende";
        m_engine.OutputY() = y += 300;
        m_engine.OutputText(text, false);
        if (row.boxed) expected += std::string(code) + "\t\"" + text + "\"\n";
    }
    m_engine.EndDocument();
    EXPECT_EQ(m_engine.TakeBoxedCharacters(), expected);
    const std::string pdf = m_dir + "/boxes.pdf";
    ASSERT_TRUE(m_engine.SaveDocumentAsPdf(pdf, 0, 0));
    const std::string fonts = Shell("pdffonts " + pdf);
    EXPECT_EQ(fonts.find("Unifont"), std::string::npos) << fonts;
    EXPECT_EQ(fonts.find("BabelStone"), std::string::npos) << fonts;
    const std::string words = Shell("pdftotext -bbox " + pdf + " -");
    for (const auto& row : rows) {
        char code[16];
        std::snprintf(code, sizeof code, ">Feld%04X<", unsigned(row.c));
        EXPECT_NE(words.find(code), std::string::npos) << code;
    }
    EXPECT_TRUE(m_errors.empty());
}

// A boxed character is named whatever stands beside it: a C1 control (itself drawn as a box and
// named, as a loaded file may hold one), a joiner, a mark, another boxed character, a noncharacter.
TEST_F(EngineTest, ABoxedCharacterIsNamedBesideEveryNeighbour) {
    const struct {
        const char* text;
        const char* codes;  // the box lines' codes, in order
    } rows[] = {
        {"Feld \xC2\x81 Ende", "U+0081"},
        {"Feld \xC2\x81\xEE\x80\x80 Ende", "U+0081 U+E000"},
        {"Feld \xEE\x80\x80\xC2\x81 Ende", "U+E000 U+0081"},
        {"Feld \xC2\x86\xEE\x80\x80\xC2\x9F Ende", "U+0086 U+E000 U+009F"},  // NEL is a line break
        {"Feld \xE2\x80\x8D\xEE\x80\x80 Ende", "U+E000"},
        {"Feld a\xCC\x81\xEE\x80\x80 Ende", "U+E000"},
        {"Feld \xEE\x80\x80\xEF\xB7\x90 Ende", "U+E000 U+FDD0"},
        {"Feld \xC2\x81\xEF\xB7\x90 Ende", "U+0081 U+FDD0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        m_errors.clear();
        m_engine.BeginDocument();
        m_engine.OutputWidth() = 6000;
        m_engine.OutputY() = 800;
        m_engine.OutputText(row.text, false);
        m_engine.EndDocument();
        std::string expected;
        std::string codes = row.codes;
        for (size_t at = 0; at < codes.size();) {
            const size_t end = std::min(codes.find(' ', at), codes.size());
            expected += codes.substr(at, end - at) + "\t\"" + row.text + "\"\n";
            at = end + 1;
        }
        EXPECT_EQ(m_engine.TakeBoxedCharacters(), expected);
        EXPECT_TRUE(m_engine.SaveDocumentAsPdf(m_dir + "/beside.pdf", 0, 0));
        std::filesystem::remove(m_dir + "/beside.pdf");
        EXPECT_TRUE(m_errors.empty());
    }
}

// A text that the drawing library refuses (bytes that are no UTF-8, where the renderer still
// hands its text on) fails the document as that text's failure, named, never as the file's; the
// texts around it, drawn alone or batched, are never named for it; nothing is left behind. So too
// where the PDF is made from the document's page file, as a print makes it.
TEST_F(EngineTest, ATextTheDrawingLibraryRefusesFailsAsThatText) {
    enum Road { kAlone, kBetween, kPageFile };  // the last: the page file of a print, then its PDF
    for (const Road road : {kAlone, kBetween, kPageFile}) {
        SCOPED_TRACE(road == kAlone ? "alone" : road == kBetween ? "between other texts" : "from its page file");
        const bool alone = road != kBetween;
        m_errors.clear();
        m_engine.BeginDocument();
        m_engine.OutputWidth() = 6000;
        int32_t y = 500;
        auto text = [&](const std::string& t) {
            m_engine.OutputY() = y += 300;
            m_engine.OutputText(t, false);
        };
        if (!alone) text("Vorher eins");
        text("Leistung \xFF\xFE Ende");
        if (!alone) text("Nachher zwei");
        m_engine.EndDocument();
        const std::string pdf = m_dir + "/undrawn.pdf";
        if (road == kPageFile) {
            ASSERT_TRUE(m_engine.SavePageFile(m_dir + "/undrawn.page", 1));
            EXPECT_FALSE(m_engine.WritePdf(pdf, {m_dir + "/undrawn.page"}));
        } else {
            EXPECT_FALSE(m_engine.SaveDocumentAsPdf(pdf, 0, 0));
        }
        ASSERT_FALSE(m_errors.empty());
        EXPECT_EQ(LastError(), kErrDrawing);
        const std::string& error = m_errors.back().second;
        EXPECT_EQ(error.rfind("der Text \"Leistung ", 0), 0u) << error;
        EXPECT_NE(error.find("konnte nicht gezeichnet werden"), std::string::npos) << error;
        EXPECT_EQ(error.find("undrawn.pdf"), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(pdf));
    }
}

// Chinese (simplified and traditional), kana and Hangul are drawn in Noto Sans CJK in every font
// the forms use (sans, serif, mono, bold); the fonts for what it lacks (BabelStone Han, HanaMin,
// Unifont) draw only that: a CJK Extension B character. Judged by pdffonts on each page: the first
// holds Latin, Chinese, kana and Hangul, the second the same with U+20000.
TEST_F(EngineTest, CjkTextsAreDrawnInNotoSansCjkTheLastResortFontsOnlyWhatItLacks) {
    // "中文 かな カナ 한국어 繁體臺灣"
    const std::string cjk = "Latin \xE4\xB8\xAD\xE6\x96\x87 \xE3\x81\x8B\xE3\x81\xAA \xE3\x82\xAB\xE3\x83\x8A "
                            "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xE7\xB9\x81\xE9\xAB\x94\xE8\x87\xBA\xE7\x81\xA3";
    const std::string extensionB = "\xF0\xA0\x80\x80";  // U+20000
    m_engine.BeginDocument();
    m_engine.OutputWidth() = 6000;
    int32_t y = 1000;
    for (int font = 0; font < 4; ++font) {
        m_engine.ResetStyle();
        if (font < 3)
            m_engine.Style().fontNumber = font;  // Liberation Sans, Serif, Mono
        else
            m_engine.Style().bold = true;
        m_engine.OutputY() = y += 500;
        m_engine.OutputText(cjk, false);
    }
    m_engine.NewPage();
    m_engine.ResetStyle();
    m_engine.OutputY() = 1000;
    m_engine.OutputText(cjk + " " + extensionB, false);
    m_engine.EndDocument();
    EXPECT_EQ(m_engine.TakeBoxedCharacters(), "");
    const std::string pdf = m_dir + "/cjk.pdf";
    ASSERT_TRUE(m_engine.SaveDocumentAsPdf(pdf, 0, 0));
    // The families of a page's fonts (the subset prefix left out).
    auto families = [&](int page) {
        std::set<std::string> names;
        std::istringstream lines(Shell("pdffonts -f " + std::to_string(page) + " -l " + std::to_string(page) + " " + pdf));
        std::string line;
        std::getline(lines, line);
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::string name = line.substr(0, line.find(' '));
            name = name.substr(name.find('+') + 1);
            names.insert(name.substr(0, name.find('-')));
        }
        return names;
    };
    const std::set<std::string> first = families(1);
    EXPECT_EQ(first, (std::set<std::string>{"LiberationSans", "LiberationSerif", "LiberationMono", "NotoSansCJKjp"}))
        << Shell("pdffonts " + pdf);
    std::set<std::string> second = families(2);
    EXPECT_EQ(second.erase("LiberationSans") + second.erase("NotoSansCJKjp"), 2u) << Shell("pdffonts " + pdf);
    ASSERT_EQ(second.size(), 1u) << Shell("pdffonts " + pdf);  // the one that draws U+20000
    EXPECT_TRUE(*second.begin() == "BabelStoneHan" || *second.begin() == "HanaMinB") << *second.begin();
    EXPECT_TRUE(m_errors.empty());
}

// The storage of dropped pages goes to new pages, up to kSpareOpBytes; beyond it, it is freed.
TEST(OpStorageTest, DroppedPagesLendTheirStorageUpToTheBound) {
    std::vector<Page> pages(1);
    pages[0].ops = OpStorage(1000);
    ASSERT_GE(pages[0].ops.capacity(), 1000u);
    pages[0].ops.emplace_back().text = "weg";
    const DrawOp* storage = pages[0].ops.data();
    RecyclePages(&pages);
    EXPECT_TRUE(pages.empty());
    std::vector<DrawOp> reused = OpStorage(1000);
    EXPECT_EQ(reused.data(), storage);
    EXPECT_TRUE(reused.empty());

    EXPECT_EQ(SpareOpBytes(), 0u);

    // More than the bound: what does not fit is freed.
    const size_t perPage = kSpareOpBytes / sizeof(DrawOp) / 3 + 1;
    std::vector<Page> many(4);
    for (Page& page : many) page.ops = OpStorage(perPage);
    RecyclePages(&many);
    EXPECT_EQ(SpareOpBytes(), 2 * perPage * sizeof(DrawOp));
    EXPECT_LE(SpareOpBytes(), kSpareOpBytes);
}

// Forms read before are kept by path; a form changed on disk (even at the same size and within
// the resolution of the file times) is read anew.
TEST_F(EngineTest, AFormChangedOnDiskIsReadAnew) {
    const std::string path = Form("<section><object name='A' kind='text'>eins</object></section>");
    // A settled form (changed a minute ago) is kept, and still read anew once it changes.
    const auto settled = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    std::filesystem::last_write_time(path, settled);
    ASSERT_EQ(m_engine.OpenScript(path), 1);
    ASSERT_EQ(m_engine.SelectObject("A"), kKindText);
    EXPECT_EQ(m_engine.Selected()->text, "eins");
    ASSERT_EQ(m_engine.OpenScript(path), 1);  // the kept copy
    EXPECT_EQ(m_engine.SelectObject("A"), kKindText);

    Form("<section><object name='B' kind='text'>zwei</object></section>");
    ASSERT_EQ(m_engine.OpenScript(path), 1);
    EXPECT_EQ(m_engine.SelectObject("A"), kKindNone);
    ASSERT_EQ(m_engine.SelectObject("B"), kKindText);
    EXPECT_EQ(m_engine.Selected()->text, "zwei");

    Form("<section><object name='B' kind='text'>drei</object></section>");  // same size
    ASSERT_EQ(m_engine.OpenScript(path), 1);
    m_engine.SelectObject("B");
    EXPECT_EQ(m_engine.Selected()->text, "drei");

    Form("<section><object name='B' kind='text'>drei</object><section>");  // no longer a form
    EXPECT_EQ(m_engine.OpenScript(path), 0);
    EXPECT_EQ(LastError(), kErrScript);
}

// A form names its image files: only regular files of bounded size are read, so a device
// (endless), a FIFO (which would block) or a folder is refused at once with the image error.
TEST_F(EngineTest, ImagesOnlyFromRegularFiles) {
    const std::string fifo = m_dir + "/pipe.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = m_dir + "/large.bmp";
    {
        std::ofstream(large, std::ios::binary) << "BM";
    }
    std::filesystem::resize_file(large, (128u << 20) + 1);  // sparse: nothing is written
    const struct {
        std::string file;
        const char* reason;
    } cases[] = {
        {"/dev/zero", "es ist keine gew\xC3\xB6hnliche Datei"},
        {fifo, "es ist keine gew\xC3\xB6hnliche Datei"},
        {m_dir, "es ist keine gew\xC3\xB6hnliche Datei"},
        {large, "die Datei ist zu gross"},
        {m_dir + "/none.png", "die Datei oder der Ordner besteht nicht"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(m_engine.OpenScript(Form("<section><object name='I' kind='image' width='100' height='100'>" + c.file +
                                           "</object></section>")),
                  1);
        m_engine.BeginDocument();
        m_errors.clear();
        m_engine.PrintSection();
        m_engine.ImageAt(c.file, 0, 0, 100, 100);
        ASSERT_EQ(m_errors.size(), 2u) << c.file;
        for (const auto& [number, text] : m_errors) {
            EXPECT_EQ(number, kErrImage) << c.file;
            EXPECT_NE(text.find(c.reason), std::string::npos) << c.file << ": " << text;
        }
        EXPECT_TRUE(m_engine.PageAt(1)->ops.empty()) << c.file;
        m_engine.AbandonDocument();
    }
}

// Lengths at and beyond the limits, from a form's attributes and from the host's properties:
// they end at kMaxTwips (sizes, margins, positions with the global shift), and the pages are
// drawn without any overflow (the sanitizer build stops at one).
TEST_F(EngineTest, ExtremeLengthsEndAtTheLimits) {
    ASSERT_EQ(m_engine.OpenScript(Form(
                  "<section><object name='W' kind='wrapped-text' left='1000000' top='-1000000' width='1000000' "
                  "height='1000000' attributes='ObjectMarginHorz=2147483647;ObjectMarginVert=-2147483648;"
                  "LineSpacing=2147483647;PenWidth=-5;FontSize=32767;ObjectBorderStyle=1;'>a b c{\\par}d</object>"
                  "<object name='L' kind='line' left='-1000000' width='1000000' height='1000000' "
                  "attributes='PenWidth=2147483647;PenStyle=3;'/>"
                  "<object name='T' kind='text' width='1000000' height='300' attributes='ObjectAlign=1;"
                  "ObjectMarginHorz=-2147483648;'>rechts</object></section>")),
              1);
    m_engine.BeginDocument();
    m_engine.GlobalShiftX() = 2147483647;
    m_engine.GlobalShiftY() = -2147483647 - 1;
    m_engine.PrintSection();
    m_engine.OutputX() = 2147483647;
    m_engine.OutputWidth() = 2147483647;
    m_engine.OutputHeight() = 2147483647;
    m_engine.Style().marginHorz = -2147483647 - 1;
    m_engine.Style().marginVert = 2147483647;
    EXPECT_EQ(m_engine.MeasureText("gemessen", true), kMaxTwips);
    m_engine.OutputText("gemessen", true);
    m_engine.TextAt(2147483647, 0, "ganz rechts");
    m_engine.EndDocument();
    EXPECT_TRUE(m_errors.empty()) << m_errors.front().second;

    const Page* page = m_engine.PageAt(1);
    ASSERT_EQ(page->ops.size(), 5u);
    const DrawOp& wrapped = page->ops[0];
    EXPECT_EQ(wrapped.x, kMaxTwips);
    EXPECT_EQ(wrapped.y, -kMaxTwips);
    EXPECT_EQ(wrapped.Style().marginHorz, kMaxTwips);
    EXPECT_EQ(wrapped.Style().marginVert, -kMaxTwips);
    EXPECT_EQ(wrapped.Style().lineSpacing, kMaxLineSpacing);
    EXPECT_EQ(wrapped.Style().penWidth, 0);
    EXPECT_EQ(page->ops[1].Style().penWidth, kMaxTwips);
    EXPECT_EQ(page->ops[3].h, kMaxTwips);
    EXPECT_EQ(page->ops[3].Style().marginVert, kMaxTwips);
    EXPECT_EQ(page->ops[4].x, kMaxTwips);

    ASSERT_TRUE(m_engine.SaveDocumentAsPdf(m_dir + "/extreme.pdf", 1, 1));
    ASSERT_TRUE(m_engine.SavePageAsPng(m_dir + "/extreme.png", 1, 20));
    ASSERT_TRUE(m_engine.SavePageAsEmf(m_dir + "/extreme.emf", 1));
}

// A text longer than its box ends in an ellipsis inside it: a one-line text at the box's right
// edge (each of its lines), a wrapped text on the last line that the box's height holds; a text
// that fits stays as it is. pdftotext -bbox shows where the words end.
TEST_F(EngineTest, TextsLongerThanTheirBoxEndInAnEllipsis) {
    const std::string name = "Gemeinschaftspraxis Dres. Muster AG Innere Medizin und Allgemeinmedizin";
    ASSERT_EQ(m_engine.OpenScript(Form(
                  "<section>"
                  "<object name='ONE' kind='text' left='1000' top='1000' width='3000' height='300'"
                  " attributes='FontSize=10;'>" + name + "\nkurz</object>"
                  "<object name='FITS' kind='text' left='1000' top='2000' width='3000' height='300'"
                  " attributes='FontSize=10;'>Muster AG</object>"
                  "<object name='WRAPPED' kind='wrapped-text' left='1000' top='3000' width='3000' height='500'"
                  " attributes='FontSize=10;'>" + name + " " + name + "</object>"
                  "</section>")),
              1);
    m_engine.BeginDocument();
    m_engine.PrintSection();
    m_engine.EndDocument();
    const std::string pdf = m_dir + "/fit.pdf";
    ASSERT_TRUE(m_engine.SaveDocumentAsPdf(pdf, 0, 0));
    const std::string text = Shell("pdftotext -layout " + pdf + " -");
    EXPECT_NE(text.find("kurz"), std::string::npos) << text;
    EXPECT_NE(text.find("Muster AG"), std::string::npos);
    EXPECT_EQ(text.find("Allgemeinmedizin"), std::string::npos) << text;  // cut in every line
    size_t ellipses = 0;
    for (size_t at = text.find("\xE2\x80\xA6"); at != std::string::npos; at = text.find("\xE2\x80\xA6", at + 1)) ++ellipses;
    EXPECT_EQ(ellipses, 2u) << text;
    // Every word stays inside its box (twips / 20 = points), with the wrapped one in two lines.
    const std::string boxes = Shell("pdftotext -bbox " + pdf + " -");
    std::istringstream in(boxes);
    std::string line;
    double lowest = 0;
    while (std::getline(in, line)) {
        size_t x = line.find("xMax=\""), y = line.find("yMax=\"");
        if (x == std::string::npos || y == std::string::npos) continue;
        EXPECT_LE(std::stod(line.substr(x + 6)), (1000 + 3000) / 20.0 + 0.5) << line;
        lowest = std::max(lowest, std::stod(line.substr(y + 6)));
    }
    EXPECT_LE(lowest, (3000 + 500) / 20.0 + 0.5);
}

// An unwrapped text with OptionalLines (an address) of more lines than its box is tall for keeps
// its last line: the lines that OptionalLines names give way first (the lowest first), then the
// others from the one before the last upwards; the line above each gap ends in "…". A box tall
// enough keeps every line; a text without the attribute is drawn as it stands.
TEST_F(EngineTest, AnUnwrappedTextTooTallForItsBoxKeepsItsLastLine) {
    const std::string window = "Herr\nMuster Hans\nc/o Beispiel\nHauptstrasse 1\nPostfach 9\n8400 Winterthur";
    const struct {
        int height;         // of the box, in lines of 10 pt (230 twips each)
        const char* optional;  // the attribute's value; nullptr: none
        const char* drawn;  // the text drawn
    } cases[] = {
        {6, "3,5", "Herr\nMuster Hans\nc/o Beispiel\nHauptstrasse 1\nPostfach 9\n8400 Winterthur"},
        {5, "3,5", "Herr\nMuster Hans\nc/o Beispiel\nHauptstrasse 1 \xE2\x80\xA6\n8400 Winterthur"},
        {4, "3,5", "Herr\nMuster Hans \xE2\x80\xA6\nHauptstrasse 1 \xE2\x80\xA6\n8400 Winterthur"},
        {3, "3,5", "Herr\nMuster Hans \xE2\x80\xA6\n8400 Winterthur"},
        {1, "3,5", "8400 Winterthur"},
        {4, "", "Herr\nMuster Hans\nc/o Beispiel \xE2\x80\xA6\n8400 Winterthur"},
        {4, nullptr, "Herr\nMuster Hans\nc/o Beispiel\nHauptstrasse 1\nPostfach 9\n8400 Winterthur"},
        {4, "9,x,0", "Herr\nMuster Hans\nc/o Beispiel \xE2\x80\xA6\n8400 Winterthur"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " " + (c.optional ? c.optional : "-"));
        const std::string attributes = std::string("FontSize=10;") + (c.optional ? std::string("OptionalLines=") + c.optional : "");
        ASSERT_EQ(m_engine.OpenScript(Form("<section><object name='WINDOW' kind='text' left='1000' top='1000' width='4300'"
                                           " height='" + std::to_string(c.height * 230) + "' attributes='" + attributes +
                                           "'>" + window + "</object></section>")),
                  1);
        m_engine.BeginDocument();
        m_engine.PrintSection();
        m_engine.EndDocument();
        const Page* page = m_engine.PageAt(1);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->ops.size(), 1u);
        EXPECT_EQ(page->ops[0].text, c.drawn);
    }
    EXPECT_TRUE(m_errors.empty());
}

// The cut at a box's edge ends on a grapheme boundary, the ellipsis where the cut is: a letter
// keeps both its marks, a flag both halves, at every width.
TEST_F(EngineTest, TheEllipsisCutKeepsGraphemesWhole) {
    std::string text = "Gruppe";
    for (int i = 0; i < 8; ++i) text += " q\xCC\x87\xCC\xA3\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD";
    std::string objects;
    for (int width = 600; width <= 3000; width += 60)
        objects += "<object name='C" + std::to_string(width) + "' kind='text' left='0' top='" + std::to_string(width) +
                   "' width='" + std::to_string(width) + "' height='300' attributes='FontSize=10;'>" + text +
                   "</object>";
    ASSERT_EQ(m_engine.OpenScript(Form("<section>" + objects + "</section>")), 1);
    m_engine.BeginDocument();
    m_engine.PrintSection();
    m_engine.EndDocument();
    const Page* page = m_engine.PageAt(1);
    ASSERT_TRUE(page);
    auto count = [](const std::string& in, const std::string& part) {
        size_t n = 0;
        for (size_t at = in.find(part); at != std::string::npos; at = in.find(part, at + 1)) ++n;
        return n;
    };
    size_t cut = 0;
    for (const DrawOp& op : page->ops) {
        SCOPED_TRACE(op.text);
        if (count(op.text, "\xE2\x80\xA6") == 0) continue;
        ++cut;
        const size_t letters = count(op.text, "q");
        EXPECT_EQ(count(op.text, "\xCC\x87"), letters);
        EXPECT_EQ(count(op.text, "\xCC\xA3"), letters);
        EXPECT_EQ(count(op.text, "\xF0\x9F\x87") % 2, 0u);
    }
    EXPECT_GT(cut, 10u);
    EXPECT_TRUE(m_errors.empty());
}

// Each text is drawn in the style set for it, also where the style changes back and forth
// between texts or in its font only (ops drawn alike share what they are drawn with); a font
// that is not installed is reported at every text. pdftotext -bbox gives the words' heights.
TEST_F(EngineTest, EachTextIsDrawnInTheStyleSetForIt) {
    m_engine.BeginDocument();
    m_engine.OutputWidth() = 6000;
    auto output = [&](int32_t y, const std::string& text) {
        m_engine.OutputY() = y;
        m_engine.OutputText(text, false);
    };
    m_engine.Style().fontSize = 8;
    output(1000, "erstens");
    m_engine.Style().fontSize = 24;
    output(2000, "zweitens");
    m_engine.Style().fontSize = 8;
    output(3000, "drittens");
    m_engine.Style().fontNumber = 2;  // Liberation Mono
    output(4000, "viertens");
    m_engine.Style().fontName = "No Such Font Family";
    output(5000, "verloren");
    output(6000, "verloren");
    m_engine.EndDocument();
    ASSERT_EQ(m_errors.size(), 2u);
    EXPECT_EQ(m_errors[0].first, kErrFontMissing);
    EXPECT_EQ(m_errors[1].first, kErrFontMissing);

    const std::string pdf = m_dir + "/styles.pdf";
    ASSERT_TRUE(m_engine.SaveDocumentAsPdf(pdf, 0, 0));
    std::map<std::string, double> heights;
    std::istringstream boxes(Shell("pdftotext -bbox " + pdf + " -"));
    for (std::string line; std::getline(boxes, line);) {
        const size_t y0 = line.find("yMin=\""), y1 = line.find("yMax=\""), word = line.find("\">");
        if (y0 == std::string::npos || y1 == std::string::npos || word == std::string::npos) continue;
        const std::string text = line.substr(word + 2, line.find('<', word) - word - 2);
        heights[text] = std::stod(line.substr(y1 + 6)) - std::stod(line.substr(y0 + 6));
    }
    ASSERT_EQ(heights.size(), 4u) << Shell("pdftotext -bbox " + pdf + " -");
    EXPECT_NEAR(heights["zweitens"], 3 * heights["erstens"], 0.5);
    EXPECT_DOUBLE_EQ(heights["drittens"], heights["erstens"]);
    const std::string fonts = Shell("pdffonts " + pdf);
    EXPECT_NE(fonts.find("LiberationSans"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("LiberationMono"), std::string::npos) << fonts;
}

// Each op carries the style it was made in and the family found for it, also where styles differ
// in one field only (each field in turn, a font name of the same length, the table separator),
// and where more styles take turns than the engine keeps looks for (ops drawn alike share what
// they are drawn with).
TEST_F(EngineTest, EachOpCarriesTheStyleItWasMadeIn) {
    std::vector<DrawStyle> styles(4);
    styles[0].fontName = "Liberation Sans";
    styles[1].fontName = "Liberation Mono";  // as long as the one before
    styles[2].tableSep = ";";
    styles[3].tableSep = ",";
    const std::vector<std::function<void(DrawStyle&)>> oneField = {
        [](DrawStyle& s) { s.borderStyle = 1; },     [](DrawStyle& s) { s.align = kAlignRight; },
        [](DrawStyle& s) { s.marginHorz = 40; },     [](DrawStyle& s) { s.marginVert = 40; },
        [](DrawStyle& s) { s.rotation = 90; },       [](DrawStyle& s) { s.borderColor = 0xFF; },
        [](DrawStyle& s) { s.backColor = 0xFF00; },  [](DrawStyle& s) { s.penStyle = kPenDot; },
        [](DrawStyle& s) { s.penWidth = 20; },       [](DrawStyle& s) { s.foreColor = 0xFF0000; },
        [](DrawStyle& s) { s.fontNumber = 1; },      [](DrawStyle& s) { s.fontSize = 11; },
        [](DrawStyle& s) { s.bold = true; },         [](DrawStyle& s) { s.italic = true; },
        [](DrawStyle& s) { s.underline = true; },    [](DrawStyle& s) { s.strikeout = true; },
        [](DrawStyle& s) { s.lineSpacing = 150; },   [](DrawStyle& s) { s.textAngle = 450; },
    };
    for (const auto& change : oneField) {
        styles.emplace_back();  // the default style right before: the look found last
        change(styles.emplace_back());
    }
    for (int i = 0; i < 40; ++i) {
        DrawStyle& style = styles.emplace_back();
        style.fontSize = 6 + i % 20;
        style.foreColor = uint32_t(i / 20) * 0x102030;
    }
    m_engine.BeginDocument();
    m_engine.OutputWidth() = 4000;
    for (int round = 0; round < 3; ++round) {
        for (const DrawStyle& style : styles) {
            m_engine.Style() = style;
            m_engine.OutputText("Text", round == 1);
        }
    }
    m_engine.EndDocument();
    EXPECT_TRUE(m_errors.empty()) << m_errors.front().second;
    const Page* page = m_engine.PageAt(1);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->ops.size(), 3 * styles.size());
    for (size_t i = 0; i < page->ops.size(); ++i) {
        const DrawStyle& style = styles[i % styles.size()];
        EXPECT_TRUE(page->ops[i].Style() == style) << "op " << i;
        EXPECT_EQ(page->ops[i].Family(), FontFamily(style)) << "op " << i;
    }
}

// An unwrapped text's height depends on its style's font, size, weight, line spacing and margin
// and on its count of lines (line breaks in every spelling), whatever was measured before it:
// each case measured after each other case gives its own height.
TEST_F(EngineTest, UnwrappedTextsAreMeasuredInTheirOwnStyle) {
    struct Case {
        int32_t fontSize, fontNumber, lineSpacing, marginVert;
        bool bold;
        std::string text;
    };
    const std::vector<Case> cases = {
        {10, 0, 100, 0, false, "eins"},                  // 0
        {24, 0, 100, 0, false, "eins"},                  // 1
        {10, 0, 100, 0, true, "eins"},                   // 2
        {10, 2, 100, 0, false, "eins"},                  // 3
        {10, 0, 100, 150, false, "eins"},                // 4
        {10, 0, 100, 0, false, "eins\nzwei"},            // 5
        {10, 0, 200, 0, false, "eins\nzwei"},            // 6
        {10, 0, 100, 0, false, "eins\r\nzwei"},          // 7
        {10, 0, 100, 0, false, "eins{\\par}zwei\rdrei"},  // 8
    };
    auto measure = [&](const Case& c) {
        m_engine.ResetStyle();
        m_engine.Style().fontSize = c.fontSize;
        m_engine.Style().fontNumber = c.fontNumber;
        m_engine.Style().lineSpacing = c.lineSpacing;
        m_engine.Style().marginVert = c.marginVert;
        m_engine.Style().bold = c.bold;
        return m_engine.MeasureText(c.text, false);
    };
    std::vector<int32_t> heights;
    for (const Case& c : cases) heights.push_back(measure(c));
    for (size_t i = 0; i < cases.size(); ++i) {
        for (size_t j = 0; j < cases.size(); ++j) {
            measure(cases[i]);
            EXPECT_EQ(measure(cases[j]), heights[j]) << "case " << j << " after case " << i;
        }
    }
    EXPECT_GT(heights[1], 2 * heights[0]);
    EXPECT_EQ(heights[4], heights[0] + 300);
    EXPECT_GT(heights[5], heights[0]);
    EXPECT_GT(heights[6], heights[5]);
    EXPECT_EQ(heights[7], heights[5]);
    EXPECT_GT(heights[8], heights[5]);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front().second;
}

// A 2x2 BMP of 24 bits and one of 1 bit with a palette, read and drawn into a PNG page.
TEST_F(EngineTest, BitmapsAndPageFiles) {
    auto bmp = [](int bits, const std::string& palette, const std::string& pixels) {
        std::string header(54, '\0');
        auto put = [&](size_t at, uint32_t v, int n) {
            for (int i = 0; i < n; ++i) header[at + i] = char((v >> (8 * i)) & 0xFF);
        };
        header[0] = 'B';
        header[1] = 'M';
        put(2, uint32_t(54 + palette.size() + pixels.size()), 4);
        put(10, uint32_t(54 + palette.size()), 4);
        put(14, 40, 4);
        put(18, 2, 4);
        put(22, 2, 4);
        put(26, 1, 2);
        put(28, uint32_t(bits), 2);
        return header + palette + pixels;
    };
    // Bottom-up rows, padded to 4 bytes: red/green at the bottom, blue/white on top.
    std::string rgb = bmp(24, "", std::string("\x00\x00\xff\x00\xff\x00\x00\x00", 8) +
                                      std::string("\xff\x00\x00\xff\xff\xff\x00\x00", 8));
    std::string mono = bmp(1, std::string("\x00\x00\x00\x00\xff\xff\xff\x00", 8),
                           std::string("\x40\x00\x00\x00\x80\x00\x00\x00", 8));
    std::string error;
    auto colour = LoadPicture(Write("c.bmp", rgb), &error);
    ASSERT_TRUE(colour) << error;
    EXPECT_EQ(colour->Width(), 2);
    auto data = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(colour->Surface()));
    int stride = cairo_image_surface_get_stride(colour->Surface()) / 4;
    EXPECT_EQ(data[0] & 0xFFFFFF, 0x0000FFu);           // top left blue
    EXPECT_EQ(data[stride] & 0xFFFFFF, 0xFF0000u);      // bottom left red
    EXPECT_EQ(data[stride + 1] & 0xFFFFFF, 0x00FF00u);  // bottom right green
    auto bw = LoadPicture(Write("m.bmp", mono), &error);
    ASSERT_TRUE(bw) << error;
    data = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(bw->Surface()));
    stride = cairo_image_surface_get_stride(bw->Surface()) / 4;
    EXPECT_EQ(data[0] & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(data[stride] & 0xFFFFFF, 0x000000u);
    EXPECT_FALSE(LoadPicture(Write("short.bmp", rgb.substr(0, 60)), &error));
    // Sizes beyond any page are refused before pixel memory is taken.
    std::string huge = rgb;
    huge[19] = huge[23] = 0x7F;  // 32512 x 32512
    EXPECT_FALSE(LoadPicture(Write("huge.bmp", huge), &error));
    EXPECT_NE(error.find("die Gr\xC3\xB6sse des BMP-Bildes wird nicht unterst\xC3\xBCtzt"), std::string::npos) << error;
    std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x02\0\0\0", 29);
    EXPECT_FALSE(LoadPicture(Write("huge.png", png), &error));
    EXPECT_NE(error.find("das PNG-Bild hat zu viele Bildpunkte"), std::string::npos) << error;

    // The same page through a page file and WritePdf.
    ASSERT_EQ(m_engine.OpenScript(Form("<section/>")), 1);
    m_engine.BeginDocument();
    m_engine.ImageAt(m_dir + "/c.bmp", 1000, 1000, 1440, 1440);
    m_engine.Style().fontName = "OCR-B";
    m_engine.TextAt(1000, 3000, "0100000123456>");
    m_engine.EndDocument();
    ASSERT_TRUE(m_engine.SavePageFile(m_dir + "/1.page", 1));
    ASSERT_TRUE(m_engine.WritePdf(m_dir + "/pages.pdf", {m_dir + "/1.page", m_dir + "/1.page"}));
    EXPECT_NE(Shell("pdfinfo " + m_dir + "/pages.pdf").find("Pages:           2"), std::string::npos);
    std::string fonts = Shell("pdffonts " + m_dir + "/pages.pdf");
    EXPECT_NE(fonts.find("RechnovaOCR-B"), std::string::npos) << fonts;
    EXPECT_NE(Shell("pdftotext " + m_dir + "/pages.pdf -").find("0100000123456>"), std::string::npos);
    Write("bad.page", "RECHNOVA-PAGE 1\n100 100 1\n9 0 0\n");
    EXPECT_FALSE(m_engine.WritePdf(m_dir + "/bad.pdf", {m_dir + "/bad.page"}));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/bad.pdf"));

    // Kept pages: no file; WritePdf takes a kept name beside a page file and forgets it once
    // drawn, so that the same name is then read as a file (which does not exist here).
    const size_t keptBefore = KeptPageCount();
    ASSERT_TRUE(m_engine.KeepPage(m_dir + "/k1.page", 1));
    ASSERT_TRUE(m_engine.KeepPage(m_dir + "/k2.page", 1));
    EXPECT_FALSE(m_engine.KeepPage(m_dir + "/k3.page", 2));
    EXPECT_FALSE(m_engine.KeepPage("", 1));
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/k1.page"));
    EXPECT_EQ(KeptPageCount(), keptBefore + 2);
    ASSERT_TRUE(m_engine.WritePdf(m_dir + "/kept.pdf", {m_dir + "/k1.page", m_dir + "/1.page"}));
    EXPECT_NE(Shell("pdfinfo " + m_dir + "/kept.pdf").find("Pages:           2"), std::string::npos);
    EXPECT_EQ(Shell("pdftotext " + m_dir + "/kept.pdf - | grep -c 0100000123456"), "2\n");
    EXPECT_EQ(KeptPageCount(), keptBefore + 1);
    EXPECT_FALSE(m_engine.WritePdf(m_dir + "/again.pdf", {m_dir + "/k1.page"}));
    DropKeptPages({m_dir + "/k2.page", m_dir + "/unknown.page"});
    EXPECT_EQ(KeptPageCount(), keptBefore);

    // Handed over: as many names as pages, or nothing; the document has no pages afterwards.
    EXPECT_FALSE(m_engine.KeepPages({m_dir + "/h1.page", m_dir + "/h2.page"}));
    EXPECT_FALSE(m_engine.KeepPages({""}));
    EXPECT_EQ(m_engine.PageCount(), 1);
    ASSERT_TRUE(m_engine.KeepPages({m_dir + "/h1.page"}));
    EXPECT_EQ(m_engine.PageCount(), 0);
    EXPECT_EQ(KeptPageCount(), keptBefore + 1);
    ASSERT_TRUE(m_engine.WritePdf(m_dir + "/handed.pdf", {m_dir + "/h1.page"}));
    EXPECT_NE(Shell("pdftotext " + m_dir + "/handed.pdf -").find("0100000123456>"), std::string::npos);
    EXPECT_EQ(KeptPageCount(), keptBefore);
}

// An SVG picture stays vectors in PDF pages (no image in the file), fills its rectangle
// exactly (a 10 x 10 point black square with a 2-point white bar, placed into 1 x 1 inch at
// 1 inch from the corner), goes beneath the page's content when asked, is read again from a
// page file. SVG without a size of its own is refused.
// librsvg is loaded at the first SVG picture, libUEMF at the first EMF page: a PDF without
// either never maps them. (Each test runs in a process of its own; this one reads no SVG
// picture and writes no EMF page before its end.)
TEST_F(EngineTest, TheSvgAndEmfLibrariesAreLoadedAtTheirFirstUse) {
    for (const char* library : {"librsvg", "libuemf"})
        EXPECT_FALSE(Mapped(library)) << library << " linked, or loaded before its first use";
    ASSERT_EQ(m_engine.OpenScript(Form("<section/>")), 1);
    m_engine.BeginDocument();
    m_engine.TextAt(1000, 3000, "text");
    m_engine.EndDocument();
    ASSERT_TRUE(m_engine.SavePageFile(m_dir + "/t.page", 1));
    ASSERT_TRUE(m_engine.WritePdf(m_dir + "/t.pdf", {m_dir + "/t.page"}));
    EXPECT_NE(Shell("pdftotext " + m_dir + "/t.pdf -").find("text"), std::string::npos);
    for (const char* library : {"librsvg", "libuemf"}) EXPECT_FALSE(Mapped(library)) << library;
    std::string error;
    EXPECT_TRUE(LoadPicture(Write("p.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10pt' height='10pt'/>"),
                            &error)) << error;
    EXPECT_TRUE(Mapped("librsvg"));
    EXPECT_FALSE(Mapped("libuemf"));
    ASSERT_TRUE(m_engine.SavePageAsEmf(m_dir + "/t.emf", 1));
    EXPECT_TRUE(Mapped("libuemf"));
}

TEST_F(EngineTest, SvgPicturesAreVectors) {
    const std::string svg = Write("p.svg",
                                  "<?xml version='1.0'?>\n<svg xmlns='http://www.w3.org/2000/svg' width='10pt' "
                                  "height='10pt' viewBox='0 0 10 10'><rect width='10' height='10'/>"
                                  "<rect x='4' width='2' height='10' fill='white'/></svg>");
    std::string error;
    auto picture = LoadPicture(svg, &error);
    ASSERT_TRUE(picture) << error;
    EXPECT_TRUE(picture->IsVector());
    EXPECT_DOUBLE_EQ(picture->ExactWidth(), 10);
    EXPECT_FALSE(LoadPicture(Write("nosize.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"), &error));
    EXPECT_NE(error.find("eigene Breite und H\xC3\xB6he"), std::string::npos) << error;
    EXPECT_FALSE(LoadPicture(Write("broken.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='1'"), &error));

    ASSERT_EQ(m_engine.OpenScript(Form("<section/>")), 1);
    m_engine.BeginDocument();
    m_engine.TextAt(1000, 3000, "over");
    m_engine.ImageAt(svg, 1440, 1440, 1440, 1440);
    m_engine.ImageAt(svg, 1000, 2900, 2000, 600, true);
    ASSERT_EQ(m_engine.PageAt(1)->ops.size(), 3u);
    EXPECT_EQ(m_engine.PageAt(1)->ops.front().kind, DrawOp::Kind::Image);
    m_engine.EndDocument();
    ASSERT_TRUE(m_engine.SavePageFile(m_dir + "/v.page", 1));
    ASSERT_TRUE(m_engine.WritePdf(m_dir + "/v.pdf", {m_dir + "/v.page"}));
    EXPECT_EQ(Shell("pdfimages -list " + m_dir + "/v.pdf | tail -n +3 | wc -l"), "0\n");
    EXPECT_NE(Shell("pdftotext " + m_dir + "/v.pdf -").find("over"), std::string::npos);
    // At 720 dpi: the square from pixel 720 to 1440, white from 4 to 6 tenths of its width.
    ASSERT_EQ(rechnova::test::Shell("pdftoppm -gray -r 720 -x 700 -y 1000 -W 800 -H 1 " + m_dir + "/v.pdf " +
                                    m_dir + "/row").status, 0);
    std::string row = Shell("ls " + m_dir + " | grep '^row'");
    std::ifstream in(m_dir + "/" + row.substr(0, row.find('\n')), std::ios::binary);
    std::string pgm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(pgm.size(), 800u);
    const std::string pixels = pgm.substr(pgm.size() - 800);
    auto dark = [&](int x) { return uint8_t(pixels[size_t(x - 700)]) < 128; };
    EXPECT_FALSE(dark(717));
    EXPECT_TRUE(dark(723));
    EXPECT_TRUE(dark(720 + 284));
    EXPECT_FALSE(dark(720 + 292));
    EXPECT_FALSE(dark(720 + 428));
    EXPECT_TRUE(dark(720 + 436));
    EXPECT_TRUE(dark(1436));
    EXPECT_FALSE(dark(1444));

}

// A page as an EMF reader shows it: emf2svg's SVG of the EMF file, drawn by librsvg into a gray
// raster of `width` pixels across the page.
struct EmfView {
    std::vector<uint8_t> gray;
    int width = 0, height = 0;
    uint8_t At(double xInch, double yInch, double pageInches) const {
        const int x = int(xInch / pageInches * width), y = int(yInch / pageInches * width);
        return x >= 0 && y >= 0 && x < width && y < height ? gray[size_t(y) * width + x] : 0;
    }
    uint32_t Rgb(double xInch, double yInch, double pageInches) const {
        const int x = int(xInch / pageInches * width), y = int(yInch / pageInches * width);
        return x >= 0 && y >= 0 && x < width && y < height ? rgb[size_t(y) * width + x] : 0;
    }
    std::vector<uint32_t> rgb;
};
EmfView ViewEmf(const std::string& emf, int width, std::string* error) {
    EmfView view;
    const std::string svg = emf + ".svg";
    if (rechnova::test::Shell("emf2svg-conv -i " + emf + " -o " + svg).status != 0) return *error = "emf2svg-conv", view;
    auto picture = LoadPicture(svg, error);
    if (!picture) return view;
    const double scale = width / picture->ExactWidth();
    view.width = width;
    view.height = int(picture->ExactHeight() * scale);
    cairo_surface_t* raster = cairo_image_surface_create(CAIRO_FORMAT_RGB24, view.width, view.height);
    cairo_t* cr = cairo_create(raster);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, picture->Surface(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(raster);
    const unsigned char* data = cairo_image_surface_get_data(raster);
    const int stride = cairo_image_surface_get_stride(raster);
    for (int y = 0; y < view.height; ++y)
        for (int x = 0; x < view.width; ++x) {
            const uint32_t px = *reinterpret_cast<const uint32_t*>(data + size_t(y) * stride + size_t(x) * 4);
            view.rgb.push_back(px & 0xFFFFFF);
            view.gray.push_back(uint8_t((((px >> 16) & 0xFF) + ((px >> 8) & 0xFF) + (px & 0xFF)) / 3));
        }
    cairo_surface_destroy(raster);
    return view;
}

// EMF pages hold their pictures: a vector picture as paths (the coloured square with its white
// bar, in attributes and in a style, a thin dashed line as wide as drawn and in its colour), an
// image as a bitmap record, both where the page has them, as emf2svg shows the file. A picture
// that an EMF page cannot hold fails the page, which is then not written.
TEST_F(EngineTest, EmfPagesHoldTheirPictures) {
    const std::string svg = Write("p.svg",
                                  "<svg xmlns='http://www.w3.org/2000/svg' width='10pt' height='10pt' viewBox='0 0 10 10'>"
                                  "<rect width='10' height='8' fill='#800000'/><path d='m 4 0 h 2 v 8 h -2 z' style='fill: #fff'/>"
                                  "<path d='M 0 9.5 H 10' stroke='#0040c0' stroke-width='0.3' stroke-dasharray='1 1'/></svg>");
    // 2 x 2 pixels, bottom-up: red, green; blue, white.
    std::string bmp(54, '\0');
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bmp[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    bmp[0] = 'B', bmp[1] = 'M';
    put(2, 70, 4), put(10, 54, 4), put(14, 40, 4), put(18, 2, 4), put(22, 2, 4), put(26, 1, 2), put(28, 24, 2);
    bmp += std::string("\x00\x00\xff\x00\xff\x00\x00\x00\xff\x00\x00\xff\xff\xff\x00\x00", 16);
    Write("c.bmp", bmp);
    ASSERT_EQ(m_engine.OpenScript(Form("<section/>")), 1);
    m_engine.BeginDocument();
    m_engine.ImageAt(svg, 1440, 1440, 1440, 1440);
    m_engine.ImageAt(m_dir + "/c.bmp", 4320, 1440, 1440, 1440);
    m_engine.EndDocument();
    ASSERT_TRUE(m_engine.SavePageAsEmf(m_dir + "/p.emf", 1));
    std::string error;
    // 300 pixels an inch across the A4 page (8.27 inches).
    const double page = 11906 / 1440.0;
    const EmfView view = ViewEmf(m_dir + "/p.emf", int(page * 300), &error);
    ASSERT_GT(view.width, 0) << error;
    EXPECT_EQ(view.Rgb(1.1, 1.5, page), 0x800000u);  // the square (8 of its 10 points high) in its colour
    EXPECT_GT(view.At(1.5, 1.5, page), 192);         // its white bar
    EXPECT_EQ(view.Rgb(1.9, 1.5, page), 0x800000u);
    EXPECT_GT(view.At(0.9, 1.5, page), 192);  // paper
    // The dashed line, 0.03 inches wide about y = 1.95: dashes in its colour, gaps, nothing beside it.
    EXPECT_EQ(view.Rgb(1.05, 1.95, page), 0x0040C0u);
    EXPECT_EQ(view.Rgb(1.05, 1.945, page), 0x0040C0u);
    EXPECT_EQ(view.Rgb(1.05, 1.955, page), 0x0040C0u);
    EXPECT_GT(view.At(1.05, 1.925, page), 192);
    EXPECT_GT(view.At(1.05, 1.975, page), 192);
    EXPECT_GT(view.At(1.15, 1.95, page), 192);  // a gap
    EXPECT_EQ(view.Rgb(1.25, 1.95, page), 0x0040C0u);
    EXPECT_EQ(view.Rgb(3.05, 1.05, page), 0x0000FFu);  // the image: blue top left
    EXPECT_EQ(view.Rgb(3.05, 1.95, page), 0xFF0000u);  // red bottom left
    EXPECT_EQ(view.Rgb(3.95, 1.95, page), 0x00FF00u);  // green bottom right

    const struct {
        const char* what;
        const char* body;
    } undrawable[] = {
        {"translucent group", "<g opacity='0.5'><rect width='5' height='5'/></g>"},
        {"image", "<image width='5' height='5' href='data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptV"
                  "AAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg=='/>"},
        {"cutting clip", "<clipPath id='c'><circle cx='5' cy='5' r='3'/></clipPath><rect width='10' height='10' "
                         "clip-path='url(#c)'/>"},
        {"gradient", "<linearGradient id='g'><stop offset='0' stop-color='red'/><stop offset='1'/></linearGradient>"
                     "<rect width='10' height='10' fill='url(#g)'/>"},
        {"arc", "<path d='M 0 0 A 5 5 0 0 1 10 10'/>"},
        {"style sheet", "<style>rect { fill: red }</style><rect width='10' height='10'/>"},
        {"reference", "<defs><rect id='r' width='5' height='5'/></defs><use href='#r'/>"},
    };
    for (const auto& c : undrawable) {
        const std::string file = Write("u.svg", std::string("<svg xmlns='http://www.w3.org/2000/svg' width='10pt' "
                                                            "height='10pt' viewBox='0 0 10 10'>") + c.body + "</svg>");
        ASSERT_EQ(m_engine.OpenScript(Form("<section/>")), 1);
        m_engine.BeginDocument();
        m_engine.ImageAt(file, 1440, 1440, 1440, 1440);
        m_engine.EndDocument();
        m_errors.clear();
        EXPECT_FALSE(m_engine.SavePageAsEmf(m_dir + "/u.emf", 1)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(m_dir + "/u.emf")) << c.what;
        ASSERT_FALSE(m_errors.empty()) << c.what;
        EXPECT_NE(m_errors.back().second.find("kann nicht in eine EMF-Seite gezeichnet werden"), std::string::npos)
            << c.what << ": " << m_errors.back().second;
    }
}

// The renderer's refusals of an operation out of order, of a page file read back, of a picture
// an EMF page cannot hold, of a resolution and of a font are worded in the module language the
// caller gives (German for 1), operation names, paths and numbers as they are. Each leaves the
// folder and the document's pages as they were.
TEST_F(EngineTest, RefusalsInTheModuleLanguage) {
    ASSERT_EQ(m_engine.OpenScript(Form("<section/>")), 1);
    auto pages = [this](int count) {
        m_engine.BeginDocument();
        for (int page = 0; page < count; ++page) {
            if (page > 0) m_engine.NewPage();
            m_engine.TextAt(1000, 1000, "Seite");
        }
        m_engine.EndDocument();
    };
    pages(1);
    ASSERT_TRUE(m_engine.SavePageFile(m_dir + "/good.page", 1));
    const std::string good = rechnova::test::ReadFileText(m_dir + "/good.page");
    const std::string magic = good.substr(0, good.find('\n') + 1);
    const std::string none = Write("none.page", "Seite\n"), size = Write("size.page", magic + "0 16838 1\n"),
                      record = Write("record.page", magic + "11906 16838 2\nx\n");
    const std::string svg = Write("group.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10pt' height='10pt'>"
                                               "<g opacity='0.5'><rect width='5' height='5'/></g></svg>");
    const std::string a = m_dir + "/a.page";
    const struct {
        const char* what;
        std::function<void()> prepare, refuse;
        int number;
        std::string texts[3];  // German, French, Italian
    } cases[] = {
        {"no such section", [] {}, [this] { m_engine.SetCurrentSection(7); }, kErrDocument,
         {"das Formular hat keinen Abschnitt 7", "le formulaire n'a pas de section 7", "il modulo non ha la sezione 7"}},
        {"a page with no document open", [&] { pages(1); }, [this] { m_engine.NewPage(); }, kErrDocument,
         {"NewPage: es ist kein Dokument geöffnet", "NewPage: aucun document n'est ouvert",
          "NewPage: nessun documento è aperto"}},
        {"no such page", [&] { pages(1); }, [this] { m_engine.SavePageAsPng(m_dir + "/p.png", 5, 96); }, kErrDocument,
         {"SavePageAsPng: keine Seite 5", "SavePageAsPng: aucune page 5", "SavePageAsPng: nessuna pagina 5"}},
        {"a resolution out of range", [&] { pages(1); }, [this] { m_engine.SavePageAsPng(m_dir + "/p.png", 1, 5); },
         kErrOutput,
         {"die Auflösung liegt ausserhalb des Bereichs (10 bis 1200 dpi)",
          "la résolution est hors de la plage (10 à 1200 dpi)",
          "la risoluzione è fuori dall'intervallo (da 10 a 1200 dpi)"}},
        {"no such page template", [this] { m_engine.BeginDocument(); }, [this] { m_engine.PlacePageTemplate("Kopf"); },
         kErrDocument,
         {"PlacePageTemplate: keine Seitenvorlage \"Kopf\"", "PlacePageTemplate: aucun modèle de page \"Kopf\"",
          "PlacePageTemplate: nessun modello di pagina \"Kopf\""}},
        {"a font not installed", [this] { m_engine.BeginDocument(); },
         [this] {
             m_engine.Style().fontName = "No Such Font Family";
             m_engine.TextAt(1000, 1000, "lost");
             m_engine.ResetStyle();
         },
         kErrFontMissing,
         {"die Schrift \"No Such Font Family\" ist nicht installiert",
          "la police \"No Such Font Family\" n'est pas installée",
          "il carattere \"No Such Font Family\" non è installato"}},
        {"a document without pages", [this] { m_engine.ClearOutput(); },
         [this] { m_engine.SaveDocumentAsPdf(m_dir + "/d.pdf", 1, 1); }, kErrDocument,
         {"SaveDocumentAsPdf: das Dokument hat keine Seiten", "SaveDocumentAsPdf: le document n'a aucune page",
          "SaveDocumentAsPdf: il documento non ha pagine"}},
        {"no printer selected", [&] { pages(1); }, [this] { m_engine.PrintPages(1, 1); }, kErrPrinter,
         {"PrintPages: es ist kein Drucker ausgewählt", "PrintPages: aucune imprimante n'est sélectionnée",
          "PrintPages: nessuna stampante è selezionata"}},
        {"a kept page without name", [&] { pages(1); }, [this] { m_engine.KeepPage("", 1); }, kErrOutput,
         {"KeepPage: kein Name für die Seite 1", "KeepPage: aucun nom pour la page 1",
          "KeepPage: nessun nome per la pagina 1"}},
        {"more names than pages", [&] { pages(1); }, [&] { m_engine.KeepPages({a, m_dir + "/b.page"}); }, kErrOutput,
         {"KeepPages: 2 Namen für 1 Seiten", "KeepPages: 2 noms pour 1 pages", "KeepPages: 2 nomi per 1 pagine"}},
        {"a name given twice", [&] { pages(2); }, [&] { m_engine.KeepPages({a, a}); }, kErrOutput,
         {"KeepPages: der Name \"" + a + "\" ist zweimal für 2 Seiten angegeben",
          "KeepPages: le nom \"" + a + "\" est donné deux fois pour 2 pages",
          "KeepPages: il nome \"" + a + "\" è dato due volte per 2 pagine"}},
        {"no page file", [] {}, [&] { m_engine.WritePdf(m_dir + "/w.pdf", {none}); }, kErrOutput,
         {none + " ist keine Seitendatei", none + " n'est pas un fichier de page", none + " non è un file di pagina"}},
        {"a page file's size", [] {}, [&] { m_engine.WritePdf(m_dir + "/w.pdf", {size}); }, kErrOutput,
         {size + ": ungültige Seitengrösse", size + ": taille de page invalide",
          size + ": dimensione della pagina non valida"}},
        {"a damaged page record", [] {}, [&] { m_engine.WritePdf(m_dir + "/w.pdf", {m_dir + "/good.page", record}); },
         kErrOutput,
         {record + ": der Seiteneintrag 1 ist beschädigt", record + ": l'enregistrement de page 1 est endommagé",
          record + ": il record di pagina 1 è danneggiato"}},
        {"a picture an EMF page cannot hold",
         [&] {
             m_engine.BeginDocument();
             m_engine.ImageAt(svg, 1440, 1440, 1440, 1440);
             m_engine.EndDocument();
         },
         [this] { m_engine.SavePageAsEmf(m_dir + "/e.emf", 1); }, kErrOutput,
         {"das Bild " + svg + " kann nicht in eine EMF-Seite gezeichnet werden: eine maskierte, beschnittene oder "
          "durchscheinende Gruppe; wählen Sie PDF oder PNG, die es zeichnen, oder ein Bild aus Gruppen, Pfaden und "
          "Rechtecken in je einer Farbe",
          "l'image " + svg + " ne peut pas être dessinée dans une page EMF: un groupe masqué, "
          "découpé ou translucide; choisissez PDF ou PNG, qui la dessinent, ou une image faite de groupes, "
          "de tracés et de rectangles d'une seule couleur chacun",
          "l'immagine " + svg + " non può essere disegnata in una pagina EMF: un gruppo mascherato, ritagliato o "
          "traslucido; scegliete PDF o PNG, che la disegnano, o un'immagine fatta di gruppi, tracciati e rettangoli di "
          "un solo colore ciascuno"}},
    };
    const int32_t languages[3] = {1, 2, 3};
    for (const auto& c : cases) {
        for (int l = 0; l < 3; ++l) {
            SCOPED_TRACE(testing::Message() << c.what << ", language " << languages[l]);
            m_engine.SetLanguage(languages[l]);
            c.prepare();
            const std::string before = rechnova::test::Snapshot(m_dir);
            const int count = m_engine.PageCount();
            m_errors.clear();
            c.refuse();
            ASSERT_EQ(m_errors.size(), 1u);
            EXPECT_EQ(m_errors[0].first, c.number);
            EXPECT_EQ(m_errors[0].second, c.texts[l]);
            EXPECT_EQ(rechnova::test::Snapshot(m_dir), before);
            EXPECT_EQ(m_engine.PageCount(), count);
        }
    }
    m_engine.SetLanguage(1);
}

// A job for a destination the scheduler does not have is refused in the module language, with
// CUPS's own reason quoted as it comes; the job's file is left as it was.
TEST_F(EngineTest, AJobForNoDestinationIsRefusedInTheModuleLanguage) {
    const std::string pdf = Write("job.pdf", "%PDF-1.4\n");
    // No scheduler answers on this socket.
    ASSERT_EQ(setenv("CUPS_SERVER", (m_dir + "/no-scheduler.sock").c_str(), 1), 0);
    const struct {
        int32_t language;
        const char* begins;
    } languages[] = {{1, "CUPS: kein Druckziel \"Nirgends\": "},
                     {2, "CUPS: aucune destination \"Nirgends\": "},
                     {3, "CUPS: nessuna destinazione \"Nirgends\": "}};
    for (const auto& l : languages) {
        SCOPED_TRACE(l.language);
        const std::string before = rechnova::test::Snapshot(m_dir);
        std::string error;
        EXPECT_EQ(cups::SubmitPdf("Nirgends", pdf, PrintOptions(), &error, l.language), 0);
        EXPECT_EQ(error.rfind(l.begins, 0), 0u) << error;
        EXPECT_EQ(rechnova::test::Snapshot(m_dir), before);
    }
    unsetenv("CUPS_SERVER");
}

// The print path: printers by name without case, the job's pages handed over as a PDF
// that is gone afterwards, and refusals as printer errors.
TEST_F(EngineTest, PrintingThroughThePrintPath) {
    struct Recorder : PrintPath {
        std::vector<std::string> Printers() override { return {"Office Laser", "Label"}; }
        int Submit(const std::string& printer, const std::string& pdf, const PrintOptions& options,
                   std::string* error, int32_t) override {
            jobs.push_back(printer);
            handed = pdf;
            copies = options.copies;
            info = Shell("pdfinfo " + pdf);
            if (refuse) *error = "printer offline";
            return refuse ? 0 : 17;
        }
        std::vector<std::string> jobs;
        std::string handed, info;
        int copies = 0;
        bool refuse = false;
    };
    auto owned = std::make_unique<Recorder>();
    Recorder* recorder = owned.get();
    SetPrintPath(std::move(owned));

    ASSERT_EQ(m_engine.OpenScript(Form("<section/>")), 1);
    m_engine.BeginDocument();
    m_engine.TextAt(1000, 1000, "eins");
    m_engine.NewPage();
    m_engine.TextAt(1000, 1000, "zwei");
    m_engine.EndDocument();
    EXPECT_FALSE(m_engine.PrintPages(1, 2));
    EXPECT_EQ(LastError(), kErrPrinter);
    EXPECT_FALSE(m_engine.SelectPrinter("Unknown"));
    ASSERT_TRUE(m_engine.SelectPrinter("office laser"));
    EXPECT_EQ(m_engine.SelectedPrinter(), "Office Laser");
    m_engine.Options().copies = 2;
    ASSERT_EQ(m_engine.PrintPages(2, 0), 17);
    ASSERT_EQ(recorder->jobs, std::vector<std::string>{"Office Laser"});
    EXPECT_EQ(recorder->copies, 2);
    EXPECT_NE(recorder->info.find("Pages:           1"), std::string::npos) << recorder->info;
    EXPECT_FALSE(std::filesystem::exists(recorder->handed));
    recorder->refuse = true;
    m_errors.clear();
    EXPECT_FALSE(m_engine.PrintPages(1, 2));
    ASSERT_EQ(LastError(), kErrPrinter);
    EXPECT_NE(m_errors.back().second.find("printer offline"), std::string::npos);
    EXPECT_TRUE(m_engine.SelectPrinter(""));
    EXPECT_EQ(m_engine.SelectedPrinter(), "");
    SetPrintPath(nullptr);
}

}  // namespace

// ---------------------------------------------------------------- texts shaped directly

// The texts of a page laid out (LayOutText) in the shaping road that the cache is set to; the
// heights that the layout answers, and whether each op was shaped directly.
struct LaidPage {
    Page page;
    std::vector<int32_t> heights;
    std::vector<bool> direct;
};

LaidPage LayOutPage(const std::vector<DrawOp>& ops, bool direct) {
    LayoutCache::ForThisThread().SetDirect(direct);
    LaidPage laid;
    for (DrawOp op : ops) {
        laid.heights.push_back(LayOutText(&op));
        laid.direct.push_back(op.shaped != nullptr);
        laid.page.ops.push_back(std::move(op));
    }
    LayoutCache::ForThisThread().SetDirect(true);
    return laid;
}

// The bytes of a PDF file of the page, without the lines that name its time and identity.
std::string PdfOf(const Page& page, const std::string& file) {
    std::string error;
    EXPECT_TRUE(WritePdfFile(file, {&page}, 11906, 16838, DocumentInfo{}, &error)) << error;
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), kept, line;
    std::istringstream lines(bytes);
    while (std::getline(lines, line))
        if (line.find("/CreationDate") == std::string::npos && line.find("/ID") == std::string::npos) kept += line + '\n';
    return kept;
}

DrawOp TextOp(const std::string& family, const std::string& text, int32_t width, bool wrap, int variant,
              bool underline = false) {
    DrawOp op;
    OpLook look;
    look.family = family;
    op.text = text;
    op.w = width;
    op.wrap = wrap;
    look.style.fontSize = 7 + variant % 6;
    look.style.bold = variant % 3 == 1;
    look.style.italic = variant % 4 == 2;
    look.style.align = wrap ? kAlignLeft : variant % 3;  // left, right, centre
    look.style.marginHorz = 30 * (variant % 2);
    look.style.marginVert = 15;
    look.style.underline = underline;
    op.look = std::make_shared<const OpLook>(std::move(look));
    op.clip = variant % 5 == 4;  // drawn by itself (not in a glyph batch)
    return op;
}

// Single-line and wrapped texts of Latin letters, digits and punctuation, in the families that
// forms use, sizes, weights and alignments: shaped directly they give the same heights and, to
// the byte, the same PDF as pango's layouts; texts that pango must lay out itself take its road.
TEST_F(EngineTest, DirectlyShapedTextsGiveThePdfOfPangosLayouts) {
    const std::vector<std::string> families = {"Liberation Sans", "Liberation Serif", "Liberation Mono", "DejaVu Sans",
                                               kOcrFamily};
    const std::vector<std::string> lines = {
        "4711.00", "01.02.2026", "00.0010", "CHF 1'234.50", "12,50 \xE2\x82\xAC", "Müller-Lüdenscheid & Söhne AG",
        "Konsultation, erste 5 Min. (Grundleistung)", "Taxpunkte: 9.57 / 0.89", "\xE2\x80\x9EZitat\xE2\x80\x9C \xE2\x80\x93 Ende\xE2\x80\xA6",
        "AVWfiflTo", "a", " zwei  Leerzeichen ", "",
        // More characters than the plans of ASCII texts share clusters for.
        "Liste: " + [] {
            std::string list;
            for (int i = 0; list.size() < 1100; ++i) list += std::to_string(i % 100) + (i % 7 ? "," : " ");
            return list;
        }()};
    // Wrapped texts from a vocabulary, as tariff texts are; broken at their spaces.
    const std::vector<std::string> words = {"Konsultation", "erste", "5", "Min.", "(Grundleistung)", "jede", "weitere",
                                            "Besuch", "ärztlichen", "Zuschlag", "für", "dringliche", "Ösophagus",
                                            "Untersuchung,", "Röntgen:", "Bericht", "Lage", "AVWA", "10%", "Nr.", "12'345"};
    unsigned seed = 4711;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    std::vector<DrawOp> ops;
    int variant = 0;
    for (const std::string& family : families) {
        for (const std::string& text : lines) ops.push_back(TextOp(family, text, 2400, false, variant++));
        for (int i = 0; i < 12; ++i) {
            std::string text;
            for (unsigned n = 2 + next() % 12; n > 0; --n) text += (text.empty() ? "" : " ") + words[next() % words.size()];
            const int32_t width = int32_t(900 + next() % 2600);
            ops.push_back(TextOp(family, text, width, true, variant++));
        }
    }
    // Wrapped texts with other break chances than their spaces that fit their line.
    const size_t fittingHyphens = ops.size();
    for (const std::string& family : families)
        if (family != kOcrFamily) ops.push_back(TextOp(family, "Belastungs-EKG 24-Stunden/Tag", 3400, true, 1));
    // Laid out by pango: other scripts, characters the font lacks, a line break, underlines, a
    // wrapped text with other break chances or with a word wider than its line.
    const size_t firstPangoOp = ops.size();
    for (const std::string& text : {std::string("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"), std::string("\xE4\xB8\xAD\xE6\x96\x87"),
                                    std::string("zwei\nZeilen"), std::string("Tab\there")})
        ops.push_back(TextOp("Liberation Sans", text, 2400, false, 0));
    ops.push_back(TextOp("Liberation Sans", "unterstrichen", 2400, false, 0, true));
    ops.push_back(TextOp("Liberation Sans", "Links-Rechts Bindestrich/Schräg Strich", 1200, true, 0));
    ops.push_back(TextOp("Liberation Sans", "Donaudampfschifffahrtsgesellschaftskapitän mit Anhang", 1200, true, 0));
    int32_t y = 300;
    for (DrawOp& op : ops) {
        op.x = 500 + (y / 16000) * 5500;
        op.y = y % 16000;
        y += 400;
    }

    const LaidPage direct = LayOutPage(ops, true), pango = LayOutPage(ops, false);
    EXPECT_EQ(direct.heights, pango.heights);
    for (size_t i = 0; i < ops.size(); ++i) {
        EXPECT_FALSE(pango.direct[i]);
        // OCR-B has neither the euro sign nor typographic quotes: those go to pango.
        if (i >= firstPangoOp) {
            EXPECT_FALSE(direct.direct[i]) << ops[i].text;
        } else if (!ops[i].wrap && ops[i].Family() != kOcrFamily) {
            EXPECT_TRUE(direct.direct[i]) << ops[i].text;
        }
    }
    for (size_t i = fittingHyphens; i < firstPangoOp; ++i) EXPECT_TRUE(direct.direct[i]) << ops[i].Family();
    const size_t directOps = size_t(std::count(direct.direct.begin(), direct.direct.end(), true));
    EXPECT_GT(directOps, firstPangoOp * 3 / 4);
    EXPECT_EQ(PdfOf(direct.page, m_dir + "/direct.pdf"), PdfOf(pango.page, m_dir + "/pango.pdf"));
}

// A text shaped as its words (each word and the space shaped by itself, kept per font) gives
// the glyphs, places and clusters of the text shaped whole: in every family and style that
// forms use, for tariff texts and for the cases where neighbours interact (kerning pairs and
// ligatures next to spaces, digits, punctuation, spaces at the ends and doubled), on one line
// and wrapped over several; the words come from the cache the second time. Where the font's
// tables could make the two differ, texts are shaped whole.
TEST(ShapingByWordsTest, TextsShapedAsTheirWordsGiveTheGlyphsOfTheWholeText) {
    std::vector<std::string> texts = {
        "AV To f. Wa", "A V T o f . W a", "AVA VAV", "Yo, Te. LT' P. F, r. y. v.", "fi ffl fl ff ft", "f fi f f. ffi.",
        "0123456789 1'234.50 4711.00 -12,50", "01.02.2026 24.12.2025", "(a), [b]; c: d! e? \"f\" 'g' {h} <i> j/k",
        "\xC2\xAB Zitat \xC2\xBB \xE2\x80\x9EZitat\xE2\x80\x9C \xE2\x80\x93 Ende \xE2\x80\x94 \xE2\x80\xA6 \xE2\x80\xA2",
        "12,50 \xE2\x82\xAC CHF 1'234.50 10% 3 x 4", "M\xC3\xBCller-L\xC3\xBC" "denscheid & S\xC3\xB6hne AG",
        " f", "f ", " AV ", "A  V", "   ", " ", "a", "To  .  f", "V\xC2\xA0" "A T\xC2\xA0o", "",
        // A word longer than the words that are kept, among kept ones.
        "Anfang " + std::string(1100, 'x') + " AV Ende " + std::string(1100, 'x')};
    for (const std::wstring& text : rechnova::bench::VocabularyTexts(150, 48)) texts.push_back(rechnova::sys::ToUtf8(text));
    // Every character of the direct road between spaces, in texts of 24 (those with a character
    // that a font lacks go through pango, in both ways).
    std::wstring all;
    for (uint32_t c = 0x21; c <= 0x20AC; ++c) {
        if (!((c <= 0x7E) || (c >= 0xA0 && c <= 0x24F && c != 0xAD) || (c >= 0x2013 && c <= 0x2014) ||
              (c >= 0x2018 && c <= 0x201E) || c == 0x2022 || c == 0x2026 || c == 0x20AC))
            continue;
        all += wchar_t(c);
        all += L' ';
        if (all.size() == 48) {
            texts.push_back(rechnova::sys::ToUtf8(all));
            all.clear();
        }
    }
    texts.push_back(rechnova::sys::ToUtf8(all));

    SetShapingByWords(true);
    size_t compared = 0;
    for (const std::string family : {"Liberation Sans", "Liberation Serif", "Liberation Mono", "DejaVu Sans", kOcrFamily}) {
        for (int style = 0; style < 4; ++style) {
            OpLook look;
            look.family = family;
            look.style.fontSize = 7 + 2 * style;
            look.style.bold = style & 1;
            look.style.italic = style & 2;
            look.style.align = kAlignLeft;
            const auto shared = std::make_shared<const OpLook>(std::move(look));
            // DejaVu Sans substitutes with the space in context: its texts are shaped whole. So are
            // the texts without letters in the Liberation Sans and Serif: harfbuzz kerns them by
            // the fonts' legacy table, which moves both glyphs of a pair and has pairs of the space.
            const bool mono = family == std::string("Liberation Mono") || family == std::string(kOcrFamily);
            EXPECT_EQ(ShapesByWords(shared->style, family, true), family != std::string("DejaVu Sans"))
                << family << " " << style;
            EXPECT_EQ(ShapesByWords(shared->style, family, false), mono) << family << " " << style;
            for (int pass = 0; pass < 2; ++pass) {
                for (const std::string& text : texts) {
                    // On one line, and wrapped at widths that break it into two or more lines.
                    for (const int32_t width : {0, 700, 1300, 2600}) {
                        DrawOp op;
                        op.look = shared;
                        op.text = text;
                        op.w = width ? width : 100000;
                        op.wrap = width != 0;
                        SetShapingByWords(false);
                        const std::shared_ptr<const ShapedText> whole = ShapeDirectly(op);
                        SetShapingByWords(true);
                        const std::shared_ptr<const ShapedText> byWords = ShapeDirectly(op);
                        ASSERT_EQ(bool(whole), bool(byWords)) << family << " " << style << " '" << text << "' " << width;
                        if (!whole) continue;
                        ++compared;
                        EXPECT_EQ(DescribeShaped(*byWords), DescribeShaped(*whole))
                            << family << " " << style << " '" << text << "' " << width;
                    }
                }
            }
        }
    }
    // Most of them went the direct road (the others are compared as well: both null).
    EXPECT_GT(compared, texts.size() * 5 * 4 * 2 * 2);
}

// The texts of a large invoice (a 5,000-service detail has about 10,500 distinct texts) all stay
// within their document: none is shaped twice, and what the cache holds stays under its bound.
// When a new document's texts need the room, the older document's texts go, not its own.
TEST(LayoutCacheTest, TheTextsOfALargeDocumentStayAndOlderDocumentsMakeRoom) {
    LayoutCache& cache = LayoutCache::ForThisThread();
    cache.SetDirect(true);  // empties the cache
    auto op = [](int document, int i) {
        return TextOp("Liberation Sans", "Leistung " + std::to_string(document) + "." + std::to_string(i) +
                                             " mit einem Text von mittlerer L\xC3\xA4nge",
                      3000, false, 0);
    };
    cache.BeginDocument();
    constexpr int kTexts = 11000;
    std::vector<std::shared_ptr<const ShapedText>> first;
    for (int i = 0; i < kTexts; ++i) first.push_back(cache.Get(op(1, i)).shaped);
    ASSERT_TRUE(first[0]);
    EXPECT_EQ(cache.Size(), size_t(kTexts));
    for (int i = 0; i < kTexts; i += 997) EXPECT_EQ(cache.Get(op(1, i)).shaped, first[size_t(i)]) << i;

    // A second document until the bound is reached and past it by half as many texts as the
    // first had: the first one's least recently used texts make the room, the second keeps all
    // of its own.
    cache.BeginDocument();
    std::vector<std::shared_ptr<const ShapedText>> second;
    size_t full = 0;
    for (int i = 0; full == 0 || second.size() < full + kTexts / 2; ++i) {
        ASSERT_LT(i, 200000) << "the bound was never reached";
        const size_t before = cache.Size();
        second.push_back(cache.Get(op(2, i)).shaped);
        ASSERT_LE(cache.Bytes(), LayoutCache::kMaxBytes);
        if (full == 0 && cache.Size() <= before) full = second.size();
    }
    for (size_t i = 0; i < second.size(); i += 991) EXPECT_EQ(cache.Get(op(2, int(i))).shaped, second[i]) << i;
    EXPECT_EQ(cache.Get(op(1, kTexts - 1)).shaped, first.back());
    EXPECT_NE(cache.Get(op(1, 0)).shaped, first.front());  // made anew
    cache.SetDirect(true);
    EXPECT_EQ(cache.Bytes(), 0u);
}

// A thread's cache goes with the thread: what it holds is freed at the thread's end (the leak
// checker of the sanitizer build sees anything left), while the glyph runs that ops took from it
// stay valid and can be drawn by another thread.
TEST(LayoutCacheTest, AThreadsCacheGoesWithTheThreadAndItsTextsStayDrawable) {
    std::vector<std::shared_ptr<const ShapedText>> shaped;
    std::thread([&] {
        LayoutCache& cache = LayoutCache::ForThisThread();
        for (int document = 0; document < 3; ++document) {
            cache.BeginDocument();
            for (int i = 0; i < 400; ++i)
                shaped.push_back(
                    cache.Get(TextOp("Liberation Sans", "Zeile " + std::to_string(i % 300), 3000, false, 0)).shaped);
        }
    }).join();
    ASSERT_EQ(shaped.size(), 1200u);
    for (const auto& text : shaped) ASSERT_TRUE(text);
    EXPECT_EQ(shaped[0], shaped[400]);  // the second document took the first one's runs
    Page page;
    DrawOp op = TextOp("Liberation Sans", "Zeile 0", 3000, false, 0);
    op.shaped = shaped[0];
    page.ops.push_back(op);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 50);
    cairo_t* cr = cairo_create(surface);
    DrawPage(cr, page);
    EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

// Shaped texts lie together in blocks that the texts of a thread's documents share: a text stays
// whole as long as something holds it, whatever goes before it (the document it was made for, the
// cache's entries, the other texts of its block, the thread that shaped it), and each block goes
// with its last text (the sanitizer build sees a text freed early or a block left behind), and the
// runs' fonts (several per block, more than a block holds itself) stay until their last text goes.
// The thread's next texts, short and long, take new room, never that of a held text. Each case lets
// the holders go in another order, the last one on another thread than the shaping one.
TEST(ShapedTextThreads, TextsStayWholeUntilTheirLastHolderGoes) {
    struct Case {
        const char* what;
        bool reverse;  // the texts let go newest first
        int step;      // every step-th text held to the end, the others let go first
    };
    const Case cases[] = {{"oldest first, all", false, 1}, {"newest first, all", true, 1},
                          {"one text of many blocks", false, 97}, {"one text of many blocks, newest first", true, 89}};
    for (const Case& c : cases) {
        struct Held {
            std::shared_ptr<const ShapedText> text;
            std::string content, description;
        };
        std::vector<Held> held, kept;
        std::weak_ptr<const ShapedText> dropped;  // a text that no holder keeps
        std::thread([&] {
            LayoutCache& cache = LayoutCache::ForThisThread();
            // Documents small enough that the texts of two of them share a block; the first's
            // entries age out of the cache while later documents shape on into its blocks.
            for (int document = 0; document < int(LayoutCache::kKeptDocuments) + 4; ++document) {
                cache.BeginDocument();
                for (int i = 0; i < 30; ++i) {
                    std::string text = "Dokument " + std::to_string(document) + " Zeile " + std::to_string(i);
                    if (i == 7) text += " " + std::string(3000, 'w');  // a block of its own
                    auto shaped = cache.Get(TextOp("Liberation Sans", text, 3000, false, i)).shaped;
                    ASSERT_TRUE(shaped) << text;
                    held.push_back({shaped, text, DescribeShaped(*shaped)});
                }
            }
            dropped = held.back().text;
            held.pop_back();
            cache.SetDirect(true);  // the cache lets all its texts go
            if (c.reverse) std::reverse(held.begin(), held.end());
            for (size_t i = 0; i < held.size(); ++i)
                if (i % size_t(c.step) == 0) kept.push_back(std::move(held[i]));
            held.clear();  // the others go: their blocks stay for the kept ones, the others are freed
            cache.BeginDocument();
            for (int i = 0; i < 400; ++i) {
                const std::string text = "Neu " + std::to_string(i) + (i % 50 == 3 ? " " + std::string(150, 'n') : "");
                ASSERT_TRUE(cache.Get(TextOp("Liberation Sans", text, 3000, false, i)).shaped) << text;
            }
            for (const Held& text : kept) ASSERT_EQ(DescribeShaped(*text.text), text.description) << c.what;
        }).join();
        EXPECT_TRUE(dropped.expired()) << c.what;
        for (const Held& text : kept) ASSERT_EQ(DescribeShaped(*text.text), text.description) << c.what;
        Page page;
        for (const Held& text : kept) {
            DrawOp op = TextOp("Liberation Sans", text.content, 3000, false, 0);
            op.shaped = text.text;
            page.ops.push_back(op);
        }
        kept.clear();  // the page's ops hold them now
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 200, 50);
        cairo_t* cr = cairo_create(surface);
        DrawPage(cr, page, true);
        EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS) << c.what;
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
}

// Texts used again by later documents, dropped by age and made anew, against a plain record of
// when each was used last: a text that one of the last kKeptDocuments documents used is found as
// it was (the same glyph runs), an older one is shaped anew, and the cache holds exactly the
// texts of those documents. Long texts (larger than the cache's usual blocks) among them.
TEST(LayoutCacheTest, TextsUsedAgainAcrossDocumentsAreFoundUntilTheyAge) {
    LayoutCache& cache = LayoutCache::ForThisThread();
    cache.SetDirect(true);
    struct Used {
        uint64_t document;
        std::shared_ptr<const ShapedText> shaped;
    };
    std::map<std::string, Used> used;
    auto textOf = [](uint32_t n) {
        std::string text = "Position " + std::to_string(n);
        if (n % 97 == 5) text += " " + std::string(40000, 'x');
        return text;
    };
    uint32_t random = 12345;
    auto next = [&] { return random = random * 1103515245u + 12345u, (random >> 8) % 1000; };
    for (uint64_t document = 1; document <= 40; ++document) {
        cache.BeginDocument();
        for (auto it = used.begin(); it != used.end();)
            it = it->second.document + LayoutCache::kKeptDocuments < document ? used.erase(it) : std::next(it);
        for (int i = 0; i < 300; ++i) {
            const std::string text = textOf(next());  // about a third of the texts were used before
            const std::shared_ptr<const ShapedText> shaped =
                cache.Get(TextOp("Liberation Sans", text, 3000, false, 0)).shaped;
            ASSERT_TRUE(shaped) << text.substr(0, 20);
            auto it = used.find(text);
            if (it != used.end()) {
                EXPECT_EQ(shaped, it->second.shaped) << "document " << document << ": " << text.substr(0, 20);
            }
            used[text] = {document, shaped};
        }
        ASSERT_EQ(cache.Size(), used.size()) << "document " << document;
    }
    cache.SetDirect(true);
    EXPECT_EQ(cache.Size(), 0u);
}

// Pages drawn into their PDF while the next ones are built (SetDraftPdf, then KeepPages and
// WritePdf of their names): the PDF is, to the byte, the one that WritePdf draws of the same pages
// afterwards, also where pages hold a picture and a text that pango lays out; the draft is kept
// with the pages and goes with them on every road (written, dropped, pages kept again under a
// name, a document begun anew or abandoned while its pages are drawn; the sanitizer builds see a
// page read after it went). Where it does not fit the PDF asked for (other pages or another
// order, a page size changed), WritePdf draws the pages itself.
class PdfDraftThreads : public EngineTest {
protected:
    // A document of `pages` pages of texts in two sizes; the first and the last but one hold a
    // picture and an underlined text (laid out by pango). Kept under names with the prefix.
    std::vector<std::string> Build(bool draft, const std::string& prefix, int pages, int32_t heightAtEnd = 0) {
        if (m_picture.empty()) {
            m_picture = m_dir + "/picture.png";
            cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
            EXPECT_EQ(cairo_surface_write_to_png(surface, m_picture.c_str()), CAIRO_STATUS_SUCCESS);
            cairo_surface_destroy(surface);
            EXPECT_EQ(m_engine.OpenScript(Form("<section/>")), 1);
        }
        m_engine.SetDraftPdf(draft);
        m_engine.BeginDocument();
        for (int page = 0; page < pages; ++page) {
            if (page > 0) m_engine.NewPage();
            if (page == 0 || page == pages - 2) {
                m_engine.ImageAt(m_picture, 1000, 500, 1440, 1440);
                m_engine.Style().underline = true;
                m_engine.Style().fontSize = 10;
                m_engine.TextAt(3000, 500, "Seite " + std::to_string(page + 1));
                m_engine.Style().underline = false;
            }
            for (int row = 0; row < 70; ++row) {
                m_engine.Style().fontSize = 8 + row % 2;
                m_engine.TextAt(500 + (row % 3) * 3500, 2200 + row * 200,
                                "Leistung " + std::to_string(page * 100 + row) + " Konsultation, jede weitere Minute");
            }
        }
        m_engine.EndDocument();
        if (heightAtEnd) m_engine.SetPageHeight(heightAtEnd);
        std::vector<std::string> names;
        for (int page = 1; page <= pages; ++page) names.push_back(m_dir + "/" + prefix + std::to_string(page) + ".page");
        EXPECT_TRUE(m_engine.KeepPages(names));
        return names;
    }
    // The PDF's bytes without the lines that name its time and identity; empty when not written.
    std::string Pdf(const std::vector<std::string>& names, const std::string& file) {
        if (!m_engine.WritePdf(m_dir + "/" + file, names)) return "";
        std::ifstream in(m_dir + "/" + file, std::ios::binary);
        std::string line, kept;
        while (std::getline(in, line))
            if (line.find("/CreationDate") == std::string::npos && line.find("/ID") == std::string::npos) kept += line + '\n';
        return kept;
    }

    std::string m_picture;
};

TEST_F(PdfDraftThreads, PagesDrawnWhileBuiltGiveThePdfDrawnAfterwards) {
    const size_t drafts = DraftCount(), kept = KeptPageCount();
    const std::string expected = Pdf(Build(false, "plain", 12), "plain.pdf");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(DraftCount(), drafts);

    std::vector<std::string> names = Build(true, "drawn", 12);
    EXPECT_EQ(DraftCount(), drafts + 1);
    EXPECT_EQ(Pdf(names, "drawn.pdf"), expected);
    EXPECT_EQ(DraftCount(), drafts);
    EXPECT_EQ(KeptPageCount(), kept);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front().second;
    EXPECT_NE(Shell("pdftotext " + m_dir + "/drawn.pdf - | grep -c Konsultation"), "0\n");

    // Written over an existing file: refused as without a draft, and the draft is gone.
    names = Build(true, "again", 12);
    EXPECT_EQ(Pdf(names, "drawn.pdf"), "");
    EXPECT_NE(m_errors.back().second.find("besteht bereits"), std::string::npos) << m_errors.back().second;
    EXPECT_EQ(DraftCount(), drafts);
    EXPECT_EQ(KeptPageCount(), kept);
}

TEST_F(PdfDraftThreads, ADraftGoesWithItsPagesOnEveryRoad) {
    const size_t drafts = DraftCount(), kept = KeptPageCount();
    const std::string expected = Pdf(Build(false, "plain", 6), "plain.pdf");
    std::vector<std::string> reversed = Build(false, "plainReversed", 6);
    std::reverse(reversed.begin(), reversed.end());
    const std::string expectedReversed = Pdf(reversed, "plainReversed.pdf");
    ASSERT_FALSE(expectedReversed.empty());

    // Dropped with its pages; with one page kept again under its name.
    std::vector<std::string> names = Build(true, "dropped", 6);
    EXPECT_EQ(DraftCount(), drafts + 1);
    DropKeptPages({names[2]});
    EXPECT_EQ(DraftCount(), drafts);
    DropKeptPages(names);
    DropKeptPages(Build(false, "unused", 6));
    names = Build(true, "replaced", 6);
    m_engine.BeginDocument();
    m_engine.TextAt(100, 100, "neu");
    m_engine.EndDocument();
    ASSERT_TRUE(m_engine.KeepPage(names[2], 1));
    EXPECT_EQ(DraftCount(), drafts);
    DropKeptPages(names);

    // A name given twice is refused as a count that does not fit, while the draft still draws the
    // pages; the pages are then neither kept nor freed under it.
    for (int road = 0; road < 4; ++road) {
        m_engine.SetDraftPdf(true);
        m_engine.BeginDocument();
        for (int page = 0; page < 3; ++page) {
            if (page > 0) m_engine.NewPage();
            for (int row = 0; row < 60; ++row) m_engine.TextAt(500, 500 + row * 200, "Zeile " + std::to_string(row));
        }
        m_engine.EndDocument();
        const size_t errors = m_errors.size();
        const std::string a = m_dir + "/twiceA.page", b = m_dir + "/twiceB.page";
        EXPECT_FALSE(m_engine.KeepPages(road % 2 ? std::vector<std::string>{b, a, a} : std::vector<std::string>{a, b, a}));
        ASSERT_EQ(m_errors.size(), errors + 1);
        EXPECT_NE(m_errors.back().second.find("zweimal"), std::string::npos) << m_errors.back().second;
        m_errors.resize(errors);
        EXPECT_EQ(KeptPageCount(), kept);
        EXPECT_EQ(DraftCount(), drafts);
        m_engine.ClearOutput();
    }

    // The draft shares the ops it draws: a page let go of at once, while the draft's thread draws
    // it, is drawn whole (the sanitizer builds see a page read after it went); a page after the
    // draft was completed is refused, not drawn by a second thread.
    {
        auto draft = std::make_unique<PdfDraft>(m_engine.PageWidth(), m_engine.PageHeight());
        m_engine.SetDraftPdf(false);
        m_engine.BeginDocument();
        for (int row = 0; row < 60; ++row) m_engine.TextAt(500, 500 + row * 200, "Geteilt " + std::to_string(row));
        m_engine.EndDocument();
        const std::string name = m_dir + "/shared.page";
        ASSERT_TRUE(m_engine.KeepPages({name}));
        Page page;
        int32_t width = 0, height = 0;
        ASSERT_TRUE(TakeKeptPage(name, &page, &width, &height));
        ASSERT_TRUE(draft->Add(page));
        RecyclePage(&page);
        ASSERT_TRUE(draft->Complete());
        EXPECT_FALSE(draft->Add(page));
        std::string error;
        ASSERT_TRUE(draft->Write(m_dir + "/shared.pdf", DocumentInfo{}, OutputKind::NewDocument, &error)) << error;
        EXPECT_EQ(Shell("pdftotext " + m_dir + "/shared.pdf - | grep -c Geteilt"), "60\n");
    }

    // Documents begun anew, abandoned or reset while their pages are drawn.
    for (int road = 0; road < 3; ++road) {
        m_engine.SetDraftPdf(true);
        m_engine.BeginDocument();
        for (int page = 0; page < 40; ++page) {
            m_engine.NewPage();
            for (int row = 0; row < 40; ++row) m_engine.TextAt(500, 500 + row * 300, "Zeile " + std::to_string(row));
        }
        if (road == 0) m_engine.BeginDocument();
        if (road == 1) m_engine.AbandonDocument();
        if (road == 2) m_engine.ResetViewer();
    }
    EXPECT_EQ(m_engine.OpenScript(Form("<section/>")), 1);

    // Not the draft's pages: written in another order, or the page size changed before they were
    // kept; WritePdf draws them itself.
    names = Build(true, "reversed", 6);
    EXPECT_EQ(DraftCount(), drafts + 1);
    std::reverse(names.begin(), names.end());
    EXPECT_EQ(Pdf(names, "reversed.pdf"), expectedReversed);
    EXPECT_EQ(DraftCount(), drafts);
    const int32_t height = m_engine.PageHeight();
    names = Build(true, "resized", 6, height - 1000);
    EXPECT_EQ(DraftCount(), drafts);
    m_engine.SetPageHeight(height);
    EXPECT_FALSE(Pdf(names, "resized.pdf").empty());
    EXPECT_NE(Shell("pdfinfo " + m_dir + "/resized.pdf").find("Pages:           6"), std::string::npos);
    // The same pages as the plain ones, written from the draft.
    EXPECT_EQ(Pdf(Build(true, "plain", 6), "last.pdf"), expected);
    EXPECT_EQ(KeptPageCount(), kept);
    EXPECT_EQ(DraftCount(), drafts);
    EXPECT_TRUE(m_errors.empty()) << m_errors.front().second;
}

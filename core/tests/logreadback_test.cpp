// The session log read back: every text a caller hands over, logged by each of the log's
// writers (a setter's call entry, a replay line written as wide text, a comment), reads back
// from the file as the caller's own text, whatever tabs, codes, backslashes or "U+" it holds.
#include "coretest.h"
#include "requesttest.h"

#include <rechnova/Rechnova450_typeinfo.h>
#include <rechnova/replayline.h>

#include <ctime>
#include <string>

namespace {

using rechnova::test::LogTextReadBack;
using rechnova::test::ReadFileText;

class LogReadBackTest : public rechnova::test::RequestTest {
protected:
    // The text of the last comment the log holds that starts with `mark`, up to its "] -->".
    std::string LastComment(const std::string& mark) const {
        const std::string log = ReadFileText(SessionLogFile());
        const size_t at = log.rfind(mark);
        if (at == std::string::npos) return "<none>";
        const size_t start = at + mark.size();
        const size_t end = log.find("] -->", start);
        return end == std::string::npos ? "<open>" : log.substr(start, end - start);
    }
};

TEST_F(LogReadBackTest, EveryWriterOfTheSessionLogReadsBackToTheCallersText) {
    const std::wstring texts[] = {
        L"Kreuz\tschmerz",          // a tab inside a field
        L"\t\tvorne und hinten\t",  // tabs at its ends
        L"\u05E21",                 // a code followed by a digit
        L"Dosis \u22645 mg",        // a code followed by hex digits
        L"A\uE002brechnung",        // a code followed by a letter that is a hex digit
        L"U+05E2 wie getippt",      // the caller's own "U+"
        L"U+{05E2} und U+{",        // the caller's own code form
        L"UU+U+{0055}+{",           // and the writer's escape of it
        L"C:\\x09\\tmp\\",          // the caller's own escapes and a trailing backslash
        L"Zeile\r\nzwei\u2028drei",  // line ends
        L"x\U0001F600\u0081\u009D",  // beyond the BMP, C1 controls
        L"&lt;\"'<>&",              // what the XML form escapes
        L"\x01\x1B[0m\x7F\v\f",      // C0 controls and DEL
        L"Ende U+",                  // a "U+" at the end
        L"U+{05E2",                  // the code form without its end mark
        L"a\xD800z\xDFFF",           // lone surrogates, as a UTF-16 caller may hand them
        L"\uFFFE\uFFFF\U0010FFFF",    // noncharacters
        L"\\x0a\\\\",              // an escape's own text, backslashes doubled
    };
    const rechnova::typeinfo::Interface* itf =
        rechnova::typeinfo::FindInterface(rechnova::typeinfo::RECHNOVA450Lib::library, "IGeneralInvoiceRequest");
    ASSERT_NE(itf, nullptr);
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(rechnova::test::U(text));
        // A setter's call entry, as its typed replay line writes it.
        rechnova::test::Bstr code(L"M54.5"), given(text);
        VARIANT_BOOL ok = VARIANT_FALSE;
        req_->AddDiagnosis(enDiagnosisICD, code.get(), given.get(), &ok);
        auto entries = EntriesOf("AddDiagnosis");
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back()["argn"], "3");
        EXPECT_EQ(LogTextReadBack(entries.back()["argv3"]), text);

        // The same call written as a wide replay line.
        const std::wstring wide = rechnova::FormatReplayLine(
            *itf, L"AddDiagnosis", 0,
            {rechnova::ReplayValue::Long(1), rechnova::ReplayValue::Text(L"wide"),
             rechnova::ReplayValue::Text(text.c_str())});
        req_->m_pCommon->LogMethodCall(wide, time(nullptr), 0, req_);
        entries = EntriesOf("AddDiagnosis");
        EXPECT_EQ(entries.back()["argv2"], "wide");
        EXPECT_EQ(entries.back()["argn"], "3");
        EXPECT_EQ(LogTextReadBack(entries.back()["argv3"]), text);

        // A comment.
        req_->m_pCommon->Trace(L"read back [" + text + L"]");
        EXPECT_EQ(LogTextReadBack(LastComment("read back [")), text);
    }
}

// The lines of an address copy (written in printf's form) read back the same way.
TEST_F(LogReadBackTest, TheAddressCopysLinesReadBackToTheCallersText) {
    const std::wstring texts[] = {L"Kreuz\tschmerz", L"C:\\x09\\tmp\\", L"U+{05E2} M\u00FCller", L"Bei\nspiel"};
    for (const std::wstring& text : texts) {
        SCOPED_TRACE(rechnova::test::U(text));
        rechnova::test::ComPtr<IAddress> address = NewAddress();
        rechnova::test::Bstr family(text), given(L"Anna"), none(nullptr);
        VARIANT_BOOL ok = VARIANT_FALSE;
        address->SetPerson(family.get(), given.get(), none.get(), none.get(), none.get(), &ok);
        req_->SetGuarantor(address.get(), &ok);
        rechnova::test::LogEntry copy;
        for (auto& e : SessionLogEntries())
            if (e["interface"] == "IAddress_Guarantor" && e["methode"] == "SetPerson") copy = e;
        EXPECT_EQ(LogTextReadBack(copy["argv1"]), text);
        EXPECT_EQ(copy["argv2"], "Anna");
    }
}

// A setter that stores another text than the one given (a near form, a base letter) keeps the
// caller's text in one comment of the session log: method and argument, the text given with its
// code points, the text stored. A text stored as given (composing alone included) writes none.
TEST_F(LogReadBackTest, AStoredFormOtherThanTheGivenTextIsNotedWithTheCallersText) {
    const struct {
        std::wstring given;
        std::wstring stored;  // empty: stored as given
        std::wstring codes;
    } rows[] = {
        {L"Ade\u0301ba\u0301yo\u0323\u0300", L"Ad\u00E9b\u00E1y\u00F2",
         L"U+0041 U+0064 U+0065 U+0301 U+0062 U+0061 U+0301 U+0079 U+006F U+0323 U+0300"},
        {L"Sp\u0131n\u0308al", L"Spinal", L"U+0053 U+0070 U+0131 U+006E U+0308 U+0061 U+006C"},
        {L"Nguy\u1EC5n V\u0103n \u0110\u1EE9c", L"Nguy\u00EAn Van D\u00FAc",
         L"U+004E U+0067 U+0075 U+0079 U+1EC5 U+006E U+0020 U+0056 U+0103 U+006E U+0020 U+0110 U+1EE9 U+0063"},
        {L"M\u00FCller", L"", L""},
        {L"Mu\u0308ller", L"", L""},
    };
    const std::string mark = "SetPerson(bstrFamilyname): the text given is stored as another: ";
    for (const auto& row : rows) {
        SCOPED_TRACE(rechnova::test::U(row.given));
        const size_t before = ReadFileText(SessionLogFile()).size();
        rechnova::test::ComPtr<IAddress> address = NewAddress();
        rechnova::test::Bstr family(row.given), given(L"Anna"), none(nullptr);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(address->SetPerson(family.get(), given.get(), none.get(), none.get(), none.get(), &ok), S_OK);
        const std::string added = ReadFileText(SessionLogFile()).substr(before);
        const size_t at = added.find(mark);
        if (row.stored.empty()) {
            EXPECT_EQ(at, std::string::npos) << added;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << added;
        EXPECT_EQ(added.find(mark, at + 1), std::string::npos) << added;  // one comment
        const std::string line = added.substr(at + mark.size(), added.find(" -->", at) - at - mark.size());
        EXPECT_NE(LogTextReadBack(line).find(L"given \"" + row.given + L"\" (" + row.codes + L"), stored \"" +
                                             row.stored + L"\""),
                  std::wstring::npos)
            << line;
    }
}

}  // namespace

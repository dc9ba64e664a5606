// Helpers for the core's tests.
//
// CoreTest is a fixture that gives every test its own temporary environment
// (rechnova/test/fixture.h: data folder, registry, working folder, temporary
// and special folders). Client tests register the built
// core with regsvr (RegisterCore) and create managers by ProgID
// (CreateManager), through the public headers only:
//
//   class MyTest : public rechnova::test::CoreTest {};
//   TEST_F(MyTest, Something) {
//       ASSERT_TRUE(RegisterCore());
//       rechnova::test::ComPtr<IRechnova> manager = CreateManager();
//       ASSERT_TRUE(manager);
//       rechnova::test::ComPtr<IGeneralInvoiceRequest> request = GetRequest(manager.get());
//       ...
//       auto entries = SessionLogEntries();   // replay lines as attribute maps
//   }
//
// Unit tests that link the static core use the same fixture for the folders.
#pragma once

#include <rechnova/Rechnova450.h>
#include <rechnova/com.h>
#include <rechnova/comutil.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>
#include <rechnova/test/comptr.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/fixture.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace rechnova::test {

// A wide text as UTF-8 and back, for the tests' comparisons and file names.
inline std::string U(const std::wstring& s) { return rechnova::sys::ToUtf8(s); }
inline std::wstring W(const std::string& s) { return rechnova::sys::FromUtf8(s); }

// One entry of the session log: its attributes (status, interface, methode,
// argv1..., argn, taskID, addrID, ...) with the XML escapes undone.
using LogEntry = std::map<std::string, std::string>;

inline std::string XmlUnescape(const std::string& text) {
    static const std::pair<const char*, char> kEscapes[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool done = false;
        if (text[i] == '&') {
            for (const auto& [escape, c] : kEscapes) {
                if (text.compare(i, std::char_traits<char>::length(escape), escape) == 0) {
                    out += c;
                    i += std::char_traits<char>::length(escape);
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += text[i++];
    }
    return out;
}

// The entry elements of a session log text, in file order.
inline std::vector<LogEntry> ParseLogEntries(const std::string& text) {
    std::vector<LogEntry> entries;
    const std::string open = "<kavrinLog:entry";
    for (size_t pos = text.find(open); pos != std::string::npos; pos = text.find(open, pos + 1)) {
        size_t end = text.find("/>", pos);
        if (end == std::string::npos) break;
        LogEntry entry;
        size_t i = pos + open.size();
        while (i < end) {
            size_t eq = text.find("=\"", i);
            if (eq == std::string::npos || eq >= end) break;
            size_t nameStart = text.find_last_of(' ', eq);
            std::string name = text.substr(nameStart + 1, eq - nameStart - 1);
            size_t close = text.find('"', eq + 2);
            if (close == std::string::npos || close > end) break;
            entry[name] = XmlUnescape(text.substr(eq + 2, close - eq - 2));
            i = close + 1;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// A text of the session log read back to the caller's: the Windows-1252 bytes as their
// characters, "\\" as a backslash, "\xNN" as the byte's character and "U+{05E2}" as the
// character of that code (the XML escapes of an entry already undone).
inline std::wstring LogTextReadBack(const std::string& logged) {
    std::wstring out;
    for (size_t i = 0; i < logged.size();) {
        if (logged.compare(i, 2, "\\\\") == 0) {
            out += L'\\';
            i += 2;
        } else if (logged.compare(i, 2, "\\x") == 0 && i + 4 <= logged.size()) {
            out += static_cast<wchar_t>(std::stoul(logged.substr(i + 2, 2), nullptr, 16));
            i += 4;
        } else if (logged.compare(i, 3, "U+{") == 0 && logged.find('}', i) != std::string::npos) {
            const size_t close = logged.find('}', i);
            out += static_cast<wchar_t>(std::stoul(logged.substr(i + 3, close - i - 3), nullptr, 16));
            i = close + 1;
        } else {
            out += rechnova::WideFromCp1252(logged.substr(i++, 1));
        }
    }
    return out;
}

// The text of a session log's box line, the last in `log` (the print's comment naming the characters
// it draws as boxes, each with its place), from its "character" to the comment's end, read back to
// the caller's text; empty when the log has none. With `logged`, the line as the log writes it.
// Every road's box line is judged by it.
inline std::wstring BoxLineReadBack(const std::string& log, std::string* logged = nullptr) {
    const size_t at = log.rfind(" no font and ");
    if (at == std::string::npos) return L"";
    const size_t from = log.rfind(" character", at) + 1, end = log.find(" -->", at);
    if (end == std::string::npos) return L"";
    const std::string line = log.substr(from, end - from);
    if (logged) *logged = line;
    return LogTextReadBack(line);
}

// The box line a print writes (read back) for its boxed characters, each with the text it stands
// in, in the order of the page: one code names its place alone, several name each code's.
inline std::wstring BoxLineOf(const std::vector<std::pair<char32_t, std::wstring>>& placed) {
    std::vector<char32_t> codes;
    for (const auto& [code, place] : placed)
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    const auto codeOf = [](char32_t code) {
        char text[16];
        std::snprintf(text, sizeof text, "U+%04X", unsigned(code));
        return rechnova::sys::FromUtf8(text);
    };
    const bool one = codes.size() == 1;
    std::wstring line = one ? L"character " : L"characters ";
    for (size_t i = 0; i < codes.size(); ++i) line += (i ? L", " : L"") + codeOf(codes[i]);
    line += one ? L" has no font and is drawn as a box: " : L" have no font and are drawn as boxes: ";
    for (size_t i = 0; i < placed.size(); ++i)
        line += (i ? L"; " : L"") + (one ? L"" : codeOf(placed[i].first) + L" in ") + L"\"" + placed[i].second + L"\"";
    return line;
}

// A text as XML character references (ASCII letters and digits as they are), so that a loaded
// file carries every character as given, a tab or line break in an attribute too.
inline std::string CharacterReferences(const std::wstring& text) {
    std::string xml;
    for (const wchar_t c : text) {
        char ref[16];
        std::snprintf(ref, sizeof ref, "&#x%X;", unsigned(c));
        xml += (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ? std::string(1, char(c))
                                                                                               : std::string(ref);
    }
    return xml;
}

// The texts every road carries to its session log and back: a letter the log's code page lacks
// before a digit (its code must end before the digit), a sign it lacks before one, a code typed by
// the caller with and without braces, a tab and backslashes. Each is the sender argument of a Print
// and stands in the remark of the loaded invoice it prints, beside a private-use and a plane-15
// character that the page draws as boxes.
struct LogRoadText {
    const char* name;
    std::wstring text;
};
inline const std::vector<LogRoadText>& LogRoadTexts() {
    static const std::vector<LogRoadText> rows = {
        {"a Hebrew letter before a digit", L"\u05E21"},
        {"a sign before a digit", L"\u22645"},
        {"a typed U+{05E2}", L"U+{05E2}"},
        {"a typed U+05E2", L"U+05E2"},
        {"a tab", L"Kreuz\tschmerz"},
        {"backslashes", L"C:\\x09\\tmp\\"},
    };
    return rows;
}
inline std::wstring BoxedRemark(const std::wstring& text) { return text + L" \uE000 \U000F0000"; }

// The payable sample invoice (4.50) of the folder `samples` with `remark` on its first service, as a
// file's text.
inline std::string InvoiceWithRemark(const std::string& samples, const std::wstring& remark) {
    std::string xml = PayableQrText(ReadFileText(samples + "/elexis_450_tg_mvg_qr.xml"));
    const std::string service = "<invoice:service ";
    const size_t at = xml.find(service);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) xml.insert(at + service.size(), "remark=\"" + CharacterReferences(remark) + "\" ");
    return xml;
}

// Judges a session log after a Print of the row's text (the sender argument) and its boxed remark:
// the box line names both codes with the remark as their place, and the Print's entry gives the
// sender back, each read back to the caller's text, nothing written as "?" (a comment keeps a tab
// as it is; a call entry writes it "\x09", so that its fields stay apart). Without `boxLine` the
// log's box line is not judged (a log of call entries only).
inline void ExpectPrintReadsBack(const std::string& log, const std::wstring& text, bool boxLine = true) {
    if (boxLine) {
        std::string logged;
        const std::wstring remark = BoxedRemark(text);
        EXPECT_EQ(BoxLineReadBack(log, &logged), BoxLineOf({{0xE000, remark}, {0xF0000, remark}})) << logged;
        EXPECT_EQ(logged.find('?'), std::string::npos) << logged;
    }
    LogEntry print;
    for (const LogEntry& e : ParseLogEntries(log))
        if (e.count("methode") && e.at("methode") == "Print") print = e;
    ASSERT_TRUE(print.count("argv6")) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_EQ(print["argn"], "8");
    EXPECT_EQ(LogTextReadBack(print["argv6"]), text) << print["argv6"];
    EXPECT_EQ(print["argv6"].find('?'), std::string::npos) << print["argv6"];
}

// The archive folders every road sets for the session log and reads back in a later session (in
// process, out of process and over REST: each road's own test takes the same rows). Each folder
// is `leaf` beneath the test's own folder and need not exist; `written` is the leaf as the log's
// head holds it in Windows-1252: an apostrophe, the second of two dashes and a backslash as
// escapes, a character the code page lacks and a typed "U+{" as codes, a tab as it is.
struct LogArchiveFolder {
    const char* name;
    std::wstring leaf;
    std::string written;
};
inline const std::vector<LogArchiveFolder>& LogArchiveFolders() {
    static const std::vector<LogArchiveFolder> rows = {
        {"an apostrophe", L"O'Brien", "O\\x27Brien"},
        {"two dashes", L"a--b", "a-\\x2db"},
        {"a comment's end", L"x -->y", "x -\\x2d>y"},
        {"a Hebrew letter before a digit", L"\u05E21", "U+{05E2}1"},
        {"an emoji", L"\U0001F600", "U+{1F600}"},
        {"a backslash", L"a\\b", "a\\\\b"},
        {"a typed U+{05E2}", L"U+{05E2}", "U+{0055}+{05E2}"},
        {"a euro sign and an umlaut", L"\u20AC\u00E4", "\x80\xE4"},
        {"a tab", L"a\tb", "a\tb"},
    };
    return rows;
}

// The row's folder beneath `root` (the test's folder, UTF-8) as a client passes it.
inline std::wstring ArchiveFolderOf(const std::string& root, const LogArchiveFolder& row) {
    return rechnova::sys::FromUtf8(root) + L"/" + row.leaf;
}

// What a manager's GetLogSettings answered: level, size, archiving, archive folder and status.
struct LogSettingsView {
    LONG level = -1, maxSizeKB = -1;
    YesNoType doArchive = enYes;
    std::wstring archiveDir;
    VARIANT_BOOL status = VARIANT_FALSE;
    bool operator==(const LogSettingsView&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogSettingsView& v) {
    return out << "level " << v.level << ", " << v.maxSizeKB << " KB, archive " << v.doArchive << ", folder '"
               << rechnova::sys::ToUtf8(v.archiveDir) << "', status " << v.status;
}

// The settings a manager answers; S_OK expected.
inline LogSettingsView LogSettingsOf(IRechnova* manager) {
    LogSettingsView v;
    Bstr folder;
    EXPECT_EQ(manager->GetLogSettings(&v.level, &v.maxSizeKB, &v.doArchive, folder.put(), &v.status), S_OK);
    v.archiveDir = folder.str();
    return v;
}

// Judges the head of a session log after the row's folder beneath `root` was set: its settings
// comment, up to the first "-->", ends with the folder in its written form as the last value.
inline void ExpectHeadHoldsArchiveFolder(const std::string& log, const std::string& root, const LogArchiveFolder& row) {
    // The test's folder is written as it stands only when it holds nothing that the head escapes.
    ASSERT_EQ(root.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-"),
              std::string::npos) << root;
    ASSERT_EQ(root.find("--"), std::string::npos) << root;
    const size_t from = log.find("<!-- logLevel='");
    ASSERT_NE(from, std::string::npos) << log.substr(0, 400);
    const size_t end = log.find("-->", from);
    ASSERT_NE(end, std::string::npos) << log.substr(0, 400);
    const std::string comment = log.substr(from, end + 3 - from);
    const std::string tail = " archiveDir='" + root + "/" + row.written + "' -->";
    EXPECT_TRUE(comment.size() >= tail.size() && comment.compare(comment.size() - tail.size(), tail.size(), tail) == 0)
        << comment;
}

// What an address object shows: its type, the two name lines of the person
// (family, given) or company (name, department), and the postal lines.
struct AddressView {
    AddressType type = enAddressUndefined;
    std::wstring name1, name2, street, zip, city, country;
    bool operator==(const AddressView&) const = default;
};

// The view of an address object; an empty view for null.
inline AddressView View(IAddress* address) {
    AddressView v;
    if (!address) return v;
    VARIANT_BOOL ok;
    EXPECT_EQ(S_OK, address->get_Type(&v.type));
    Bstr a, b, c, d, e, f;
    if (v.type == enAddressPerson) {
        EXPECT_EQ(S_OK, address->GetPerson(a.put(), b.put(), c.put(), d.put(), e.put(), &ok));
    } else if (v.type == enAddressCompany) {
        EXPECT_EQ(S_OK, address->GetCompany(a.put(), b.put(), c.put(), &ok));
    }
    v.name1 = a.str();
    v.name2 = b.str();
    address->GetPostal(a.put(), b.put(), c.put(), d.put(), e.put(), f.put(), &ok);
    v.street = a.str();
    v.zip = c.str();
    v.city = d.str();
    v.country = f.str();
    return v;
}

// What the result object's GetRequest and GetProcessing show.
struct ResultHeadView {
    LanguageType language = enGerman;
    RoleType role = enRolePhysician;
    PlaceType place = enPlacePractice;
    std::wstring title;
    YesNoType storno = enNo, copy = enNo;
    std::wstring remark;
    YesNoType printAtIntermediate = enNo, printGuarantorCopy = enNo;
    std::wstring trustCenter;
    bool operator==(const ResultHeadView&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ResultHeadView& v) {
    return out << "language " << v.language << ", role " << v.role << ", place " << v.place << ", title '"
               << rechnova::sys::ToUtf8(v.title) << "', storno " << v.storno << ", copy " << v.copy << ", remark '"
               << rechnova::sys::ToUtf8(v.remark) << "', at intermediate " << v.printAtIntermediate
               << ", guarantor copy " << v.printGuarantorCopy << ", trust center '"
               << rechnova::sys::ToUtf8(v.trustCenter) << "'";
}

// The head of a result: both getters answer S_OK, GetRequest with status true.
inline ResultHeadView HeadOf(IGeneralInvoiceResult* result) {
    ResultHeadView v;
    VARIANT_BOOL s = VARIANT_FALSE;
    Bstr title, remark, token;
    EXPECT_EQ(S_OK, result->GetRequest(&v.language, &v.role, &v.place, title.put(), &v.storno, &v.copy, remark.put(),
                                       &s));
    EXPECT_EQ(s, VARIANT_TRUE);
    EXPECT_EQ(S_OK, result->GetProcessing(&v.printAtIntermediate, &v.printGuarantorCopy, token.put(), &s));
    v.title = title.str();
    v.remark = remark.str();
    v.trustCenter = token.str();
    return v;
}

// What the manager's GetXML answered: result code, status, the file name
// (and whether it came back null), the validation error, the timestamp, the
// schema, the manager's abort text and whether a result object came back.
struct GetXmlAnswer {
    HRESULT hr = E_FAIL;
    VARIANT_BOOL status = 7;
    std::wstring file;
    bool fileNull = true;
    LONG validation = -1;
    LONG timestamp = -1;
    std::wstring schema;
    std::wstring abort;
    bool gotResult = false;
};

// GetXML of the manager with the generation attributes; `timestampIn` is the
// timestamp handed in.
inline GetXmlAnswer GetXmlOf(IRechnova* manager, LONG attributes, LONG timestampIn = 123) {
    GetXmlAnswer a;
    Bstr file, schema;
    a.timestamp = timestampIn;
    ComPtr<IGeneralInvoiceResult> result;
    a.hr = manager->GetXML(attributes, file.put(), &a.validation, &a.timestamp, schema.put(), result.put(), &a.status);
    a.fileNull = file.null();
    a.file = file.str();
    a.schema = schema.str();
    a.gotResult = static_cast<bool>(result);
    Bstr abort;
    VARIANT_BOOL ignored = VARIANT_FALSE;
    EXPECT_EQ(manager->GetAbortInfo(abort.put(), &ignored), S_OK);
    EXPECT_EQ(ignored, VARIANT_TRUE);
    a.abort = abort.str();
    return a;
}

// Registers a library of the build (its file name, "libReportView.so") in the test's registry;
// false (and a failure) when regsvr refused it.
inline bool RegisterComponent(const std::string& library) {
    ShellOutcome outcome =
        Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(std::string(RECHNOVA_LIB_DIR "/") + library));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    return outcome.status == 0;
}

// Registers the build's report renderer in the test's registry.
inline bool RegisterRenderer() { return RegisterComponent("libReportView.so"); }

class CoreTest : public EnvironmentTest {
protected:
    // The built core registered into this test's registry with regsvr.
    static std::string CoreLibrary() { return RECHNOVA_LIB_DIR "/libRechnova450.so"; }
    bool RegisterCore() {
        ShellOutcome outcome = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(CoreLibrary()));
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        return outcome.status == 0;
    }

    // A manager made by its ProgID, as clients do: IUnknown, OleRun, IRechnova.
    ComPtr<IRechnova> CreateManager() {
        CLSID clsid{};
        HRESULT hr = CLSIDFromProgID(L"Rechnova450.Rechnova", &clsid);
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr)) return {};
        ComPtr<IUnknown> unknown;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                              IID_IUnknown, unknown.put_void());
        EXPECT_EQ(hr, S_OK);
        if (FAILED(hr)) return {};
        EXPECT_EQ(OleRun(unknown.get()), S_OK);
        ComPtr<IRechnova> manager = unknown.As<IRechnova>(IID_IRechnova);
        EXPECT_TRUE(manager);
        return manager;
    }

    // The manager's request (property GeneralInvoiceRequest).
    static ComPtr<IGeneralInvoiceRequest> GetRequest(IRechnova* manager) {
        ComPtr<IGeneralInvoiceRequest> request;
        EXPECT_EQ(manager->get_GeneralInvoiceRequest(request.put()), S_OK);
        return request;
    }

    // The abort text of an object (any interface with GetAbortInfo).
    template <class I>
    static std::wstring AbortText(I* object) {
        Bstr text;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(object->GetAbortInfo(text.put(), &status), S_OK);
        EXPECT_EQ(status, VARIANT_TRUE);
        return text.str();
    }

    // The replay entries of the session log (comment lines left out).
    std::vector<LogEntry> SessionLogEntries() const { return ParseLogEntries(ReadFileText(SessionLogFile())); }
};

// The text (UTF-8) in code units of `width` bytes, little or big endian: UTF-16 (2) or UTF-32 (4),
// without a byte-order mark (every character of the tests' files is below U+10000).
inline std::string InCodeUnits(const std::string& utf8, size_t width, bool little) {
    std::string out;
    for (const wchar_t c : rechnova::sys::FromUtf8(utf8)) {
        std::string unit(width, '\0');
        for (size_t k = 0; k < width; ++k)
            unit[little ? k : width - 1 - k] = static_cast<char>((static_cast<uint32_t>(c) >> (8 * k)) & 0xFF);
        out += unit;
    }
    return out;
}

// A file that every road loads and writes (in process, out of process, over REST and in
// RechnovaTest; each road's own test takes the same rows): the same bytes give the same code and
// text on each.
struct LoadRoadFile {
    std::string name;
    std::string bytes;
    bool asTwin = false;      // loads, and GetXML writes what it writes for the payable sample in UTF-8
    long refusal = 0;         // LoadXML's code when the file is refused (0: it loads)
    std::string text;         // refused: a part of the abort text; loaded: a part of the session log's lines
    std::string writtenPath;  // loaded: an XPath whose string value in the written file is one of `written`
    std::vector<std::string> written;
};

// The payable sample invoice (4.50) of the folder `samples`, UTF-8: the twin of the rows.
inline std::string LoadRoadTwin(const std::string& samples) {
    return PayableQrText(ReadFileText(samples + "/elexis_450_tg_mvg_qr.xml"));
}

// The rows, made from the payable sample: a UTF-16 file (little endian) and a UTF-32 one, a storno
// follow-up flag stated false, a demand whose insurer's id is not written, a sub-cent prepaid amount,
// a UTF-16 mark against a declaration of the other byte order.
inline std::vector<LoadRoadFile> LoadRoadFiles(const std::string& samples) {
    const std::string twin = LoadRoadTwin(samples);
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = twin;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    std::vector<LoadRoadFile> rows(6);
    rows[0].name = "UTF-16 (little endian) with its mark";
    rows[0].bytes = "\xFF\xFE" + InCodeUnits(replaced(" encoding=\"UTF-8\"", " encoding=\"UTF-16\""), 2, true);
    rows[0].asTwin = true;
    rows[1].name = "UTF-32 (little endian) with its mark";
    rows[1].bytes = std::string("\xFF\xFE\0\0", 4) + InCodeUnits(replaced(" encoding=\"UTF-8\"", " encoding=\"UTF-32\""), 4, true);
    rows[1].refusal = 113 + 513;
    rows[1].text = "Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-32 (FF FE 00 00), einer Codierung, in der "
                   "Rechnungsdateien nicht gelesen werden; speichern Sie die Datei als UTF-8.";
    rows[2].name = "the storno follow-up flag stated false";
    rows[2].bytes = replaced("<invoice:payload>", "<invoice:payload if_storno_followup_invoice_probable=\"false\">");
    rows[2].writtenPath = "//*[local-name()='payload']/@if_storno_followup_invoice_probable";
    rows[2].written = {"0", "false"};
    rows[3].name = "a demand with the insurer's id";
    rows[3].bytes = replaced("</invoice:transport>",
                             "</invoice:transport><invoice:demand tc_demand_id=\"12\" tc_token=\"T-1\" "
                             "insurance_demand_date=\"2022-01-10T00:00:00\" insurance_demand_id=\"D-4711\"/>");
    rows[3].text = "demand of the loaded file: insurance_demand_id D-4711 stated, not written (";
    rows[4].name = "a prepaid amount with a part of a cent";
    rows[4].bytes = replaced(" amount_prepaid=\"0.0\"", " amount_prepaid=\"10.005\"");
    rows[4].text = "balance of the loaded file: amount_prepaid 10.005 stated, 10.01 computed";
    rows[4].writtenPath = "(//*[local-name()='balance'])[1]/@amount_prepaid";
    rows[4].written = {"10.01"};
    rows[5].name = "UTF-16 (little endian) with its mark, declared big endian";
    rows[5].bytes = "\xFF\xFE" + InCodeUnits(replaced(" encoding=\"UTF-8\"", " encoding=\"UTF-16BE\""), 2, true);
    rows[5].refusal = 113 + 513;
    rows[5].text = "Die Datei beginnt mit der Byte-Reihenfolge-Marke von UTF-16 (FF FE), die ihre Codierung bestimmt, aber "
                   "ihre Deklaration <?xml version=\"1.0\" encoding=\"UTF-16BE\"";
    return rows;
}

// What a road answered for a row: LoadXML's code (0 when loaded) and abort text, the lines the
// session log gained (or the whole log), and the text of the file GetXML wrote after the load.
struct LoadRoadAnswer {
    long code = 0;
    bool codeShown = true;  // false: the road shows the abort text alone (RechnovaTest's message box)
    std::string abort;
    std::string log;
    std::string writtenFile;
};

// Judges a road's answer for the row; `twinWritten` is the text that GetXML wrote on the same road
// after loading the twin.
inline void ExpectLoadRoadAnswer(const LoadRoadFile& row, const LoadRoadAnswer& answer, const std::string& twinWritten) {
    SCOPED_TRACE(row.name);
    if (answer.codeShown) {
        EXPECT_EQ(answer.code, row.refusal) << answer.abort;
    }
    if (row.refusal != 0) {
        EXPECT_NE(answer.abort.find(row.text), std::string::npos) << answer.abort << "\n" << row.text;
        return;
    }
    if (!row.text.empty()) {
        EXPECT_NE(answer.log.find(row.text), std::string::npos) << row.text << "\n" << answer.log;
    }
    ASSERT_FALSE(answer.writtenFile.empty());
    EXPECT_TRUE(SchemaPeer(answer.writtenFile, 450).valid);
    if (row.asTwin) {
        EXPECT_FALSE(twinWritten.empty());
        EXPECT_EQ(ReadFileText(answer.writtenFile), twinWritten);
    }
    if (!row.writtenPath.empty()) {
        const std::string carried = XPathString(answer.writtenFile, row.writtenPath);
        EXPECT_NE(std::find(row.written.begin(), row.written.end(), carried), row.written.end())
            << row.writtenPath << " = '" << carried << "'";
    }
}

// The text with every occurrence of `from` replaced by `to`.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace rechnova::test

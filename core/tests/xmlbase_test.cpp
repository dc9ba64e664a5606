// The XML DOM base: validating loads of the public sample invoices judged as
// xmllint judges them, the first failure's record and text, unsafe documents
// and schemas that must not reach files or the network, XPath with the
// caller's prefixes, white space, the schema lookup without case, the
// document building and serialising of the writers, and the date and duration
// conversions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rechnova/calvynexcep.h>
#include <rechnova/comutil.h>
#include <rechnova/sysutil.h>

#include "xml/xmlbase.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/shell.h>

// The sanitizer's count of the bytes allocated now (its runtime has it; GCC
// ships no header for it).
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define RECHNOVA_ALLOCATED_BYTES 1
#endif

namespace fs = std::filesystem;
using rechnova::xml::XmlBase;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

const char kInvoiceNs[] = "http://www.forum-datenaustausch.ch/invoice";

// The schemas as the build put them beside the core library.
std::string SchemaDir() { return RECHNOVA_LIB_DIR; }

// The public sample invoices: ../shared/samples beside the source tree.
fs::path SampleDir() { return fs::path(RECHNOVA_SAMPLE_DIR); }

std::string ReadAll(const fs::path& path) { return rechnova::test::ReadFileText(path.string()); }

void WriteAll(const fs::path& path, const std::string& text) { rechnova::test::WriteFileText(path.string(), text); }

using rechnova::test::ShellQuote;

// Runs a shell command; its standard output and error, and its exit status.
using CommandResult = rechnova::test::ShellOutcome;
using rechnova::test::Shell;

// xmllint, the peer: exit status 0 when valid.
CommandResult Xmllint(const fs::path& schema, const fs::path& file) {
    return Shell("xmllint --noout --nonet --schema " + ShellQuote(schema.string()) + " " + ShellQuote(file.string()));
}

// The first validity error that xmllint reports: its line and message.
bool FirstXmllintError(const std::string& output, int* line, std::string* message) {
    static const std::regex error(R"(:(\d+): element [^:]+: Schemas validity error : (.*))");
    std::istringstream lines(output);
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch m;
        if (std::regex_search(text, m, error)) {
            *line = std::stoi(m[1]);
            *message = m[2];
            return true;
        }
    }
    return false;
}

// A fresh folder removed with what it holds at the end of its scope.
class TempDir {
public:
    fs::path path() const { return m_folder.Path(); }

private:
    rechnova::test::TempFolder m_folder{"xmlbase_test"};
};

// A loopback listener that notes whether anyone connected: it accepts and
// closes at once, so that a client that does connect fails fast.
class Listener {
public:
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(m_fd, 8) == 0 && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            m_port = ntohs(address.sin_port);
            m_thread = std::thread([this] {
                while (!m_stop) {
                    pollfd p{m_fd, POLLIN, 0};
                    if (::poll(&p, 1, 20) > 0) {
                        const int client = ::accept(m_fd, nullptr, nullptr);
                        if (client >= 0) {
                            m_contacted = true;
                            ::close(client);
                        }
                    }
                }
            });
        }
    }
    ~Listener() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    int port() const { return m_port; }
    std::string url(const std::string& file) const { return "http://127.0.0.1:" + std::to_string(m_port) + "/" + file; }
    bool WasContacted() const { return m_contacted; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_contacted{false};
    std::thread m_thread;
};

// A small schema: root "r" in urn:t with "a" children and an enumerated attribute.
const char kSmallSchema[] = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:t" xmlns="urn:t" elementFormDefault="qualified">
  <xs:element name="r">
    <xs:complexType>
      <xs:sequence><xs:element name="a" type="xs:string" minOccurs="0" maxOccurs="unbounded"/></xs:sequence>
      <xs:attribute name="kind">
        <xs:simpleType><xs:restriction base="xs:string"><xs:enumeration value="one"/><xs:enumeration value="two"/></xs:restriction></xs:simpleType>
      </xs:attribute>
    </xs:complexType>
  </xs:element>
</xs:schema>
)";

// The character offset of line/column (both from 1) in a text.
long OffsetOf(const std::wstring& text, long line, long column) {
    long offset = 0;
    for (long l = 1; l < line; ++l) offset = static_cast<long>(text.find(L'\n', static_cast<size_t>(offset))) + 1;
    return offset + column - 1;
}

std::string SchemaVersionOf(const std::string& text) {
    static const std::regex location(R"(generalInvoiceRequest_(4[345]0)\.xsd)");
    std::smatch m;
    return std::regex_search(text, m, location) ? m[1].str() : std::string();
}

}  // namespace

// ======================================================================= samples

// The validation of a text as a stream leaves the record that a validating
// load of the same text leaves.
void ExpectStreamVerdictOfLoad(const std::string& schema, const std::string& ns, const std::string& text) {
    XmlBase loading;
    XmlBase streaming;
    ASSERT_EQ(loading.AddSchema(schema, ns), S_OK);
    ASSERT_EQ(streaming.AddSchema(schema, ns), S_OK);
    const bool loaded = loading.LoadXMLUtf8(text, "", true) != nullptr;
    EXPECT_EQ(streaming.ValidateUtf8(text), loaded);
    const XmlBase::ParseErrorRecord& a = loading.Record();
    const XmlBase::ParseErrorRecord& b = streaming.Record();
    EXPECT_EQ(a.loadResult, b.loadResult);
    EXPECT_EQ(a.parseErrorCode, b.parseErrorCode);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.line, b.line);
    EXPECT_EQ(a.linepos, b.linepos);
    EXPECT_EQ(a.filepos, b.filepos);
    EXPECT_EQ(a.srcText, b.srcText);
    EXPECT_EQ(a.parseErrorText, b.parseErrorText);
}

// Every public sample, loaded with validation against the schema of its version
// (named as the code names it, "GeneralInvoiceRequest_4x0.xsd"), is accepted
// exactly when xmllint accepts it; a refused one reports xmllint's first error
// with a position at the end of the start tag that was judged.
TEST(XmlBaseSamples, VerdictsAgreeWithXmllint) {
    ASSERT_TRUE(fs::is_directory(SampleDir())) << SampleDir();
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(SampleDir())) {
        if (entry.path().extension() != ".xml") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++seen;
        const std::string text = ReadAll(entry.path());
        const std::string version = SchemaVersionOf(text);
        ASSERT_FALSE(version.empty());
        const fs::path published = fs::path(SchemaDir()) / ("generalInvoiceRequest_" + version + ".xsd");
        ASSERT_TRUE(fs::exists(published)) << published;

        XmlBase xml;
        ASSERT_EQ(xml.AddSchema(SchemaDir() + "/GeneralInvoiceRequest_" + version + ".xsd", kInvoiceNs), S_OK);
        auto doc = xml.LoadXMLUtf8(text, std::string("xmlns:invoice='") + kInvoiceNs + "'", true);
        ExpectStreamVerdictOfLoad(SchemaDir() + "/GeneralInvoiceRequest_" + version + ".xsd", kInvoiceNs, text);

        const CommandResult peer = Xmllint(published, entry.path());
        const bool peerValid = peer.status == 0;
        ASSERT_TRUE(peer.status == 0 || peer.status == 3) << peer.output;
        EXPECT_EQ(doc != nullptr, peerValid) << peer.output;
        EXPECT_EQ(entry.path().filename().string().find("_INVALID") == std::string::npos, peerValid);

        const XmlBase::ParseErrorRecord& record = xml.Record();
        if (peerValid) {
            EXPECT_EQ(record.loadResult, 0);
            EXPECT_EQ(record.parseErrorCode, 0);
            EXPECT_TRUE(xml.ParseErrorText().empty());
            continue;
        }
        int peerLine = 0;
        std::string peerMessage;
        ASSERT_TRUE(FirstXmllintError(peer.output, &peerLine, &peerMessage)) << peer.output;
        EXPECT_EQ(record.loadResult, 1);
        EXPECT_NE(record.parseErrorCode, 0);
        EXPECT_EQ(record.reason, rechnova::sys::FromUtf8(peerMessage));
        EXPECT_EQ(record.line, peerLine);
        EXPECT_TRUE(record.url.empty());
        // line/linepos and filepos name the same place: the end of the start tag judged.
        const std::wstring wide = rechnova::sys::FromUtf8(text);
        ASSERT_GT(record.linepos, 0);
        EXPECT_EQ(record.filepos, OffsetOf(wide, record.line, record.linepos));
        ASSERT_GT(record.filepos, 0);
        EXPECT_TRUE(wide.compare(static_cast<size_t>(record.filepos), 1, L">") == 0 ||
                    wide.compare(static_cast<size_t>(record.filepos), 2, L"/>") == 0)
            << rechnova::sys::ToUtf8(wide.substr(static_cast<size_t>(record.filepos), 20));
        EXPECT_FALSE(record.srcText.empty());
        EXPECT_EQ(xml.ParseErrorText().rfind(L"errorCode: '0x", 0), 0u);
        EXPECT_EQ(xml.ParseErrorText().back(), L'\t');
        EXPECT_NE(xml.ParseErrorText().find(L"reason: '" + record.reason.substr(0, 400) + L"'\t"), std::wstring::npos);
    }
    EXPECT_GT(seen, 0);
}

// Loads on several threads at once each record their own first failure.
TEST(XmlBaseThreads, ThreadsKeepTheirOwnRecords) {
    struct Job {
        const char* file;
        const char* version;
        const char* reasonPart;
    };
    const std::vector<Job> jobs = {
        {"elexis_440_tg_kvg_reminder2_INVALID.xml", "440", "referrer"},
        {"elexis_450_tp_kvg_drug_INVALID.xml", "450", "attribute 'language'"},
        {"elexis_450_tg_mvg_qr.xml", "450", nullptr},
    };
    std::vector<std::string> failures(jobs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i) {
        threads.emplace_back([&, i] {
            const Job& job = jobs[i];
            const std::string text = ReadAll(SampleDir() / job.file);
            XmlBase xml;
            if (xml.AddSchema(SchemaDir() + "/generalInvoiceRequest_" + job.version + ".xsd", kInvoiceNs) != S_OK) {
                failures[i] = "schema";
                return;
            }
            for (int round = 0; round < 10 && failures[i].empty(); ++round) {
                const bool loaded = xml.LoadXMLUtf8(text, "", false) != nullptr;
                const std::string reason = rechnova::sys::ToUtf8(xml.Record().reason);
                if (loaded != (job.reasonPart == nullptr) ||
                    (job.reasonPart != nullptr && reason.find(job.reasonPart) == std::string::npos)) {
                    failures[i] = "round " + std::to_string(round) + ": " + reason;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(failures[i], "") << jobs[i].file;
}

// ======================================================================= failures

// Texts that are not well formed: the code, line and reason that libxml2 (and so
// xmllint) gives, and a column that counts characters, not bytes.
TEST(XmlBaseLoad, NotWellFormedTextsReportTheParserError) {
    struct Case {
        const char* name;
        std::wstring text;
        LONG code;
        LONG line;
        LONG linepos;
    };
    const std::vector<Case> cases = {
        {"tag mismatch", L"<?xml version=\"1.0\"?>\n<r>\n  <a>x</a><a>y</b>\n</r>\n", 76, 3, 19},
        {"non-ASCII before the error", L"<r>\n<a>\u00e4\u00f6\u00fc\u010d</b></r>", 76, 2, 12},
        {"no root", L"   ", 4, 1, 4},
        {"empty", L"", 4, 0, 0},
        {"undeclared prefix", L"<p:r/>", 201, 1, 5},
    };
    TempDir dir;
    WriteAll(dir.path() / "small.xsd", kSmallSchema);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectStreamVerdictOfLoad((dir.path() / "small.xsd").string(), "urn:t", rechnova::sys::ToUtf8(c.text));
        XmlBase xml;
        EXPECT_EQ(xml.LoadXML(c.text, "", false), nullptr);
        const XmlBase::ParseErrorRecord& record = xml.Record();
        EXPECT_EQ(record.loadResult, 1);
        EXPECT_EQ(record.parseErrorCode, c.code);
        EXPECT_EQ(record.line, c.line);
        EXPECT_EQ(record.linepos, c.linepos);
        EXPECT_FALSE(record.reason.empty());
        EXPECT_NE(record.reason.back(), L'\n');
        EXPECT_EQ(xml.ParseErrorText().rfind(L"errorCode: '0x", 0), 0u);
        if (c.text.empty()) continue;
        // xmllint reports the same line and reason.
        const fs::path file = dir.path() / "case.xml";
        WriteAll(file, rechnova::sys::ToUtf8(c.text));
        const CommandResult peer = Shell("xmllint --noout --nonet " + ShellQuote(file.string()));
        if (c.code != 201) {
            EXPECT_NE(peer.status, 0);  // xmllint goes on after a namespace error
        }
        const std::string expected =
            ":" + std::to_string(c.line) + ": " + (c.code == 201 ? "namespace" : "parser") + " error : " +
            rechnova::sys::ToUtf8(record.reason);
        EXPECT_NE(peer.output.find(expected), std::string::npos) << peer.output << "\nexpected: " << expected;
    }
}

// A validity error past multi-byte characters: filepos counts characters, and a
// reason over 400 characters is cut to 400 in the parse-error text only.
TEST(XmlBaseLoad, ParseErrorTextCutsLongReasons) {
    TempDir dir;
    WriteAll(dir.path() / "small.xsd", kSmallSchema);
    XmlBase xml;
    ASSERT_EQ(xml.AddSchema((dir.path() / "small.xsd").string(), "urn:t"), S_OK);
    const std::wstring value(450, L'\u00e9');
    const std::wstring bad = L"<r xmlns=\"urn:t\" kind=\"" + value + L"\"><a>x</a></r>";
    EXPECT_EQ(xml.LoadXML(bad, "", false), nullptr);
    const XmlBase::ParseErrorRecord& record = xml.Record();
    EXPECT_EQ(record.loadResult, 1);
    ASSERT_GT(record.reason.size(), 400u);
    EXPECT_EQ(record.filepos, static_cast<LONG>(bad.find(L'>')));
    EXPECT_EQ(record.linepos, record.filepos + 1);
    const std::wstring& out = xml.ParseErrorText();
    EXPECT_NE(out.find(L"\treason: '" + record.reason.substr(0, 400) + L"'\tline: '1'\t"), std::wstring::npos) << out;
    EXPECT_EQ(out.find(record.reason.substr(0, 401)), std::wstring::npos);

    // The same document, judged by the peer.
    WriteAll(dir.path() / "bad.xml", rechnova::sys::ToUtf8(bad));
    EXPECT_EQ(Xmllint(dir.path() / "small.xsd", dir.path() / "bad.xml").status, 3);
}

// The source-text fallback on a record without source text.
TEST(XmlBaseLoad, SourceTextFallback) {
    struct Case {
        const char* name;
        std::wstring text;
        LONG line, linepos, filepos;
        LONG expectedFilepos;
        std::wstring expectedSource;
    };
    const std::wstring three = L"<r>\n<a>\n<b x=\"1\">text</b>\n</a></r>";
    const std::vector<Case> cases = {
        // Line 3, column 5: the second line feed (at 7) plus 5 is 12, inside <b x="1">; no
        // quote or slash before it, so the text runs from the start (no "</" before it).
        {"line and column", three, 3, 5, 0, 12, L"<r>\n<a>\n<b x=\"1\">"},
        // Just after a start tag: the closing-tag rule takes the text from the start.
        {"after a start tag", three, 0, 0, 4, 4, L"<r>\n<a>"},
        // Just after an end tag: from that "</" through the next '>'.
        {"after an end tag", three, 0, 0, 25, 25, L"</b>\n</a>"},
        // After a quote: the opening tag around the position.
        {"after a quote", three, 0, 0, 16, 16, L"<b x=\"1\">"},
        // After a slash: the empty-element tag around the position.
        {"after a slash", L"<r><a x='1'/></r>", 0, 0, 12, 12, L"<a x='1'/>"},
        // Beyond the text: nothing to cut.
        {"beyond the end", three, 0, 0, 200, 200, L""},
        // More lines than the text has: from the last line feed found.
        {"too many lines", L"<r>\n<a x='1'/></r>", 9, 2, 0, 5, L"<r>\n<a x='1'/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmlBase::ParseErrorRecord record;
        record.line = c.line;
        record.linepos = c.linepos;
        record.filepos = c.filepos;
        XmlBase::FillSrcText(c.text, record);
        EXPECT_EQ(record.filepos, c.expectedFilepos);
        EXPECT_EQ(record.srcText, c.expectedSource);
    }
}

// ======================================================================= unsafe input

// External DTDs, entities and schema hints are neither loaded nor expanded,
// local or remote; with a schema the unexpanded reference is refused, as
// xmllint refuses it.
TEST(XmlBaseLoad, ExternalEntitiesAndDtdsAreNotFetched) {
    TempDir dir;
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    WriteAll(dir.path() / "secret.txt", "TOPSECRET");
    WriteAll(dir.path() / "inject.dtd",
             "<!ATTLIST r kind CDATA \"injected\">\n<!ENTITY leak SYSTEM \"secret.txt\">\n");
    WriteAll(dir.path() / "small.xsd", kSmallSchema);
    const std::string secret = (dir.path() / "secret.txt").string();
    const std::string dtd = (dir.path() / "inject.dtd").string();

    // ownRule: refused with a schema by the rule that a validated text's
    // document type must hold all it declares, which xmllint does not apply.
    // reason: what the refusal says (an external entity named as never read).
    struct Case {
        const char* name;
        std::string text;
        bool refusedWithSchema;
        bool ownRule = false;
        const wchar_t* reason = L"die nie gelesen wird";
    };
    const std::vector<Case> cases = {
        {"local DTD with defaults", "<!DOCTYPE r SYSTEM \"" + dtd + "\">\n<r xmlns=\"urn:t\"><a>x</a></r>", true, true},
        {"remote DTD", "<!DOCTYPE r SYSTEM \"" + listener.url("x.dtd") + "\">\n<r xmlns=\"urn:t\"><a>x</a></r>", true, true},
        {"local entity", "<!DOCTYPE r [<!ENTITY leak SYSTEM \"file://" + secret + "\">]>\n<r xmlns=\"urn:t\"><a>&leak;</a></r>", true, false,
         L"Das Element 'a' verweist auf die externe Entität '&leak;', die nie gelesen wird"},
        {"remote entity", "<!DOCTYPE r [<!ENTITY leak SYSTEM \"" + listener.url("e") + "\">]>\n<r xmlns=\"urn:t\"><a>&leak;</a></r>", true, false,
         L"Das Element 'a' verweist auf die externe Entität '&leak;', die nie gelesen wird"},
        {"schema hint", "<r xmlns=\"urn:t\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"urn:t " +
                            listener.url("s.xsd") + "\"><a>x</a></r>", false},
        {"parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + listener.url("p") + "\"> %p;]>\n<r xmlns=\"urn:t\"><a>x</a></r>", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmlBase plain;
        auto doc = plain.LoadXMLUtf8(c.text, "", true);
        ASSERT_NE(doc, nullptr) << rechnova::sys::ToUtf8(plain.ParseErrorText());
        const std::string serialised = doc->GetXmlUtf8();
        EXPECT_EQ(serialised.find("TOPSECRET"), std::string::npos);
        EXPECT_EQ(serialised.find("injected"), std::string::npos);
        xmlChar* content = xmlNodeGetContent(doc->DocumentElement());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(content)).find("TOPSECRET"), std::string::npos);
        xmlFree(content);

        XmlBase validating;
        ASSERT_EQ(validating.AddSchema((dir.path() / "small.xsd").string(), "urn:t"), S_OK);
        const bool refused = validating.LoadXMLUtf8(c.text, "", true) == nullptr;
        ExpectStreamVerdictOfLoad((dir.path() / "small.xsd").string(), "urn:t", c.text);
        EXPECT_EQ(refused, c.refusedWithSchema) << rechnova::sys::ToUtf8(validating.ParseErrorText());
        if (refused) {
            EXPECT_NE(validating.Record().reason.find(c.reason), std::wstring::npos)
                << rechnova::sys::ToUtf8(validating.ParseErrorText());
        }
        const fs::path file = dir.path() / "case.xml";
        WriteAll(file, c.text);
        EXPECT_EQ(Xmllint(dir.path() / "small.xsd", file).status != 0, refused && !c.ownRule);
    }
    EXPECT_FALSE(listener.WasContacted());
}

// A schema whose import names a network address compiles without reaching it.
TEST(XmlBaseSchema, ImportsNeverReachTheNetwork) {
    TempDir dir;
    Listener listener;
    ASSERT_GT(listener.port(), 0);
    WriteAll(dir.path() / "net.xsd",
             "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" targetNamespace=\"urn:n\">\n"
             "  <xs:import namespace=\"urn:other\" schemaLocation=\"" + listener.url("other.xsd") + "\"/>\n"
             "  <xs:element name=\"r\" type=\"xs:string\"/>\n</xs:schema>\n");
    XmlBase xml;
    static_cast<void>(xml.AddSchema((dir.path() / "net.xsd").string(), "urn:n"));
    EXPECT_FALSE(listener.WasContacted());
}

// ======================================================================= schema cache

// The schema file is found without regard to case; a failed AddSchema is
// recorded and keeps the earlier cache; an empty namespace keeps an empty one.
TEST(XmlBaseSchema, CacheAndLookupWithoutCase) {
    TempDir dir;
    for (const char* name : {"xmldsig-core-schema.xsd", "xenc-schema.xsd"}) {
        fs::copy_file(fs::path(SchemaDir()) / name, dir.path() / name);
    }
    fs::copy_file(fs::path(SchemaDir()) / "generalInvoiceRequest_450.xsd", dir.path() / "GENERALinvoiceRequest_450.xsd");
    EXPECT_EQ(rechnova::xml::FindFileNoCase(dir.path().string(), "GeneralInvoiceRequest_450.xsd"),
              (dir.path() / "GENERALinvoiceRequest_450.xsd").string());
    EXPECT_EQ(rechnova::xml::FindFileNoCase(dir.path().string() + "/", "XENC-SCHEMA.XSD"),
              (dir.path() / "xenc-schema.xsd").string());
    EXPECT_EQ(rechnova::xml::FindFileNoCase(dir.path().string(), "generalInvoiceRequest_440.xsd"), "");

    const std::string valid = ReadAll(SampleDir() / "elexis_450_tg_mvg_qr.xml");
    const std::string invalid = ReadAll(SampleDir() / "elexis_450_tp_kvg_drug_INVALID.xml");

    XmlBase xml;
    ASSERT_EQ(xml.AddSchema((dir.path() / "GeneralInvoiceRequest_450.xsd").string(), kInvoiceNs), S_OK);
    EXPECT_NE(xml.LoadXMLUtf8(valid, "", false), nullptr);
    EXPECT_EQ(xml.LoadXMLUtf8(invalid, "", false), nullptr);

    struct Failure {
        const char* name;
        std::string path;
        std::string ns;
        const char* described;
    };
    const std::vector<Failure> failures = {
        {"missing file", (dir.path() / "generalInvoiceRequest_999.xsd").string(), kInvoiceNs, "does not exist"},
        {"other namespace", (dir.path() / "xenc-schema.xsd").string(), kInvoiceNs, "target namespace"},
        {"not a schema", (fs::path(SampleDir()) / "elexis_450_tg_mvg_qr.xml").string(), kInvoiceNs, "could not be compiled"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        ResetExceptionMessages();
        EXPECT_EQ(xml.AddSchema(f.path, f.ns), E_FAIL);
        EXPECT_NE(GetExceptionMessages().find(f.described), std::string::npos) << GetExceptionMessages();
        // The earlier cache still judges.
        EXPECT_NE(xml.LoadXMLUtf8(valid, "", false), nullptr);
        EXPECT_EQ(xml.LoadXMLUtf8(invalid, "", false), nullptr);
    }

    // An empty namespace: an empty cache, so a well-formed text loads unvalidated.
    EXPECT_EQ(xml.AddSchema((dir.path() / "GeneralInvoiceRequest_450.xsd").string(), ""), S_OK);
    EXPECT_NE(xml.LoadXMLUtf8(invalid, "", false), nullptr);
}

// ======================================================================= selection

// XPath with a prefix of the caller's choosing, from the document or from an
// element; the node sets agree with xmllint's.
TEST(XmlBaseSelect, CallerPrefixes) {
    const fs::path sample = SampleDir() / "elexis_450_tg_mvg_qr.xml";
    XmlBase xml;
    auto doc = xml.LoadXMLUtf8(ReadAll(sample), std::string("  xmlns:inv=\"") + kInvoiceNs + "\"\txmlns='urn:ignored'", true);
    ASSERT_NE(doc, nullptr);

    xmlNode* body = doc->SelectSingleNode("/inv:request/inv:payload/inv:body");
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(body->name), "body");
    // Relative to an element.
    const std::vector<xmlNode*> services = doc->SelectNodes("inv:services/*", body);
    const CommandResult peer = Shell("xmllint --xpath 'count(//*[local-name()=\"services\"]/*)' " + ShellQuote(sample.string()));
    ASSERT_EQ(peer.status, 0) << peer.output;
    EXPECT_EQ(std::to_string(services.size()) + "\n", peer.output);
    EXPECT_EQ(doc->SelectSingleNode("inv:nothing", body), nullptr);
    // Unprefixed names are in no namespace, whatever the default declaration says.
    EXPECT_EQ(doc->SelectSingleNode("/request"), nullptr);
    // A prefix the caller never declared is an error, as is a broken expression.
    EXPECT_THROW(doc->SelectSingleNode("/invoice:request"), com_error);
    EXPECT_THROW(doc->SelectNodes("/inv:request["), com_error);

    // A selection-namespaces text that does not parse declares nothing, and the load still runs.
    auto plain = xml.LoadXMLUtf8(ReadAll(sample), "xmlns:inv=unquoted", true);
    ASSERT_NE(plain, nullptr);
    EXPECT_THROW(plain->SelectSingleNode("/inv:request"), com_error);
    EXPECT_NE(plain->SelectSingleNode("/*[local-name()='request']"), nullptr);
}

// ======================================================================= white space

TEST(XmlBaseLoad, WhiteSpaceKeptOnlyWhenAsked) {
    const std::wstring text =
        L"<r>\n  <a> x </a>\n  <b>  </b>\n  <c xml:space=\"preserve\">\n    <d> </d>\n  </c>\n</r>";
    XmlBase xml;
    auto kept = xml.LoadXML(text, "", true);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->GetXml(), L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text + L"\n");

    auto dropped = xml.LoadXML(text, "", false);
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->GetXml(), L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 L"<r><a> x </a><b/><c xml:space=\"preserve\">\n    <d> </d>\n  </c></r>\n");
}

// The text is taken as the characters it holds, whatever its declaration names.
TEST(XmlBaseLoad, DeclaredEncodingIsIgnored) {
    XmlBase xml;
    auto doc = xml.LoadXML(L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\u010d\u00e4\">\u20ac</r>", "", true);
    ASSERT_NE(doc, nullptr) << rechnova::sys::ToUtf8(xml.ParseErrorText());
    xmlChar* a = xmlGetProp(doc->DocumentElement(), BAD_CAST "a");
    EXPECT_STREQ(reinterpret_cast<const char*>(a), "\xc4\x8d\xc3\xa4");
    xmlFree(a);
}

// A document loaded for reading keeps in its store what libxml2's tree of
// the same text holds: names as written, namespaces, the declarations listed
// first among the attributes, values with their references replaced, texts,
// CDATA sections, comments and processing instructions, and the text content
// of every element.
void ExpectStoreAsTree(const xmlNode* tree, const rechnova::xml::XmlElement* stored) {
    using rechnova::xml::XmlNodeKind;
    ASSERT_NE(stored, nullptr);
    switch (tree->type) {
        case XML_ELEMENT_NODE: {
            ASSERT_EQ(XmlDocument::Kind(stored), XmlNodeKind::Element);
            std::string name = tree->ns != nullptr && tree->ns->prefix != nullptr
                                   ? std::string(reinterpret_cast<const char*>(tree->ns->prefix)) + ":"
                                   : std::string();
            name += reinterpret_cast<const char*>(tree->name);
            EXPECT_EQ(XmlDocument::Name(stored), name);
            EXPECT_EQ(XmlDocument::NamespaceUri(stored),
                      tree->ns != nullptr ? reinterpret_cast<const char*>(tree->ns->href) : "");
            std::vector<std::pair<std::string, std::string>> expected, got;
            for (const xmlNs* ns = tree->nsDef; ns != nullptr; ns = ns->next) {
                std::string declaration = "xmlns";
                if (ns->prefix != nullptr) declaration += ":" + std::string(reinterpret_cast<const char*>(ns->prefix));
                expected.emplace_back(declaration, reinterpret_cast<const char*>(ns->href));
            }
            for (const xmlAttr* a = tree->properties; a != nullptr; a = a->next) {
                xmlChar* value = xmlNodeListGetString(tree->doc, a->children, 1);
                std::string attributeName = a->ns != nullptr && a->ns->prefix != nullptr
                                                ? std::string(reinterpret_cast<const char*>(a->ns->prefix)) + ":"
                                                : std::string();
                attributeName += reinterpret_cast<const char*>(a->name);
                expected.emplace_back(attributeName, value != nullptr ? reinterpret_cast<const char*>(value) : "");
                xmlFree(value);
            }
            for (auto* a = XmlDocument::FirstAttribute(stored); a != nullptr; a = XmlDocument::NextAttribute(a)) {
                got.emplace_back(XmlDocument::AttributeName(a), XmlDocument::AttributeValue(a));
            }
            EXPECT_EQ(got, expected) << name;
            xmlChar* content = xmlNodeGetContent(tree);
            EXPECT_EQ(XmlDocument::Content(stored), reinterpret_cast<const char*>(content)) << name;
            xmlFree(content);
            const rechnova::xml::XmlElement* child = XmlDocument::FirstChild(stored);
            for (const xmlNode* c = tree->children; c != nullptr; c = c->next) {
                ASSERT_NE(child, nullptr) << name;
                ExpectStoreAsTree(c, child);
                child = XmlDocument::Next(child);
            }
            EXPECT_EQ(child, nullptr) << name;
            return;
        }
        case XML_TEXT_NODE: EXPECT_EQ(XmlDocument::Kind(stored), XmlNodeKind::Text); break;
        case XML_CDATA_SECTION_NODE: EXPECT_EQ(XmlDocument::Kind(stored), XmlNodeKind::CData); break;
        case XML_COMMENT_NODE: EXPECT_EQ(XmlDocument::Kind(stored), XmlNodeKind::Comment); break;
        case XML_PI_NODE:
            EXPECT_EQ(XmlDocument::Kind(stored), XmlNodeKind::ProcessingInstruction);
            EXPECT_EQ(XmlDocument::Name(stored), reinterpret_cast<const char*>(tree->name));
            break;
        default: FAIL() << "node type " << tree->type;
    }
    EXPECT_EQ(XmlDocument::Text(stored), tree->content != nullptr ? reinterpret_cast<const char*>(tree->content) : "");
}

TEST(XmlBaseLoad, StoreReadsAsLibxmlTree) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"namespaces and prefixes",
         "<i:r xmlns:i=\"urn:i\" xmlns=\"urn:d\" a=\"1\" i:b=\"2\"><x c=\"3\"/><i:y xmlns:j=\"urn:j\" j:k=\"4\">t</i:y>"
         "<z xmlns=\"\"/></i:r>"},
        {"references in values and texts",
         "<r a=\"&amp;&lt;&gt;&quot;&apos;&#38;&#x26;amp;\" b=\"x&#10;y&#9;z\" c=\"line\nbreak\ttab\">"
         "&amp;&lt;&#65;&#x20AC;\xc3\xa9</r>"},
        {"CDATA, comments and instructions",
         "<r><!-- one --><![CDATA[<a>&amp;]]><![CDATA[second]]>text<?pi data here?><e><!--two-->x<![CDATA[y]]></e>"
         "</r>"},
        {"white space kept", "<r>\n  <a> x </a>\n  <b/>\n</r>"},
        {"long texts", "<r a=\"" + std::string(5000, 'v') + "\">" + std::string(100000, 't') + "<e/>" +
                           std::string(70000, 'u') + "</r>"},
        {"entities of a document type",
         "<!DOCTYPE r [<!ENTITY e \"entity text\">]><r a=\"x&e;y\" b=\"&amp;\"><c>z</c></r>"},
        // The parser, not a scan of the bytes, finds the declaration.
        {"document type after an instruction holding <",
         "<?note a<b?><!DOCTYPE r [<!ENTITY e \"entity text\">]><r a=\"x&e;y\"><c>z</c></r>"},
        {"document type after an instruction holding >",
         "<?note a>b?><!DOCTYPE r [<!ENTITY e \"entity text\">]><r a=\"x&e;y\"><c>z</c></r>"},
        {"document type after a comment holding <",
         "<!-- a<b --><!DOCTYPE r [<!ENTITY e \"entity text\">]><r a=\"x&e;y\"><c>z</c></r>"},
        {"external document type after an instruction holding <",
         "<?note <r a='1'>?><!DOCTYPE r SYSTEM \"none.dtd\"><r a=\"x&amp;y\"><c>z</c></r>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlBase treeLoader;
        std::unique_ptr<XmlDocument> tree = treeLoader.LoadXMLUtf8(c.text, "", true);
        ASSERT_NE(tree, nullptr) << rechnova::sys::ToUtf8(treeLoader.ParseErrorText());
        XmlBase storeLoader;
        std::unique_ptr<XmlDocument> stored = storeLoader.LoadXMLBytes(c.text);
        ASSERT_NE(stored, nullptr) << rechnova::sys::ToUtf8(storeLoader.ParseErrorText());
        EXPECT_EQ(stored->DocumentElement(), nullptr);  // no libxml2 tree
        ExpectStoreAsTree(tree->DocumentElement(), stored->Root());
    }
    // A text that does not load gives the record that the tree's load gives.
    XmlBase treeLoader, storeLoader;
    const std::string broken = "<r><a></b></r>";
    EXPECT_EQ(treeLoader.LoadXMLUtf8(broken, "", true), nullptr);
    EXPECT_EQ(storeLoader.LoadXMLBytes(broken), nullptr);
    EXPECT_EQ(storeLoader.ParseErrorText(), treeLoader.ParseErrorText());
}

// ======================================================================= building

// The writers' document: names as written, attributes in call order (namespace
// declarations among them), escaped values, the declaration with encoding; it
// loads and validates again, and xmllint reads back the same values.
TEST(XmlBaseBuild, DocumentTextAndReload) {
    TempDir dir;
    WriteAll(dir.path() / "small.xsd", kSmallSchema);

    XmlDocument doc;
    XmlElement* root = doc.CreateElement("t:r");
    XmlDocument::SetAttribute(root, "xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
    XmlDocument::SetAttribute(root, "xmlns:t", "urn:t");
    XmlDocument::SetAttribute(root, "xsi:schemaLocation", "urn:t small.xsd");
    XmlDocument::SetAttribute(root, "xmlns", "urn:t");
    XmlDocument::SetAttribute(root, "kind", L"two");
    doc.AppendChild(root);
    const std::wstring awkward = L"1 < 2 & \"3\" > 'x'\r\n\t\u010d\u20ac";
    for (int i = 0; i < 2; ++i) {
        XmlElement* a = doc.CreateElement("t:a");
        XmlDocument::AppendChild(root, a);
        XmlDocument::SetText(a, i == 0 ? awkward : L"");
    }
    EXPECT_THROW(doc.AppendChild(doc.CreateElement("second")), com_error);

    const std::string text = doc.GetXmlUtf8();
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<t:r xmlns:xsi=", 0), 0u) << text;
    EXPECT_NE(text.find("xmlns:t=\"urn:t\" xsi:schemaLocation=\"urn:t small.xsd\" xmlns=\"urn:t\" kind=\"two\">"),
              std::string::npos)
        << text;

    XmlBase xml;
    ASSERT_EQ(xml.AddSchema((dir.path() / "small.xsd").string(), "urn:t"), S_OK);
    EXPECT_NE(xml.LoadXML(doc.GetXml(), "", false), nullptr) << rechnova::sys::ToUtf8(xml.ParseErrorText());

    // Setting an attribute again keeps its place; an invalid value then fails the validation.
    XmlDocument::SetAttribute(root, "kind", int32_t{3});
    EXPECT_NE(doc.GetXmlUtf8().find("xmlns=\"urn:t\" kind=\"3\">"), std::string::npos);
    EXPECT_EQ(xml.LoadXML(doc.GetXml(), "", false), nullptr);
    EXPECT_EQ(xml.LoadResult(), 1);

    // The peer reads the saved file back, values escaped and all.
    XmlDocument::SetAttribute(root, "note", awkward);
    const fs::path saved = dir.path() / "saved_error.xml";
    doc.Save(saved.string());
    EXPECT_EQ(ReadAll(saved), doc.GetXmlUtf8());
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const CommandResult value = Shell("xmllint --xpath 'string(/*/*[1])' " + ShellQuote(saved.string()));
    EXPECT_EQ(value.output, rechnova::sys::ToUtf8(awkward) + "\n");
    const CommandResult note = Shell("xmllint --xpath 'string(/*/@note)' " + ShellQuote(saved.string()));
    EXPECT_EQ(note.output, rechnova::sys::ToUtf8(awkward) + "\n");

    // A file that cannot be written throws and leaves nothing behind.
    const fs::path nowhere = dir.path() / "missing" / "x.xml";
    EXPECT_THROW(doc.Save(nowhere.string()), com_error);
    EXPECT_FALSE(fs::exists(nowhere));
}

TEST(XmlBaseBuild, AttributeValuesOfEveryLengthReadBack) {
    // Empty, short and longer values, shared, and replaced by a shorter or a
    // longer one: each value reads back as set.
    TempDir dir;
    XmlDocument doc;
    XmlElement* root = doc.CreateElement("r");
    doc.AppendChild(root);
    const std::string fifteen(15, 'f'), sixteen(16, 's'), longer = "a longer value & <escaped> \"text\" \u00e9";
    const struct {
        const char* name;
        std::string first;
        std::string value;  // set second and read back
    } cases[] = {
        {"empty", "", ""},         {"fifteen", "", fifteen},       {"sixteen", "", sixteen},
        {"longer", "", longer},    {"shared", "", longer},         {"long_to_short", longer, "7"},
        {"short_to_long", "7", longer}, {"sixteen_to_fifteen", sixteen, fifteen},
    };
    for (const auto& c : cases) {
        if (!c.first.empty()) XmlDocument::SetAttribute(root, c.name, std::string_view(c.first));
        XmlDocument::SetAttribute(root, c.name, std::string_view(c.value));
    }
    const fs::path saved = dir.path() / "values.xml";
    doc.Save(saved.string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult read =
            Shell("xmllint --xpath 'string(/r/@" + std::string(c.name) + ")' " + ShellQuote(saved.string()));
        EXPECT_EQ(read.output, c.value + "\n");
    }
}

// The same elements, attributes and texts built in a libxml2 tree: its dump
// is the text that the written document must give, byte for byte.
struct LibxmlTwin {
    xmlDoc* doc = xmlNewDoc(BAD_CAST "1.0");
    LibxmlTwin() { doc->standalone = 0; }
    ~LibxmlTwin() { xmlFreeDoc(doc); }
    LibxmlTwin(const LibxmlTwin&) = delete;
    LibxmlTwin& operator=(const LibxmlTwin&) = delete;
    std::string Dump() const {
        xmlChar* dump = nullptr;
        int size = 0;
        xmlDocDumpMemoryEnc(doc, &dump, &size, "UTF-8");
        std::string text;
        if (dump != nullptr) text.assign(reinterpret_cast<const char*>(dump), static_cast<size_t>(size));
        xmlFree(dump);
        return text;
    }
};

TEST(XmlBaseBuild, TextEqualsLibxmlDumpWhateverTheEscaping) {
    // The serialisation is sized from the names and values as set; escaped
    // characters make the text longer than that, up to six times. A UTF-8
    // value ends at a NUL character, as in libxml2's tree (a wide text is
    // written whole: WideTextsAreWrittenWhole).
    const struct {
        const char* name;
        std::string value;
        std::wstring text;
    } cases[] = {
        {"plain", std::string(20000, 'v'), std::wstring(20000, L't')},
        {"quotes", std::string(20000, '"'), std::wstring(20000, L'&')},
        {"line breaks", std::string(20000, '\n'), std::wstring(20000, L'\r')},
        {"mixed", "<&>\"\t\r\n \xc3\xa9", L"<&>\"\t\r\n \u00e9\u20ac\U0001F600"},
        {"empty", "", L""},
        {"NUL inside", std::string("a\0b", 3), L"xy"},
        {"NUL first", std::string("\0b", 2), L"y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlDocument doc;
        XmlElement* root = doc.CreateElement("t:r");
        XmlDocument::SetAttribute(root, "xmlns:t", std::string_view("urn:t"));
        doc.AppendChild(root);
        LibxmlTwin twin;
        xmlNode* twinRoot = xmlNewDocNode(twin.doc, nullptr, BAD_CAST "t:r", nullptr);
        xmlNewProp(twinRoot, BAD_CAST "xmlns:t", BAD_CAST "urn:t");
        xmlDocSetRootElement(twin.doc, twinRoot);
        for (int i = 0; i < 50; ++i) {
            XmlElement* element = doc.CreateElement("element_with_a_long_name");
            XmlDocument::AppendChild(root, element);
            XmlDocument::SetAttribute(element, "a", std::string_view(c.value));
            XmlDocument::SetText(element, c.text);
            // An empty child, and one with an attribute moved before another.
            XmlElement* empty = doc.CreateElement("t:e");
            XmlDocument::AppendChild(element, empty);
            XmlDocument::SetAttribute(empty, "first", std::string_view("1"));
            XmlDocument::SetAttribute(empty, "second", c.text);
            XmlDocument::MoveAttributeBefore(empty, "second", "first");

            const std::string text = rechnova::sys::ToUtf8(c.text);
            xmlNode* twinElement = xmlNewChild(twinRoot, nullptr, BAD_CAST "element_with_a_long_name", nullptr);
            xmlNewProp(twinElement, BAD_CAST "a", BAD_CAST c.value.c_str());
            if (!c.text.empty()) xmlAddChild(twinElement, xmlNewDocText(twin.doc, BAD_CAST text.c_str()));
            xmlNode* twinEmpty = xmlNewChild(twinElement, nullptr, BAD_CAST "t:e", nullptr);
            xmlNewProp(twinEmpty, BAD_CAST "second", BAD_CAST text.c_str());
            xmlNewProp(twinEmpty, BAD_CAST "first", BAD_CAST "1");
        }
        EXPECT_EQ(doc.GetXmlUtf8(), twin.Dump());
    }
}

// Renaming, emptying and walking a written document, as the older versions'
// writers change what the current one wrote.
TEST(XmlBaseBuild, ChangedTreeEqualsLibxmlDump) {
    XmlDocument doc;
    XmlElement* root = doc.CreateElement("r");
    doc.AppendChild(root);
    EXPECT_THROW(doc.AppendChild(doc.CreateElement("second")), com_error);
    XmlElement* first = XmlDocument::AppendChild(root, doc.CreateElement("a"));
    XmlDocument::SetText(first, L"text");
    XmlElement* second = XmlDocument::AppendChild(root, doc.CreateElement("b"));
    XmlElement* grandchild = XmlDocument::AppendChild(second, doc.CreateElement("c"));
    XmlDocument::SetAttribute(second, "x", std::string_view("1"));
    XmlDocument::SetAttribute(second, "y", std::string_view("2"));
    XmlDocument::SetAttribute(second, "z", std::string_view("3"));
    XmlDocument::MoveAttributeBefore(second, "z", "x");
    XmlDocument::MoveAttributeBefore(second, "missing", "x");  // nothing
    XmlDocument::SetAttribute(second, "x", std::string_view("4"));  // keeps its place

    EXPECT_EQ(XmlDocument::FirstElementChild(first), nullptr);  // its text only
    EXPECT_EQ(XmlDocument::FirstChild(root), first);
    EXPECT_EQ(XmlDocument::Next(first), second);
    EXPECT_EQ(XmlDocument::LastChild(root), second);
    EXPECT_EQ(XmlDocument::Name(XmlDocument::FirstElementChild(second)), "c");
    EXPECT_EQ(XmlDocument::Name(XmlDocument::FirstChild(first)), "");  // a text node
    EXPECT_EQ(XmlDocument::ElementFrom(XmlDocument::FirstChild(first)), nullptr);
    XmlDocument::Rename(second, "renamed");
    XmlDocument::RemoveChildren(second);
    // Moved from its place to the end; a removed child appended again.
    XmlDocument::AppendChild(root, first);
    XmlDocument::AppendChild(root, grandchild);

    LibxmlTwin twin;
    xmlNode* twinRoot = xmlNewDocNode(twin.doc, nullptr, BAD_CAST "r", nullptr);
    xmlDocSetRootElement(twin.doc, twinRoot);
    xmlNode* twinSecond = xmlNewChild(twinRoot, nullptr, BAD_CAST "renamed", nullptr);
    xmlNewProp(twinSecond, BAD_CAST "z", BAD_CAST "3");
    xmlNewProp(twinSecond, BAD_CAST "x", BAD_CAST "4");
    xmlNewProp(twinSecond, BAD_CAST "y", BAD_CAST "2");
    xmlNewChild(twinRoot, nullptr, BAD_CAST "a", BAD_CAST "text");
    xmlNewChild(twinRoot, nullptr, BAD_CAST "c", nullptr);
    EXPECT_EQ(doc.GetXmlUtf8(), twin.Dump());
}

// A wide text or value is written whole: a surrogate pair as the one
// character it stands for, a character that XML cannot carry as it stands,
// so that reading the text refuses it (code 9, the character named) as it
// refuses a control character, instead of a text that says something else.
TEST(XmlBaseBuild, WideTextsAreWrittenWhole) {
    const struct {
        const char* name;
        std::wstring text;
        const char* refused;  // in the reason; null when the text reads back
        std::string utf8;     // what reads back
        int code = 9;         // the code of the refusal in a text
    } cases[] = {
        {"control character", std::wstring(L"a\x01z"), "", ""},
        {"NUL", std::wstring(L"a\0z", 3), "0x0", ""},
        // The parser takes a text that begins with NUL for the end of its input.
        {"NUL first", std::wstring(L"\0z", 2), "", "", 77},
        {"lone high surrogate", std::wstring(L"a") + wchar_t(0xD83D) + L"z", "0xD83D", ""},
        {"lone low surrogate at the end", std::wstring(L"a") + wchar_t(0xDE00), "0xDE00", ""},
        {"beyond U+10FFFF", std::wstring(L"a") + wchar_t(0x110000), "0x110000", ""},
        {"surrogate pair", std::wstring(L"a") + wchar_t(0xD83D) + wchar_t(0xDE00) + L"z", nullptr, "a\xF0\x9F\x98\x80z"},
        {"one character", L"a\U0001F600z", nullptr, "a\xF0\x9F\x98\x80z"},
    };
    for (const bool attribute : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (attribute ? " in an attribute" : " in a text"));
            XmlDocument doc;
            XmlElement* root = doc.CreateElement("r");
            doc.AppendChild(root);
            if (attribute) {
                XmlDocument::SetAttribute(root, "a", c.text);
            } else {
                XmlDocument::SetText(root, c.text);
            }
            XmlBase reader;
            std::unique_ptr<XmlDocument> read = reader.LoadXMLUtf8(doc.GetXmlUtf8(), "", true);
            if (c.refused != nullptr) {
                EXPECT_EQ(read, nullptr);
                EXPECT_EQ(reader.ParseErrorCode(), attribute ? 9 : c.code);
                EXPECT_NE(rechnova::sys::ToUtf8(reader.ParseErrorText()).find(c.refused), std::string::npos)
                    << rechnova::sys::ToUtf8(reader.ParseErrorText());
                continue;
            }
            ASSERT_NE(read, nullptr) << rechnova::sys::ToUtf8(reader.ParseErrorText());
            xmlChar* value = attribute ? xmlGetProp(read->DocumentElement(), BAD_CAST "a")
                                       : xmlNodeGetContent(read->DocumentElement());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(value)), c.utf8);
            xmlFree(value);
        }
    }
}

// A written text is judged by the validation of its text as a stream as
// xmllint judges it against the same schema, with the record of the failure.
TEST(XmlBaseBuild, WrittenTextValidAsXmllintJudgesIt) {
    const struct {
        const char* name;
        const char* rootName;     // the root's name as the writer writes it
        const char* declaration;  // the namespace declaration attribute, set after "kind"
        const char* childName;
        std::string kind;
        std::wstring text;
        bool valid;
    } cases[] = {
        {"prefixed names", "t:r", "xmlns:t", "t:a", "one", L"text", true},
        {"default namespace declared after an attribute", "r", "xmlns", "a", "two", L"text \u00e9\u20ac", true},
        {"empty texts and line breaks", "t:r", "xmlns:t", "t:a", "one", L"", true},
        {"escaped characters", "t:r", "xmlns:t", "t:a", "one", L"<&>\"\t\r\n", true},
        {"value outside the enumeration", "t:r", "xmlns:t", "t:a", "three", L"text", false},
        {"element unknown to the schema", "t:r", "xmlns:t", "t:b", "one", L"text", false},
        {"undeclared prefix", "t:r", "xmlns:t", "u:a", "one", L"text", false},
        {"element in no namespace", "t:r", "xmlns:t", "a", "one", L"text", false},
        {"control character in a text", "t:r", "xmlns:t", "t:a", "one", L"a\x01z", false},
        {"control character in an attribute", "t:r", "xmlns:t", "t:a", std::string("o\x02ne"), L"text", false},
        {"non-character U+FFFE in a text", "t:r", "xmlns:t", "t:a", "one", L"a\uFFFEz", false},
    };
    TempDir dir;
    const std::string schema = (dir.path() / "small.xsd").string();
    WriteAll(schema, kSmallSchema);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        XmlDocument doc;
        XmlElement* root = doc.CreateElement(c.rootName);
        XmlDocument::SetAttribute(root, "kind", std::string_view(c.kind));
        XmlDocument::SetAttribute(root, c.declaration, std::string_view("urn:t"));
        doc.AppendChild(root);
        for (int i = 0; i < 3; ++i) {
            XmlElement* child = doc.CreateElement(c.childName);
            XmlDocument::AppendChild(root, child);
            XmlDocument::SetText(child, c.text);
        }
        const std::string text = doc.GetXmlUtf8();
        const fs::path file = dir.path() / "written.xml";
        WriteAll(file, text);
        const CommandResult peer =
            Shell("xmllint --noout --nonet --schema " + ShellQuote(schema) + " " + ShellQuote(file.string()));

        XmlBase streaming;
        ASSERT_EQ(streaming.AddSchema(schema, "urn:t"), S_OK);
        EXPECT_EQ(streaming.ValidateUtf8(text), c.valid);
        EXPECT_EQ(c.valid, peer.status == 0) << peer.output;
        if (c.valid) {
            EXPECT_EQ(streaming.LoadResult(), XmlBase::kLoaded);
            EXPECT_EQ(streaming.ParseErrorCode(), 0);
        } else {
            EXPECT_EQ(streaming.LoadResult(), 1);
            EXPECT_NE(streaming.ParseErrorCode(), 0);
            EXPECT_FALSE(streaming.ParseErrorText().empty());
        }
    }
}

// ======================================================================= conversions

// A document written on a thread and then freed leaves nothing with the
// thread: the room that turns a wide value into UTF-8 goes with the document
// (a server's executing thread would otherwise hold the largest value it ever
// wrote, and end with it while the leak checker looks). Both roads of a wide
// value, measured by the sanitizer's count of allocated bytes on a thread that
// stays alive while it is read.
TEST(XmlBaseBuild, WrittenValueLeavesNothingWithTheThread) {
#ifndef RECHNOVA_ALLOCATED_BYTES
    GTEST_SKIP() << "needs the sanitizer's allocator interface";
#else
    const std::wstring large(1 << 20, L'x');
    const struct {
        const char* road;
        void (*write)(XmlElement*, const std::wstring&);
    } roads[] = {
        {"attribute", [](XmlElement* e, const std::wstring& v) { XmlDocument::SetAttribute(e, "a", v); }},
        {"text", [](XmlElement* e, const std::wstring& v) { XmlDocument::SetText(e, v); }},
    };
    for (const auto& r : roads) {
        SCOPED_TRACE(r.road);
        size_t before = 0;
        size_t after = 0;
        std::thread([&] {
            before = __sanitizer_get_current_allocated_bytes();
            {
                XmlDocument doc;
                XmlElement* root = doc.CreateElement("r");
                doc.AppendChild(root);
                r.write(root, large);
            }
            after = __sanitizer_get_current_allocated_bytes();
        }).join();
        EXPECT_LT(after, before + large.size() / 2) << "bytes before " << before << ", after " << after;
    }
#endif
}

TEST(XmlBaseConvert, TextToDate) {
    auto date = [](WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0) {
        SYSTEMTIME st{};
        st.wYear = y;
        st.wMonth = mo;
        st.wDay = d;
        st.wHour = h;
        st.wMinute = mi;
        st.wSecond = s;
        DATE value = 0;
        EXPECT_TRUE(SystemTimeToVariantTime(&st, &value));
        return value;
    };
    using Reading = XmlBase::DateReading;
    struct Case {
        const char* text;
        Reading reading;
        DATE expected;
    };
    const std::vector<Case> cases = {
        {"2023-05-17", Reading::kDate, date(2023, 5, 17)},
        {"2023-05-17T08:30:00", Reading::kDate, date(2023, 5, 17, 8, 30)},
        {"2023-05-17T08:30:00.123Z", Reading::kDate, date(2023, 5, 17, 8, 30)},
        {"2023-05-17T08:30:00.123456789", Reading::kDate, date(2023, 5, 17, 8, 30)},
        {"2023-05-17Z", Reading::kDate, date(2023, 5, 17)},
        // A zone offset is read but not applied: the time stays as written.
        {"2023-05-17T08:30:00+02:00", Reading::kDate, date(2023, 5, 17, 8, 30)},
        {"2023-05-17T23:00:00-05:30", Reading::kDate, date(2023, 5, 17, 23)},
        {"2023-05-17T23:00:00-14:00", Reading::kDate, date(2023, 5, 17, 23)},
        // 24:00:00 is the next day's midnight, over month, year and leap days.
        {"2023-05-17T24:00:00", Reading::kDate, date(2023, 5, 18)},
        {"2024-02-28T24:00:00", Reading::kDate, date(2024, 2, 29)},
        {"2023-12-31T24:00:00.000Z", Reading::kDate, date(2024, 1, 1)},
        {"1899-12-29T24:00:00", Reading::kDate, 0.0},
        {"1899-12-28T24:00:00", Reading::kDate, -1.0},
        {"0099-12-31T24:00:00", Reading::kDate, date(100, 1, 1)},
        {"2024-02-29", Reading::kDate, date(2024, 2, 29)},
        {"0100-01-01", Reading::kDate, date(100, 1, 1)},
        {"9999-12-31T23:59:59", Reading::kDate, date(9999, 12, 31, 23, 59, 59)},
        {"1899-12-30T00:00:00", Reading::kDate, 0.0},
        {"", Reading::kNoText, 0.0},
        {"9999-12-31T24:00:00", Reading::kNotHeld, 0.0},
        {"0099-12-31", Reading::kNotHeld, 0.0},
        {"0001-01-01", Reading::kNotHeld, 0.0},
        {"-2023-05-17", Reading::kNotHeld, 0.0},
        {"10000-01-01", Reading::kNotHeld, 0.0},
        {"2023-05-17T24:00:01", Reading::kNotHeld, 0.0},
        {"2023-05-17T24:00:00.5", Reading::kNotHeld, 0.0},
        {"2023-02-29T24:00:00", Reading::kNotHeld, 0.0},
        {"2023-05-17T08:30", Reading::kNotHeld, 0.0},
        {"2023-5-17", Reading::kNotHeld, 0.0},
        {"2023-05-17+01", Reading::kNotHeld, 0.0},
        {"2023-02-30", Reading::kNotHeld, 0.0},
        {"2023-02-29", Reading::kNotHeld, 0.0},
        {"2023", Reading::kNotHeld, 0.0},
        {"abcd-ef-gh", Reading::kNotHeld, 0.0},
    };
    for (const Case& c : cases) {
        DATE read = 123.0;
        EXPECT_EQ(XmlBase::ReadDate(c.text, read), c.reading) << c.text;
        EXPECT_DOUBLE_EQ(read, c.expected) << c.text;
        EXPECT_DOUBLE_EQ(XmlBase::TextToDate(c.text), c.reading == Reading::kDate ? c.expected : 0.0) << c.text;
    }
}

TEST(XmlBaseConvert, DurationToSeconds) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"P30D", 2592000},
        {"P1Y2M10DT2H30M", 37593000},
        {"-PT90M", -5400},
        {"PT1.000S", 1},
        {"P1M", 2592000},
        {"PT30M", 1800},
        {"P1M30D", 5184000},
        {"  P2DT1H  ", 176400},
        {"P0D", 0},
        {"P24855D", int64_t{24855} * 86400},
        {"P99999999999D", int64_t{99999999999} * 86400},
        {"PT1.5S", std::nullopt},
        {"P99999999999999999999D", std::nullopt},
        {"P999999999999999Y", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"30D", std::nullopt},
        {"P", std::nullopt},
        {"P1DT", std::nullopt},
        {"P1D1M", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XmlBase::DurationToSeconds(c.text), c.expected) << c.text;
    }
}

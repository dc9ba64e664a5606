// The text-level handler of request files: the scan of a file's first bytes
// compared with what xmllint reads from the same file, the split of base64
// documents into staged files checked with coreutils base64 and cmp, the
// merge of staged documents into a validated request checked with the
// published schema, the round trip of both, and the refusal of staged-file
// references outside the working folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include "coretest.h"
#include "xml/base64coder.h"
#include "xml/xmlhandler.h"

namespace fs = std::filesystem;

namespace {

using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::WriteFileText;

// The handler methods tested here return 0 on success and the message number plus 513 on failure,
// so message 501 comes back as 1014. The abort text of the scan carries the bare number, as in
// "POS=501".
constexpr LONG kStatus113 = 113 + 513;
constexpr LONG kStatus245 = 245 + 513;
constexpr LONG kStatus247 = 247 + 513;
constexpr LONG kStatus501 = 501 + 513;
constexpr LONG kStatus507 = 507 + 513;
constexpr LONG kStatus508 = 508 + 513;

// The public sample invoices: ../shared/samples beside the source tree.
fs::path SampleDir() {
    // The folder is fixed when the tests are built, so the samples are found whatever folder the
    // test binary runs in.
    return fs::path(RECHNOVA_SAMPLE_DIR);
}

// The same size and seed give the same bytes in each run, because the standard fixes the sequence
// of mt19937. Each number contributes its lowest 8 bits, so the content covers byte values from 0
// to 255, NUL and line ends included. Compare it by size or with cmp, never as a C string.
std::string Bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

std::string Narrow(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }

using rechnova::test::XPathString;

// The staged paths of the "kavrin://" url elements of a split text, in order.
std::vector<std::string> StagedUrls(const std::string& text, const std::string& prefix) {
    std::vector<std::string> paths;
    const std::string open = "<" + prefix + "url>kavrin://";
    const std::string close = "</" + prefix + "url>";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
        const size_t from = at + open.size();
        // If the end tag is missing, the length becomes huge and substr stops at the end of the
        // text. The damaged element then shows up as an odd path instead of vanishing.
        paths.push_back(text.substr(from, text.find(close, from) - from));
    }
    return paths;
}

// A split text with every url element that names a staged file of the folder
// put back as the base64 element whose text the staged file holds.
std::string Rejoin(std::string text, const std::string& prefix, const std::string& folder) {
    const std::string open = "<" + prefix + "url>kavrin://" + folder;
    const std::string close = "</" + prefix + "url>";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        // The marker already contains the folder, so the start is moved back by the folder's
        // length to get the full path. With the folder "/t/wd/" the path read is "/t/wd/x.b64" and
        // not "x.b64".
        const size_t from = at + open.size() - folder.size();
        const size_t end = text.find(close, from);
        const std::string element =
            "<" + prefix + "base64>" + ReadFileText(text.substr(from, end - from)) + "</" + prefix + "base64>";
        text.replace(at, end + close.size() - at, element);
        // The search goes on behind the inserted element, so document text that has just been put
        // back is not searched for markers.
        at += element.size();
    }
    return text;
}

const char kHead450[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
    "<invoice:request xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" "
    "xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice generalInvoiceRequest_450.xsd\" "
    "language=\"de\" modus=\"test\">\n"
    "<invoice:processing><invoice:transport from=\"7601000000001\" to=\"7601000000002\"/></invoice:processing>\n";

// Gives each test a working folder of its own and one common object that holds the abort texts.
// The handlers are short-lived: a test makes one with Handler(), calls it, and reads the failure
// text through Abort(), which asks the common object with the same key.
class XmlHandlerTest : public rechnova::test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // After the fixture's folders: the common object opens its session log there.
        m_common = std::make_unique<CInvoiceBase>();
        // The slash at the end is needed: staged paths are built by plain concatenation of folder
        // and name, and the tests compare the folder as a prefix of the paths they get back.
        m_workDir = Root() + "/wd/";
        // mkdir fails if the folder already exists, so a test does not start with staged files
        // left by another one.
        ASSERT_EQ(0, ::mkdir(m_workDir.c_str(), 0700));
    }
    void TearDown() override {
        // The common object goes before the fixture's folders do, because its session log lies in
        // them.
        m_common.reset();
        CoreTest::TearDown();
    }

    // The address of m_key is the link between a handler and its abort text, not its value:
    // Abort() passes the same address. A handler made with another key would leave Abort() without
    // the text of its failure.
    xmlHandler Handler() { return xmlHandler(&m_key, m_workDir, m_common.get()); }
    std::wstring Abort() const { return m_common->GetAbortInfo(&m_key).str(); }
    std::string Path(const std::string& name) const { return Root() + "/" + name; }

    // Stages a document as AddDocument does: the copy and its base64 file in the working folder.
    DocumentRecord FileDocument(const std::string& name, const std::string& content, bool staged = true) {
        DocumentRecord doc;
        const std::string source = m_workDir + name;
        WriteFileText(source, content);
        doc.bstrFile = CBstr::FromUtf8(source);
        doc.bstrStagedName = CBstr::FromUtf8(name);
        doc.bstrMimeType = CBstr(L"application/pdf");
        doc.bstrTitle = CBstr(L"no title given");
        // Without a staged file bstrBase64File stays empty, and the merge has to encode the source
        // itself. Tests use this to reach both ways a document can get into the file.
        if (staged) {
            const std::string b64 = source + ".b64";
            CBase64Coder coder;
            // EXPECT is used because ASSERT returns without a value and does not compile in a
            // function that returns a record.
            EXPECT_EQ(CBase64Coder::kDone, coder.EncodeFile(source, b64));
            doc.bstrBase64File = CBstr::FromUtf8(b64);
        }
        return doc;
    }
    // Has neither a source file nor a staged file. In a list it still takes up a position, so the
    // placeholders of the documents behind it count it.
    static DocumentRecord UrlDocument(const wchar_t* url) {
        DocumentRecord doc;
        doc.bIsURL = true;
        doc.bstrURL = CBstr(url);
        doc.bstrStagedName = CBstr(L"link");
        return doc;
    }

    // Its address identifies the abort text, so it has to outlive the handlers that are given it.
    // The number in it is not used here.
    int m_key = 0;
    std::unique_ptr<CInvoiceBase> m_common;
    std::string m_workDir;
};

// ------------------------------------------------------------------ scan

// Sender, recipient, prefix and the signed and encrypted flags of the scan as
// xmllint reads them from the same file.
void ExpectTransportAsThePeerReadsIt(const std::string& path, const xmlHandler::XSDInfo& info) {
    // An attribute that is absent reads as an empty string through XPath, so a party the file
    // lacks has to be empty in the scan's result as well.
    EXPECT_EQ(XPathString(path, "//*[local-name()='transport']/@from"), Narrow(info.sender));
    EXPECT_EQ(XPathString(path, "//*[local-name()='transport']/@to"), Narrow(info.recipient));
    // name() returns the name as written: "invoice:transport" contains a colon and means a prefix,
    // plain "transport" does not.
    EXPECT_EQ(XPathString(path, "name(//*[local-name()='transport'])").find(':') != std::string::npos, info.prefixed);
    // The count arrives as text, hence the comparison with "0". Matching on the local name finds
    // the element whatever prefix it carries.
    EXPECT_EQ(XPathString(path, "count(//*[local-name()='Signature'])") != "0", info.isSigned);
    EXPECT_EQ(XPathString(path, "count(//*[local-name()='EncryptedData'])") != "0", info.encrypted);
}

// Every public sample: schema name, version, sender, recipient and flags as
// xmllint reads them from the same file.
TEST_F(XmlHandlerTest, ScanOfSamplesAgreesWithXPath) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(SampleDir()))
        if (entry.path().extension() == ".xml") files.push_back(entry.path());
    // Without this check a wrong sample folder would leave the loop with nothing to do, and the
    // test would pass.
    ASSERT_FALSE(files.empty());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string path = file.string();
        const std::string location = XPathString(path, "/*/@*[local-name()='schemaLocation']");
        const std::string schema = location.substr(location.find_last_of(' ') + 1);
        std::smatch m;
        // The match keeps iterators into schema, so schema has to be a named string that lives
        // until m[1] is read below.
        ASSERT_TRUE(std::regex_search(schema, m, std::regex("_([0-9]+)\\.xsd$")));

        xmlHandler handler = Handler();
        xmlHandler::XSDInfo info;
        ASSERT_EQ(0, handler.GetXSDInfo(path, info)) << Narrow(Abort());
        EXPECT_EQ(schema, Narrow(info.schemaFile));
        EXPECT_EQ(std::stol(m[1]), info.version);
        ExpectTransportAsThePeerReadsIt(path, info);
    }
}

// Handmade files with the forms other senders and the security steps write:
// the values read agree with xmllint on the same file.
TEST_F(XmlHandlerTest, ScanOfHandmadeFilesAgreesWithXPath) {
    const std::string payloadOpen = "<invoice:payload type=\"invoice\">";
    // The key name sits two KeyInfo levels deep and contains "&amp;". XPath returns it as "&", so
    // the scan has to resolve the entity to agree. This form declares its namespaces as defaults
    // and uses no prefix.
    const std::string encrypted =
        "<EncryptedData xmlns=\"http://www.w3.org/2001/04/xmlenc#\" Type=\"http://www.w3.org/2001/04/xmlenc#Element\">"
        "<EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#tripledes-cbc\"/>"
        "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><EncryptedKey xmlns=\"http://www.w3.org/2001/04/xmlenc#\">"
        "<EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-1_5\"/>"
        "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">"
        "<KeyName>C=CH, O=Test &amp; Insurer AG, CN=Recipient CA,serial=0A1B2C</KeyName></KeyInfo>"
        "<CipherData><CipherValue>AAAA</CipherValue></CipherData></EncryptedKey></KeyInfo>"
        "<CipherData><CipherValue>AAAA</CipherValue></CipherData></EncryptedData>";
    // The same structure with prefixes, with the key name directly in the outer KeyInfo. Together
    // with the form above it shows that neither the prefix nor the depth may decide whether the
    // name is found.
    const std::string encryptedPrefixed =
        "<xenc:EncryptedData xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
        "<ds:KeyInfo><ds:KeyName>CN=Other,serial=01</ds:KeyName></ds:KeyInfo>"
        "<xenc:CipherData><xenc:CipherValue>AAAA</xenc:CipherValue></xenc:CipherData></xenc:EncryptedData>";
    // Only a skeleton of a signature. The test compares whether a Signature element exists, and
    // nothing here verifies one.
    const std::string signature =
        "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/>"
        "<ds:SignatureValue>AAAA</ds:SignatureValue></ds:Signature>";
    const std::string tail = "</invoice:payload></invoice:request>\n";

    struct Case {
        const char* name;
        std::string text;
    };
    // Each row changes one aspect of how the same facts may be written. In the last row "&#32;" is
    // the blank between namespace and file, "&#52;" is "4" and "&#x2E;" is ".", so the schema name
    // reads generalInvoiceRequest_450.xsd. A scan that searched the raw bytes for ".xsd" would
    // miss it.
    const Case cases[] = {
        {"plain", std::string(kHead450) + payloadOpen + "<invoice:body/>" + tail},
        {"signed", std::string(kHead450) + payloadOpen + "<invoice:body/>" + "</invoice:payload>" + signature +
                       "</invoice:request>\n"},
        {"encrypted", std::string(kHead450) + payloadOpen + encrypted + tail},
        {"encrypted with prefix", std::string(kHead450) + payloadOpen + encryptedPrefixed + tail},
        {"no prefix, single quotes, blanks and line breaks",
         "<?xml version='1.0'?>\n<request xmlns=\"http://www.forum-datenaustausch.ch/invoice\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
         "\txsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice\r\n"
         "\tgeneralInvoiceRequest_440.xsd\"><processing><transport from = '7601000000011'\r\n to='7601000000012' >"
         "</transport></processing></request>\n"},
        {"schema name in capitals after a comment naming another schema",
         "<?xml version=\"1.0\"?>\n<!-- written against old_999.xsd -->\n"
         "<invoice:request xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" "
         "xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice GENERALINVOICEREQUEST_450.XSD\">"
         "<invoice:processing><invoice:transport from=\"1\" to=\"2\"/></invoice:processing></invoice:request>\n"},
        {"schema with a folder path",
         "<?xml version=\"1.0\"?>\n<invoice:request xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" "
         "xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice /opt/schemas/generalInvoiceRequest_450.xsd\">"
         "<invoice:processing><invoice:transport from=\"1\" to=\"2\"/></invoice:processing></invoice:request>\n"},
        {"schema name and its separator written with character references",
         "<?xml version=\"1.0\"?>\n<invoice:request xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" "
         "xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice&#32;generalInvoiceRequest_&#52;50&#x2E;xsd\">"
         "<invoice:processing><invoice:transport from=\"&#49;\" to=\"2\"/></invoice:processing></invoice:request>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("scan.xml");
        WriteFileText(path, c.text);
        // xmllint has to accept the file first. Otherwise a mistake in a handmade text would look
        // like a disagreement between scan and parser.
        ASSERT_EQ(0, Shell("xmllint --noout --nonet " + ShellQuote(path)).status);
        const std::string location = XPathString(path, "/*/@*[local-name()='schemaLocation']");
        // The slash is among the separators, so "/opt/schemas/generalInvoiceRequest_450.xsd" is
        // expected as the bare file name. The case of the letters is kept, so the scan must return
        // the name in capitals as the file has it.
        std::string schema = location.substr(location.find_last_of(" \t\r\n/") + 1);

        xmlHandler handler = Handler();
        xmlHandler::XSDInfo info;
        ASSERT_EQ(0, handler.GetXSDInfo(path, info)) << Narrow(Abort());
        EXPECT_EQ(schema, Narrow(info.schemaFile));
        ExpectTransportAsThePeerReadsIt(path, info);
        // XPath gives the first KeyName of the file, or an empty string if there is none. Rows
        // that are not encrypted therefore also check that the scan leaves keyName empty.
        EXPECT_EQ(XPathString(path, "//*[local-name()='KeyName']"), Narrow(info.keyName));
    }
}

// Versions before 4.30 name sender and recipient by their own elements.
TEST_F(XmlHandlerTest, ScanOfOlderVersionsReadsSenderAndRecipient) {
    struct Case {
        const char* text;
        const char* sender;
        const char* recipient;
        bool prefixed;
    };
    // The two rows differ in the attribute that carries the number, ean_party in one and gln in
    // the other, and in whether the elements have a prefix. The first row also mixes double and
    // single quotes. The expected values are written out here instead of being asked from xmllint.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><invoice:request xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice generalInvoiceRequest_400.xsd\">"
         "<invoice:header><invoice:sender ean_party=\"7601000000021\"/>"
         "<invoice:recipient ean_party='7601000000022'/></invoice:header></invoice:request>",
         "7601000000021", "7601000000022", true},
        {"<?xml version=\"1.0\"?><request xmlns=\"http://www.forum-datenaustausch.ch/invoice\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice generalInvoiceRequest_410.xsd\">"
         "<header><sender gln=\"7601000000031\"/><recipient gln=\"7601000000032\"/></header></request>",
         "7601000000031", "7601000000032", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = Path("old.xml");
        WriteFileText(path, c.text);
        xmlHandler handler = Handler();
        xmlHandler::XSDInfo info;
        ASSERT_EQ(0, handler.GetXSDInfo(path, info)) << Narrow(Abort());
        EXPECT_EQ(c.sender, Narrow(info.sender));
        EXPECT_EQ(c.recipient, Narrow(info.recipient));
        EXPECT_EQ(c.prefixed, info.prefixed);
    }
}

// Files whose first 32768 bytes lack a marker fail with 501 (POS=501); a missing
// file or a folder with 245.
TEST_F(XmlHandlerTest, ScanFailures) {
    const std::string transport = "<invoice:processing><invoice:transport from=\"1\" to=\"2\"/></invoice:processing>";
    // The XML declaration and its line break are the first 22 characters. One row below cuts them
    // off with substr(22) to put a document type between the declaration and the root element, so
    // a change to that first line has to change the number too.
    const std::string root =
        "<?xml version=\"1.0\"?>\n<invoice:request xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice generalInvoiceRequest_450.xsd\">";
    const std::string declarations =
        " xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    struct Case {
        const char* name;
        std::string text;
        const char* missed;  // the marker the refusal names
    };
    // The rows keep only a pointer into this string, so it has to be declared before the table and
    // live as long as it.
    const std::string transportTag = "das Start-Tag ':transport' oder '<transport'";
    // The third field steers how the expected text is built: null stands for an empty file, and a
    // text that begins with ": " is a complete sentence about the version. Other texts are the
    // marker that was not found. The rows with 40000 and 33000 filler characters are well-formed
    // but push what the scan needs behind byte 32768.
    const Case cases[] = {
        {"empty file", "", nullptr},
        {"no schema location", "<?xml version=\"1.0\"?><invoice:request" + declarations + ">" + transport +
             "</invoice:request>",
         "das Attribut xsi:schemaLocation des Namensraums 'http://www.w3.org/2001/XMLSchema-instance' im Start-Tag "
         "<invoice:request>"},
        {"schema location without the invoice namespace",
         "<invoice:request" + declarations +
             " xsi:schemaLocation=\"http://www.w3.org/2000/09/xmldsig# xmldsig-core-schema.xsd\">" + transport +
             "</invoice:request>",
         "ein Ort, den xsi:schemaLocation des Wurzelelements dem Namensraum "
         "'http://www.forum-datenaustausch.ch/invoice' zuordnet"},
        {"no schema file name",
         "<invoice:request" + declarations + " xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice "
             "generalInvoiceRequest_450\">" + transport + "</invoice:request>",
         "ein Schemadateiname auf '.xsd', der Ort des Namensraums des Wurzelelements ist 'generalInvoiceRequest_450'"},
        {"no version",
         "<invoice:request" + declarations + " xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice "
             "generalInvoiceRequest_abc.xsd\">" + transport + "</invoice:request>",
         "eine Versionsnummer nach dem letzten '_' des Schemadateinamens 'generalInvoiceRequest_abc.xsd'"},
        {"no transport", root + "<invoice:payload/></invoice:request>", transportTag.c_str()},
        {"transport without recipient", root + "<invoice:transport from=\"1\"/></invoice:request>",
         "das Attribut 'to' von transport"},
        {"transport value not closed", root + "<invoice:transport from=\"1\" to=\"2/></invoice:request>",
         "das Attribut 'to' von transport"},
        {"transport beyond the scanned bytes",
         root + "<!--" + std::string(40000, 'x') + "-->" + transport + "</invoice:request>", transportTag.c_str()},
        {"schema name and transport beyond the scanned bytes after a large internal subset",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE invoice:request [<!-- " + std::string(33000, 'x') + " -->]>" +
             root.substr(22) + transport + "</invoice:request>",
         "das Start-Tag des Wurzelelements"},
        // A file that names an older version is named by what it has: the transport of a later
        // version (whose sender it names, with the version to name), else the party it lacks.
        {"a 4.10 location on a file with a transport",
         "<?xml version=\"1.0\"?>\n<invoice:request" + declarations +
             " xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice generalInvoiceRequest_410.xsd\">" +
             transport + "</invoice:request>",
         ": Die Datei nennt die Version 4.10, ihr Absender steht aber in <transport from=\"1\"> wie ab 4.30. Nennen "
         "Sie in xsi:schemaLocation die Version der Datei: generalInvoiceRequest_450.xsd, _440 oder _430."},
        {"a 4.10 location on a file with a sender and no recipient",
         "<?xml version=\"1.0\"?>\n<invoice:request" + declarations +
             " xsi:schemaLocation=\"http://www.forum-datenaustausch.ch/invoice generalInvoiceRequest_410.xsd\">"
             "<invoice:header><invoice:sender ean_party=\"7601000000016\"/></invoice:header></invoice:request>",
         ": Die Datei nennt die Version 4.10, ohne deren <recipient ean_party=\"…\">; gelesen werden die Versionen "
         "4.50, 4.40 und 4.30."},
        {"encrypted part without key name",
         root + transport + "<invoice:payload><EncryptedData Type=\"e\"><CipherData/></EncryptedData>"
                "</invoice:payload></invoice:request>",
         "der Schlüsselname '<KeyName>' der verschlüsselten Daten"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("bad.xml");
        WriteFileText(path, c.text);
        xmlHandler handler = Handler();
        xmlHandler::XSDInfo info;
        EXPECT_EQ(kStatus501, handler.GetXSDInfo(path, info));
        // The file and what it is not, in the module's language (German here).
        // The marker missed, and in how many bytes.
        const std::string scanned = std::to_string(std::min<size_t>(c.text.size(), 32768));
        // (What to write instead may follow the count.)
        // A version that is not read is named in a sentence of its own.
        const bool version = c.missed != nullptr && std::string(c.missed).rfind(": ", 0) == 0;
        // Builds one of three texts: empty file, unsupported version, or marker not found. The
        // last one states the number of bytes searched, which is the file size for a short file
        // and 32768 for the row with 40000 filler characters. It is left open at the end because
        // more may follow.
        const std::wstring what = c.missed == nullptr ? L" ist leer)"
                                  : version ? L" wird nicht als generalInvoiceRequest-XML-Datei gelesen" +
                                                  rechnova::sys::FromUtf8(c.missed) + L")!"
                                            : L" wird nicht als generalInvoiceRequest-XML-Datei gelesen (in den ersten " +
                                                  rechnova::sys::FromUtf8(scanned) + L" Bytes nicht gefunden: " +
                                                  rechnova::sys::FromUtf8(c.missed);
        EXPECT_NE(std::wstring::npos, Abort().find(L"(POS=501: " + rechnova::sys::FromUtf8(path) + what))
            << Narrow(Abort());
        // In the rows without a transport the schema name itself is readable, yet it must not be
        // returned. After a failure the caller gets no schema name from a scan that stopped
        // halfway.
        EXPECT_TRUE(info.schemaFile.empty());
    }

    xmlHandler handler = Handler();
    xmlHandler::XSDInfo info;
    // A path that does not exist and a folder share the status 245 and differ only in the text.
    // The first text is compared whole, so it also fixes that the method and the full path are
    // named.
    EXPECT_EQ(kStatus245, handler.GetXSDInfo(Path("missing.xml"), info));
    EXPECT_EQ(L"Das File [GetXSDInfo::" + rechnova::sys::FromUtf8(Path("missing.xml")) + L"] existiert nicht!",
              Abort());
    EXPECT_EQ(kStatus245, handler.GetXSDInfo(Root(), info));
    EXPECT_NE(std::wstring::npos, Abort().find(L" ist ein Ordner, keine Datei")) << Narrow(Abort());
}

// ------------------------------------------------------------------ split

// Each base64 text of a document moves byte for byte into its own staged
// file, whose decoding equals what xmllint decodes from the element; url
// documents, a foreign "kavrin://" reference, a base64 element outside a
// document and the characters of the text stay as they were.
TEST_F(XmlHandlerTest, SplitMovesBase64TextsIntoStagedFiles) {
    // 300 bytes are a multiple of three and give 400 characters without padding: six lines of 64
    // and one of 16 in the layout built below. 5000 bytes leave a remainder of two, so the other
    // text ends with one "=".
    const std::string doc0 = Bytes(5000, 1), doc1 = Bytes(300, 2);
    const std::string src0 = Path("doc0.bin"), src1 = Path("doc1.bin");
    WriteFileText(src0, doc0);
    WriteFileText(src1, doc1);
    CBase64Coder coder;
    ASSERT_EQ(0, coder.EncodeFile(src0, Path("doc0.b64")));
    const std::string text0 = ReadFileText(Path("doc0.b64"));  // 76-character lines, CR LF
    // Another sender's layout: indented 64-character lines.
    const std::string peer = Shell("base64 -w 64 " + ShellQuote(src1)).output;
    std::string text1 = "\n";
    // Each pass takes one line and steps behind its line feed. The loop relies on base64 ending
    // its last line with a line feed too.
    for (size_t at = 0; at < peer.size();) {
        const size_t nl = peer.find('\n', at);
        text1 += "        " + peer.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    text1 += "      ";

    // Four kinds of content have to stay apart: two documents with base64 text, one with an
    // ordinary url, one whose url already looks like a staged file, and a base64 element outside
    // the documents. The literal is split after "\x8D" because the "a" that follows is a
    // hexadecimal digit and would be read as part of the escape.
    const std::string original =
        "\xEF\xBB\xBF" + std::string(kHead450) +
        "<invoice:payload><invoice:body><invoice:remark>\xC4\x8D" "au \xC5\x82\xC3\xB3\xC5\x91</invoice:remark>\n"
        "<invoice:online><invoice:base64>QUJD</invoice:base64></invoice:online>\n"
        "<invoice:documents number=\"4\">\n"
        "<invoice:document filename=\"a.pdf\" mimeType=\"application/pdf\" title=\"a\"><invoice:base64>" + text0 +
        "</invoice:base64></invoice:document>\n"
        "<invoice:document filename=\"l\" mimeType=\"application/pdf\" title=\"l\"><invoice:url>https://example.org/x.b64"
        "</invoice:url></invoice:document>\n"
        "<invoice:document filename=\"b.png\" mimeType=\"image/png\" title=\"b\"><invoice:base64>" + text1 +
        "</invoice:base64></invoice:document>\n"
        "<invoice:document filename=\"e\" mimeType=\"application/pdf\" title=\"e\"><invoice:url>kavrin:///etc/hostname.b64"
        "</invoice:url></invoice:document>\n"
        "</invoice:documents></invoice:body></invoice:payload></invoice:request>\n";
    const std::string input = Path("in.xml");
    WriteFileText(input, original);

    xmlHandler handler = Handler();
    std::string text;
    ASSERT_EQ(0, handler.SplitXMLFile(input, L"invoice", text)) << Narrow(Abort());

    // The bytes stay as they are, the byte-order mark included, and
    // characters beyond any single-byte code page survive.
    EXPECT_EQ(0u, text.find("\xEF\xBB\xBF<?xml"));
    EXPECT_NE(std::string::npos, text.find("\xC4\x8D" "au \xC5\x82\xC3\xB3\xC5\x91"));
    // Only the texts of document elements are taken out.
    EXPECT_EQ(text.find("<invoice:base64>"), text.find("<invoice:online><invoice:base64>QUJD</invoice:base64>") + 16);
    // The first base64 start tag left in the text is the one inside the online element. Searching
    // from one character further must find no other, which shows that both document texts were
    // taken out.
    EXPECT_EQ(std::string::npos, text.find("<invoice:base64>", text.find("<invoice:base64>") + 1));
    EXPECT_NE(std::string::npos, text.find("<invoice:url>https://example.org/x.b64</invoice:url>"));
    EXPECT_NE(std::string::npos, text.find("<invoice:url>kavrin:///etc/hostname.b64</invoice:url>"));
    const std::string split = Path("split.xml");
    WriteFileText(split, text);
    // Taking the texts out must leave a well-formed file, since this text is what gets parsed
    // afterwards.
    EXPECT_EQ(0, Shell("xmllint --noout --nonet " + ShellQuote(split)).status);
    // The split copy is gone; the staged files stay.
    for (const auto& entry : fs::directory_iterator(m_workDir)) EXPECT_NE(".xml", entry.path().extension());

    const std::vector<std::string> staged = StagedUrls(text, "invoice:");
    // Two paths come from the split and the third is the reference the input already held. They
    // appear in document order, so the foreign one has index 2.
    ASSERT_EQ(3u, staged.size());
    EXPECT_EQ("/etc/hostname.b64", staged[2]);
    const std::string sources[] = {src0, src1};
    const std::string texts[] = {text0, text1};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(staged[i]);
        std::string path;
        ASSERT_TRUE(xmlHandler::StagedFileFromUrl(rechnova::sys::FromUtf8("kavrin://" + staged[i]), m_workDir, &path));
        EXPECT_EQ(staged[i], path);
        EXPECT_EQ(0u, path.rfind(m_workDir, 0));
        // The staged file holds the text exactly as it stood between the tags, with indentation
        // and line breaks. Decoding it is a separate check.
        EXPECT_EQ(texts[i], ReadFileText(path));
        // The option -i skips characters outside the alphabet, such as the indentation and the
        // carriage returns. The status of the pipeline is that of cmp, so 0 means the decoded
        // bytes equal the source.
        EXPECT_EQ(0, Shell("base64 -d -i " + ShellQuote(path) + " | cmp - " + ShellQuote(sources[i])).status);
        // XPath counts from 1. The expression accepts only base64 elements that are children of a
        // document, so number 1 is the first document's text and not the "QUJD" of the online
        // element.
        const std::string n = std::to_string(i + 1);
        EXPECT_EQ(0, Shell("xmllint --nonet --xpath " +
                           ShellQuote("string((//*[local-name()='document']/*[local-name()='base64'])[" + n + "])") +
                           " " + ShellQuote(input) +
                           " | base64 -d -i | cmp - " + ShellQuote(sources[i]))
                         .status);
    }
    // The reference that the file brought along is no staged file of ours.
    EXPECT_FALSE(xmlHandler::StagedFileFromUrl(L"kavrin:///etc/hostname.b64", m_workDir, nullptr));
    // Putting the staged texts back must give the input byte for byte. This also covers everything
    // between the documents that the checks above don't look at.
    EXPECT_EQ(original, Rejoin(text, "invoice:", m_workDir));
}

// Start tag, text and end tag cut by the 32768-byte pieces at every offset
// near the border, with and without prefix: the split takes the element
// whole and copies everything around it unchanged.
TEST_F(XmlHandlerTest, SplitFindsElementsAcrossPieceBorders) {
    struct Prefix {
        const wchar_t* given;
        const char* written;
    };
    // The prefix may be given with or without its colon, and both mean "invoice:". An empty one
    // stands for files that use the default namespace.
    const Prefix prefixes[] = {{L"invoice", "invoice:"}, {L"invoice:", "invoice:"}, {L"", ""}};
    const std::string content = "QUJD\r\nREVG\r\nR0g=";
    for (const Prefix& prefix : prefixes) {
        const std::string p = prefix.written;
        const std::string element = "<" + p + "base64>" + content + "</" + p + "base64>";
        // border is the offset at which the element begins. With a prefix the element has 16 + 16
        // + 17 = 49 bytes, so the loop runs from 32717, where it ends two bytes before the piece
        // border, to 32770, where it begins two bytes after it. Each possible cut through the tags
        // and the text lies in between.
        for (size_t border = 32768 - element.size() - 2; border <= 32768 + 2; ++border) {
            SCOPED_TRACE(p + " " + std::to_string(border));
            std::string text = "<?xml version=\"1.0\"?>\n<r xmlns" + std::string(p.empty() ? "" : ":invoice") +
                               "=\"http://www.forum-datenaustausch.ch/invoice\"><" + p + "document><!--";
            // The filler in the comment is measured so that the text is exactly border characters
            // long once "-->" is added. The 3 subtracted is the length of that end marker.
            text += std::string(border - text.size() - 3, 'p') + "-->";
            text += element + "</" + p + "document><x/></r>\n";
            const std::string input = Path("border.xml");
            WriteFileText(input, text);
            xmlHandler handler(&m_key, m_workDir, m_common.get());
            std::string split;
            ASSERT_EQ(0, handler.SplitXMLFile(input, prefix.given, split)) << Narrow(Abort());
            EXPECT_EQ(1u, StagedUrls(split, p).size());
            EXPECT_EQ(text, Rejoin(split, p, m_workDir));
            // The files are removed only after Rejoin has read them. Otherwise each of the many
            // rounds would leave one more file in the working folder.
            for (const std::string& staged : StagedUrls(split, p)) ::unlink(staged.c_str());
        }
    }
}

// Encrypted files are refused, with or without the "xenc" prefix; elements
// whose text cannot be taken apart fail with 247, those whose text is no
// xs:base64Binary text with 113 naming the document; a missing file with 245.
TEST_F(XmlHandlerTest, SplitRefusals) {
    const std::string head = std::string(kHead450) + "<invoice:payload>";
    const std::string document = head + "<invoice:document>";
    struct Case {
        const char* name;
        std::string text;
        LONG status;
        const wchar_t* abort;
    };
    // "Rgn=" and "Rh==" have a valid length and alphabet but leave bits set that the padding says
    // are unused. "n" is 39, binary 100111, and its last two bits should be 0; "h" is 33, binary
    // 100001, and its last four should be. The row after a url document shows that such a document
    // is counted as well, so the bad text belongs to document 2.
    const Case cases[] = {
        {"encrypted", head + "<EncryptedData xmlns=\"http://www.w3.org/2001/04/xmlenc#\"/></invoice:payload>",
         kStatus508, L"ist verschlüsselt"},
        {"encrypted with prefix",
         head + "<xenc:EncryptedData xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\"/></invoice:payload>",
         kStatus508, L"ist verschlüsselt"},
        {"element inside the text", document + "<invoice:base64>QUJD<invoice:x/>REVG</invoice:base64>", kStatus113,
         L"base64' des Dokuments 1 auf Zeile 4: das Start-Tag '<invoice:x' gefunden, wo nur Base64-Text stehen darf."},
        {"text not closed", document + "<invoice:base64>QUJDREVG", kStatus247, L"Das 1. Dokument"},
        {"non-canonical end", document + "<invoice:base64>QUJDRgn=</invoice:base64>", kStatus113,
         L"base64' des Dokuments 1 auf Zeile 4: der Text ist kein gültiger Wert des atomaren Typs 'xs:base64Binary'"},
        {"second text of a length not a multiple of four",
         document + "<invoice:base64>QUJD</invoice:base64></invoice:document><invoice:document>"
                    "<invoice:base64>QUJDR</invoice:base64>",
         kStatus113,
         L"des Dokuments 2"},
        {"text after a url document",
         document + "<invoice:url>https://example.org/</invoice:url></invoice:document><invoice:document>"
                    "<invoice:base64>Rh==</invoice:base64>",
         kStatus113, L"des Dokuments 2"},
        {"second element not closed",
         document + "<invoice:base64>QUJD</invoice:base64><invoice:base64>QUJD</invoice:base6", kStatus247,
         L"Das 2. Dokument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = Path("refused.xml");
        WriteFileText(input, c.text);
        xmlHandler handler = Handler();
        // The text is filled beforehand so that the check for an empty result proves something:
        // after a refusal the split must have cleared the caller's string and not merely left it
        // alone.
        std::string text = "left over";
        EXPECT_EQ(c.status, handler.SplitXMLFile(input, L"invoice", text));
        EXPECT_NE(std::wstring::npos, Abort().find(c.abort)) << Narrow(Abort());
        EXPECT_TRUE(text.empty());
    }
    xmlHandler handler = Handler();
    std::string text;
    EXPECT_EQ(kStatus245, handler.SplitXMLFile(Path("missing.xml"), L"invoice", text));
    EXPECT_NE(std::wstring::npos, Abort().find(L"[SplitXMLFile1::")) << Narrow(Abort());
}

// A large document is streamed through split and merge alike.
TEST_F(XmlHandlerTest, LargeDocumentSurvivesMergeAndSplit) {
    RecordList<DocumentRecord> documents;
    // The 17 extra bytes make the size 3145745, which leaves a remainder of two when divided by
    // three, so the text ends with one "=". The encoded text has more than four million characters
    // and spans well over a hundred pieces of 32768 bytes.
    documents.Add(FileDocument("big.bin", Bytes(3 * 1024 * 1024 + 17, 9)));
    const std::wstring xml = L"<?xml version=\"1.0\"?>\n<r xmlns:invoice=\"http://www.forum-datenaustausch.ch/invoice\">"
                             L"<invoice:document><invoice:base64>" + xmlHandler::DocumentPlaceholder(0) +
                             L"</invoice:base64></invoice:document></r>";
    const std::string merged = Path("merged.xml");
    xmlHandler merge = Handler();
    ASSERT_EQ(0, merge.MergeXMLFile(Narrow(xml), "invoice", documents, merged)) << Narrow(Abort());

    xmlHandler split = Handler();
    std::string text;
    ASSERT_EQ(0, split.SplitXMLFile(merged, L"invoice", text)) << Narrow(Abort());
    const auto staged = StagedUrls(text, "invoice:");
    ASSERT_EQ(1u, staged.size());
    // Compares the encoded texts and not only the decoded content, so the line breaks must survive
    // both steps unchanged.
    EXPECT_EQ(0, Shell("cmp " + ShellQuote(staged[0]) + " " + ShellQuote(documents[0].bstrBase64File.Utf8())).status);
}

// ------------------------------------------------------------------ merge

// Placeholders are the base64 text of the two-digit position; positions
// outside 0..99 have none.
TEST_F(XmlHandlerTest, PlaceholdersAreTheBase64OfTwoDigits) {
    const LONG positions[] = {0, 1, 9, 10, 12, 37, 45, 58, 64, 90, 99};
    std::string digits, ours;
    for (LONG p : positions) {
        // The position is padded to two digits, so 9 is listed as " 09". Each entry starts with a
        // blank because the list is placed directly after "in" in the shell loop.
        digits += (p < 10 ? " 0" : " ") + std::to_string(p);
        ours += Narrow(xmlHandler::DocumentPlaceholder(p)) + "\n";
    }
    // printf writes the digits without a line feed, which would otherwise be encoded along with
    // them. The line feed that base64 adds after each result is matched by the one appended to
    // ours.
    const auto peer = Shell("for i in" + digits + "; do printf %s $i | base64; done");
    ASSERT_EQ(0, peer.status);
    EXPECT_EQ(peer.output, ours);
    // "00" is the bytes 0x30 0x30. In groups of six bits that is 001100, 000011 and 0000 filled up
    // with two zeros, so 12, 3 and 0, which are "M", "D" and "A", and one "=" for the missing
    // third byte.
    EXPECT_EQ(L"MDA=", xmlHandler::DocumentPlaceholder(0));
    EXPECT_EQ(L"MTI=", xmlHandler::DocumentPlaceholder(12));
    EXPECT_EQ(L"", xmlHandler::DocumentPlaceholder(100));
    EXPECT_EQ(L"", xmlHandler::DocumentPlaceholder(-1));
}

// A 4.50 file with two file documents (one staged, one encoded on the fly)
// and a url document between them: the merged file validates against the
// published schema, each element decodes to its source, and the split of the
// merged file gives staged files equal to the originals byte for byte.
TEST_F(XmlHandlerTest, MergeThenSplitGivesTheDocumentsBack) {
    RecordList<DocumentRecord> documents;
    // 57 bytes encode to one line of 76 characters, so 171 bytes fill exactly three lines without
    // padding. This checks the end of a text that stops right at a line border.
    documents.Add(FileDocument("report.pdf", Bytes(57 * 3, 3)));
    documents.Add(UrlDocument(L"https://example.org/scan.pdf"));
    // 1001 bytes end in the middle of a line and need one "=". No staged file exists for this
    // document, so the merge has to encode the source while it writes.
    documents.Add(FileDocument("photo.png", Bytes(1001, 4), false));

    std::string sample = ReadFileText((SampleDir() / "elexis_450_tg_mvg_qr.xml").string());
    std::string docs = "<invoice:documents number=\"3\">";
    const char* names[] = {"report.pdf", "scan.pdf", "photo.png"};
    for (LONG p = 0; p < 3; ++p) {
        docs += std::string("<invoice:document title=\"t\" filename=\"") + names[p] + "\" mimeType=\"application/pdf\">";
        // The placeholder is made from the position in the whole list, not from a count of the
        // file documents. The url document has position 1, so the photo behind it is placeholder
        // 02.
        docs += documents[p].bIsURL ? "<invoice:url>https://example.org/scan.pdf</invoice:url>"
                                    : "<invoice:base64>" + Narrow(xmlHandler::DocumentPlaceholder(p)) +
                                          "</invoice:base64>";
        docs += "</invoice:document>";
    }
    docs += "</invoice:documents>";
    sample.insert(sample.find("</invoice:body>"), docs);

    const std::string merged = Path("merged.xml");
    xmlHandler merge = Handler();
    ASSERT_EQ(0, merge.MergeXMLFile(sample, "invoice", documents, merged)) << Narrow(Abort());
    const std::string text = ReadFileText(merged);
    EXPECT_EQ(std::string::npos, text.find("MDA=</"));
    EXPECT_EQ(std::string::npos, text.find("Mj=</"));
    EXPECT_EQ(0, Shell("xmllint --noout --nonet --schema " + ShellQuote(RECHNOVA_LIB_DIR "/generalInvoiceRequest_450.xsd") +
                       " " + ShellQuote(merged))
                     .status);
    // The url document at position 1 has no bytes to compare, so sources 0 and 1 are documents 0
    // and 2. The XPath below counts base64 elements in the same way.
    const std::string sources[] = {documents[0].bstrFile.Utf8(), documents[2].bstrFile.Utf8()};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, Shell("xmllint --nonet --xpath " +
                           ShellQuote("string((//*[local-name()='base64'])[" + std::to_string(i + 1) + "])") + " " +
                           ShellQuote(merged) + " | base64 -d -i | cmp - " + ShellQuote(sources[i]))
                         .status);
    }

    xmlHandler split = Handler();
    std::string back;
    ASSERT_EQ(0, split.SplitXMLFile(merged, L"invoice", back)) << Narrow(Abort());
    const auto staged = StagedUrls(back, "invoice:");
    ASSERT_EQ(2u, staged.size());
    // The staged text of the first document, byte for byte; both decode to their sources.
    EXPECT_EQ(0, Shell("cmp " + ShellQuote(staged[0]) + " " + ShellQuote(documents[0].bstrBase64File.Utf8())).status);
    // Both staged texts are decoded with the project's own coder and compared with their sources.
    // For the photo this is the only comparison after the split, as there was no staged text
    // before the merge.
    for (int i = 0; i < 2; ++i) {
        const std::string decoded = Path("decoded" + std::to_string(i));
        CBase64Coder coder;
        ASSERT_EQ(CBase64Coder::kDone, coder.DecodeFile(staged[i], decoded));
        EXPECT_EQ(0, Shell("cmp " + ShellQuote(decoded) + " " + ShellQuote(sources[i])).status);
    }
    EXPECT_NE(std::string::npos, back.find("<invoice:url>https://example.org/scan.pdf</invoice:url>"));
}

// Texts without file documents or without placeholders are written as they are.
TEST_F(XmlHandlerTest, MergeWithoutFileDocumentsWritesTheTextUnchanged) {
    RecordList<DocumentRecord> none, urls;
    urls.Add(UrlDocument(L"https://example.org/a.pdf"));
    // The character beyond Latin-1 and the blanks behind the root element would show a conversion
    // or a trimming of the text. The literal is split after "\x010D" because the "a" that follows
    // would be read as another hexadecimal digit.
    const std::wstring text =
        L"<?xml version=\"1.0\"?>\n<r>\x010D" L"au <invoice:url>https://example.org/a.pdf</invoice:url></r>    ";
    for (const RecordList<DocumentRecord>* list : {&none, &urls}) {
        const std::string out = Path("plain.xml");
        xmlHandler handler = Handler();
        ASSERT_EQ(0, handler.MergeXMLFile(Narrow(text), "invoice", *list, out)) << Narrow(Abort());
        EXPECT_EQ(Narrow(text), ReadFileText(out));
    }
}

// Every document that cannot be written fails the merge with 507 (never an
// empty element); the cause names the document's problem.
TEST_F(XmlHandlerTest, MergeFailures) {
    // The content is valid base64, so the refusal of this file can only come from where it lies.
    const std::string outside = Path("outside.b64");
    WriteFileText(outside, "QUJD");
    DocumentRecord unreadable = FileDocument("gone.pdf", "x", false);
    ::unlink(unreadable.bstrFile.Utf8().c_str());
    // The source of this record exists and could be encoded. The merge must still fail on the
    // staged file outside the folder and not quietly turn to the source.
    DocumentRecord foreign = FileDocument("foreign.pdf", "ABC", false);
    foreign.bstrBase64File = CBstr::FromUtf8(outside);
    // The staged file is overwritten after it was made: "Rgn=" leaves bits set under its padding.
    // This shows that the merge checks a staged text again and does not copy it unread.
    DocumentRecord nonCanonical = FileDocument("f.pdf", "F");
    WriteFileText(nonCanonical.bstrBase64File.Utf8(), "Rgn=");
    DocumentRecord stagedGone = FileDocument("gone2.pdf", "ABC");
    ::unlink(stagedGone.bstrBase64File.Utf8().c_str());
    ::unlink(stagedGone.bstrFile.Utf8().c_str());

    const std::string first = "<r><invoice:base64>MDA=</invoice:base64></r>";
    struct Case {
        const char* name;
        std::vector<DocumentRecord> list;
        std::string text;
        std::string output;
        std::wstring cause;  // part of the abort text
    };
    const std::string out = Path("out.xml");
    // "MDE=" is the placeholder 01 and "MDU=" is 05, and the expected texts name these numbers as
    // they stand. In the row with two placeholders the first can be filled, and the second follows
    // it directly, so the search must go on right behind the first. The bytes ED A0 80 would
    // encode the surrogate U+D800, which UTF-8 does not allow.
    const Case cases[] = {
        {"source cannot be read", {unreadable}, first, out, rechnova::sys::FromUtf8(unreadable.bstrFile.Utf8())},
        {"staged file and source gone", {stagedGone}, first, out, rechnova::sys::FromUtf8(stagedGone.bstrFile.Utf8())},
        {"staged file outside the working folder", {foreign}, first, out, rechnova::sys::FromUtf8(outside)},
        {"staged text with a non-canonical end", {nonCanonical}, first, out,
         rechnova::sys::FromUtf8(nonCanonical.bstrBase64File.Utf8())},
        {"placeholder names a url document",
         {FileDocument("a.pdf", "A"), UrlDocument(L"https://example.org")},
         "<r><invoice:base64>MDE=</invoice:base64></r>", out, L"Einfügen des 1. Dokuments"},
        {"placeholder beyond the list", {FileDocument("b.pdf", "B")}, "<r><invoice:base64>MDU=</invoice:base64></r>",
         out, L"Einfügen des 5. Dokuments"},
        {"placeholder right after another one", {FileDocument("e.pdf", "E")},
         "<r><invoice:base64>MDA=<invoice:base64>MDU=</invoice:base64></r>", out, L"Einfügen des 5. Dokuments"},
        {"text that is not well-formed UTF-8", {FileDocument("c.pdf", "C")}, "<r>\xED\xA0\x80</r>", out,
         L"Err="},
        {"output folder missing", {FileDocument("d.pdf", "D")}, first, Path("no/out.xml"),
         L"[" + rechnova::sys::FromUtf8(Path("no/out.xml")) + L"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordList<DocumentRecord> list;
        for (const DocumentRecord& d : c.list) list.Add(d);
        xmlHandler handler = Handler();
        EXPECT_EQ(kStatus507, handler.MergeXMLFile(c.text, "invoice", list, c.output));
        const std::wstring abort = Abort();
        // Whatever the cause, the abort text begins with the same sentence. The cause is looked
        // for anywhere behind it.
        EXPECT_EQ(0u, abort.find(L"Fehler beim Schreiben des XML Inhalts in das File [")) << Narrow(abort);
        EXPECT_NE(std::wstring::npos, abort.find(c.cause)) << Narrow(abort);
    }
}

// ------------------------------------------------------------------ staged references and names

// A "kavrin://" reference is honoured only for a regular file directly in the working folder.
TEST_F(XmlHandlerTest, StagedReferencesOnlyInsideTheWorkingFolder) {
    // Each file set up here differs in one property from the one that is accepted: its folder, its
    // depth, its type or its suffix. The content is the same, so it cannot be what decides.
    WriteFileText(m_workDir + "1.b64", "QUJD");
    WriteFileText(Path("2.b64"), "QUJD");
    fs::create_directory(m_workDir + "sub");
    WriteFileText(m_workDir + "sub/3.b64", "QUJD");
    fs::create_directory(m_workDir + "4.b64");
    // The link lies in the working folder under a fitting name, but its target lies outside.
    // Judging by the target's type alone would accept it.
    ASSERT_EQ(0, ::symlink(Path("2.b64").c_str(), (m_workDir + "5.b64").c_str()));
    WriteFileText(m_workDir + "6.txt", "QUJD");

    const std::string w = m_workDir;
    struct Case {
        std::string url;
        bool accepted;
    };
    // "./1.b64" is accepted because it still names a file directly in the folder, while "../2.b64"
    // and "sub/3.b64" leave that level. The scheme has to be present and in lower case, and a path
    // that is not absolute is refused.
    const Case cases[] = {
        {"kavrin://" + w + "1.b64", true},
        {"kavrin://" + w + "./1.b64", true},
        {"kavrin://" + w + "1.b64.missing", false},
        {"kavrin://" + Path("2.b64"), false},
        {"kavrin://" + w + "../2.b64", false},
        {"kavrin://" + w + "sub/3.b64", false},
        {"kavrin://" + w + "4.b64", false},
        {"kavrin://" + w + "5.b64", false},
        {"kavrin://" + w + "6.txt", false},
        {"kavrin:///etc/passwd.b64", false},
        {"kavrin://1.b64", false},
        {w + "1.b64", false},
        {"KAVRIN://" + w + "1.b64", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string path = "unchanged";
        EXPECT_EQ(c.accepted, xmlHandler::StagedFileFromUrl(rechnova::sys::FromUtf8(c.url), m_workDir, &path));
        EXPECT_EQ(c.accepted ? c.url.substr(9) : std::string("unchanged"), path);
    }
}

// New names lie in the working folder, carry the suffix and are ours alone;
// without a working folder there is none.
TEST_F(XmlHandlerTest, TemporaryNames) {
    xmlHandler handler = Handler();
    const std::string a = handler.getTmpFilename(".b64");
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(0u, a.rfind(m_workDir, 0));
    EXPECT_EQ(".b64", fs::path(a).extension());
    struct stat st;
    // The call does more than invent a name: the file already exists when it returns, which
    // reserves the name. lstat is used so that a symbolic link would not pass as a regular file.
    ASSERT_EQ(0, ::lstat(a.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the owner may read and write the file, since it is going to hold the content of invoice
    // documents.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The first file still exists, so the second call has to find another name although the suffix
    // is the same.
    EXPECT_NE(a, handler.getTmpFilename(".b64"));

    xmlHandler none(&m_key, Root() + "/missing/", m_common.get());
    EXPECT_EQ("", none.getTmpFilename(".xml"));
    // An empty folder must not fall back to the current directory. As with a missing folder, the
    // empty name tells the caller that no file was made.
    xmlHandler empty(&m_key, "", m_common.get());
    EXPECT_EQ("", empty.getTmpFilename(".xml"));
}

}  // namespace

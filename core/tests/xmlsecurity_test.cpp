// Signing and encrypting request files, judged by the outside peers: xmlsec1
// verifies the signatures and decrypts the bodies, xmllint validates against
// the published schema and compares canonical forms, openssl makes every key
// and certificate in the run and names the issuers. Covered: the signed and
// the encrypted form, PKCS#12 files in OpenSSL 3's and in the legacy format,
// the recipient key name, each encryption readable by its own recipient only
// (also when two recipients share a key name), the failure codes and texts, a
// failed write, prefixes and document kinds, large documents, and entities
// that must stay unresolved.
#include <gtest/gtest.h>
#include <rechnova/errortable.h>

#include <libxml/parser.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <rechnova/sysutil.h>

#include "coretest.h"
#include "testkeys.h"
#include "xml/xmlbase.h"
#include "xml/xmlsecurity.h"

#include <rechnova/errortable.h>

namespace fs = std::filesystem;
using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellOutcome;
using rechnova::test::ShellQuote;
using Keys = rechnova::test::TestKeys;
using rechnova::test::WriteFileText;
using rechnova::xml::CCertificateInfo;
using rechnova::xml::CXmlSecurity;

namespace {

const char kInvoiceNs[] = "http://www.forum-datenaustausch.ch/invoice";
const wchar_t kPassword[] = L"s3cret pass";
const char kUnknownName[] = "kavrin_430_unknown_issuer_unknown_serial";

std::string SchemaFile() { return RECHNOVA_LIB_DIR "/generalInvoiceRequest_450.xsd"; }

// The public sample invoices: ../shared/samples beside the source tree.
std::string SampleFile() {
    return (fs::path(RECHNOVA_SAMPLE_DIR) /
            "elexis_450_tg_mvg_qr.xml")
        .lexically_normal()
        .string();
}

bool Exists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// The value of an XPath string expression over a file, by xmllint (blanks at its end taken off).
std::string XPath(const std::string& file, const std::string& expression) {
    return Trim(rechnova::test::XPathString(file, expression));
}

// A small document: <p:root><p:payload><p:body>…</p:body></p:payload></p:root>.
std::string SmallDocument(const std::string& root, const std::string& prefix = "invoice", bool body = true,
                          const std::string& bodyText = "Konsultation") {
    const std::string p = prefix + ":";
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + p + root + " xmlns:" + prefix + "=\"" +
                       kInvoiceNs + "\" language=\"de\"><" + p + "payload type=\"invoice\">";
    if (body) {
        text += "<" + p + "body role=\"physician\"><" + p + "remark>" + bodyText + "</" + p + "remark></" + p +
                "body>";
    }
    text += "</" + p + "payload></" + p + root + ">\n";
    return text;
}

class XmlSecurityTest : public rechnova::test::CoreTest {
protected:
    // Before any test sets its own TMPDIR: the keys live in a folder of the suite.
    static void SetUpTestSuite() { Keys::Get(); }

    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(Keys::Get().ok()) << Keys::Get().error();
        m_dir = WorkDir();
    }

    std::string Key(const std::string& name) const { return Keys::Get().Path(name); }
    std::string File(const std::string& name) const { return m_dir + "/" + name; }

    // A copy of the sample invoice in the test's folder.
    std::string Sample(const std::string& name = "request.xml") const {
        const std::string path = File(name);
        fs::copy_file(SampleFile(), path);
        return path;
    }
    std::string Write(const std::string& name, const std::string& text) const {
        WriteFileText(File(name), text);
        return File(name);
    }

    static ShellOutcome Verify(const std::string& file) {
        return Shell("xmlsec1 --verify --trusted-pem " + ShellQuote(Keys::Get().Path("ca.pem")) + " " +
                     ShellQuote(file));
    }
    static ShellOutcome Validate(const std::string& file) {
        return Shell("xmllint --noout --nonet --schema " + ShellQuote(SchemaFile()) + " " + ShellQuote(file));
    }
    // Decrypts with the private key given the key name that the file asks for.
    static ShellOutcome Decrypt(const std::string& file, const std::string& privateKey, const std::string& output) {
        const std::string name = XPath(file, "//*[local-name()='EncryptedKey']//*[local-name()='KeyName']");
        return Shell("xmlsec1 --decrypt --privkey-pem:" + ShellQuote(name) + " " + ShellQuote(privateKey) +
                     " --output " + ShellQuote(output) + " " + ShellQuote(file));
    }
    static std::string Canonical(const std::string& file) {
        return Shell("xmllint --nonet --c14n " + ShellQuote(file)).output;
    }

    // "<issuer>,serial=<serial>" as openssl prints them, for plain ASCII names
    // and serials without the high bit.
    static std::string OpenSslKeyName(const std::string& der) {
        ShellOutcome issuer = Shell("openssl x509 -inform DER -in " + ShellQuote(der) +
                                    " -noout -issuer -nameopt utf8,sep_comma_plus_space,sname");
        ShellOutcome serial = Shell("openssl x509 -inform DER -in " + ShellQuote(der) + " -noout -serial");
        return Trim(issuer.output).substr(std::string("issuer=").size()) + "," + Trim(serial.output);
    }

    std::string m_dir;
};

// ---------------------------------------------------------------- signing

TEST_F(XmlSecurityTest, SignedInvoiceVerifiesStaysValidAndCoversThePayload) {
    struct Case {
        const char* pfx;
        const wchar_t* password;
    } cases[] = {{"sender.p12", kPassword}, {"sender-legacy.p12", kPassword}, {"sender-utf8.p12", L"Grüezi €"}};
    // The legacy file really is in the older format.
    ASSERT_NE(Shell("openssl pkcs12 -legacy -info -noout -in " + ShellQuote(Key("sender-legacy.p12")) +
                    " -passin pass:'s3cret pass'")
                  .output.find("RC2"),
              std::string::npos);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.pfx);
        const std::string input = Sample(std::string("in-") + c.pfx + ".xml");
        const std::string output = File(std::string("signed-") + c.pfx + ".xml");
        CXmlSecurity security;
        ASSERT_EQ(security.SetWorkingDir(true, m_dir), 0);
        ASSERT_EQ(security.DoSignature(input, output, Key(c.pfx), c.password, "invoice"), 0)
            << rechnova::sys::ToUtf8(security.GetErrorText());

        ShellOutcome verified = Verify(output);
        EXPECT_EQ(verified.status, 0) << verified.output;
        EXPECT_NE(verified.output.find("OK"), std::string::npos) << verified.output;
        ShellOutcome valid = Validate(output);
        EXPECT_EQ(valid.status, 0) << valid.output;

        // The form of the signature.
        EXPECT_EQ(XPath(output, "name(/*/*[last()])"), "ds:Signature");
        EXPECT_EQ(XPath(output, "count(//*[local-name()='Reference'])"), "1");
        EXPECT_EQ(XPath(output, "//*[local-name()='Reference']/@URI"), "#xpointer(/invoice:request/invoice:payload)");
        EXPECT_EQ(XPath(output, "count(//*[local-name()='Transforms'])"), "0");
        EXPECT_EQ(XPath(output, "//*[local-name()='SignatureMethod']/@Algorithm"),
                  "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
        EXPECT_EQ(XPath(output, "//*[local-name()='DigestMethod']/@Algorithm"),
                  "http://www.w3.org/2000/09/xmldsig#sha1");
        EXPECT_EQ(XPath(output, "//*[local-name()='CanonicalizationMethod']/@Algorithm"),
                  "http://www.w3.org/2001/10/xml-exc-c14n#");
        EXPECT_NE(XPath(output, "count(//*[local-name()='KeyInfo']/*[local-name()='X509Data']"
                                "/*[local-name()='X509Certificate'])"),
                  "0");
        EXPECT_EQ(XPath(output, "count(//*[local-name()='KeyName'])"), "0");

        // Written for the owner alone; the input stays.
        struct stat st {};
        ASSERT_EQ(::stat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadFileText(input), ReadFileText(SampleFile()));

        // A changed amount inside the payload breaks the signature.
        std::string text = ReadFileText(output);
        const size_t at = text.find("amount=\"5232.99\"");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 16, "amount=\"5232.98\"");
        const std::string tampered = Write(std::string("tampered-") + c.pfx + ".xml", text);
        EXPECT_NE(Verify(tampered).status, 0);
    }
}

// The prefix is taken with or without colons; the document kind and the
// notification form choose the root that the signature covers.
TEST_F(XmlSecurityTest, ReferenceFollowsPrefixAndDocumentKind) {
    struct Case {
        bool requests;
        const char* prefix;
        const char* docPrefix;
        const char* root;
        const char* uri;
    } cases[] = {
        {true, "invoice", "invoice", "request", "#xpointer(/invoice:request/invoice:payload)"},
        {true, "invoice:", "invoice", "request", "#xpointer(/invoice:request/invoice:payload)"},
        {true, "invoice::", "invoice", "request", "#xpointer(/invoice:request/invoice:payload)"},
        {false, "invoice", "invoice", "response", "#xpointer(/invoice:response/invoice:payload)"},
        {true, "notification:", "notification", "notification",
         "#xpointer(/notification:notification/notification:payload)"},
        {false, "notification", "notification", "notification",
         "#xpointer(/notification:notification/notification:payload)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + (c.requests ? " request" : " response"));
        const std::string input = Write("in" + std::to_string(n) + ".xml", SmallDocument(c.root, c.docPrefix));
        const std::string output = File("out" + std::to_string(n++) + ".xml");
        CXmlSecurity security;
        ASSERT_EQ(security.SetWorkingDir(c.requests, m_dir), 0);
        ASSERT_EQ(security.DoSignature(input, output, Key("sender.p12"), kPassword, c.prefix), 0)
            << rechnova::sys::ToUtf8(security.GetErrorText());
        EXPECT_EQ(XPath(output, "//*[local-name()='Reference']/@URI"), c.uri);
        ShellOutcome verified = Verify(output);
        EXPECT_EQ(verified.status, 0) << verified.output;
    }
}

// Text nodes beyond libxml2's default limit of 10 MB.
TEST_F(XmlSecurityTest, LargeDocumentSigns) {
    const std::string text(11u << 20, 'A');
    const std::string input = Write("large.xml", SmallDocument("request", "invoice", true, text));
    const std::string output = File("large-signed.xml");
    CXmlSecurity security;
    ASSERT_EQ(security.SetWorkingDir(true, m_dir), 0);
    ASSERT_EQ(security.DoSignature(input, output, Key("sender.p12"), kPassword, "invoice"), 0)
        << rechnova::sys::ToUtf8(security.GetErrorText());
    ShellOutcome verified = Verify(output);
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(ReadFileText(output).find(text), std::string::npos);
}

// ---------------------------------------------------------------- encryption

TEST_F(XmlSecurityTest, EncryptedBodyDecryptsToTheSignedInvoice) {
    const std::string input = Sample();
    const std::string signedFile = File("signed.xml");
    const std::string encrypted = File("encrypted.xml");
    CXmlSecurity security;
    ASSERT_EQ(security.SetWorkingDir(true, m_dir), 0);
    ASSERT_EQ(security.DoSignature(input, signedFile, Key("sender.p12"), kPassword, "invoice"), 0);
    ASSERT_EQ(security.DoEncrypt(signedFile, encrypted, Key("A.der"), "invoice"), 0)
        << rechnova::sys::ToUtf8(security.GetErrorText());

    // The body is replaced; the rest stays valid.
    ShellOutcome valid = Validate(encrypted);
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(XPath(encrypted, "count(//*[local-name()='body'])"), "0");
    EXPECT_EQ(XPath(encrypted, "local-name(/*/*[local-name()='payload']/*[local-name()='EncryptedData']/..)"),
              "payload");
    EXPECT_EQ(XPath(encrypted, "//*[local-name()='EncryptedData']/@Type"), "http://www.w3.org/2001/04/xmlenc#Element");
    EXPECT_EQ(XPath(encrypted, "//*[local-name()='EncryptedData']/*[local-name()='EncryptionMethod']/@Algorithm"),
              "http://www.w3.org/2001/04/xmlenc#tripledes-cbc");
    EXPECT_EQ(XPath(encrypted, "count(//*[local-name()='EncryptedKey'])"), "1");
    EXPECT_EQ(XPath(encrypted, "//*[local-name()='EncryptedKey']/*[local-name()='EncryptionMethod']/@Algorithm"),
              "http://www.w3.org/2001/04/xmlenc#rsa-1_5");
    EXPECT_NE(ReadFileText(encrypted).find("<EncryptedData "), std::string::npos);

    // The key name: the certificate's issuer and serial.
    const std::string keyName = XPath(encrypted, "//*[local-name()='EncryptedKey']//*[local-name()='KeyName']");
    EXPECT_EQ(keyName, OpenSslKeyName(Key("A.der")));
    EXPECT_EQ(keyName, "C=CH, O=Test Insurer AG, CN=Recipient CA,serial=0A1B2C");

    // The recipient gets the signed invoice back, and its signature holds.
    const std::string decrypted = File("decrypted.xml");
    ShellOutcome run = Decrypt(encrypted, Key("A.key"), decrypted);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Canonical(decrypted), Canonical(signedFile));
    ShellOutcome verified = Verify(decrypted);
    EXPECT_EQ(verified.status, 0) << verified.output;
    // Another key does not open it.
    EXPECT_NE(Decrypt(encrypted, Key("B.key"), File("other.xml")).status, 0);
}

// libxml2's frees fill each freed block with the type of a namespace node, so
// that a freed node read again (a node set freed after the encryption had
// replaced and freed the body it held) crashes every time rather than now and
// then: the sanitizer does not see reads inside libxml2.
void FreePoisoned(void* block) {
    if (block != nullptr) {
        int* words = static_cast<int*>(block);
        for (size_t i = 0; i < malloc_usable_size(block) / sizeof(int); ++i) words[i] = XML_NAMESPACE_DECL;
    }
    std::free(block);
}

TEST_F(XmlSecurityTest, EncryptionReadsNoFreedNode) {
    const std::string input = Sample();
    const std::string encrypted = File("encrypted.xml");
    xmlFreeFunc free = nullptr;
    xmlMallocFunc allocate = nullptr;
    xmlReallocFunc reallocate = nullptr;
    xmlStrdupFunc duplicate = nullptr;
    ASSERT_EQ(xmlMemGet(&free, &allocate, &reallocate, &duplicate), 0);
    ASSERT_EQ(xmlMemSetup(FreePoisoned, allocate, reallocate, duplicate), 0);
    CXmlSecurity security;
    LONG result = security.SetWorkingDir(true, m_dir);
    if (result == 0) result = security.DoEncrypt(input, encrypted, Key("A.der"), "invoice");
    xmlMemSetup(free, allocate, reallocate, duplicate);
    ASSERT_EQ(result, 0) << rechnova::sys::ToUtf8(security.GetErrorText());
    EXPECT_EQ(XPath(encrypted, "count(//*[local-name()='EncryptedData'])"), "1");
}

// One instance encrypting for one recipient after another: each file opens
// with its own recipient's key only, also when both certificates give the
// same key name.
TEST_F(XmlSecurityTest, EachEncryptionIsForItsOwnRecipientOnly) {
    struct Case {
        const char* first;
        const char* second;
    } cases[] = {{"A", "B"}, {"C", "D"}};
    ASSERT_EQ(CXmlSecurity::RecipientKeyName(Key("C.der")), CXmlSecurity::RecipientKeyName(Key("D.der")));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        const std::string tag = std::string(c.first) + c.second;
        CXmlSecurity security;
        ASSERT_EQ(security.SetWorkingDir(true, m_dir), 0);
        const std::string in1 = Write(tag + "-in1.xml", SmallDocument("request", "invoice", true, "Erste Rechnung"));
        const std::string in2 = Write(tag + "-in2.xml", SmallDocument("request", "invoice", true, "Zweite Rechnung"));
        const std::string out1 = File(tag + "-enc1.xml");
        const std::string out2 = File(tag + "-enc2.xml");
        ASSERT_EQ(security.DoEncrypt(in1, out1, Key(std::string(c.first) + ".der"), "invoice"), 0);
        ASSERT_EQ(security.DoEncrypt(in2, out2, Key(std::string(c.second) + ".der"), "invoice"), 0);

        const std::string firstKey = Key(std::string(c.first) + ".key");
        const std::string secondKey = Key(std::string(c.second) + ".key");
        ShellOutcome run = Decrypt(out2, secondKey, File(tag + "-dec2.xml"));
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(Canonical(File(tag + "-dec2.xml")), Canonical(in2));
        EXPECT_NE(Decrypt(out2, firstKey, File(tag + "-x2.xml")).status, 0);
        run = Decrypt(out1, firstKey, File(tag + "-dec1.xml"));
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(Decrypt(out1, secondKey, File(tag + "-x1.xml")).status, 0);
    }
}

// The document kind picks the body: a response document is not a request's.
TEST_F(XmlSecurityTest, EncryptionTargetFollowsPrefixAndDocumentKind) {
    struct Case {
        bool setKind;  // false: the kind after construction (responses)
        bool requests;
        const char* prefix;
        const char* root;
        LONG result;
    } cases[] = {
        {true, true, "invoice::", "request", 0},
        {true, false, "invoice", "response", 0},
        {false, false, "invoice", "response", 0},
        {false, false, "invoice", "request", 10023},
        {true, true, "invoice", "response", 10023},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string input = Write("in" + std::to_string(n) + ".xml", SmallDocument(c.root));
        const std::string output = File("out" + std::to_string(n++) + ".xml");
        CXmlSecurity security;
        if (c.setKind) {
            ASSERT_EQ(security.SetWorkingDir(c.requests, m_dir), 0);
        }
        ASSERT_EQ(security.DoEncrypt(input, output, Key("A.der"), c.prefix), c.result);
        if (c.result == 0) {
            EXPECT_EQ(XPath(output, "count(//*[local-name()='body'])"), "0");
            EXPECT_EQ(XPath(output, "local-name(//*[local-name()='EncryptedData']/..)"), "payload");
        } else {
            EXPECT_EQ(security.GetErrorCategory(), CXmlSecurity::kCategoryEncryption);
            EXPECT_EQ(security.GetErrorText(), L"XPath evaluation failed");
            EXPECT_FALSE(Exists(output));
        }
    }
}

// ---------------------------------------------------------------- key names

TEST_F(XmlSecurityTest, RecipientKeyNameFromIssuerAndSerial) {
    Keys& keys = Keys::Get();
    ASSERT_TRUE(keys.OpenSsl("genrsa -out names.key 2048", m_dir)) << keys.error();
    std::string bigSan = "subjectAltName=";
    for (int i = 0; i < 80; ++i) bigSan += (i ? ",DNS:host" : "DNS:host") + std::to_string(1000 + i) + ".example.ch";

    struct Case {
        const char* name;
        const char* subject;  // null: no certificate (the file holds `text`)
        const char* serial;
        const char* extra;
        const char* expected;  // null: the fixed name
    } cases[] = {
        {"full", "/C=CH/ST=Zuerich/L=Zuerich/O=Muster AG/OU=Billing/CN=Anna Muster/emailAddress=anna@example.ch",
         "0x01", "",
         "C=CH, S=Zuerich, L=Zuerich, O=Muster AG, OU=Billing, CN=Anna Muster, E=anna@example.ch,serial=01"},
        {"quoted", "/O=Muster\\, Meier AG/CN=Say \"Hi\"/L=Bern;Ost", "0x0A", "",
         "O=\"Muster, Meier AG\", CN=\"Say \"\"Hi\"\"\", L=\"Bern;Ost\",serial=0A"},
        {"multi", "/C=CH/CN=A+OU=B", "0x0A", "", "C=CH, CN=A + OU=B,serial=0A"},
        {"keys",
         "/title=Dr/GN=Anna/SN=Muster/initials=AM/street=Weg 1/DC=example/serialNumber=123/businessCategory=Health",
         "0x0A", "",
         "T=Dr, G=Anna, SN=Muster, I=AM, STREET=Weg 1, DC=example, SERIALNUMBER=123, OID.2.5.4.15=Health,serial=0A"},
        // A serial with the high bit keeps its 00 sign octet.
        {"signbyte", "/CN=X", "0x80FF", "", "CN=X,serial=0080FF"},
        // An empty issuer: ",serial=0A" has 10 characters and is kept.
        {"empty", "/", "0x0A", "", ",serial=0A"},
        // Certificates over 2048 bytes are not read for the name.
        {"big", "/CN=Big", "0x0B", bigSan.c_str(), nullptr},
        // Characters that XML cannot carry (0x01, ESC, U+FFFE): the value's octets in hexadecimal.
        {"control", "/O=Test\x01" "CA/CN=X", "0x0A", "", "O=#54657374014341, CN=X,serial=0A"},
        {"escape", "/CN=Test\x1b[2JCA", "0x0A", "", "CN=#546573741B5B324A4341,serial=0A"},
        {"nonchar", "/CN=Test\xef\xbf\xbe" "CA", "0x0A", "", "CN=#54657374EFBFBE4341,serial=0A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string der = File(std::string(c.name) + ".der");
        ASSERT_TRUE(keys.OpenSsl("req -x509 -key names.key -days 3 -utf8 -multivalue-rdn -subj " + ShellQuote(c.subject) +
                                 " -set_serial " + c.serial + (c.extra[0] ? " -addext " + ShellQuote(c.extra) : "") +
                                 " -outform DER -out " + ShellQuote(der),
                                 m_dir))
            << keys.error();
        EXPECT_EQ(CXmlSecurity::RecipientKeyName(der), c.expected ? c.expected : kUnknownName);
        CCertificateInfo info;
        EXPECT_EQ(info.Load(der), c.expected != nullptr);
    }
    EXPECT_GT(fs::file_size(File("big.der")), 2048u);

    // No certificate at all: the fixed name.
    for (const char* text : {"", "not a certificate"}) {
        EXPECT_EQ(CXmlSecurity::RecipientKeyName(Write("junk.der", text)), kUnknownName);
    }
    EXPECT_EQ(CXmlSecurity::RecipientKeyName(File("missing.der")), kUnknownName);

    // The large certificate still encrypts, under the fixed name.
    ASSERT_TRUE(keys.OpenSsl("req -x509 -key names.key -days 3 -subj /CN=Big -addext " + ShellQuote(bigSan) +
                                 " -outform DER -out " + ShellQuote(File("big2.der")),
                             m_dir));
    const std::string input = Write("in.xml", SmallDocument("request"));
    const std::string output = File("out.xml");
    CXmlSecurity security;
    ASSERT_EQ(security.SetWorkingDir(true, m_dir), 0);
    ASSERT_EQ(security.DoEncrypt(input, output, File("big2.der"), "invoice"), 0);
    EXPECT_EQ(XPath(output, "//*[local-name()='KeyName']"), kUnknownName);
    ShellOutcome run = Decrypt(output, File("names.key"), File("dec.xml"));
    EXPECT_EQ(run.status, 0) << run.output;

    // Issuers with characters that XML cannot carry give files that parse and open.
    for (const char* name : {"control", "escape", "nonchar"}) {
        SCOPED_TRACE(name);
        const std::string encrypted = File(std::string(name) + ".xml");
        ASSERT_EQ(security.DoEncrypt(input, encrypted, File(std::string(name) + ".der"), "invoice"), 0);
        ShellOutcome parsed = Shell("xmllint --noout --nonet " + ShellQuote(encrypted));
        EXPECT_EQ(parsed.status, 0) << parsed.output;
        EXPECT_EQ(XPath(encrypted, "//*[local-name()='KeyName']"),
                  CXmlSecurity::RecipientKeyName(File(std::string(name) + ".der")));
        ShellOutcome opened = Decrypt(encrypted, File("names.key"), File(std::string(name) + ".dec.xml"));
        EXPECT_EQ(opened.status, 0) << opened.output;
    }
}

// ---------------------------------------------------------------- failures

TEST_F(XmlSecurityTest, FailuresGiveTheirCodesAndTexts) {
    const std::string invoice = Sample();
    const std::string noBody = Write("nobody.xml", SmallDocument("request", "invoice", false));
    const std::string notXml = Write("notxml.xml", "this is no XML <");
    const std::string junkCert = Write("junk.der", "not a certificate");
    const std::string existing = Write("existing.xml", "keep me");
    const std::string missing = File("missing.xml");
    const std::string noFolder = File("no-such-folder/out.xml");
    const std::string pfx = Key("sender.p12");
    const std::string der = Key("A.der");

    struct Case {
        const char* name;
        bool encrypt;
        std::string input, output, key;
        const wchar_t* password;
        LONG result, category;
        std::string text;
        rechnova::ErrorId reason = {};  // the reason given beside the text; none: 0
    } cases[] = {
        {"input missing", false, missing, File("o1.xml"), pfx, kPassword, 10060, 2,
         "XML input XML file [" + missing + "] does not exist"},
        {"output exists", false, invoice, existing, pfx, kPassword, 10061, 2,
         "XML output XML file [" + existing + "] does exist already"},
        {"output exists", true, invoice, existing, der, nullptr, 10061, 2,
         "XML output XML file [" + existing + "] does exist already"},
        {"key file missing", false, invoice, File("o2.xml"), File("none.p12"), kPassword, 10062, 2,
         "certficate file [" + File("none.p12") + "] does not exist"},
        {"certificate missing", true, invoice, File("o3.xml"), File("none.der"), nullptr, 10062, 2,
         "certficate file [" + File("none.der") + "] does not exist"},
        {"not XML", false, notXml, File("o4.xml"), pfx, kPassword, 10063, 2,
         "Error in parsing XML input file [" + notXml + "]"},
        {"not XML", true, notXml, File("o4.xml"), der, nullptr, 10063, 2,
         "Error in parsing XML input file [" + notXml + "]"},
        {"wrong password", false, invoice, File("o5.xml"), pfx, L"wrong", 10048, 3,
         "Failed to load key from cert file [" + pfx + "]", rechnova::ErrorId::SigningKeyWrongPassword},
        {"wrong password, legacy", false, invoice, File("o6.xml"), Key("sender-legacy.p12"), L"", 10048, 3,
         "Failed to load key from cert file [" + Key("sender-legacy.p12") + "]", rechnova::ErrorId::SigningKeyWrongPassword},
        {"no PKCS#12", false, invoice, File("o7.xml"), der, kPassword, 10048, 3,
         "Failed to load key from cert file [" + der + "]", rechnova::ErrorId::SigningKeyNotPkcs12},
        {"PEM for PKCS#12", false, invoice, File("o7.xml"), Key("ca.pem"), kPassword, 10048, 3,
         "Failed to load key from cert file [" + Key("ca.pem") + "]", rechnova::ErrorId::SigningKeyPem},
        // A key with another key's certificate alone never reaches the library (which crashes on it).
        {"certificate not the key's", false, invoice, File("o7.xml"), Key("foreign.p12"), kPassword, 10048, 3,
         "Failed to load key from cert file [" + Key("foreign.p12") + "]",
         rechnova::ErrorId::SigningKeyNoOwnCertificate},
        // A key of its certificate that the RSA signature cannot use: the signing step's code, with why.
        {"EC key", false, invoice, File("o7.xml"), Key("ec.p12"), kPassword, 10049, 3,
         "Signature process failed (err=-1)", rechnova::ErrorId::SigningKeyNotRsa},
        {"PEM for DER", true, invoice, File("o8.xml"), Key("ca.pem"), nullptr, 10010, 4,
         "Failed to load key from cert file [" + Key("ca.pem") + "]", rechnova::ErrorId::RecipientCertificatePem},
        {"no certificate", true, invoice, File("o8.xml"), junkCert, nullptr, 10010, 4,
         "Failed to load key from cert file [" + junkCert + "]", rechnova::ErrorId::RecipientCertificateNotDer},
        {"EC certificate", true, invoice, File("o8.xml"), Key("ec.der"), nullptr, 10010, 4,
         "Failed to load key from cert file [" + Key("ec.der") + "]", rechnova::ErrorId::RecipientKeyNotRsa},
        {"no body", true, noBody, File("o9.xml"), der, nullptr, 10023, 4, "XPath evaluation failed"},
        {"output folder missing", false, invoice, noFolder, pfx, kPassword, 10064, 2,
         "Error writing XML output file [" + noFolder + "]"},
        {"output folder missing", true, invoice, noFolder, der, nullptr, 10064, 2,
         "Error writing XML output file [" + noFolder + "]"},
    };
    CXmlSecurity security;  // one instance for all: a failure leaves it usable
    ASSERT_EQ(security.SetWorkingDir(true, m_dir), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.encrypt ? " (encrypt)" : " (sign)"));
        const bool outputExisted = Exists(c.output);
        const LONG result = c.encrypt ? security.DoEncrypt(c.input, c.output, c.key, "invoice")
                                      : security.DoSignature(c.input, c.output, c.key, c.password, "invoice");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(security.GetErrorCode(), c.result - 10000);
        EXPECT_EQ(security.GetErrorCategory(), c.category);
        EXPECT_EQ(rechnova::sys::ToUtf8(security.GetErrorText()), c.text);
        EXPECT_EQ(security.GetErrorReason().id, static_cast<int32_t>(c.reason));
        EXPECT_EQ(Exists(c.output), outputExisted);
    }
    EXPECT_EQ(ReadFileText(existing), "keep me");
    EXPECT_EQ(ReadFileText(invoice), ReadFileText(SampleFile()));

    // The same instance still signs, and a success leaves the last failure.
    ASSERT_EQ(security.DoSignature(invoice, File("good.xml"), pfx, kPassword, "invoice"), 0);
    EXPECT_EQ(security.GetErrorCode(), 64);
    EXPECT_EQ(Verify(File("good.xml")).status, 0);
}

// The key file is read once: the library signs with the bytes the check opened
// and matched, not with the file read again. A pipe gives the sender's file to
// its first reader and a key with only the CA's certificate (which would crash
// the library) to a second one.
TEST_F(XmlSecurityTest, TheKeyFileIsReadOnceForCheckAndSignature) {
    const std::string pipe = File("key.p12");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string contents[] = {ReadFileText(Key("sender.p12")), ReadFileText(Key("foreign.p12"))};
    int served = 0;
    std::thread writer([&] {
        for (const std::string& bytes : contents) {
            // A new reader opens the pipe within 2 s, or none comes; the second file waits
            // until the first reader has closed it (no reader: ENXIO).
            bool firstReaderGone = served == 0;
            int fd = -1;
            for (int tries = 0; tries < 200 && fd < 0; ++tries) {
                fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) firstReaderGone = true;
                if (fd >= 0 && !firstReaderGone) {
                    ::close(fd);
                    fd = -1;
                }
                if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd < 0) return;
            ::fcntl(fd, F_SETFL, 0);
            const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
            ::close(fd);
            if (!whole) return;
            ++served;
        }
    });
    CXmlSecurity security;
    ASSERT_EQ(security.SetWorkingDir(true, m_dir), 0);
    const LONG result = security.DoSignature(Sample(), File("signed.xml"), pipe, kPassword, "invoice");
    writer.join();
    EXPECT_EQ(result, 0) << security.GetErrorReason().id;
    EXPECT_EQ(served, 1);
    EXPECT_EQ(Verify(File("signed.xml")).status, 0);
}

TEST_F(XmlSecurityTest, MissingWorkingFolderIsReported) {
    CXmlSecurity security;
    EXPECT_EQ(security.SetWorkingDir(true, File("missing")), 10000 - 101);
    EXPECT_EQ(security.GetErrorCategory(), CXmlSecurity::kCategoryStartup);
    EXPECT_EQ(security.GetErrorText(), L"undefined error was encounterd in method [SetWorkingDir]");
    // The kind is set all the same.
    const std::string input = Write("in.xml", SmallDocument("request"));
    EXPECT_EQ(security.DoEncrypt(input, File("out.xml"), Key("A.der"), "invoice"), 0);
}

// A write that fails part way (here: the file size limit) is a failure, and no
// partial file is left.
TEST_F(XmlSecurityTest, FailedWriteIsReportedAndLeavesNoFile) {
    const std::string input = Sample();
    const std::string pfx = Key("sender.p12");
    const std::string der = Key("A.der");
    for (bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypt" : "sign");
        const std::string output = File(encrypt ? "enc.xml" : "signed.xml");
        // Runs in the child of the death test: exit status 0 when the step
        // failed as it should.
        auto failingWrite = [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            CXmlSecurity security;
            static_cast<void>(security.SetWorkingDir(true, m_dir));
            const LONG result = encrypt ? security.DoEncrypt(input, output, der, "invoice")
                                        : security.DoSignature(input, output, pfx, kPassword, "invoice");
            const std::wstring text = L"Error writing XML output file [" + rechnova::sys::FromUtf8(output) + L"]";
            const bool ok = result == 10064 && security.GetErrorCategory() == 2 && security.GetErrorText() == text &&
                            !Exists(output);
            std::_Exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(failingWrite(), ::testing::ExitedWithCode(0), "");
        EXPECT_FALSE(Exists(output));
    }
}

// ---------------------------------------------------------------- parsing

// Entities in the input are never resolved: a file reference does not bring
// the file's content into the encrypted file. Signing refuses such a payload,
// since its canonical form would need the entity's content. The process's
// entity loader (the XML base's) stays in place when the libraries start.
TEST_F(XmlSecurityTest, EntitiesAreNotResolved) {
    rechnova::xml::StartXmlLibrary();
    const xmlExternalEntityLoader loader = xmlGetExternalEntityLoader();
    const std::string secret = Write("secret.txt", "TOPSECRET-4711");
    const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE invoice:request [<!ENTITY leak SYSTEM \"file://" +
                             secret + "\">]>\n<invoice:request xmlns:invoice=\"" + kInvoiceNs +
                             "\"><invoice:payload><invoice:body><invoice:remark>&leak;</invoice:remark>"
                             "</invoice:body></invoice:payload></invoice:request>\n";
    const std::string input = Write("xxe.xml", text);
    CXmlSecurity security;
    ASSERT_EQ(security.SetWorkingDir(true, m_dir), 0);
    EXPECT_EQ(security.DoSignature(input, File("signed.xml"), Key("sender.p12"), kPassword, "invoice"), 10049);
    EXPECT_EQ(security.GetErrorText(), L"Signature process failed (err=-1)");
    EXPECT_FALSE(Exists(File("signed.xml")));
    EXPECT_EQ(xmlGetExternalEntityLoader(), loader);

    ASSERT_EQ(security.DoEncrypt(input, File("enc.xml"), Key("A.der"), "invoice"), 0);
    ShellOutcome run = Decrypt(File("enc.xml"), Key("A.key"), File("dec.xml"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadFileText(File("dec.xml")).find("TOPSECRET"), std::string::npos);
    EXPECT_NE(ReadFileText(File("dec.xml")).find("&leak;"), std::string::npos);
}

// Instances on two threads start the libraries together and both work.
using XmlSecurityThreads = XmlSecurityTest;

TEST_F(XmlSecurityThreads, InstancesOnTwoThreads) {
    const std::string input = Sample();
    LONG results[2] = {-1, -1};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            CXmlSecurity security;
            EXPECT_EQ(0, security.SetWorkingDir(true, m_dir));
            const std::string signedFile = File("signed" + std::to_string(i) + ".xml");
            results[i] = security.DoSignature(input, signedFile, Key("sender.p12"), kPassword, "invoice");
            if (results[i] == 0)
                results[i] =
                    security.DoEncrypt(signedFile, File("enc" + std::to_string(i) + ".xml"), Key("A.der"), "invoice");
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], 0);
        const std::string decrypted = File("dec" + std::to_string(i) + ".xml");
        ShellOutcome run = Decrypt(File("enc" + std::to_string(i) + ".xml"), Key("A.key"), decrypted);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(Verify(decrypted).status, 0);
    }
}

}  // namespace

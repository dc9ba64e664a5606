// LoadXML on unusual and hostile files, each a small variant of the 4.50
// sample: the verdict equals xmllint's on entities, encodings and schema
// locations; attached documents are taken out by namespace and local name or
// the load fails; nothing outside a document changes; staged files are only
// those that the load made, and a refused file leaves none; the limits on
// documents and text; long and odd document file names; what the input is
// when it is no file.
#include "documentnames.h"
#include "loadxmltest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "staticmanager.h"

#include <rechnova/comobj.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::ReadFileText;
using rechnova::test::ReplaceOnce;
using rechnova::test::Shell;
using rechnova::test::ShellQuote;
using rechnova::test::WriteFileText;

const std::string kSample = std::string(RECHNOVA_SAMPLE_DIR) + "/elexis_450_tg_mvg_qr.xml";
const char kNs[] = "http://www.forum-datenaustausch.ch/invoice";

std::string Utf8(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }


// The sample with a document type declaration after its XML declaration.
std::string WithDoctype(const std::string& sample, const std::string& subset) {
    return ReplaceOnce(sample, "?>\n", "?>\n<!DOCTYPE invoice:request [" + subset + "]>\n");
}

// The sample with a documents element after the services.
std::string WithDocuments(const std::string& sample, const std::vector<std::string>& documents) {
    std::string element = "<invoice:documents number=\"" + std::to_string(documents.size()) + "\">";
    for (const std::string& document : documents) element += document;
    return ReplaceOnce(sample, "</invoice:services>", "</invoice:services>" + element + "</invoice:documents>");
}

std::string Document(const std::string& content, const std::string& filename = "scan.pdf") {
    return "<invoice:document filename=\"" + filename + "\" mimeType=\"application/pdf\" title=\"scan\">" + content +
           "</invoice:document>";
}

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::string Base64Of(const std::string& bytes, const std::string& folder) {
    const std::string file = folder + "/raw.bin";
    WriteFileText(file, bytes);
    std::string text = Shell("base64 -w 76 " + ShellQuote(file)).output;
    ::unlink(file.c_str());
    return text;
}

class LoadXmlHostileTest : public rechnova::test::LoadXmlFixture {
protected:
    void SetUp() override {
        LoadXmlFixture::SetUp();
        // With the QR-IBAN its QR reference needs, so that what is accepted is written back.
        rechnova::test::WritePayableQrSample(kSample, Root() + "/payable_450.xml");
        m_sample = ReadFileText(Root() + "/payable_450.xml");
        ASSERT_FALSE(m_sample.empty());
    }

    struct Outcome {
        HRESULT hr = E_FAIL;
        VARIANT_BOOL status = VARIANT_FALSE;
        std::wstring abort;
    };
    // The result object stays in m_result until the next load.
    Outcome Load(const std::string& file) {
        const rechnova::test::LoadOutcome loaded = LoadFile(file, std::addressof(m_result));
        return {loaded.hr, loaded.status, loaded.abort};
    }
    // Files of the working folder with the ending.
    std::vector<std::string> WorkFiles(const std::string& ending) {
        std::vector<std::string> found;
        const std::string folder = m_manager->GetWorkingDir();
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
                found.push_back(entry.path().string());
        }
        return found;
    }
    // GetXML of the loaded request: the written file, or empty when GetXML fails.
    std::string WriteBack() {
        Bstr output, schema;
        LONG validationError = -1;
        LONG timestamp = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        m_manager->GetXML(0, output.put(), &validationError, &timestamp, schema.put(), result.put(), &status);
        return status == VARIANT_TRUE ? Utf8(output.str()) : std::string();
    }
    void SetIni(const std::string& lines) { WriteFileText(IniFile(), ReadFileText(IniFile()) + lines); }

    struct Doc {
        bool ok = false;
        YesNoType isUrl = enNo;
        std::wstring source;
    };
    Doc FirstDocument(bool next = false) {
        Doc doc;
        Bstr source, title, mime;
        VARIANT_BOOL status = VARIANT_FALSE;
        if (!m_result) return doc;
        if (next)
            m_result->GetNextDocument(&doc.isUrl, source.put(), title.put(), mime.put(), &status);
        else
            m_result->GetFirstDocument(&doc.isUrl, source.put(), title.put(), mime.put(), &status);
        doc.ok = status == VARIANT_TRUE;
        doc.source = source.str();
        return doc;
    }

    ComPtr<IGeneralInvoiceResult> m_result;
    std::string m_sample;
};

// ------------------------------------------------------------------ the verdict of the schema

// LoadXML accepts a file exactly when xmllint accepts it against the
// published schema, except for a number that is not finite (NaN, INF), which
// the schema's doubles allow and no invoice can be computed from: entities in attribute values are validated as the
// reader reads them, ill-formed bytes and text before the declaration are
// refused, a declared 8-bit encoding is honoured, and a schema location
// may be separated by any white space and given as a path or URL.
TEST_F(LoadXmlHostileTest, VerdictEqualsXmllint) {
    const std::string longTitle = "Leitender Arzt\n\tder Klinik fuer Innere Medizin und Notfallmedizin am Spital.";
    ASSERT_EQ(76u, longTitle.size());
    const std::string location = "invoice generalInvoiceRequest_450.xsd";
    struct Case {
        const char* name;
        std::string text;
        // For a number that the schema allows and that is not finite: a piece of the text that
        // refuses it all the same (a service whose product of numbers is not its amount, or the
        // number itself).
        const wchar_t* notFinite = nullptr;
        // A document whose text holds a character outside the base64 alphabet: the schema's
        // lexical rule refuses it, libxml2 skips such characters when the rest makes whole groups.
        bool outsideAlphabet = false;
    };
    std::vector<Case> cases = {
        // The first amount="2700.0" of the sample is its 8.0 % VAT line's.
        {"a VAT line amount NaN", ReplaceOnce(m_sample, "amount=\"2700.0\"", "amount=\"NaN\""),
         L"Der Wert 'NaN' von 'amount' in der MWST-Zeile mit vat_rate '8.0' ist keine endliche Zahl."},
        {"a unit INF", ReplaceOnce(m_sample, "unit=\"2500.0\"", "unit=\"INF\""), L"Der Wert 'INF' von 'unit' in der Leistung"},
        {"a quantity -INF", ReplaceOnce(m_sample, "quantity=\"1.0\"", "quantity=\"-INF\""),
         L"Der Wert '-INF' von 'quantity' in der Leistung"},
        {"an amount due 1e308", ReplaceOnce(m_sample, "amount_due=\"5232.99\"", "amount_due=\"1e308\"")},
        {"entity in a title beyond its length",
         ReplaceOnce(WithDoctype(m_sample, "<!ENTITY x \"" + longTitle + "\">"), "place=\"practice\"",
              "place=\"practice\" role_title=\"&x;\"")},
        {"entity with a valid GLN",
         ReplaceOnce(WithDoctype(m_sample, "<!ENTITY g \"2000000000002\">"), "ean_party=\"2000000000002\"", "ean_party=\"&g;\"")},
        {"entity with an invalid GLN",
         ReplaceOnce(WithDoctype(m_sample, "<!ENTITY g \"20000000000021\">"), "ean_party=\"2000000000002\"", "ean_party=\"&g;\"")},
        {"entity in element content",
         ReplaceOnce(WithDoctype(m_sample, "<!ENTITY n \"Spitzkiel\">"), ">Spitzkiel<", ">&n;<")},
        {"declaration without entities", WithDoctype(m_sample, "")},
        {"bytes FF FE in a name", ReplaceOnce(m_sample, "Spitzkiel", "Spitz\xFF\xFEkiel")},
        {"overlong slash C0 AF", ReplaceOnce(m_sample, "Spitzkiel", "Spitz\xC0\xAFkiel")},
        {"encoded surrogate", ReplaceOnce(m_sample, "Spitzkiel", "Spitz\xED\xA0\x80kiel")},
        {"Latin-1 in a file declared UTF-8", ReplaceOnce(m_sample, "Spitzkiel", "Sp\xFCtzkiel")},
        {"text before the declaration", "junk" + m_sample},
        {"byte-order mark", "\xEF\xBB\xBF" + m_sample},
        {"ISO-8859-1 declared and written",
         ReplaceOnce(ReplaceOnce(m_sample, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\""), "Spitzkiel", "Sp\xFCtzkiel")},
        {"UTF-8 name", ReplaceOnce(m_sample, "Spitzkiel", "Sp\xC3\xBCtzkiel")},
        {"UTF-7 declared, a byte it cannot convert",
         ReplaceOnce(ReplaceOnce(m_sample, "encoding=\"UTF-8\"", "encoding=\"UTF7\""), "Spitzkiel", "Spitz\xFFkiel")},
        {"location after LF", ReplaceOnce(m_sample, location, "invoice\ngeneralInvoiceRequest_450.xsd")},
        {"location after CR LF", ReplaceOnce(m_sample, location, "invoice\r\ngeneralInvoiceRequest_450.xsd")},
        {"location after TAB", ReplaceOnce(m_sample, location, "invoice\tgeneralInvoiceRequest_450.xsd")},
        {"location as URL",
         ReplaceOnce(m_sample, location, "invoice https://www.example.org/xsd/generalInvoiceRequest_450.xsd")},
        {"location as path", ReplaceOnce(m_sample, location, "invoice /opt/schemas/generalInvoiceRequest_450.xsd")},
    };
    // Attached documents: the text of the base64 element is held to the schema's rule
    // although the schema never sees it in place; the written file holds it valid.
    const struct {
        const char* name;
        std::string element;
        bool outsideAlphabet = false;
    } documents[] = {
        {"document as found by fuzzing",
         "<invoice:base64>JVBERi0xLjQKJSBhIHNtYWxsIGRvY3VtZW50IG9mIHRoZSBzZWVkIGNvcnB1cwolJUVPRgn=</invoice:base64>"},
        {"document ending Rgn=", "<invoice:base64>QUJDRgn=</invoice:base64>"},
        {"document ending Rgo=", "<invoice:base64>QUJDRgo=</invoice:base64>"},
        {"document ending Rh==", "<invoice:base64>QUJDRh==</invoice:base64>"},
        {"document ending Rg==", "<invoice:base64>QUJDRg==</invoice:base64>"},
        {"document ending R===", "<invoice:base64>QUJDR===</invoice:base64>"},
        {"document with ! in place of a character", "<invoice:base64>QUJ!</invoice:base64>", true},
        {"document with ! between characters", "<invoice:base64>QU!JD</invoice:base64>", true},
        {"document with a non-breaking space", "<invoice:base64>QU\xC2\xA0JD</invoice:base64>", true},
        {"document of 5 characters", "<invoice:base64>QUJDR</invoice:base64>"},
        {"document of 3 characters", "<invoice:base64>QUJ</invoice:base64>"},
        {"document with blanks between groups", "<invoice:base64> QUJD QUJD\tRg== </invoice:base64>"},
        {"document with line breaks between groups", "<invoice:base64>\r\n  QUJD\r\n  QUJD\n</invoice:base64>"},
        {"document with blanks inside groups", "<invoice:base64>Q U J D R g = =</invoice:base64>"},
        {"document with padding inside the text", "<invoice:base64>Rg==QUJD</invoice:base64>"},
        {"empty document", "<invoice:base64></invoice:base64>"},
        {"empty document element closed at once", "<invoice:base64/>"},
        {"document of blanks only", "<invoice:base64>\n  </invoice:base64>"},
        // The character data as XML reads it: references decoded, CDATA
        // sections' text, comments and processing instructions left out.
        {"document with a CR written as a reference before each LF", "<invoice:base64>QUJD&#xD;\nQUJD&#13;\n</invoice:base64>"},
        {"document with a letter written as a reference", "<invoice:base64>&#81;UJD&#x51;UJD</invoice:base64>"},
        {"document with a CDATA section", "<invoice:base64><![CDATA[QUJD]]>QU<![CDATA[JD]]></invoice:base64>"},
        {"document with a comment between pieces", "<invoice:base64>QU<!-- a > b -->JD</invoice:base64>"},
        {"document with a processing instruction between pieces", "<invoice:base64>QUJD<?note x?>QUJD</invoice:base64>"},
        {"document with &amp;", "<invoice:base64>QU&amp;JD</invoice:base64>", true},
        {"document with &lt;", "<invoice:base64>QU&lt;JD</invoice:base64>", true},
        {"document with ! in a CDATA section", "<invoice:base64><![CDATA[QU!JD]]></invoice:base64>", true},
        {"document with an element", "<invoice:base64>QU<invoice:x/>JD</invoice:base64>"},
    };
    for (const auto& d : documents) {
        cases.push_back({d.name, WithDocuments(m_sample, {Document(d.element)}), nullptr, d.outsideAlphabet});
    }
    // A base64 element where the schema has none, in place of a url that the schema allows there.
    const std::string billerEnd = "</invoice:postal>\n                    </invoice:person>\n                </invoice:biller>";
    for (const char* online : {"<invoice:url>https://example.org/</invoice:url>", "<invoice:base64>QUJD</invoice:base64>"}) {
        cases.push_back({online, ReplaceOnce(m_sample, billerEnd,
                                             "</invoice:postal><invoice:online><invoice:email>a@example.org</invoice:email>" +
                                                 std::string(online) + "</invoice:online>" + billerEnd.substr(17))});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Write("case.xml", c.text);
        const rechnova::test::SchemaVerdict peer = rechnova::test::SchemaPeer(file, 450);
        const Outcome outcome = Load(file);
        EXPECT_EQ(peer.valid && !c.notFinite && !c.outsideAlphabet, outcome.status == VARIANT_TRUE)
            << peer.output << Utf8(outcome.abort);
        if (c.notFinite) {
            EXPECT_TRUE(peer.valid) << peer.output;
            EXPECT_NE(outcome.abort.find(c.notFinite), std::wstring::npos) << Utf8(outcome.abort);
        } else if (!peer.valid || c.outsideAlphabet) {
            EXPECT_EQ(outcome.hr, 113 + 513) << Utf8(outcome.abort);
            if (c.text.find("<invoice:documents") != std::string::npos) {
                // The document, and the line of what was found.
                const size_t line =
                    std::count(c.text.begin(), c.text.begin() + c.text.find("<invoice:documents"), '\n') + 1;
                EXPECT_NE(outcome.abort.find(L"base64' des Dokuments 1 auf Zeile " + std::to_wstring(line) + L": "),
                          std::wstring::npos)
                    << Utf8(outcome.abort);
            }
        } else if (c.text.find("<invoice:documents") != std::string::npos) {
            // What was accepted is written back valid.
            const std::string written = WriteBack();
            ASSERT_FALSE(written.empty()) << Utf8(AbortText(static_cast<IRechnova*>(m_manager.get())));
            const rechnova::test::SchemaVerdict back = rechnova::test::SchemaPeer(written, 450);
            EXPECT_TRUE(back.valid) << back.output;
            // The base64 characters that xmllint reads in the element.
            auto characters = [](const std::string& file) {
                std::string text = rechnova::test::XPathString(file, "string(//*[local-name()='base64'])");
                text.erase(std::remove_if(text.begin(), text.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); }),
                           text.end());
                return text;
            };
            EXPECT_EQ(characters(written), characters(file));
        }
    }
}

// What an accepted file hands out is what was validated: the entity's value,
// the declared encoding's characters.
TEST_F(LoadXmlHostileTest, AcceptedValuesAreTheValidatedOnes) {
    const std::string entity =
        ReplaceOnce(WithDoctype(m_sample, "<!ENTITY g \"2000000000002\"><!ENTITY t \"Dr. &#228;rztin\">"),
             "ean_party=\"2000000000002\"", "ean_party=\"&g;\"");
    ASSERT_EQ(Load(Write("entity.xml", ReplaceOnce(entity, "place=\"practice\"", "place=\"practice\" role_title=\"&t;\"")))
                  .status,
              VARIANT_TRUE);
    EXPECT_EQ(L"2000000000002", Request().biller.bstrEAN.str());
    EXPECT_EQ(L"Dr. \u00e4rztin", Request().request.bstrRoleTitle.str());

    const std::string latin1 =
        ReplaceOnce(ReplaceOnce(m_sample, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\""), ">Spitzkiel<", ">Sp\xFCtzkiel<");
    ASSERT_EQ(Load(Write("latin1.xml", latin1)).status, VARIANT_TRUE);
    EXPECT_EQ(L"Sp\u00fctzkiel", Request().debitor.address.bstrFamilyname.str());
}

// A UTF-16 file (iconv writes it with its byte-order mark) is read as its
// UTF-8 twin; a UTF-32 file is refused with a text that names the mark and
// says what to do.
TEST_F(LoadXmlHostileTest, Utf16IsReadAndUtf32IsRefusedWithAClearText) {
    const std::string utf8 = Write("utf8.xml", ReplaceOnce(m_sample, "encoding=\"UTF-8\"", "encoding=\"UTF-16\""));
    const std::string utf16 = Root() + "/utf16.xml";
    ASSERT_EQ(0, Shell("iconv -f UTF-8 -t UTF-16 " + ShellQuote(utf8) + " > " + ShellQuote(utf16)).status);
    const Outcome read = Load(utf16);
    EXPECT_EQ(read.status, VARIANT_TRUE) << Utf8(read.abort);
    EXPECT_EQ(L"Spitzkiel", Request().debitor.address.bstrFamilyname.str());

    const std::string utf32Text = Write("utf32src.xml", ReplaceOnce(m_sample, "encoding=\"UTF-8\"", "encoding=\"UTF-32\""));
    const std::string utf32 = Root() + "/utf32.xml";
    ASSERT_EQ(0, Shell("iconv -f UTF-8 -t UTF-32 " + ShellQuote(utf32Text) + " > " + ShellQuote(utf32)).status);
    const Outcome outcome = Load(utf32);
    EXPECT_EQ(outcome.hr, 113 + 513);
    EXPECT_NE(std::wstring::npos, outcome.abort.find(L"Byte-Reihenfolge-Marke von UTF-32")) << Utf8(outcome.abort);
    EXPECT_NE(std::wstring::npos, outcome.abort.find(L"speichern Sie die Datei als UTF-8")) << Utf8(outcome.abort);
}

// ------------------------------------------------------------------ documents

// A base64 element of the invoice namespace is taken out whatever its
// prefix, blanks and the references its declaration is written with; the
// document comes back byte for byte.
TEST_F(LoadXmlHostileTest, DocumentsAreTakenOutByNamespace) {
    const std::string bytes = "%PDF-1.4\n" + std::string(300, '\x7F') + "\x01\x02\xFF";
    const std::string text = Base64Of(bytes, Root());
    const std::string ns = kNs;
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"plain", "<invoice:base64>" + text + "</invoice:base64>"},
        {"blank before >", "<invoice:base64 >" + text + "</invoice:base64 >"},
        {"line break in the tag", "<invoice:base64\n>" + text + "</invoice:base64\n>"},
        {"other prefix", "<inv:base64 xmlns:inv=\"" + ns + "\">" + text + "</inv:base64>"},
        {"default namespace", "<base64 xmlns='" + ns + "'>" + text + "</base64>"},
        {"namespace through a character reference",
         "<inv:base64 xmlns:inv=\"http://www.forum-datenaustausch.ch/&#105;nvoice\">" + text + "</inv:base64>"},
        {"comment in the text", "<invoice:base64>" + text.substr(0, 8) + "<!-- x -->" + text.substr(8) +
                                    "</invoice:base64>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Write("doc.xml", WithDocuments(m_sample, {Document(c.content)}));
        ASSERT_TRUE(rechnova::test::SchemaPeer(file, 450).valid);
        const Outcome outcome = Load(file);
        ASSERT_EQ(outcome.status, VARIANT_TRUE) << Utf8(outcome.abort);
        const Doc doc = FirstDocument();
        ASSERT_TRUE(doc.ok);
        EXPECT_EQ(enNo, doc.isUrl);
        EXPECT_EQ(bytes, ReadFileText(Utf8(doc.source)));
    }

    // Content that is no base64 text fails the load rather than being dropped.
    const Case refused[] = {
        {"element in the text", "<invoice:base64>" + text.substr(0, 8) + "<invoice:x/>" + text.substr(8) +
                                    "</invoice:base64>"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Load(Write("doc.xml", WithDocuments(m_sample, {Document(c.content)})));
        EXPECT_EQ(outcome.hr, 113 + 513) << Utf8(outcome.abort);
        EXPECT_TRUE(WorkFiles(".b64").empty());
    }
}

// Text that is not base64 text is never staged; the load fails and leaves
// nothing: text that the schema refuses as the schema's verdict (113, naming
// the document); a character reference counts as the character it stands for.
TEST_F(LoadXmlHostileTest, OnlyBase64TextIsStaged) {
    const char* const texts[] = {"!!!! not base64 ~~~", "QUJD&#68;", "QU=JD", "QUJDR", "QUJD===", "QQ==QQ==", "QUJDRgn="};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string documents =
            Document("<invoice:base64>QUJD</invoice:base64>") + Document(std::string("<invoice:base64>") + text +
                                                                         "</invoice:base64>");
        const Outcome outcome = Load(Write("doc.xml", WithDocuments(m_sample, {documents})));
        EXPECT_EQ(outcome.hr, 113 + 513) << Utf8(outcome.abort);
        EXPECT_NE(std::wstring::npos, outcome.abort.find(L"base64' des Dokuments 2")) << Utf8(outcome.abort);
        EXPECT_TRUE(WorkFiles(".b64").empty());
        EXPECT_TRUE(Request().documentList.IsEmpty());
    }
}

// Comments and CDATA sections pass unchanged: a base64 start tag in them is
// no document and stages nothing.
TEST_F(LoadXmlHostileTest, TextOutsideDocumentsStaysAsItIs) {
    std::string comment = "<!--";
    for (int i = 0; i < 200; ++i) comment += "<invoice:base64></invoice:base64>";
    comment += "-->";
    const std::string remark = "<invoice:remark><![CDATA[<invoice:base64>QUJD</invoice:base64>]]></invoice:remark>";
    const std::string text =
        ReplaceOnce(ReplaceOnce(m_sample, "<invoice:tiers_garant", remark + "<invoice:tiers_garant"), "<invoice:prolog>",
             comment + "<invoice:prolog>");
    const std::string file = Write("remark.xml", text);
    ASSERT_TRUE(rechnova::test::SchemaPeer(file, 450).valid);
    const Outcome outcome = Load(file);
    ASSERT_EQ(outcome.status, VARIANT_TRUE) << Utf8(outcome.abort);
    EXPECT_EQ(L"<invoice:base64>QUJD</invoice:base64>", Request().request.bstrRemark.str());
    EXPECT_TRUE(WorkFiles(".b64").empty());
    EXPECT_TRUE(Request().documentList.IsEmpty());
}

// A file cannot name a staged file of its own: neither the comment form nor
// a "kavrin://" url makes the result decode, or a reset delete, a file of
// the working folder.
TEST_F(LoadXmlHostileTest, StagedNamesComeOnlyFromTheSplit) {
    ASSERT_EQ(Load(kSample).status, VARIANT_TRUE);  // makes the working folder
    const std::string folder = m_manager->GetWorkingDir();
    const std::string victim = folder + "small.pdf";
    const std::string victimB64 = folder + "victim.b64";
    WriteFileText(victim, "keep me");
    WriteFileText(victimB64, "QUJD");
    const std::string cases[] = {
        Document("<!-- x.b64/small.pdf --><invoice:url>https://example.org/a.pdf</invoice:url>"),
        Document("<invoice:url>kavrin://" + victimB64 + "</invoice:url>"),
        Document("<invoice:base64>QUJD</invoice:base64>") + Document("<invoice:url>kavrin://" + victimB64 +
                                                                     "</invoice:url>"),
    };
    for (const std::string& documents : cases) {
        SCOPED_TRACE(documents);
        const Outcome outcome = Load(Write("doc.xml", WithDocuments(m_sample, {documents})));
        EXPECT_EQ(outcome.hr, 247 + 513) << Utf8(outcome.abort);
        ASSERT_EQ(Load(kSample).status, VARIANT_TRUE);  // resets the request
        EXPECT_EQ("keep me", ReadFileText(victim));
        EXPECT_EQ("QUJD", ReadFileText(victimB64));
    }
    EXPECT_EQ(1u, WorkFiles(".b64").size());  // the victim alone
}

// The settings cap the documents of one file and the text besides them.
TEST_F(LoadXmlHostileTest, DocumentsAndTextAreCapped) {
    SetIni("maxDocuments=2\r\nmaxXmlTextMB=1\r\n");
    const std::string one = Document("<invoice:base64>QUJD</invoice:base64>");
    ASSERT_EQ(Load(Write("two.xml", WithDocuments(m_sample, {one, one}))).status, VARIANT_TRUE);
    EXPECT_EQ(2u, WorkFiles(".b64").size());

    Outcome outcome = Load(Write("three.xml", WithDocuments(m_sample, {one, one, one})));
    EXPECT_EQ(outcome.hr, 247 + 513);
    EXPECT_NE(std::wstring::npos, outcome.abort.find(L"mehr als 2 Dokumente")) << Utf8(outcome.abort);
    EXPECT_TRUE(WorkFiles(".b64").empty());  // the reset removed the earlier ones, the refused file left none

    const std::string big = ReplaceOnce(m_sample, "<invoice:prolog>", "<!--" + std::string(1100000, 'x') + "--><invoice:prolog>");
    outcome = Load(Write("big.xml", WithDocuments(big, {one})));
    EXPECT_EQ(outcome.hr, 501 + 513);
    EXPECT_NE(std::wstring::npos, outcome.abort.find(L"maxXmlTextMB")) << Utf8(outcome.abort);
    EXPECT_TRUE(WorkFiles(".b64").empty());
}

// Sixty documents in one file come back, each its own.
TEST_F(LoadXmlHostileTest, ManyDocumentsLoad) {
    std::vector<std::string> documents;
    for (int i = 0; i < 60; ++i) {
        documents.push_back(Document("<invoice:base64>" + Base64Of("document " + std::to_string(i), Root()) +
                                     "</invoice:base64>"));
    }
    ASSERT_EQ(Load(Write("sixty.xml", WithDocuments(m_sample, documents))).status, VARIANT_TRUE);
    ASSERT_EQ(60, Request().documentList.GetSize());
    EXPECT_EQ(60u, WorkFiles(".b64").size());
    EXPECT_EQ("document 0", ReadFileText(Utf8(FirstDocument().source)));
}

// Document names from the file: a name as long as the schema allows is cut to
// what the file system takes, keeping its extension; control characters go, as
// they go from a staged name.
TEST_F(LoadXmlHostileTest, DecodedNamesFitTheFileSystem) {
    struct Case {
        const char* name;
        std::string filename;  // as written in the attribute
        std::string ending;    // of the decoded file's name
    };
    const Case cases[] = {
        {"255 characters", std::string(251, 'a') + ".pdf", ".pdf"},
        {"252 characters", std::string(248, 'b') + ".pdf", ".pdf"},
        {"255 characters without extension", std::string(255, 'c'), "ccc"},
        {"umlauts beyond 255 bytes", std::string(120, 'd') + Repeat("\xC3\xBC", 60) + ".pdf", ".pdf"},
        {"control characters", "a&#10;b&#13;c&#9;d.pdf", "abcd.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Write(
            "name.xml", WithDocuments(m_sample, {Document("<invoice:base64>QUJD</invoice:base64>", c.filename)}));
        ASSERT_TRUE(rechnova::test::SchemaPeer(file, 450).valid);
        ASSERT_EQ(Load(file).status, VARIANT_TRUE);
        const Doc doc = FirstDocument();
        ASSERT_TRUE(doc.ok);
        const std::string name = fs::path(Utf8(doc.source)).filename().string();
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(c.ending, name.substr(name.size() - c.ending.size())) << name;
        EXPECT_EQ(std::string::npos, name.find_first_of("\n\r\t")) << name;
        EXPECT_EQ("ABC", ReadFileText(Utf8(doc.source)));
    }
}

// The one name-maker on the read-back road: the copy of a loaded document is named as a staged
// one (each letter with its marks, cut before a letter with its marks, no leading dot, a second
// copy of one long name keeps its base beside the tick).
TEST_F(LoadXmlHostileTest, ReadBackNamesKeepEachLetterWithItsMarks) {
    std::vector<std::string> documents;
    for (const rechnova::test::DocumentNameCase& c : rechnova::test::DocumentNameCases())
        for (int copy = 0; copy < (c.twice ? 2 : 1); ++copy)
            documents.push_back(Document("<invoice:base64>QUJD</invoice:base64>", c.given));
    const std::string file = Write("names.xml", WithDocuments(m_sample, documents));
    ASSERT_TRUE(rechnova::test::SchemaPeer(file, 450).valid);
    ASSERT_EQ(Load(file).status, VARIANT_TRUE);
    bool next = false;
    for (const rechnova::test::DocumentNameCase& c : rechnova::test::DocumentNameCases()) {
        SCOPED_TRACE(c.label);
        for (int copy = 0; copy < (c.twice ? 2 : 1); ++copy) {
            const Doc doc = FirstDocument(next);
            next = true;
            ASSERT_TRUE(doc.ok);
            EXPECT_EQ(Utf8(doc.source).substr(0, m_manager->GetWorkingDir().size()), m_manager->GetWorkingDir());
            const std::string name = fs::path(Utf8(doc.source)).filename().string();
            if (copy == 0)
                EXPECT_EQ(name, c.made);
            else
                rechnova::test::ExpectSecondCopyKeepsItsBase(c.made, name);
            EXPECT_EQ("ABC", ReadFileText(Utf8(doc.source)));
        }
    }
}

// An input that is no file says what it is.
TEST_F(LoadXmlHostileTest, FoldersAndPipesAreNamed) {
    const std::string pipe = Root() + "/pipe.xml";
    ASSERT_EQ(0, ::mkfifo(pipe.c_str(), 0600));
    const std::pair<std::string, const wchar_t*> cases[] = {{Root(), L"ist ein Ordner, keine Datei"}, {pipe, L"ist eine Pipe, keine Datei"}};
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path);
        const Outcome outcome = Load(path);
        EXPECT_EQ(outcome.hr, 245 + 513);
        EXPECT_NE(std::wstring::npos, outcome.abort.find(text)) << Utf8(outcome.abort);
    }
}

// A staged file that is no longer base64 text is never merged into a request
// file: GetXML fails and leaves no file.
TEST_F(LoadXmlHostileTest, MergeRefusesStagedTextThatIsNotBase64) {
    const std::string file =
        Write("doc.xml", WithDocuments(m_sample, {Document("<invoice:base64>QUJD</invoice:base64>")}));
    ASSERT_EQ(Load(file).status, VARIANT_TRUE);
    const std::vector<std::string> staged = WorkFiles(".b64");
    ASSERT_EQ(1u, staged.size());
    WriteFileText(staged[0], "QU<x/>JD");
    const size_t before = WorkFiles(".xml").size();

    Bstr output, schema;
    LONG validationError = -1;
    VARIANT_BOOL status = VARIANT_TRUE;
    ComPtr<IGeneralInvoiceResult> result;
    LONG timestamp = 0;
    m_manager->GetXML(0, output.put(), &validationError, &timestamp, schema.put(), result.put(), &status);
    EXPECT_EQ(VARIANT_FALSE, status);
    EXPECT_NE(std::wstring::npos, AbortText(static_cast<IRechnova*>(m_manager.get())).find(L"XML Inhalts"));
    EXPECT_EQ(before, WorkFiles(".xml").size());
}

}  // namespace

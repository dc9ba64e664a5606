// GetXML after the writer, judged by the outside peers: the attached documents
// merged into the written file (decoded again by base64 and compared with cmp),
// the file signed with the sender's PKCS#12 key and its body encrypted for the
// recipient's certificate (xmlsec1 decrypts and verifies, xmllint validates),
// the failures of those steps with their reasons, and the older target versions 4.40 and 4.30
// (each file validated against the schema of its own version). Every key is
// made by openssl in the run.
#include "coretest.h"
#include "documentnames.h"
#include "requesttest.h"
#include "testkeys.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/sysutil.h>

#include <rechnova/test/invoices.h>

#include <rechnova/textconv.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::kTestKeyPassword;
using rechnova::test::ReadFileText;
using rechnova::test::Shell;
using rechnova::test::ShellOutcome;
using rechnova::test::ShellQuote;
using rechnova::test::TestKeys;
using rechnova::test::WriteFileText;
using rechnova::test::XPathString;
using rechnova::test::Arg;
using rechnova::test::kGln;
using rechnova::test::kGlnInsurance;
using rechnova::test::kQrIban;
using rechnova::test::kReference27;
using rechnova::test::kTreatmentBegin;

constexpr LONG kV430 = 524288;

std::string Utf8(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }
std::wstring Wide(const std::string& text) { return rechnova::sys::FromUtf8(text); }

// The published schema of a version, beside the core.
std::string SchemaOf(LONG version) {
    return RECHNOVA_LIB_DIR "/generalInvoiceRequest_" + std::to_string(version) + ".xsd";
}
ShellOutcome Validate(const std::string& file, LONG version = 450) {
    return Shell("xmllint --noout --nonet --schema " + ShellQuote(SchemaOf(version)) + " " + ShellQuote(file));
}
ShellOutcome Verify(const std::string& file) {
    return Shell("xmlsec1 --verify --trusted-pem " + ShellQuote(TestKeys::Get().Path("ca.pem")) + " " +
                 ShellQuote(file));
}
// Decrypts with the recipient's private key under the key name the file asks for.
ShellOutcome Decrypt(const std::string& file, const std::string& privateKey, const std::string& output) {
    const std::string name = XPathString(file, "//*[local-name()='EncryptedKey']//*[local-name()='KeyName']");
    return Shell("xmlsec1 --decrypt --privkey-pem:" + ShellQuote(name) + " " + ShellQuote(privateKey) +
                 " --output " + ShellQuote(output) + " " + ShellQuote(file));
}
// The n-th (from 1) "base64" element of a file decoded by coreutils and
// compared byte for byte with `source`.
ShellOutcome CompareDocument(const std::string& file, int n, const std::string& source) {
    const std::string text = "string((//*[local-name()='base64'])[" + std::to_string(n) + "])";
    return Shell("xmllint --nonet --xpath " + ShellQuote(text) + " " + ShellQuote(file) + " | base64 -d | cmp - " +
                 ShellQuote(source));
}
std::string Local(const char* name) { return std::string("//*[local-name()='") + name + "']"; }

// Binary content with every byte value (NUL, CR and LF among them).
std::string Binary(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    return bytes;
}

// The security settings of one invoice's transport.
struct Transport {
    const char* pfx = nullptr;         // a key file of TestKeys, or none
    const wchar_t* password = nullptr;
    const char* der = nullptr;         // a certificate file of TestKeys (or a path), or none
};

// GetXML's answer with the file name in UTF-8.
struct Answer : rechnova::test::GetXmlAnswer {
    std::string file{};
};

class GetXmlRoadTest : public rechnova::test::RequestTest {
protected:
    // Before any test sets its own TMPDIR: the keys live in a folder of the suite.
    static void SetUpTestSuite() { TestKeys::Get(); }

    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(TestKeys::Get().ok()) << TestKeys::Get().error();
        NewManager();
    }
    static std::string Key(const std::string& name) { return TestKeys::Get().Path(name); }
    std::string File(const std::string& name) const { return WorkDir() + "/" + name; }

    ComPtr<IAddress> Person(const wchar_t* family, const wchar_t* given) {
        ComPtr<IAddress> a = rechnova::test::Person(*req_, family, given, false);
        EXPECT_TRUE(a) << Utf8(Abort());
        return a;
    }

    // A physician's invoice (tiers garant, KVG, ESR slip or QR-bill).
    void BuildInvoice(const Transport& t = {}, bool qrBill = false) {
        CGeneralInvoiceRequest& r = *req_;
        VARIANT_BOOL ok;
        ASSERT_EQ(S_OK, r.Initialize(enGerman, &ok));
        ASSERT_EQ(S_OK, r.SetRequest(enRolePhysician, enPlacePractice, Arg(L"Facharzt"), enNo, enNo, Arg(nullptr),
                                     &ok));
        ASSERT_EQ(S_OK, r.SetProcessing(enNo, enNo, Arg(nullptr), &ok));
        const std::wstring pfx = t.pfx ? Wide(Key(t.pfx)) : std::wstring();
        const std::wstring der = t.der ? Wide(t.der[0] == '/' ? t.der : Key(t.der)) : std::wstring();
        ASSERT_EQ(S_OK, r.SetTransport(Arg(kGln), t.pfx ? Arg(pfx) : Arg(nullptr), Arg(t.password), Arg(nullptr),
                                       Arg(kGlnInsurance), t.der ? Arg(der) : Arg(nullptr), &ok))
            << Utf8(AbortText(&r));
        ASSERT_EQ(t.pfx != nullptr, r.transport.bSigningAvailable);
        ASSERT_EQ(t.der != nullptr, r.transport.bEncryptionAvailable);
        ASSERT_EQ(S_OK, r.SetPackage(Arg(L"Praxisprogramm"), 210, 1, Arg(L"Muster AG"), &ok));
        ASSERT_EQ(S_OK, r.SetInvoice(Arg(L"RN-2024-0001"), kTreatmentBegin + 5, 0, &ok));
        ASSERT_EQ(S_OK, r.SetTiers(enTiersGarant, Arg(nullptr), 0.0, &ok));
        ComPtr<IAddress> doctor = Person(L"Muster", L"Hans");
        ASSERT_EQ(S_OK, r.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                    doctor.get(), &ok));
        ASSERT_EQ(S_OK, r.SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                      doctor.get(), &ok));
        ComPtr<IAddress> patient = Person(L"Beispiel", L"Anna");
        ASSERT_EQ(S_OK, r.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), patient.get(), &ok));
        if (qrBill) {
            ASSERT_EQ(S_OK, r.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 1"), nullptr, nullptr,
                                       30, &ok));
        } else {
            ASSERT_EQ(S_OK, r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), nullptr,
                                     nullptr, 30, &ok));
        }
        ASSERT_EQ(S_OK, r.SetLaw(enKVG, kTreatmentBegin, Arg(L"123456"), Arg(L"80756001"), &ok));
        ASSERT_EQ(S_OK, r.SetTreatment(Arg(nullptr), Arg(nullptr), kTreatmentBegin, kTreatmentBegin + 2, enZH,
                                       enAmbulatory, enDisease, 0.0, &ok));
        ASSERT_EQ(S_OK, r.AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), Arg(L"Grippe"), &ok));
        LONG id = -1;
        ASSERT_EQ(S_OK, r.AddService(Arg(L"999"), Arg(L"A1"), Arg(nullptr), 2.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                     Arg(kGln), Arg(L"Leistung"), 25.5, 1.0, 1.0, 0.0, 0.0, enObligationYes,
                                     Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok))
            << Utf8(AbortText(&r));
    }

    // Attaches a file document (its source written first) or a URL document.
    void Attach(bool url, const std::string& source, const wchar_t* title, const wchar_t* mimeType,
                const std::string& bytes = std::string()) {
        if (!url) WriteFileText(source, bytes);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, req_->AddDocument(url ? enYes : enNo, Arg(Wide(source)), Arg(title), Arg(mimeType), &ok))
            << Utf8(AbortText(req_));
        ASSERT_EQ(ok, VARIANT_TRUE);
    }

    Answer GetXml(LONG attributes) {
        Answer a{rechnova::test::GetXmlOf(manager_.get(), attributes, 5)};
        a.file = Utf8(a.GetXmlAnswer::file);
        return a;
    }

    // The ".xml" files of the working folder.
    std::vector<std::string> WorkingXmlFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(manager_->GetWorkingDir())) {
            if (entry.path().extension() == ".xml") files.push_back(entry.path().string());
        }
        return files;
    }
};

// ---------------------------------------------------------------- signing and encryption

TEST_F(GetXmlRoadTest, SignedAndEncryptedInvoiceGoesThroughThePeers) {
    const struct {
        const char* name;
        const char* pfx;
        LONG attributes;
        bool isSigned;
        bool encrypted;
    } cases[] = {
        {"signed and encrypted, OpenSSL 3 PKCS#12", "sender.p12", 0, true, true},
        {"signed and encrypted, legacy PKCS#12", "sender-legacy.p12", 0, true, true},
        {"signature left out", "sender.p12", enGenerateXMLWithoutSignature, false, true},
        {"encryption left out", "sender.p12", enGenerateXMLWithoutEncryption, true, false},
        {"both left out", "sender.p12", enGenerateXMLWithoutSignature | enGenerateXMLWithoutEncryption, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        BuildInvoice({c.pfx, kTestKeyPassword, "A.der"});
        // The signature and the encryption cover the attached document too.
        const std::string source = Root() + "/befund.pdf";
        Attach(false, source, L"Befund", L"application/pdf", Binary(1000, 3));

        const Answer a = GetXml(c.attributes);
        ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
        EXPECT_EQ(a.status, VARIANT_TRUE);
        EXPECT_EQ(a.validation, 0);
        ShellOutcome valid = Validate(a.file);
        EXPECT_EQ(valid.status, 0) << valid.output;
        // The intermediate files are gone: the written file is the only one.
        EXPECT_EQ(WorkingXmlFiles(), std::vector<std::string>{a.file});
        EXPECT_EQ(XPathString(a.file, "count(//*[local-name()='EncryptedData'])"), c.encrypted ? "1" : "0");

        std::string plain = a.file;
        if (c.encrypted) {
            EXPECT_EQ(XPathString(a.file, "count(" + Local("body") + ")"), "0");
            plain = File(std::string("decrypted-") + c.pfx + std::to_string(c.attributes) + ".xml");
            ShellOutcome run = Decrypt(a.file, Key("A.key"), plain);
            ASSERT_EQ(run.status, 0) << run.output;
            valid = Validate(plain);
            EXPECT_EQ(valid.status, 0) << valid.output;
            // No other key opens it.
            EXPECT_NE(Decrypt(a.file, Key("B.key"), File("other.xml")).status, 0);
        }
        EXPECT_EQ(XPathString(plain, "count(//*[local-name()='Signature'])"), c.isSigned ? "1" : "0");
        if (c.isSigned) {
            ShellOutcome verified = Verify(plain);
            EXPECT_EQ(verified.status, 0) << verified.output;
            EXPECT_NE(verified.output.find("OK"), std::string::npos) << verified.output;
        }
        ShellOutcome same = CompareDocument(plain, 1, source);
        EXPECT_EQ(same.status, 0) << same.output;
    }
}

TEST_F(GetXmlRoadTest, FailedSecurityStepsAnswerTheirErrors) {
    // Not a certificate, though the transport accepts the existing file.
    const std::string notDer = Root() + "/recipient.der";
    WriteFileText(notDer, "no certificate");
    const std::string wrongPassword = "Kennwort Irrtum";
    const struct {
        const char* name;
        Transport transport;
        HRESULT hr;  // 10000 + the internal code
        std::wstring abort;
    } cases[] = {
        {"wrong password", {"sender.p12", L"Kennwort Irrtum", "A.der"}, 10048,
         L"XMLSecLibrary-Fehler beim Signierungs-Prozess!\r\nInterner Fehler [48] - [Failed to load key from cert "
         L"file [" + Wide(Key("sender.p12")) + L"]]: falsches Passwort: die PKCS#12-Datei öffnet sich mit dem "
         L"angegebenen Passwort nicht"},
        {"a certificate given as the PKCS#12 file", {"A.der", kTestKeyPassword, "A.der"}, 10048,
         L"XMLSecLibrary-Fehler beim Signierungs-Prozess!\r\nInterner Fehler [48] - [Failed to load key from cert "
         L"file [" + Wide(Key("A.der")) + L"]]: keine PKCS#12-Datei (erwartet wird DER, .p12 oder .pfx)"},
        {"a key without its certificate", {"foreign.p12", kTestKeyPassword, "A.der"}, 10048,
         L"XMLSecLibrary-Fehler beim Signierungs-Prozess!\r\nInterner Fehler [48] - [Failed to load key from cert "
         L"file [" + Wide(Key("foreign.p12")) + L"]]: die PKCS#12-Datei enthält kein Zertifikat ihres Schlüssels; "
         L"exportieren Sie den Schlüssel mit seinem eigenen Zertifikat (openssl pkcs12 -export -inkey key.pem -in "
         L"cert.pem -certfile ca.pem)"},
        {"no usable recipient certificate", {"sender.p12", kTestKeyPassword, notDer.c_str()}, 10010,
         L"XMLSecLibrary-Fehler beim Verschlüsslungs-Prozess!\r\nInterner Fehler [10] - [Failed to load key from cert "
         L"file [" + Wide(notDer) + L"]]: kein DER-kodiertes X.509-Zertifikat (erwartet wird DER)"},
        // A key is not used outside its certificate's dates: the receiver's verification would refuse it.
        {"expired sender certificate", {"expired.p12", kTestKeyPassword, "A.der"}, 10048,
         L"XMLSecLibrary-Fehler beim Signierungs-Prozess!\r\nInterner Fehler [48] - [Failed to load key from cert "
         L"file [" + Wide(Key("expired.p12")) + L"]]: das Zertifikat ist am 2024-02-01 abgelaufen; erneuern Sie es"},
        {"sender certificate not yet valid", {"future.p12", kTestKeyPassword, "A.der"}, 10048,
         L"XMLSecLibrary-Fehler beim Signierungs-Prozess!\r\nInterner Fehler [48] - [Failed to load key from cert "
         L"file [" + Wide(Key("future.p12")) + L"]]: das Zertifikat ist erst ab 2099-01-01 gültig; erneuern Sie es"},
        {"expired recipient certificate", {"sender.p12", kTestKeyPassword, "expired.der"}, 10010,
         L"XMLSecLibrary-Fehler beim Verschlüsslungs-Prozess!\r\nInterner Fehler [10] - [Failed to load key from cert "
         L"file [" + Wide(Key("expired.der")) + L"]]: das Zertifikat ist am 2024-02-01 abgelaufen; verlangen Sie vom "
         L"Empfänger sein aktuelles Zertifikat"},
        {"recipient certificate not yet valid", {"sender.p12", kTestKeyPassword, "future.der"}, 10010,
         L"XMLSecLibrary-Fehler beim Verschlüsslungs-Prozess!\r\nInterner Fehler [10] - [Failed to load key from cert "
         L"file [" + Wide(Key("future.der")) + L"]]: das Zertifikat ist erst ab 2099-01-01 gültig; verlangen Sie "
         L"vom Empfänger sein aktuelles Zertifikat"},
    };
    // The outside peer agrees that the dated certificates cannot be used today.
    for (const char* dated : {"expired.pem", "future.pem"}) {
        const ShellOutcome peer =
            Shell("openssl verify -CAfile " + ShellQuote(Key("ca.pem")) + " " + ShellQuote(Key(dated)));
        EXPECT_NE(peer.status, 0) << dated << ": " << peer.output;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        BuildInvoice(c.transport);
        const Answer a = GetXml(0);
        EXPECT_EQ(a.hr, c.hr);
        EXPECT_EQ(a.status, VARIANT_FALSE);
        EXPECT_TRUE(a.fileNull);
        EXPECT_EQ(a.abort, c.abort);
        EXPECT_EQ(Utf8(a.abort).find(wrongPassword), std::string::npos);
        // Neither the input of the failed step nor an output of it is left.
        EXPECT_TRUE(WorkingXmlFiles().empty());
    }
}

// A signing or encryption step that the caller asked for (a file named at SetTransport) and
// that cannot run is refused, however the file went missing or its password: at SetTransport
// (its error again, for GetXML and Print alike) or afterwards (10062, naming the file); the
// generation attributes that leave the step out write the file without it. Judged by xmllint
// (Signature, EncryptedData) and xmlsec1 --verify.
TEST_F(GetXmlRoadTest, AskedSecurityStepThatCannotRunIsRefused) {
    ASSERT_TRUE(rechnova::test::RegisterRenderer());
    const std::string missingPfx = Root() + "/missing.p12";
    const std::string missingDer = Root() + "/missing.der";
    const std::string removedPfx = Root() + "/removed.p12";
    const struct {
        const char* name;
        std::string pfx;  // empty: none asked
        std::string der;
        HRESULT setTransport;
        bool removeAfterSet;
        LONG attributes;
        HRESULT hr;
        std::wstring abort;  // the beginning of the abort text
        bool isSigned, encrypted;
        bool emptyPassword = false;
    } cases[] = {
        {"PKCS#12 with an empty password", Key("sender.p12"), "", 769, false, 0, 769,
         L"Das Passwort für das PXF-Zertifikat ist leer oder ungültig! (IGeneralInvoiceRequest::SetTransport)", false,
         false, true},
        {"PKCS#12 with an empty password, signature left out", Key("sender.p12"), "", 769, false,
         enGenerateXMLWithoutSignature, S_OK, L"", false, false, true},
        {"PKCS#12 missing at SetTransport", missingPfx, "", 768, false, 0, 768,
         L"Das private PXF-Zertifikat [" + Wide(missingPfx) + L"] existiert nicht!", false, false},
        {"PKCS#12 missing, signature left out", missingPfx, "", 768, false, enGenerateXMLWithoutSignature, S_OK, L"",
         false, false},
        {"PKCS#12 missing, encryption asked and possible", missingPfx, Key("A.der"), 768, false, 0, 768,
         L"Das private PXF-Zertifikat [" + Wide(missingPfx) + L"] existiert nicht!", false, false},
        {"DER missing at SetTransport", Key("sender.p12"), missingDer, 770, false, 0, 770,
         L"Das öffentliche DER-Zertifikat [" + Wide(missingDer) + L"] existiert nicht!", false, false},
        {"DER missing, encryption left out", Key("sender.p12"), missingDer, 770, false,
         enGenerateXMLWithoutEncryption, S_OK, L"", true, false},
        {"PKCS#12 removed after SetTransport", removedPfx, "", S_OK, true, 0, 10062,
         L"XMLSecLibrary-Fehler in Zusammenhang mit den involvierten Files!\r\nInterner Fehler [62] - [certficate "
         L"file [" + Wide(removedPfx) + L"] does not exist]",
         false, false},
        {"PKCS#12 removed, signature left out", removedPfx, "", S_OK, true, enGenerateXMLWithoutSignature, S_OK, L"",
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        BuildInvoice();
        if (c.pfx == removedPfx) {
            ASSERT_TRUE(fs::copy_file(Key("sender.p12"), removedPfx, fs::copy_options::overwrite_existing));
        }
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(c.setTransport,
                  req_->SetTransport(Arg(kGln), c.pfx.empty() ? Arg(nullptr) : Arg(Wide(c.pfx)),
                                     c.emptyPassword ? Arg(L"") : Arg(kTestKeyPassword), Arg(nullptr),
                                     Arg(kGlnInsurance), c.der.empty() ? Arg(nullptr) : Arg(Wide(c.der)), &ok));
        if (c.removeAfterSet) fs::remove(removedPfx);
        // A refusal of SetTransport stays for the print as well, before any page.
        if (c.setTransport != S_OK && c.attributes == 0) {
            const std::string pdf = File("refused.pdf");
            LONG ts = 0;
            VARIANT_BOOL printed = VARIANT_TRUE;
            ComPtr<IGeneralInvoiceResult> result;
            EXPECT_EQ(manager_->Print(Arg(L"summary4debitor(PDF_NOPRINT=" + Wide(pdf) + L";)"), 0, enNo, enYes, enNo,
                                      Arg(L""), &ts, result.put(), &printed),
                      c.setTransport);
            EXPECT_EQ(printed, VARIANT_FALSE);
            EXPECT_EQ(Utf8(AbortText(manager_.get())).rfind(Utf8(c.abort), 0), 0u) << Utf8(AbortText(manager_.get()));
            EXPECT_FALSE(fs::exists(pdf));
        }

        const Answer a = GetXml(c.attributes);
        EXPECT_EQ(a.hr, c.hr) << Utf8(a.abort);
        if (c.hr != S_OK) {
            EXPECT_EQ(a.status, VARIANT_FALSE);
            EXPECT_TRUE(a.fileNull);
            EXPECT_EQ(a.abort.rfind(c.abort, 0), 0u) << Utf8(a.abort);
            EXPECT_TRUE(WorkingXmlFiles().empty());
            continue;
        }
        ASSERT_FALSE(a.file.empty());
        EXPECT_EQ(XPathString(a.file, "count(//*[local-name()='EncryptedData'])"), c.encrypted ? "1" : "0");
        EXPECT_EQ(XPathString(a.file, "count(//*[local-name()='Signature'])"), c.isSigned ? "1" : "0");
        if (c.isSigned) {
            const ShellOutcome verified = Verify(a.file);
            EXPECT_EQ(verified.status, 0) << verified.output;
        }
    }

    // A second SetTransport replaces what the first asked for: a refused file mended by the
    // second call signs; a second call without a file turns signing off (nothing of the first
    // refusal is left over); an accepted file followed by a refused one is refused.
    const struct {
        const char* name;
        std::string first, second;
        HRESULT secondSet, hr;
        bool isSigned;
        bool firstWithoutPassword = false, secondWithoutPassword = false;
    } again[] = {
        {"refused, then accepted", missingPfx, Key("sender.p12"), S_OK, S_OK, true},
        {"accepted, then none", Key("sender.p12"), "", S_OK, S_OK, false},
        {"refused, then none", missingPfx, "", S_OK, S_OK, false},
        {"accepted, then refused", Key("sender.p12"), missingPfx, 768, 768, false},
        {"refused without its password, then accepted", Key("sender.p12"), Key("sender.p12"), S_OK, S_OK, true, true},
        {"refused without its password, then none", Key("sender.p12"), "", S_OK, S_OK, false, true},
        {"accepted, then refused without its password", Key("sender.p12"), Key("sender.p12"), 769, 769, false, false,
         true},
    };
    for (const auto& c : again) {
        SCOPED_TRACE(c.name);
        NewManager();
        BuildInvoice();
        VARIANT_BOOL ok = VARIANT_FALSE;
        for (const std::string* pfx : {&c.first, &c.second}) {
            const bool withoutPassword = pfx == &c.first ? c.firstWithoutPassword : c.secondWithoutPassword;
            const HRESULT hr = req_->SetTransport(Arg(kGln), pfx->empty() ? Arg(nullptr) : Arg(Wide(*pfx)),
                                                  withoutPassword ? Arg(L"") : Arg(kTestKeyPassword), Arg(nullptr),
                                                  Arg(kGlnInsurance), Arg(nullptr), &ok);
            if (pfx == &c.second) {
                EXPECT_EQ(hr, c.secondSet);
            }
        }
        const Answer a = GetXml(0);
        EXPECT_EQ(a.hr, c.hr) << Utf8(a.abort);
        if (c.hr != S_OK) {
            EXPECT_TRUE(a.fileNull);
            continue;
        }
        ASSERT_FALSE(a.file.empty());
        EXPECT_EQ(XPathString(a.file, "count(//*[local-name()='Signature'])"), c.isSigned ? "1" : "0");
        if (c.isSigned) {
            const ShellOutcome verified = Verify(a.file);
            EXPECT_EQ(verified.status, 0) << verified.output;
        }
    }
}

// ---------------------------------------------------------------- documents

// A staged name is made to fit once, as it is made: however long the source's name, the base is
// shortened by whole characters so that it, the tick of a second copy and the extension stay
// within 255 bytes (the longest file name, and the schema's 255 characters), and the file's
// "filename" is that name whole, its extension kept.
TEST_F(GetXmlRoadTest, StagedNamesFitWhenMadeAndAreWrittenWhole) {
    BuildInvoice();
    const std::string bases[] = {std::string(247, 'a'), std::string(251, 'b'),
                                 std::string(239, 'c') + "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC",
                                 std::string(248, 'd') + "\xE2\x82\xAC",
                                 // letters of four bytes where the tick's cut falls; letters of two bytes to the end
                                 std::string(241, 'e') + "\xF0\xA0\xAE\x9F\xF0\xA0\xAE\x9F" + "ee",
                                 "f" + [] { std::string s; for (int i = 0; i < 125; ++i) s += "\xC3\xA4"; return s; }(),
                                 "ff" + [] { std::string s; for (int i = 0; i < 124; ++i) s += "\xC3\xA4"; return s; }() + "f"};
    std::vector<std::string> staged;
    for (const std::string& base : bases) {
        // The name a folder can hold: the longest of them, then the same again for the tick.
        const std::string name = base + ".pdf";
        for (int copy = 0; copy < 2; ++copy) {
            const std::string source = Root() + "/" + std::to_string(copy) + "/" + name;
            std::filesystem::create_directories(Root() + "/" + std::to_string(copy));
            Attach(false, source, L"Bericht", L"application/pdf", Binary(57, copy + 1));
            const DocumentRecord& d = R().documentList[R().documentList.GetSize() - 1];
            const std::string made = Utf8(d.bstrStagedName.str());
            SCOPED_TRACE(made);
            EXPECT_LE(made.size(), 255u);
            EXPECT_EQ(made.substr(made.size() - 4), ".pdf");
            EXPECT_TRUE(std::filesystem::exists(Utf8(d.bstrFile.str())));
            EXPECT_TRUE(std::filesystem::exists(Utf8(d.bstrBase64File.str())));
            EXPECT_TRUE(rechnova::IsWellFormedUtf8(made));
            staged.push_back(made);
        }
    }
    const Answer a = GetXml(0);
    ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
    const ShellOutcome valid = Validate(a.file);
    EXPECT_EQ(valid.status, 0) << valid.output;
    for (size_t i = 0; i < staged.size(); ++i)
        EXPECT_EQ(XPathString(a.file, "(" + Local("document") + ")[" + std::to_string(i + 1) + "]/@filename"), staged[i]);
}

// The one name-maker on the staging road: a staged copy keeps each letter with its marks
// (composed where NFC composes), is cut before a letter with its marks, never keeps a leading
// dot, and a second copy of a long name keeps its base beside the tick; the file's "filename"
// is that name.
TEST_F(GetXmlRoadTest, StagedNamesKeepEachLetterWithItsMarks) {
    BuildInvoice();
    std::vector<std::string> staged;
    int folder = 0;
    for (const rechnova::test::DocumentNameCase& c : rechnova::test::DocumentNameCases()) {
        SCOPED_TRACE(c.label);
        for (int copy = 0; copy < (c.twice ? 2 : 1); ++copy) {
            if (c.fitsAFolder) {
                const std::string dir = Root() + "/names" + std::to_string(folder++);
                std::filesystem::create_directories(dir);
                Attach(false, dir + "/" + c.given, L"Bericht", L"application/pdf", Binary(57, 3));
            } else {
                Attach(true, "https://example.org/" + c.given, L"Bericht", L"application/pdf");
            }
            const std::string made = Utf8(R().documentList[R().documentList.GetSize() - 1].bstrStagedName.str());
            if (copy == 0)
                EXPECT_EQ(made, c.made);
            else
                rechnova::test::ExpectSecondCopyKeepsItsBase(c.made, made);
            staged.push_back(made);
        }
    }
    const Answer a = GetXml(0);
    ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
    for (size_t i = 0; i < staged.size(); ++i)
        EXPECT_EQ(XPathString(a.file, "(" + Local("document") + ")[" + std::to_string(i + 1) + "]/@filename"), staged[i]);
}

TEST_F(GetXmlRoadTest, AttachedDocumentsComeBackByteForByte) {
    const std::string pdf = Root() + "/bericht.pdf";
    const std::string png = Root() + "/roentgen.png";
    BuildInvoice();
    // Positions count URL and file documents alike: the image is the third.
    Attach(false, pdf, L"Bericht", L"application/pdf", Binary(171, 1));  // a multiple of 57 bytes
    Attach(true, "https://example.org/befund?id=7&x=1", L"", L"application/pdf");
    Attach(false, png, nullptr, L"image/png", Binary(5000, 9));

    const Answer a = GetXml(0);
    ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
    ShellOutcome valid = Validate(a.file);
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(XPathString(a.file, Local("documents") + "/@number"), "3");
    EXPECT_EQ(XPathString(a.file, "name(" + Local("body") + "/*[last()])"), "invoice:documents");
    EXPECT_EQ(XPathString(a.file, "(" + Local("document") + ")[1]/@title"), "Bericht");
    EXPECT_EQ(XPathString(a.file, "(" + Local("document") + ")[1]/@filename"), "bericht.pdf");
    EXPECT_EQ(XPathString(a.file, "(" + Local("document") + ")[2]/@title"), "unknown");
    EXPECT_EQ(XPathString(a.file, "(" + Local("document") + ")[2]/" + Local("url").substr(2)),
              "https://example.org/befund?id=7&x=1");
    EXPECT_EQ(XPathString(a.file, "(" + Local("document") + ")[3]/@title"), "no title given");
    ShellOutcome first = CompareDocument(a.file, 1, pdf);
    EXPECT_EQ(first.status, 0) << first.output;
    ShellOutcome third = CompareDocument(a.file, 2, png);
    EXPECT_EQ(third.status, 0) << third.output;

    // Left out on request: no documents element, the rest as before.
    const Answer without = GetXml(enGenerateXMLWithoutDocuments);
    ASSERT_EQ(without.hr, S_OK) << Utf8(without.abort);
    EXPECT_EQ(ReadFileText(without.file).find("documents"), std::string::npos);
    valid = Validate(without.file);
    EXPECT_EQ(valid.status, 0) << valid.output;
}

// Two digits name positions 0 to 99: the hundredth document is still merged,
// a file document beyond it refuses the whole invoice.
TEST_F(GetXmlRoadTest, DocumentPositionsEndAtNinetyNine) {
    const struct {
        int documents;
        HRESULT hr;
    } cases[] = {{100, S_OK}, {101, 250 + 513}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.documents);
        NewManager();
        BuildInvoice();
        std::string last;
        for (int i = 0; i < c.documents; ++i) {
            last = Root() + "/d" + std::to_string(c.documents) + "_" + std::to_string(i) + ".pdf";
            Attach(false, last, L"Dokument", L"application/pdf", Binary(60 + i, unsigned(i)));
        }
        const Answer a = GetXml(0);
        ASSERT_EQ(a.hr, c.hr) << Utf8(a.abort);
        if (c.hr == S_OK) {
            ShellOutcome same = CompareDocument(a.file, c.documents, last);
            EXPECT_EQ(same.status, 0) << same.output;
        } else {
            EXPECT_TRUE(a.fileNull);
            EXPECT_EQ(a.abort, L"Das Fehler beim Einfügen des 100. Dokuments (d101_100.pdf) in das XML-File!");
            EXPECT_TRUE(WorkingXmlFiles().empty());
        }
    }
}

// ---------------------------------------------------------------- older versions

TEST_F(GetXmlRoadTest, OlderVersionsAreWrittenForTheirOwnSchema) {
    const struct {
        LONG attributes;
        LONG version;
    } cases[] = {{0, 450}, {kV430, 430}, {enGenerateDowngradeToV440, 440}, {kV430 | enGenerateDowngradeToV440, 440}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        NewManager();
        BuildInvoice({"sender.p12", kTestKeyPassword, nullptr});
        const std::string source = Root() + "/befund" + std::to_string(c.attributes) + ".pdf";
        Attach(false, source, L"Befund", L"application/pdf", Binary(300, 5));

        const Answer a = GetXml(c.attributes);
        ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
        const std::string schemaName = "generalInvoiceRequest_" + std::to_string(c.version) + ".xsd";
        EXPECT_EQ(a.schema, Wide(schemaName));
        EXPECT_NE(XPathString(a.file, "/*/@*[local-name()='schemaLocation']").find(schemaName), std::string::npos);
        ShellOutcome valid = Validate(a.file, c.version);
        EXPECT_EQ(valid.status, 0) << valid.output;
        ShellOutcome verified = Verify(a.file);
        EXPECT_EQ(verified.status, 0) << verified.output;
        // The older documents carry no title.
        EXPECT_EQ(XPathString(a.file, "count(" + Local("document") + "/@title)"), c.version == 450 ? "1" : "0");
        ShellOutcome same = CompareDocument(a.file, 1, source);
        EXPECT_EQ(same.status, 0) << same.output;
    }
}

// A link kept as given (a script beyond the code page, an emoji, a private-use code point) is
// written so that every version's schema takes the file.
TEST_F(GetXmlRoadTest, ALinkInAnyScriptIsValidInEveryVersion) {
    const struct {
        LONG attributes;
        LONG version;
    } cases[] = {{0, 450}, {kV430, 430}, {enGenerateDowngradeToV440, 440}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        NewManager();
        BuildInvoice();
        Attach(true, "https://example.org/\xD7\xA2\xD7\x91/Befund_\xF0\x9F\x98\x80\xEE\x80\x80.pdf", L"Befund",
               L"application/pdf");
        const Answer a = GetXml(c.attributes);
        ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
        ShellOutcome valid = Validate(a.file, c.version);
        EXPECT_EQ(valid.status, 0) << valid.output;
        EXPECT_NE(rechnova::test::ReadFileText(a.file).find("Befund_\xF0\x9F\x98\x80\xEE\x80\x80.pdf"), std::string::npos);
    }
}

// Every slip setter after every other, each with a bank and a creditor, a
// refused call between them, and GetXML (4.50, then 4.40 where the slip allows
// it, then 4.50 again) on the same request: the sanitizer's leak check judges
// what the writer leaves behind when a slip replaces another.
TEST_F(GetXmlRoadTest, EverySlipAfterEveryOtherLeavesNothingBehind) {
    using SlipSetter = HRESULT (*)(CGeneralInvoiceRequest&, IAddress*, IAddress*, VARIANT_BOOL*);
    const struct {
        const char* name;
        SlipSetter set;
    } slips[] = {
        {"esr",
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress* creditor, VARIANT_BOOL* ok) {
             return r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), bank, creditor, 30,
                             ok);
         }},
        {"red",
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress* creditor, VARIANT_BOOL* ok) {
             return r.SetEsrRed(Arg(L"01-12345-6"), Arg(L"CH9300762011623852957"), Arg(L"123"),
                                Arg(L"Zahlbar innert 30 Tagen ohne Abzug, danke"), bank, creditor, 30, ok);
         }},
        {"qr",
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress* creditor, VARIANT_BOOL* ok) {
             return r.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 1"), bank, creditor, 30, ok);
         }},
        {"redqr",
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress* creditor, VARIANT_BOOL* ok) {
             return r.SetEsrRedQR(Arg(L"CH9300762011623852957"), Arg(L"Zahlbar innert 30 Tagen"), Arg(L"Notiz"), bank,
                                  creditor, 30, ok);
         }},
        // No creditor: the writer stops at the slip with error 505.
        {"qr-no-creditor",
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress*, VARIANT_BOOL* ok) {
             return r.SetEsrQR(enEsrQRplus, Arg(kQrIban), Arg(kReference27), Arg(L""), bank, nullptr, 30, ok);
         }},
        {"red-no-creditor",
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress*, VARIANT_BOOL* ok) {
             return r.SetEsrRed(Arg(L"01-12345-6"), Arg(nullptr), Arg(nullptr), Arg(L"x"), bank, nullptr, 30, ok);
         }},
        {"refused",
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress* creditor, VARIANT_BOOL* ok) {
             return r.SetEsrQR(enEsrQR, Arg(L"CH00"), Arg(L"1"), Arg(L""), bank, creditor, 30, ok);
         }},
    };
    // Each file read first (a slip of its own on the request), or the invoice built here.
    std::vector<std::string> starts = {""};
    for (const auto& entry : fs::directory_iterator(RECHNOVA_SAMPLE_DIR))
        if (entry.path().extension() == ".xml") starts.push_back(entry.path().string());
    int written = 0;
    for (const std::string& start : starts) {
        for (const auto& first : slips) {
            // Every pair on the built invoice; a read file takes each slip once.
            for (const auto& second : slips) {
                if (!start.empty() && &second != &first) continue;
                SCOPED_TRACE(start + ": " + first.name + " then " + second.name);
                NewManager();
                if (start.empty()) {
                    BuildInvoice();
                } else {
                    Bstr input(Wide(start));
                    Bstr schema;
                    ComPtr<IGeneralInvoiceRequest> request;
                    ComPtr<IGeneralInvoiceResult> result;
                    VARIANT_BOOL loaded = VARIANT_FALSE;
                    manager_->LoadXML(input.get(), schema.put(), request.put(), result.put(), &loaded);
                    req_ = manager_->GetRequest();
                }
                ComPtr<IAddress> bank = Person(L"Bank", L"Zahl");
                ComPtr<IAddress> creditor = Person(L"Kreditor", L"Karl");
                VARIANT_BOOL ok = VARIANT_FALSE;
                first.set(*req_, bank.get(), creditor.get(), &ok);
                if (&second != &first) second.set(*req_, nullptr, creditor.get(), &ok);
                for (const LONG attributes : {LONG{0}, LONG{enGenerateDowngradeToV440}, LONG{0}}) {
                    const Answer a = GetXml(attributes);
                    EXPECT_TRUE(a.hr == S_OK || a.fileNull) << Utf8(a.abort);
                    written += a.hr == S_OK;
                }
            }
        }
    }
    // The slips were written, not refused before the writer.
    EXPECT_GT(written, 100);
}

TEST_F(GetXmlRoadTest, QrBillIsNotWrittenForAnOlderVersion) {
    const struct {
        LONG attributes;
        const wchar_t* schema;
    } cases[] = {{kV430, L"generalInvoiceRequest_430.xsd"},
                 {enGenerateDowngradeToV440, L"generalInvoiceRequest_440.xsd"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        NewManager();
        BuildInvoice({}, true);
        const Answer a = GetXml(c.attributes);
        EXPECT_EQ(a.hr, 424 + 513);
        EXPECT_EQ(a.status, VARIANT_FALSE);
        EXPECT_TRUE(a.fileNull);
        EXPECT_EQ(a.schema, c.schema);
        EXPECT_EQ(a.abort,
                  L"Das EsrQR/EsQR-Verfahren ist nur ab Standard V450 definiert. Ein Downgrade ist nicht möglich!");
        EXPECT_TRUE(WorkingXmlFiles().empty());
    }
}

}  // namespace

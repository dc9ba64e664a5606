// The main roads in a client process whose locale writes a decimal comma (de_DE.UTF-8, made with
// localedef in the test's own folder and put in force as a desktop program does), compared with
// the same roads in the "C" locale: GetXML 4.50/4.40/4.30 of an invoice with fractional
// quantities, units, factors and VAT rates; LoadXML of every public sample; a signed and
// encrypted GetXML; Print of a QR-bill, an orange and a red slip to PDF and EMF and of a
// detail with a DataMatrix; a settings value with a fraction; a REST call with fractional
// amounts, the REST server started in that locale's environment. Same XML, same page text, same
// decoded codes; and the client's locale is its own again after every call.
#include "coretest.h"
#include "restpeer.h"
#include "testkeys.h"

#include "print/tests/printtest.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/freeport.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/locale.h>

#include <algorithm>
#include <cstdlib>
#include <clocale>
#include <cwctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {

using namespace rechnova::test;
namespace fs = std::filesystem;

// What the process's C library writes for one half with one decimal: "0.5" or "0,5".
std::string HalfAsWritten() {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    return text;
}

// Where two texts first part, with some bytes around it.
std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t from = at > 200 ? at - 200 : 0;
    return "first difference at byte " + std::to_string(at) + "\nC:     ..." + a.substr(from, 400) +
           "\ncomma: ..." + b.substr(from, 400);
}

// A written file with what renews itself on each call masked: the request timestamp (seconds and
// its date-time form; dates at midnight stay) and the values of a signature over it.
std::string Steady(std::string text) {
    static const std::regex kTimestamp(R"((timestamp="?)\d{9,10})");
    static const std::regex kDateTime(R"(\d{4}-\d\d-\d\dT(?!00:00:00)\d\d:\d\d:\d\d(?:[.]\d+)?(?:Z|[+-]\d\d:\d\d)?)");
    static const std::regex kSigned(R"((<(?:\w+:)?(?:DigestValue|SignatureValue)>)[^<]*)");
    text = std::regex_replace(text, kTimestamp, "$1#");
    text = std::regex_replace(text, kDateTime, "#");
    return std::regex_replace(text, kSigned, "$1#");
}

// A page's text with the document's timestamp masked: the print's own moment, in seconds and as
// date and time ("1797276560 14.12.2026 19:29:20").
std::string SteadyPage(const std::string& text) {
    static const std::regex kPrinted(R"(\d{9,10} \d\d[.]\d\d[.]\d{4} \d\d:\d\d:\d\d)");
    return std::regex_replace(text, kPrinted, "#");
}

std::vector<std::string> Samples() {
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(RECHNOVA_SAMPLE_DIR))
        if (entry.path().extension() == ".xml") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The roads below are free functions of the test's fixture, so its helpers are public.
class LocaleRoadTest : public CoreTest {
public:
    // Before any test sets its own TMPDIR: the keys live in a folder of the suite.
    static void SetUpTestSuite() { TestKeys::Get(); }

    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(TestKeys::Get().ok()) << TestKeys::Get().error();
        ASSERT_TRUE(RegisterCore());
        ASSERT_TRUE(RegisterRenderer());
    }
    void TearDown() override {
        StopServer();
        CoreTest::TearDown();
    }

    std::string Out(const std::string& name) const { return Root() + "/" + m_tag + "-" + name; }
    ComPtr<IRechnova> NewManager() { return CreateManager(); }

    // A new manager with an invoice of the table: the basic one with the slip, plus a service
    // with fractional unit factor and external factor.
    bool NewInvoice(Slip slip, LawType law = enKVG) {
        m_manager = NewManager();
        if (!m_manager) return false;
        m_request = GetRequest(m_manager.get());
        InvoiceCase c = Basic(slip);
        c.law = law;
        const std::string built = BuildInvoice(*m_request, c);
        EXPECT_EQ(built, "");
        LONG id = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const bool tariff590 = law == enVVG;  // its detail carries a DataMatrix
        EXPECT_EQ(m_request->AddService(Arg(tariff590 ? L"590" : L"999"), Arg(tariff590 ? L"1200" : L"D4"), Arg(nullptr),
                                        1.5, 1, kTreatmentBegin, 0.0, Arg(kGln), Arg(kGln), Arg(L"Bruchteile"), 3.7, 0.9,
                                        0.89, 0.0, 2.6, enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                  S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*m_request);
        return built.empty() && ok == VARIANT_TRUE;
    }

    // GetXML with the attributes: the answer and the written file, steady.
    std::string WrittenXml(LONG attributes) {
        const GetXmlAnswer a = GetXmlOf(m_manager.get(), attributes);
        std::string out = "GetXML hr=" + std::to_string(a.hr) + " status=" + std::to_string(a.status) +
                          " validation=" + std::to_string(a.validation) + " abort=" + U(a.abort) + "\n";
        if (a.status == VARIANT_TRUE) out += Steady(ReadFileText(U(a.file)));
        return out;
    }

    // Print with the template; the status and abort text.
    std::string Print(const std::wstring& printTemplate) {
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        const HRESULT hr =
            m_manager->Print(Arg(printTemplate), 0, enNo, enYes, enNo, Arg(L""), &ts, result.put(), &status);
        return "Print hr=" + std::to_string(hr) + " status=" + std::to_string(status) +
               (status == VARIANT_TRUE ? std::string() : " abort=" + U(AbortText(m_manager.get()))) + "\n";
    }
    // The page text of a PDF and the symbols read from its last page: QR (zxing-cpp, which reads
    // past the Swiss cross) and DataMatrix (dmtxread).
    std::string PdfSeen(const std::string& pdf, bool qr, bool dataMatrix) {
        std::string out = SteadyPage(Shell("pdftotext -layout " + ShellQuote(pdf) + " -").output);
        const std::string prefix = pdf + ".page";
        if (qr || dataMatrix) Shell("pdftoppm -r 300 -gray -singlefile " + ShellQuote(pdf) + " " + ShellQuote(prefix));
        if (qr) out += "QR: " + rechnova::print::test::ZxingDecodePgm(prefix + ".pgm") + "\n";
        if (dataMatrix) out += "DataMatrix: " + rechnova::print::test::Output("dmtxread -n -N1 " + ShellQuote(prefix + ".pgm")) + "\n";
        return out;
    }

    // ------------------------------------------------ the REST server in this test's environment
    std::string RestCall(const std::string& method, const std::string& path, const std::string& type = "",
                         const std::string& bodyFile = "") {
        return m_rest.Call(method, path, type, bodyFile);
    }
    bool StartServer() { return m_rest.Start(DataDir(), WorkDir(), Out("server.txt")); }
    void StopServer() { m_rest.Stop(); }

    std::string m_tag;  // the road's number and "c" or "comma": the files of each run apart
    ComPtr<IRechnova> m_manager;
    ComPtr<IGeneralInvoiceRequest> m_request;
    RestPeer m_rest;
};

// Samples whose orange slip names a participant number with a wrong check digit
// (01-1234-5): they load, and GetXML refuses to write their slip again (826) in
// every locale.
bool SlipRefused(const std::string& sample) {
    const std::string text = ReadFileText(sample);
    if (text.find("participant_number=\"01-1234-5\"") != std::string::npos) return true;
    // A QR-bill whose QR reference is paid into an ordinary IBAN (its bank id outside
    // 30000-31999, the QR-IBANs) cannot be paid, so it is not written again.
    const size_t qr = text.find("esrQR iban=\"");
    if (qr == std::string::npos || text.find("reference_number=\"", qr) == std::string::npos) return false;
    const std::string iban = text.substr(qr + 12, 21);
    const int bank = iban.size() == 21 ? std::atoi(iban.substr(4, 5).c_str()) : 0;
    return bank < 30000 || bank > 31999;
}

// One road: what a client sees of it, as text.
struct Road {
    const char* name;
    std::function<std::string(LocaleRoadTest&)> run;
    bool refused = false;  // the road fails in every locale (a sample that its schema refuses, or whose
                           // slip the engine refuses to write again)
};

TEST_F(LocaleRoadTest, MainRoadsGiveTheSameFilesPagesAndCodesInADecimalCommaLocale) {
    const struct Version {
        const char* name;
        LONG attributes;
    } versions[] = {{"4.50", 0}, {"4.40", 1048576}, {"4.30", 524288}};
    const struct SlipCase {
        const char* name;
        Slip slip;
    } slips[] = {{"QR-bill", Slip::EsrQR}, {"orange slip", Slip::Esr}, {"red slip", Slip::EsrRed}};

    std::vector<Road> roads;
    for (const Version& v : versions)
        roads.push_back({v.name, [v](LocaleRoadTest& t) {
                             if (!t.NewInvoice(Slip::Esr)) return std::string("no invoice");
                             return t.WrittenXml(v.attributes);
                         }});
    for (const std::string& sample : Samples())
        roads.push_back({"LoadXML", [sample](LocaleRoadTest& t) {
                             t.m_manager = t.NewManager();
                             Bstr schema;
                             ComPtr<IGeneralInvoiceRequest> request;
                             ComPtr<IGeneralInvoiceResult> result;
                             VARIANT_BOOL loaded = VARIANT_FALSE;
                             const HRESULT hr = t.m_manager->LoadXML(Arg(W(sample)), schema.put(), request.put(),
                                                                     result.put(), &loaded);
                             std::string out = fs::path(sample).filename().string() + " LoadXML hr=" +
                                               std::to_string(hr) + " status=" + std::to_string(loaded) +
                                               " abort=" + U(AbortText(t.m_manager.get())) + "\n";
                             // The loaded invoice written again as it was read.
                             if (loaded == VARIANT_TRUE) out += t.WrittenXml(0);
                             return out;
                         },
                         sample.find("_INVALID") != std::string::npos || SlipRefused(sample)});
    roads.push_back({"signed and encrypted GetXML", [](LocaleRoadTest& t) {
                         if (!t.NewInvoice(Slip::Esr)) return std::string("no invoice");
                         VARIANT_BOOL ok = VARIANT_FALSE;
                         t.m_request->SetTransport(Arg(kGln), Arg(W(TestKeys::Get().Path("sender.p12"))),
                                                   Arg(kTestKeyPassword), Arg(nullptr), Arg(kGlnInsurance),
                                                   Arg(W(TestKeys::Get().Path("A.der"))), &ok);
                         if (ok != VARIANT_TRUE) return "SetTransport: " + RequestAbortText(*t.m_request);
                         const GetXmlAnswer a = GetXmlOf(t.m_manager.get(), 0);
                         if (a.status != VARIANT_TRUE) return "GetXML: " + U(a.abort);
                         const std::string file = U(a.file), plain = t.Out("plain.xml");
                         const std::string key = XPathString(file, "//*[local-name()='EncryptedKey']//*[local-name()='KeyName']");
                         const ShellOutcome decrypted =
                             Shell("xmlsec1 --decrypt --privkey-pem:" + ShellQuote(key) + " " +
                                   ShellQuote(TestKeys::Get().Path("A.key")) + " --output " + ShellQuote(plain) + " " +
                                   ShellQuote(file));
                         const ShellOutcome verified = Shell("xmlsec1 --verify --trusted-pem " +
                                                             ShellQuote(TestKeys::Get().Path("ca.pem")) + " " +
                                                             ShellQuote(plain));
                         return "validation=" + std::to_string(a.validation) + " decrypted=" +
                                std::to_string(decrypted.status) + " verified=" + std::to_string(verified.status) + "\n" +
                                Steady(ReadFileText(plain));
                     }});
    for (const SlipCase& s : slips) {
        roads.push_back({s.name, [s](LocaleRoadTest& t) {
                             if (!t.NewInvoice(s.slip)) return std::string("no invoice");
                             const std::string pdf = t.Out("slip.pdf");
                             const std::string printed = t.Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)");
                             return printed + t.PdfSeen(pdf, s.slip == Slip::EsrQR, false);
                         }});
        roads.push_back({s.name, [s](LocaleRoadTest& t) {
                             if (!t.NewInvoice(s.slip)) return std::string("no invoice");
                             std::string out = t.Print(L"summary4debitor(EMF_NOPRINT=" + W(t.Out("slip.emf")) + L";)");
                             // The page as emf2svg reads it (its texts and paths); for the QR-bill that
                             // drawn by rsvg-convert, rasterised by poppler and decoded.
                             const std::string page = t.Out("slip_1_1.emf"), svg = t.Out("emf.svg");
                             out += "EMF page: " + std::to_string(Shell("emf2svg-conv -i " + ShellQuote(page) + " -o " +
                                                                        ShellQuote(svg)).status) +
                                    "\n" + SteadyPage(ReadFileText(svg));
                             if (s.slip == Slip::EsrQR) {
                                 const std::string pdf = t.Out("emf.pdf"), stem = t.Out("emf");
                                 Shell("rsvg-convert -f pdf -o " + ShellQuote(pdf) + " " + ShellQuote(svg) +
                                       " && pdftoppm -r 300 -gray -singlefile " + ShellQuote(pdf) + " " + ShellQuote(stem));
                                 out += "QR: " + rechnova::print::test::ZxingDecodePgm(stem + ".pgm") + "\n";
                             }
                             return out;
                         }});
    }
    roads.push_back({"DataMatrix detail", [](LocaleRoadTest& t) {
                         if (!t.NewInvoice(Slip::Esr, enVVG)) return std::string("no invoice");
                         const std::string pdf = t.Out("detail.pdf");
                         const std::string printed = t.Print(L"detail4debitor(PDF_NOPRINT=" + W(pdf) + L";)");
                         return printed + t.PdfSeen(pdf, false, true);
                     }});
    roads.push_back({"settings value with a fraction", [](LocaleRoadTest& t) {
                         const std::string file = t.Out("settings.ini");
                         rechnova::ini::WriteString(file, L"PARAMS", L"factor", L"0.89");
                         return U(rechnova::ini::GetString(file, L"PARAMS", L"factor", L"")) + " " +
                                std::to_string(rechnova::ini::GetInt(file, L"PARAMS", L"factor", -1)) + "\n" +
                                ReadFileText(file);
                     }});
    roads.push_back({"REST", [](LocaleRoadTest& t) {
                         if (!t.StartServer()) return std::string("no server");
                         const std::string created = t.RestCall("GET", "/IRechnova/GetCreateRechnova");
                         std::smatch m;
                         if (!std::regex_search(created, m, std::regex(R"("pIRechnova":(\d+))"))) return "create: " + created;
                         const std::string loaded = t.RestCall(
                             "POST", "/IRechnova/LoadXML?pIRechnova=" + m[1].str() + "&bstrInputFile=lab.xml",
                             "application/octet-stream", RECHNOVA_SAMPLE_DIR "/elexis_440_tg_kvg_tarmed_lab_drug.xml");
                         std::smatch r;
                         if (!std::regex_search(loaded, r, std::regex(R"("pIGeneralInvoiceResult":(\d+))")))
                             return "LoadXML: " + loaded;
                         const std::string body = t.Out("result.json");
                         WriteFileText(body, "{\"pIGeneralInvoiceResult\":" + r[1].str() + "}");
                         std::string out = t.RestCall("POST", "/IGeneralInvoiceResult/GetBalance", "application/json", body);
                         out += "\n" + t.RestCall("POST", "/IGeneralInvoiceResult/GetServices", "application/json", body);
                         t.StopServer();
                         return out;
                     }});

    int number = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_EQ(HalfAsWritten(), "0.5");
        const std::string tag = std::to_string(++number);
        m_tag = tag + "c";
        const std::string inC = road.run(*this);
        std::string inComma;
        {
            ScopedDecimalCommaLocale comma;
            ASSERT_TRUE(comma.Ok()) << "no decimal-comma locale";
            m_tag = tag + "comma";
            inComma = road.run(*this);
            // The engine gave the client its own locale back.
            EXPECT_EQ(HalfAsWritten(), "0,5");
        }
        m_manager = {};
        m_request = {};
        EXPECT_TRUE(inC == inComma) << FirstDifference(inC, inComma);
        // The road itself succeeded in "C": a comparison of two failures would prove nothing.
        if (!road.refused) {
            EXPECT_EQ(inC.find("status=0"), std::string::npos) << inC.substr(0, 2000);
        }
    }
}

// A client in a Turkish locale, where towupper('i') is U+0130, towlower('I') is U+0131 and
// strcasecmp("FILE", "file") is not 0, put in force for the process as a desktop program does or
// for the calling thread alone (uselocale): the engine's own names in any case give what they
// give in "C": template keys and recipients, output options, the print language, the schema name.
TEST_F(LocaleRoadTest, ATurkishClientReadsTheEnginesNamesInAnyCaseAsTheCLocaleDoes) {
    const std::string sample = ReadFileText(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml");
    const std::string schema = "generalInvoiceRequest_450.xsd";
    ASSERT_NE(sample.find(schema), std::string::npos);
    // A print of the template whose "%s" names a PDF of the road: the answer, whether the PDF was
    // written, and its page text.
    auto print = [](const std::wstring& printTemplate) {
        return [printTemplate](LocaleRoadTest& t) {
            if (!t.NewInvoice(Slip::EsrQR)) return std::string("no invoice");
            const std::string pdf = t.Out("page.pdf");
            std::wstring named = printTemplate;
            named.replace(named.find(L"%s"), 2, W(pdf));
            const std::string printed = t.Print(named);
            return printed + "PDF written: " + (fs::exists(pdf) ? "yes\n" : "no\n") + t.PdfSeen(pdf, false, false);
        };
    };
    const Road roads[] = {
        {"template key and option in capitals", print(L"DETAIL4HC(PDF_NOPRINT=%s;)")},
        {"summary in capitals", print(L"SUMMARY4DEBITOR(PDF_NOPRINT=%s;)")},
        {"output option in small letters", print(L"detail4debitor(pdf_noprint=%s;)")},
        {"print language", print(L"summary4debitor(PrintLanguage=IT;PDF_NOPRINT=%s;)")},
        {"schema name in capitals",
         [&](LocaleRoadTest& t) {
             const std::string file = t.Out("capitals.xml");
             std::string text = sample;
             text.replace(text.find(schema), schema.size(), "GENERALINVOICEREQUEST_450.XSD");
             WriteFileText(file, text);
             t.m_manager = t.NewManager();
             Bstr used;
             ComPtr<IGeneralInvoiceRequest> request;
             ComPtr<IGeneralInvoiceResult> result;
             VARIANT_BOOL loaded = VARIANT_FALSE;
             const HRESULT hr =
                 t.m_manager->LoadXML(Arg(W(file)), used.put(), request.put(), result.put(), &loaded);
             return "LoadXML hr=" + std::to_string(hr) + " status=" + std::to_string(loaded) + " schema=" +
                    U(used.str()) + " abort=" + U(AbortText(t.m_manager.get())) + "\n";
         }},
    };
    // The calling thread's own Turkish locale, made from the folder that the process-wide one uses.
    ASSERT_FALSE(LocaleFolder(kTurkishLocale).empty());
    int number = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string tag = std::to_string(++number);
        m_tag = "tr" + tag + "c";
        const std::string inC = road.run(*this);
        EXPECT_EQ(inC.find("status=0"), std::string::npos) << inC.substr(0, 2000);
        EXPECT_EQ(inC.find("PDF written: no"), std::string::npos) << inC.substr(0, 2000);
        if (std::string(road.name) == "print language") {
            EXPECT_NE(inC.find("Importo"), std::string::npos) << inC.substr(0, 2000);
        }
        std::string inProcess, inThread;
        {
            ScopedTurkishLocale turkish;
            ASSERT_TRUE(turkish.Ok()) << "no Turkish locale";
            m_tag = "tr" + tag + "process";
            inProcess = road.run(*this);
        }
        {
            const ScopedEnv locpath("LOCPATH", LocaleFolder(kTurkishLocale));
            const locale_t turkish = newlocale(LC_ALL_MASK, kTurkishLocale, static_cast<locale_t>(nullptr));
            ASSERT_NE(turkish, static_cast<locale_t>(nullptr));
            const locale_t before = uselocale(turkish);
            ASSERT_EQ(std::towlower(L'I'), wint_t(0x131));
            m_tag = "tr" + tag + "thread";
            inThread = road.run(*this);
            uselocale(before);
            freelocale(turkish);
        }
        m_manager = {};
        m_request = {};
        EXPECT_TRUE(inC == inProcess) << FirstDifference(inC, inProcess);
        EXPECT_TRUE(inC == inThread) << FirstDifference(inC, inThread);
    }
}

}  // namespace

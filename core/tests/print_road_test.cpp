// Print through the public interface: the invoices of the shared table printed
// to PDF with the default forms, judged by poppler (pdfinfo, pdftotext,
// pdffonts), zbarimg and dmtxread; the print language, the timestamp modes,
// output files that cannot be written, EMF pages, the form tools' short
// names, and pages drawn into their PDF while the next ones are built.
#include "coretest.h"
#include "keptrefusals.h"
#include "restpeer.h"

#include "print/tests/printtest.h"
#include "objects/methodframe.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/longnames.h>
#include <rechnova/test/locale.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace rechnova::test;

class PrintRoadTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        ASSERT_TRUE(RegisterRenderer());
        manager_ = CreateManager();
        ASSERT_TRUE(manager_);
        request_ = GetRequest(manager_.get());
        ASSERT_TRUE(request_);
    }
    void Build(const InvoiceCase& c) { ASSERT_EQ(BuildInvoice(*request_, c), ""); }
    // A new manager and request holding the invoice `c`, for each row of a table.
    void Rebuild(const InvoiceCase& c) {
        manager_ = CreateManager();
        request_ = GetRequest(manager_.get());
        Build(c);
    }
    // The invoice under VVG with a tariff-590 service: its detail carries a DataMatrix.
    void BuildVvgWithTariff590(InvoiceCase c) {
        c.law = enVVG;
        Build(c);
        LONG id = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->AddService(Arg(L"590"), Arg(L"1200"), Arg(nullptr), 1.0, 1, rechnova::test::kTreatmentBegin,
                                       0.0, Arg(rechnova::test::kGln), Arg(rechnova::test::kGln), Arg(L"Akupunktur"),
                                       40.0, 1.0, 1.0, 0.0, 0.0, enObligationNo, Arg(nullptr), Arg(nullptr), enNo, 0, &id,
                                       &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << rechnova::test::RequestAbortText(*request_);
    }

    // Print with the template; the status and, in *timestamp, the value handed back.
    bool Print(const std::wstring& printTemplate, LONG* timestamp = nullptr, LONG attributes = 0,
               YesNoType preview = enNo) {
        LONG ts = timestamp ? *timestamp : 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        HRESULT hr = manager_->Print(Arg(printTemplate), attributes, preview, enYes, enNo, Arg(L""), &ts,
                                     result.put(), &status);
        EXPECT_EQ(SUCCEEDED(hr), true) << std::hex << hr;
        if (timestamp) *timestamp = ts;
        EXPECT_EQ(bool(result), status == VARIANT_TRUE);
        return status == VARIANT_TRUE;
    }
    std::string Abort() { return U(AbortText(manager_.get())); }
    std::string Out(const std::string& name) const { return Root() + "/" + name; }
    static std::string Tool(const std::string& command) {
        auto outcome = Shell(command);
        EXPECT_EQ(outcome.status, 0) << command << "\n" << outcome.output;
        return outcome.output;
    }
    static int Pages(const std::string& pdf) {
        std::smatch m;
        std::string info = Tool("pdfinfo " + ShellQuote(pdf));
        EXPECT_NE(info.find("(A4)"), std::string::npos) << info;
        return std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : 0;
    }
    static std::string Text(const std::string& pdf) { return Tool("pdftotext -layout " + ShellQuote(pdf) + " -"); }
    // The symbol drawn on the page for the image object at left, top (twips) of the given size: at
    // 72 dpi (20 twips a pixel), the ink below the closing rule and left of the closing section's
    // texts (2860 twips) starts at the object's corner and stays inside its square. The symbol
    // page places its canvas at a fixed top, which puts the symbol up to 150 twips lower.
    void ExpectSymbolAt(const std::string& pdf, int left, int top, int size, int pageNumber = 1) const {
        auto page = rechnova::print::test::GrayPage::Render(pdf, pageNumber, 72, Out("symbol"));
        ASSERT_GT(page.width, 0);
        const auto box = page.InkBox(0, top / 20 + 1, 2840 / 20, (top + size) / 20 + 10);
        ASSERT_GE(box[0], 0) << "no symbol below " << top;
        EXPECT_NEAR(box[0] * 20, left, 60) << "left edge of the symbol (twips)";
        EXPECT_NEAR(box[1] * 20, top, 150) << "top edge of the symbol (twips)";
        EXPECT_LE(box[2] * 20, left + size + 40) << "right edge of the symbol (twips)";
        EXPECT_LE(box[3] * 20, top + size + 150) << "bottom edge of the symbol (twips)";
    }
    // The file GetXML writes for the invoice, as 4.50 (empty when it refuses).
    std::string WrittenXml() {
        const auto answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(answer.status, VARIANT_TRUE) << U(answer.abort);
        return answer.status == VARIANT_TRUE ? U(answer.file) : std::string();
    }
    ComPtr<IRechnova> manager_;
    ComPtr<IGeneralInvoiceRequest> request_;
};

TEST_F(PrintRoadTest, SummaryDetailAndDefaultJobsWritePdfsOfTheInvoice) {
    int n = 0;
    for (const InvoiceCase& c : rechnova::test::CompleteInvoices()) {
        SCOPED_TRACE(c.name);
        Rebuild(c);
        const std::string tag = std::to_string(++n);
        const std::string s = Out("s" + tag + ".pdf"), d = Out("d" + tag + ".pdf");
        const std::string a = Out("a" + tag + ".pdf"), b = Out("b" + tag + ".pdf");
        ASSERT_TRUE(Print(L"summary4patient(PDF_NOPRINT=" + W(s) + L";)")) << Abort();
        ASSERT_TRUE(Print(L"detail4hc(PDF_NOPRINT=" + W(d) + L";)")) << Abort();
        ASSERT_TRUE(Print(L"(PDF_NOPRINT=" + W(a) + L"," + W(b) + L";)")) << Abort();
        // Tiers payant prints one default job, the detail, into the first file.
        std::vector<std::string> pdfs = {s, d, a};
        if (c.tiers == enTiersGarant) pdfs.push_back(b);
        EXPECT_EQ(rechnova::sys::FileExists(b), c.tiers == enTiersGarant);
        for (const std::string& pdf : pdfs) {
            SCOPED_TRACE(pdf);
            EXPECT_EQ(Pages(pdf), 1);
            std::string text = Text(pdf);
            EXPECT_NE(text.find("Beispiel"), std::string::npos) << text;
            EXPECT_NE(text.find("RN-2024-0001"), std::string::npos) << text;
            if (!c.storno && !c.reminder) {
                EXPECT_NE(text.find("136.10"), std::string::npos) << text;
            }
        }
        if (const char* keep = getenv("RECHNOVA_KEEP_PDF"))
            Shell("cp " + ShellQuote(s) + " " + ShellQuote(d) + " " + ShellQuote(keep));
    }
    // No page files are left in the working folder.
    EXPECT_EQ(Tool("find " + ShellQuote(Root()) + " -name '*.page' | wc -l"), "0\n");
}

// The fee detail of an ORG invoice in tiers garant is numbered on from its fee summary when both
// go into one PDF, and from 1 in a PDF of its own.
TEST_F(PrintRoadTest, FeeDetailPagesGoOnFromTheFeeSummaryOnlyInTheSamePdf) {
    InvoiceCase c = rechnova::test::Basic();
    c.law = enORG;
    Build(c);
    const std::string both = Out("both.pdf"), summary = Out("summary.pdf"), detail = Out("detail.pdf");
    ASSERT_TRUE(Print(L"(PDF_NOPRINT=" + W(both) + L"," + W(both) + L";)")) << Abort();
    ASSERT_EQ(Pages(both), 2);
    EXPECT_NE(Tool("pdftotext -f 1 -l 1 " + ShellQuote(both) + " -").find("Seite 1"), std::string::npos);
    EXPECT_NE(Tool("pdftotext -f 2 -l 2 " + ShellQuote(both) + " -").find("Seite 2"), std::string::npos);
    ASSERT_TRUE(Print(L"(PDF_NOPRINT=" + W(summary) + L"," + W(detail) + L";)")) << Abort();
    for (const std::string& pdf : {summary, detail}) {
        ASSERT_EQ(Pages(pdf), 1) << pdf;
        EXPECT_NE(Text(pdf).find("Seite 1"), std::string::npos) << pdf;
    }
}

// The sample's QR-bill pays a QR reference to an ordinary IBAN: it is not printed (a copy with a
// QR-IBAN prints, PrintEntryTest.PayableQrBillsPrint).
TEST_F(PrintRoadTest, ALoadedFileWithAnUnpayableQrBillIsNotPrinted) {
    rechnova::test::Bstr schema;
    ComPtr<IGeneralInvoiceRequest> request;
    ComPtr<IGeneralInvoiceResult> result;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    ASSERT_EQ(manager_->LoadXML(Arg(W(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml")), schema.put(), request.put(),
                                result.put(), &loaded),
              S_OK)
        << Abort();
    const std::string pdf = Out("loaded.pdf");
    ASSERT_FALSE(Print(L"Summary4Patient(PDF_NOPRINT=" + W(pdf) + L";)"));
    EXPECT_NE(Abort().find("ist keine QR-IBAN"), std::string::npos) << Abort();
    EXPECT_FALSE(rechnova::sys::FileExists(pdf));
}

TEST_F(PrintRoadTest, QrBillPageDecodesToItsPayload) {
    Build(rechnova::test::Basic(Slip::EsrQR));
    const std::string qr = Out("qr.pdf");
    ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(qr) + L";)")) << Abort();
    Tool("pdftoppm -r 300 -gray -singlefile " + ShellQuote(qr) + " " + ShellQuote(Out("qr")));
    const std::string payload = rechnova::print::test::ZxingDecodePgm(Out("qr.pgm"));
    EXPECT_EQ(payload.rfind("SPC\r\n0200\r\n1\r\nCH4431999123000889012\r\n", 0), 0u) << payload;
    EXPECT_NE(payload.find("\r\n136.10\r\nCHF\r\n"), std::string::npos) << payload;
    EXPECT_NE(payload.find("QRR\r\n210000000003139471430009017"), std::string::npos) << payload;
}

// The additional information of the payment part prints the symbol's message word by word:
// zxing's message (the note, a blank and the remarks) against the words that pdftotext finds
// between its heading and the payer's, each whole and inside the box (6690 + 4900 twips). A word
// wider than the box ends the text in "…" between words; the words before it print.
TEST_F(PrintRoadTest, TheAdditionalInformationPrintsTheSymbolsWords) {
    const struct {
        const char* name;
        const wchar_t *note, *remarks;
        bool whole;  // every word prints; else the printed words end in "…"
    } rows[] = {
        {"one long word", L"Rechnung 17",
         L"Rindfleischetikettierungsueberwachungsaufgabenuebertragungsgesetzes Danke", false},
        {"wide capitals", L"WMWMW WWWW",
         L"WWWWWWW MMMMMMM WWWWWWW MMMMMMM WWWWWWW MMMMMMM WWWWWWW MMMMMMM WWWWWWW", true},
        {"a reference inside the note", L"Bitte Referenz RF18 5390 0754 7034 0000 0000 0000 0000 angeben",
         L"Fall 2026/0017", true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rebuild(rechnova::test::Basic(Slip::EsrQR));
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetEsrRedQR(Arg(L"CH5800791123000889012"), Arg(row.remarks), Arg(row.note), nullptr,
                                        nullptr, 30, &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        const std::string pdf = Out("info" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        const std::vector<std::string> fields = rechnova::print::test::PayloadFields(pdf);
        const std::string payload = fields[29];
        std::vector<std::string> message;
        std::istringstream words(fields[29]);  // the unstructured message
        for (std::string word; words >> word;) message.push_back(word);
        // The words of the payment part's text column (right of 6690 twips), in reading order.
        const std::string boxes = Tool("pdftotext -f 1 -l 1 -bbox " + ShellQuote(pdf) + " -");
        const std::regex wordBox("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" "
                                 "yMax=\"[0-9.]+\">([^<]*)</word>");
        struct Placed {
            double y, x, right;
            std::string word;
        };
        std::vector<Placed> column;
        double heading = -1, payer = 1e9;
        for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), wordBox); it != std::sregex_iterator(); ++it) {
            const Placed p{std::stod((*it)[2]), std::stod((*it)[1]), std::stod((*it)[3]), (*it)[4]};
            if (p.x < 6690 / 20.0 - 1) continue;
            column.push_back(p);
            if (p.word == "Informationen") heading = p.y;
        }
        ASSERT_GE(heading, 0) << boxes;
        for (const Placed& p : column)
            if (p.word == "Zahlbar" && p.y > heading) payer = std::min(payer, p.y);
        std::vector<Placed> lines;
        for (const Placed& p : column)
            if (p.y > heading + 1 && p.y < payer - 1) lines.push_back(p);
        std::stable_sort(lines.begin(), lines.end(), [](const Placed& a, const Placed& b) {
            return std::lround(a.y * 10) != std::lround(b.y * 10) ? a.y < b.y : a.x < b.x;
        });
        std::vector<std::string> printed;
        for (const Placed& p : lines) {
            printed.push_back(p.word);
            EXPECT_LE(p.right, (6690 + 4900) / 20.0 + 0.5) << p.word;
        }
        ASSERT_FALSE(printed.empty()) << boxes;
        if (row.whole) {
            EXPECT_EQ(printed, message) << payload;
        } else {
            ASSERT_EQ(printed.back(), "\u2026");
            printed.pop_back();
            ASSERT_LT(printed.size(), message.size());
            EXPECT_EQ(printed, std::vector<std::string>(message.begin(), message.begin() + long(printed.size())));
            EXPECT_GE(printed.size(), 2u) << "the note before the long word";
        }
    }
}

// Texts reach the page, the symbol and the file composed, in the single-byte form: a name typed
// with combining marks (as macOS and web forms send it) is the composed name; a Latin letter
// that the code page cannot hold takes its base letter; a text with a character that has no
// such form is refused by its setter, naming the argument and the character, and nothing of
// the call is stored. Judged by zxing (the payer's name in the symbol), pdftotext (the page)
// and xmllint (the debitor's family name in the written file).
TEST_F(PrintRoadTest, SetterTextsAreComposedTakeTheirBaseLetterOrAreRefused) {
    const struct {
        const char* name;
        const wchar_t* family;
        const char* stored;    // UTF-8; empty: refused
        const char* refused;   // the character named in the refusal
    } rows[] = {
        {"combining diaeresis", L"Mu\u0308ller", "M\u00FCller", ""},
        {"c with acute", L"Jankovi\u0107", "Jankovic", ""},
        {"hebrew", L"\u05D0\u05D1", "", "U+05D0"},
        {"emoji", L"Anna \U0001F642", "", "U+1F642"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rebuild(rechnova::test::Basic(Slip::EsrQR));
        ComPtr<IAddress> debitor = rechnova::test::Person(*request_, L"Vorher", L"Anna");
        ASSERT_TRUE(debitor);
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = debitor->SetPerson(Arg(row.family), Arg(L"Anna"), Arg(L"Frau"), Arg(nullptr), Arg(nullptr), &ok);
        Bstr abort;  // read before the next call resets it
        VARIANT_BOOL ignored = VARIANT_FALSE;
        ASSERT_EQ(debitor->GetAbortInfo(abort.put(), &ignored), S_OK);
        Bstr family, given, salutation, title, subaddressing;
        VARIANT_BOOL got = VARIANT_FALSE;
        ASSERT_EQ(debitor->GetPerson(family.put(), given.put(), salutation.put(), title.put(), subaddressing.put(), &got),
                  S_OK);
        if (!*row.stored) {
            EXPECT_NE(hr, S_OK);
            EXPECT_EQ(ok, VARIANT_FALSE);
            EXPECT_NE(U(abort.str()).find("SetPerson(bstrFamilyname)"), std::string::npos) << U(abort.str());
            EXPECT_NE(U(abort.str()).find(row.refused), std::string::npos) << U(abort.str());
            EXPECT_EQ(family.str(), L"Vorher") << "nothing of the refused call is stored";
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_EQ(U(family.str()), row.stored);
        ASSERT_EQ(request_->SetDebitor(Arg(rechnova::test::kGln), debitor.get(), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << rechnova::test::RequestAbortText(*request_);
        const std::string pdf = Out("composed" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        const auto fields = rechnova::print::test::PayloadFields(pdf);
        EXPECT_EQ(fields[21], std::string("Anna ") + row.stored);
        EXPECT_NE(Text(pdf).find(std::string("Anna ") + row.stored), std::string::npos) << Text(pdf);
        const std::string xml = WrittenXml();
        ASSERT_FALSE(xml.empty());
        EXPECT_EQ(rechnova::test::XPathString(xml, "//*[local-name()='debitor']//*[local-name()='familyname']"),
                  row.stored);
    }
}

// The QR symbol carries only the QR-bill's character set, and the note as given: its ASCII
// quotes, hyphen and full stops, its umlaut and euro sign kept; the payment part prints what the
// symbol carries (a typographic dash or quote is refused, SlipJudgementTest). Judged by zxing and
// pdftotext.
TEST_F(PrintRoadTest, TheSymbolCarriesOnlyTheQrBillCharacterSet) {
    Build(rechnova::test::Basic(Slip::EsrQR));
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(request_->SetEsrQR(enEsrQR, Arg(rechnova::test::kQrIban), Arg(kReference27),
                                 Arg(L"Rechnung \"M\u00E4rz\" - Betrag \u20AC ... Ende"), nullptr, nullptr, 30, &ok),
              S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    const std::string pdf = Out("charset.pdf");
    ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
    const auto fields = rechnova::print::test::PayloadFields(pdf);
    EXPECT_EQ(fields[29], "Rechnung \"M\u00E4rz\" - Betrag \u20AC ... Ende");
    for (const std::string& field : fields)
        for (const wchar_t c : W(field)) {
            const auto code = static_cast<uint32_t>(c);
            EXPECT_TRUE((code >= 0x20 && code <= 0x7E) || (code >= 0xA0 && code <= 0x17F) ||
                        (code >= 0x218 && code <= 0x21B) || code == 0x20AC)
                << field << " holds U+" << std::hex << code;
        }
    const std::string text = Text(pdf);
    EXPECT_NE(text.find("\"M\u00E4rz\""), std::string::npos) << text;
    EXPECT_NE(text.find("... Ende"), std::string::npos) << text;
}

// The creditor's country is the ISO 3166-1 alpha-2 code: an alpha-3 code takes its alpha-2 form
// in the symbol, on the page and in the written file (never its first two letters, "AU" being
// Australia); a code of no country is refused at the print (310), nothing written. Judged by
// zxing, pdftotext and xmllint.
TEST_F(PrintRoadTest, TheCreditorCountryIsItsAlpha2CodeOrRefused) {
    const struct {
        const wchar_t* given;
        const char* alpha2;  // empty: refused
        const char* place;   // the payment part's place line
    } rows[] = {
        {L"AUT", "AT", "AT-1010 Wien"},
        {L"DEU", "DE", "DE-1010 Wien"},
        {L"CH", "CH", "1010 Wien"},
        {L"XYZ", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(U(row.given));
        Rebuild(rechnova::test::Basic(Slip::EsrQR));
        ComPtr<IAddress> creditor = rechnova::test::Company(*request_, L"Praxis am Ring");
        ASSERT_TRUE(creditor);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(creditor->SetPostal(Arg(L"Ringstrasse 1"), Arg(nullptr), Arg(L"1010"), Arg(L"Wien"), Arg(nullptr),
                                      Arg(row.given), &ok),
                  S_OK);
        ASSERT_EQ(request_->SetEsrQR(enEsrQR, Arg(rechnova::test::kQrIban), Arg(kReference27), Arg(L"Rechnung 1"),
                                     nullptr, creditor.get(), 30, &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << rechnova::test::RequestAbortText(*request_);
        const std::string pdf = Out("country_" + U(row.given) + ".pdf");
        if (!*row.alpha2) {
            EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"));
            EXPECT_NE(Abort().find("'XYZ' ist kein L\u00E4ndercode nach ISO 3166-1"), std::string::npos) << Abort();
            EXPECT_FALSE(std::filesystem::exists(pdf));
            continue;
        }
        ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        const auto fields = rechnova::print::test::PayloadFields(pdf);
        EXPECT_EQ(fields[5], "Praxis am Ring");
        EXPECT_EQ(fields[10], row.alpha2);
        const std::string text = Text(pdf);
        EXPECT_NE(text.find(row.place), std::string::npos) << text;
        const std::string xml = WrittenXml();
        ASSERT_FALSE(xml.empty());
        EXPECT_EQ(rechnova::test::XPathString(
                      xml, "//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='zip']/@countrycode"),
                  row.alpha2);
    }
}

// Names and addresses are never cut inside a word: the stored limits (the creditor company's
// 35 + 35 split, its city's 25, the note's 70) and the symbol's (the payer's city 35) cut
// between words, the symbol carries what the page shows, and the receipt and the payment part
// break their lines between words, marking with "…" where a limit cut the text. Judged by
// zxing (the symbol's fields, each the first whole words of what was given), pdftotext -bbox
// (the words of the bottom 105 mm: every word of the symbol's fields, none a cut word) and
// xmllint (the written department).
TEST_F(PrintRoadTest, PartyLinesBreakBetweenWordsAndAgreeWithTheSymbol) {
    const std::wstring company = L"Gemeinschaftspraxis fuer Allgemeine Innere Medizin und Chirurgie AG Zh";  // 70
    const std::wstring creditorCity = L"Muttenz-Schweizerhalle bei Kappel am Rhein";                       // 42
    const std::wstring payerGiven = L"Anna-Maria Katharina Josefine", payerFamily = L"Vonderweid-Bruehlmann-Oberholzer";
    const std::wstring payerStreet = L"Untere Hauptstrasse der Gemeinde Oberembrach im Bezirk Buelach Nord 12";  // 70
    const std::wstring payerCity = L"Oberembrach-Niederwil bei Buelach Nord ZH";                                 // 41
    std::wstring note;
    while (note.size() < 250) note += L"Behandlung vom Januar bis Maerz ";
    note += L"Ende";
    Build(rechnova::test::Basic(Slip::EsrQR));
    ComPtr<IAddress> creditor = rechnova::test::Company(*request_, company.c_str());
    ASSERT_TRUE(creditor);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(creditor->SetPostal(Arg(L"Bahnhofstrasse 5"), Arg(nullptr), Arg(L"4133"), Arg(creditorCity.c_str()),
                                  Arg(nullptr), Arg(L"CH"), &ok),
              S_OK);
    ASSERT_EQ(request_->SetEsrQR(enEsrQR, Arg(rechnova::test::kQrIban), Arg(kReference27), Arg(note.c_str()), nullptr,
                                 creditor.get(), 30, &ok),
              S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE) << rechnova::test::RequestAbortText(*request_);
    ComPtr<IAddress> payer = rechnova::test::Person(*request_, payerFamily.c_str(), payerGiven.c_str(), false,
                                                    payerStreet.c_str(), payerCity.c_str());
    ASSERT_TRUE(payer);
    ASSERT_EQ(request_->SetDebitor(Arg(rechnova::test::kGln), payer.get(), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE) << rechnova::test::RequestAbortText(*request_);

    const std::string pdf = Out("words.pdf");
    ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
    const auto fields = rechnova::print::test::PayloadFields(pdf);
    const auto words = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string word; in >> word;) out.push_back(word);
        return out;
    };
    // Each field: the first whole words of what was given, no more than its limit.
    const struct {
        size_t field;
        std::wstring given;
        const char* expected;
    } carried[] = {
        // The creditor's name fits the symbol's 70 characters: whole, whatever the file's 35 + 35.
        {5, company, "Gemeinschaftspraxis fuer Allgemeine Innere Medizin und Chirurgie AG Zh"},
        {9, creditorCity, "Muttenz-Schweizerhalle"},
        {21, payerGiven + L" " + payerFamily, "Anna-Maria Katharina Josefine Vonderweid-Bruehlmann-Oberholzer"},
        {22, L"Untere Hauptstrasse der Gemeinde Oberembrach im Bezirk Buelach Nord",
         "Untere Hauptstrasse der Gemeinde Oberembrach im Bezirk Buelach Nord"},
        {23, L"12", "12"},
        {25, payerCity, "Oberembrach-Niederwil bei Buelach"},
        {29, note, "Behandlung vom Januar bis Maerz Behandlung vom Januar bis Maerz"},
    };
    for (const auto& c : carried) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(fields[c.field], c.expected);
        const auto given = words(U(c.given)), held = words(fields[c.field]);
        ASSERT_LE(held.size(), given.size());
        EXPECT_TRUE(std::equal(held.begin(), held.end(), given.begin())) << "a word of the symbol is cut";
    }

    // The words of the receipt and the payment part (the bottom 105 mm of the page).
    const std::string boxes = Tool("pdftotext -f 1 -l 1 -bbox " + ShellQuote(pdf) + " -");
    const std::regex wordBox("<word xMin=\"[0-9.]+\" yMin=\"([0-9.]+)\" xMax=\"[0-9.]+\" yMax=\"[0-9.]+\">([^<]*)</word>");
    std::map<std::string, int> printed;
    for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), wordBox); it != std::sregex_iterator(); ++it)
        if (std::stod((*it)[1]) > (297.0 - 105.0) / 25.4 * 72.0) ++printed[(*it)[2]];
    std::set<std::string> given;
    for (const auto& c : carried)
        for (const std::string& word : words(U(c.given))) given.insert(word);
    for (const auto& c : carried) {
        const bool paymentPartOnly = c.field == 29;  // the message: no line on the receipt
        for (const std::string& word : words(fields[c.field]))
            EXPECT_GE(printed[word], paymentPartOnly ? 1 : 2) << word << " of field " << c.field;
        // No printed word is a cut one of what was given.
        for (const std::string& word : words(U(c.given)))
            for (const auto& [p, count] : printed)
                EXPECT_FALSE(p.size() < word.size() && word.compare(0, p.size(), p) == 0 && p.size() > 2 &&
                             !given.count(p))
                    << "\"" << p << "\" cut from \"" << word << "\"";
    }
    // The creditor's city, the payer's city (each on the receipt and the payment part) and the
    // note carry the mark of their cut.
    EXPECT_GE(printed["\u2026"], 5) << boxes;
    const std::string xml = WrittenXml();
    ASSERT_FALSE(xml.empty());
    EXPECT_EQ(rechnova::test::XPathString(
                  xml, "//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='department']"),
              "Allgemeine Innere Medizin und");
}

// A payer's name the symbol carries whole prints whole on the receipt and the payment part: a
// line ends at a word's end or after a hyphen, also inside a hyphenated word longer than the
// line; only a single part longer than the whole line is cut inside, with the mark. Judged by
// pdftotext (the words of the bottom 105 mm) and zxing (the symbol's name).
TEST_F(PrintRoadTest, AHyphenatedNameBreaksAfterItsHyphens) {
    const struct {
        const wchar_t* company;  // null: a person
        const wchar_t* given;
        const wchar_t* family;
        std::vector<std::string> parts;  // each printed whole on both (a line may end after a hyphen)
        bool marked;                     // a part longer than the line is cut, with the mark
    } rows[] = {
        {L"Jean de la Fontaine-Dubois-Marchand-Lefebvre-Beauchamp-Rohan", nullptr, nullptr,
         {"Jean", "Fontaine-", "Dubois-", "Marchand-", "Lefebvre-", "Beauchamp-", "Rohan"}, false},
        {nullptr, L"Jean", L"de la Fontaine-Dubois-Marchand-Lefebvre-Beauchamp-Rohan",
         {"Jean", "Fontaine-", "Dubois-", "Marchand-", "Lefebvre-", "Beauchamp-", "Rohan"}, false},
        {L"Ab Donaudampfschifffahrtsgesellschaftskapitaenswitwenrentenkasse", nullptr, nullptr, {"Ab"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(U(row.company ? row.company : row.family));
        Rebuild(rechnova::test::Basic(Slip::EsrQR));
        ComPtr<IAddress> payer = row.company ? rechnova::test::Company(*request_, row.company)
                                             : rechnova::test::Person(*request_, row.family, row.given, false,
                                                                      L"Zahlweg 3", L"Bern");
        ASSERT_TRUE(payer);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetDebitor(Arg(rechnova::test::kGln), payer.get(), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << rechnova::test::RequestAbortText(*request_);
        const std::string pdf = Out("hyphens" + std::to_string(&row - rows) + ".pdf");
        ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        const std::string name =
            U(row.company ? std::wstring(row.company) : std::wstring(row.given) + L" " + row.family);
        EXPECT_EQ(rechnova::print::test::PayloadFields(pdf)[21], name);
        const std::string boxes = Tool("pdftotext -f 1 -l 1 -bbox " + ShellQuote(pdf) + " -");
        const std::regex wordBox(
            "<word xMin=\"[0-9.]+\" yMin=\"([0-9.]+)\" xMax=\"[0-9.]+\" yMax=\"[0-9.]+\">([^<]*)</word>");
        std::string printed;
        for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), wordBox); it != std::sregex_iterator(); ++it)
            if (std::stod((*it)[1]) > (297.0 - 105.0) / 25.4 * 72.0) printed += (*it)[2].str() + "\n";
        for (const std::string& part : row.parts) {
            size_t count = 0;
            for (size_t at = printed.find(part); at != std::string::npos; at = printed.find(part, at + 1)) ++count;
            EXPECT_GE(count, 2u) << part << " on the receipt and the payment part:\n" << printed;
        }
        EXPECT_EQ(printed.find("\u2026") != std::string::npos, row.marked) << printed;
    }
}

// An EMF page of a QR-bill carries its payment part, drawn as paths: the page as emf2svg reads
// it (drawn by rsvg-convert, rasterised by poppler) decodes to the invoice's payload. A picture
// that an EMF page cannot hold (a translucent SVG logo) fails the print with error 302.
TEST_F(PrintRoadTest, EmfQrBillPagesCarryTheirPictures) {
    Build(rechnova::test::Basic(Slip::EsrQR));
    ASSERT_TRUE(Print(L"summary4debitor(EMF_NOPRINT=" + W(Out("qr.emf")) + L";)")) << Abort();
    Tool("emf2svg-conv -i " + ShellQuote(Out("qr_1_1.emf")) + " -o " + ShellQuote(Out("emf.svg")) +
         " && rsvg-convert -f pdf -o " + ShellQuote(Out("emf.pdf")) + " " + ShellQuote(Out("emf.svg")) +
         " && pdftoppm -r 300 -gray -singlefile " + ShellQuote(Out("emf.pdf")) + " " + ShellQuote(Out("emf")));
    const std::string payload = rechnova::print::test::ZxingDecodePgm(Out("emf.pgm"));
    EXPECT_EQ(payload.rfind("SPC\r\n0200\r\n1\r\nCH4431999123000889012\r\n", 0), 0u) << payload;
    EXPECT_NE(payload.find("QRR\r\n210000000003139471430009017"), std::string::npos) << payload;

    const std::string logo = Out("logo.svg");
    WriteFileText(logo, "<svg xmlns='http://www.w3.org/2000/svg' width='20pt' height='10pt'>"
                        "<g opacity='0.5'><rect width='20' height='10'/></g></svg>");
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(manager_->SetLogo(Arg(W(logo)), 40, 20, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    EXPECT_FALSE(Print(L"summary4debitor(EMF_NOPRINT=" + W(Out("logo.emf")) + L";)"));
    const std::string abort = Abort();
    EXPECT_NE(abort.find("Die Ausgabedatei des Drucks konnte nicht geschrieben werden"), std::string::npos) << abort;
    // The text names the file that was asked for (not an intermediate page file) and is German throughout.
    EXPECT_NE(abort.find("[" + Out("logo.emf") + "] die Seite 1 kann nicht als EMF geschrieben werden - der Druck"),
              std::string::npos)
        << abort;
    EXPECT_EQ(abort.find("cannot"), std::string::npos) << abort;
    EXPECT_EQ(Tool("find " + ShellQuote(Root()) + " -name 'logo*.emf' | wc -l"), "0\n");
}

// A client that took a decimal-comma locale from its desktop (de_DE, made with localedef in the
// test's own folder) prints the same pages as in the C locale: the QR-bill summary as PDF (its
// page as poppler draws it) and as EMF (to the byte).
TEST_F(PrintRoadTest, ADecimalCommaLocalePrintsTheSamePages) {
    Build(rechnova::test::Basic(Slip::EsrQR));
    auto print = [&](const std::string& stem) {
        EXPECT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(Out(stem + ".pdf")) + L";)")) << Abort();
        EXPECT_TRUE(Print(L"summary4debitor(EMF_NOPRINT=" + W(Out(stem + ".emf")) + L";)")) << Abort();
        Tool("pdftoppm -r 100 -gray -singlefile " + ShellQuote(Out(stem + ".pdf")) + " " + ShellQuote(Out(stem)));
    };
    print("c");
    {
        ScopedDecimalCommaLocale comma;
        ASSERT_TRUE(comma.Ok());
        print("comma");
    }
    EXPECT_TRUE(ReadFileText(Out("comma.pgm")) == ReadFileText(Out("c.pgm")));
    const std::string emf = ReadFileText(Out("c_1_1.emf"));
    EXPECT_FALSE(emf.empty());
    EXPECT_TRUE(ReadFileText(Out("comma_1_1.emf")) == emf);
}

// The payment part on the printed summary, measured at 300 dpi as the public layout rules ask:
// the separation line 105 mm above the bottom edge of the page, the receipt 62 mm wide (the
// payment part the other 148 mm), the symbol a 46 mm square with its 7 mm cross. The part is
// drawn as vectors: the PDF page holds no image.
TEST_F(PrintRoadTest, ThePrintedPaymentPartKeepsItsMeasures) {
    Build(rechnova::test::Basic(Slip::EsrQR));
    const std::string pdf = Out("measures.pdf");
    ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
    EXPECT_EQ(Tool("pdfimages -list " + ShellQuote(pdf) + " | tail -n +3 | wc -l"), "0\n");
    const auto page = rechnova::print::test::GrayPage::Render(pdf, 1, 300, Out("measures"));
    ASSERT_EQ(page.height, 3508);  // 297 mm
    constexpr double kPx = 300 / 25.4;
    auto dark = [&](double xMm, double yMm) {
        const int x = int(xMm * kPx), y = int(yMm * kPx);
        return x >= 0 && y >= 0 && x < page.width && y < page.height && uint8_t(page.pixels[size_t(y) * page.width + x]) < 128;
    };
    // The centre of the dashed line (dark on more than a third of its run) between `from` and `to`.
    auto lineAt = [&](bool vertical, double from, double to, double runFrom, double runTo) {
        double sum = 0;
        int lines = 0;
        for (double at = from; at < to; at += 1 / kPx) {
            int inked = 0, all = 0;
            for (double t = runFrom; t < runTo; t += 0.1, ++all) inked += vertical ? dark(at, t) : dark(t, at);
            if (inked * 3 > all) sum += at, ++lines;
        }
        return lines ? sum / lines + 0.5 / kPx : -1;
    };
    const double separation = lineAt(false, 180, 200, 12, 200);
    EXPECT_NEAR(297 - separation, 105, 0.3) << "separation line above the bottom edge (mm)";
    const double receipt = lineAt(true, 58, 66, 268, 296);  // below the symbol and beside the texts
    EXPECT_NEAR(receipt, 62, 0.3) << "receipt width (mm)";
    EXPECT_NEAR(210 - receipt, 148, 0.3) << "payment part width (mm)";

    const double top = 297 - 105;
    const auto box = page.InkBox(int(64 * kPx), int((top + 14) * kPx), int(117 * kPx), int((top + 66) * kPx));
    ASSERT_GE(box[0], 0);
    const double width = (box[2] + 1 - box[0]) / kPx, height = (box[3] + 1 - box[1]) / kPx;
    EXPECT_NEAR(width, 46, 0.2) << "symbol width (mm)";
    EXPECT_NEAR(height, 46, 0.2) << "symbol height (mm)";
    EXPECT_NEAR(box[0] / kPx, 67, 0.3) << "symbol left (mm)";
    EXPECT_NEAR(box[1] / kPx - top, 17, 0.3) << "symbol top below the separation line (mm)";
    // The cross: its black field (7 mm less the white frame of 0.5 mm) across the centre, white
    // beyond the frame.
    const double cx = (box[0] + box[2] + 1) / 2.0 / kPx, cy = (box[1] + box[3] + 1) / 2.0 / kPx;
    const double row = cy + 2.4;
    double a = cx, b = cx;
    while (dark(a - 1 / kPx, row)) a -= 1 / kPx;
    while (dark(b + 1 / kPx, row)) b += 1 / kPx;
    EXPECT_NEAR(b - a + 1 / kPx, 6, 0.2) << "black field of the cross (mm)";
    for (double d : {-3.25, 3.25}) {
        EXPECT_FALSE(dark(cx + d, row)) << d;
        EXPECT_FALSE(dark(cx, cy + d)) << d;
    }
    EXPECT_EQ(rechnova::print::test::ZxingDecodePgm(Out("measures.pgm")).rfind("SPC\r\n0200\r\n", 0), 0u);

}

TEST_F(PrintRoadTest, TheDataMatrixOfAVvgDetailDecodes) {
    BuildVvgWithTariff590(rechnova::test::Basic(Slip::Esr));
    const std::string pdf = Out("dm.pdf");
    ASSERT_TRUE(Print(L"detail4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
    Tool("pdftoppm -r 300 -gray -singlefile " + ShellQuote(pdf) + " " + ShellQuote(Out("dm")));
    const std::string message = rechnova::print::test::Output("dmtxread -n -N1 " + ShellQuote(Out("dm.pgm")));
    EXPECT_NE(message.find("#7601000000016#"), std::string::npos) << message;
    ExpectSymbolAt(pdf, 850, 14500, 1390);
}

// A slip that its setter refused reaches no page: not the detail's coding line, not the
// DataMatrix of a VVG detail with tariff 590 (the patient's copy, which prints no coding line,
// carries it in the symbol), and not the 4.40 file whose reference has a wrong check digit, as a
// detail or as a summary. Set right, the DataMatrix carries the coding line.
TEST_F(PrintRoadTest, ARefusedSlipReachesNoDetailNorItsDataMatrix) {
    BuildVvgWithTariff590(rechnova::test::Basic(Slip::Esr));
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_NE(request_->SetEsr(en9to16or27, Arg(L"010001628"), Arg(L"210000000003139471430009018"), Arg(L"01-162-8"),
                               nullptr, nullptr, 30, &ok),
              S_OK);
    for (const wchar_t* key : {L"detail4patient", L"detail4debitor", L"detail4hc"}) {
        const std::string pdf = Out("refused_" + U(key) + ".pdf");
        EXPECT_FALSE(Print(key + (L"(PDF_NOPRINT=" + W(pdf) + L";)"))) << U(key);
        EXPECT_NE(Abort().find("Der Einzahlungsschein kann so nicht bezahlt werden"), std::string::npos) << Abort();
        EXPECT_FALSE(std::filesystem::exists(pdf));
    }
    manager_ = CreateManager();
    request_ = GetRequest(manager_.get());
    BuildVvgWithTariff590(rechnova::test::Basic(Slip::Esr));
    const std::string pdf = Out("dm_patient.pdf");
    ASSERT_TRUE(Print(L"detail4patient(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
    Tool("pdftoppm -r 300 -gray -singlefile " + ShellQuote(pdf) + " " + ShellQuote(Out("dm_patient")));
    const std::string message = rechnova::print::test::Output("dmtxread -n -N1 " + ShellQuote(Out("dm_patient.pgm")));
    EXPECT_NE(message.find("210000000003139471430009017+ 010001628>#"), std::string::npos) << message;

    std::string xml = ReadFileText(RECHNOVA_SAMPLE_DIR "/elexis_440_tg_mvg_esr9.xml");
    const size_t at = xml.find("00100 00018\"");
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, 12, "00100 00017\"");
    const std::string file = Out("esr9_check.xml");
    WriteFileText(file, xml);
    manager_ = CreateManager();
    Bstr schema;
    ComPtr<IGeneralInvoiceRequest> request;
    ComPtr<IGeneralInvoiceResult> result;
    VARIANT_BOOL loaded = VARIANT_FALSE;
    ASSERT_EQ(manager_->LoadXML(Arg(W(file)), schema.put(), request.put(), result.put(), &loaded), S_OK) << Abort();
    for (const wchar_t* key : {L"summary4debitor", L"detail4debitor"}) {
        const std::string out = Out("esr9_" + U(key) + ".pdf");
        EXPECT_FALSE(Print(key + (L"(PDF_NOPRINT=" + W(out) + L";)"), nullptr, enGenerateDowngradeToV440)) << U(key);
        EXPECT_NE(Abort().find("154530000000000000010000017"), std::string::npos) << Abort();
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // GetXML refuses the loaded slip too, and its text names the way out: GetEsr of the result
    // gives the slip, SetEsr of the request takes it with the corrected number.
    Bstr written, used;
    LONG validation = 0, timestamp = 0;
    VARIANT_BOOL ok440 = VARIANT_TRUE;
    ComPtr<IGeneralInvoiceResult> none;
    EXPECT_EQ(manager_->GetXML(enGenerateDowngradeToV440, written.put(), &validation, &timestamp, used.put(), none.put(),
                               &ok440),
              313 + 513);
    EXPECT_TRUE(Abort().ends_with("die XML-Datei wurde nicht geschrieben! Mit SetEsr korrigieren; bei "
                                  "einer geladenen Datei: GetEsr des Resultats, dann SetEsr."))
        << Abort();
    EsrType type = en9to16or27;
    Bstr participant, reference, account;
    ComPtr<IAddress> bank, creditor;
    LONG period = 0;
    ASSERT_EQ(result->GetEsr(&type, participant.put(), reference.put(), account.put(), bank.put(), creditor.put(),
                             &period, &ok),
              S_OK);
    ASSERT_EQ(request->SetEsr(type, participant.get(), Arg(L"154530000000000000010000018"), account.get(), bank.get(),
                              creditor.get(), period, &ok),
              S_OK)
        << Abort();
    ASSERT_EQ(manager_->GetXML(enGenerateDowngradeToV440, written.put(), &validation, &timestamp, used.put(),
                               none.put(), &ok440),
              S_OK)
        << Abort();
    EXPECT_NE(ReadFileText(U(written.get())).find("00100 00018\""), std::string::npos);
}

// In tiers payant the header of every copy shows the slip's account and reference, the
// patient's detail copies too: a slip that its setter refused (a participant number, a
// reference with a wrong check digit, a post account) reaches none of them, in 4.50, 4.40 and
// 4.30, as GetXML refuses to write it. Set right, the patient's copy shows the account.
TEST_F(PrintRoadTest, ARefusedSlipReachesNoTiersPayantCopyOfThePatient) {
    struct Refusal {
        const char* name;
        Slip slip;
        std::function<HRESULT(IGeneralInvoiceRequest&, VARIANT_BOOL*)> set;
    };
    const Refusal refusals[] = {
        {"participant", Slip::Esr,
         [](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsr(en9to16or27, Arg(L"999"), Arg(kReference27), Arg(L"01-162-8"), nullptr, nullptr, 30, ok);
         }},
        {"reference", Slip::Esr,
         [](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(L"210000000003139471430009018"), Arg(L"01-162-8"),
                             nullptr, nullptr, 30, ok);
         }},
        {"post_account", Slip::EsrRed,
         [](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsrRed(Arg(L"xx"), Arg(nullptr), Arg(L"123"), Arg(L"Bemerkung"), nullptr, nullptr, 30, ok);
         }},
    };
    const struct {
        const char* name;
        LONG attributes;
    } versions[] = {{"450", 0}, {"440", enGenerateDowngradeToV440}, {"430", 524288}};
    for (const Refusal& refusal : refusals) {
        manager_ = CreateManager();
        request_ = GetRequest(manager_.get());
        InvoiceCase c = rechnova::test::Basic(refusal.slip);
        c.tiers = enTiersPayant;
        Build(c);
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_NE(refusal.set(*request_, &ok), S_OK) << refusal.name;
        EXPECT_EQ(ok, VARIANT_FALSE) << refusal.name;
        for (const auto& version : versions)
            for (const wchar_t* key : {L"detail4patient", L"feedetail4patient"}) {
                const std::string what = std::string(refusal.name) + " " + version.name + " " + U(key);
                const std::string pdf = Out("tp_" + std::string(refusal.name) + version.name + U(key) + ".pdf");
                EXPECT_FALSE(Print(key + (L"(PDF_NOPRINT=" + W(pdf) + L";)"), nullptr, version.attributes)) << what;
                EXPECT_NE(Abort().find("Der Einzahlungsschein kann so nicht bezahlt werden"), std::string::npos)
                    << what << ": " << Abort();
                EXPECT_FALSE(std::filesystem::exists(pdf)) << what;
            }
    }
    manager_ = CreateManager();
    request_ = GetRequest(manager_.get());
    InvoiceCase c = rechnova::test::Basic(Slip::Esr);
    c.tiers = enTiersPayant;
    Build(c);
    const std::string pdf = Out("tp_patient.pdf");
    ASSERT_TRUE(Print(L"detail4patient(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
    const std::string text = Text(pdf);
    EXPECT_NE(text.find("Teilnehmer-Nr.:"), std::string::npos) << text;
    EXPECT_NE(text.find("010001628"), std::string::npos) << text;
}

// As a service (forced here; a process without a terminal is one too), the symbols come on
// their blank canvas beneath the page where the closing section lands, whatever the page
// estimate said: the DataMatrix of a VVG detail of 500 services and the QR symbol of a tiers
// payant detail whose rows run onto a second page. Each is read from that page, sits at its
// form object, clear of rows, carry-over line and footer, and is on no other page.
TEST_F(PrintRoadTest, AsAServiceTheSymbolsLandOnThePageOfTheClosingSection) {
    ASSERT_TRUE(rechnova::ini::WriteString(IniFile(), L"PARAMS", L"forcedAsService", L"1"));
    struct Case {
        const char* name;
        int services;
        bool qr;  // tiers payant with a QR-bill; else VVG with tariff 590 (DataMatrix)
        int pages;
    };
    for (const Case& c : {Case{"vvg500", 500, false, 16}, Case{"payant16", 16, true, 2}}) {
        SCOPED_TRACE(c.name);
        manager_ = CreateManager();
        request_ = GetRequest(manager_.get());
        InvoiceCase invoice = rechnova::test::LargeInvoice(c.services);
        if (c.qr) {
            invoice.slip = Slip::EsrQR;
            invoice.tiers = enTiersPayant;
            Build(invoice);
        } else {
            BuildVvgWithTariff590(invoice);
        }
        const std::string pdf = Out(std::string(c.name) + ".pdf");
        ASSERT_TRUE(Print(L"detail4hc(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        if (const char* keep = getenv("RECHNOVA_KEEP_PDF")) Shell("cp " + ShellQuote(pdf) + " " + ShellQuote(keep));
        const int pages = Pages(pdf);
        EXPECT_EQ(pages, c.pages);
        const std::string prefix = Out(c.name);
        auto read = [&](int page, int dpi) {
            const std::string number = std::to_string(page);
            Tool("pdftoppm -r " + std::to_string(dpi) + " -gray -singlefile -f " + number + " -l " + number + " " +
                 ShellQuote(pdf) + " " + ShellQuote(prefix));
            return c.qr ? rechnova::print::test::ZxingDecodePgm(prefix + ".pgm")
                        : rechnova::print::test::Output("dmtxread -n -N1 " + ShellQuote(prefix + ".pgm"));
        };
        const std::string expected = c.qr ? "SPC\r\n0200\r\n1\r\n" : "#7601000000016#";
        for (int dpi : c.qr ? std::vector<int>{150, 300, 400} : std::vector<int>{300})
            EXPECT_NE(read(pages, dpi).find(expected), std::string::npos) << "page " << pages << " at " << dpi;
        ExpectSymbolAt(pdf, 850, c.qr ? 14450 : 14500, c.qr ? 1940 : 1390, pages);
        EXPECT_EQ(read(pages - 1, 300).find(expected), std::string::npos) << "page " << pages - 1;
    }
}

// A tiers payant detail with a QR-bill carries the QR symbol in its closing section, at the
// position of the form's image object; it reads back as the payment part's payload.
TEST_F(PrintRoadTest, TheQrSymbolOfATiersPayantDetailSitsAtItsObject) {
    InvoiceCase c = rechnova::test::Basic(Slip::EsrQR);
    c.tiers = enTiersPayant;
    Build(c);
    const std::string pdf = Out("qrdetail.pdf");
    ASSERT_TRUE(Print(L"detail4hc(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
    Tool("pdftoppm -r 300 -gray -singlefile " + ShellQuote(pdf) + " " + ShellQuote(Out("qrdetail")));
    const std::string payload = rechnova::print::test::ZxingDecodePgm(Out("qrdetail.pgm"));
    EXPECT_EQ(payload.rfind("SPC\r\n0200\r\n1\r\n", 0), 0u) << payload;
    ExpectSymbolAt(pdf, 850, 14450, 1940);
}

// A credit (prepaid above the total) asks nothing of the debitor: in every language the summary
// voids its payment part as the orange slip's amount is, and carries no symbol that a banking
// app could pay, for the QR-bill and the red QR slip alike. The tiers payant detail shows no
// symbol either.
// Only what is payable (amount due above 0.00 after rounding, no storno) prints as payable: a
// credit, a prepayment equal to the total, or above it by less than the rounding, voids every
// slip (QR, red QR, orange, red; the debitor's summary and the patient's copy): its amount is
// crossed out, it has no coding line, no symbol and no payment period. Five cents due print as
// they are. The balance rounds to five cents: of 136.08, 136.10 or 136.06 prepaid leave 0.00 due,
// 136.03 leaves 0.05.
TEST_F(PrintRoadTest, ACreditPrintsNoPayablePart) {
    const struct {
        LanguageType language;
        const char* period;  // the payment period's text
    } languages[] = {{enGerman, "Zahlbar innert 30 Tagen"}, {enFrench, "Payable à 30 jours"},
                     {enItalian, "Pagabile entro 30 giorni"}};
    const struct {
        const char* name;
        Slip slip;
        bool redQr;
    } slips[] = {{"QR", Slip::EsrQR, false}, {"red QR", Slip::EsrQR, true}, {"orange", Slip::Esr, false},
                 {"red", Slip::EsrRed, false}};
    const struct {
        double prepaid;
        const char* due;  // the amount due printed; null: nothing payable
        bool patientCopy;
    } rows[] = {{200.0, nullptr, false}, {136.08, nullptr, true}, {136.10, nullptr, false},
                {136.06, nullptr, false}, {136.03, "0.05", false}};
    int n = 0;
    for (const auto& lang : languages)
        for (const auto& slip : slips)
            for (const auto& row : rows)
                for (bool patient : {false, true}) {
                    if (patient && !row.patientCopy) continue;
                    SCOPED_TRACE(std::to_string(lang.language) + " " + slip.name + " prepaid " +
                                 std::to_string(row.prepaid) + (patient ? " patient" : " debitor"));
                    manager_ = CreateManager();
                    request_ = GetRequest(manager_.get());
                    InvoiceCase c = rechnova::test::Basic(slip.slip, lang.language);
                    c.prepaid = row.prepaid;
                    Build(c);
                    if (slip.redQr) {
                        VARIANT_BOOL ok = VARIANT_FALSE;
                        ASSERT_EQ(request_->SetEsrRedQR(Arg(L"CH5800791123000889012"), Arg(L"Danke"),
                                                        Arg(L"Gutschrift"), nullptr, nullptr, 30, &ok),
                                  S_OK);
                        ASSERT_EQ(ok, VARIANT_TRUE);
                    }
                    const std::string pdf = Out("credit" + std::to_string(++n) + ".pdf");
                    ASSERT_TRUE(Print((patient ? L"summary4patient(PDF_NOPRINT=" : L"summary4debitor(PDF_NOPRINT=") +
                                      W(pdf) + L";)"))
                        << Abort();
                    const std::string text = Text(pdf);
                    if (row.prepaid == 200.0) {
                        EXPECT_NE(text.find("-63.90"), std::string::npos) << text;
                    }
                    const bool qr = slip.slip == Slip::EsrQR;
                    // The coding line ends with the participant number or the post account and ">".
                    const bool codingLine = std::regex_search(text, std::regex("[0-9]{9}>"));
                    if (!row.due) {
                        EXPECT_TRUE(text.find(qr ? "XXXXX.XX" : "X X X X X") != std::string::npos ||
                                    (!qr && text.find("XXXXX") != std::string::npos))
                            << text;
                        EXPECT_FALSE(codingLine) << text;
                        EXPECT_EQ(text.find(lang.period), std::string::npos) << text;
                    } else if (!patient) {
                        EXPECT_EQ(text.find("XXXXX"), std::string::npos) << text;
                        EXPECT_EQ(codingLine, slip.slip != Slip::EsrQR) << text;
                        EXPECT_NE(text.find(lang.period), std::string::npos) << text;
                    }
                    if (!qr) continue;
                    const std::string stem = Out("credit" + std::to_string(n));
                    Tool("pdftoppm -r 300 -gray -singlefile " + ShellQuote(pdf) + " " + ShellQuote(stem));
                    const std::string payload = rechnova::print::test::ZxingDecodePgm(stem + ".pgm");
                    if (!row.due) {
                        EXPECT_EQ(payload, "");
                        EXPECT_EQ(rechnova::print::test::ZbarDecode(stem + ".pgm"), "");
                    } else {
                        EXPECT_NE(payload.find(std::string("\r\n") + row.due + "\r\nCHF\r\n"), std::string::npos)
                            << payload;
                    }
                }
}

TEST_F(PrintRoadTest, PrintLanguageGivesTheCaptionsAndLeavesTheDataLanguage) {
    Build(rechnova::test::Basic(Slip::Esr));
    struct Case {
        const wchar_t* setting;
        const char* caption;
    };
    const Case cases[] = {{L"PRINTLANGUAGE=FR;", "Montant dû"}, {L"PRINTLANGUAGE=it;", "Importo dovuto"},
                          {L"PRINTLANGUAGE=EN;", "Fälliger Betrag"}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string pdf = Out("l" + std::to_string(++n) + ".pdf");
        const std::wstring printTemplate = L"summary4patient(" + std::wstring(c.setting) + L"PDF_NOPRINT=" + W(pdf) + L";)";
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        ASSERT_EQ(manager_->Print(Arg(printTemplate), 0, enNo, enYes, enNo, Arg(L""), &ts, result.put(), &status), S_OK)
            << Abort();
        EXPECT_NE(Text(pdf).find(c.caption), std::string::npos) << c.caption;
        LanguageType language = enFrench;
        RoleType role;
        PlaceType place;
        YesNoType storno, copy;
        rechnova::test::Bstr title, remark;
        ASSERT_EQ(result->GetRequest(&language, &role, &place, title.put(), &storno, &copy, remark.put(), &status), S_OK);
        EXPECT_EQ(language, enGerman);
    }
}

TEST_F(PrintRoadTest, TheBillersOwnFormBesideTheProfileIsTaken) {
    Build(rechnova::test::Basic(Slip::Esr));
    const std::string ini = Out("forms");
    Tool("mkdir " + ShellQuote(ini));
    const std::string stem = "/GeneralInvoiceRequest450_R_Summary_dt";
    Tool("cp " + ShellQuote(RECHNOVA_LIB_DIR + stem + ".vps") + " " + ShellQuote(RECHNOVA_LIB_DIR + stem + ".vpd") +
         " " + ShellQuote(ini));
    std::string own = ReadFileText(RECHNOVA_LIB_DIR + stem + ".vps");
    own.replace(own.find("{DOCUMENT_TITLE_SUMMARY}"), 24, "Eigenes Formular");
    rechnova::test::WriteFileText(ini + stem + "_7601000000016.vps", own);
    const std::string pdf = Out("own.pdf");
    ASSERT_TRUE(Print(L"summary(PDF_NOPRINT=" + W(pdf) + L";)#INIPATH=" + W(ini))) << Abort();
    EXPECT_NE(Text(pdf).find("Eigenes Formular"), std::string::npos);
}

// The ESR and the red slip's geometry are drawn as vectors too: no image on the page, and the
// receipt's rule runs down the slip 60.5 mm from the left edge.
TEST_F(PrintRoadTest, TheSlipGeometryIsDrawnAsVectors) {
    for (Slip slip : {Slip::Esr, Slip::EsrRed}) {
        SCOPED_TRACE(slip == Slip::Esr ? "ESR" : "red");
        Build(rechnova::test::Basic(slip));
        const std::string pdf = Out("geometry.pdf");
        std::filesystem::remove(pdf);
        ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)", nullptr, enIncludeGeometryInPrint))
            << Abort();
        EXPECT_EQ(Tool("pdfimages -list " + ShellQuote(pdf) + " | tail -n +3 | wc -l"), "0\n");
        const auto page = rechnova::print::test::GrayPage::Render(pdf, 1, 300, Out("geometry"));
        constexpr double kPx = 300 / 25.4;
        const double slipTop = 10920 * 25.4 / 1440;
        const auto rule = page.InkBox(int(59 * kPx), int((slipTop + 45) * kPx), int(62 * kPx), int((slipTop + 60) * kPx));
        ASSERT_GE(rule[0], 0);
        EXPECT_NEAR(rule[0] / kPx, 60.5 + 10 * 25.4 / 1440, 0.3) << "receipt rule (mm)";
        EXPECT_LE(rule[2] - rule[0], 5) << "a sharp rule, a few pixels wide";
    }
}

TEST_F(PrintRoadTest, TheCodingLineIsSetInOcrB) {
    Build(rechnova::test::Basic(Slip::Esr));
    const std::string esr = Out("esr.pdf");
    ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(esr) + L";)")) << Abort();
    EXPECT_NE(Tool("pdffonts " + ShellQuote(esr)).find("OCR"), std::string::npos);
}

TEST_F(PrintRoadTest, OutputThatCannotBeWrittenFailsWithAnAbortText) {
    Build(rechnova::test::Basic(Slip::Esr));
    const std::string exists = Out("exists.pdf");
    rechnova::test::WriteFileText(exists, "keep");
    // The current folder holds a folder "here", which a relative path could name.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    const std::string current = Out("current");
    ASSERT_EQ(mkdir(current.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((current + "/here").c_str(), 0700), 0);
    ASSERT_EQ(chdir(current.c_str()), 0);
    // Real folders of long names: the path is shortened in its middle, the reason stands whole.
    const std::string deep = Out(std::string(250, 'x') + "/" + std::string(250, 'y'));
    std::filesystem::create_directories(deep);
    const std::string deepExists = deep + "/" + std::string(200, 'z') + ".pdf";
    rechnova::test::WriteFileText(deepExists, "keep");
    // Each row: the template, the file the refusal names (none for a job without one) and the
    // reason that follows it. A path of up to 160 bytes is named whole; a longer one keeps its
    // first and last 60 bytes at least, with "…" between, in at most 163 bytes.
    struct Case {
        std::wstring printTemplate;
        std::string path, reason;
    };
    const std::string absolute = " (der Pfad muss absolut sein, z. B. /home/user/rechnung.pdf)";
    const Case cases[] = {
        {L"summary(PDF_NOPRINT=" + W(exists) + L";)", exists, " besteht bereits"},
        {L"summary(PDF_NOPRINT=" + W(deepExists) + L";)", deepExists, " besteht bereits"},
        {L"summary(PDF_NOPRINT=" + W(deep) + L"/nofolder/x.pdf;)", deep + "/nofolder/x.pdf", " besteht nicht"},
        {L"summary(PDF_NOPRINT=" + W(Out("nofolder/x.pdf")) + L";)", Out("nofolder/x.pdf"), " besteht nicht"},
        {L"(PDF_NOPRINT=" + W(Out("a.pdf")) + L",;)", "", "für den Druckauftrag 2 ist keine Datei genannt"},
        {L"summary(PDF_NOPRINT=x.pdf;)", "x.pdf", " besteht nicht" + absolute},
        {L"summary(PDF_NOPRINT=rel/a.pdf;)", "rel/a.pdf", " besteht nicht" + absolute},
        // A relative path is refused also where its folder exists in the current folder.
        {L"summary(PDF_NOPRINT=here/a.pdf;)", "here/a.pdf", " besteht nicht" + absolute},
        {L"summary(PDF_NOPRINT=/proc/x.pdf;)", "/proc/x.pdf", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.printTemplate));
        EXPECT_FALSE(Print(c.printTemplate));
        const std::string abort = Abort();
        const std::string head = "Die Ausgabedatei des Drucks konnte nicht geschrieben werden";
        EXPECT_NE(abort.find(head), std::string::npos) << abort;
        if (c.path.empty()) {
            EXPECT_NE(abort.find(c.reason), std::string::npos) << abort;
            continue;
        }
        const size_t open = abort.find('[', head.size()), close = abort.find(']', open);
        ASSERT_NE(close, std::string::npos) << abort;
        const std::string named = abort.substr(open + 1, close - open - 1);
        if (c.path.size() <= 160) {
            EXPECT_EQ(named, c.path) << abort;
        } else {
            EXPECT_EQ(named.rfind(c.path.substr(0, 60), 0), 0u) << abort;
            EXPECT_EQ(named.find("\xE2\x80\xA6"), named.rfind("\xE2\x80\xA6")) << abort;
            EXPECT_NE(named.find("\xE2\x80\xA6"), std::string::npos) << abort;
            EXPECT_EQ(named.substr(named.size() - 60), c.path.substr(c.path.size() - 60)) << abort;
            EXPECT_LE(named.size(), 163u) << abort;
        }
        // The reason follows the name whole.
        EXPECT_EQ(abort.compare(close + 1, c.reason.size(), c.reason), 0) << abort;
    }
    EXPECT_EQ(ReadFileText(exists), "keep");
    EXPECT_EQ(ReadFileText(deepExists), "keep");
    EXPECT_FALSE(rechnova::sys::FileExists(Out("a.pdf")));
    EXPECT_FALSE(rechnova::sys::FileExists(current + "/here/a.pdf"));
    ASSERT_EQ(chdir(previous), 0);
}

// Output names up to the longest a folder takes (249 to 255 bytes, ASCII and with a character of
// two or four bytes where the temporary name's cut falls) print to that very file and leave
// nothing else in the folder.
TEST_F(PrintRoadTest, OutputNamesUpToTheLongestPrintToThatFile) {
    Build(rechnova::test::Basic(Slip::Esr));
    const std::string folder = Out("long");
    std::filesystem::create_directories(folder);
    for (const std::string& name : rechnova::test::LongestPdfNames()) {
        SCOPED_TRACE(name);
        const std::string pdf = folder + "/" + name;
        ASSERT_TRUE(Print(L"summary(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names += entry.path().filename().string() + "\n";
        EXPECT_EQ(names, name + "\n");
        EXPECT_NE(Text(pdf).find("Beispiel"), std::string::npos);
        std::filesystem::remove(pdf);

        // The EMF pages of the same name add their group and page: the name is shortened on a
        // character boundary so that every page's name fits, with its numbers and extension.
        const std::string emf = name.substr(0, name.size() - 4) + ".emf";
        ASSERT_TRUE(Print(L"summary(EMF_NOPRINT=" + W(folder + "/" + emf) + L";)")) << Abort();
        int pages = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string page = entry.path().filename().string();
            ++pages;
            EXPECT_LE(page.size(), 255u) << page;
            EXPECT_EQ(rechnova::sys::ToUtf8(rechnova::sys::FromUtf8(page)), page) << "not cut on a character";
            const size_t numbers = page.rfind("_1_");
            ASSERT_NE(numbers, std::string::npos) << page;
            EXPECT_EQ(page.find_first_not_of("0123456789", numbers + 3), page.size() - 4) << page;
            EXPECT_EQ(page.substr(page.size() - 4), ".emf") << page;
            EXPECT_EQ(page.compare(0, 200, emf, 0, 200), 0) << page;
        }
        EXPECT_GT(pages, 0);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
}

// EMF pages add their group and page to the output's name. In a folder so deep that the output
// ends at the longest path, the base gives way to them where one character of it still fits, and
// every page lands under its name with nothing else left beside it; where not even that fits,
// the print is refused naming the page and the system's reason, and the folder stays as it was.
TEST_F(PrintRoadTest, EmfPagesThatCannotBeNamedRefuseThePrintSayingWhy) {
    Build(rechnova::test::Basic(Slip::Esr));
    // A folder whose path with its '/' is `bytes` long, of names a folder takes.
    auto deepFolder = [&](const std::string& top, size_t bytes) {
        std::string folder = Out(top);
        while (folder.size() + 1 + 201 + 1 < bytes) folder += "/" + std::string(200, 'd');
        folder += "/" + std::string(bytes - folder.size() - 2, 'e');
        std::filesystem::create_directories(folder);
        return folder;
    };
    auto names = [](const std::string& folder) {
        std::set<std::string> listed;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            listed.insert(entry.path().filename().string());
        return listed;
    };
    struct Row {
        const char* output;  // its name ends at byte 4095
        const char* page;    // the start of every page's name; null: the print is refused
    };
    const Row rows[] = {
        // "a_1_1.emf" would end at byte 4099.
        {"a.emf", nullptr},
        // 14 bytes of room for the name: the base keeps 6 of its 10 characters.
        {"abcdefghij.emf", "abcdef_1_"},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.output);
        const std::string name = row.output;
        const std::string folder = deepFolder("deep" + std::to_string(++number), 4095 - name.size());
        ASSERT_EQ(folder.size() + 1 + name.size(), 4095u);
        std::ofstream(folder + "/keep.txt") << "the caller's file";
        const std::set<std::string> before = names(folder);
        const bool printed = Print(L"summary(EMF_NOPRINT=" + W(folder + "/" + name) + L";)");
        const std::string abort = Abort();
        if (!row.page) {
            EXPECT_FALSE(printed);
            EXPECT_NE(abort.find("die Seitendatei kann nicht benannt werden: der Pfad oder ein Name darin ist zu lang; "
                                 "wählen Sie einen kürzeren"),
                      std::string::npos)
                << abort;
            EXPECT_NE(abort.find("a_1_1.emf]"), std::string::npos) << abort;
            EXPECT_EQ(names(folder), before);
            continue;
        }
        ASSERT_TRUE(printed) << abort;
        std::set<std::string> pages = names(folder);
        for (const std::string& kept : before) EXPECT_EQ(pages.erase(kept), 1u) << kept;
        EXPECT_FALSE(pages.empty());
        for (const std::string& page : pages) {
            EXPECT_EQ(page.rfind(row.page, 0), 0u) << page;
            EXPECT_EQ(page.substr(page.size() - 4), ".emf") << page;
            EXPECT_LE(folder.size() + 1 + page.size(), 4095u) << page;
            // An EMF file: its first record is the header (type 1).
            EXPECT_EQ(ReadFileText(folder + "/" + page).substr(0, 4), std::string("\x01\0\0\0", 4)) << page;
        }
    }
}

// A template that cannot be decoded fails with 301 in the module language; one whose form name
// is unknown ends with the names there are, one that fails otherwise does not.
TEST_F(PrintRoadTest, UndecodableTemplateFailsWith301) {
    Build(rechnova::test::Basic(Slip::Esr));
    const struct {
        LanguageType language;
        const char* refused;
        const char* names;
    } languages[] = {
        {enGerman, "konnte nicht dekodiert/validiert werden - der Druck/Vorschau wurde abgebrochen!",
         " Gültige Namen: summary, detail, feesummary oder feedetail, allein oder mit 4debitor, 4patient, 4hc oder "
         "4guarantor, etwa summary4debitor."},
        {enFrench, "n'a pas pu être décodé/validé - l'impression/aperçu a été interrompu!",
         " Noms valides: summary, detail, feesummary ou feedetail, seul ou avec 4debitor, 4patient, 4hc ou "
         "4guarantor, par exemple summary4debitor."},
        {enItalian, "non ha potuto essere decodificato/convalidato - la stampa/anteprima è stata interrotta!",
         " Nomi validi: summary, detail, feesummary o feedetail, da solo o con 4debitor, 4patient, 4hc o "
         "4guarantor, per esempio summary4debitor."},
    };
    const struct {
        std::wstring printTemplate;
        bool unknownName;
    } templates[] = {
        {L"summary4nobody", true},
        {L"invoice(PDF_NOPRINT=" + W(Out("never.pdf")) + L";)", true},
        {L"=" + W(Root()), false},  // a form file without a form name
    };
    for (const auto& lang : languages)
        for (const auto& t : templates) {
            SCOPED_TRACE(std::to_string(lang.language) + " " + U(t.printTemplate));
            ASSERT_EQ(manager_->put_ModuleLanguage(lang.language), S_OK);
            LONG ts = 12345;  // not a mode: it reaches the print as 0
            VARIANT_BOOL status = VARIANT_TRUE;
            HRESULT hr = manager_->Print(Arg(t.printTemplate), 0, enNo, enYes, enNo, Arg(L""), &ts, nullptr, &status);
            EXPECT_EQ(hr, 814);
            EXPECT_EQ(ts, 0);
            EXPECT_EQ(status, VARIANT_FALSE);
            const std::string abort = Abort();
            const std::string end = std::string(lang.refused) + (t.unknownName ? lang.names : "");
            EXPECT_NE(abort.find("printTemplate=[" + U(t.printTemplate) + "]"), std::string::npos) << abort;
            ASSERT_GE(abort.size(), end.size());
            EXPECT_EQ(abort.substr(abort.size() - end.size()), end) << abort;
            EXPECT_FALSE(std::filesystem::exists(Out("never.pdf")));
        }
}

// A core registered without its report renderer: the print's error names the
// missing part and what registers it in place of the handle error's system text,
// and every bracket it opens is closed.
TEST_F(PrintRoadTest, AnUnregisteredRendererIsNamedWithItsRemedy) {
    Build(rechnova::test::Basic(Slip::Esr));
    ShellOutcome removed = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " -u " +
                                 ShellQuote(RECHNOVA_LIB_DIR "/libReportView.so"));
    ASSERT_EQ(removed.status, 0) << removed.output;
    EXPECT_FALSE(Print(L"summary(PDF_NOPRINT=" + W(Out("none.pdf")) + L";)"));
    const std::string abort = Abort();
    EXPECT_NE(abort.find("ReportViewProError02: [6]/"), std::string::npos) << abort;
    EXPECT_NE(abort.find("Rechnova.ReportView ist nicht registriert: registrieren Sie ihn mit ctlEnroll"),
              std::string::npos)
        << abort;
    EXPECT_EQ(abort.find("Das Handle ist ungültig"), std::string::npos) << abort;
    EXPECT_EQ(std::count(abort.begin(), abort.end(), '['), std::count(abort.begin(), abort.end(), ']')) << abort;
    EXPECT_FALSE(rechnova::sys::FileExists(Out("none.pdf")));
}

TEST_F(PrintRoadTest, DialogsWithoutADisplayFailAtOnce) {
    Build(rechnova::test::Basic(Slip::Esr));
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (LONG mode : {-42L, -21L, -123456781L, -123456782L}) {
        LONG ts = mode;
        EXPECT_FALSE(Print(L"summary", &ts)) << mode;
        EXPECT_EQ(ts, mode);
        EXPECT_NE(Abort().find("braucht eine Anzeige"), std::string::npos) << Abort();
    }
    EXPECT_FALSE(Print(L"summary", nullptr, 0, enYes));
    VARIANT_BOOL status = VARIANT_TRUE;
    EXPECT_EQ(manager_->PrintAdjust(Arg(L"summary_l_fr"), Arg(L""), &status), 303 + 513);
    EXPECT_EQ(status, VARIANT_FALSE);
}

TEST_F(PrintRoadTest, TimestampIsTheRequestTimestampAfterADirectPrint) {
    Build(rechnova::test::Basic(Slip::Esr));
    LONG ts = 12345;
    ASSERT_TRUE(Print(L"summary(PDF_NOPRINT=" + W(Out("t.pdf")) + L";)", &ts)) << Abort();
    ComPtr<IGeneralInvoiceResult> result;
    EXPECT_GT(ts, 1000000000);
}

TEST_F(PrintRoadTest, FormToolsResolveShortNamesOrAnswer506) {
    VARIANT_BOOL status = VARIANT_TRUE;
    EXPECT_EQ(manager_->PrintSetup(Arg(L"nothing_fr"), Arg(L""), &status), 506 + 513);
    EXPECT_EQ(status, VARIANT_FALSE);
    std::string abort = Abort();
    EXPECT_NE(abort.find("nothing_fr"), std::string::npos) << abort;
    EXPECT_NE(abort.find("ist kein korrektes Templatefile"), std::string::npos) << abort;
    EXPECT_EQ(manager_->PrintSetup(Arg(L"/none/own.vps"), Arg(L""), &status), 506 + 513);
}

TEST_F(PrintRoadTest, EmfPagesGetTheirNames) {
    Build(rechnova::test::LargeInvoice(30));
    const std::string pdf = Out("large.pdf");
    ASSERT_TRUE(Print(L"detail4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
    const int pages = Pages(pdf);
    ASSERT_GE(pages, 2);
    ASSERT_TRUE(Print(L"detail4debitor(EMF_NOPRINT=" + W(Out("inv.emf")) + L";)")) << Abort();
    for (int page = 1; page <= pages; ++page)
        EXPECT_TRUE(rechnova::sys::FileExists(Out("inv_1_" + std::to_string(page) + ".emf"))) << page;
    EXPECT_EQ(Tool("find " + ShellQuote(Root()) + " -name '*.emf' | wc -l"), std::to_string(pages) + "\n");
}

// Prints whose pages are drawn into their PDF while the next pages are built: the invoice's own
// forms (texts that pango lays out, the slip's picture, a detail of several pages) printed into a
// PDF per job and into one PDF of two jobs, in the thread checker's build as in the others.
class PrintThreads : public PrintRoadTest {};

TEST_F(PrintThreads, PagesDrawnWhileTheNextAreBuiltMakeTheWholePdf) {
    Build(rechnova::test::Basic());
    // Enough services for a detail of several pages, each with a text of its own.
    for (int i = 0; i < 150; ++i) {
        LONG id = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const std::wstring text = L"Konsultation " + std::to_wstring(i) + L", jede weitere Minute (Grundleistung)";
        ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"A" + std::to_wstring(i)), Arg(nullptr), 1.0, 1,
                                       rechnova::test::kTreatmentBegin, 0.0, Arg(rechnova::test::kGln),
                                       Arg(rechnova::test::kGln), Arg(text.c_str()), 10.0, 1.0, 1.0, 0.0, 0.0,
                                       enObligationNo, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << rechnova::test::RequestAbortText(*request_);
    }
    const std::string summary = Out("summary.pdf"), detail = Out("detail.pdf"), both = Out("both.pdf");
    ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(summary) + L";)", nullptr, enIncludeGeometryInPrint))
        << Abort();
    ASSERT_TRUE(Print(L"detail4hc(PDF_NOPRINT=" + W(detail) + L";)")) << Abort();
    ASSERT_TRUE(Print(L"(PDF_NOPRINT=" + W(both) + L"," + W(both) + L";)", nullptr, enIncludeGeometryInPrint))
        << Abort();
    const int detailPages = Pages(detail);
    EXPECT_GE(detailPages, 4);
    EXPECT_EQ(Pages(summary), 1);
    EXPECT_EQ(Pages(both), 1 + detailPages);
    for (const std::string& pdf : {detail, both}) {
        const std::string text = Text(pdf);
        for (int i : {0, 77, 149})
            EXPECT_NE(text.find("Konsultation " + std::to_string(i) + ","), std::string::npos) << pdf << " " << i;
    }
    EXPECT_EQ(Tool("find " + ShellQuote(Root()) + " -name '*.page' | wc -l"), "0\n");
}

// ---------------------------------------------------------------- Print and GetXML judge alike

// A QR-bill that SetEsrQR refused (an ordinary IBAN with a QR reference, a reference whose check
// digit is wrong), with or without a bank address: Print refuses it naming the setter and its
// fault (310) and
// GetXML with the same fault before any block check of the writer ("... - die XML-Datei wurde
// nicht geschrieben!", the status of an unpayable slip, 826); no PDF, no file.
TEST_F(PrintRoadTest, ARefusedQrBillIsRefusedByPrintAndGetXmlWithItsFault) {
    const struct {
        const char* name;
        const wchar_t* iban;
        const wchar_t* reference;
        bool bank;
        HRESULT setter;
        const char* fault;
    } cases[] = {
        {"ordinary IBAN, no bank", L"CH9300762011623852957", kReference27, false, 638,
         "SetEsrQR: Die angegebene IBAN [CH9300762011623852957] ist keine QR-IBAN"},
        {"ordinary IBAN, bank", L"CH9300762011623852957", kReference27, true, 638,
         "SetEsrQR: Die angegebene IBAN [CH9300762011623852957] ist keine QR-IBAN"},
        {"wrong check digit, no bank", kQrIban, L"210000000003139471430009018", false, 617,
         "SetEsrQR: Die ESR Referenznummer '210000000003139471430009018' hat kein gültiges Format!"},
        {"wrong check digit, bank", kQrIban, L"210000000003139471430009018", true, 617,
         "SetEsrQR: Die ESR Referenznummer '210000000003139471430009018' hat kein gültiges Format!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rebuild(rechnova::test::Basic(Slip::EsrQR));
        ComPtr<IAddress> bank = c.bank ? Company(*request_, L"Bank AG") : ComPtr<IAddress>();
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(request_->SetEsrQR(enEsrQR, Arg(c.iban), Arg(c.reference), Arg(L"Rechnung 1"), bank.get(), nullptr,
                                     30, &ok),
                  c.setter);
        const std::string pdf = Out("refused.pdf");
        EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"));
        EXPECT_NE(Abort().find(std::string("Der QR-Einzahlungsschein kann so nicht bezahlt werden: ") + c.fault),
                  std::string::npos)
            << Abort();
        EXPECT_FALSE(rechnova::sys::FileExists(pdf));

        const auto answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(answer.hr, 826) << U(answer.abort);
        EXPECT_TRUE(answer.fileNull);
        EXPECT_EQ(U(answer.abort).rfind(std::string("Der Einzahlungsschein kann so nicht bezahlt werden: ") + c.fault, 0),
                  0u)
            << U(answer.abort);
        EXPECT_NE(U(answer.abort).find(" - die XML-Datei wurde nicht geschrieben!"), std::string::npos);
    }
}

// Without a payment slip GetXML names what is missing and the calls that set it (1222); the
// print needs none (its slip section stays empty). Reminder levels outside 1 to 3 are refused
// where they come in (639, naming the value and the set); what the refused call stored stays,
// as with the other setters, so Print and GetXML refuse it alike with the same text (no
// "-1. Mahnung", no file with an earlier reminder silently kept or dropped) until a valid
// SetReminder replaces it; 1 to 3 print as "N. Mahnung" (pdftotext) and are written (xmllint).
TEST_F(PrintRoadTest, WhatGetXmlRefusesIsRefusedWhereItComesInOrNamed) {
    // SetEsr with a type it refuses leaves no slip, and the file names the refused call (826).
    Build(rechnova::test::Basic(Slip::Esr));
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(request_->SetEsr(static_cast<EsrType>(4), Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"),
                               nullptr, nullptr, 30, &ok),
              107 + 513);
    auto answer = rechnova::test::GetXmlOf(manager_.get(), 0);
    EXPECT_EQ(answer.hr, 826);
    EXPECT_NE(U(answer.abort).find("SetEsr: Der ESR-Type"), std::string::npos) << U(answer.abort);
    // No slip at all.
    manager_ = CreateManager();
    request_ = GetRequest(manager_.get());
    ASSERT_EQ(BuildInvoice(*request_, rechnova::test::Basic(Slip::Esr), "slip"), "");
    answer = rechnova::test::GetXmlOf(manager_.get(), 0);
    EXPECT_EQ(answer.hr, 1222);
    EXPECT_EQ(U(answer.abort),
              "Die Daten des Einzahlungsscheins sind nicht vorhanden: IGeneralInvoiceRequest::SetEsrQR, SetEsr oder "
              "SetEsrRed setzt sie - das XML File kann nicht generiert werden.");

    // Each row: the levels set one after the other on a fresh invoice; the last one decides.
    const struct {
        std::vector<LONG> levels;
        HRESULT hr;  // of the last SetReminder
    } rows[] = {{{1}, S_OK},  {{2}, S_OK},       {{3}, S_OK},       {{0}, 639},         {{4}, 639},
                {{99}, 639}, {{-1}, 639}, {{2, 0}, 639}, {{2, 0, 3}, S_OK}};
    for (const auto& row : rows) {
        const LONG level = row.levels.back();
        std::string name;
        for (const LONG l : row.levels) name += std::to_string(l) + " ";
        SCOPED_TRACE(name);
        Rebuild(rechnova::test::Basic(Slip::Esr));
        HRESULT hr = S_OK;
        for (const LONG l : row.levels)
            hr = request_->SetReminder(Arg(L"MA-1"), kTreatmentBegin + 40, 0, l, Arg(L"Mahnung"), 10.0, &ok);
        EXPECT_EQ(hr, row.hr);
        const std::string pdf = Out("reminder" + std::to_string(row.levels.size()) + std::to_string(level) + ".pdf");
        if (row.hr == S_OK) {
            ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
            EXPECT_NE(Text(pdf).find(std::to_string(level) + ". Mahnung"), std::string::npos) << Text(pdf);
            const std::string file = WrittenXml();
            EXPECT_EQ(XPathString(file, "//*[local-name()='reminder']/@reminder_level"), std::to_string(level));
            continue;
        }
        const std::string text =
            "Die Mahnstufe (lReminderLevel) '" + std::to_string(level) + "' ist nicht gültig! Erlaubt sind 1, 2 und 3.";
        EXPECT_EQ(RequestAbortText(*request_), text);
        EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"));
        EXPECT_EQ(Abort().rfind(text, 0), 0u) << Abort();
        EXPECT_FALSE(rechnova::sys::FileExists(pdf));
        answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(answer.hr, 639);
        EXPECT_TRUE(answer.fileNull);
        EXPECT_EQ(U(answer.abort).rfind(text, 0), 0u) << U(answer.abort);
    }
}

// A copy addressed to a debitor that is not there (tiers payant without insurer and debitor)
// is refused by Print as GetXML refuses the file (1018): no empty address window, no payment
// part for nobody.
TEST_F(PrintRoadTest, ACopyForNoDebitorIsRefusedAsTheFileIs) {
    InvoiceCase c = rechnova::test::Basic(Slip::EsrQR);
    c.tiers = enTiersPayant;
    Build(c);
    VARIANT_BOOL ok = VARIANT_TRUE;
    ASSERT_EQ(request_->SetInsurance(Arg(kGlnInsurance), nullptr, &ok), S_OK);
    ASSERT_EQ(request_->SetDebitor(Arg(nullptr), nullptr, &ok), S_OK);
    const auto answer = rechnova::test::GetXmlOf(manager_.get(), 0);
    EXPECT_EQ(answer.hr, 1018) << U(answer.abort);
    const std::string pdf = Out("nobody.pdf");
    EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"));
    EXPECT_EQ(Abort().rfind("Die Daten des Blocks 'Debitor' (Methode 'SetDebitor') sind nicht definiert worden.", 0),
              0u)
        << Abort();
    EXPECT_FALSE(rechnova::sys::FileExists(pdf));
}

// ------------------------------------------------------------------ texts on every road

// A text slot of the request and its intake: the kind of value, the schema's length where the
// file carries the value whole (a longer one is refused, 131) or the file's cut, the API setter
// and the REST call that set it, where the file writes it, and the value the slot takes.
enum class IntakeKind { Code, Number, Free, Path };
struct IntakeSlot {
    const wchar_t* argument;  // as the refusal names it
    IntakeKind kind;
    size_t limit;  // refused beyond it; 0: none
    size_t cut;    // the file's cut; 0: none
    std::function<HRESULT(IGeneralInvoiceRequest&, BSTR)> set;
    const char* method;  // the REST path
    std::string params;  // the call's JSON members, "@" standing for the value
    std::string xpath;
    const wchar_t* marker;        // the value the slot takes, with a digit where a number is meant
    const char* fileAttribute;    // the attribute of a loaded file that may carry other values; null: none
    bool fresh = false;           // the REST call goes to a new request (the setter refuses a loaded one)
};

std::vector<IntakeSlot> IntakeSlots() {
    const InvoiceCase basic = Basic();
    const std::string tiers = std::to_string(static_cast<int>(basic.tiers));
    const std::string law = std::to_string(static_cast<int>(basic.law));
    auto service = [](BSTR code, BSTR section) {
        return [code, section](IGeneralInvoiceRequest& api, BSTR text) {
            LONG id = -1;
            VARIANT_BOOL ok = VARIANT_FALSE;
            return api.AddService(Arg(L"999"), code ? code : text, Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                  Arg(kGln), Arg(L"Leistung"), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(nullptr),
                                  section ? section : text, enYes, 0, &id, &ok);
        };
    };
    const std::string serviceParams =
        R"("bstrTariffType":"999","bstrReferenceCode":"","dQuantity":1,"lSessionNumber":1,"dDateBegin":45300,)"
        R"("dDateEnd":0,"bstrProviderEAN":"7601000000016","bstrResponsibleEAN":"7601000000016","bstrText":"Leistung",)"
        R"("dUnit":10,"dUnitFactor":1,"dExternalFactor":1,"dAmount":0,"dVatRate":0,"eIsObligatory":1,"bstrRemark":"",)"
        R"("eIgnoreValidate":1,"lServiceAttributes":0,)";
    static Bstr serviceCode(L"X9"), sectionCode(L"S1");
    return {
        {L"SetTransport(bstrFromEAN)", IntakeKind::Number, 0, 0,
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetTransport(text, Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(kGlnInsurance), Arg(nullptr), &ok);
         },
         "/IGeneralInvoiceRequest/SetTransport",
         R"("bstrFromEAN":@,"bstrFromPFXFile":"","bstrFromPFXPassword":"","bstrViaEAN":"","bstrToEAN":"7601003000115","bstrToBinDERFile":"")",
         "//*[local-name()='transport']/@from", kGln, nullptr},
        {L"SetPackage(bstrSoftwarePackage)", IntakeKind::Free, 0, 50,
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetPackage(text, 210, 1, Arg(L"Muster AG"), &ok);
         },
         "/IGeneralInvoiceRequest/SetPackage",
         R"("bstrSoftwarePackage":@,"lSoftwareVersion":210,"lSoftwareID":1,"bstrSoftwareCopyright":"Muster AG")",
         "//*[local-name()='package']/@name", L"Praxis 7", "name"},
        {L"SetInvoice(bstrRequestInvoiceID)", IntakeKind::Number, 35, 0,
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetInvoice(text, kTreatmentBegin + 5, 0, &ok);
         },
         "/IGeneralInvoiceRequest/SetInvoice", R"("bstrRequestInvoiceID":@,"dRequestInvoiceDate":45305,"lRequestInvoiceTimestamp":0)",
         "//*[local-name()='invoice']/@request_id", L"RN-2024-7", "request_id"},
        {L"SetTiers(bstrVatNumber)", IntakeKind::Number, 0, 0,
         [basic](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetTiers(basic.tiers, text, basic.prepaid, &ok);
         },
         "/IGeneralInvoiceRequest/SetTiers", R"("eTiersMode":)" + tiers + R"(,"bstrVatNumber":@,"dAmountPrepaid":0)",
         "//*[local-name()='vat']/@vat_number", L"CHE-123.456.788 MWST", nullptr},
        {L"AddService(bstrCode)", IntakeKind::Code, 30, 0, service(nullptr, sectionCode.get()),
         "/IGeneralInvoiceRequest/AddService", serviceParams + R"("bstrCode":@,"bstrSectionCode":"S1")",
         "(//*[local-name()='service'])[last()]/@code", L"X7", nullptr, true},
        {L"AddService(bstrSectionCode)", IntakeKind::Code, 0, 6, service(serviceCode.get(), nullptr),
         "/IGeneralInvoiceRequest/AddService", serviceParams + R"("bstrCode":"X9","bstrSectionCode":@)",
         "(//*[local-name()='service'][@code='X9'])[last()]/@section_code", L"S7", nullptr, true},
        {L"SetLaw(bstrCaseID)", IntakeKind::Number, 35, 0,
         [basic](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetLaw(basic.law, kTreatmentBegin, text, Arg(L"80756001"), &ok);
         },
         "/IGeneralInvoiceRequest/SetLaw", R"("eLawType":)" + law + R"(,"dCaseDate":45300,"bstrCaseID":@,"bstrInsuredID":"80756001")",
         "//@case_id", L"123457", "case_id"},
        {L"SetCard(bstrCardID)", IntakeKind::Number, 35, 0,
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetCard(text, 46000.0, kTreatmentBegin, Arg(L"V-1"), Arg(L"server.example"), &ok);
         },
         "/IGeneralInvoiceRequest/SetCard",
         R"("bstrCardID":@,"dExpiryDate":46000,"dValidationDate":45300,"bstrValidationID":"V-1","bstrValidationServer":"server.example")",
         "//@card_id", L"80756012345678901234", "card_id"},
        {L"SetCard(bstrValidationServer)", IntakeKind::Code, 35, 0,
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetCard(Arg(L"80756012345678901234"), 46000.0, kTreatmentBegin, Arg(L"V-1"), text, &ok);
         },
         "/IGeneralInvoiceRequest/SetCard",
         R"("bstrCardID":"80756012345678901234","dExpiryDate":46000,"dValidationDate":45300,"bstrValidationID":"V-1","bstrValidationServer":@)",
         "//@validation_server", L"server7.example", "validation_server"},
        {L"SetTreatment(bstrAPID)", IntakeKind::Code, 0, 35,
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetTreatment(text, Arg(nullptr), kTreatmentBegin, kTreatmentBegin + 30, enZH, enAmbulatory,
                                     enDisease, 0.0, &ok);
         },
         "/IGeneralInvoiceRequest/SetTreatment",
         R"("bstrAPID":@,"bstrACID":"","dDateBegin":45300,"dDateEnd":45330,"eTreatmentCanton":)" +
             std::to_string(static_cast<int>(enZH)) + R"(,"eTreatmentType":)" + std::to_string(static_cast<int>(enAmbulatory)) +
             R"(,"eTreatmentReason":)" + std::to_string(static_cast<int>(enDisease)) + R"(,"dGestationWeek13":0)",
         "//@apid", L"AP-7", "apid"},
        {L"AddDocument(bstrSource)", IntakeKind::Path, 0, 0,
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.AddDocument(enYes, text, Arg(L"Befund"), Arg(L"application/pdf"), &ok);
         },
         "/IGeneralInvoiceRequest/AddDocument",
         R"("eIsURL":1,"bstrSource":@,"bstrTitle":"Befund","bstrMimeType":"application/pdf")",
         "(//*[local-name()='document']/*[local-name()='url'])[last()]", L"https://example.org/befund7.pdf", nullptr},
    };
}

// A value of each trouble for a slot: BEL, NUL, a character no font is to draw, a combining mark
// that composes with no letter, a Hebrew letter, the slot's value with its
// digits in Arabic-Indic and in full-width digits, and a value one beyond the slot's length.
struct IntakeValue {
    const char* name;
    std::wstring text;
    bool fileRoad;  // another program's file can carry it where the slot's value stands
};
std::vector<IntakeValue> IntakeValues(const IntakeSlot& slot) {
    const std::wstring marker = slot.marker;
    auto digits = [&](wchar_t zero) {
        std::wstring text = marker;
        for (wchar_t& c : text)
            if (c >= L'0' && c <= L'9') c = static_cast<wchar_t>(zero + (c - L'0'));
        return text;
    };
    std::vector<IntakeValue> values = {
        {"BEL", marker + L"\a", false},
        {"NUL", marker + std::wstring(1, L'\0') + L"1", false},
        {"DEL", marker + L"\x7F", false},
        {"C1 control", marker + L"\x81", false},
        {"private use", marker + L"\xE000", false},
        {"unassigned", marker + L"\x0378", false},
        {"format character", marker + L"\xFFF9", false},
        {"Hebrew letter", marker + L"\u05D0", true},
        {"Arabic-Indic digits", digits(0x0660), true},
        {"full-width digits", digits(0xFF10), true},
    };
    values.push_back({"combining mark", L"\x0301" + marker, false});
    if (slot.limit != 0 || slot.cut != 0) {
        std::wstring longer = marker;
        longer.resize((slot.limit != 0 ? slot.limit : slot.cut) + 1, L'7');
        values.push_back({"one beyond the length", longer, false});
    }
    return values;
}

// What the intake of a slot makes of a value: refused (the error and what its text names) or
// taken, and then written as given, with digits read as 0-9, or cut to the file's length.
struct IntakeVerdict {
    bool refused = false;
    LONG error = 0;
    std::string named;
    bool asMarker = false;  // written as the slot's own value (its digits read)
    size_t cutTo = 0;       // written cut to this length
};
IntakeVerdict Verdict(const IntakeSlot& slot, const IntakeValue& value) {
    IntakeVerdict v;
    const std::string name = value.name;
    const bool singleByte = slot.kind == IntakeKind::Code || slot.kind == IntakeKind::Number;
    auto refuse = [&](LONG error, const std::string& named) {
        v.refused = true;
        v.error = error;
        v.named = named;
        return v;
    };
    if (name == "BEL") return refuse(130, "U+0007");
    if (name == "NUL") return refuse(130, "U+0000");
    if (name == "DEL") return refuse(130, "U+007F");
    if (name == "C1 control") return refuse(130, "U+0081");
    // No font draws these: refused where the text is drawn, a path or link keeps them.
    if (name == "private use") return slot.kind == IntakeKind::Path ? v : refuse(130, "U+E000");
    if (name == "unassigned") return slot.kind == IntakeKind::Path ? v : refuse(130, "U+0378");
    if (name == "format character") return slot.kind == IntakeKind::Path ? v : refuse(130, "U+FFF9");
    // A mark that composes with no letter has no single-byte form, and no link starts with one
    // (the file could not carry it as a link); a free text keeps it.
    if (name == "combining mark") {
        return slot.kind != IntakeKind::Free ? refuse(130, "U+0301") : v;
    }
    if (name == "Hebrew letter") return singleByte ? refuse(130, "U+05D0") : v;
    if (name == "one beyond the length") {
        if (slot.limit != 0) return refuse(131, std::to_string(slot.limit));
        v.cutTo = slot.cut;
        return v;
    }
    // Digits of another script.
    if (slot.kind == IntakeKind::Number) {
        v.asMarker = true;
        return v;
    }
    if (slot.kind == IntakeKind::Code) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(value.text[value.text.find_first_not_of(
                                                          L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.-:/ ")]));
        return refuse(130, code);
    }
    return v;
}

// The REST road: the base file loaded by the REST server (a new request where the setter
// refuses a loaded one), the slot's call with the value, and the file GetXML then writes.
struct RestAnswer {
    int status = 0;
    int abortCode = 0;
    std::string reply;
    std::string file;  // the written file, downloaded; empty when none
    std::string getXmlReply;  // GetXML's reply after the call
};
std::string JsonText(const std::wstring& text) {
    std::string out = "\"";
    for (const wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F && c != L'"' && c != L'\\') {
            out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
            char unit[16];
            const unsigned v = static_cast<unsigned>(c) - 0x10000;
            std::snprintf(unit, sizeof unit, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
            out += unit;
        } else {
            char unit[8];
            std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(c));
            out += unit;
        }
    }
    return out + "\"";
}
std::string Member(const std::string& reply, const std::string& key) {
    std::smatch m;
    return std::regex_search(reply, m, std::regex("\"" + key + "\":\"?([^,\"}]*)")) ? m[1].str() : std::string();
}

// A loaded file's text: LoadXML of the file, on a new manager of the test.
class TextRoadTest : public PrintRoadTest {
protected:
    bool Load(const std::string& xml, const std::string& name) {
        const std::string file = Out(name);
        rechnova::test::WriteFileText(file, xml);
        manager_ = CreateManager();
        Bstr input(W(file)), schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        VARIANT_BOOL status = VARIANT_FALSE;
        EXPECT_EQ(manager_->LoadXML(input.get(), schema.put(), request.put(), result.put(), &status), S_OK);
        request_ = request;
        return status == VARIANT_TRUE;
    }
    // Python's NFC of the text (UTF-8), and whether Python finds it in NFC.
    static std::string PythonNfc(const std::string& utf8) {
        return Tool("python3 -c \"import sys, unicodedata as u; sys.stdout.write(u.normalize('NFC', sys.argv[1]))\" " +
                    ShellQuote(utf8));
    }
    // The value as the file writes it: as given, with digits read (the slot's own value), or cut.
    static void ExpectWritten(const std::string& file, const IntakeSlot& slot, const IntakeVerdict& verdict,
                              const std::string& markerWritten, const std::wstring& given) {
        const std::string written = XPathString(file, slot.xpath);
        if (verdict.asMarker) {
            EXPECT_EQ(written, markerWritten);
        } else if (verdict.cutTo != 0) {
            EXPECT_EQ(XPathPeer(file, "string-length(" + slot.xpath + ")"), std::to_string(verdict.cutTo));
        } else {
            EXPECT_EQ(written, U(given));
        }
        EXPECT_EQ(written.find('?'), std::string::npos) << written;
    }
    RestAnswer RestRoad(const RestPeer& rest, const IntakeSlot& slot, const IntakeValue& value, const std::string& base) {
        RestAnswer a;
        const std::string manager = Member(rest.Call("GET", "/IRechnova/GetCreateRechnova"), "pIRechnova");
        std::string request;
        if (slot.fresh) {
            request = Member(rest.Call("GET", "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + manager),
                             "pIGeneralInvoiceRequest");
        } else {
            request = Member(rest.Call("POST", "/IRechnova/LoadXML?pIRechnova=" + manager + "&bstrInputFile=base.xml",
                                       "application/octet-stream", base),
                             "pIGeneralInvoiceRequest");
        }
        EXPECT_FALSE(request.empty());
        const std::string body = Out("call.json");
        WriteFileText(body, "{\"pIGeneralInvoiceRequest\":" + request + "," +
                                ReplaceAll(slot.params, "@", JsonText(value.text)) + "}");
        a.reply = rest.Call("POST", slot.method, "application/json", body, &a.status);
        a.abortCode = std::atoi(Member(a.reply, "abortCode").c_str());
        if (!slot.fresh) {
            WriteFileText(body, "{\"pIRechnova\":" + manager + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}");
            a.getXmlReply = rest.Call("POST", "/IRechnova/GetXML", "application/json", body);
            const std::string published = Member(a.getXmlReply, "pbstrOutputFile");
            if (published.rfind("/rechnovaServer450/", 0) == 0) {
                a.file = Out("rest.xml");
                WriteFileText(a.file, rest.Call("GET", published.substr(std::string("/rechnovaServer450").size())));
            }
        }
        WriteFileText(body, "{\"pIRechnova\":" + manager + "}");
        rest.Call("PUT", "/IRechnova/PutDestructRechnova", "application/json", body);
        return a;
    }
    static bool PythonIsNfc(const std::string& utf8) {
        return Tool("python3 -c \"import sys, unicodedata as u; sys.stdout.write(str(u.is_normalized('NFC', "
                    "sys.argv[1])))\" " + ShellQuote(utf8)) == "True";
    }
};

// Free texts come in composed (NFC) on every road: a service text, its remark, a diagnosis,
// the request's remark and role title given decomposed to the setters, or found decomposed in
// a loaded file, are written in NFC (xmllint, judged by Python's unicodedata) and printed so
// (pdftotext); a surrogate pair is the one character it stands for.
TEST_F(TextRoadTest, FreeTextsAreComposedOnEveryRoad) {
    const std::wstring decomposed = L"Mu\u0308ller-U\u0308bel Nguye\u0302\u0303n";
    const std::string composed = PythonNfc(U(decomposed));
    ASSERT_EQ(composed, "M\u00FCller-\u00DCbel Nguy\u1EC5n");
    const std::wstring withPair = decomposed + L" " + wchar_t(0xD83D) + wchar_t(0xDE00);
    const struct {
        const char* slot;
        std::function<HRESULT(IGeneralInvoiceRequest&, BSTR)> set;
        std::string xpath;
        bool printed;  // on the patient's detail
    } slots[] = {
        {"service text",
         [](IGeneralInvoiceRequest& api, BSTR text) {
             LONG id = -1;
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                   Arg(kGln), text, 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(L"Bemerkung"),
                                   Arg(nullptr), enYes, 0, &id, &ok);
         },
         "string(//*[local-name()='service'][@code='X9']/@name)", true},
        {"service remark",
         [](IGeneralInvoiceRequest& api, BSTR text) {
             LONG id = -1;
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                   Arg(kGln), Arg(L"Leistung"), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes, text,
                                   Arg(nullptr), enYes, 0, &id, &ok);
         },
         "string(//*[local-name()='service'][@code='X9']/@remark)", false},
        {"diagnosis",
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), text, &ok);
         },
         "string((//*[local-name()='diagnosis'][@type='freetext'])[last()])", false},
        {"request remark",
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetRequest(enRolePhysician, enPlacePractice, Arg(L"Facharzt"), enNo, enNo, text, &ok);
         },
         "string(//*[local-name()='remark'])", false},
        {"role title",
         [](IGeneralInvoiceRequest& api, BSTR text) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetRequest(enRolePhysician, enPlacePractice, text, enNo, enNo, Arg(nullptr), &ok);
         },
         "string(//@role_title)", false},
    };
    int n = 0;
    for (const auto& slot : slots) {
        SCOPED_TRACE(slot.slot);
        // The API setter.
        Rebuild(Basic());
        ASSERT_EQ(slot.set(*request_, Arg(withPair)), S_OK) << RequestAbortText(*request_);
        std::string xml = WrittenXml();
        ASSERT_FALSE(xml.empty());
        const std::string written = XPathString(xml, slot.xpath);
        EXPECT_EQ(written, composed + " \U0001F600");
        EXPECT_TRUE(PythonIsNfc(written));
        if (slot.printed) {
            const std::string pdf = Out("nfc" + std::to_string(++n) + ".pdf");
            ASSERT_TRUE(Print(L"detail4patient(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
            EXPECT_NE(Text(pdf).find(composed), std::string::npos) << Text(pdf);
        }
        // The loaded file: the same text decomposed in a file of another program.
        const std::string decomposedFile = ReplaceAll(ReadFileText(xml), composed, U(decomposed));
        ASSERT_NE(decomposedFile, ReadFileText(xml));
        ASSERT_TRUE(Load(decomposedFile, "decomposed" + std::to_string(n) + ".xml")) << Abort();
        xml = WrittenXml();
        ASSERT_FALSE(xml.empty());
        EXPECT_EQ(XPathString(xml, slot.xpath), composed + " \U0001F600");
        if (slot.printed) {
            const std::string pdf = Out("nfcloaded" + std::to_string(++n) + ".pdf");
            ASSERT_TRUE(Print(L"detail4patient(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
            EXPECT_NE(Text(pdf).find(composed), std::string::npos) << Text(pdf);
        }
    }
}

// One intake per kind of value: where a number is meant the digits of any script are read as
// 0-9 (an SSN typed with Arabic-Indic or full-width digits is written whole); a character
// without a single-byte form is refused with 130 naming the argument, never stored as "?"; a
// character XML cannot carry is refused by the setter (130); a free text longer than the
// schema allows is refused with 131 naming the argument. Judged by xmllint.
TEST_F(TextRoadTest, EachKindOfValueHasOneIntake) {
    const struct {
        const char* name;
        std::function<HRESULT(IGeneralInvoiceRequest&, IAddress*)> set;
        const char* refusal;  // the argument named; null: stored
        const char* character;
        const char* xpath;
        const char* written;
    } rows[] = {
        {"SSN in Arabic-Indic digits",
         [](IGeneralInvoiceRequest& api, IAddress* patient) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetPatient(enFemale, 22496.0, Arg(L"\u0667\u0665\u0666.1234.5678.97"), patient, &ok);
         },
         nullptr, "", "string(//*[local-name()='patient']/@ssn)", "7561234567897"},
        {"SSN in full-width digits",
         [](IGeneralInvoiceRequest& api, IAddress* patient) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetPatient(enFemale, 22496.0, Arg(L"\uFF17\uFF15\uFF16.1234.5678.97"), patient, &ok);
         },
         nullptr, "", "string(//*[local-name()='patient']/@ssn)", "7561234567897"},
        {"SSN in mathematical digits handed over as UTF-16 pairs",
         [](IGeneralInvoiceRequest& api, IAddress* patient) {
             // U+1D7CE..U+1D7D7, the bold digits, each as its two UTF-16 units.
             std::wstring ssn;
             for (const wchar_t digit : std::wstring(L"756")) {
                 const unsigned v = 0x1D7CEu + static_cast<unsigned>(digit - L'0') - 0x10000u;
                 ssn += static_cast<wchar_t>(0xD800 + (v >> 10));
                 ssn += static_cast<wchar_t>(0xDC00 + (v & 0x3FF));
             }
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetPatient(enFemale, 22496.0, Arg(ssn + L".1234.5678.97"), patient, &ok);
         },
         nullptr, "", "string(//*[local-name()='patient']/@ssn)", "7561234567897"},
        // A party's GLN is taken as the transport's and the services' GLNs are.
        {"biller GLN with BEL",
         [](IGeneralInvoiceRequest& api, IAddress* patient) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetBiller(Arg(std::wstring(kGln) + L"\a"), Arg(nullptr), Arg(nullptr), Arg(nullptr), patient, &ok);
         },
         "SetBiller(bstrEAN)", "U+0007", nullptr, nullptr},
        {"insurance GLN with a Hebrew letter",
         [](IGeneralInvoiceRequest& api, IAddress* patient) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetInsurance(Arg(std::wstring(kGlnInsurance) + L"\u05D0"), patient, &ok);
         },
         "SetInsurance(bstrEAN)", "U+05D0", nullptr, nullptr},
        {"debitor GLN in Arabic-Indic digits",
         [](IGeneralInvoiceRequest& api, IAddress* patient) {
             std::wstring gln = kGln;
             for (wchar_t& c : gln) c = static_cast<wchar_t>(0x0660 + (c - L'0'));
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetDebitor(Arg(gln), patient, &ok);
         },
         nullptr, "", "string(//*[local-name()='debitor']/@ean_party)", nullptr},
        // The specialty is written whole: one beyond the schema's 350 characters is refused.
        {"specialty of 351 characters",
         [](IGeneralInvoiceRequest& api, IAddress* patient) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetBiller(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(std::wstring(351, L'x')), patient, &ok);
         },
         "SetBiller(bstrSpecialty)", "350", nullptr, nullptr},
        {"SSN with a Greek letter",
         [](IGeneralInvoiceRequest& api, IAddress* patient) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.9\u0393"), patient, &ok);
         },
         "SetPatient(bstrSSN)", "U+0393", nullptr, nullptr},
        {"red slip reference with a Greek letter",
         [](IGeneralInvoiceRequest& api, IAddress*) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetEsrRed(Arg(L"01-162-8"), Arg(nullptr), Arg(L"\u039312"), Arg(L"Bemerkung"), nullptr,
                                  nullptr, 30, &ok);
         },
         "SetEsrRed(bstrReferenceNumber)", "U+0393", nullptr, nullptr},
        {"BEL in an address field",
         [](IGeneralInvoiceRequest&, IAddress* patient) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return patient->SetPostal(Arg(L"Bahnhof\astrasse 1"), Arg(nullptr), Arg(L"8001"), Arg(L"Z\u00FCrich"),
                                       Arg(nullptr), Arg(nullptr), &ok);
         },
         "SetPostal(bstrStreet)", "U+0007", nullptr, nullptr},
        {"BEL in a service text",
         [](IGeneralInvoiceRequest& api, IAddress*) {
             LONG id = -1;
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                   Arg(kGln), Arg(L"Leis\atung"), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes,
                                   Arg(nullptr), Arg(nullptr), enYes, 0, &id, &ok);
         },
         "AddService(bstrText)", "U+0007", nullptr, nullptr},
        {"DEL in a family name",
         [](IGeneralInvoiceRequest&, IAddress* patient) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return patient->SetPerson(Arg(L"M\x7Fuller"), Arg(L"Anna"), Arg(L"Frau"), Arg(nullptr), Arg(nullptr), &ok);
         },
         "SetPerson(bstrFamilyname)", "U+007F", nullptr, nullptr},
        // A customer note is a text: a digit of another script is refused, never changed to 0-9.
        {"QR customer note with Arabic-Indic digits",
         [](IGeneralInvoiceRequest& api, IAddress*) {
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung \u0661\u0662"), nullptr,
                                 Company(api, L"Praxis AG").get(), 30, &ok);
         },
         "SetEsrQR(bstrCustomerNote)", "U+0661", nullptr, nullptr},
        {"C1 control in a service text",
         [](IGeneralInvoiceRequest& api, IAddress*) {
             LONG id = -1;
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                   Arg(kGln), Arg(L"Leis\x9Dtung"), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes,
                                   Arg(nullptr), Arg(nullptr), enYes, 0, &id, &ok);
         },
         "AddService(bstrText)", "U+009D", nullptr, nullptr},
        {"private use in a remark",
         [](IGeneralInvoiceRequest& api, IAddress*) {
             LONG id = -1;
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                   Arg(kGln), Arg(L"Leistung"), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes,
                                   Arg(L"Bem \xF8FF"), Arg(nullptr), enYes, 0, &id, &ok);
         },
         "AddService(bstrRemark)", "U+F8FF", nullptr, nullptr},
        {"service text of 351 characters",
         [](IGeneralInvoiceRequest& api, IAddress*) {
             LONG id = -1;
             VARIANT_BOOL ok = VARIANT_FALSE;
             return api.AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                   Arg(kGln), Arg(std::wstring(351, L'x')), 10.0, 1.0, 1.0, 0.0, 0.0,
                                   enObligationYes, Arg(nullptr), Arg(nullptr), enYes, 0, &id, &ok);
         },
         "AddService(bstrText)", "350", nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rebuild(Basic());
        ComPtr<IAddress> patient = Person(*request_, L"Muster", L"Anna");
        ASSERT_TRUE(patient);
        const HRESULT hr = row.set(*request_, patient.get());
        if (row.refusal) {
            Bstr abort;
            VARIANT_BOOL ignored = VARIANT_FALSE;
            if (std::string(row.refusal).rfind("SetPostal", 0) == 0 || std::string(row.refusal).rfind("SetPerson", 0) == 0) {
                ASSERT_EQ(patient->GetAbortInfo(abort.put(), &ignored), S_OK);
            }
            const std::string text = abort.null() || abort.str().empty() ? RequestAbortText(*request_) : U(abort.str());
            EXPECT_NE(hr, S_OK);
            EXPECT_NE(text.find(row.refusal), std::string::npos) << text;
            EXPECT_NE(text.find(row.character), std::string::npos) << text;
            // A refused slip setter leaves no slip: the file is refused naming the call and the
            // character, until a slip setter succeeds.
            if (std::string(row.refusal).rfind("SetEsr", 0) == 0) {
                const auto answer = rechnova::test::GetXmlOf(manager_.get(), 0);
                EXPECT_EQ(answer.hr, 313 + 513);
                EXPECT_NE(U(answer.abort).find(std::string(row.refusal) + ": Das Zeichen " + row.character),
                          std::string::npos)
                    << U(answer.abort);
                continue;
            }
            // A refused setter of a part the file needs stays refused: the file is refused with
            // the call's own text until the setter succeeds.
            if (rechnova::test::IsKeptRefusalArgument(row.refusal)) {
                const auto answer = rechnova::test::GetXmlOf(manager_.get(), 0);
                EXPECT_EQ(answer.hr, hr);
                EXPECT_EQ(U(answer.abort), text);
                continue;
            }
            // Nothing of the refused call reached the file: it is written, valid, without "?".
            const std::string xml = WrittenXml();
            ASSERT_FALSE(xml.empty());
            EXPECT_EQ(ReadFileText(xml).find("?12"), std::string::npos);
            continue;
        }
        ASSERT_EQ(hr, S_OK) << RequestAbortText(*request_);
        const std::string xml = WrittenXml();
        ASSERT_FALSE(xml.empty());
        EXPECT_EQ(XPathString(xml, row.xpath), row.written ? std::string(row.written) : U(kGln));
    }

    // The identifiers, codes and other texts of the request on every road: each slot × a value
    // of each trouble × the API setter, the REST parameter (the REST server program, through its
    // method dispatch) and a loaded file. The written file is judged by xmllint (schema and the
    // value's XPath). A character XML cannot carry is refused by every setter, as a character
    // without a single-byte form is in a code or identifier (130 naming the argument and the
    // character); digits of any script are read as 0-9 where a number is meant; a value over
    // the schema's length is refused (131) where the file carries it whole and cut by the file
    // where the schema's form is a cut; a refused call leaves the file as it was.
    std::vector<IntakeSlot> slots = IntakeSlots();
    RestPeer rest;
    ASSERT_TRUE(rest.Start(DataDir(), WorkDir(), Out("restserver.txt")));
    for (IntakeSlot& slot : slots) {
        SCOPED_TRACE(U(slot.argument));
        // The invoice with the slot's own value: the file every road starts from.
        Rebuild(Basic());
        ASSERT_EQ(slot.set(*request_, Arg(slot.marker)), S_OK) << RequestAbortText(*request_);
        const std::string base = WrittenXml();
        ASSERT_FALSE(base.empty());
        const std::string baseValue = XPathString(base, slot.xpath);
        ASSERT_FALSE(baseValue.empty()) << slot.xpath;
        for (const IntakeValue& value : IntakeValues(slot)) {
            SCOPED_TRACE(value.name);
            const IntakeVerdict verdict = Verdict(slot, value);
            // The API setter.
            Rebuild(Basic());
            ASSERT_EQ(slot.set(*request_, Arg(slot.marker)), S_OK);
            const HRESULT hr = slot.set(*request_, Arg(value.text));
            const std::string abort = RequestAbortText(*request_);
            // A setter of a part the file needs keeps a refused call: GetXML answers its text,
            // naming the argument, until the setter succeeds; a list's entry (AddService,
            // AddDocument) leaves the file as it was.
            const std::string argument = U(slot.argument);
            const bool kept = verdict.refused && rechnova::test::IsKeptRefusalArgument(argument);
            std::string written;
            if (kept) {
                const auto refusedXml = rechnova::test::GetXmlOf(manager_.get(), 0);
                EXPECT_NE(refusedXml.status, VARIANT_TRUE);
                EXPECT_NE(U(refusedXml.abort).find(argument), std::string::npos) << U(refusedXml.abort);
            } else {
                written = WrittenXml();
                ASSERT_FALSE(written.empty());
                EXPECT_TRUE(SchemaPeer(written, 450).valid) << SchemaPeer(written, 450).output;
            }
            if (verdict.refused) {
                EXPECT_EQ(hr, 513 + verdict.error) << abort;
                EXPECT_NE(abort.find(U(slot.argument)), std::string::npos) << abort;
                EXPECT_NE(abort.find(verdict.named), std::string::npos) << abort;
                if (!kept) {
                    EXPECT_EQ(XPathString(written, slot.xpath), baseValue);
                }
            } else {
                EXPECT_EQ(hr, S_OK) << abort;
                ExpectWritten(written, slot, verdict, baseValue, value.text);
            }
            // The REST parameter: the same call on the base file loaded by the server.
            const RestAnswer answer = RestRoad(rest, slot, value, base);
            // (A NUL never reaches the setter over REST: the server refuses the body first.)
            const bool keptOverRest = kept && value.text.find(L'\0') == std::wstring::npos;
            if (keptOverRest) {
                EXPECT_NE(answer.getXmlReply.find(argument), std::string::npos) << answer.getXmlReply;
            } else if (!slot.fresh) {
                EXPECT_EQ(Member(answer.getXmlReply, "pbstrOutputFile").rfind("/rechnovaServer450/files/", 0), 0u)
                    << answer.getXmlReply;
            }
            if (verdict.refused) {
                EXPECT_EQ(answer.status, 400) << answer.reply;
                // A JSON text cannot bring a NUL to the engine: the server refuses it (409).
                const bool nul = value.text.find(L'\0') != std::wstring::npos;
                EXPECT_EQ(answer.abortCode, nul ? 409 : 513 + verdict.error) << answer.reply;
                if (!nul) {
                    EXPECT_NE(answer.reply.find(U(slot.argument)), std::string::npos) << answer.reply;
                    EXPECT_NE(answer.reply.find(verdict.named), std::string::npos) << answer.reply;
                }
            } else if (slot.fresh) {
                // A service alone on a new request may be refused for what the request lacks,
                // never by the intake.
                EXPECT_NE(answer.abortCode, 513 + 130) << answer.reply;
                EXPECT_NE(answer.abortCode, 513 + 131) << answer.reply;
            } else {
                EXPECT_EQ(answer.status, 200) << answer.reply;
            }
            if (!answer.file.empty()) {
                EXPECT_TRUE(SchemaPeer(answer.file, 450).valid) << SchemaPeer(answer.file, 450).output;
                if (verdict.refused) {
                    EXPECT_EQ(XPathString(answer.file, slot.xpath), baseValue);
                } else {
                    ExpectWritten(answer.file, slot, verdict, baseValue, value.text);
                }
            }
            // A loaded file: another program's file with the value where the schema lets it
            // stand (no control character, no NUL, within its length) is kept as the file
            // carries it, never "?", and written again valid.
            if (!slot.fileAttribute || !value.fileRoad) continue;
            const std::string from = std::string(slot.fileAttribute) + "=\"" + baseValue + "\"";
            const std::string to = std::string(slot.fileAttribute) + "=\"" + U(value.text) + "\"";
            const std::string other = ReplaceAll(ReadFileText(base), from, to);
            ASSERT_NE(other, ReadFileText(base)) << from;
            ASSERT_TRUE(Load(other, "other.xml")) << Abort();
            written = WrittenXml();
            ASSERT_FALSE(written.empty());
            EXPECT_TRUE(SchemaPeer(written, 450).valid) << SchemaPeer(written, 450).output;
            EXPECT_EQ(XPathString(written, slot.xpath), U(value.text));
        }
    }
    // REST numbers and dates sent as strings read the digits of any script as 0-9 too: an invoice
    // date in Arabic-Indic digits and a timestamp in full-width digits are the ones of the API.
    IntakeSlot invoice = slots[2];
    ASSERT_EQ(U(invoice.argument), "SetInvoice(bstrRequestInvoiceID)");
    invoice.params = "\"bstrRequestInvoiceID\":@,\"dRequestInvoiceDate\":\"\u0662\u0660\u0662\u0664-\u0660\u0661-\u0661\u0664\","
                     "\"lRequestInvoiceTimestamp\":\"\uFF10\"";
    Rebuild(Basic());
    const std::string base = WrittenXml();
    ASSERT_FALSE(base.empty());
    const RestAnswer answer = RestRoad(rest, invoice, {"other digits", L"RN-2024-8", false}, base);
    EXPECT_EQ(answer.status, 200) << answer.reply;
    ASSERT_FALSE(answer.file.empty());
    EXPECT_EQ(XPathString(answer.file, "//*[local-name()='invoice']/@request_date"), "2024-01-14T00:00:00");
    EXPECT_EQ(XPathString(answer.file, "//*[local-name()='invoice']/@request_id"), "RN-2024-8");
}

// One country form for every party: an alpha-3 or lower-case code is the alpha-2 code in the
// file, in the address window and on the payment part, for the debitor and the creditor alike
// ("aut" is AT, "CHE" is CH); a code of no country stays as given in the file and the address
// blocks and is refused (310 with 315's text naming the party and the remedy) only where the
// QR-bill needs it. Judged by xmllint, pdftotext and zxing.
TEST_F(TextRoadTest, EveryPartyHasOneCountryForm) {
    const struct {
        const wchar_t* given;
        const char* written;  // the debitor's countrycode in the file
        const char* printed;  // the address window's place line
        bool refused;
    } rows[] = {
        {L"aut", "AT", "AT-8400 Winterthur", false},
        {L"CHE", "", "8400 Winterthur", false},  // CH: the file leaves the default out
        {L"xk", "XK", "XK-8400 Winterthur", false},
        {L"ZZZ", "ZZZ", "", true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(U(row.given));
        Rebuild(Basic(Slip::EsrQR));
        ComPtr<IAddress> debitor = Person(*request_, L"Muster", L"Anna", false, L"Bahnhofstrasse 1", L"Winterthur");
        ASSERT_TRUE(debitor);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(debitor->SetPostal(Arg(L"Bahnhofstrasse 1"), Arg(nullptr), Arg(L"8400"), Arg(L"Winterthur"),
                                     Arg(nullptr), Arg(row.given), &ok),
                  S_OK);
        ASSERT_EQ(request_->SetDebitor(Arg(kGln), debitor.get(), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        const std::string pdf = Out("countryform" + std::to_string(++n) + ".pdf");
        if (row.refused) {
            // The file asks the QR-bill's judgement of the page: refused alike, naming the code.
            const auto answer = rechnova::test::GetXmlOf(manager_.get(), 0);
            EXPECT_EQ(answer.hr, 313 + 513);
            EXPECT_NE(U(answer.abort).find("Debitor: Der L\u00E4ndercode 'ZZZ'"), std::string::npos) << U(answer.abort);
            EXPECT_NE(U(answer.abort).find("Mit SetDebitor korrigieren."), std::string::npos) << U(answer.abort);
        }
        const std::string xml = row.refused ? std::string() : WrittenXml();
        if (!row.refused) {
            EXPECT_EQ(XPathString(xml, "string(//*[local-name()='debitor']//*[local-name()='zip']/@countrycode)"),
                      row.written);
        }
        if (row.refused) {
            EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"));
            EXPECT_NE(Abort().find("Debitor: Der L\u00E4ndercode 'ZZZ'"), std::string::npos) << Abort();
            EXPECT_NE(Abort().find("SetPostal"), std::string::npos) << Abort();
            EXPECT_NE(Abort().find("enExcludeESRInPrint"), std::string::npos) << Abort();
            continue;
        }
        ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        const std::string text = Text(pdf);
        EXPECT_NE(text.find(row.printed), std::string::npos) << text;
        EXPECT_EQ(text.find(U(row.given) + "-8400"), std::string::npos) << text;
        const auto fields = rechnova::print::test::PayloadFields(pdf);
        EXPECT_EQ(fields[26], *row.written ? row.written : "CH");
        // The loaded file: the code as another program wrote it, in lower case.
        if (std::string(row.written) != "AT") continue;
        ASSERT_TRUE(Load(ReplaceAll(ReadFileText(xml), "countrycode=\"AT\"", "countrycode=\"aut\""), "aut.xml"))
            << Abort();
        const std::string again = WrittenXml();
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(XPathString(again, "string(//*[local-name()='debitor']//*[local-name()='zip']/@countrycode)"), "AT");
        const std::string loadedPdf = Out("countryloaded.pdf");
        ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(loadedPdf) + L";)")) << Abort();
        EXPECT_NE(Text(loadedPdf).find(row.printed), std::string::npos) << Text(loadedPdf);
    }
}

// One country form on every road out, for every party: a code given to the setters as alpha-3 or
// in any letter case is its alpha-2 code in capitals in the 4.50, 4.40 and 4.30 files (xmllint)
// and in each party's address block on every one of the 16 print templates (pdftotext, the place
// line "AT-8701 Ort"); Switzerland ("ch", "CHE", "che") is the default and left out (a slip's
// address that needs a code says "CH"); a code of no country stays as given, without blanks, and
// a code of blanks is none. A loaded file whose
// parties carry the codes as given comes out the same. Each party has a postcode of its own that
// finds its lines (the referrer and the employer are in the files only: no form prints them).
TEST_F(TextRoadTest, EveryPartyOfEveryFileAndTemplateHasOneCountryForm) {
    using Setter = std::function<HRESULT(IGeneralInvoiceRequest&, IAddress*, VARIANT_BOOL*)>;
    const struct {
        const char* party;
        const wchar_t* zip;
        bool company;
        bool onPage;  // a form prints its address block (the referrer's and employer's none)
        Setter set;
    } parties[] = {
        {"biller", L"8701", false, true,
         [](IGeneralInvoiceRequest& api, IAddress* a, VARIANT_BOOL* ok) {
             return api.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), a, ok);
         }},
        {"provider", L"8702", false, true,
         [](IGeneralInvoiceRequest& api, IAddress* a, VARIANT_BOOL* ok) {
             return api.SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), a, ok);
         }},
        {"insurance", L"8703", true, true,
         [](IGeneralInvoiceRequest& api, IAddress* a, VARIANT_BOOL* ok) {
             return api.SetInsurance(Arg(kGlnInsurance), a, ok);
         }},
        {"patient", L"8704", false, true,
         [](IGeneralInvoiceRequest& api, IAddress* a, VARIANT_BOOL* ok) {
             return api.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), a, ok);
         }},
        {"guarantor", L"8705", false, true,
         [](IGeneralInvoiceRequest& api, IAddress* a, VARIANT_BOOL* ok) { return api.SetGuarantor(a, ok); }},
        {"debitor", L"8706", false, true,
         [](IGeneralInvoiceRequest& api, IAddress* a, VARIANT_BOOL* ok) { return api.SetDebitor(Arg(kGln), a, ok); }},
        {"referrer", L"8707", false, false,
         [](IGeneralInvoiceRequest& api, IAddress* a, VARIANT_BOOL* ok) {
             return api.SetReferrer(Arg(kGln), Arg(L"B123456"), Arg(nullptr), Arg(nullptr), a, ok);
         }},
        {"employer", L"8708", true, false,
         [](IGeneralInvoiceRequest& api, IAddress* a, VARIANT_BOOL* ok) {
             return api.SetEmployer(Arg(kGln), Arg(nullptr), a, ok);
         }},
        {"insured", L"8709", false, true,
         [](IGeneralInvoiceRequest& api, IAddress* a, VARIANT_BOOL* ok) {
             return api.SetInsured(enMale, 22497.0, Arg(L"756.1234.5678.97"), a, ok);
         }},
    };
    const struct {
        const wchar_t* given;
        const char* form;  // written and printed; empty: Switzerland, left out
    } codes[] = {{L"aut", "AT"}, {L"AUT", "AT"}, {L"ch", ""}, {L"CHE", ""}, {L"che", ""}, {L"de", "DE"}, {L"ZZX", "ZZX"},
                 {L" de", "DE"}, {L"Ch", ""}, {L"CHE ", ""}, {L"  ", ""}, {L"XK", "XK"}, {L"ZZ ", "ZZ"}};
    // The 16 templates: summary and detail on an ambulatory KVG invoice, the fee forms on an ORG
    // one; the details again for a hospital stay, whose form prints the insured person.
    const struct {
        const char* name;
        LawType law;
        int caseDetails;
        std::vector<std::string> forms;
    } invoices[] = {
        {"KVG", enKVG, 0, {"summary", "detail"}},
        {"ORG", enORG, 0, {"feesummary", "feedetail"}},
        {"KVG stationary", enKVG, 2, {"detail"}},
    };
    const char* const recipients[] = {"debitor", "patient", "hc", "guarantor"};
    std::set<std::string> written, printed;  // the parties found
    int n = 0;
    for (const auto& code : codes) {
        for (const auto& invoice : invoices) {
            SCOPED_TRACE(U(code.given) + " " + invoice.name);
            InvoiceCase c = Basic();
            c.law = invoice.law;
            c.caseDetails = invoice.caseDetails;
            Rebuild(c);
            for (const auto& party : parties) {
                ComPtr<IAddress> address = party.company
                                               ? Company(*request_, L"Muster AG")
                                               : Person(*request_, L"Muster", L"Anna", false, L"Bahnhofstrasse 1", L"Ort");
                ASSERT_TRUE(address);
                VARIANT_BOOL ok = VARIANT_FALSE;
                ASSERT_EQ(address->SetPostal(Arg(L"Bahnhofstrasse 1"), Arg(nullptr), Arg(party.zip), Arg(L"Ort"),
                                             Arg(nullptr), Arg(code.given), &ok),
                          S_OK);
                ASSERT_EQ(party.set(*request_, address.get(), &ok), S_OK) << party.party;
                ASSERT_EQ(ok, VARIANT_TRUE) << party.party << ": " << RequestAbortText(*request_);
            }
            // The files: each postcode's zip element carries the form, or no code for Switzerland.
            for (const LONG attributes : {LONG(0), LONG(enGenerateDowngradeToV440), LONG(524288)}) {
                SCOPED_TRACE(attributes);
                const auto answer = GetXmlOf(manager_.get(), attributes);
                ASSERT_EQ(answer.status, VARIANT_TRUE) << U(answer.abort);
                const std::string xml = U(answer.file);
                for (const auto& party : parties) {
                    const std::string zip = "//*[local-name()='zip'][normalize-space(.)='" + U(party.zip) + "']";
                    const std::string all = XPathCount(xml, zip);
                    if (all == "0") continue;
                    written.insert(party.party);
                    const std::string formed =
                        *code.form ? XPathCount(xml, zip + "[@countrycode='" + code.form + "']")
                                   : XPathCount(xml, zip + "[not(@countrycode) or @countrycode='CH']");
                    EXPECT_EQ(formed, all) << party.party;
                }
            }
            // The pages: every place line of a party shows the form before its postcode.
            const auto checkPage = [&](const std::string& name, std::set<std::string>* found) {
                const std::string pdf = Out("country" + std::to_string(++n) + ".pdf");
                ASSERT_TRUE(Print(W(name) + L"(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
                const std::string text = Text(pdf);
                const auto digit = [&](size_t at) {
                    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
                };
                for (const auto& party : parties) {
                    const std::string zip = U(party.zip);
                    for (size_t at = text.find(zip); at != std::string::npos; at = text.find(zip, at + 1)) {
                        if (digit(at + zip.size()) || (at > 0 && digit(at - 1))) continue;  // part of a number
                        std::string shown;  // the code before the postcode
                        if (at > 0 && text[at - 1] == '-') {
                            size_t start = at - 1;
                            while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
                            shown = text.substr(start, at - 1 - start);
                        }
                        found->insert(party.party);
                        EXPECT_EQ(shown, code.form) << party.party << "\n" << text;
                    }
                }
            };
            for (const std::string& form : invoice.forms) {
                for (const char* recipient : recipients) {
                    const std::string name = form + "4" + recipient;
                    SCOPED_TRACE(name);
                    checkPage(name, &printed);
                }
            }
            // A loaded file whose parties carry the code as given (another program's file): the
            // same form in the file it is written as and on the page.
            if (invoice.law != enKVG || invoice.caseDetails || !*code.form) continue;
            const auto answer = GetXmlOf(manager_.get(), 0);
            ASSERT_EQ(answer.status, VARIANT_TRUE) << U(answer.abort);
            const std::string given = ReplaceAll(ReadFileText(U(answer.file)),
                                                 "countrycode=\"" + std::string(code.form) + "\"",
                                                 "countrycode=\"" + U(code.given) + "\"");
            ASSERT_TRUE(Load(given, "country" + std::to_string(++n) + ".xml")) << Abort();
            const std::string again = WrittenXml();
            ASSERT_FALSE(again.empty());
            if (U(code.given) != code.form) {
                EXPECT_EQ(XPathCount(again, "//*[local-name()='zip'][@countrycode='" + U(code.given) + "']"), "0");
            }
            EXPECT_NE(XPathCount(again, "//*[local-name()='zip'][@countrycode='" + std::string(code.form) + "']"), "0");
            std::set<std::string> loaded;
            checkPage("summary4debitor", &loaded);
            EXPECT_FALSE(loaded.empty());
        }
    }
    for (const auto& party : parties) {
        EXPECT_EQ(written.count(party.party), 1u) << party.party << " is in no file";
        EXPECT_EQ(printed.count(party.party), party.onPage ? 1u : 0u) << party.party;
    }
}

// A character that no font is to draw (private use, unassigned, a noncharacter, a format
// character without a drawing: what the setters refuse but another program's file may carry,
// literal or as a reference) is drawn as a box, never through a font's fallback (pdffonts): the
// print succeeds, and the session log
// names the character and where it stands in one line of that Print, the place's characters
// that the log's code page cannot hold written as their codes, never as "?"; a text whose
// characters all have a font (Latin, Thai, CJK, an emoji, a flag, CJK Extension B, Kana
// Supplement) writes no such line, the emoji drawn as colour pictures. Judged by pdftotext,
// pdfimages and the log.
TEST_F(TextRoadTest, ACharacterWithoutAFontIsNamedInTheSessionLog) {
    const auto boxedLines = [&] {
        const std::string log = ReadFileText(SessionLogFile());
        size_t count = 0;
        // "... has no font and is drawn as a box" or "... have no font and are drawn as boxes"
        for (size_t at = log.find(" no font and "); at != std::string::npos; at = log.find(" no font and ", at + 1))
            ++count;
        return count;
    };
    const struct {
        const char* text;    // the service text in the loaded file (UTF-8)
        const char* shown;   // what pdftotext finds of it
        const char* logged;  // the line's start; null: none
        const char* place;   // the place the line names
    } rows[] = {
        {"Leistung \U0010FFFD \u05D0 Spezial", "Leistung", "character U+10FFFD has no font and is drawn as a box: ",
         "\"Leistung U+{10FFFD} U+{05D0} Spezial\""},
        // Private use and unassigned: the box, never a font's private glyph or a picture of the code.
        {"Leistung \uE000 Spezial", "Leistung", "character U+E000 has no font and is drawn as a box: ",
         "\"Leistung U+{E000} Spezial\""},
        {"Leistung \U000F0000 Spezial", "Leistung", "character U+F0000 has no font and is drawn as a box: ",
         "\"Leistung U+{F0000} Spezial\""},
        {"Leistung \u0378 Spezial", "Leistung", "character U+0378 has no font and is drawn as a box: ",
         "\"Leistung U+{0378} Spezial\""},
        // Noncharacters, literal and as references: boxed before the drawing library, which refuses them.
        {"Leistung \uFDD0 Spezial", "Leistung", "character U+FDD0 has no font and is drawn as a box: ",
         "\"Leistung U+{FDD0} Spezial\""},
        {"Leistung &#xFDEF; Spezial", "Leistung", "character U+FDEF has no font and is drawn as a box: ",
         "\"Leistung U+{FDEF} Spezial\""},
        {"Leistung \U0001FFFE Spezial", "Leistung", "character U+1FFFE has no font and is drawn as a box: ",
         "\"Leistung U+{1FFFE} Spezial\""},
        {"Leistung &#x10FFFF; Spezial", "Leistung", "character U+10FFFF has no font and is drawn as a box: ",
         "\"Leistung U+{10FFFF} Spezial\""},
        // A format character with no drawing.
        {"Leistung \uFFF9 Spezial", "Leistung", "character U+FFF9 has no font and is drawn as a box: ",
         "\"Leistung U+{FFF9} Spezial\""},
        // A C1 control, which the drawing library draws as a box: alone and beside another box.
        {"Leistung &#x81; Spezial", "Leistung", "character U+0081 has no font and is drawn as a box: ",
         "\"Leistung U+{0081} Spezial\""},
        {"Leistung &#x81;&#xE000; Spezial", "Leistung",
         "characters U+0081, U+E000 have no font and are drawn as boxes: ", "\"Leistung U+{0081}U+{E000} Spezial\""},
        {"Leistung M\u00FCller \u0E01 \u4E2D \U0001F600 \U0001F1E8\U0001F1ED \U00020B9F \U0001B001",
         "Leistung M\u00FCller \u0E01 \u4E2D", nullptr, nullptr},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        Rebuild(Basic());
        LONG id = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                       Arg(kGln), Arg(L"Platzhalter"), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes,
                                       Arg(nullptr), Arg(nullptr), enYes, 0, &id, &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        const std::string xml = WrittenXml();
        ASSERT_FALSE(xml.empty());
        ASSERT_TRUE(Load(ReplaceAll(ReadFileText(xml), "Platzhalter", row.text), "boxed" + std::to_string(n) + ".xml"))
            << Abort();
        const size_t before = boxedLines();
        const std::string pdf = Out("boxed" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(L"detail4patient(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        EXPECT_NE(Text(pdf).find(row.shown), std::string::npos) << Text(pdf);
        if (!row.logged) {
            EXPECT_EQ(boxedLines(), before);
            // The emoji and the flag come from the colour font, drawn as colour pictures.
            EXPECT_NE(Tool("pdfimages -list " + ShellQuote(pdf)).find(" rgb "), std::string::npos);
            continue;
        }
        EXPECT_EQ(boxedLines(), before + 1);
        const std::string fonts = Tool("pdffonts " + ShellQuote(pdf));
        EXPECT_EQ(fonts.find("Unifont"), std::string::npos) << fonts;
        EXPECT_EQ(fonts.find("BabelStone"), std::string::npos) << fonts;
        const std::string log = ReadFileText(SessionLogFile());
        const size_t line = log.rfind(row.logged);
        ASSERT_NE(line, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
        const std::string rest = log.substr(line, log.find('\n', line) - line);
        EXPECT_NE(rest.find(row.place), std::string::npos) << rest;
        EXPECT_EQ(rest.find('?'), std::string::npos) << rest;
        EXPECT_EQ(rest.find("\\x"), std::string::npos) << rest;
    }
}

// The box line's place is the loaded text as it stands: every line break (LF, CR, CR LF, U+2028,
// NEL), tab, backslash and escape-like text the caller wrote reaches the session log and reads
// back from it as that text; a second boxed character in the same text and a second text are
// named each with its own place. Judged by the session log read back. (A remark is printed as
// written, in lines, so its line breaks reach the page.)
TEST_F(TextRoadTest, TheBoxLinesPlaceReadsBackToTheLoadedText) {
    const std::wstring box = L"\uE000", plane15 = L"\U000F0000";
    const struct {
        const char* name;
        std::vector<std::wstring> remarks;           // the remarks of the loaded services
        std::vector<std::pair<char32_t, int>> line;  // the line: each code with the remark it stands in
    } rows[] = {
        {"LF", {L"Bei\nspiel " + box}, {{0xE000, 0}}},
        {"CR", {L"Bei\rspiel " + box}, {{0xE000, 0}}},
        {"CR LF", {L"Bei\r\nspiel " + box}, {{0xE000, 0}}},
        {"tab", {L"Kreuz\tschmerz " + box}, {{0xE000, 0}}},
        {"U+2028", {L"Bei\u2028spiel " + box}, {{0xE000, 0}}},
        {"NEL", {L"Bei\u0085spiel " + box}, {{0xE000, 0}}},
        {"backslash", {L"C:\\tmp\\ " + box + L"\\"}, {{0xE000, 0}}},
        {"typed U+{05E2}", {L"U+{05E2} U+05E2 " + box}, {{0xE000, 0}}},
        {"typed \\x0a", {L"\\x0a \\x09 \\n \\t " + box}, {{0xE000, 0}}},
        {"a comment's end", {L"Pfeil --> a -- b --- " + box + L" -"}, {{0xE000, 0}}},
        {"a second boxed character", {L"A" + box + L"\nB" + plane15}, {{0xE000, 0}, {0xF0000, 0}}},
        {"two places", {L"Eins\t" + box, L"Zwei\n" + box}, {{0xE000, 0}, {0xE000, 1}}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rebuild(Basic());
        for (size_t i = 0; i < row.remarks.size(); ++i) {
            LONG id = -1;
            VARIANT_BOOL ok = VARIANT_FALSE;
            const std::wstring remark = L"Platzhalter" + std::to_wstring(i);
            ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0,
                                           Arg(kGln), Arg(kGln), Arg(L"Leistung"), 10.0, 1.0, 1.0, 0.0, 0.0,
                                           enObligationYes, Arg(remark.c_str()), Arg(nullptr), enYes, 0, &id, &ok),
                      S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        }
        const std::string written = WrittenXml();
        ASSERT_FALSE(written.empty());
        std::string xml = ReadFileText(written);
        for (size_t i = 0; i < row.remarks.size(); ++i)
            xml = ReplaceAll(xml, "Platzhalter" + std::to_string(i), CharacterReferences(row.remarks[i]));
        ASSERT_TRUE(Load(xml, "placed" + std::to_string(n) + ".xml")) << Abort();
        const std::string pdf = Out("placed" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(L"detail4patient(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();

        // The table's cells are placed by the host: each place is the text alone.
        std::vector<std::pair<char32_t, std::wstring>> placed;
        for (const auto& [code, remark] : row.line) placed.emplace_back(code, row.remarks[remark]);
        std::string logged;
        const std::wstring readBack = BoxLineReadBack(ReadFileText(SessionLogFile()), &logged);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.find('\n'), std::string::npos) << logged;
        EXPECT_EQ(readBack, BoxLineOf(placed)) << logged;
    }
}

// In process, as out of process and over REST (each road's own test takes the same rows): a Print
// whose sender argument is the row's text, of a loaded invoice whose remark holds it beside a
// private-use and a plane-15 character, leaves a session log whose box line and Print entry read
// back to the caller's texts.
TEST_F(TextRoadTest, ThePrintsBoxLineAndCallEntryReadBackInProcess) {
    int n = 0;
    for (const LogRoadText& row : LogRoadTexts()) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(Load(InvoiceWithRemark(RECHNOVA_SAMPLE_DIR, BoxedRemark(row.text)), "road" + std::to_string(++n) + ".xml")) << Abort();
        const std::string pdf = Out("road" + std::to_string(n) + ".pdf");
        LONG timestamp = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        ASSERT_EQ(manager_->Print(Arg(L"detail4patient(PDF_NOPRINT=" + W(pdf) + L";)"), 0, enNo, enYes, enNo,
                                  Arg(row.text.c_str()), &timestamp, result.put(), &status),
                  S_OK);
        ASSERT_EQ(status, VARIANT_TRUE) << Abort();
        ExpectPrintReadsBack(ReadFileText(SessionLogFile()), row.text);
    }
}

// The session log's one writer turns every character its code page lacks into its code, and every
// control but the line ends too, on every road a text takes there: the call entry, the abort text
// of a refusal (a comment) and the abort text made from the exception message list (a failure
// caught in the frame), at levels 1 and 3. A Hebrew/CJK/emoji text keeps its code page letters as
// they are, every other character as "U+{05E2}" (an emoji by its one code point), a C0 control and
// U+0081 as "U+{001B}", "U+{0081}"; never "?" nor "\x1b". The caller's abort text keeps the text whole,
// and the written file carries the diagnosis whole. Judged by the session log read back. The box
// line: ACharacterWithoutAFontIsNamedInTheSessionLog.
TEST_F(TextRoadTest, TheSessionLogWritesWhatItsCodePageLacksAsCodes) {
    const struct {
        std::wstring text;
        std::string form;
    } texts[] = {
        {L"Lat \u00C4rger \u05E2\u05D1\u05E8\u05D9\u05EA 12 \u4E2D \U0001F600 \u20AC\u0160\u0152",
         "Lat \xC4rger U+{05E2}U+{05D1}U+{05E8}U+{05D9}U+{05EA} 12 U+{4E2D} U+{1F600} \x80\x8A\x8C"},
        {L"Esc\x1B" L"[2J \u0081 Bell\u0007 \u05E2 end", "EscU+{001B}[2J U+{0081} BellU+{0007} U+{05E2} end"},
    };
    const auto lineWith = [&](const std::string& part) {
        const std::string log = ReadFileText(SessionLogFile());
        const size_t at = log.rfind(part);
        if (at == std::string::npos) return std::string();
        const size_t from = log.rfind('\n', at) + 1;
        return log.substr(from, log.find('\n', at) - from);
    };
    const rechnova::core::FrameClass probe = {"TextRoadProbe", &IID_IRechnova, nullptr};
    for (const LONG level : {1L, 3L}) {
        Rebuild(Basic());
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(manager_->SetLogSettings(level, 20000, enNo, Arg(L""), &ok), S_OK);
        for (const auto& t : texts) {
            SCOPED_TRACE(std::to_string(level) + " " + t.form);
            // The call entry, the whole argument.
            // (the intake refuses the controls; the entry still carries what was given)
            const HRESULT added = request_->AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), Arg(t.text.c_str()), &ok);
            std::string line = lineWith("methode=\"AddDiagnosis\"");
            EXPECT_NE(line.find("argv3=\"" + t.form + "\""), std::string::npos) << line;
            if (added == S_OK) {
                const std::string xml = WrittenXml();
                ASSERT_FALSE(xml.empty());
                EXPECT_NE(ReadFileText(xml).find(U(t.text)), std::string::npos);
            }

            // The abort text of a refusal that names the text, and what the caller reads of it.
            // A name holding a control is refused by the path intake, naming the argument and the
            // control's code; any other missing file is named whole.
            const std::wstring logo = L"/nowhere/" + t.text + L".png";
            EXPECT_NE(manager_->SetLogo(Arg(logo.c_str()), 10, 10, &ok), S_OK);
            if (t.text.find_first_of(L"\x1B\x07") == std::wstring::npos) {
                line = lineWith("[SetLogo1::/nowhere/" + t.form + ".png]");
                EXPECT_EQ(line.rfind("<!--", 0), 0u) << line;
                EXPECT_NE(AbortText(manager_.get()).find(logo), std::wstring::npos);
            } else {
                line = lineWith("SetLogo(bstrBMPLogoFile)");
                EXPECT_EQ(line.rfind("<!--", 0), 0u) << line;
                EXPECT_NE(line.find("U+001B"), std::string::npos) << line;
                EXPECT_EQ(line.find('\x1B'), std::string::npos) << line;
                EXPECT_NE(AbortText(manager_.get()).find(L"SetLogo(bstrBMPLogoFile)"), std::wstring::npos);
            }

            // The abort text made from the exception message list: a failure caught in the frame.
            CInvoiceBase common;
            CInvoiceBase* commonOf = &common;
            int key = 0;
            LONG task = 0;
            const rechnova::core::FrameObject object{&probe, &commonOf, &key, &task};
            const HRESULT hr = rechnova::core::RunFrame(
                object, RECHNOVA_FRAME_SITE, &ok,
                [&]() -> LONG {
                    ComPtr<ICreateErrorInfo> create;
                    EXPECT_EQ(CreateErrorInfo(create.put()), S_OK);
                    create->SetDescription(const_cast<LPOLESTR>(t.text.c_str()));
                    IErrorInfo* info = nullptr;  // handed to the com_error
                    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
                    throw com_error(E_INVALIDARG, info);
                },
                [&](LONG status) { return rechnova::core::ReplayLine(L"%d\tIRechnova\tProbe", status); });
            EXPECT_EQ(hr, E_INVALIDARG);
            line = lineWith("Description: " + t.form);
            EXPECT_EQ(line.rfind("<!--", 0), 0u) << line;
            EXPECT_NE(common.GetAbortInfo(&key).str().find(t.text), std::wstring::npos);
            CInvoiceBase::DropAbortInfo(&key);

            for (const std::string& part :
                 {"argv3=\"" + t.form, "[SetLogo1::/nowhere/" + t.form, "Description: " + t.form}) {
                line = lineWith(part);
                EXPECT_EQ(line.find('?'), std::string::npos) << line;
                EXPECT_EQ(line.find("\\x"), std::string::npos) << line;
            }
        }
    }
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(manager_->SetLogSettings(1, 20000, enNo, Arg(L""), &ok), S_OK);
}

// The print's own traces hold UTF-8 (names of keys, arguments and files as the caller gave them):
// the session log writes them through its one writer like every other text, a Hebrew name as
// "U+{05E2}", never its UTF-8 bytes read as Windows-1252 ("\xD7\xA2") nor "?". One row a road: the
// template's key, an argument without "=", a form file's path and an output file's path in a
// folder of Hebrew letters.
TEST_F(TextRoadTest, ThePrintsTracesReachTheSessionLogInItsForm) {
    const std::string folder = Out("\u05E2\u05D1");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const struct {
        std::wstring printTemplate;
        std::string logged;  // what the log's line holds
    } rows[] = {
        {L"summary4\u05E2\u05D1", "[4recipient] is unknown [U+{05E2}U+{05D1}]"},
        {L"summary4patient(\u05E2\u05D1 \u00E4;)", "[U+{05E2}U+{05D1} \xE4]  has no ="},
        {L"summary4patient=" + W(folder) + L"/x.vps", "/U+{05E2}U+{05D1}/x.vps] -->"},
        {L"summary4patient(PDF_NOPRINT=" + W(folder) + L"/kept.pdf;)", "/U+{05E2}U+{05D1}/kept.pdf] besteht bereits"},
    };
    rechnova::test::WriteFileText(folder + "/kept.pdf", "keep");
    Build(rechnova::test::Basic(Slip::Esr));
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(manager_->SetLogSettings(1, 20000, enNo, Arg(L""), &ok), S_OK);
    for (size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(r);
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        (void)manager_->Print(Arg(rows[r].printTemplate.c_str()), 0, enNo, enYes, enNo, Arg(L""), &ts, nullptr, &status);
        const std::string log = ReadFileText(SessionLogFile());
        const size_t at = log.rfind(rows[r].logged);
        if (at == std::string::npos) {
            ADD_FAILURE() << log.substr(log.size() > 600 ? log.size() - 600 : 0);
            continue;
        }
        const size_t from = log.rfind('\n', at) + 1;
        const std::string line = log.substr(from, log.find('\n', at) - from);
        EXPECT_EQ(line.rfind("<!--", 0), 0u) << line;
        EXPECT_EQ(line.find('?'), std::string::npos) << line;
        EXPECT_EQ(line.find("\xD7"), std::string::npos) << line;
    }
}

// One conversion of wide text to UTF-8 for the file and the page: a surrogate pair and the value
// it stands for are the same character in the written file (xmllint) and on the page
// (pdftotext; an emoji is drawn from the colour font as a picture, pdfimages); a value XML cannot carry (a lone or reversed surrogate, U+FFFE, NUL, beyond
// U+10FFFF) is refused by the setter and reaches neither, nor does a replacement of it.
TEST_F(TextRoadTest, TheFileAndThePageTakeOneUtf8Conversion) {
    const std::wstring start = L"Zahnbehandlung ";
    const struct {
        const char* name;
        std::wstring text;
        const char* utf8;  // written and printed; null: refused
        bool picture = false;  // printed as a colour picture (an emoji), which pdftotext does not read
    } rows[] = {
        {"pair", start + wchar_t(0xD83D) + wchar_t(0xDE00), "Zahnbehandlung \U0001F600", true},
        {"one value past the BMP", start + wchar_t(0x1F600), "Zahnbehandlung \U0001F600", true},
        {"pair of Adlam", start + wchar_t(0xD83A) + wchar_t(0xDD00), "Zahnbehandlung \U0001E900"},
        {"lone high surrogate", start + wchar_t(0xD83D), nullptr},
        {"lone low surrogate", start + wchar_t(0xDE00), nullptr},
        {"reversed pair", start + wchar_t(0xDE00) + wchar_t(0xD83D), nullptr},
        {"U+FFFE", start + wchar_t(0xFFFE), nullptr},
        {"NUL", start + wchar_t(0) + L"x", nullptr},
        {"beyond U+10FFFF", start + wchar_t(0x110000), nullptr},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rebuild(Basic());
        LONG id = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        const HRESULT hr = request_->AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0,
                                                Arg(kGln), Arg(kGln), Arg(row.text), 10.0, 1.0, 1.0, 0.0, 0.0,
                                                enObligationYes, Arg(nullptr), Arg(nullptr), enYes, 0, &id, &ok);
        if (row.utf8) {
            ASSERT_EQ(hr, S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        } else {
            EXPECT_TRUE(hr != S_OK || ok != VARIANT_TRUE);
            EXPECT_NE(RequestAbortText(*request_).find("AddService(bstrText)"), std::string::npos)
                << RequestAbortText(*request_);
        }
        const std::string xml = WrittenXml();
        ASSERT_FALSE(xml.empty());
        const std::string pdf = Out("oneutf8" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(L"detail4patient(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        const std::string text = Text(pdf);
        const std::string written = XPathString(xml, "//*[local-name()='service'][@code='X9']/@name");
        if (row.utf8) {
            EXPECT_EQ(written, row.utf8);
            EXPECT_NE(text.find(row.picture ? "Zahnbehandlung" : row.utf8), std::string::npos) << text;
            if (row.picture) {
                EXPECT_NE(Tool("pdfimages -list " + ShellQuote(pdf)).find(" rgb "), std::string::npos);
            }
        } else {
            EXPECT_EQ(written, "");
            EXPECT_EQ(text.find("Zahnbehandlung"), std::string::npos) << text;
            EXPECT_EQ(ReadFileText(xml).find("\xEF\xBF\xBD"), std::string::npos);
            EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << text;
        }
    }
}

// A print's template is a text from outside: a value no UTF-8 form carries (a lone or reversed
// surrogate), in its key, an argument or a file's path, is refused naming the template and the
// code unit; no page and no file is made with a replacement of it.
TEST_F(TextRoadTest, APrintTemplateHoldingNoTextIsRefused) {
    Build(Basic());
    const std::string pdf = Out("lonesurrogate.pdf");
    const std::wstring high(1, wchar_t(0xD83D)), low(1, wchar_t(0xDE00));
    const struct {
        const char* name;
        std::wstring printTemplate;
        const char* code;
    } rows[] = {
        {"in an argument", L"detail4patient(DOCUMENT_MODE=Test" + high + L";PDF_NOPRINT=" + W(pdf) + L";)", "U+D83D"},
        {"in the output path", L"detail4patient(PDF_NOPRINT=" + W(pdf) + low + L";)", "U+DE00"},
        {"reversed pair", L"detail4patient(DOCUMENT_MODE=" + low + high + L";PDF_NOPRINT=" + W(pdf) + L";)", "U+DE00"},
        {"in the key", L"detail4patient" + high + L"(PDF_NOPRINT=" + W(pdf) + L";)", "U+D83D"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(Print(row.printTemplate));
        EXPECT_NE(Abort().find("Print(bstrPrintTemplate)"), std::string::npos) << Abort();
        EXPECT_NE(Abort().find(row.code), std::string::npos) << Abort();
        EXPECT_FALSE(std::filesystem::exists(pdf));
        EXPECT_FALSE(std::filesystem::exists(pdf + "\xEF\xBF\xBD"));
    }
}

// Every other call that takes a file's or folder's name refuses a lone surrogate alike, by name,
// and never takes the file its replacement character would name.
TEST_F(TextRoadTest, APathHoldingNoTextIsRefusedByEveryCallThatTakesOne) {
    const std::string logo = Out("logo.svg");
    const std::wstring high(1, wchar_t(0xD83D));
    WriteFileText(logo + "\xEF\xBF\xBD", "<svg xmlns='http://www.w3.org/2000/svg' width='20pt' height='10pt'/>");
    const std::wstring vps = W(Out("x.vps")) + high;
    // The key files and the loaded file exist under the replacement's name: taking them would sign,
    // encrypt or load another file than the one named.
    const std::string pfx = Out("key.p12"), der = Out("cert.der"), xml = Out("in.xml");
    for (const std::string& file : {pfx, der, xml}) WriteFileText(file + "\xEF\xBF\xBD", "x");
    ComPtr<IGeneralInvoiceRequest> loaded;
    ComPtr<IGeneralInvoiceResult> loadedResult;
    rechnova::test::Bstr schema;
    const struct {
        const char* field;
        std::function<HRESULT(VARIANT_BOOL*)> call;
    } rows[] = {
        {"SetLogo(bstrBMPLogoFile)", [&](VARIANT_BOOL* ok) { return manager_->SetLogo(Arg(W(logo) + high), 40, 20, ok); }},
        {"SetLogSettings(bstrArchiveDir)",
         [&](VARIANT_BOOL* ok) { return manager_->SetLogSettings(1, 1000, enYes, Arg(W(Out("archive")) + high), ok); }},
        {"PrintSetup(bstrPrintTemplate)", [&](VARIANT_BOOL* ok) { return manager_->PrintSetup(Arg(vps), Arg(L""), ok); }},
        {"PrintAdjust(bstrINIPath)",
         [&](VARIANT_BOOL* ok) { return manager_->PrintAdjust(Arg(L"summary"), Arg(W(Out("ini")) + high), ok); }},
        {"SetTransport(bstrFromPFXFile)",
         [&](VARIANT_BOOL* ok) {
             return request_->SetTransport(Arg(rechnova::test::kGln), Arg(W(pfx) + high), Arg(L"geheim"), Arg(nullptr),
                                           Arg(rechnova::test::kGln), Arg(nullptr), ok);
         }},
        {"SetTransport(bstrToBinDERFile)",
         [&](VARIANT_BOOL* ok) {
             return request_->SetTransport(Arg(rechnova::test::kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr),
                                           Arg(rechnova::test::kGln), Arg(W(der) + high), ok);
         }},
        {"LoadXML(bstrInputFile)",
         [&](VARIANT_BOOL* ok) {
             return manager_->LoadXML(Arg(W(xml) + high), schema.put(), loaded.put(), loadedResult.put(), ok);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        VARIANT_BOOL ok = VARIANT_TRUE;
        row.call(&ok);
        EXPECT_EQ(ok, VARIANT_FALSE);
        // The request's calls answer on the request, the manager's on the manager.
        const std::string said = Abort() + "\n" + rechnova::test::RequestAbortText(*request_);
        EXPECT_NE(said.find(row.field), std::string::npos) << said;
        EXPECT_NE(said.find("U+D83D"), std::string::npos) << said;
    }
}

// What the path intake must keep: names in any script, a surrogate pair (an emoji), and an empty
// archive folder (none) are taken as given; each call names the very file it was given.
TEST_F(TextRoadTest, APathInAnyScriptIsTakenAsGiven) {
    Build(Basic());
    const std::string stem = Out("Ärger_\xD7\xA2\xD7\x91\xD7\xA8_\xF0\x9F\x98\x80");  // Hebrew letters, U+1F600
    const std::string pdf = stem + ".pdf", logo = stem + ".svg", pfx = stem + ".p12", xml = stem + ".xml";
    WriteFileText(logo, "<svg xmlns='http://www.w3.org/2000/svg' width='20pt' height='10pt'/>");
    WriteFileText(pfx, "x");
    std::filesystem::copy_file(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", xml);
    ComPtr<IGeneralInvoiceRequest> loaded;
    ComPtr<IGeneralInvoiceResult> loadedResult;
    rechnova::test::Bstr schema;
    const struct {
        const char* name;
        std::function<bool()> call;
    } rows[] = {
        {"Print's output file", [&] { return Print(L"detail4patient(PDF_NOPRINT=" + W(pdf) + L";)") && std::filesystem::exists(pdf); }},
        {"SetLogo", [&] { VARIANT_BOOL ok = VARIANT_FALSE; manager_->SetLogo(Arg(W(logo)), 40, 20, &ok); return ok == VARIANT_TRUE; }},
        {"SetLogSettings without archive folder",
         [&] { VARIANT_BOOL ok = VARIANT_FALSE; manager_->SetLogSettings(1, 1000, enNo, Arg(L""), &ok); return ok == VARIANT_TRUE; }},
        {"SetTransport's key file",
         [&] {
             VARIANT_BOOL ok = VARIANT_FALSE;
             request_->SetTransport(Arg(rechnova::test::kGln), Arg(W(pfx)), Arg(L"geheim"), Arg(nullptr),
                                    Arg(rechnova::test::kGln), Arg(nullptr), &ok);
             return ok == VARIANT_TRUE;
         }},
        {"LoadXML",
         [&] {
             VARIANT_BOOL ok = VARIANT_FALSE;
             manager_->LoadXML(Arg(W(xml)), schema.put(), loaded.put(), loadedResult.put(), &ok);
             return ok == VARIANT_TRUE;
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.call()) << Abort() << "\n" << rechnova::test::RequestAbortText(*request_);
    }
}

// Cuts keep the most: a payer's name line shortens the given names before the family name; a
// creditor company's name and department that fit the symbol's 70 characters are carried
// whole, whatever the file's 35 + 35 fields hold. Judged by zxing and xmllint.
TEST_F(TextRoadTest, NameCutsKeepTheMost) {
    Build(Basic(Slip::EsrQR));
    ComPtr<IAddress> debitor =
        Person(*request_, L"Vonderweid-Br\u00FChlmann-Oberholzer-Ritz", L"Anna-Maria Katharina Josefine Antonia");
    ASSERT_TRUE(debitor);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(request_->SetDebitor(Arg(kGln), debitor.get(), &ok), S_OK);
    ComPtr<IAddress> creditor = Company(*request_, L"Allgemeine Innere Medizin und Chirurgie AG Zh");
    ASSERT_TRUE(creditor);
    ASSERT_EQ(creditor->SetPostal(Arg(L"Ringstrasse 1"), Arg(nullptr), Arg(L"8001"), Arg(L"Z\u00FCrich"), Arg(nullptr),
                                  Arg(L"CH"), &ok),
              S_OK);
    ASSERT_EQ(request_->SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 1"), nullptr,
                                 creditor.get(), 30, &ok),
              S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
    const std::string pdf = Out("cuts.pdf");
    ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
    const auto fields = rechnova::print::test::PayloadFields(pdf);
    EXPECT_EQ(fields[5], "Allgemeine Innere Medizin und Chirurgie AG Zh");
    EXPECT_EQ(fields[21], "Anna-Maria Katharina Josefine Vonderweid-Br\u00FChlmann-Oberholzer-Ritz");
    const std::string xml = WrittenXml();
    ASSERT_FALSE(xml.empty());
    EXPECT_EQ(XPathString(xml, "string(//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='companyname'])"),
              "Allgemeine Innere Medizin und");
}

// Letters the QR-bill cannot carry: a loaded file whose debitor's name is Greek does not print
// a QR-bill of full stops; Print refuses (310) naming the party and the first such letter.
TEST_F(TextRoadTest, PrintRefusesLettersTheQrBillCannotCarry) {
    // Every text the symbol carries of a loaded file is judged once, the message as the parties'
    // names, street and city: a character outside the QR-bill's set refuses the print, naming
    // its field and code point, and is never carried as "." or a blank.
    const struct {
        const char* given;  // in the written file
        const char* loaded;
        const char* field;
        const char* code;
    } rows[] = {
        {"Papadopoulos", "\u03A0\u03B1\u03C0\u03B1\u03B4\u03CC\u03C0\u03BF\u03C5\u03BB\u03BF\u03C2",
         "Debitor (familyname)", "U+03A0"},
        {"Papadopoulos", "Papa\uE000dopoulos", "Debitor (familyname)", "U+E000"},
        {"Papadopoulos", "Papa\u2028dopoulos", "Debitor (familyname)", "U+2028"},
        {"Debitorweg", "Debitor\u202Eweg", "Debitor (street)", "U+202E"},
        {"Debitorweg", "Debitor\u0086weg", "Debitor (street)", "U+0086"},
        {"Debitorstadt", "Debitor\x7Fstadt", "Debitor (city)", "U+007F"},
        {"Rechnung 1", "Rechnung \u0395\u03BB\u03BB\u03AC\u03B4\u03B1 \u0661\u0662\u0663",
         "esrQR/@customer_note", "U+0395"},
    };
    Build(Basic(Slip::EsrQR));
    ComPtr<IAddress> debitor = Person(*request_, L"Papadopoulos", L"Anna", false, L"Debitorweg 7", L"Debitorstadt");
    ASSERT_TRUE(debitor);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(request_->SetDebitor(Arg(kGln), debitor.get(), &ok), S_OK);
    const std::string xml = WrittenXml();
    ASSERT_FALSE(xml.empty());
    const std::string written = ReadFileText(xml);
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.loaded);
        ASSERT_NE(written.find(row.given), std::string::npos) << row.given;
        const std::string name = "loaded" + std::to_string(++n);
        ASSERT_TRUE(Load(ReplaceAll(written, row.given, row.loaded), name + ".xml")) << Abort();
        const std::string pdf = Out(name + ".pdf");
        EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"));
        EXPECT_NE(Abort().find(std::string(row.field) + ": Das Zeichen " + row.code), std::string::npos) << Abort();
        EXPECT_FALSE(std::filesystem::exists(pdf));
        // Without the payment part the invoice prints.
        ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)", nullptr, enExcludeESRInPrint)) << Abort();
    }
    // The same of texts given by the setters: the message of either QR-bill and the red slip's remarks.
    const struct {
        bool red;
        const wchar_t* note;
        const wchar_t* remarks;
        const char* fault;
    } given[] = {
        {false, L"Rechnung \u0395\u03BB\u03BB\u03AC\u03B4\u03B1", nullptr, "SetEsrQR(bstrCustomerNote): Das Zeichen U+0395"},
        {true, L"Rechnung \u0661\u0662", L"Fall 17", "SetEsrRedQR(bstrCustomerNote): Das Zeichen U+0661"},
        {true, L"Rechnung 17", L"Fall \u2028 17", "SetEsrRedQR(bstrRemarks): Das Zeichen U+2028"},
    };
    for (const auto& row : given) {
        SCOPED_TRACE(row.fault);
        Build(Basic(Slip::EsrQR));
        // The setter refuses such a text itself (130, naming its argument), or it is taken and the
        // print refuses it: never a payment part carrying a substitute.
        VARIANT_BOOL set = VARIANT_FALSE;
        const HRESULT hr =
            row.red ? request_->SetEsrRedQR(Arg(L"CH5800791123000889012"), Arg(row.remarks), Arg(row.note), nullptr,
                                            nullptr, 30, &set)
                    : request_->SetEsrQR(enEsrQR, Arg(rechnova::test::kQrIban), Arg(kReference27), Arg(row.note),
                                         nullptr, nullptr, 30, &set);
        if (hr != S_OK) {
            EXPECT_EQ(hr, 643);
            const std::string fault(row.fault);
            EXPECT_NE(RequestAbortText(*request_).find(fault.substr(0, fault.find(':'))), std::string::npos)
                << RequestAbortText(*request_);
            continue;
        }
        const std::string pdf = Out("given" + std::to_string(&row - given) + ".pdf");
        EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"));
        EXPECT_NE(Abort().find(row.fault), std::string::npos) << Abort();
        EXPECT_FALSE(std::filesystem::exists(pdf));
    }
}

}  // namespace

// A client's text is inserted into the service table whole: the "|" and ";" that the table's
// cells take as their separators are the template's own, never taken out of a service text or a
// remark; a remark that is nothing but such characters is a value and printed. Judged by
// pdftotext on each detail copy.
TEST_F(TextRoadTest, ServiceTextsKeepTheTablesSeparatorCharacters) {
    const struct {
        const wchar_t* text;
        const wchar_t* remark;
    } cases[] = {
        {L"Konsultation; erste 5 Min. Dosis 1|2 Tabl.", L"Bem; a|b"},
        {L"Dosis 1|2", L"|;"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(U(c.text));
        Rebuild(Basic());
        LONG id = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"X9"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                       Arg(kGln), Arg(c.text), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(c.remark),
                                       Arg(nullptr), enYes, 0, &id, &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        for (const wchar_t* copy : {L"detail4patient", L"detail4debitor", L"detail4hc"}) {
            SCOPED_TRACE(U(copy));
            const std::string pdf = Out("sep" + std::to_string(++n) + ".pdf");
            ASSERT_TRUE(Print(std::wstring(copy) + L"(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
            const std::string text = Text(pdf);
            EXPECT_NE(text.find(U(c.text)), std::string::npos) << text;
            EXPECT_NE(text.find(U(c.remark)), std::string::npos) << text;
        }
    }
}

// Client texts joined into one line keep their places whatever their direction: a list of
// diagnoses with a Hebrew one between two German ones ("2 Tage Fieber" keeps its number); a
// loaded biller whose Hebrew street stands before its postcode in the address line; a loaded
// orange slip whose bank has a Hebrew name with a number before its (Latin) department and a
// Hebrew town after its postcode, and whose creditor, a Hebrew company name with a number, has a
// department (the 4.40 slip's one name line); the same creditor on a red slip; a hospital stay's
// grouper and statistics records with Hebrew names ("1=" stays before "בית 3"). Judged by the
// words' boxes (pdftotext -bbox) along each line, within one box of the form: each group of words
// lies left of the next.
TEST_F(TextRoadTest, JoinedTextsKeepTheirPlacesWhateverTheirDirection) {
    const std::string hebrew = "\xD7";  // the lead byte of every Hebrew letter in UTF-8
    using Line = std::vector<std::string>;  // the groups along a line, "@" standing for the Hebrew words
    enum class Source { Diagnoses, LoadedBiller, LoadedSlip, Records };
    const struct {
        const char* name;
        Source source;
        Slip slip;
        LONG attributes;  // 1: without the payment slip; 1048576: the 4.40 forms
        std::vector<Line> lines;
        const wchar_t* printTemplate = L"summary4debitor";
    } rows[] = {
        {"grouper and statistics records", Source::Records, Slip::Esr, 1, {{"1=3", "@"}, {"7=4", "@"}}, L"detail4hc"},
        {"diagnoses", Source::Diagnoses, Slip::Esr, 1, {{"Kreuzschmerz", "@", "2", "Tage", "Fieber"}}},
        {"loaded biller's street", Source::LoadedBiller, Slip::Esr, 1, {{"@", "8001", "Z\xC3\xBCrich"}}},
        {"orange slip's bank", Source::LoadedSlip, Slip::Esr, 0, {{"12", "@", "Bankfiliale"}, {"8001", "@"}}},
        {"4.40 orange slip's bank and creditor", Source::LoadedSlip, Slip::Esr, 1048576,
         {{"12", "@", "Bankfiliale"}, {"8001", "@"}, {"24", "@", "Notfall"}}},
        {"4.40 red slip's creditor", Source::LoadedSlip, Slip::EsrRed, 1048576, {{"24", "@", "Notfall"}}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rebuild(Basic(row.slip));
        if (row.source == Source::LoadedSlip) {
            // A bank (orange slip) and a creditor with Latin names the file then gives in Hebrew.
            VARIANT_BOOL ok = VARIANT_FALSE;
            ComPtr<IAddress> bank = Company(*request_, L"Bankname");
            ASSERT_TRUE(bank);
            ASSERT_EQ(bank->SetCompany(Arg(L"Bankname"), Arg(L"Bankfiliale"), Arg(nullptr), &ok), S_OK);
            ASSERT_EQ(bank->SetPostal(Arg(L"Postfach"), Arg(nullptr), Arg(L"8001"), Arg(L"Bankort"), Arg(nullptr),
                                      Arg(L"CH"), &ok),
                      S_OK);
            ComPtr<IAddress> creditor = Company(*request_, L"Kreditorname");
            ASSERT_TRUE(creditor);
            ASSERT_EQ(creditor->SetCompany(Arg(L"Kreditorname"), Arg(L"Notfall"), Arg(nullptr), &ok), S_OK);
            const HRESULT hr = row.slip == Slip::Esr
                                   ? request_->SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27),
                                                      Arg(L"01-162-8"), bank.get(), creditor.get(), 30, &ok)
                                   : request_->SetEsrRed(Arg(L"010123456"), Arg(nullptr), Arg(L"123"),
                                                         Arg(L"Bemerkung"), nullptr, creditor.get(), 30, &ok);
            ASSERT_EQ(hr, S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        }
        if (row.source == Source::Records) {
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(request_->SetTreatment(Arg(L"APID-7"), Arg(L"ACID-9"), kTreatmentBegin, kTreatmentBegin + 2,
                                             enZH, enStationary, enDisease, 0.0, &ok),
                      S_OK);
            ASSERT_EQ(request_->SetXtraHospital(enStationary, kTreatmentBegin + 0.5, 2, enEmergency, enCantonal,
                                                enSemiPrivate, Arg(L"M100"), enYes, &ok),
                      S_OK);
            ASSERT_EQ(request_->AddGrouperRecord(enGrouperAdmissionType, 1, Arg(L"\u05D1\u05D9\u05EA 3"), &ok), S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
            ASSERT_EQ(request_->AddBfSRecord(enBfSResidenceBeforeAdmission, 7, Arg(L"\u05D1\u05D9\u05EA 4"), &ok), S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
            // The stay's other records in Latin, so that its forms may print.
            ASSERT_EQ(request_->AddGrouperRecord(enGrouperDischargeType, 2, Arg(L"Entlassung"), &ok), S_OK);
            ASSERT_EQ(request_->AddGrouperRecord(enGrouperProviderType, 5, Arg(L"Spital"), &ok), S_OK);
            ASSERT_EQ(request_->AddBfSRecord(enBfSAdmissionType, 2, Arg(L"Notfall"), &ok), S_OK);
            ASSERT_EQ(request_->AddBfSRecord(enBfSDecisionForDischarge, 1, Arg(L"Eigene Initiative"), &ok), S_OK);
            ASSERT_EQ(request_->AddBfSRecord(enBfSResidenceAfterDischarge, 1, Arg(L"Zuhause"), &ok), S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        } else if (row.source == Source::Diagnoses) {
            for (const wchar_t* text : {L"Kreuzschmerz", L"\u05DB\u05D0\u05D1 \u05D2\u05D1", L"2 Tage Fieber"}) {
                VARIANT_BOOL ok = VARIANT_FALSE;
                ASSERT_EQ(request_->AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), Arg(text), &ok), S_OK);
                ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
            }
        } else {
            const std::string xml = WrittenXml();
            ASSERT_FALSE(xml.empty());
            std::string file = ReadFileText(xml);
            if (row.source == Source::LoadedBiller) {
                // The biller's street only: "רחוב הרצל".
                const size_t biller = file.find(":biller ");
                ASSERT_NE(biller, std::string::npos);
                const size_t end = file.find(":biller>", biller);
                const std::string part = file.substr(biller, end - biller);
                file.replace(biller, part.size(),
                             ReplaceAll(part, "Bahnhofstrasse 1",
                                        "\xD7\xA8\xD7\x97\xD7\x95\xD7\x91 \xD7\x94\xD7\xA8\xD7\xA6\xD7\x9C"));
            } else {
                // The bank "בנק הפועלים 12" in "תל אביב", the creditor "מרפאה 24".
                for (const auto& [latin, given] : {std::pair<std::string, std::string>{
                                                       "Bankname", "\xD7\x91\xD7\xA0\xD7\xA7 \xD7\x94\xD7\xA4\xD7\x95"
                                                                   "\xD7\xA2\xD7\x9C\xD7\x99\xD7\x9D 12"},
                                                   {"Bankort", "\xD7\xAA\xD7\x9C \xD7\x90\xD7\x91\xD7\x99\xD7\x91"},
                                                   {"Kreditorname", "\xD7\x9E\xD7\xA8\xD7\xA4\xD7\x90\xD7\x94 24"}}) {
                    if (row.slip == Slip::Esr || latin == "Kreditorname") {
                        ASSERT_NE(file.find(">" + latin + "<"), std::string::npos) << latin;
                    }
                    file = ReplaceAll(file, ">" + latin + "<", ">" + given + "<");
                }
            }
            ASSERT_TRUE(Load(file, "bidi" + std::to_string(n) + ".xml")) << Abort();
        }
        const std::string pdf = Out("bidi" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(row.printTemplate + (L"(PDF_NOPRINT=" + W(pdf) + L";)"), nullptr, row.attributes)) << Abort();
        const std::string boxes = Tool("pdftotext -f 1 -l 1 -bbox " + ShellQuote(pdf) + " -");
        const std::regex wordBox("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" "
                                 "yMax=\"[0-9.]+\">([^<]*)</word>");
        struct Placed {
            double x, y, right;
            std::string word;
        };
        std::vector<Placed> words;
        for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), wordBox); it != std::sregex_iterator(); ++it)
            words.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), (*it)[4]});
        std::sort(words.begin(), words.end(), [](const Placed& a, const Placed& b) { return a.x < b.x; });
        auto matches = [&](const Placed& w, const std::string& group) {
            return group == "@" ? w.word.find(hebrew) != std::string::npos
                                : w.word.find(group) != std::string::npos && w.word.find(hebrew) == std::string::npos;
        };
        for (const Line& line : row.lines) {
            SCOPED_TRACE(line.back());
            // Every place the line's last group is drawn (a slip prints its bank twice, side by
            // side): the words of its box (on its line, no wider gap than a few blanks between
            // them) hold the groups in their order.
            int found = 0;
            std::set<std::pair<double, double>> judged;  // each box once: its first word's place
            for (const Placed& anchor : words) {
                if (!matches(anchor, line.back())) continue;
                std::vector<Placed> box;
                for (const Placed& w : words)
                    if (std::abs(w.y - anchor.y) <= 2) box.push_back(w);
                size_t first = 0, last = 0;
                for (size_t i = 0; i < box.size(); ++i)
                    if (box[i].x == anchor.x && box[i].word == anchor.word) first = last = i;
                while (first > 0 && box[first].x - box[first - 1].right < 12) --first;
                while (last + 1 < box.size() && box[last + 1].x - box[last].right < 12) ++last;
                if (!judged.insert({box[first].x, box[first].y}).second) continue;
                std::vector<std::pair<double, double>> spans;  // each group's leftmost and rightmost edge
                for (const std::string& group : line) {
                    std::pair<double, double> span{1e9, -1};
                    for (size_t i = first; i <= last; ++i)
                        if (matches(box[i], group))
                            span = {std::min(span.first, box[i].x), std::max(span.second, box[i].right)};
                    spans.push_back(span);
                }
                if (spans.front().second < 0) continue;
                ++found;
                for (size_t i = 0; i + 1 < spans.size(); ++i) {
                    ASSERT_GE(spans[i + 1].second, 0) << line[i + 1] << "\n" << boxes;
                    EXPECT_LT(spans[i].second, spans[i + 1].first + 0.5)
                        << line[i] << " before " << line[i + 1] << "\n" << Text(pdf);
                }
            }
            EXPECT_GT(found, 0) << Text(pdf);
        }
    }
}

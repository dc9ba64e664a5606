// What Print checks before it makes a page, and how it writes its files: QR-bills that could
// not be paid, requests without an invoice, form paths that are no ".vps", output names
// (letter case, EMF names without extension, a target that appears during the print) and the
// mode of the files written.
#include "coretest.h"

#include "objects/coresettings.h"
#include "print/printprofile.h"
#include "print/tests/printtest.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/servicetable.h>

#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace rechnova::test;

const std::string kQrSample = RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml";
// The sample's account and QR reference: an ordinary IBAN with a valid QR reference.
const std::string kSampleIban = "CH5800791123000889012";
const std::string kSampleReference = "154530000000000000010000018";
const std::string kQrIban = "CH4431999123000889012";

class PrintEntryTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        ASSERT_TRUE(RegisterRenderer());
        NewManager();
    }
    void NewManager() {
        manager_ = CreateManager();
        ASSERT_TRUE(manager_);
        request_ = GetRequest(manager_.get());
        ASSERT_TRUE(request_);
    }
    void Build(const InvoiceCase& c) { ASSERT_EQ(BuildInvoice(*request_, c), ""); }
    // The status of Print with the template; *hr receives its HRESULT.
    bool Print(const std::wstring& printTemplate, HRESULT* hr = nullptr, LONG attributes = 0) {
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        const HRESULT answer =
            manager_->Print(Arg(printTemplate), attributes, enNo, enYes, enNo, Arg(L""), &ts, result.put(), &status);
        if (hr) *hr = answer;
        return status == VARIANT_TRUE;
    }
    // LoadXML of a file; true when it was loaded.
    bool Load(const std::string& file) {
        rechnova::test::Bstr schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        EXPECT_TRUE(SUCCEEDED(
            manager_->LoadXML(Arg(W(file)), schema.put(), request.put(), result.put(), &loaded)) || !loaded);
        return loaded == VARIANT_TRUE;
    }
    // The QR sample with each (from, to) replaced once, written into the test's folder.
    std::string Sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& edits) {
        std::string xml = ReadFileText(kQrSample);
        for (const auto& [from, to] : edits) {
            const size_t at = xml.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) xml.replace(at, from.size(), to);
        }
        const std::string file = Out(name);
        WriteFileText(file, xml);
        return file;
    }
    // The edits with the sample's country codes "NDF" (no country of ISO 3166-1, which a QR-bill
    // cannot carry) made Swiss.
    static std::vector<std::pair<std::string, std::string>> Swiss(std::vector<std::pair<std::string, std::string>> edits) {
        for (int i = 0; i < 7; ++i) edits.emplace_back("countrycode=\"NDF\"", "countrycode=\"CH\"");
        return edits;
    }
    std::string Abort() { return U(AbortText(manager_.get())); }
    std::string Out(const std::string& name) const { return Root() + "/" + name; }
    static int Pages(const std::string& pdf) {
        const std::string info = Shell("pdfinfo " + ShellQuote(pdf)).output;
        const size_t at = info.find("Pages:");
        return at == std::string::npos ? 0 : std::stoi(info.substr(at + 6));
    }
    static std::string Text(const std::string& pdf) { return Shell("pdftotext -layout " + ShellQuote(pdf) + " -").output; }
    // The files of the test's folder whose names end in `suffix`.
    std::string Files(const std::string& suffix) const {
        return Shell("cd " + ShellQuote(Root()) + " && ls -1 | grep -e " + ShellQuote(suffix + "$") + " || true").output;
    }

    ComPtr<IRechnova> manager_;
    ComPtr<IGeneralInvoiceRequest> request_;
};

// ------------------------------------------------------------------ payable QR-bills

// Each state makes Print fail with the QR-bill's own error before any page is made: no PDF,
// no page file, status false, and the reason in the abort text. So does an orange slip whose
// amount does not fit its coding line (error 106). The detail forms of a tiers garant
// invoice carry no slip: they print.
TEST_F(PrintEntryTest, AnUnpayableQrBillIsNeverPrinted) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;  // a piece of the abort text after the QR-bill's own head
        LONG error = 310;
    };
    auto load = [this](const char* file, std::vector<std::pair<std::string, std::string>> edits) {
        return [this, file, edits] { ASSERT_TRUE(Load(Sample(file, edits))) << Abort(); };
    };
    auto amount = [this](double unit, Slip slip = Slip::EsrQR) {
        return [this, unit, slip] {
            InvoiceCase c = rechnova::test::Basic(slip);
            Build(c);
            LONG id = -1;
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 1.0, 1, rechnova::test::kTreatmentBegin,
                                           0.0, Arg(rechnova::test::kGln), Arg(rechnova::test::kGln), Arg(L"Gross"),
                                           unit, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(nullptr), Arg(nullptr), enNo,
                                           0, &id, &ok),
                      S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE) << rechnova::test::RequestAbortText(*request_);
        };
    };
    const std::string qrIbanAttribute = "iban=\"" + kQrIban + "\"";
    // The sample's creditor up to and including its town, and the same with a blank town.
    const std::string sample = ReadFileText(kQrSample);
    const size_t creditor = sample.find("<invoice:creditor>");
    const std::string creditorTown = sample.substr(creditor, sample.find("Unbekannt", creditor) + 9 - creditor);
    const std::string creditorNoTown = creditorTown.substr(0, creditorTown.size() - 9) + " ";
    const Case cases[] = {
        // The loaded file as it is: a QR reference to an ordinary IBAN.
        {"QRR with an ordinary IBAN (loaded)", load("qrr_iban.xml", {}), "ist keine QR-IBAN"},
        {"QRR with a wrong check digit (loaded)",
         load("qrr_check.xml", {{"iban=\"" + kSampleIban + "\"", qrIbanAttribute},
                                {kSampleReference, "154530000000000000010000017"}}),
         "Referenznummer '154530000000000000010000017'"},
        {"IBAN with wrong check digits (loaded)",
         load("iban_check.xml", {{"iban=\"" + kSampleIban + "\"", "iban=\"CH4431999123000889013\""}}),
         "Die IBAN 'CH4431999123000889013'"},
        {"SCOR with a QR-IBAN (loaded)",
         load("scor_qriban.xml", {{"iban=\"" + kSampleIban + "\"", "type=\"redPayinSlipQR\" " + qrIbanAttribute},
                                  {kSampleReference, "RF18539007547034"}}),
         "ist eine QR-IBAN"},
        {"SCOR with wrong check digits (loaded)",
         load("scor_check.xml", {{"iban=\"" + kSampleIban + "\"", "type=\"redPayinSlipQR\" iban=\"" + kSampleIban + "\""},
                                 {kSampleReference, "RF17539007547034"}}),
         "Referenznummer 'RF17539007547034'"},
        {"no reference with a QR-IBAN (loaded)",
         load("non_qriban.xml",
              {{"iban=\"" + kSampleIban + "\" reference_number=\"" + kSampleReference + "\"",
                "type=\"redPayinSlipQR\" " + qrIbanAttribute}}),
         "ist eine QR-IBAN"},
        {"a creditor without town (loaded)",
         load("creditor.xml", {{"iban=\"" + kSampleIban + "\"", qrIbanAttribute},
                               {creditorTown, creditorNoTown}}),
         "Der Zahlungsempfänger hat keinen Namen oder keinen Ort."},
        {"an amount of 1 000 000 000.00", amount(1e9 - 136.1), "Der Betrag 1000000000.00"},
        // The orange slip's coding line holds francs up to 9 999 999.
        {"an orange slip of 10 000 000.00", amount(1e7 - 136.1, Slip::Esr), "ESR Kodierzeile konnte nicht", 106},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        c.make();
        const std::string pdf = Out("unpayable" + std::to_string(++n) + ".pdf");
        HRESULT hr = S_OK;
        EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)", &hr));
        EXPECT_EQ(hr, c.error + 513);
        const std::string abort = Abort();
        if (c.error == 310) {
            EXPECT_NE(abort.find("Der QR-Einzahlungsschein kann so nicht bezahlt werden: "), std::string::npos) << abort;
        }
        EXPECT_NE(abort.find(c.reason), std::string::npos) << abort;
        EXPECT_FALSE(rechnova::sys::FileExists(pdf));
        for (const wchar_t* detail : {L"detail4patient", L"detail4hc"}) {
            const std::string page = Out("detail" + std::to_string(n) + ".pdf");
            // The insurer's copy prints the orange slip's coding line: refused as the summary is.
            if (c.error == 106 && std::wstring(detail) == L"detail4hc") {
                EXPECT_FALSE(Print(detail + (L"(PDF_NOPRINT=" + W(page) + L";)"), &hr)) << U(detail);
                EXPECT_EQ(hr, c.error + 513);
                EXPECT_FALSE(rechnova::sys::FileExists(page));
                continue;
            }
            EXPECT_TRUE(Print(detail + (L"(PDF_NOPRINT=" + W(page) + L";)"))) << U(detail) << " " << Abort();
            EXPECT_GE(Pages(page), 1) << U(detail);
            ::unlink(page.c_str());
        }
    }
    EXPECT_EQ(Files(".pdf"), "");
    EXPECT_EQ(Shell("find " + ShellQuote(Root()) + " -name '*.page' -o -name '*.bmp' | wc -l").output, "0\n");
}

// The edges that still pay: the highest amount, a creditor reference to an ordinary IBAN, no
// reference at all, and the loaded file once its account is a QR-IBAN.
TEST_F(PrintEntryTest, PayableQrBillsPrint) {
    Build(rechnova::test::Basic(Slip::EsrQR));
    LONG id = -1;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 1.0, 1, rechnova::test::kTreatmentBegin, 0.0,
                                   Arg(rechnova::test::kGln), Arg(rechnova::test::kGln), Arg(L"Gross"),
                                   999999999.99 - 136.1, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(nullptr),
                                   Arg(nullptr), enNo, 0, &id, &ok),
              S_OK);
    const std::string highest = Out("highest.pdf");
    ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(highest) + L";)")) << Abort();
    EXPECT_TRUE(std::regex_search(Text(highest), std::regex("CHF +999 999 999.95"))) << Text(highest);

    NewManager();
    ASSERT_TRUE(Load(Sample("scor.xml", Swiss({{"iban=\"" + kSampleIban + "\"", "type=\"redPayinSlipQR\" iban=\"" + kSampleIban + "\""},
                                               {kSampleReference, "RF18539007547034"}}))))
        << Abort();
    ASSERT_TRUE(Print(L"summary4patient(PDF_NOPRINT=" + W(Out("scor.pdf")) + L";)")) << Abort();

    NewManager();
    ASSERT_TRUE(Load(Sample("non.xml", Swiss({{" reference_number=\"" + kSampleReference + "\"", " type=\"redPayinSlipQR\""}}))))
        << Abort();
    ASSERT_TRUE(Print(L"summary4patient(PDF_NOPRINT=" + W(Out("non.pdf")) + L";)")) << Abort();

    // As it is, its country codes "NDF" are no countries: refused, not cut to "ND".
    NewManager();
    ASSERT_TRUE(Load(Sample("ndf.xml", {{"iban=\"" + kSampleIban + "\"", "iban=\"" + kQrIban + "\""}}))) << Abort();
    EXPECT_FALSE(Print(L"summary4patient(PDF_NOPRINT=" + W(Out("ndf.pdf")) + L";)"));
    EXPECT_NE(Abort().find("'NDF' ist kein L\u00E4ndercode"), std::string::npos) << Abort();
    NewManager();
    ASSERT_TRUE(Load(Sample("qrr.xml", Swiss({{"iban=\"" + kSampleIban + "\"", "iban=\"" + kQrIban + "\""}})))) << Abort();
    const std::string loaded = Out("qrr.pdf");
    ASSERT_TRUE(Print(L"summary4patient(PDF_NOPRINT=" + W(loaded) + L";)")) << Abort();
    EXPECT_NE(Text(loaded).find("Spitzkiel"), std::string::npos);

    // The loaded sample with a QR-IBAN and a prepayment that leaves -0.01 to 0.04 due: the balance
    // is rounded to five cents again, and only what is then above 0.00 is payable (0.04 as
    // 0.05); 0.00 and a credit print the part voided, without symbol and payment period.
    const struct {
        const char *prepaid, *due;
        const char* printed;  // null: nothing payable
    } dues[] = {{"5233.00", "-0.01", nullptr}, {"5232.99", "0.0", nullptr}, {"5232.98", "0.01", nullptr},
                {"5232.95", "0.04", "0.05"}};
    for (const auto& d : dues) {
        SCOPED_TRACE(d.due);
        NewManager();
        ASSERT_TRUE(Load(Sample(std::string("due") + d.due + ".xml",
                                Swiss({{"iban=\"" + kSampleIban + "\"", "iban=\"" + kQrIban + "\""},
                                       {"amount_prepaid=\"0.0\" amount_due=\"5232.99\"",
                                        std::string("amount_prepaid=\"") + d.prepaid + "\" amount_due=\"" + d.due + "\""}}))))
            << Abort();
        const std::string pdf = Out(std::string("due") + d.due + ".pdf");
        ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        const std::string text = Text(pdf);
        EXPECT_EQ(text.find("XXXXX.XX") == std::string::npos, d.printed != nullptr) << text;
        if (d.printed) {
            EXPECT_TRUE(std::regex_search(text, std::regex(std::string("CHF +") + d.printed))) << text;
        } else {
            EXPECT_EQ(text.find("Zahlbar innert"), std::string::npos) << text;
        }
    }

    // The red slip's coding lines carry no amount: its boxes are all a post office has. Eight
    // boxes of francs: 99 999 999.95 prints every digit in them; a ninth digit refuses the print
    // before any page, as the orange slip's amount that does not fit is refused (106).
    const struct {
        double total;
        const char* cells;  // the francs and rappen boxes as printed; null: refused
    } reds[] = {{99999999.95, "9 9 9 9 9 9 9 9"}, {100000000.00, nullptr}, {9876543247.05, nullptr}};
    for (const auto& red : reds) {
        SCOPED_TRACE(red.total);
        NewManager();
        Build(rechnova::test::Basic(Slip::EsrRed));
        ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 1.0, 1, rechnova::test::kTreatmentBegin,
                                       0.0, Arg(rechnova::test::kGln), Arg(rechnova::test::kGln), Arg(L"Gross"),
                                       red.total - 136.1, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(nullptr),
                                       Arg(nullptr), enNo, 0, &id, &ok),
                  S_OK);
        const std::string pdf = Out("red" + std::to_string(int64_t(red.total)) + ".pdf");
        HRESULT hr = S_OK;
        if (red.cells) {
            ASSERT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
            const std::string text = Text(pdf);
            EXPECT_NE(text.find(red.cells), std::string::npos) << text;
            EXPECT_EQ(text.find("\u2026"), std::string::npos) << text;
            EXPECT_NE(text.find("9 5"), std::string::npos) << text;
        } else {
            EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)", &hr));
            EXPECT_EQ(hr, 106 + 513);
            EXPECT_NE(Abort().find("ESR Kodierzeile konnte nicht"), std::string::npos) << Abort();
            EXPECT_FALSE(rechnova::sys::FileExists(pdf));
        }
    }
}

// An orange or red slip whose setter refused its call, by whatever check (the account, the
// reference, an incomplete address), is no slip: every print made with the slip and the file fail
// before any page is made with the slip's own error (313), naming the setter and its reason in
// the module's language, ending with the setter that corrects it; without the slip (generation
// attribute 1) the invoice prints. An address the setters took (the biller's, which an orange slip
// without creditor pays to) that its own setter refused is that setter's error 109. A slip that
// was set right prints.
TEST_F(PrintEntryTest, ARefusedOrangeOrRedSlipIsNeverPrinted) {
    struct Lang {
        LanguageType language;
        const char* head;        // of error 313
        const char* notWritten;  // the end of GetXML's refusal
    };
    const Lang languages[] = {
        {enGerman, "Der Einzahlungsschein kann so nicht bezahlt werden: ",
         " - die XML-Datei wurde nicht geschrieben! Mit SETTER korrigieren."},
        {enFrench, "Le bulletin de versement ne peut pas être payé ainsi: ",
         " - le fichier XML n'a pas été écrit! Corriger avec SETTER."},
        {enItalian, "La polizza di versamento non può essere pagata così: ",
         " - il file XML non è stato scritto! Correggere con SETTER."}};
    // An address without its city.
    auto noCity = [](IGeneralInvoiceRequest& r, const wchar_t* name) {
        return Person(r, name, L"Eva", false, L"Hauptgasse 3", L"");
    };
    const std::wstring participant = L"010001628";
    struct Case {
        const char* name;
        Slip slip;
        std::function<HRESULT(IGeneralInvoiceRequest&, VARIANT_BOOL*)> set;
        HRESULT refusal;  // of the print
    };
    // Every slip setter's refusal is the slip's own.
    const HRESULT kUnpayable = 313 + 513, kIncomplete = 109 + 513;
    const Case cases[] = {
        {"participant 999", Slip::Esr,
         [](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsr(en9to16or27, Arg(L"999"), Arg(rechnova::test::kReference27), Arg(L"01-162-8"), nullptr,
                             nullptr, 30, ok);
         },
         kUnpayable},
        {"reference with a wrong check digit", Slip::Esr,
         [](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(L"210000000003139471430009018"), Arg(L"01-162-8"),
                             nullptr, nullptr, 30, ok);
         },
         kUnpayable},
        {"red slip with post account xx", Slip::EsrRed,
         [](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsrRed(Arg(L"xx"), Arg(nullptr), Arg(L"123"), Arg(L"Bemerkung"), nullptr, nullptr, 30, ok);
         },
         kUnpayable},
        {"orange slip to a creditor without city", Slip::Esr,
         [&](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsr(en9to16or27, Arg(participant), Arg(rechnova::test::kReference27), Arg(L"01-162-8"),
                             nullptr, noCity(r, L"Kreditorin").get(), 30, ok);
         },
         kUnpayable},
        {"orange slip through a bank without city", Slip::Esr,
         [&](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsr(en9to16or27, Arg(participant), Arg(rechnova::test::kReference27), Arg(L"01-162-8"),
                             noCity(r, L"Bankhaus").get(), nullptr, 30, ok);
         },
         kUnpayable},
        {"red slip to a bank without city", Slip::EsrRed,
         [&](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsrRed(Arg(L"010123456"), Arg(L"CH5800791123000889012"), Arg(L"123"), Arg(L"Bemerkung"),
                                noCity(r, L"Bankhaus").get(), nullptr, 30, ok);
         },
         kUnpayable},
        {"red slip to a creditor without city", Slip::EsrRed,
         [&](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             return r.SetEsrRed(Arg(L"010123456"), Arg(nullptr), Arg(L"123"), Arg(L"Bemerkung"), nullptr,
                                noCity(r, L"Kreditorin").get(), 30, ok);
         },
         kUnpayable},
        // The slip names no creditor: it pays to the biller, whose setter refused the address.
        {"orange slip to a biller without city", Slip::Esr,
         [&](IGeneralInvoiceRequest& r, VARIANT_BOOL* ok) {
             EXPECT_EQ(r.SetEsr(en9to16or27, Arg(participant), Arg(rechnova::test::kReference27), Arg(L"01-162-8"),
                                nullptr, nullptr, 30, ok),
                       S_OK);
             return r.SetBiller(Arg(rechnova::test::kGln), Arg(L"A123456"), Arg(nullptr), Arg(nullptr),
                                noCity(r, L"Muster").get(), ok);
         },
         kIncomplete},
    };
    int n = 0;
    for (const Lang& lang : languages)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(lang.language));
            NewManager();
            ASSERT_EQ(manager_->put_ModuleLanguage(lang.language), S_OK);
            Build(rechnova::test::Basic(c.slip, lang.language));
            VARIANT_BOOL ok = VARIANT_TRUE;
            EXPECT_NE(c.set(*request_, &ok), S_OK);
            EXPECT_EQ(ok, VARIANT_FALSE);
            const std::string refused = RequestAbortText(*request_);
            ASSERT_FALSE(refused.empty());
            const std::string pdf = Out("refused" + std::to_string(++n) + ".pdf");
            HRESULT hr = S_OK;
            EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)", &hr));
            EXPECT_EQ(hr, c.refusal);
            const std::string abort = Abort();
            const bool red = c.slip == Slip::EsrRed;
            const std::string setter = red ? "SetEsrRed" : "SetEsr";
            const std::string named = refused.rfind(setter, 0) == 0 ? refused : setter + ": " + refused;
            if (c.refusal == kUnpayable) {
                EXPECT_NE(abort.find(lang.head + named), std::string::npos) << abort << "\n" << refused;
                EXPECT_NE(abort.find("(enExcludeESRInPrint)"), std::string::npos) << abort;  // how to print without it
            } else {
                EXPECT_EQ(abort, refused);
            }
            EXPECT_FALSE(rechnova::sys::FileExists(pdf));
            // The patient's copy of the detail carries no slip data: it prints where only the
            // slip's data is refused, and without the slip where its setter refused the call (a
            // refused SetBiller, kept as refused, refuses it as every print). The
            // debitor's and the insurer's print its coding line: refused alike, in 4.50 and 4.40.
            const std::string detail = Out("refused_detail" + std::to_string(n) + ".pdf");
            if (c.refusal == kUnpayable) {
                EXPECT_FALSE(Print(L"detail4patient(PDF_NOPRINT=" + W(detail) + L";)", &hr));
                EXPECT_EQ(hr, kUnpayable);
                EXPECT_FALSE(rechnova::sys::FileExists(detail));
            }
            if (c.refusal == kIncomplete) {
                // A refused SetBiller stays refused: the patient's copy answers it too.
                EXPECT_FALSE(Print(L"detail4patient(PDF_NOPRINT=" + W(detail) + L";)", &hr));
                EXPECT_EQ(hr, kIncomplete);
                EXPECT_EQ(Abort(), refused);
                EXPECT_FALSE(rechnova::sys::FileExists(detail));
            } else {
                EXPECT_TRUE(Print(L"detail4patient(PDF_NOPRINT=" + W(detail) + L";)", nullptr,
                                  c.refusal == kUnpayable ? LONG(enExcludeESRInPrint) : 0))
                    << Abort();
            }
            for (LONG attributes : {LONG(0), LONG(enGenerateDowngradeToV440)})
                for (const wchar_t* key : {L"detail4debitor", L"detail4hc"}) {
                    if (attributes && lang.language != enGerman) continue;
                    const std::string refusedDetail = Out("refused_" + U(key) + std::to_string(n) + ".pdf");
                    EXPECT_FALSE(Print(key + (L"(PDF_NOPRINT=" + W(refusedDetail) + L";)"), &hr, attributes))
                        << U(key) << " " << attributes;
                    EXPECT_EQ(hr, c.refusal) << U(key) << " " << attributes;
                    EXPECT_FALSE(rechnova::sys::FileExists(refusedDetail));
                }
            // Nor does GetXML write it as a payable slip; its refusal says that no file was written.
            {
                rechnova::test::Bstr file, schema;
                LONG validation = 0, timestamp = 0;
                VARIANT_BOOL written = VARIANT_TRUE;
                ComPtr<IGeneralInvoiceResult> result;
                EXPECT_EQ(manager_->GetXML(0, file.put(), &validation, &timestamp, schema.put(), result.put(), &written),
                          c.refusal);
                EXPECT_EQ(written, VARIANT_FALSE);
                if (c.refusal == kUnpayable) {
                    // The remedy names the setter whose call was refused.
                    std::string notWritten = lang.notWritten;
                    notWritten.replace(notWritten.find("SETTER"), 6, setter);
                    EXPECT_EQ(Abort(), lang.head + named + notWritten);
                } else {
                    EXPECT_EQ(Abort(), refused);
                }
            }
            // Set right, the slip prints again.
            NewManager();
            Build(rechnova::test::Basic(c.slip, lang.language));
            EXPECT_TRUE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)")) << Abort();
        }
    EXPECT_EQ(Shell("find " + ShellQuote(Root()) + " -name '*.page' | wc -l").output, "0\n");
}

// A refused slip method leaves none of the slip set before it, only what it stored of its own
// up to the refusal: the print of such a QR-bill fails, no page is made.
TEST_F(PrintEntryTest, ARefusedSlipLeavesNoneOfTheSlipBeforeIt) {
    const struct {
        const char* name;
        const char* iban;
        const char* reference;
        HRESULT refused;
        const char* reason;
    } cases[] = {
        {"an ordinary IBAN for a QR reference", kSampleIban.c_str(), kSampleReference.c_str(), 125 + 513,
         "ist keine QR-IBAN"},
        {"a QR reference with a wrong check digit", kQrIban.c_str(), "210000000003139471430009018", 104 + 513,
         "210000000003139471430009018"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewManager();
        Build(rechnova::test::Basic(Slip::EsrQR));
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(request_->SetEsrQR(enEsrQR, Arg(W(c.iban)), Arg(W(c.reference)), Arg(L"refused"), nullptr, nullptr,
                                     30, &ok),
                  c.refused);
        EXPECT_EQ(ok, VARIANT_FALSE);
        const std::string pdf = Out("refused.pdf");
        HRESULT hr = S_OK;
        EXPECT_FALSE(Print(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)", &hr));
        EXPECT_EQ(hr, 310 + 513);
        EXPECT_NE(Abort().find(c.reason), std::string::npos) << Abort();
        EXPECT_FALSE(rechnova::sys::FileExists(pdf));
    }
}

// ------------------------------------------------------------------ no invoice

// An empty request, and one after a refused LoadXML, fail as GetXML does for them (or with an
// error of the print's own): nothing is written.
TEST_F(PrintEntryTest, NoInvoiceNoPrint) {
    auto getXmlStatus = [this] {
        const rechnova::test::GetXmlAnswer answer = rechnova::test::GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(answer.status, VARIANT_FALSE);
        return answer.hr;
    };
    for (bool afterLoad : {false, true}) {
        SCOPED_TRACE(afterLoad ? "after a refused LoadXML" : "empty request");
        NewManager();
        if (afterLoad) {
            Build(rechnova::test::Basic(Slip::EsrQR));
            EXPECT_FALSE(Load(Sample("broken.xml", {{"</invoice:esrQR>", "</invoice:esrQ>"}})));
        }
        const HRESULT expected = getXmlStatus();
        const std::string pdf = Out(afterLoad ? "afterload.pdf" : "empty.pdf");
        HRESULT hr = S_OK;
        EXPECT_FALSE(Print(L"summary4patient(PDF_NOPRINT=" + W(pdf) + L";)", &hr));
        EXPECT_EQ(hr, expected) << Abort();
        EXPECT_FALSE(rechnova::sys::FileExists(pdf));
        EXPECT_FALSE(Print(L"(PDF_NOPRINT=" + W(pdf) + L";)", &hr));
        EXPECT_FALSE(rechnova::sys::FileExists(pdf));
    }
}

// ------------------------------------------------------------------ form and profile

// A form is named "….vps": any other name would make the form its own profile, which every
// print writes. Such a path is refused with 506 and the file stays as it was.
TEST_F(PrintEntryTest, OnlyAVpsFormIsPrinted) {
    Build(rechnova::test::Basic(Slip::Esr));
    const std::string form = ReadFileText(RECHNOVA_LIB_DIR "/GeneralInvoiceRequest450_R_Summary_dt.vps");
    ASSERT_EQ(Shell("mkdir " + ShellQuote(Out("forms.vps"))).status, 0);
    const char* refused[] = {"myform.xml", "myform.VPS", "myform", "forms.vps/myform", "myform.vps.bak", ".vps"};
    int n = 0;
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        const std::string path = Out(name);
        WriteFileText(path, form);
        const std::string pdf = Out("form" + std::to_string(++n) + ".pdf");
        HRESULT hr = S_OK;
        EXPECT_FALSE(Print(L"summary4patient(PDF_NOPRINT=" + W(pdf) + L";)=" + W(path), &hr));
        EXPECT_EQ(hr, 506 + 513);
        EXPECT_NE(Abort().find("ist kein korrektes Templatefile"), std::string::npos) << Abort();
        EXPECT_EQ(ReadFileText(path), form);
        EXPECT_FALSE(rechnova::sys::FileExists(pdf));
        VARIANT_BOOL ok = VARIANT_TRUE;
        EXPECT_EQ(manager_->PrintSetup(Arg(W(path)), Arg(L""), &ok), 506 + 513);
        EXPECT_EQ(ReadFileText(path), form);
    }
    // The host never takes the form itself as its profile, under its own name or another.
    const std::string linked = Out("linked.vpd");
    ASSERT_EQ(link(Out("myform.xml").c_str(), linked.c_str()), 0);
    for (const std::string& profile : {Out("myform.xml"), linked}) {
        rechnova::test::TableFiller host(1);
        EXPECT_FALSE(host.LoadDocument(W(Out("myform.xml")), false, 0, L"", L"", W(profile), L"1", L"")) << profile;
        EXPECT_EQ(host.RecordedError().Code(), 1005) << profile;
    }
    EXPECT_EQ(ReadFileText(Out("myform.xml")), form);
    // The form of the right name prints, and its profile is written beside it.
    WriteFileText(Out("myform.vps"), form);
    ASSERT_TRUE(Print(L"summary4patient(PDF_NOPRINT=" + W(Out("own.pdf")) + L";)=" + W(Out("myform.vps")))) << Abort();
    EXPECT_EQ(ReadFileText(Out("myform.vps")), form);
    EXPECT_NE(ReadFileText(Out("myform.vpd")).find("HOSTEX_ENABLED"), std::string::npos);
}

// ------------------------------------------------------------------ output files

// The output names of a print with its two default jobs (summary, then detail).
TEST_F(PrintEntryTest, OutputNames) {
    Build(rechnova::test::Basic(Slip::Esr));
    ASSERT_EQ(Shell("mkdir " + ShellQuote(Out("out.d"))).status, 0);
    struct Case {
        std::string option;
        bool ok;
        std::vector<std::string> files;  // the files made, with their page counts below
        std::vector<int> pages;
        const char* abort;
    };
    const std::string dir = Out("out.d");
    const Case cases[] = {
        // Names that differ in letter case are two files.
        {"PDF_NOPRINT=" + dir + "/Case.pdf," + dir + "/case.pdf", true, {"Case.pdf", "case.pdf"}, {1, 1}, ""},
        // One name for both jobs: one file with the pages of both.
        {"PDF_NOPRINT=" + dir + "/both.pdf", true, {"both.pdf"}, {2}, ""},
        // Two names of one file: the second finds the first's file there and does not replace it.
        {"PDF_NOPRINT=" + dir + "/same.pdf," + dir + "/./same.pdf", false, {"same.pdf"}, {1},
         "same.pdf] die Datei besteht bereits"},
        // EMF pages are named after the file's base and extension: a name without one is refused.
        {"EMF_NOPRINT=" + dir + "/nodot", false, {}, {}, "hat keine Endung"},
        {"EMF_NOPRINT=" + Out("x.d") + "/nodot", false, {}, {}, "hat keine Endung"},
        {"EMF_NOPRINT=" + dir + "/inv.emf", true, {"inv_1_1.emf", "inv_1_2.emf"}, {0, 0}, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ASSERT_EQ(Shell("rm -rf " + ShellQuote(dir) + " && mkdir " + ShellQuote(dir)).status, 0);
        const bool printed = Print(L"(" + W(c.option) + L";)");
        EXPECT_EQ(printed, c.ok) << Abort();
        if (!c.ok) {
            EXPECT_NE(Abort().find("Die Ausgabedatei des Drucks konnte nicht geschrieben werden"), std::string::npos);
            EXPECT_NE(Abort().find(c.abort), std::string::npos) << Abort();
        }
        std::string expected;
        for (const std::string& file : c.files) expected += file + "\n";
        EXPECT_EQ(Shell("ls -1 " + ShellQuote(dir)).output, expected) << ++n;
        for (size_t i = 0; i < c.files.size(); ++i) {
            if (c.pages[i] > 0) {
                EXPECT_EQ(Pages(dir + "/" + c.files[i]), c.pages[i]) << c.files[i];
            }
        }
    }
    // The summary and the detail went to the file of their letter case.
    ASSERT_TRUE(Print(L"(PDF_NOPRINT=" + W(dir + "/Case.pdf," + dir + "/case.pdf") + L";)")) << Abort();
    EXPECT_NE(Text(dir + "/Case.pdf").find("Patientenrechnung"), std::string::npos);
    EXPECT_EQ(Text(dir + "/Case.pdf").find("Rückforderungsbeleg"), std::string::npos);
    EXPECT_NE(Text(dir + "/case.pdf").find("Rückforderungsbeleg"), std::string::npos);
}

// Outputs are the user's documents: created 0666 less the umask, as other tools create files.
TEST_F(PrintEntryTest, OutputsTakeTheUmask) {
    Build(rechnova::test::Basic(Slip::Esr));
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(002)}) {
        SCOPED_TRACE(mask);
        const mode_t old = umask(mask);
        const std::string pdf = Out("mode" + std::to_string(mask) + ".pdf");
        const std::string emf = Out("mode" + std::to_string(mask) + ".emf");
        const bool pdfOk = Print(L"summary(PDF_NOPRINT=" + W(pdf) + L";)");
        const bool emfOk = Print(L"summary(EMF_NOPRINT=" + W(emf) + L";)");
        umask(old);
        ASSERT_TRUE(pdfOk && emfOk) << Abort();
        for (const std::string& file : {pdf, Out("mode" + std::to_string(mask) + "_1_1.emf")}) {
            struct stat st {};
            ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << file;
        }
    }
}

// ------------------------------------------------------------------ dialogs

// A program started from a desktop launcher has no controlling terminal and no XDG_SESSION_ID,
// which counts as running as a service for the symbol placement; with a display it may still
// show the preview. A server process may not, nor a core whose settings force service mode.
TEST_F(PrintEntryTest, ADisplayAndNoServerAllowTheDialogs) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session of its own: no controlling terminal from here on.
        setsid();
        unsetenv("XDG_SESSION_ID");
        unsetenv("RECHNOVA_SERVER_PROCESS");
        setenv("DISPLAY", ":0", 1);
        int verdict = 0;
        if (rechnova::core::IsRunAsService()) verdict |= 1;
        if (rechnova::print::DialogsAllowed(false)) verdict |= 2;
        if (!rechnova::print::DialogsAllowed(true)) verdict |= 4;
        rechnova::print::SetServerProcess();
        if (!rechnova::print::DialogsAllowed(false)) verdict |= 8;
        _exit(verdict);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 15) << "1: no terminal, no session; 2: dialogs allowed; 4: not when forced "
                                          "as a service; 8: not in a server";
}

}  // namespace

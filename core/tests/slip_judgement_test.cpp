// The payment slip judged once for the file and the page: every text the QR-bill carries is
// carried as given or refused by GetXML and Print alike; the receipt's and the payment part's
// address lines end at a word's end, after a hyphen or a slash, and keep the house number; each
// reason of a refusal names its own remedy; the page prints a VAT rate as the file writes it.
// Judged by zxing (the symbol), pdftotext (the page) and xmllint (the file).
#include "coretest.h"
#include "filefacets.h"
#include "keptrefusals.h"

#include "xml/xmlbase.h"

#include "print/tests/printtest.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace rechnova::test;

const std::string kQrSample = RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml";
const std::string kOrangeSample = RECHNOVA_SAMPLE_DIR "/elexis_440_tg_kvg_tarmed_lab_drug.xml";
const wchar_t* const kOrdinaryIban = L"CH5800791123000889012";

class SlipJudgementTest : public CoreTest {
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
    // Print of one summary to `pdf`: the status and the HRESULT.
    bool Print(const std::string& pdf, HRESULT* hr = nullptr) {
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        const HRESULT answer = manager_->Print(Arg(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"), 0, enNo, enYes,
                                               enNo, Arg(L""), &ts, result.put(), &status);
        if (hr) *hr = answer;
        return status == VARIANT_TRUE;
    }
    // The QR sample made payable (a QR-IBAN, Swiss country codes), with `edit` applied to its text.
    bool LoadQrSample(const std::function<void(std::string&)>& edit = nullptr) {
        std::string xml = PayableQrText(ReadFileText(kQrSample));
        if (edit) edit(xml);
        return LoadText(xml);
    }
    bool LoadText(const std::string& xml) {
        const std::string file = Out("loaded" + std::to_string(++loads_) + ".xml");
        WriteFileText(file, xml);
        Bstr schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        EXPECT_TRUE(SUCCEEDED(manager_->LoadXML(Arg(W(file)), schema.put(), request.put(), result.put(), &loaded)));
        if (loaded == VARIANT_TRUE) request_ = request;
        return loaded == VARIANT_TRUE;
    }
    std::string Abort() { return U(AbortText(manager_.get())); }
    std::string Out(const std::string& name) const { return Root() + "/" + name; }
    static std::string Tool(const std::string& command) {
        auto outcome = Shell(command);
        EXPECT_EQ(outcome.status, 0) << command << "\n" << outcome.output;
        return outcome.output;
    }
    // The words pdftotext finds in the bottom 105 mm of the first page (the receipt and the
    // payment part), one a line.
    static std::string SlipWords(const std::string& pdf) {
        const std::string boxes = Tool("pdftotext -f 1 -l 1 -bbox " + ShellQuote(pdf) + " -");
        const std::regex wordBox("<word xMin=\"[0-9.]+\" yMin=\"([0-9.]+)\" xMax=\"[0-9.]+\" yMax=\"[0-9.]+\">([^<]*)</word>");
        std::string words;
        for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), wordBox); it != std::sregex_iterator(); ++it)
            if (std::stod((*it)[1]) > (297.0 - 105.0) / 25.4 * 72.0) words += (*it)[2].str() + "\n";
        return words;
    }
    // True when xmllint finds the file valid against the published 4.50 schema.
    static bool ValidFile(const std::string& file) {
        return Shell("xmllint --noout --nonet --schema " +
                     ShellQuote(RECHNOVA_SAMPLE_DIR "/../schemas/generalInvoiceRequest_450.xsd") + " " + ShellQuote(file))
                   .status == 0;
    }
    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }
    // A service of `unit` francs, so that the amount due passes what a slip carries.
    void AddUnit(double unit) {
        LONG id = -1;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                       Arg(kGln), Arg(L"Gross"), unit, 1.0, 1.0, 0.0, 0.0, enObligationYes,
                                       Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
    }
    // The QR-bill with this creditor street and city, note and remarks (remarks: a red QR-bill).
    void SetQrBill(const std::wstring& company, const std::wstring& street, const std::wstring& city,
                   const std::wstring& country, const std::wstring& note, const wchar_t* remarks) {
        ComPtr<IAddress> creditor = Company(*request_, company.c_str());
        ASSERT_TRUE(creditor);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(creditor->SetPostal(Arg(street), Arg(nullptr), Arg(L"4133"), Arg(city), Arg(nullptr), Arg(country), &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE);
        if (remarks)
            ASSERT_EQ(request_->SetEsrRedQR(Arg(kOrdinaryIban), Arg(remarks), Arg(note), nullptr, creditor.get(), 30, &ok),
                      S_OK);
        else
            ASSERT_EQ(request_->SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(note), nullptr, creditor.get(),
                                         30, &ok),
                      S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
    }
    void SetPayer(const std::wstring& family, const std::wstring& given, const std::wstring& street,
                  const std::wstring& city) {
        ComPtr<IAddress> payer = Person(*request_, family.c_str(), given.c_str(), false, street.c_str(), city.c_str());
        ASSERT_TRUE(payer);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetDebitor(Arg(kGln), payer.get(), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
    }

    ComPtr<IRechnova> manager_;
    ComPtr<IGeneralInvoiceRequest> request_;
    int loads_ = 0;
};

// Every text the QR-bill carries, set or loaded, holds one text on the file, the page and the
// symbol: a text of the QR-bill's set is carried as given (zxing reads it from the symbol,
// pdftotext from the page, xmllint from the file); a typographic dash, quote or ellipsis, a Greek
// letter, a bidi control, or a country code of no country, refuses GetXML (826) as it refuses
// Print (823), naming the field, the code point and the setter that corrects it; no page is made.
// No stand-in: the file never holds another text than the symbol. A non-breaking hyphen has no
// single-byte form and is refused where it is given.
TEST_F(SlipJudgementTest, AQrBillTextIsCarriedAsGivenOrRefusedByTheFileAndThePage) {
    enum Field {
        kPayerName,
        kPayerGivenName,
        kPayerStreet,
        kPayerCity,
        kCreditorName,
        kCreditorStreet,
        kCreditorCity,
        kNote,
        kRemarks,
        kFieldCount
    };
    struct Where {
        const char* named;     // the field as the refusal names it
        const char* setter;    // the setter the remedy names
        int payloadField;      // the symbol's field that carries it
        const char* xpath;     // the file's node that holds it
    };
    const Where where[kFieldCount] = {
        {"Debitor (bstrFamilyname)", "SetDebitor", 21, "//*[local-name()='debitor']//*[local-name()='familyname']"},
        {"Debitor (bstrGivenname)", "SetDebitor", 21, "//*[local-name()='debitor']//*[local-name()='givenname']"},
        {"Debitor (bstrStreet)", "SetDebitor", 22, "//*[local-name()='debitor']//*[local-name()='street']"},
        {"Debitor (bstrCity)", "SetDebitor", 25, "//*[local-name()='debitor']//*[local-name()='city']"},
        {"Kreditor (bstrCompanyName)", "SetEsrQR", 5,
         "//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='companyname']"},
        {"Kreditor (bstrStreet)", "SetEsrQR", 6,
         "//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='street']"},
        {"Kreditor (bstrCity)", "SetEsrQR", 9,
         "//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='city']"},
        {"SetEsrQR(bstrCustomerNote)", "SetEsrQR", 29, "//*[local-name()='esrQR']/@customer_note"},
        {"SetEsrRedQR(bstrRemarks)", "SetEsrRedQR", 29, "//*[local-name()='esrQR']/*[local-name()='payment_reason']"},
    };
    struct Row {
        Field field;
        std::wstring text;
        const char* refused;  // the code point, or null: carried as given
    };
    const Row rows[] = {
        {kPayerName, L"M\u00FCller-\u0160imek", nullptr},
        {kPayerStreet, L"Rue d'\u00C9glise", nullptr},
        {kPayerCity, L"Z\u00FCrich \u20AC", nullptr},
        {kCreditorName, L"Praxis \u00C6rzte/\u0152uvre", nullptr},
        {kNote, L"Rechnung \"17\" - M\u00E4rz", nullptr},
        {kRemarks, L"Zahlung 17", nullptr},
        {kPayerName, L"M\u00FCller\u2013Meier", "U+2013"},
        {kPayerStreet, L"Weg \u2014 Nord 5", "U+2014"},
        {kPayerCity, L"\u2018Bern\u2019", "U+2018"},
        {kCreditorName, L"Praxis \u201AAm Ring\u2019", "U+201A"},
        {kCreditorStreet, L"\u201CRingweg\u201D 3", "U+201C"},
        {kNote, L"Rechnung \u2013 17", "U+2013"},
        {kNote, L"Rechnung 17 \u2026", "U+2026"},
        {kRemarks, L"\u201EZahlung\u201C", "U+201E"},
        {kPayerStreet, L"Bahnhof\u2019s 1", "U+2019"},
        {kPayerName, L"d\u2019Arc", "U+2019"},
        {kCreditorName, L"Praxis Wald\u00A0AG", nullptr},
        {kCreditorStreet, L"Ringweg \u201D3", "U+201D"},
        {kPayerGivenName, L"Anna\u2013Maria", "U+2013"},
        {kPayerGivenName, L"Anna-Lena \u00C9lo\u00EFse", nullptr},
        {kCreditorCity, L"Muttenz \u201ADorf\u2018", "U+201A"},
        {kCreditorCity, L"Muttenz \u2014 Dorf", "U+2014"},
        {kCreditorCity, L"Muttenz/B\u00E2le", nullptr},
        {kRemarks, L"Zahlung 17 \u2026", "U+2026"},
        {kNote, L"\u201EDringend\u201D", "U+201E"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const Where& at = where[row.field];
        SCOPED_TRACE(std::string(at.named) + " " + U(row.text));
        NewManager();
        Build(Basic(Slip::EsrQR));
        const bool isCreditor = row.field == kCreditorName || row.field == kCreditorStreet || row.field == kCreditorCity;
        if (row.field == kNote || row.field == kRemarks || isCreditor)
            SetQrBill(row.field == kCreditorName ? row.text : L"Praxis am Ring",
                      row.field == kCreditorStreet ? row.text : L"Ringweg 3",
                      row.field == kCreditorCity ? row.text : L"Muttenz", L"CH",
                      row.field == kNote ? row.text : L"Rechnung 17",
                      row.field == kRemarks ? row.text.c_str() : nullptr);
        if (row.field == kPayerName || row.field == kPayerGivenName || row.field == kPayerStreet ||
            row.field == kPayerCity)
            SetPayer(row.field == kPayerName ? row.text : L"Meier", row.field == kPayerGivenName ? row.text : L"Anna",
                     row.field == kPayerStreet ? row.text : L"Zahlweg 3",
                     row.field == kPayerCity ? row.text : L"Bern");
        const std::string pdf = Out("text" + std::to_string(++n) + ".pdf");
        HRESULT hr = S_OK;
        const bool printed = Print(pdf, &hr);
        const std::string printAbort = Abort();
        const auto written = GetXmlOf(manager_.get(), 0);
        const std::string text = U(row.text);
        if (row.refused) {
            EXPECT_FALSE(printed);
            EXPECT_EQ(hr, 310 + 513);
            EXPECT_FALSE(std::filesystem::exists(pdf));
            EXPECT_EQ(written.status, VARIANT_FALSE);
            EXPECT_EQ(written.hr, 313 + 513);
            for (const std::string& abort : {printAbort, U(written.abort)}) {
                EXPECT_NE(abort.find(std::string(at.named) + ": Das Zeichen " + row.refused), std::string::npos) << abort;
                EXPECT_NE(abort.find(std::string("Mit ") + at.setter + " korrigieren."), std::string::npos) << abort;
            }
            continue;
        }
        ASSERT_TRUE(printed) << printAbort;
        ASSERT_EQ(written.status, VARIANT_TRUE) << U(written.abort);
        const auto fields = rechnova::print::test::PayloadFields(pdf);
        ASSERT_EQ(fields.size(), 31u);
        EXPECT_NE(fields[at.payloadField].find(text), std::string::npos) << fields[at.payloadField];
        const std::string page = Tool("pdftotext -layout " + ShellQuote(pdf) + " -");
        // pdftotext gives a no-break blank as a blank.
        EXPECT_NE(page.find(std::regex_replace(text, std::regex("\u00A0"), " ")), std::string::npos) << page;
        EXPECT_NE(XPathString(U(written.file), at.xpath).find(text), std::string::npos);
    }
    // The hyphens and the narrow blank of word processors have no single-byte form: refused where
    // they are given (643), in a name as in the street and the city, never stored as a stand-in.
    for (const wchar_t* text : {L"Mus\u2011ter", L"Mus\u2010ter", L"Mus\u2212ter", L"Mus\u202Fter"}) {
        SCOPED_TRACE(U(text));
        VARIANT_BOOL ok = VARIANT_TRUE;
        ComPtr<IAddress> payer = Person(*request_, L"Meier", L"Anna", false);
        ASSERT_TRUE(payer);
        EXPECT_NE(payer->SetPerson(Arg(text), Arg(L"Anna"), Arg(nullptr), Arg(nullptr), Arg(nullptr), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_FALSE);
        ok = VARIANT_TRUE;
        EXPECT_NE(payer->SetPostal(Arg(text), Arg(nullptr), Arg(L"3000"), Arg(L"Bern"), Arg(nullptr), Arg(L"CH"), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_FALSE);
        ok = VARIANT_TRUE;
        EXPECT_NE(payer->SetPostal(Arg(L"Weg 1"), Arg(nullptr), Arg(L"3000"), Arg(text), Arg(nullptr), Arg(L"CH"), &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_FALSE);
    }
}

// A loaded QR-bill, and a set one, is judged by GetXML as by Print: a Greek letter or a bidi
// control in its note, or a country code of no country for the creditor or the debitor, refuses
// both with the same cause (823 from Print, 826 from GetXML); the same file made right is written.
// A loaded file's refusal names the element or attribute (no setter filled it) and the result's
// getter, then the setter; a character that shows is quoted with the text around it.
TEST_F(SlipJudgementTest, GetXmlAsksTheQrBillJudgementOfPrint) {
    // The text after `anchor` with its first `from` replaced.
    auto after = [](std::string anchor, std::string from, std::string to) {
        return [=](std::string& xml) {
            const size_t at = xml.find(from, xml.find(anchor));
            ASSERT_NE(at, std::string::npos) << from;
            xml.replace(at, from.size(), to);
        };
    };
    const std::string reference = "reference_number=\"154530000000000000010000018\"";
    const struct {
        const char* name;
        std::function<void(std::string&)> edit;  // null: set, the creditor's country NDF
        const char* cause;                       // null: written and printed
    } rows[] = {
        {"loaded as it is made payable", nullptr, nullptr},
        {"loaded Greek note", after("<invoice:esrQR", reference, reference + " customer_note=\"Rechnung \u0393 17\""),
         "esrQR/@customer_note: Das Zeichen U+0393 \u00AB\u0393\u00BB (\u00AB\u2026ung \u0393 17\u00BB)"},
        {"loaded bidi note", after("<invoice:esrQR", reference, reference + " customer_note=\"Rechnung &#x202E;17\""),
         "esrQR/@customer_note: Das Zeichen U+202E gehört"},
        {"loaded debitor NDF", after("<invoice:debitor", "countrycode=\"CH\"", "countrycode=\"NDF\""),
         "Debitor: Der L\u00E4ndercode 'NDF'"},
        {"loaded creditor NDF", after("<invoice:creditor", "countrycode=\"CH\"", "countrycode=\"NDF\""),
         "Kreditor: Der L\u00E4ndercode 'NDF'"},
        {"set creditor NDF", nullptr, "Kreditor: Der L\u00E4ndercode 'NDF'"},
        // The hyphens and blanks the code page lacks, which a setter refuses (643), are judged on
        // a loaded file as every other character outside the QR-bill's set, in every field.
        {"loaded debitor hyphen", after("<invoice:debitor", "Spitzkiel", "Spitz\u2010kiel"),
         "Debitor (familyname): Das Zeichen U+2010 \u00AB\u2010\u00BB (\u00AB\u2026pitz\u2010kiel\u00BB)"},
        {"loaded debitor non-breaking hyphen", after("<invoice:debitor", "Spitzkiel", "Spitz\u2011kiel"),
         "Debitor (familyname): Das Zeichen U+2011"},
        {"loaded debitor minus", after("<invoice:debitor", "Spitzkiel", "Spitz\u2212kiel"),
         "Debitor (familyname): Das Zeichen U+2212"},
        {"loaded debitor narrow blank", after("<invoice:debitor", "Unbekannt", "Un\u202Fbekannt"),
         "Debitor (city): Das Zeichen U+202F"},
        {"loaded debitor street", after("<invoice:debitor", "<invoice:zip", "<invoice:street>Weg 3\u20135</invoice:street><invoice:zip"),
         "Debitor (street): Das Zeichen U+2013 \u00AB\u2013\u00BB"},
        {"loaded debitor PO box", after("<invoice:debitor", "<invoice:zip", "<invoice:pobox>Postfach \u201812</invoice:pobox><invoice:zip"),
         "Debitor (pobox): Das Zeichen U+2018"},
        {"loaded creditor apostrophe", after("<invoice:creditor", ">Mandant.tarmed<", ">d\u2019Arc<"),
         "Kreditor (familyname): Das Zeichen U+2019 \u00AB\u2019\u00BB (\u00ABd\u2019Arc\u00BB)"},
        {"loaded creditor city", after("<invoice:creditor", "Unbekannt", "Unbekannt \u2026"),
         "Kreditor (city): Das Zeichen U+2026"},
        // The no-break blank and the soft hyphen are Latin-1: carried.
        {"loaded debitor no-break blank and soft hyphen", after("<invoice:debitor", "Spitzkiel", "Spitz\u00ADkiel\u00A0Meier"),
         nullptr},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NewManager();
        if (row.edit || !row.cause) {
            ASSERT_TRUE(LoadQrSample(row.edit)) << Abort();
        } else {
            Build(Basic(Slip::EsrQR));
            SetQrBill(L"Praxis am Ring", L"Ringweg 3", L"Muttenz", L"NDF", L"Rechnung 17", nullptr);
        }
        const std::string pdf = Out("judged" + std::to_string(++n) + ".pdf");
        HRESULT hr = S_OK;
        const bool printed = Print(pdf, &hr);
        const std::string printAbort = Abort();
        const auto written = GetXmlOf(manager_.get(), 0);
        if (!row.cause) {
            EXPECT_TRUE(printed) << printAbort;
            ASSERT_EQ(written.status, VARIANT_TRUE) << U(written.abort);
            EXPECT_TRUE(ValidFile(U(written.file)));
            continue;
        }
        EXPECT_FALSE(printed);
        EXPECT_EQ(hr, 310 + 513);
        EXPECT_NE(printAbort.find(row.cause), std::string::npos) << printAbort;
        EXPECT_EQ(written.status, VARIANT_FALSE);
        EXPECT_EQ(written.hr, 313 + 513);
        EXPECT_NE(U(written.abort).find(row.cause), std::string::npos) << U(written.abort);
        EXPECT_NE(U(written.abort).find("die XML-Datei wurde nicht geschrieben!"), std::string::npos);
        // A loaded file, which no setter filled, is corrected through the result's getter, then
        // the setter; a set one with the setter alone.
        for (const std::string& abort : {printAbort, U(written.abort)})
            EXPECT_EQ(abort.find("bei einer geladenen Datei: Get") != std::string::npos, row.edit != nullptr) << abort;
    }
}

// Every address line of the receipt and the payment part (name, street with house number,
// place; creditor and debitor) ends at a word's end, after a hyphen or after a slash: each part
// of the text prints whole on both (pdftotext, the words of the bottom 105 mm); the house number
// is never dropped; only a part longer than a line is cut inside, and the block then ends in "…"
// (the house number after it).
TEST_F(SlipJudgementTest, EveryAddressLineEndsAtAWordEndAndKeepsItsHouseNumber) {
    enum Line { kCreditorName, kCreditorStreet, kCreditorCity, kPayerName, kPayerStreet, kPayerCity };
    const struct {
        Line line;
        std::wstring text;
        std::vector<std::string> parts;  // each printed whole on the receipt and the payment part
        bool marked;                     // the block ends in "…"
    } rows[] = {
        {kCreditorName, L"Praxisgemeinschaft Muster/Beispiel-Oberholzer-Zimmermann AG",
         {"Praxisgemeinschaft", "Muster/", "Beispiel-", "Oberholzer-", "Zimmermann"}, false},
        {kCreditorStreet, L"Bahnhofstrasse-Verl\u00E4ngerungsweg/Kirchgasse 43c",
         {"Bahnhofstrasse-", "Verl\u00E4ngerungsweg/", "Kirchgasse", "43c"}, false},
        {kCreditorCity, L"R\u00FCti-D\u00FCrnten/Wald", {"R\u00FCti-", "D\u00FCrnten/", "Wald"}, false},
        {kPayerName, L"Vonderweid-Br\u00FChlmann/Oberholzer-Zimmermann",
         {"Anna-Maria", "Vonderweid-", "Br\u00FChlmann/", "Oberholzer-", "Zimmermann"}, false},
        {kPayerStreet, L"Chemin de la Petite-Boissi\u00E8re-Dessous-les-Vignes-de-Champ-Bougin 143b",
         {"Chemin", "Petite-", "Boissi\u00E8re-", "Dessous-", "Vignes-", "Champ-", "Bougin", "143b"}, false},
        // A part longer than the line: cut inside, the mark, then the house number.
        {kPayerStreet, L"Donaudampfschifffahrtsgesellschaftskapitaenswitwenkassenweg 12a", {"Donaudampf", "12a"}, true},
        // The symbol carries 35 characters of the town: it ends after a slash, marked.
        {kPayerCity, L"Oberembrach-Niederwil-B\u00FClach/Z\u00FCrich-Nord-Ost",
         {"Oberembrach-", "Niederwil-", "B\u00FClach/"}, true},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(U(row.text));
        NewManager();
        Build(Basic(Slip::EsrQR));
        const bool creditor = row.line <= kCreditorCity;
        if (creditor)
            SetQrBill(row.line == kCreditorName ? row.text : L"Praxis am Ring",
                      row.line == kCreditorStreet ? row.text : L"Ringweg 3",
                      row.line == kCreditorCity ? row.text : L"Muttenz", L"CH", L"Rechnung 17", nullptr);
        else
            SetPayer(row.line == kPayerName ? row.text : L"Meier", L"Anna-Maria",
                     row.line == kPayerStreet ? row.text : L"Zahlweg 3", row.line == kPayerCity ? row.text : L"Bern");
        const std::string pdf = Out("lines" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(pdf)) << Abort();
        const std::string words = SlipWords(pdf);
        for (const std::string& part : row.parts)
            EXPECT_GE(Count(words, part), 2u) << part << " on the receipt and the payment part:\n" << words;
        EXPECT_EQ(Count(words, "\u2026"), row.marked ? 2u : 0u) << words;
    }
}

// Every address line stays inside its box, on the receipt (5 mm to 57 mm) as on the payment part
// (118 mm to 204.5 mm): a line of wide capitals that the character count lets through is broken
// as its box needs, and every part of it still prints on both (pdftotext -bbox, the bottom 105 mm).
TEST_F(SlipJudgementTest, EveryAddressLineStaysInsideItsBox) {
    enum Line { kCreditorName, kCreditorStreet, kCreditorCity, kPayerName, kPayerStreet, kPayerCity };
    const struct {
        Line line;
        std::wstring text;
    } rows[] = {
        {kCreditorName, L"GEMEINSCHAFTSPRAXIS M\u00DCHLEMANN W\u00C4DENSWIL"},  // 38 characters
        {kCreditorStreet, L"OBERE BAHNHOFSTRASSE/WILHELMSPLATZ 143"},
        {kCreditorCity, L"M\u00DCNCHENBUCHSEE-WALDWIL/ZH"},  // within the 25 characters a creditor's city keeps
        {kPayerName, L"WWWWWWWWWW MMMMMMMMMM WWWWWWWWWW MMMMM"},
        {kPayerStreet, L"OBERE BAHNHOFSTRASSE/WILHELMSPLATZ 143"},
        {kPayerCity, L"M\u00DCNCHENBUCHSEE-WALDWIL/SCHWARZ"},
        {kPayerName, L"Meier-Oberholzer Zimmermann Beispiels"},  // one over 38 with the given name
    };
    const std::regex wordBox(
        "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"[0-9.]+\">([^<]*)</word>");
    auto points = [](double mm) { return mm / 25.4 * 72.0; };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(U(row.text));
        NewManager();
        Build(Basic(Slip::EsrQR));
        if (row.line == kCreditorName || row.line == kCreditorStreet || row.line == kCreditorCity)
            SetQrBill(row.line == kCreditorName ? row.text : L"Praxis am Ring",
                      row.line == kCreditorStreet ? row.text : L"Ringweg 3",
                      row.line == kCreditorCity ? row.text : L"Muttenz", L"CH", L"Rechnung 17", nullptr);
        else
            SetPayer(row.line == kPayerName ? row.text : L"Meier", L"Anna",
                     row.line == kPayerStreet ? row.text : L"Zahlweg 3", row.line == kPayerCity ? row.text : L"Bern");
        const std::string pdf = Out("box" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(pdf)) << Abort();
        const std::string boxes = Tool("pdftotext -f 1 -l 1 -bbox " + ShellQuote(pdf) + " -");
        std::string words;
        for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), wordBox); it != std::sregex_iterator(); ++it) {
            const double xMin = std::stod((*it)[1]), yMin = std::stod((*it)[2]), xMax = std::stod((*it)[3]);
            if (yMin <= points(297.0 - 105.0)) continue;
            words += (*it)[4].str() + "\n";
            // The receipt's box ends at 57 mm, the payment part's at 204.5 mm.
            const double end = xMin < points(62.0) ? points(57.0) : xMin > points(118.0) ? points(204.5) : points(210.0);
            EXPECT_LE(xMax, end + 0.5) << (*it)[4].str() << " at " << xMin;
        }
        // Each part of a street or a place (what lies between blanks, hyphens and slashes)
        // prints whole on both, or, where the symbol's limit cut it, with its first eight
        // characters: a line the form itself had to cut ("WILHEL…") loses a part, and the house
        // number "143" is not found in the reference's "14300". A name's words by their first
        // eight characters.
        const bool name = row.line == kCreditorName || row.line == kPayerName;
        auto Parts = [name](const std::wstring& text) {
            std::vector<std::wstring> parts(1);
            for (const wchar_t c : text) {
                if (std::iswspace(c) || (!name && (c == L'-' || c == L'/'))) {
                    if (!parts.back().empty()) parts.emplace_back();
                } else {
                    parts.back() += c;
                }
            }
            if (parts.back().empty()) parts.pop_back();
            return parts;
        };
        const std::vector<std::wstring> printed = Parts(W(words));
        for (const std::wstring& part : Parts(row.text)) {
            const size_t shown = std::count_if(printed.begin(), printed.end(), [&](const std::wstring& token) {
                return name ? token.find(part.substr(0, 8)) != std::wstring::npos
                            : token == part || (part.size() > 8 && token.rfind(part.substr(0, 8), 0) == 0);
            });
            EXPECT_GE(shown, 2u) << U(part) << " on the receipt and the payment part:\n" << words;
        }
    }
}

// Each reason why a slip cannot be paid ends with its own remedy, on the file (GetXML) and on the
// page (Print), in German, French and Italian: an amount beyond what the slip carries names the
// services and splitting the invoice; an account or reference names the setter of its slip and,
// for a loaded file, the result's getter; a text names the setter of its party. Never another
// slip's setter, and never cut: the page's text still ends with how to print without the slip.
TEST_F(SlipJudgementTest, EachReasonEndsWithItsOwnRemedy) {
    struct Remedy {
        std::string de, fr, it;
    };
    const Remedy amountRemedy = {"Korrigieren Sie die Leistungen oder teilen Sie die Rechnung auf.",
                                 "Corrigez les prestations ou divisez la facture.",
                                 "Correggete le prestazioni o suddividete la fattura."};
    auto setterRemedy = [](const std::string& setter, const std::string& getter) {
        return Remedy{"Mit " + setter + " korrigieren; bei einer geladenen Datei: " + getter + " des Resultats, dann " +
                          setter + ".",
                      "Corriger avec " + setter + "; pour un fichier charg\u00E9: " + getter + " du r\u00E9sultat, puis " +
                          setter + ".",
                      "Correggere con " + setter + "; per un file caricato: " + getter + " del risultato, poi " + setter +
                          "."};
    };
    LanguageType language = enGerman;
    const struct {
        const char* name;
        std::function<void()> make;
        HRESULT fileStatus, pageStatus;
        Remedy remedy;
    } rows[] = {
        {"QR-bill amount beyond 999 999 999.99",
         [&] {
             Build(Basic(Slip::EsrQR, language));
             AddUnit(1e9);
         },
         313 + 513, 310 + 513, amountRemedy},
        {"orange slip amount beyond its coding line",
         [&] {
             Build(Basic(Slip::Esr, language));
             AddUnit(1e7);
         },
         106 + 513, 106 + 513, amountRemedy},
        {"loaded QR reference to an ordinary IBAN",
         [&] {
             ASSERT_TRUE(LoadQrSample([](std::string& xml) {
                 xml.replace(xml.find("CH4431999123000889012"), 21, "CH5800791123000889012");
             }));
         },
         313 + 513, 310 + 513, setterRemedy("SetEsrQR", "GetEsrQR")},
        {"loaded creditor reference to a QR-IBAN",
         [&] {
             ASSERT_TRUE(LoadQrSample([](std::string& xml) {
                 xml.replace(xml.find("iban=\"CH4431999123000889012\""), 28,
                             "type=\"redPayinSlipQR\" iban=\"CH4431999123000889012\"");
                 xml.replace(xml.find("154530000000000000010000018"), 27, "RF18539007547034");
             }));
         },
         313 + 513, 310 + 513, setterRemedy("SetEsrRedQR", "GetEsrRedQR")},
        {"loaded orange slip with a wrong participant number",
         [&] { ASSERT_TRUE(LoadText(ReadFileText(kOrangeSample))) << Abort(); }, 313 + 513, 313 + 513,
         setterRemedy("SetEsr", "GetEsr")},
        {"a payer's street the QR-bill cannot carry",
         [&] {
             Build(Basic(Slip::EsrQR, language));
             SetPayer(L"Meier", L"Anna", L"Weg \u2013 Nord 5", L"Bern");
         },
         313 + 513, 310 + 513, {"Mit SetDebitor korrigieren.", "Corriger avec SetDebitor.", "Correggere con SetDebitor."}},
        {"a creditor's country of no country",
         [&] {
             Build(Basic(Slip::EsrQR, language));
             SetQrBill(L"Praxis am Ring", L"Ringweg 3", L"Muttenz", L"NDF", L"Rechnung 17", nullptr);
         },
         313 + 513, 310 + 513, {"Mit SetEsrQR korrigieren.", "Corriger avec SetEsrQR.", "Correggere con SetEsrQR."}},
        {"a red QR-bill's remarks the QR-bill cannot carry",
         [&] {
             Build(Basic(Slip::EsrQR, language));
             SetQrBill(L"Praxis am Ring", L"Ringweg 3", L"Muttenz", L"CH", L"Rechnung 17", L"Zahlung \u2013 17");
         },
         313 + 513, 310 + 513,
         {"Mit SetEsrRedQR korrigieren.", "Corriger avec SetEsrRedQR.", "Correggere con SetEsrRedQR."}},
        {"a QR-bill setter refused by its note",
         [&] {
             Build(Basic(Slip::EsrQR, language));
             VARIANT_BOOL ok = VARIANT_TRUE;
             EXPECT_NE(request_->SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung \u03B1"), nullptr,
                                          nullptr, 30, &ok),
                       S_OK);
         },
         313 + 513, 310 + 513, {"Mit SetEsrQR korrigieren.", "Corriger avec SetEsrQR.", "Correggere con SetEsrQR."}},
        {"an orange slip setter refused by its reference",
         [&] {
             Build(Basic(Slip::Esr, language));
             VARIANT_BOOL ok = VARIANT_TRUE;
             EXPECT_NE(request_->SetEsr(en9to16or27, Arg(L"010001628"), Arg(L"210000000003139471430009018"),
                                        Arg(L"01-162-8"), nullptr, nullptr, 30, &ok),
                       S_OK);
         },
         313 + 513, 313 + 513, {"Mit SetEsr korrigieren.", "Corriger avec SetEsr.", "Correggere con SetEsr."}},
    };
    int n = 0;
    for (const LanguageType lang : {enGerman, enFrench, enItalian})
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + " " + std::to_string(lang));
            NewManager();
            language = lang;
            ASSERT_EQ(manager_->put_ModuleLanguage(lang), S_OK);
            row.make();
            const std::string remedy = lang == enGerman ? row.remedy.de : lang == enFrench ? row.remedy.fr : row.remedy.it;
            const std::string pdf = Out("remedy" + std::to_string(++n) + ".pdf");
            HRESULT hr = S_OK;
            EXPECT_FALSE(Print(pdf, &hr));
            EXPECT_EQ(hr, row.pageStatus);
            const std::string page = Abort();
            const auto written = GetXmlOf(manager_.get(), 0);
            EXPECT_EQ(written.status, VARIANT_FALSE);
            EXPECT_EQ(written.hr, row.fileStatus);
            for (const std::string& abort : {page, U(written.abort)}) {
                EXPECT_NE(abort.find(remedy), std::string::npos) << abort;
                EXPECT_EQ(abort.find("SetEsr/SetEsrRed"), std::string::npos) << abort;
            }
            if (row.pageStatus == 106 + 513)
                EXPECT_TRUE(page.size() >= remedy.size() && page.substr(page.size() - remedy.size()) == remedy) << page;
            else
                EXPECT_NE(page.find("(enExcludeESRInPrint)"), std::string::npos) << page;
            const std::string file = U(written.abort);
            EXPECT_TRUE(file.size() >= remedy.size() && file.substr(file.size() - remedy.size()) == remedy) << file;
        }
}

// The page prints a VAT rate as the file writes it: 99.9999999 % is not printed "100.00", and a
// rate of two decimals keeps the page's two (8.1 prints 8.10). Judged by pdftotext and xmllint.
TEST_F(SlipJudgementTest, ThePagePrintsAVatRateAsTheFileWritesIt) {
    const struct {
        double rate;
        const char* written;  // the file's vat_rate
        const char* printed;
    } rows[] = {{99.9999999, "99.9999999", "99.9999999"}, {12.345, "12.345", "12.345"}, {8.1, "8.1", "8.10"}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.written);
        NewManager();
        Build(Basic(Slip::Esr));
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetTiers(enTiersGarant, Arg(L"CHE-116.281.710 MWST"), 0.0, &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        LONG id = -1;
        ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                       Arg(kGln), Arg(L"Mit Steuer"), 10.0, 1.0, 1.0, 0.0, row.rate, enObligationYes,
                                       Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                  S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        const std::string pdf = Out("vat" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(pdf)) << Abort();
        const auto written = GetXmlOf(manager_.get(), 0);
        ASSERT_EQ(written.status, VARIANT_TRUE) << U(written.abort);
        EXPECT_EQ(XPathString(U(written.file), "//*[local-name()='vat_rate'][@vat_rate='" + std::string(row.written) +
                                                   "']/@vat_rate"),
                  row.written);
        const std::string page = Tool("pdftotext -layout " + ShellQuote(pdf) + " -");
        EXPECT_TRUE(std::regex_search(page, std::regex("(^|\\s)" + std::regex_replace(row.printed, std::regex("\\."), "\\.") +
                                                        "(\\s|$)")))
            << page;
    }
}

// A part of an address that is there but shows nothing -- blanks, a tab, no-break spaces, a soft
// hyphen, a zero-width space -- is a missing part, judged once for every party the slip or the
// letter carries: SetDebitor and the QR-bill setter refuse it (622, naming the party), and a loaded
// file holding it is written and printed by no exit (1018 for the debitor, 826/823 for the
// creditor). No exit ever fills the part with a stand-in ("9999", "Unbekannt").
TEST_F(SlipJudgementTest, APartOfBlanksOrInvisibleCharactersIsAMissingPart) {
    enum Part { kName, kCompany, kZip, kCity };
    const char* const partNames[] = {"familyname", "companyname", "zip", "city"};
    // The zero-width space has no single-byte form: a part of it alone is a missing part all the
    // same, taken by the address object without it.
    const std::wstring blanks[] = {L"   ", L"\t", L"\u00A0", L"\u00AD", L"\u200B", L" \u00A0\t\u200B\u00AD "};
    const std::string loadedBlanks[] = {"   ", "&#9;", "&#xA0;", "&#xAD;", "&#x200B;", " &#xA0;&#9;&#x200B;&#xAD; "};
    // An address with the part `blank` and the others given.
    auto address = [&](Part part, const std::wstring& blank) {
        ComPtr<IAddress> a;
        EXPECT_EQ(request_->get_CreateAddress(a.put()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (part == kCompany)
            EXPECT_EQ(a->SetCompany(Arg(blank), Arg(nullptr), Arg(nullptr), &ok), S_OK);
        else
            EXPECT_EQ(a->SetPerson(Arg(part == kName ? blank : L"Meier"), Arg(L"Hans"), Arg(nullptr), Arg(nullptr),
                                   Arg(nullptr), &ok),
                      S_OK);
        EXPECT_EQ(a->SetPostal(Arg(L"Zahlweg 3"), Arg(nullptr), Arg(part == kZip ? blank : L"3000"),
                               Arg(part == kCity ? blank : L"Bern"), Arg(nullptr), Arg(L"CH"), &ok),
                  S_OK);
        return a;
    };
    // Neither exit writes or prints, each names its cause; no stand-in anywhere.
    auto refusedByEveryExit = [&](const std::string& pdf, HRESULT pageStatus, HRESULT fileStatus, const std::string& cause) {
        HRESULT hr = S_OK;
        EXPECT_FALSE(Print(pdf, &hr));
        EXPECT_EQ(hr, pageStatus);
        const std::string printAbort = Abort();
        EXPECT_NE(printAbort.find(cause), std::string::npos) << printAbort;
        EXPECT_FALSE(std::filesystem::exists(pdf));
        const auto written = GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(written.status, VARIANT_FALSE);
        EXPECT_EQ(written.hr, fileStatus);
        EXPECT_NE(U(written.abort).find(cause), std::string::npos) << U(written.abort);
    };
    int n = 0;
    for (const bool creditor : {false, true})
        for (const Part part : {kName, kCompany, kZip, kCity})
            for (size_t b = 0; b < std::size(blanks); ++b) {
                const std::string where = std::string(creditor ? "creditor " : "debitor ") + partNames[part];
                SCOPED_TRACE(where + " [" + U(blanks[b]) + "]");
                // Set: refused by its setter, naming the party (every blank but the zero-width space).
                if (!blanks[b].empty()) {
                    NewManager();
                    Build(Basic(Slip::EsrQR));
                    VARIANT_BOOL ok = VARIANT_TRUE;
                    HRESULT hr = S_OK;
                    if (creditor)
                        hr = request_->SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 17"), nullptr,
                                                address(part, blanks[b]).get(), 30, &ok);
                    else
                        hr = request_->SetDebitor(Arg(kGln), address(part, blanks[b]).get(), &ok);
                    EXPECT_EQ(ok, VARIANT_FALSE);
                    EXPECT_EQ(hr, 109 + 513);
                    const std::string setAbort = RequestAbortText(*request_);
                    const std::string named = std::string(creditor ? "Kreditor" : "Debitor") + " (bstr" +
                                              (part == kName      ? "Familyname"
                                               : part == kCompany ? "CompanyName"
                                               : part == kZip     ? "Zip"
                                                                  : "City") +
                                              ")";
                    EXPECT_NE(setAbort.find(named), std::string::npos) << setAbort;
                    const std::string pdf = Out("missing" + std::to_string(++n) + ".pdf");
                    if (creditor)
                        refusedByEveryExit(pdf, 310 + 513, 313 + 513, "SetEsrQR");
                    else
                        refusedByEveryExit(pdf, 505 + 513, 505 + 513, "Debitor");
                }
                // Loaded: the sample's person (a company's name in its place) with the part blank.
                if (part == kCompany) continue;  // the sample's parties are persons
                NewManager();
                const std::string block = creditor ? "<invoice:creditor" : "<invoice:debitor";
                const std::string element = part == kName ? "familyname" : partNames[part];
                const bool loaded = LoadQrSample([&](std::string& xml) {
                    const size_t open = xml.find("<invoice:" + element, xml.find(block));
                    ASSERT_NE(open, std::string::npos);
                    const size_t from = xml.find('>', open) + 1;
                    xml.replace(from, xml.find('<', from) - from, loadedBlanks[b]);
                });
                ASSERT_TRUE(loaded) << Abort();
                // Loaded: no setter filled the part, so it is named by its element, with the
                // result's getter before the setter as the remedy.
                const std::string loadedPdf = Out("missing" + std::to_string(++n) + ".pdf");
                const std::string lacking = std::string(creditor ? "Kreditor (" : "Debitor (") + element + ")";
                if (creditor)
                    refusedByEveryExit(loadedPdf, 310 + 513, 313 + 513,
                                       "Der Zahlungsempf\u00E4nger hat keinen Namen oder keinen Ort. " + lacking);
                else
                    refusedByEveryExit(loadedPdf, 505 + 513, 505 + 513,
                                       lacking + ": Die Adressangaben sind nicht vollst\u00E4ndig!");
            }
}

// A part of an address made of nothing that shows -- a tab, a no-break space, a soft hyphen or a
// zero-width space alone, or a mix -- is a missing part for every party the slip or the letter
// carries: the address object takes it as given, the party's or slip's setter refuses it (622)
// naming party and part, and every party getter of a result answers what it answered before.
TEST_F(SlipJudgementTest, ABlankMadePartOfEveryPartyIsRefusedAsMissingByItsSetter) {
    enum Part { kCompany, kFamily, kZip, kCity };
    const char* const partNames[] = {"bstrCompanyName", "bstrFamilyname", "bstrZip", "bstrCity"};
    const std::wstring makers[] = {L"\t", L"\u00A0", L"\u00AD", L"\u200B", L" \u00A0\t\u200B\u00AD "};
    using Setter = std::function<HRESULT(IGeneralInvoiceRequest&, IAddress*, VARIANT_BOOL*)>;
    const struct {
        const char* label[3];  // the party as the refusal names it, in German, French and Italian
        Setter call;
    } parties[] = {
        {{"Debitor", "D\u00E9biteur", "Debitore"},
         [](auto& r, auto* a, auto* ok) { return r.SetDebitor(Arg(kGln), a, ok); }},
        {{"Patient", "Patient", "Paziente"},
         [](auto& r, auto* a, auto* ok) { return r.SetPatient(enFemale, 22496.0, Arg(nullptr), a, ok); }},
        {{"Garant", "Garant", "Garante"}, [](auto& r, auto* a, auto* ok) { return r.SetGuarantor(a, ok); }},
        {{"Versicherung", "Assurance", "Assicurazione"},
         [](auto& r, auto* a, auto* ok) { return r.SetInsurance(Arg(kGlnInsurance), a, ok); }},
        {{"Rechnungssteller", "Auteur facture", "Fatturante"},
         [](auto& r, auto* a, auto* ok) {
             return r.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), a, ok);
         }},
        {{"Kreditor", "Cr\u00E9diteur", "Creditore"},
         [](auto& r, auto* a, auto* ok) {
             return r.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 17"), nullptr, a, 30, ok);
         }},
        {{"Kreditor", "Cr\u00E9diteur", "Creditore"},
         [](auto& r, auto* a, auto* ok) {
             return r.SetEsrRedQR(Arg(kOrdinaryIban), Arg(L"Zahlung"), Arg(L"Rechnung 17"), nullptr, a, 30, ok);
         }},
        {{"Kreditor", "Cr\u00E9diteur", "Creditore"},
         [](auto& r, auto* a, auto* ok) {
             return r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), nullptr, a, 30, ok);
         }},
        {{"Kreditor", "Cr\u00E9diteur", "Creditore"},
         [](auto& r, auto* a, auto* ok) {
             return r.SetEsrRed(Arg(L"010123456"), Arg(nullptr), Arg(L"123"), Arg(L"Bemerkung"), nullptr, a, 30, ok);
         }},
        // The bank of the orange slip and of the QR-bill.
        {{"Bank", "Banque", "Banca"},
         [](auto& r, auto* a, auto* ok) {
             return r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), a, nullptr, 30, ok);
         }},
        {{"Bank", "Banque", "Banca"},
         [](auto& r, auto* a, auto* ok) {
             return r.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 17"), a, nullptr, 30, ok);
         }},
    };
    // An address with `part` made of `maker`, the others given; the address object takes it.
    auto address = [&](Part part, const std::wstring& maker) {
        ComPtr<IAddress> a;
        EXPECT_EQ(request_->get_CreateAddress(a.put()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (part == kCompany)
            EXPECT_EQ(a->SetCompany(Arg(maker), Arg(nullptr), Arg(nullptr), &ok), S_OK);
        else
            EXPECT_EQ(a->SetPerson(Arg(part == kFamily ? maker : L"Meier"), Arg(L"Hans"), Arg(nullptr), Arg(nullptr),
                                   Arg(nullptr), &ok),
                      S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE) << U(AbortText(manager_.get()));
        ok = VARIANT_FALSE;
        EXPECT_EQ(a->SetPostal(Arg(L"Zahlweg 3"), Arg(nullptr), Arg(part == kZip ? maker : L"3000"),
                               Arg(part == kCity ? maker : L"Bern"), Arg(nullptr), Arg(L"CH"), &ok),
                  S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE) << U(AbortText(manager_.get()));
        return a;
    };
    const LanguageType languages[] = {enGerman, enFrench, enItalian};
    const char* const incomplete[] = {"Die Adressangaben sind nicht vollst\u00E4ndig!",
                                      "Les donn\u00E9es d'adresse sont incompl\u00E8tes!",
                                      "I dati dell'indirizzo sono incompleti!"};
    for (size_t language = 0; language < std::size(languages); ++language)
        for (const auto& party : parties)
            for (const Part part : {kCompany, kFamily, kZip, kCity})
                for (const std::wstring& maker : makers) {
                    const std::string named = std::string(party.label[language]) + " (" + partNames[part] + ")";
                    SCOPED_TRACE(named + " [" + U(maker) + "]");
                    NewManager();
                    Build(Basic(Slip::EsrQR));
                    ASSERT_EQ(manager_->put_ModuleLanguage(languages[language]), S_OK);
                    ComPtr<IGeneralInvoiceResult> result;
                    {
                        Bstr file, schema;
                        LONG validation = 0, timestamp = 0;
                        VARIANT_BOOL written = VARIANT_FALSE;
                        ASSERT_EQ(manager_->GetXML(0, file.put(), &validation, &timestamp, schema.put(), result.put(),
                                                   &written),
                                  S_OK);
                        ASSERT_TRUE(result);
                    }
                    const std::string before = PartyAnswers(*result);
                    const ComPtr<IAddress> given = address(part, maker);
                    VARIANT_BOOL ok = VARIANT_TRUE;
                    EXPECT_EQ(party.call(*request_, given.get(), &ok), 109 + 513);
                    EXPECT_EQ(ok, VARIANT_FALSE);
                    const std::string text = RequestAbortText(*request_);
                    EXPECT_NE(text.find(named + ": " + incomplete[language]), std::string::npos) << text;
                    EXPECT_EQ(PartyAnswers(*result), before);
                }
    // A part that shows something besides its blanks is taken as given, a no-break space included,
    // and written and printed.
    int n = 0;
    for (const auto& party : parties) {
        SCOPED_TRACE(std::string(party.label[0]) + " zip \u00A0999");
        NewManager();
        Build(Basic(Slip::EsrQR));
        ComPtr<IAddress> a = Person(*request_, L"Zahl", L"Hans", false);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(a->SetPostal(Arg(L"Seeweg\u00A03"), Arg(nullptr), Arg(L"\u00A0999"), Arg(L"Bern"), Arg(nullptr),
                               Arg(L"CH"), &ok),
                  S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE) << U(AbortText(manager_.get()));
        EXPECT_EQ(party.call(*request_, a.get(), &ok), S_OK) << RequestAbortText(*request_);
        const auto written = GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(written.status, VARIANT_TRUE) << U(written.abort);
        EXPECT_TRUE(Print(Out("nbsp" + std::to_string(++n) + ".pdf"))) << Abort();
    }
}

// A tab or a line break in a name, street, zip or city of the debitor or the QR-bill's creditor,
// and in a red QR-bill's remarks, is one blank where the text is stored: the file, the page and
// the symbol carry the same one-line text (xmllint, pdftotext, zxing).
TEST_F(SlipJudgementTest, ATabOrLineBreakInASlipTextIsOneBlankWhereItIsStored) {
    NewManager();
    Build(Basic(Slip::EsrQR));
    ComPtr<IAddress> creditor = Company(*request_, L"Kurz\tAG");
    ASSERT_TRUE(creditor);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(creditor->SetPostal(Arg(L"Ring\tweg 3"), Arg(nullptr), Arg(L"4133"), Arg(L"Muttenz\r\nDorf"), Arg(nullptr),
                                  Arg(L"CH"), &ok),
              S_OK);
    ASSERT_EQ(request_->SetEsrRedQR(Arg(kOrdinaryIban), Arg(L"Zahlung\n17"), Arg(L"Rechnung 17"), nullptr,
                                    creditor.get(), 30, &ok),
              S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
    SetPayer(L"Meier\tM\u00FCller", L"Anna\nLena", L"Zahl\rweg 3", L"Bern\r\nNord");
    const std::string pdf = Out("oneline.pdf");
    ASSERT_TRUE(Print(pdf)) << Abort();
    const auto written = GetXmlOf(manager_.get(), 0);
    ASSERT_EQ(written.status, VARIANT_TRUE) << U(written.abort);
    const std::string file = U(written.file);
    const auto fields = rechnova::print::test::PayloadFields(pdf);
    const std::string page = Tool("pdftotext -layout " + ShellQuote(pdf) + " -");
    const struct {
        const char* text;
        const char* xpath;
        int payloadField;
    } rows[] = {
        {"Kurz AG", "//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='companyname']", 5},
        {"Ring weg", "//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='street']", 6},
        {"Muttenz Dorf", "//*[local-name()='esrQR']/*[local-name()='creditor']//*[local-name()='city']", 9},
        {"Meier M\u00FCller", "//*[local-name()='debitor']//*[local-name()='familyname']", 21},
        {"Anna Lena", "//*[local-name()='debitor']//*[local-name()='givenname']", 21},
        {"Zahl weg", "//*[local-name()='debitor']//*[local-name()='street']", 22},
        {"Bern Nord", "//*[local-name()='debitor']//*[local-name()='city']", 25},
        {"Zahlung 17", "//*[local-name()='esrQR']/*[local-name()='payment_reason']", 29},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_NE(XPathString(file, row.xpath).find(row.text), std::string::npos) << XPathString(file, row.xpath);
        EXPECT_NE(fields[row.payloadField].find(row.text), std::string::npos) << fields[row.payloadField];
        EXPECT_NE(page.find(row.text), std::string::npos);
    }
    EXPECT_EQ(file.find('\t'), std::string::npos);
    EXPECT_TRUE(ValidFile(file));
}

// A refused SetTiers or SetReminder stays refused, whichever check refused it: GetXML and Print
// answer that call's status and text (naming the setter and its argument) until the setter
// succeeds; the part an earlier call set is neither written nor printed in its place.
TEST_F(SlipJudgementTest, ARefusedTiersOrReminderStaysRefusedUntilItsSetterSucceeds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::function<HRESULT(IGeneralInvoiceRequest&, VARIANT_BOOL*)> refused;
        std::function<HRESULT(IGeneralInvoiceRequest&, VARIANT_BOOL*)> mended;
        HRESULT status;
        const char* named;
    } rows[] = {
        {"prepaid 1e12", [](auto& r, auto* ok) { return r.SetTiers(enTiersGarant, Arg(nullptr), 1e12, ok); },
         [](auto& r, auto* ok) { return r.SetTiers(enTiersGarant, Arg(nullptr), 10.0, ok); }, 136 + 513,
         "SetTiers(dAmountPrepaid)"},
        {"prepaid 1e13", [](auto& r, auto* ok) { return r.SetTiers(enTiersGarant, Arg(nullptr), 1e13, ok); },
         [](auto& r, auto* ok) { return r.SetTiers(enTiersGarant, Arg(nullptr), 0.0, ok); }, 136 + 513,
         "SetTiers(dAmountPrepaid)"},
        {"prepaid inf", [inf](auto& r, auto* ok) { return r.SetTiers(enTiersGarant, Arg(nullptr), inf, ok); },
         [](auto& r, auto* ok) { return r.SetTiers(enTiersGarant, Arg(nullptr), 0.0, ok); }, 136 + 513,
         "SetTiers(dAmountPrepaid)"},
        {"reminder 1e13",
         [](auto& r, auto* ok) {
             return r.SetReminder(Arg(L"M1"), kTreatmentBegin + 40, 0, 1, Arg(L"Mahnung"), 1e13, ok);
         },
         [](auto& r, auto* ok) { return r.SetReminder(Arg(L"M1"), kTreatmentBegin + 40, 0, 1, Arg(L"Mahnung"), 5.0, ok); },
         136 + 513, "SetReminder(dAmountReminder)"},
        {"reminder NaN",
         [nan](auto& r, auto* ok) {
             return r.SetReminder(Arg(L"M1"), kTreatmentBegin + 40, 0, 1, Arg(L"Mahnung"), nan, ok);
         },
         [](auto& r, auto* ok) { return r.SetReminder(Arg(L"M1"), kTreatmentBegin + 40, 0, 1, Arg(L"Mahnung"), 5.0, ok); },
         136 + 513, "SetReminder(dAmountReminder)"},
    };
    int n = 0;
    for (const bool loaded : {false, true})
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (loaded ? " loaded" : " set"));
            NewManager();
            if (loaded)
                ASSERT_TRUE(LoadQrSample()) << Abort();
            else
                Build(Basic(Slip::EsrQR));
            const auto before = GetXmlOf(manager_.get(), 0);
            ASSERT_EQ(before.status, VARIANT_TRUE) << U(before.abort);
            VARIANT_BOOL ok = VARIANT_TRUE;
            EXPECT_EQ(row.refused(*request_, &ok), row.status);
            EXPECT_EQ(ok, VARIANT_FALSE);
            // Every exit, again and again, answers the refused call.
            for (int again = 0; again < 2; ++again) {
                const std::string pdf = Out("kept" + std::to_string(++n) + ".pdf");
                HRESULT hr = S_OK;
                EXPECT_FALSE(Print(pdf, &hr));
                EXPECT_EQ(hr, row.status);
                EXPECT_NE(Abort().find(row.named), std::string::npos) << Abort();
                EXPECT_FALSE(std::filesystem::exists(pdf));
                const auto written = GetXmlOf(manager_.get(), 0);
                EXPECT_EQ(written.status, VARIANT_FALSE);
                EXPECT_EQ(written.hr, row.status);
                EXPECT_NE(U(written.abort).find(row.named), std::string::npos) << U(written.abort);
            }
            // Another setter's success does not lift it; its own does.
            ASSERT_EQ(request_->SetInvoice(Arg(L"R1"), kTreatmentBegin + 30, 0, &ok), S_OK);
            EXPECT_EQ(GetXmlOf(manager_.get(), 0).status, VARIANT_FALSE);
            ASSERT_EQ(row.mended(*request_, &ok), S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
            const auto written = GetXmlOf(manager_.get(), 0);
            EXPECT_EQ(written.status, VARIANT_TRUE) << U(written.abort);
            EXPECT_TRUE(Print(Out("kept" + std::to_string(++n) + ".pdf"))) << Abort();
        }
}

// With a debitor other than the patient, a refused QR-bill setter refuses every copy whose page
// shows the payer's payment data (823) and leaves the patient's copies, which show none, to print
// -- the same whichever check refused it (a text, the slip type, the account, the reference, an
// address, a QR reference in the note). GetXML answers 826 naming the setter, also for 4.40.
TEST_F(SlipJudgementTest, WhichCopiesARefusedQrBillSetterLeavesDependsOnItsRefusalAlone) {
    const struct {
        const char* name;
        std::function<HRESULT(IGeneralInvoiceRequest&, VARIANT_BOOL*)> call;
        const char* setter;
    } rows[] = {
        {"text", [](auto& r, auto* ok) {
             return r.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung\u2011 17"), nullptr, nullptr, 30, ok);
         }, "SetEsrQR"},
        {"slip type", [](auto& r, auto* ok) {
             return r.SetEsrQR(enRedPayinSlipQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 17"), nullptr, nullptr, 30, ok);
         }, "SetEsrQR"},
        {"account", [](auto& r, auto* ok) {
             return r.SetEsrQR(enEsrQR, Arg(kOrdinaryIban), Arg(kReference27), Arg(L"Rechnung 17"), nullptr, nullptr, 30, ok);
         }, "SetEsrQR"},
        {"reference", [](auto& r, auto* ok) {
             return r.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(L"12345"), Arg(L"Rechnung 17"), nullptr, nullptr, 30, ok);
         }, "SetEsrQR"},
        {"address", [](auto& r, auto* ok) {
             ComPtr<IAddress> creditor = Company(r, L"\u00A0");
             return r.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 17"), nullptr, creditor.get(), 30, ok);
         }, "SetEsrQR"},
        {"QR reference in the note", [](auto& r, auto* ok) {
             return r.SetEsrRedQR(Arg(kOrdinaryIban), Arg(nullptr), Arg(L"210000000003139471430009017#Rechnung"), nullptr,
                                  nullptr, 30, ok);
         }, "SetEsrRedQR"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NewManager();
        Build(Basic(Slip::EsrQR));
        SetPayer(L"Meier", L"Hans", L"Zahlweg 3", L"Bern");
        VARIANT_BOOL ok = VARIANT_TRUE;
        row.call(*request_, &ok);
        ASSERT_EQ(ok, VARIANT_FALSE);
        for (const char* form : {"summary4patient", "detail4patient", "summary4debitor", "detail4debitor"}) {
            SCOPED_TRACE(form);
            const std::string pdf = Out("copy" + std::to_string(++n) + ".pdf");
            LONG ts = 0;
            VARIANT_BOOL status = VARIANT_FALSE;
            ComPtr<IGeneralInvoiceResult> result;
            const HRESULT hr = manager_->Print(Arg(W(std::string(form) + "(PDF_NOPRINT=" + pdf + ";)")), 0, enNo, enYes,
                                               enNo, Arg(L""), &ts, result.put(), &status);
            const bool patientCopy = std::string(form).find("patient") != std::string::npos;
            if (patientCopy) {
                EXPECT_EQ(status, VARIANT_TRUE) << Abort();
                EXPECT_TRUE(std::filesystem::exists(pdf));
            } else {
                EXPECT_EQ(status, VARIANT_FALSE);
                EXPECT_EQ(hr, 310 + 513);
                EXPECT_NE(Abort().find(row.setter), std::string::npos) << Abort();
            }
        }
        for (const LONG attributes : {LONG{0}, static_cast<LONG>(enGenerateDowngradeToV440)}) {
            const auto written = GetXmlOf(manager_.get(), attributes);
            EXPECT_EQ(written.status, VARIANT_FALSE);
            EXPECT_EQ(written.hr, 313 + 513) << attributes;
            EXPECT_NE(U(written.abort).find(row.setter), std::string::npos) << U(written.abort);
        }
    }
}

// A QR reference before the "#" of a red QR-bill's note (ordinary IBAN), in any form SetEsrQR
// takes -- 27 digits, 26 (its check digit to come), blanks among them -- is refused by the one
// payable judgement of file and page, set (648 at the setter, then 826/823) or loaded (826/823),
// never carried as the message with the reference type NON. An RF reference there is taken. A
// set note is named by its argument, a loaded one by its attribute (customer_note) with the
// result's getter, then the setter, as the remedy.
TEST_F(SlipJudgementTest, AQrReferenceBeforeTheHashOfARedQrBillIsRefusedSetOrLoaded) {
    const struct {
        const char* note;
        bool refused;
    } rows[] = {
        {"210000000003139471430009017#Rechnung 17", true},
        {"21000000000313947143000901#Rechnung", true},
        {"21 00000 00003 13947 14300 09017#Rechnung", true},
        {"RF18539007547034#Rechnung 17", false},
        {"Rechnung 17 #2", false},
    };
    int n = 0;
    for (const auto& row : rows)
        for (const bool loaded : {false, true}) {
            SCOPED_TRACE(std::string(row.note) + (loaded ? " loaded" : " set"));
            NewManager();
            if (loaded) {
                ASSERT_TRUE(LoadQrSample([&](std::string& xml) {
                    const size_t open = xml.find("<invoice:esrQR ");
                    ASSERT_NE(open, std::string::npos);
                    xml.replace(open, xml.find('>', open) - open,
                                std::string("<invoice:esrQR type=\"redPayinSlipQR\" iban=\"CH5800791123000889012\" "
                                            "customer_note=\"") + row.note + "\"");
                })) << Abort();
            } else {
                Build(Basic(Slip::EsrQR));
                VARIANT_BOOL ok = VARIANT_FALSE;
                const HRESULT hr = request_->SetEsrRedQR(Arg(kOrdinaryIban), Arg(nullptr), Arg(W(row.note)), nullptr,
                                                         nullptr, 30, &ok);
                EXPECT_EQ(ok, row.refused ? VARIANT_FALSE : VARIANT_TRUE) << RequestAbortText(*request_);
                if (row.refused) {
                    EXPECT_EQ(hr, 135 + 513);
                }
            }
            const std::string pdf = Out("qrrnote" + std::to_string(++n) + ".pdf");
            HRESULT hr = S_OK;
            const bool printed = Print(pdf, &hr);
            const std::string printAbort = Abort();
            const auto written = GetXmlOf(manager_.get(), 0);
            if (row.refused) {
                EXPECT_FALSE(printed);
                EXPECT_EQ(hr, 310 + 513);
                // A set note is named by its setter's argument; a loaded one by its attribute, with
                // the result's getter before the setter as the remedy.
                const std::string named = loaded ? "esrQR/@customer_note: Vor dem '#' steht die QR-Referenz"
                                                 : "SetEsrRedQR(bstrCustomerNote): Vor dem '#' steht die QR-Referenz";
                for (const std::string& abort : {printAbort, U(written.abort)}) {
                    EXPECT_NE(abort.find(named), std::string::npos) << abort;
                    EXPECT_EQ(abort.find("bei einer geladenen Datei: GetEsrRedQR des Resultats, dann SetEsrRedQR.") !=
                                  std::string::npos,
                              loaded)
                        << abort;
                }
                EXPECT_EQ(written.status, VARIANT_FALSE);
                EXPECT_EQ(written.hr, 313 + 513);
                continue;
            }
            ASSERT_TRUE(printed) << Abort();
            ASSERT_EQ(written.status, VARIANT_TRUE) << U(written.abort);
            const auto fields = rechnova::print::test::PayloadFields(pdf);
            if (!loaded) {
                EXPECT_EQ(fields[27], std::string(row.note).rfind("RF", 0) == 0 ? "SCOR" : "NON");
            }
            EXPECT_EQ(fields[28].find("2100"), std::string::npos) << fields[28];
        }
}


// A value that a setter stores and the file writes as stored is judged against the facets the
// published schema gives its place, where it is given: past them (a zip of ten characters, a
// bank account that is no participant number, a post account of seven middle digits, a bank
// reference with a dash, an IBAN with a letter in its clearing number, a creditor reference with
// blanks) it is refused by its setter with 644 (length) or 650 (form), naming the setter and the
// argument. The address object keeps what it had; a slip setter's refusal stays refused: GetXML
// (826) and Print answer it naming the same argument. At the facet the value is taken and the
// file passes xmllint against the published schema.
TEST_F(SlipJudgementTest, AValueTheFileCannotCarryIsRefusedWhereItIsGiven) {
    const wchar_t* const kLetterQrIban = L"CH9831A99123000889012";   // mod 97 holds, a letter at 7
    const wchar_t* const kLetterIban = L"CH710079A123000889012";     // mod 97 holds, a letter at 9
    // One setter's call with the value of a row.
    using Call = std::function<HRESULT(const std::wstring& value, VARIANT_BOOL* ok)>;
    auto bank = [&]() {
        ComPtr<IAddress> a = Company(*request_, L"Bank AG");
        EXPECT_TRUE(a);
        return a;
    };
    const Call esr = [&](const std::wstring& v, VARIANT_BOOL* ok) {
        return request_->SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(v), nullptr, nullptr, 30, ok);
    };
    const Call redPost = [&](const std::wstring& v, VARIANT_BOOL* ok) {
        return request_->SetEsrRed(Arg(v), Arg(nullptr), Arg(nullptr), Arg(L"Bemerkung"), nullptr, nullptr, 30, ok);
    };
    const Call redReference = [&](const std::wstring& v, VARIANT_BOOL* ok) {
        return request_->SetEsrRed(Arg(L"01-12345-6"), Arg(kOrdinaryIban), Arg(v), Arg(L"Bemerkung"), bank().get(),
                                   nullptr, 30, ok);
    };
    const Call qrIban = [&](const std::wstring& v, VARIANT_BOOL* ok) {
        return request_->SetEsrQR(enEsrQR, Arg(v), Arg(kReference27), Arg(L"Rechnung 17"), nullptr, nullptr, 30, ok);
    };
    const Call redQrIban = [&](const std::wstring& v, VARIANT_BOOL* ok) {
        return request_->SetEsrRedQR(Arg(v), Arg(nullptr), Arg(L"Rechnung 17"), nullptr, nullptr, 30, ok);
    };
    const Call redQrNote = [&](const std::wstring& v, VARIANT_BOOL* ok) {
        return request_->SetEsrRedQR(Arg(kOrdinaryIban), Arg(nullptr), Arg(v), nullptr, nullptr, 30, ok);
    };
    const struct {
        const char* named;  // setter and argument, as the refusal names them
        Slip slip;
        Call call;          // null: the debitor's address object (SetPostal)
        std::wstring past;  // past the facet: refused
        HRESULT status;
        const char* cause;
        std::wstring at;  // at the facet: taken, and the file is valid
    } rows[] = {
        {"SetPostal(bstrZip)", Slip::Esr, nullptr, L"1234567890", 131 + 513, "Der Text ist l\u00E4nger als 9 Zeichen",
         L"123456789"},
        {"SetPostal(bstrZip)", Slip::EsrQR, nullptr, L"CH-8000 Z\u00FCrich 1", 131 + 513, "l\u00E4nger als 9",
         L"CH-8000"},
        {"SetEsr(bstrBankAccount)", Slip::Esr, esr, L"010001628", 137 + 513, "Der Wert '010001628' hat nicht die Form",
         L"01-162-8"},
        {"SetEsr(bstrBankAccount)", Slip::Esr, esr, L"", 137 + 513, "Der Wert '' hat nicht die Form", L"01-1-0"},
        {"SetEsrRed(bstrPostAccount)", Slip::EsrRed, redPost, L"01-1234567-8", 137 + 513, "'01-1234567-8'",
         L"01-123456-7"},
        {"SetEsrRed(bstrReferenceNumber)", Slip::EsrRed, redReference, L"12-34", 137 + 513, "'0000012-34'",
         L"1234567890"},
        {"SetEsrQR(bstrIBAN)", Slip::EsrQR, qrIban, kLetterQrIban, 137 + 513, "(LI|CH)[0-9]{7}[0-9A-Z]{12}", kQrIban},
        {"SetEsrRedQR(bstrIBAN)", Slip::EsrQR, redQrIban, kLetterIban, 137 + 513, "'CH710079A123000889012'",
         kOrdinaryIban},
        {"SetEsrRedQR(bstrCustomerNote)", Slip::EsrQR, redQrNote, L"RF18 5390 0754 7034#Rechnung", 137 + 513,
         "'RF18 5390 0754 7034'", L"RF18539007547034#Rechnung"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.named) + " [" + U(row.past) + "]");
        NewManager();
        Build(Basic(row.slip));
        VARIANT_BOOL ok = VARIANT_TRUE;
        HRESULT hr = S_OK;
        ComPtr<IAddress> payer = Person(*request_, L"Meier", L"Anna", false, L"Zahlweg 3", L"Bern");
        ASSERT_TRUE(payer);
        if (!row.call) {
            const AddressView before = View(payer.get());
            hr = payer->SetPostal(Arg(L"Zahlweg 3"), Arg(nullptr), Arg(row.past), Arg(L"Bern"), Arg(nullptr), Arg(L"CH"),
                                  &ok);
            Bstr abort;
            VARIANT_BOOL got = VARIANT_FALSE;
            ASSERT_EQ(payer->GetAbortInfo(abort.put(), &got), S_OK);
            EXPECT_NE(U(abort.str()).find(std::string(row.named) + ": "), std::string::npos) << U(abort.str());
            EXPECT_NE(U(abort.str()).find(row.cause), std::string::npos) << U(abort.str());
            EXPECT_TRUE(View(payer.get()) == before) << "the address object changed";
        } else {
            hr = row.call(row.past, &ok);
            const std::string abort = RequestAbortText(*request_);
            EXPECT_NE(abort.find(std::string(row.named) + ": Der Wert"), std::string::npos) << abort;
            EXPECT_NE(abort.find(row.cause), std::string::npos) << abort;
            // The refusal stays: the file and the page answer it, naming the same argument.
            const auto written = GetXmlOf(manager_.get(), 0);
            EXPECT_EQ(written.status, VARIANT_FALSE);
            EXPECT_EQ(written.hr, 313 + 513);
            EXPECT_NE(U(written.abort).find(row.named), std::string::npos) << U(written.abort);
            const std::string pdf = Out("outside" + std::to_string(++n) + ".pdf");
            EXPECT_FALSE(Print(pdf));
            EXPECT_NE(Abort().find(row.named), std::string::npos) << Abort();
            EXPECT_FALSE(std::filesystem::exists(pdf));
        }
        EXPECT_EQ(ok, VARIANT_FALSE);
        EXPECT_EQ(hr, row.status);
        // At the facet: taken, written, valid.
        ok = VARIANT_FALSE;
        if (!row.call) {
            ASSERT_EQ(payer->SetPostal(Arg(L"Zahlweg 3"), Arg(nullptr), Arg(row.at), Arg(L"Bern"), Arg(nullptr),
                                       Arg(L"CH"), &ok),
                      S_OK);
            ASSERT_EQ(request_->SetDebitor(Arg(kGln), payer.get(), &ok), S_OK) << RequestAbortText(*request_);
        } else {
            ASSERT_EQ(row.call(row.at, &ok), S_OK) << RequestAbortText(*request_);
        }
        ASSERT_EQ(ok, VARIANT_TRUE);
        const auto written = GetXmlOf(manager_.get(), 0);
        ASSERT_EQ(written.status, VARIANT_TRUE) << U(written.abort);
        EXPECT_TRUE(ValidFile(U(written.file)));
    }
}


// A part missing because the address object refused the call that gives it is named by that call
// and the argument it refused, by the setter that takes the address and by GetXML and Print: a
// creditor or debitor whose SetPostal refused its street ("Haus № 7", 643, the character quoted
// with four characters either side) lacks "SetPostal(bstrStreet)", not its zip; one whose SetCompany refused its
// name lacks "SetCompany(bstrCompanyName)". The call made right names the part no more.
TEST_F(SlipJudgementTest, APartMissingBecauseItsCallWasRefusedIsNamedByThatCall) {
    for (const auto& row : RefusedCallRows()) {
        SCOPED_TRACE(row.named);
        NewManager();
        ExpectRefusedCallNamed(manager_.get(), *request_, row, Root());
    }
}


// Every text argument of the setters of every interface (as the interface description lists
// them) that the table rows lands in a place of the published 4.50 schema that the
// table names; the place's facets, read from the schema by the core's own reader, say that the
// row's value past them breaks them and that the value that fits does not. A value the file could
// not carry as the writer writes it (a zip, a phone entry or the fax as one text, an e-mail whose
// cut keeps no at sign with a character after it, a request id, a TC token, a specialty, a law's
// or card's id) is refused by its setter, which leaves the object as it was; one the writer cuts
// or derives is taken; the file of every value taken is valid for xmllint.
TEST_F(SlipJudgementTest, EverySetterTextTheFileCarriesIsJudgedByItsSchemaPlace) {
    const std::string schema = RECHNOVA_SAMPLE_DIR "/../schemas/generalInvoiceRequest_450.xsd";
    std::ifstream in(RECHNOVA_TEST_DATA "/../../Rechnova450.idl");
    const std::string idl((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(idl.empty());
    // Every text argument of the setters of every interface has its row, or its reason in the
    // list of those without one; the extension of a phone entry is not written. The interfaces
    // whose setters take a text: the manager, the address object, the request, the service input.
    std::set<std::string> interfaces;
    const std::set<std::string> arguments = IdlTextArguments(idl, interfaces);
    EXPECT_EQ(interfaces, (std::set<std::string>{"IRechnova", "IAddress", "IGeneralInvoiceRequest", "IServiceExInput"}));
    std::set<std::string> rowed = {"AddPhone(bstrExt)", "SetFax(bstrExt)"};
    for (const auto& unplaced : UnplacedArguments()) {
        EXPECT_TRUE(arguments.count(unplaced.argument)) << unplaced.argument << " is no argument";
        EXPECT_TRUE(rowed.insert(unplaced.argument).second) << unplaced.argument << " listed twice";
    }
    for (const auto& row : FileFacetRows()) {
        const std::string named = row.named;
        const std::string method = named.substr(0, named.find('('));
        const std::regex argument(R"(bstr\w+)");
        for (auto a = std::sregex_iterator(named.begin(), named.end(), argument); a != std::sregex_iterator(); ++a)
            rowed.insert(method + "(" + (*a).str() + ")");
    }
    for (const std::string& argument : arguments) EXPECT_TRUE(rowed.count(argument)) << argument << " has no row";
    // The ambulatory lines' component takes the service input.
    ASSERT_TRUE(RegisterComponent("libambulantChecker.so"));

    for (const auto& row : FileFacetRows()) {
        SCOPED_TRACE(std::string(row.named) + " [" + U(row.beyond) + "]");
        const rechnova::xml::ValueFacets& facets = rechnova::xml::ValueFacetsOf(schema, row.owner, row.member);
        ASSERT_TRUE(facets.declared) << row.owner << "/" << row.member;
        EXPECT_TRUE(facets.maxLength != SIZE_MAX || !facets.patterns.empty() || !facets.enumeration.empty())
            << "no facet";
        EXPECT_NE(rechnova::xml::BreakOfFacets(facets, row.carried.empty() ? row.beyond : row.carried),
                  rechnova::xml::FacetBreak::None);
        if (row.past == PastFacet::Refused && row.carried.empty()) {
            EXPECT_EQ(rechnova::xml::BreakOfFacets(facets, row.at), rechnova::xml::FacetBreak::None);
        }
        NewManager();
        ExpectFileFacetJudged(manager_.get(), *request_, row, Root());
    }
}

// A ZSR number given as the service input's physician ids is kept as given where neither is a
// GLN (4.40 and 4.30 carry it): the 4.50 file is refused naming the service, the attribute and the
// number; a text that is neither a GLN nor a ZSR number is written as the stand-in.
TEST_F(SlipJudgementTest, AServiceInputsZsrNumberIsKeptAndATextThatIsNoIdIsTheStandIn) {
    ASSERT_TRUE(RegisterComponent("libambulantChecker.so"));
    for (const bool zsr : {true, false}) {
        SCOPED_TRACE(zsr ? "ZSR number" : "no id");
        NewManager();
        ASSERT_EQ(BuildInvoice(*request_, Basic(Slip::EsrRed)), "");
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(AmbulatoryLine(-1, 2)(*request_, zsr ? L"F163212" : L"123", &ok), S_OK) << RequestAbortText(*request_);
        const GetXmlAnswer written = GetXmlOf(manager_.get(), 0);
        if (zsr) {
            EXPECT_EQ(written.hr, 425 + 513);
            EXPECT_NE(U(written.abort).find("'provider_id'"), std::string::npos) << U(written.abort);
            EXPECT_NE(U(written.abort).find("F163212"), std::string::npos) << U(written.abort);
        } else {
            ASSERT_EQ(written.hr, S_OK) << U(written.abort);
            const std::string file = WrittenInvoice(manager_.get());
            for (const char* attribute : {"provider_id", "responsible_id"})
                EXPECT_NE(file.find(std::string(attribute) + "=\"2099999999998\""), std::string::npos) << attribute;
            EXPECT_EQ(WrittenFileFault(manager_.get()), "");
        }
    }
}

// One step past blanks and zero-width spaces: a loaded party whose name, zip or city holds only
// characters Unicode lists as white space or default ignorable -- a figure space, a narrow
// no-break space, an ideographic space, a byte order mark, a word joiner, the Mongolian vowel
// separator, a variation selector, a Mongolian variation selector, a Khmer inherent vowel, a tag
// space -- lacks that part: neither exit writes or prints it, each names the element.
TEST_F(SlipJudgementTest, AnyPartOfCharactersThatShowNothingIsMissingInALoadedFile) {
    const char* const characters[] = {"&#x2007;", "&#x202F;", "&#x3000;", "&#xFEFF;", "&#x2060;",
                                      "&#x180E;", "&#xFE0F;", "&#x180B;", "&#x17B4;", "&#xE0020;"};
    int n = 0;
    for (const bool creditor : {false, true})
        for (const char* element : {"familyname", "zip", "city"})
            for (const char* character : characters) {
                SCOPED_TRACE(std::string(creditor ? "creditor " : "debitor ") + element + " " + character);
                NewManager();
                const std::string block = creditor ? "<invoice:creditor" : "<invoice:debitor";
                ASSERT_TRUE(LoadQrSample([&](std::string& xml) {
                    const size_t open = xml.find(std::string("<invoice:") + element, xml.find(block));
                    ASSERT_NE(open, std::string::npos);
                    const size_t from = xml.find('>', open) + 1;
                    xml.replace(from, xml.find('<', from) - from, std::string(character) + character);
                })) << Abort();
                const std::string lacking = std::string(creditor ? "Kreditor (" : "Debitor (") + element + ")";
                const std::string pdf = Out("shownothing" + std::to_string(++n) + ".pdf");
                HRESULT hr = S_OK;
                EXPECT_FALSE(Print(pdf, &hr));
                EXPECT_EQ(hr, creditor ? 310 + 513 : 505 + 513);
                EXPECT_NE(Abort().find(lacking), std::string::npos) << Abort();
                EXPECT_FALSE(std::filesystem::exists(pdf));
                const auto written = GetXmlOf(manager_.get(), 0);
                EXPECT_EQ(written.status, VARIANT_FALSE);
                EXPECT_EQ(written.hr, creditor ? 313 + 513 : 505 + 513);
                EXPECT_NE(U(written.abort).find(lacking), std::string::npos) << U(written.abort);
            }
}


// A loaded file's orange slip whose bank, or whose biller that the slip names as creditor, lacks a
// part (empty but for blanks, no-break spaces, zero-width spaces or line separators) is refused as
// the slip it leaves unpayable, in every version: neither exit writes or prints it, each names the
// party and the element (no setter took it) and the result's getter before the setter.
TEST_F(SlipJudgementTest, ALoadedOrangeSlipsAddressLackingAPartIsNamedByItsElement) {
    const struct {
        const char* block;
        const char* named;   // the party as the refusal names it
        const char* remedy;  // the getter and setter that mend it
    } parties[] = {
        {"<invoice:bank", "Bank", "GetEsr des Resultats, dann SetEsr."},
        {"<invoice:biller", "Rechnungssteller", "GetBiller des Resultats, dann SetBiller."},
    };
    const char* const samples[] = {"elexis_440_tg_kvg_tarmed_lab_drug.xml", "elexis_440_tg_mvg_esr9.xml",
                                   "handmade_430_tg_kvg_tarmed_lab_drug_from_elexis440.xml"};
    int n = 0;
    for (const char* sample : samples)
        for (const auto& party : parties)
            for (const char* element : {"zip", "city"})
                for (const char* characters : {"&#xA0;", "&#x200B;&#x9;", "&#x2028;"}) {
                    SCOPED_TRACE(std::string(sample) + " " + party.block + " " + element + " " + characters);
                    NewManager();
                    std::string xml = ReadFileText(std::string(RECHNOVA_SAMPLE_DIR "/") + sample);
                    // One sample's slip names no bank.
                    if (xml.find(party.block) == std::string::npos) continue;
                    const size_t open = xml.find(std::string("<invoice:") + element, xml.find(party.block));
                    ASSERT_NE(open, std::string::npos);
                    const size_t from = xml.find('>', open) + 1;
                    xml.replace(from, xml.find('<', from) - from, characters);
                    ASSERT_TRUE(LoadText(xml)) << Abort();
                    const std::string lacking = std::string(party.named) + " (" + element + ")";
                    const std::string pdf = Out("loadedslip" + std::to_string(++n) + ".pdf");
                    HRESULT hr = S_OK;
                    EXPECT_FALSE(Print(pdf, &hr));
                    EXPECT_EQ(hr, 313 + 513);
                    EXPECT_FALSE(std::filesystem::exists(pdf));
                    const auto written = GetXmlOf(manager_.get(), 0);
                    EXPECT_EQ(written.status, VARIANT_FALSE);
                    EXPECT_EQ(written.hr, 313 + 513);
                    for (const std::string& text : {Abort(), U(written.abort)}) {
                        EXPECT_NE(text.find(lacking), std::string::npos) << text;
                        EXPECT_NE(text.find(party.remedy), std::string::npos) << text;
                    }
                }
}

}  // namespace

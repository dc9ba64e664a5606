// The printed pages of the default forms as their readers see them: each invoice of a table
// (physician with ESR slip, a company with long names with ESR slip and with QR-bill, hospital stay in tiers payant
// with case details and a DRG, storno, reminder, VVG with tariff 590, ORG in tiers garant, the
// longest values of the test invoice table, whose remark and diagnosis print whole)
// printed in German, French and Italian, in 4.50, 4.40 and 4.30, by the default jobs and the
// summary and detail keys, without a logo and with a logo of 50 x 15 mm and the slip geometry on
// the summaries.
// pdftotext -bbox gives the words of every page with their boxes: no two words overlap, no
// "{FIELD}" placeholder is left, and every GLN, IBAN and reference of the invoice is printed
// whole wherever it starts (and at least once). The page header holds no caption without its
// value and no value without its caption, and on detail pages the patient's birth date whole;
// no page shows a header line twice or the same caption twice before an amount.
#include "coretest.h"

#include "print/slips/slipart.h"
#include "print/tests/printtest.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace {

using namespace rechnova::test;

using rechnova::print::test::Page;
using rechnova::print::test::ReadWords;
using rechnova::print::test::Word;

// The text of a page with single blanks between its words, in reading order of pdftotext.
std::string JoinedText(const Page& page) {
    std::string text;
    for (const Word& w : page) text += (text.empty() ? "" : " ") + w.text;
    return text;
}

// What one printed invoice must show; the values are the texts as the forms print them.
struct Expected {
    std::vector<std::string> wholeValues;  // GLNs, IBANs and references that the invoice prints
    std::string birthDate = "03.08.1961";  // the patient's, in the header of every detail page
    // Texts that print whole, their words in order (wrapped as they come), on the first page of
    // every form and on any other page that shows their first words.
    std::vector<std::string> wholeTexts{};
};

// The words of a text, split at blanks.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// A whole text on a page: read line by line, left to right, its words stand one after the other
// wherever its first words do, and (on a form's first page) somewhere at all.
std::string CheckWholeText(const Page& page, const std::string& text, bool required, const std::string& where) {
    std::vector<const Word*> order;
    for (const Word& w : page) order.push_back(&w);
    std::stable_sort(order.begin(), order.end(), [](const Word* a, const Word* b) {
        return std::make_pair(std::lround(a->y0 * 4), a->x0) < std::make_pair(std::lround(b->y0 * 4), b->x0);
    });
    const std::vector<std::string> words = Words(text);
    const size_t head = std::min<size_t>(words.size(), 4);
    std::string findings;
    bool shown = false;
    for (size_t at = 0; at + head <= order.size(); ++at) {
        size_t k = 0;
        while (k < head && order[at + k]->text == words[k]) ++k;
        if (k < head) continue;
        shown = true;
        while (k < words.size() && at + k < order.size() && order[at + k]->text == words[k]) ++k;
        if (k < words.size())
            findings += where + "\"" + words.front() + " …\" printed up to word " + std::to_string(k) + " of " +
                        std::to_string(words.size()) + " (\"" + words[k - 1] + "\", then \"" +
                        (at + k < order.size() ? order[at + k]->text : std::string()) + "\")\n";
    }
    if (required && !shown) findings += where + "\"" + words.front() + " …\" is not printed\n";
    return findings;
}

// The page header lies above its rule (1150 twips).
constexpr double kHeaderBottom = 1150 / 20.0;

bool HasDigit(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The header's texts: every part between two " · " holds a caption and its value, a page
// caption has its number (the page's own: each PDF holds one job, numbered from 1), and no yes
// or no stands alone.
std::string CheckHeader(const Page& page, size_t number, const Expected& expected, const std::string& where) {
    std::vector<const Word*> boxes;
    for (const Word& w : page)
        if (w.y1 <= kHeaderBottom) boxes.push_back(&w);
    std::sort(boxes.begin(), boxes.end(), [](const Word* a, const Word* b) {
        return std::make_pair(std::lround(a->y0 * 4), a->x0) < std::make_pair(std::lround(b->y0 * 4), b->x0);
    });
    std::vector<std::string> words;
    for (const Word* w : boxes) words.push_back(w->text);
    std::string findings;
    static const std::set<std::string> kYesNo = {"ja", "nein", "oui", "non", "sì", "no"};
    static const std::set<std::string> kPage = {"Seite", "Page", "Pagina"};
    size_t partWords = 0;
    bool separated = false;
    for (size_t i = 0; i < words.size(); ++i) {
        if (kYesNo.count(words[i])) findings += where + "header: value \"" + words[i] + "\" without caption\n";
        if (kPage.count(words[i]) && (i + 1 == words.size() || !HasDigit(words[i + 1])))
            findings += where + "header: \"" + words[i] + "\" without number\n";
        else if (kPage.count(words[i]) && words[i + 1] != std::to_string(number))
            findings += where + "header: \"" + words[i] + " " + words[i + 1] + "\" on page " + std::to_string(number) + "\n";
        if (words[i] == "·" || i + 1 == words.size()) {
            if (words[i] != "·") ++partWords;
            if (separated && partWords < 2)
                findings += where + "header: caption without value before word " + std::to_string(i + 1) + "\n";
            separated = separated || words[i] == "·";
            partWords = 0;
        } else {
            ++partWords;
        }
    }
    // A detail page names the patient in its header line: with the whole birth date.
    if (separated && std::find(words.begin(), words.end(), expected.birthDate) == words.end())
        findings += where + "header without the birth date " + expected.birthDate + "\n";
    return findings;
}

// The lines of a page (words of one top, left to right), each cut into phrases where the gap
// between two words is wider than a blank.
std::vector<std::vector<std::vector<const Word*>>> Phrases(const Page& page) {
    std::map<long, std::vector<const Word*>> lines;
    for (const Word& w : page) lines[std::lround(w.y0 * 4)].push_back(&w);
    std::vector<std::vector<std::vector<const Word*>>> result;
    for (auto& [top, words] : lines) {
        std::sort(words.begin(), words.end(), [](const Word* a, const Word* b) { return a->x0 < b->x0; });
        auto& line = result.emplace_back();
        for (size_t i = 0; i < words.size(); ++i) {
            if (i == 0 || words[i]->x0 - words[i - 1]->x1 > 4) line.emplace_back();
            line.back().push_back(words[i]);
        }
    }
    return result;
}

std::string PhraseText(const std::vector<const Word*>& phrase) {
    std::string text;
    for (const Word* w : phrase) text += (text.empty() ? "" : " ") + w->text;
    return text;
}

// A header line (six columns or more, no digit) printed twice on the page, and a caption printed
// twice before an amount that ends its line ("Fälliger Betrag 35.15" and "Fälliger Betrag: 35.15").
std::string CheckRepeats(const Page& page, const std::string& where) {
    static const std::regex amount("-?[0-9]+\\.[0-9]{2}");
    std::string findings;
    std::set<std::string> headerLines, captions;
    for (const auto& line : Phrases(page)) {
        std::string text;
        for (const auto& phrase : line) text += (text.empty() ? "" : " ") + PhraseText(phrase);
        if (line.size() >= 6 && !HasDigit(text) && !headerLines.insert(text).second)
            findings += where + "line printed twice: \"" + text + "\"\n";
        if (line.size() >= 2) {
            std::string caption = PhraseText(line[line.size() - 2]);
            const bool lower = std::any_of(caption.begin(), caption.end(), [](unsigned char c) { return std::islower(c); });
            if (HasDigit(caption) || !lower || !std::regex_match(PhraseText(line.back()), amount)) continue;
            if (caption.back() == ':') caption.pop_back();
            if (!captions.insert(caption).second) findings += where + "caption twice: \"" + caption + "\"\n";
        }
    }
    return findings;
}

// The text with every run of white space as one blank, trimmed.
std::string Collapsed(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A page with a QR-bill's payment part shows what its symbol carries: the creditor's and the
// payer's names as the payload has them, and its message whole or, cut between words, ending in
// "…". A page whose payment part is voided (a credit) carries no symbol.
std::string CheckQrBill(const std::string& pdf, size_t page, const std::string& text, const std::string& where) {
    static const char* const kTitles[] = {"Zahlteil", "Section paiement", "Sezione pagamento"};
    if (std::none_of(std::begin(kTitles), std::end(kTitles),
                     [&](const char* t) { return text.find(t) != std::string::npos; }))
        return "";
    const std::string stem = pdf.substr(0, pdf.size() - 4) + "_qr" + std::to_string(page);
    Shell("pdftoppm -gray -singlefile -r 150 -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
          ShellQuote(pdf) + " " + ShellQuote(stem));
    const std::string payload = rechnova::print::test::ZxingDecodePgm(stem + ".pgm");
    std::remove((stem + ".pgm").c_str());
    const bool voided = text.find("XXXXX.XX") != std::string::npos;
    if (voided) return payload.empty() ? "" : where + "a voided payment part carries a symbol\n";
    if (payload.empty()) return where + "payment part without a symbol that reads\n";
    const std::vector<std::string> lines = rechnova::print::test::PayloadLines(payload);
    if (lines.size() != 31) return where + "payload of " + std::to_string(lines.size()) + " lines\n";
    std::string findings;
    const std::string shown = Collapsed(text);
    for (size_t name : {5u, 21u})
        if (!lines[name].empty() && shown.find(Collapsed(lines[name])) == std::string::npos)
            findings += where + "name \"" + lines[name] + "\" of the symbol is not printed\n";
    const std::string message = Collapsed(lines[29]);
    if (!message.empty() && shown.find(message) == std::string::npos) {
        bool cut = false;
        for (size_t at = message.rfind(' '); at != std::string::npos && at > 0 && !cut; at = message.rfind(' ', at - 1))
            cut = shown.find(message.substr(0, at) + " \u2026") != std::string::npos;
        if (!cut) findings += where + "message \"" + message + "\" of the symbol is not printed\n";
    }
    return findings;
}

// Every finding of one PDF, one line each; empty when the pages read right.
std::string CheckPdf(const std::string& pdf, const Expected& expected, std::string* allText) {
    std::string findings;
    const std::vector<Page> pages = ReadWords(pdf);
    if (pages.empty()) return pdf + ": no pages\n";
    static const std::regex placeholder("\\{[$A-Z][A-Z0-9_]*\\}");
    for (size_t p = 0; p < pages.size(); ++p) {
        const Page& page = pages[p];
        const std::string where = pdf.substr(pdf.rfind('/') + 1) + " page " + std::to_string(p + 1) + ": ";
        // Words overlap when their boxes share more than half a point in both directions.
        for (size_t i = 0; i < page.size(); ++i)
            for (size_t j = i + 1; j < page.size(); ++j) {
                const Word& a = page[i];
                const Word& b = page[j];
                const double w = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
                const double h = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
                if (w > 0.5 && h > 0.5)
                    findings += where + "\"" + a.text + "\" (" + std::to_string(a.x0) + "," + std::to_string(a.y0) +
                                ") overlaps \"" + b.text + "\" (" + std::to_string(b.x0) + "," +
                                std::to_string(b.y0) + ")\n";
            }
        findings += CheckHeader(page, p + 1, expected, where) + CheckRepeats(page, where);
        const std::string text = JoinedText(page);
        *allText += text + "\n";
        std::smatch m;
        if (std::regex_search(text, m, placeholder)) findings += where + "placeholder " + m.str() + "\n";
        findings += CheckQrBill(pdf, p + 1, text, where);
        for (const std::string& whole : expected.wholeTexts) findings += CheckWholeText(page, whole, p == 0, where);
        // A value printed in part (cut at its box, or ending in an ellipsis) starts like itself.
        for (const std::string& value : expected.wholeValues) {
            const std::string start = value.substr(0, std::min<size_t>(value.size(), 7));
            for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1))
                if (text.compare(at, value.size(), value) != 0)
                    findings += where + "\"" + value + "\" printed as \"" + text.substr(at, value.size()) + "\"\n";
        }
    }
    return findings;
}

// A 24-bit BMP file of the given pixels: a grey field with a dark bar, as a logo.
void WriteLogo(const std::string& path, int width, int height) {
    const int stride = (width * 3 + 3) & ~3;
    const uint32_t size = 54 + uint32_t(stride) * uint32_t(height);
    std::string bmp(54, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = char((v >> (8 * i)) & 0xFF);
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    bmp[26] = 1;
    bmp[28] = 24;
    put32(34, size - 54);
    for (int y = 0; y < height; ++y) {
        std::string row(size_t(stride), '\0');
        for (int x = 0; x < width; ++x) {
            const bool bar = y > height / 3 && y < 2 * height / 3 && x > width / 10 && x < 9 * width / 10;
            const char level = bar ? char(10) : char(100);
            row[size_t(x) * 3] = row[size_t(x) * 3 + 1] = row[size_t(x) * 3 + 2] = level;
        }
        bmp += row;
    }
    std::ofstream(path, std::ios::binary) << bmp;
}

// ---------------------------------------------------------------- the invoices

// The longest names the standard allows: a company of 35 characters with a department of 35
// (70 together, as the QR-bill prints them) and a town of 35.
const wchar_t* const kLongCompany = L"Gemeinschaftspraxis Dres. Muster AG";
const wchar_t* const kLongDepartment = L"Innere Medizin und Allgemeinmedizin";
const wchar_t* const kLongCity = L"Langnau am Albis bei Rüschlikon Ost";
const wchar_t* const kRedIban = L"CH5800791123000889012";

using Extra = std::function<void(IGeneralInvoiceRequest&)>;

struct LayoutCase {
    const char* name;
    InvoiceCase invoice;
    Extra extra;
    Expected expected;
};

// A call's answer; the status is read after the call (it is an argument of the same expression).
void Check(IGeneralInvoiceRequest& api, const char* call, HRESULT hr, const VARIANT_BOOL* ok) {
    ASSERT_EQ(hr, S_OK) << call;
    ASSERT_EQ(*ok, VARIANT_TRUE) << call << ": " << rechnova::test::RequestAbortText(api);
}

// A biller (and so the QR-bill's creditor) with the longest name and town, and a patient of
// that town.
void LongNames(IGeneralInvoiceRequest& api) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    ComPtr<IAddress> company;
    ASSERT_EQ(api.get_CreateAddress(company.put()), S_OK);
    Check(api, "SetCompany", company->SetCompany(Arg(kLongCompany), Arg(kLongDepartment), Arg(nullptr), &ok), &ok);
    Check(api, "SetPostal",
          company->SetPostal(Arg(L"Seestrasse 117"), Arg(nullptr), Arg(L"8803"), Arg(kLongCity), Arg(nullptr),
                             Arg(L"CH"), &ok),
          &ok);
    Check(api, "SetBiller",
          api.SetBiller(Arg(rechnova::test::kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                        company.get(), &ok),
          &ok);
    ComPtr<IAddress> patient = rechnova::test::Person(api, L"Beispiel-Oberholzer-Mustermann", L"Anna-Katharina");
    ASSERT_TRUE(patient);
    Check(api, "SetPostal",
          patient->SetPostal(Arg(L"Obere Bahnhofstrasse 123"), Arg(nullptr), Arg(L"8803"), Arg(kLongCity),
                             Arg(nullptr), Arg(L"CH"), &ok),
          &ok);
    Check(api, "SetPatient", api.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), patient.get(), &ok), &ok);
}

// A stationary stay: case details, grouper and statistics records, a DRG service with split factors.
void HospitalStay(IGeneralInvoiceRequest& api) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Check(api, "SetTreatment",
          api.SetTreatment(Arg(L"APID-7"), Arg(L"ACID-9"), kTreatmentBegin, kTreatmentBegin + 2, enZH, enStationary,
                           enAccident, 0.0, &ok),
          &ok);
    Check(api, "SetXtraHospital",
          api.SetXtraHospital(enStationary, kTreatmentBegin + 0.5, 2, enEmergency, enCantonal, enSemiPrivate,
                              Arg(L"M100"), enYes, &ok),
          &ok);
    Check(api, "AddCaseDetail",
          api.AddCaseDetail(Arg(L"742"), Arg(L"F62C"), kTreatmentBegin, kTreatmentBegin + 1, Arg(L"ACID-9"), &ok), &ok);
    Check(api, "AddCaseDetail",
          api.AddCaseDetail(Arg(nullptr), Arg(L"F62D"), kTreatmentBegin + 1, kTreatmentBegin + 2, Arg(L"ACID-9"), &ok),
          &ok);
    Check(api, "AddGrouperRecord", api.AddGrouperRecord(enGrouperAdmissionType, 3, Arg(L"Einweisung durch Arzt"), &ok),
          &ok);
    Check(api, "AddGrouperRecord",
          api.AddGrouperRecord(enGrouperDischargeType, 1, Arg(L"Entlassung nach Hause mit einem sehr langen Namen"),
                               &ok),
          &ok);
    Check(api, "AddBfSRecord",
          api.AddBfSRecord(enBfSResidenceBeforeAdmission, 1, Arg(L"Zuhause in einer sehr langen Umschreibung"), &ok),
          &ok);
    Check(api, "AddBfSRecord",
          api.AddBfSRecord(enBfSAdmissionType, 2, Arg(L"Notfall mit Einweisung durch den Rettungsdienst"), &ok), &ok);
    // The stay's forms, as its file, need all seven records.
    Check(api, "AddGrouperRecord", api.AddGrouperRecord(enGrouperProviderType, 1, Arg(L"Spital"), &ok), &ok);
    Check(api, "AddBfSRecord", api.AddBfSRecord(enBfSDecisionForDischarge, 1, Arg(L"Auf eigene Initiative"), &ok),
          &ok);
    Check(api, "AddBfSRecord", api.AddBfSRecord(enBfSResidenceAfterDischarge, 1, Arg(L"Zuhause"), &ok), &ok);
    LONG id = -1;
    Check(api, "AddService",
          api.AddService(Arg(L"010"), Arg(L"F62C"), Arg(nullptr), 1.0, 1, kTreatmentBegin, kTreatmentBegin + 2,
                         Arg(rechnova::test::kGln), Arg(rechnova::test::kGln), Arg(L"Herzinsuffizienz"), 1.2, 9650.0,
                         0.75, 0.0, 0.0, enObligationYes, Arg(L"RFE[12] Fallpauschale"), Arg(nullptr), enNo, 0, &id,
                         &ok),
          &ok);
    Check(api, "SetXtraDRG", api.SetXtraDRG(id, 0.5, 1.5, &ok), &ok);
}

void Tariff590(IGeneralInvoiceRequest& api) {
    LONG id = -1;
    VARIANT_BOOL ok = VARIANT_FALSE;
    Check(api, "AddService",
          api.AddService(Arg(L"590"), Arg(L"1200"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0,
                         Arg(rechnova::test::kGln), Arg(rechnova::test::kGln), Arg(L"Akupunktur"), 40.0, 1.0, 1.0, 0.0,
                         0.0, enObligationNo, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
          &ok);
}

// The red slip paid to a bank account: its IBAN is printed on the slip.
void RedSlipWithIban(IGeneralInvoiceRequest& api) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    ComPtr<IAddress> bank = rechnova::test::Company(api, L"Zürcher Kantonalbank");
    ASSERT_TRUE(bank);
    Check(api, "SetEsrRed",
          api.SetEsrRed(Arg(L"010123456"), Arg(kRedIban), Arg(L"123"), Arg(L"Bemerkung"), bank.get(), nullptr, 30, &ok),
          &ok);
    Tariff590(api);
}

InvoiceCase Case(const char* name, RoleType role, PlaceType place, TiersModeType tiers, Slip slip, LawType law,
                 bool storno = false, bool reminder = false) {
    InvoiceCase c = rechnova::test::Basic(slip);
    c.name = name;
    c.role = role;
    c.place = place;
    c.tiers = tiers;
    c.law = law;
    c.storno = storno;
    c.reminder = reminder;
    return c;
}

// The invoice of the table whose name begins with `name`.
InvoiceCase TableRow(const std::string& name) {
    for (const InvoiceCase& c : CompleteInvoices())
        if (std::string(c.name).rfind(name, 0) == 0) return c;
    ADD_FAILURE() << "no invoice " << name;
    return CompleteInvoices().front();
}

// The invoice of the table with the longest values.
InvoiceCase LongestValues() {
    for (const InvoiceCase& c : CompleteInvoices())
        if (c.longValues) return c;
    return CompleteInvoices().front();
}

const std::string kGln = "7601000000016";
const std::string kGlnInsurance = "7601003000115";
const std::string kQrIban = "CH44 3199 9123 0008 8901 2";
const std::string kReference = "21 00000 00003 13947 14300 09017";
const std::string kRedIbanBlocks = "CH58 0079 1123 0008 8901 2";

const std::vector<LayoutCase>& LayoutCases() {
    static const std::vector<LayoutCase> cases = {
        {"PhysicianEsr", Case("physician, ESR", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enKVG),
         nullptr, {{kGln, kReference}}},
        {"CompanyEsrLongNames",
         Case("company, ESR", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enKVG), LongNames,
         {{kGln, kReference}}},
        {"PhysicianQrBillLongNames",
         Case("physician, QR-bill", enRolePhysician, enPlacePractice, enTiersGarant, Slip::EsrQR, enKVG), LongNames,
         {{kGln, kQrIban, kReference}}},
        {"HospitalTiersPayant",
         Case("hospital, tiers payant", enRoleHospital, enPlaceHospital, enTiersPayant, Slip::EsrQR, enUVG),
         HospitalStay, {{kGln, kGlnInsurance, kQrIban, kReference}}},
        // A storno prints no slip: its reference is nowhere.
        {"Storno", Case("storno", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enMVG, true), nullptr,
         {{kGln}}},
        {"Reminder", Case("reminder", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enIVG, false, true),
         nullptr, {{kGln, kReference}}},
        {"VvgTariff590", Case("VVG, 590", enRolePhysician, enPlacePractice, enTiersGarant, Slip::EsrRed, enVVG),
         RedSlipWithIban, {{kGln, kRedIbanBlocks}}},
        {"OrgTiersGarant", Case("ORG", enRolePhysician, enPlacePractice, enTiersGarant, Slip::EsrQR, enORG), nullptr,
         {{kGln, kQrIban, kReference}}},
        // Names, streets, towns and remarks as long as the schema allows.
        // The remark of 350 characters prints whole, and so does the diagnosis of 350, wrapped.
        {"LongestValues", LongestValues(), nullptr,
         {{kGln, kQrIban, kReference},
          "03.08.1961",
          {U(LongRemark(L"Bemerkung zur Rechnung")), U(LongRemark(L"Grippe"))}}},
        // Ten stays on the fee detail; a credit, whose payment part is voided.
        {"HospitalFeeDetail", TableRow("hospital stay"), nullptr, {{kGln, kReference}}},
        {"CreditQrBill", TableRow("credit"), nullptr, {{kGln, kQrIban, kReference}}},
    };
    return cases;
}

class PrintPageTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        ASSERT_TRUE(RegisterRenderer());
        m_logo = Root() + "/logo.bmp";
        WriteLogo(m_logo, 591, 177);  // 50 x 15 mm at 300 dpi
    }

    // The invoice built anew in a manager of its own; the logo set when asked.
    void Build(const LayoutCase& c, bool logo, LONG logoWidthMm = 50, LONG logoHeightMm = 15) {
        m_manager = CreateManager();
        ASSERT_TRUE(m_manager);
        m_request = GetRequest(m_manager.get());
        ASSERT_TRUE(m_request);
        ASSERT_EQ(rechnova::test::BuildInvoice(*m_request, c.invoice), "");
        if (c.extra) c.extra(*m_request);
        VARIANT_BOOL ok = VARIANT_FALSE;
        if (logo) {
            ASSERT_EQ(m_manager->SetLogo(Arg(W(m_logo)), logoWidthMm, logoHeightMm, &ok), S_OK);
        }
    }

    // Prints the template; the PDFs it names that exist afterwards.
    std::vector<std::string> Print(const std::string& key, const std::vector<std::string>& pdfs, LONG attributes,
                                   const char* language) {
        std::string files;
        for (const std::string& pdf : pdfs) files += (files.empty() ? "" : ",") + pdf;
        const std::wstring printTemplate =
            W(key + "(PDF_NOPRINT=" + files + ";PRINTLANGUAGE=" + language + ";)");
        LONG timestamp = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        EXPECT_EQ(m_manager->Print(Arg(printTemplate), attributes, enNo, m_addressRight ? enYes : enNo, enNo, Arg(L""),
                                   &timestamp, result.put(), &status),
                  S_OK);
        EXPECT_EQ(status, VARIANT_TRUE) << U(printTemplate) << ": " << U(AbortText(m_manager.get()));
        std::vector<std::string> made;
        for (const std::string& pdf : pdfs)
            if (rechnova::sys::FileExists(pdf)) made.push_back(pdf);
        return made;
    }

    ComPtr<IRechnova> m_manager;
    ComPtr<IGeneralInvoiceRequest> m_request;
    std::string m_logo;
    bool m_addressRight = true;
};

class PrintLayoutTest : public PrintPageTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PrintLayoutTest, EveryPageReadsRight) {
    const LayoutCase& c = LayoutCases()[GetParam()];
    struct Version {
        const char* name;
        LONG attributes;
    };
    const Version versions[] = {{"450", 0}, {"440", enGenerateDowngradeToV440}, {"430", 524288}};
    const char* const languages[] = {"DE", "FR", "IT"};
    int n = 0;
    std::string findings;
    for (const Version& version : versions) {
        // The QR-bill exists from 4.50 on: such an invoice is not printed in an older version.
        if (c.invoice.slip == Slip::EsrQR && version.attributes != 0) continue;
        for (const char* language : languages)
            for (bool logo : {false, true}) {
                SCOPED_TRACE(std::string(version.name) + " " + language + (logo ? " with logo" : ""));
                // The default jobs and the keys of every recipient; with a logo the summaries (the
                // only forms that show it), once with the receiver on the left.
                std::vector<std::string> keys = {"", "summary4patient", "summary4hc", "detail4patient", "detail4hc"};
                if (logo) keys = {"", "summary4patient", "summary4debitor"};
                std::string allText;
                for (const std::string& key : keys) {
                    m_addressRight = !(logo && key == "summary4debitor");
                    ASSERT_NO_FATAL_FAILURE(Build(c, logo));
                    const std::string stem = Root() + "/" + std::to_string(++n);
                    std::vector<std::string> pdfs = {stem + "a.pdf"};
                    if (key.empty()) pdfs.push_back(stem + "b.pdf");
                    // With the logo the slip's geometry too, as on plain paper.
                    const LONG attributes = version.attributes | (logo ? enIncludeGeometryInPrint : 0);
                    for (const std::string& pdf : Print(key, pdfs, attributes, language)) {
                        // RECHNOVA_LAYOUT_PDFS=<folder> keeps the PDFs there, to look at them.
                        if (const char* keep = std::getenv("RECHNOVA_LAYOUT_PDFS"))
                            Shell("cp " + ShellQuote(pdf) + " " +
                                  ShellQuote(std::string(keep) + "/" + c.name + "_" + version.name + "_" + language +
                                             "_" + (key.empty() ? "default" : key) + (logo ? "_logo" : "") +
                                             (m_addressRight ? "" : "_left") + pdf.substr(pdf.size() - 5)));
                        const std::string found = CheckPdf(pdf, c.expected, &allText);
                        if (!found.empty())
                            findings += std::string(version.name) + " " + language + " " + (key.empty() ? "default" : key) +
                                        (logo ? " logo" : "") + (m_addressRight ? "" : " left") + ": " + found;
                    }
                }
                // The QR-bill and the tiers payant rows print their account and reference in 4.50.
                if (std::string(version.name) == "450")
                    for (const std::string& value : c.expected.wholeValues) {
                        EXPECT_NE(allText.find(value), std::string::npos) << "\"" << value << "\" is printed nowhere";
                    }
            }
    }
    EXPECT_EQ(findings, "");
}

INSTANTIATE_TEST_SUITE_P(Invoices, PrintLayoutTest, ::testing::Range<size_t>(0, LayoutCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return LayoutCases()[info.param].name; });

}  // namespace

namespace {

// The logo stands in the box of the form's LOGO object (4300 x 850 twips above the address
// window, at 6690 on forms with the receiver on the right, at 850 with the receiver on the
// left), scaled down with its proportions kept: a logo of 40 x 30 mm is drawn 1133 x 850 twips,
// one of 200 x 20 mm 4300 x 430; nothing else is inked between the header rule and the sender
// line above the window.
TEST_F(PrintPageTest, TheLogoFitsItsBoxAtEverySize) {
    struct Size {
        LONG widthMm, heightMm;
        int width, height;  // twips as drawn
    };
    const Size sizes[] = {{50, 15, 2834, 850}, {40, 30, 1133, 850}, {200, 20, 4300, 430}, {10, 5, 566, 283}};
    int n = 0;
    for (const Size& size : sizes)
        for (bool right : {true, false}) {
            SCOPED_TRACE(std::to_string(size.widthMm) + " x " + std::to_string(size.heightMm) + " mm, receiver " +
                         (right ? "right" : "left"));
            ASSERT_NO_FATAL_FAILURE(Build(LayoutCases()[2], true, size.widthMm, size.heightMm));
            m_addressRight = right;
            const std::string pdf = Root() + "/logo" + std::to_string(++n) + ".pdf";
            ASSERT_EQ(Print("summary4debitor", {pdf}, 0, "DE").size(), 1u);
            auto page = rechnova::print::test::GrayPage::Render(pdf, 1, 144, Root() + "/logo");
            ASSERT_GT(page.width, 0);
            const int left = right ? 6690 : 850;
            // 10 twips a pixel at 144 dpi; between the header rule (1150) and the sender line (2600).
            const auto ink = page.InkBox(left / 10 - 20, 1180 / 10, (left + 4300) / 10 + 20, 2590 / 10);
            ASSERT_GE(ink[0], 0) << "no logo";
            EXPECT_NEAR(ink[0] * 10, left, 20);
            EXPECT_NEAR(ink[1] * 10, 1230, 20);
            EXPECT_NEAR((ink[2] + 1) * 10, left + size.width, 30);
            EXPECT_NEAR((ink[3] + 1) * 10, 1230 + size.height, 30);
            // The title stays where it is, clear of the logo and of the biller's address.
            const std::vector<Page> words = ReadWords(pdf);
            ASSERT_FALSE(words.empty());
            for (const Word& w : words[0])
                if (w.text == "Patientenrechnung") {
                    EXPECT_LT(w.y1 * 20, 1150) << "the title moved";
                }
        }
}

// The digits of the ESR amount stand one in each cell of the slip (cells of 5.08 mm: eight for
// the francs and two for the rappen, from 3 mm and 63.5 mm on the receipt and the payment part).
TEST_F(PrintPageTest, EsrAmountDigitsSitInTheirCells) {
    const int cell = 288;  // twips
    const int starts[] = {180, 180 + 8 * cell + 113, 3608, 3608 + 8 * cell + 113};
    const int counts[] = {8, 2, 8, 2};
    for (const char* version : {"450", "440"}) {
        SCOPED_TRACE(version);
        ASSERT_NO_FATAL_FAILURE(Build(LayoutCases()[0], false));
        const std::string pdf = Root() + "/esr" + version + ".pdf";
        ASSERT_EQ(Print("summary4debitor", {pdf}, std::string(version) == "450" ? 0 : enGenerateDowngradeToV440, "DE")
                      .size(),
                  1u);
        const std::vector<Page> pages = ReadWords(pdf);
        ASSERT_FALSE(pages.empty());
        std::string digits;
        for (const Word& w : pages[0]) {
            if (w.y0 * 20 < 13868 || w.y1 * 20 > 13868 + 340 || w.text.size() != 1 || !isdigit(w.text[0])) continue;
            digits += w.text;
            bool inCell = false;
            for (int g = 0; g < 4; ++g)
                for (int i = 0; i < counts[g]; ++i) {
                    const int x0 = starts[g] + i * cell;
                    inCell = inCell || (w.x0 * 20 >= x0 && w.x1 * 20 <= x0 + cell);
                }
            EXPECT_TRUE(inCell) << w.text << " at " << w.x0 * 20 << ".." << w.x1 * 20 << " twips";
        }
        // 136.10 on the receipt and on the payment part.
        EXPECT_EQ(digits, "1361013610");
    }
}

// The orange and the red slip printed with their geometry, as on plain paper: every text that
// stands in a box the geometry draws keeps at least 1 mm of white between its ink and each line
// of the box. pdftotext gives the words and their boxes; the ink of each word is measured on the
// page rendered at 600 dpi, inside the box's lines. The page shows each box's lines where the
// geometry says, and each box holds a text.
TEST_F(PrintPageTest, SlipTextsStandInsideTheirBoxes) {
    constexpr double kTwipsPerMm = 1440 / 25.4;
    constexpr double kLineMm = 0.25;
    constexpr int kDpi = 600;
    constexpr double kPixelMm = 25.4 / kDpi;
    // The geometry lies at 10, 10920 twips, drawn at its size; page pixels from millimetres.
    auto pixelX = [&](double mm) { return (10 + mm * kTwipsPerMm) / 1440 * kDpi; };
    auto pixelY = [&](double mm) { return (10920 + mm * kTwipsPerMm) / 1440 * kDpi; };
    // The company with long names on the orange slip; the red slip paid to a bank, with its IBAN.
    const struct {
        const char* name;
        const char* layoutCase;
        bool red;
    } slips[] = {{"orange", "CompanyEsrLongNames", false}, {"red", "VvgTariff590", true}};
    const std::pair<const char*, LONG> versions[] = {{"450", 0}, {"440", enGenerateDowngradeToV440}};
    int n = 0;
    for (const auto& slip : slips)
        for (const auto& [version, attributes] : versions)
            for (const char* language : {"DE", "FR", "IT"}) {
                SCOPED_TRACE(std::string(slip.name) + " " + version + " " + language);
                const auto row = std::find_if(LayoutCases().begin(), LayoutCases().end(), [&](const LayoutCase& c) {
                    return c.name == std::string(slip.layoutCase);
                });
                ASSERT_NE(row, LayoutCases().end());
                ASSERT_NO_FATAL_FAILURE(Build(*row, false));
                const std::string pdf = Root() + "/slip" + std::to_string(++n) + ".pdf";
                ASSERT_EQ(Print("summary4debitor", {pdf}, attributes | enIncludeGeometryInPrint, language).size(), 1u);
                const std::vector<Page> pages = ReadWords(pdf);
                ASSERT_FALSE(pages.empty());
                const auto page = rechnova::print::test::GrayPage::Render(pdf, 1, kDpi, Root() + "/slip");
                ASSERT_GT(page.width, 0);
                for (const rechnova::print::SlipBox& box : rechnova::print::SlipTextBoxes(slip.red)) {
                    const std::string name = "box at " + std::to_string(box.x) + "," + std::to_string(box.y) + " mm";
                    // The lines' middles and inner edges, in pixels.
                    const double left = pixelX(box.x), right = pixelX(box.x + box.width);
                    const double top = pixelY(box.y), bottom = pixelY(box.y + box.height);
                    const double half = kLineMm / 2 / kPixelMm;
                    // Ink on each of the four lines, at their middles (a pixel of slack either side).
                    const int cx = int((left + right) / 2), cy = int((top + bottom) / 2);
                    auto across = [&](double line) {
                        return std::make_pair(int(line - half) - 1, int(line + half) + 2);
                    };
                    for (double line : {left, right}) {
                        const auto [from, to] = across(line);
                        EXPECT_GE(page.InkBox(from, cy, to, cy + 1)[0], 0) << name << ": no line at x " << line;
                    }
                    for (double line : {top, bottom}) {
                        const auto [from, to] = across(line);
                        EXPECT_GE(page.InkBox(cx, from, cx + 1, to)[0], 0) << name << ": no line at y " << line;
                    }
                    // Inside the lines: from the first white pixel after the left and top lines to
                    // the last one before the right and bottom lines.
                    const int x0 = int(std::ceil(left + half)), y0 = int(std::ceil(top + half));
                    const int x1 = int(std::floor(right - half)), y1 = int(std::floor(bottom - half));
                    int words = 0;
                    for (const Word& w : pages[0]) {
                        // The word's box (points) in pixels, inside the lines.
                        const double px = double(kDpi) / 72;
                        const int wx0 = std::max(x0, int(w.x0 * px)), wy0 = std::max(y0, int(w.y0 * px));
                        const int wx1 = std::min(x1, int(std::ceil(w.x1 * px)));
                        const int wy1 = std::min(y1, int(std::ceil(w.y1 * px)));
                        if (wx0 >= wx1 || wy0 >= wy1) continue;
                        const auto ink = page.InkBox(wx0, wy0, wx1, wy1);
                        if (ink[0] < 0) continue;
                        ++words;
                        // White pixels between the ink and each line.
                        const int margins[] = {ink[0] - x0, x1 - ink[2] - 1, ink[1] - y0, y1 - ink[3] - 1};
                        const char* sides[] = {"left", "right", "top", "bottom"};
                        for (int i = 0; i < 4; ++i)
                            EXPECT_GE(margins[i] * kPixelMm, 1.0)
                                << "\"" << w.text << "\" " << margins[i] * kPixelMm << " mm from the " << sides[i]
                                << " line of the " << name;
                    }
                    EXPECT_GT(words, 0) << "no text in the " << name;
                }
            }
}

}  // namespace

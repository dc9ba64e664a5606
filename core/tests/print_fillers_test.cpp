// The form fillers: text formats, titles, page estimate, the print-logic
// vectors and the field map of whole invoices against golden dumps.
#include "requesttest.h"

#include "print/fillertext.h"
#include "print/llinvoice.h"
#include "print/tests/printtest.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>
#include <rechnova/test/environment.h>
#include <rechnova/test/filesizelimit.h>
#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace {

using rechnova::print::CllInvoice440;
using rechnova::print::CllInvoice450;
using rechnova::print::CllInvoiceFiller;
using rechnova::print::FillerJob;
using rechnova::test::Arg;
using rechnova::test::InvoiceCase;
using rechnova::test::RegisterRenderer;
using rechnova::test::U;

// The value of a field in a dump; "<none>" when the dump lacks it.
std::string DumpValue(const std::string& dump, const std::string& name) {
    const std::string key = "\n" + name + "=";
    const std::string text = "\n" + dump;
    const size_t at = text.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t start = at + key.size();
    return text.substr(start, text.find('\n', start) - start);
}

TEST(PrintFillerFormats, CutZipPhoneGln) {
    EXPECT_EQ(U(CllInvoiceFiller::CutText(L"abc", 0)), "");
    EXPECT_EQ(U(CllInvoiceFiller::CutText(L"abc", 3)), "abc");
    EXPECT_EQ(U(CllInvoiceFiller::CutText(L"abc", 5)), "abc");
    EXPECT_EQ(U(CllInvoiceFiller::CutText(L"abc", 2)), "ab");
    EXPECT_EQ(U(CllInvoiceFiller::CutTextEllipsis(L"abcdef", 4)), "abc\u2026");
    EXPECT_EQ(U(CllInvoiceFiller::CutTextEllipsis(L"abcdef", 6)), "abcdef");
    EXPECT_EQ(U(CllInvoiceFiller::ZipWithCountry(L"8000", L"ch")), "8000");
    EXPECT_EQ(U(CllInvoiceFiller::ZipWithCountry(L"8000", L"DE")), "DE-8000");
    // Every code in its one form (ForeignCountryCode): alpha-2 in capitals, Switzerland left out,
    // a code of no country as given.
    EXPECT_EQ(U(CllInvoiceFiller::ZipWithCountry(L"8000", L"aut")), "AT-8000");
    EXPECT_EQ(U(CllInvoiceFiller::ZipWithCountry(L"8000", L"CHE")), "8000");
    EXPECT_EQ(U(CllInvoiceFiller::ZipWithCountry(L"8000", L"zzx")), "zzx-8000");
    struct {
        const wchar_t *international, *local, *number;
        const char* text;
    } phones[] = {
        {L"+41", L"044", L"1234567", "044 1234567"},
        {L"49", L"030", L"123", "+49 30 123"},
        {L"0049", L"030", L"123", "0049 30 123"},
        {L"", L"", L"123", "123"},
    };
    for (const auto& p : phones) {
        PhoneRecord phone;
        phone.bstrInternationalCode = p.international;
        phone.bstrLocalCode = p.local;
        phone.bstrNumber = p.number;
        EXPECT_EQ(U(CllInvoiceFiller::PhoneText(phone)), p.text);
    }
    EXPECT_EQ(U(CllInvoiceFiller::GlnText(L"2099999999998")), std::string(13, ' '));
    EXPECT_EQ(U(CllInvoiceFiller::GlnText(L"")), "");
}

TEST(PrintFillerFormats, QrAmountFollowsThePayloadRule) {
    struct {
        int32_t type;
        double amount;
        const char* text;
    } cases[] = {
        {5, 0.05, "0.05"}, {5, 0.1, "0.10"}, {5, 1000, "1 000.00"}, {5, 999.99, "999.99"},
        {5, 2500, "2 500.00"}, {5, 0.004, ""}, {5, -3, ""}, {6, 100, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(U(CllInvoiceFiller::FormatQRAmount(c.type, c.amount)), c.text) << c.amount;
}

// The service table's number and date texts are written without the common formatter: they must
// be the formatter's texts to the character, rounding edges, signs and extremes included.
TEST(PrintFillerFormats, RowTextsAreTheCommonFormattersTexts) {
    const double values[] = {0, -0.0, 0.005, 0.015, 0.125, 2.675, -2.675, 1.005, -0.004, -0.005, 12.345,
                             0.1 + 0.2, 1e-8, -1e-8, 99999999.995, 123456.78901234, 1e15 + 0.3, 1.5e300,
                             -1.7976931348623157e308, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    for (double value : values) {
        SCOPED_TRACE(value);
        for (int decimals = 0; decimals <= 6; ++decimals) {
            const std::wstring format = L"%." + std::to_wstring(decimals) + L"f";
            EXPECT_EQ(U(rechnova::print::FixedText(value, decimals)), U(CInvoiceBase::FormatDouble(&value, format)))
                << decimals;
        }
        const double read = std::wcstod(CInvoiceBase::FormatDouble(&value, L"%.2f").c_str(), nullptr);
        const double r2 = rechnova::print::R2(value);
        EXPECT_TRUE(r2 == read || (std::isnan(r2) && std::isnan(read))) << r2 << " " << read;
    }
    // A sweep of magnitudes up to where whole units of the last decimal end, and values whose
    // aided magnitude lies exactly halfway between two texts (printf rounds those to even).
    std::vector<std::pair<double, int>> sweep;
    for (double v = 1e-9; v < 1e17; v *= 1.37)
        for (double value : {v, -v, v + 0.005, std::nextafter(v, 0.0)})
            for (int decimals = 0; decimals <= 6; ++decimals) sweep.emplace_back(value, decimals);
    size_t halfway = 0;
    for (int decimals = 0; decimals <= 6; ++decimals)
        for (int k = 1; k < 4000; k += 2) {
            const double tie = std::ldexp(k, -(decimals + 1)), value = tie - 1e-7;
            if (value + 1e-7 != tie) continue;
            sweep.emplace_back(value, decimals);
            ++halfway;
        }
    EXPECT_GT(halfway, 1000u);
    for (auto [value, decimals] : sweep) {
        const std::wstring format = L"%." + std::to_wstring(decimals) + L"f";
        ASSERT_EQ(U(rechnova::print::FixedText(value, decimals)), U(CInvoiceBase::FormatDouble(&value, format)))
            << value << " " << decimals;
    }
    // Dates: none, before 1900, before 2000 (a two-digit year below zero), with a time, far ahead,
    // and one that is no date; each also through the rows' kept text of the last date (asked
    // twice: the second time taken again), in either form.
    rechnova::print::DayTexts days;
    for (DATE date : {0.0, 5e-8, -1.0, -36000.5, 1.0, 35000.0, 36525.0, 45292.75, 2958465.0, 1e12}) {
        for (bool twoDigits : {false, true}) {
            std::wstring text = L"old";
            rechnova::print::AssignDayText(text, date, twoDigits);
            EXPECT_EQ(U(text), U(CInvoiceBase::FormatDate(&date, false, twoDigits))) << date << " " << twoDigits;
            for (int twice = 0; twice < 2; ++twice) {
                std::wstring kept = L"old";
                days.Assign(kept, date, twoDigits);
                EXPECT_EQ(U(kept), U(text)) << date << " " << twoDigits;
            }
        }
    }
    for (long value : {0L, 1L, 7L, 10L, 2147483647L, -1L, -2147483647L - 1}) {
        const LONG number = LONG(value);
        EXPECT_EQ(U(rechnova::print::NumberText(value)), U(CInvoiceBase::FormatLong(&number, L"%d")));
    }
}

// The page estimate, with services whose remarks make the position land on the limits.
class PrintFillerPagesTest : public rechnova::test::RequestTest {};

TEST_F(PrintFillerPagesTest, CountPagesAtItsBoundaries) {
    Invoice invoice;
    auto add = [&](int n, bool remark) {
        for (int i = 0; i < n; ++i) {
            ServiceRecord s;
            if (remark) s.bstrRemark = L"x";
            invoice.serviceLists[kServiceListOther].Add(s);
        }
    };
    CllInvoice450 none(&invoice, FillerJob());
    EXPECT_EQ(none.CountPages(8480, 2416), 1);
    EXPECT_EQ(none.CountPages(10230, 2416), 1);

    // 8480 + 156 + 17 x 361 = 14773: above 14720, the closing section takes a page of its own.
    add(17, false);
    CllInvoice450 seventeen(&invoice, FillerJob());
    EXPECT_EQ(seventeen.CountPages(8480, 2416), 2);
    // A top of 8427 ends at exactly 14720: one page; 8428 ends at 14721: two.
    EXPECT_EQ(seventeen.CountPages(8427, 2416), 1);
    EXPECT_EQ(seventeen.CountPages(8428, 2416), 2);
    // A position of exactly 15150 stays on the page: 15150 - 156 - 17 x 361 = 8857.
    EXPECT_EQ(seventeen.CountPages(8857, 2416), 2);
    add(1, false);
    CllInvoice450 eighteen(&invoice, FillerJob());
    // 8857 + 156 + 18 x 361 = 15511 > 15150 at the 18th row: a break, then 2416 (<= 14720).
    EXPECT_EQ(eighteen.CountPages(8857, 2416), 2);
    // A remark counts 156 more: 17 rows with one remark end at 14720 from a top of 8271.
    invoice.serviceLists[kServiceListOther].RemoveAll();
    add(16, false);
    add(1, true);
    CllInvoice450 remark(&invoice, FillerJob());
    EXPECT_EQ(remark.CountPages(8271, 2416), 1);
    EXPECT_EQ(remark.CountPages(8272, 2416), 2);
}

// ---------------------------------------------------------------- field maps of whole invoices

// The golden dumps lie in core/print/tests/data; RECHNOVA_UPDATE_GOLDEN=1 writes them anew.
// The path is built from the test data folder, which is absolute, so that the
// dumps are found whatever folder the test runs in.
std::string GoldenDir() { return std::string(RECHNOVA_TEST_DATA) + "/../../print/tests/data/"; }

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class PrintFillerTest : public rechnova::test::RequestTest {
protected:
    void SetUp() override {
        // Document date and time are local times: fix the zone.
        setenv("TZ", "UTC", 1);
        tzset();
        RequestTest::SetUp();
    }

    // The invoice through the interface methods, finalized, with a fixed request timestamp.
    void Build(const InvoiceCase& c, const std::function<void(IGeneralInvoiceRequest&)>& extra = {}) {
        NewManager();
        ASSERT_EQ(rechnova::test::BuildInvoice(*req_, c), "");
        if (extra) extra(*req_);
        double difference = 0;
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, req_->Finalize(&difference, &ok)) << rechnova::test::RequestAbortText(*req_);
        R().lRequestTimestamp = 1700000000;
    }

    FillerJob Job(int32_t version) {
        FillerJob job;
        job.common = req_->m_pCommon;
        job.errorKey = manager_;
        job.targetVersion = version;
        job.receiver = R().debitor;
        return job;
    }

    std::string Dump(int32_t version, const FillerJob* job = nullptr) {
        FillerJob j = job ? *job : Job(version);
        if (version == 450) return CllInvoice450(&R(), j).DumpFieldMap();
        j.targetVersion = version;
        return CllInvoice440(&R(), j).DumpFieldMap();
    }

    void CompareGolden(const std::string& name, const std::string& dump) {
        const std::string path = GoldenDir() + name + ".txt";
        if (std::getenv("RECHNOVA_UPDATE_GOLDEN")) {
            std::filesystem::create_directories(GoldenDir());
            std::ofstream(path, std::ios::binary) << dump;
        }
        EXPECT_EQ(ReadText(path), dump) << path;
    }
};

// A stationary hospital stay: case details, grouper and statistics records, a DRG service
// with split factors.
void HospitalStay(IGeneralInvoiceRequest& api) {
    VARIANT_BOOL ok;
    using rechnova::test::kTreatmentBegin;
    api.SetTreatment(Arg(L"APID-7"), Arg(L"ACID-9"), kTreatmentBegin, kTreatmentBegin + 2, enZH, enStationary,
                     enAccident, 0.0, &ok);
    api.SetXtraHospital(enStationary, kTreatmentBegin + 0.5, 2, enEmergency, enCantonal, enSemiPrivate,
                        Arg(L"M100"), enYes, &ok);
    api.AddCaseDetail(Arg(L"742"), Arg(L"F62C"), kTreatmentBegin, kTreatmentBegin + 1, Arg(L"ACID-9"), &ok);
    api.AddCaseDetail(Arg(nullptr), Arg(L"F62D"), kTreatmentBegin + 1, kTreatmentBegin + 2, Arg(L"ACID-9"), &ok);
    api.AddGrouperRecord(enGrouperAdmissionType, 3, Arg(L"Einweisung durch Arzt"), &ok);
    api.AddGrouperRecord(enGrouperDischargeType, 1, Arg(L"Entlassung nach Hause mit einem sehr langen Namen"), &ok);
    api.AddBfSRecord(enBfSResidenceBeforeAdmission, 1, Arg(L"Zuhause"), &ok);
    api.AddBfSRecord(enBfSAdmissionType, 2, Arg(L"Notfall"), &ok);
    LONG id = -1;
    api.AddService(Arg(L"010"), Arg(L"F62C"), Arg(nullptr), 1.0, 1, kTreatmentBegin, kTreatmentBegin + 2, Arg(L"7601000000016"),
                   Arg(L"7601000000016"), Arg(L"Herzinsuffizienz"), 1.2, 9650.0, 0.75, 0.0, 0.0, enObligationYes,
                   Arg(L"RFE[12] Fallpauschale"), Arg(nullptr), enNo, 0, &id, &ok);
    ASSERT_TRUE(api.SetXtraDRG(id, 0.5, 1.5, &ok) == S_OK && ok) << rechnova::test::RequestAbortText(api);
}

// An invoice for fees under ORG in tiers garant: the short line.
InvoiceCase FeeInvoice() {
    InvoiceCase c = rechnova::test::Basic();
    c.name = "fee";
    c.law = enORG;
    return c;
}

struct GoldenCase {
    const char* name;
    InvoiceCase invoice;
    void (*extra)(IGeneralInvoiceRequest&);
};

std::vector<GoldenCase> GoldenCases() {
    const auto& complete = rechnova::test::CompleteInvoices();
    return {
        {"physician_garant_esr", complete[0], nullptr},
        {"hospital_payant_qr", complete[1], &HospitalStay},
        {"storno", complete[2], nullptr},
        {"reminder", complete[3], nullptr},
        {"vvg_red", complete[4], nullptr},
        {"fee_org_garant", FeeInvoice(), nullptr},
    };
}

TEST_F(PrintFillerTest, GoldenFieldMapsByKindLanguageAndVersion) {
    const struct {
        LanguageType language;
        const char* tag;
    } languages[] = {{enGerman, "de"}, {enFrench, "fr"}, {enItalian, "it"}};
    for (const GoldenCase& g : GoldenCases()) {
        for (const auto& l : languages) {
            InvoiceCase c = g.invoice;
            c.language = l.language;
            SCOPED_TRACE(std::string(g.name) + " " + l.tag);
            Build(c, g.extra);
            for (int32_t version : {450, 440}) {
                const std::string dump = Dump(version);
                ASSERT_EQ(dump.find("#fill failed"), std::string::npos);
                CompareGolden(std::string(g.name) + "_" + l.tag + "_" + std::to_string(version), dump);
            }
        }
    }
}

// ---------------------------------------------------------------- through the renderer

class PrintFillerRenderTest : public PrintFillerTest {
protected:
    // The pages of a filler printed without a printer, as one PDF; its text through pdftotext.
    std::string PrintToText(CllInvoiceFiller& filler, size_t* pages, const std::string& tag = "") {
        const std::string stem = Root() + "/page_" + tag;
        filler.SetNoPrint(true);
        filler.SetPageFilePrefix(rechnova::sys::FromUtf8(stem));
        // The form's profile in the test's folder: reading a profile writes to it.
        EXPECT_EQ(filler.LoadForm(rechnova::sys::FromUtf8(RECHNOVA_TEST_DATA "/print/fillerdetail.vps"),
                                  rechnova::sys::FromUtf8(Root() + "/fillerdetail.vpd"), L"detail", 450, L"1700000000"),
                  0);
        EXPECT_EQ(filler.Output(false, false, 1), 0);
        *pages = filler.PageFiles().size();
        const std::string pdf = Root() + "/filler" + tag + ".pdf";
        std::wstring error;
        EXPECT_TRUE(rechnova::print::CViewProBase::WritePdfFile(rechnova::sys::FromUtf8(pdf), filler.PageFiles(), &error))
            << U(error);
        return rechnova::test::Shell("pdftotext -layout " + rechnova::test::ShellQuote(pdf) + " -").output;
    }
};

TEST_F(PrintFillerRenderTest, FiveHundredServicesOnThePagesTheEstimateGives) {
    ASSERT_TRUE(RegisterRenderer());
    Build(rechnova::test::LargeInvoice(500));
    FillerJob job = Job(450);
    job.printArguments = {{L"DOCUMENT_MODE", L"Kopie {Patient}"}, {L"NO_SUCH_OBJECT", L"x"}};
    CllInvoice450 filler(&R(), job);
    size_t pages = 0;
    const std::string text = PrintToText(filler, &pages);
    EXPECT_EQ(pages, size_t(filler.CountPages(8480, 2416)));
    EXPECT_EQ(pages, 15u);

    // Every service once: the code and quantity of each line are unique in this invoice.
    std::map<std::string, int> seen;
    const std::regex row(R"((L\d+)/(\d\.\d\d))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it)
        ++seen[(*it)[1].str() + "/" + (*it)[2].str()];
    EXPECT_EQ(seen.size(), 500u);
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;

    // The print argument set the object in every page header, as given (a placeholder of the
    // client's text that no field fills included); the form's unknown field prints empty, never
    // as its placeholder; page numbers and carry-over on every full page.
    EXPECT_NE(text.find("Kopie {Patient}"), std::string::npos) << text;
    EXPECT_EQ(text.find("{NO_SUCH_FIELD}"), std::string::npos);
    EXPECT_NE(text.find("Seite 15"), std::string::npos);
    EXPECT_EQ(text.find("Seite 16"), std::string::npos);
    size_t carries = 0;
    for (size_t at = 0; (at = text.find("Carry ", at)) != std::string::npos; ++at) ++carries;
    EXPECT_EQ(carries, 14u);
    EXPECT_NE(text.find("Total " + DumpValue(filler.DumpFieldMap(), "INVOICE_CHARGE_TOTAL")), std::string::npos);
}

// A short-line document alone starts at page 1; after the pages of an earlier job in the same
// output (the fee summary) at page 2.
TEST_F(PrintFillerRenderTest, ShortLinePagesStartAtTwoOnlyAfterPagesAndTestModeIsShown) {
    ASSERT_TRUE(RegisterRenderer());
    Build(FeeInvoice());
    manager_->put_Modus(enTest);
    for (bool follows : {false, true}) {
        SCOPED_TRACE(follows ? "after pages" : "alone");
        FillerJob job = Job(450);
        job.modus = enTest;
        CllInvoice450 filler(&R(), job);
        filler.SetFollowsPages(follows);
        size_t pages = 0;
        const std::string text = PrintToText(filler, &pages, follows ? "after" : "alone");
        EXPECT_EQ(pages, 1u);
        EXPECT_NE(text.find(follows ? "Seite 2" : "Seite 1"), std::string::npos) << text;
        EXPECT_EQ(text.find(follows ? "Seite 1" : "Seite 2"), std::string::npos) << text;
        EXPECT_NE(text.find("Mode=Test"), std::string::npos) << text;
    }
}

// Every one-line text of the default forms printed with a line break in it (LF, CR, CR LF,
// U+2028, NEL in turn): the parties' names, companies, departments, streets and cities, the
// service text, the grouper and statistics cells and the bank's city on the ESR slip. As
// pdftotext -bbox reads the pages, each text stands on one line, its second part right of its
// first with a blank between, and neither part overlaps another word of the page.
TEST_F(PrintFillerRenderTest, OneLineTextsWithLineBreaksPrintOnOneLine) {
    ASSERT_TRUE(RegisterRenderer());
    const std::wstring breaks[] = {L"\n", L"\r", L"\r\n", L"\u2028", L"\u0085"};
    struct Row {
        std::string field;
        std::function<void(const std::wstring&)> set;
        bool shown = true;  // the default forms print it for this invoice
        bool multiLine = false;  // a box of lines: each break starts a line of its own
    };
    std::vector<Row> rows;
    // `shown`: which of the six fields the forms print for this party, "1" or "0" each.
    auto party = [&](const std::string& name, const char* shown, AddressRecord* (*of)(CGeneralInvoiceRequest&)) {
        const std::pair<const char*, CBstr AddressRecord::*> fields[] = {
            {"family name", &AddressRecord::bstrFamilyname}, {"given name", &AddressRecord::bstrGivenname},
            {"company", &AddressRecord::bstrCompanyName},    {"department", &AddressRecord::bstrDepartment},
            {"street", &AddressRecord::bstrStreet},          {"city", &AddressRecord::bstrCity}};
        for (size_t i = 0; i < 6; ++i)
            rows.push_back({name + " " + fields[i].first,
                            [this, of, member = fields[i].second](const std::wstring& v) {
                                AddressRecord& a = *of(R());
                                a.*member = v;
                                if (member == &AddressRecord::bstrFamilyname) a.bstrPersonFamilyname = v;
                                if (member == &AddressRecord::bstrGivenname) a.bstrPersonGivenname = v;
                            },
                            shown[i] == '1'});
    };
    party("biller", "110011", [](CGeneralInvoiceRequest& r) { return &r.biller.address; });
    party("provider", "110011", [](CGeneralInvoiceRequest& r) { return &r.provider.address; });
    party("insurance", "110000", [](CGeneralInvoiceRequest& r) { return &r.insurance.address; });
    party("patient", "111111", [](CGeneralInvoiceRequest& r) { return &r.patient.address; });
    party("guarantor", "000000", [](CGeneralInvoiceRequest& r) { return &r.guarantor.address; });
    party("referrer", "000000", [](CGeneralInvoiceRequest& r) { return &r.referrer.address; });
    rows.push_back({"service text", [this](const std::wstring& v) {
                        for (auto& list : R().serviceLists)
                            for (LONG i = 0; i < list.GetSize(); ++i) list[i].bstrText = v;
                        for (LONG i = 0; i < R().serviceExList.GetSize(); ++i) R().serviceExList[i].bstrText = v;
                    }});
    rows.push_back({"grouper cell", [this](const std::wstring& v) {
                        for (GrouperRecordSlot& slot : R().grouperSlots)
                            if (slot.bPresent) slot.bstrName = v;
                    }});
    rows.push_back({"statistics cell", [this](const std::wstring& v) {
                        for (GrouperRecordSlot& slot : R().bfsSlots)
                            if (slot.bPresent) slot.bstrName = v;
                    }});
    rows.push_back({"bank city", [this](const std::wstring& v) {
                        AddressRecord& bank = R().esr.bankAddress;
                        bank.eAddressType = enAddressCompany;
                        bank.bstrCompanyName = bank.bstrFamilyname = L"Bank";
                        bank.bstrZip = L"8000";
                        bank.bstrCity = v;
                    }});
    // The multi-line boxes: each text carries two kinds of break, each row other kinds.
    const size_t firstMultiLine = rows.size();
    rows.push_back({"invoice remark", [this](const std::wstring& v) { R().request.bstrRemark = v; }, true, true});
    rows.push_back({"diagnosis text", [this](const std::wstring& v) {
                        ASSERT_GT(R().diagnosisList.GetSize(), 0);
                        R().diagnosisList[0].bstrText = v;
                    }, true, true});
    rows.push_back({"service remark", [this](const std::wstring& v) {
                        for (auto& list : R().serviceLists)
                            for (LONG i = 0; i < list.GetSize(); ++i) list[i].bstrRemark = v;
                        for (LONG i = 0; i < R().serviceExList.GetSize(); ++i) R().serviceExList[i].bstrRemark = v;
                    }, true, true});
    const std::wstring multiLineBreaks[] = {L"\u0085", L"\u2028", L"\u2029", L"\v", L"\f", L"\r\n"};
    constexpr size_t kBreaksPerRow = 2;

    const InvoiceCase& stay = rechnova::test::CompleteInvoices()[7];
    ASSERT_EQ(stay.slip, rechnova::test::Slip::Esr);
    Build(stay, &HospitalStay);
    // Each row's text: two words of its own ("Q07a" and "Q07b") about a break of the next kind
    // (the last row, the bank's city, about an LF).
    auto word = [](size_t row, char part) {
        return "Q" + std::string(row < 10 ? "0" : "") + std::to_string(row) + part;
    };
    for (size_t i = 0; i < firstMultiLine; ++i)
        rows[i].set(rechnova::test::W(word(i, 'a')) + breaks[(i + 1) % 5] + rechnova::test::W(word(i, 'b')));
    // A multi-line row's words: "Q40a" to "Q40c", a break of the row's kinds between two of them.
    for (size_t i = firstMultiLine; i < rows.size(); ++i) {
        std::wstring text = rechnova::test::W(word(i, 'a'));
        for (size_t k = 0; k < kBreaksPerRow; ++k)
            text += multiLineBreaks[((i - firstMultiLine) * kBreaksPerRow + k) % std::size(multiLineBreaks)] +
                    rechnova::test::W(word(i, static_cast<char>('b' + k)));
        rows[i].set(text);
    }

    std::vector<rechnova::print::test::Page> pages;
    for (const char* job : {"summary4debitor", "detail4hc", "summary4patient"}) {
        const std::string pdf = Root() + "/" + job + ".pdf";
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        rechnova::ComPtr<IGeneralInvoiceResult> result;
        ASSERT_EQ(manager_->Print(Arg(rechnova::test::W(std::string(job) + "(PDF_NOPRINT=" + pdf + ";)")), 0, enNo,
                                  enYes, enNo, Arg(L""), &ts, result.put(), &status),
                  S_OK);
        ASSERT_EQ(status, VARIANT_TRUE) << U(AbortText(manager_.get()));
        for (auto& page : rechnova::print::test::ReadWords(pdf)) pages.push_back(std::move(page));
    }
    auto overlaps = [](const rechnova::print::test::Word& a, const rechnova::print::test::Word& b) {
        return std::min(a.x1, b.x1) - std::max(a.x0, b.x0) > 0.5 && std::min(a.y1, b.y1) - std::max(a.y0, b.y0) > 0.5;
    };
    for (size_t i = firstMultiLine; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].field);
        int printed = 0;
        for (const auto& page : pages)
            for (const auto& a : page) {
                if (a.text != word(i, 'a')) continue;
                ++printed;
                // Each word stands on the next line of the box, never on the line of the one before
                // it, and starts its line (the first line may begin with the box's own caption).
                const rechnova::print::test::Word* above = &a;
                for (char part = 'b'; part < 'b' + static_cast<char>(kBreaksPerRow); ++part) {
                    const std::string text = word(i, part);
                    const rechnova::print::test::Word* next = nullptr;
                    for (const auto& w : page) {
                        if (w.text.find(text) == std::string::npos) continue;
                        if (std::abs(w.y0 - above->y0) < 1 && w.x0 > above->x0 - 0.5)
                            ADD_FAILURE() << text << " is drawn on the line of " << above->text << " as " << w.text;
                        else if (w.y0 > above->y0 + 1 && w.y0 < above->y0 + 30 && (!next || w.y0 < next->y0))
                            next = &w;
                    }
                    if (!next) {
                        ADD_FAILURE() << text << " is not on the line below " << above->text;
                        break;
                    }
                    EXPECT_EQ(next->text, text);
                    EXPECT_LE(next->x0, a.x0 + 1) << text << " does not start its line";
                    above = next;
                }
            }
        EXPECT_GT(printed, 0) << word(i, 'a') << " is not printed";
    }
    for (size_t i = 0; i < firstMultiLine; ++i) {
        SCOPED_TRACE(rows[i].field);
        const std::string first = word(i, 'a'), second = word(i, 'b');
        int printed = 0;
        for (const auto& page : pages)
            for (const auto& a : page) {
                if (a.text.find(first) == std::string::npos) continue;
                ++printed;
                // The second part follows on the same line.
                const auto b = std::find_if(page.begin(), page.end(), [&](const auto& w) {
                    return w.text.find(second) != std::string::npos && std::abs(w.y0 - a.y0) < 1 && w.x0 > a.x1;
                });
                EXPECT_NE(b, page.end()) << first << " at " << a.x0 << "," << a.y0 << " without " << second
                                         << " on its line";
                for (const auto& other : page)
                    if (&other != &a && overlaps(a, other)) ADD_FAILURE() << a.text << " overlaps " << other.text;
                if (b != page.end())
                    for (const auto& other : page)
                        if (&other != &*b && overlaps(*b, other)) ADD_FAILURE() << b->text << " overlaps " << other.text;
            }
        if (rows[i].shown) {
            EXPECT_GT(printed, 0) << first << " is not printed";
        }
    }
}

// The receivers' addresses that every address box is tried with: a tab in the name, street or
// city, every other character that ends a line inside the c/o, a long double family name beside
// a c/o and a PO box, wide letters in every field, and letters whose marks stack.
struct AddressCase {
    const char* name;
    const wchar_t *family, *street, *city;
    bool full;  // c/o and PO box given, salutation too
    const wchar_t* subaddress = L"c/o Ccq Sozialdienst";
    const wchar_t* pobox = L"Postfach 1234";
    const char* houseNumber = nullptr;  // the street's last word, where it is one alone
};
const std::vector<AddressCase>& AddressCases() {
    static const std::vector<AddressCase> cases = {
        {"tab in the name", L"Aa1\tBb1", L"Seeweg 3", L"Ortq", true},
        {"tab in the street", L"Muster", L"Aa2\tBb2 4", L"Ortq", true},
        {"tab in the city", L"Muster", L"Seeweg 3", L"Ortq\tBb7", true},
        {"tabs everywhere, no c/o", L"Aa1\tBb1", L"Aa2\tBb2 4", L"Ortq\tBb7", false},
        {"long double name", L"Sch\u00F6nenbergerhausen-Wolfensbergerhofer", L"Seeweg 3", L"Ortq", true},
        // Every other character that ends a line, inside the c/o.
        {"NEL in the c/o", L"Muster", L"Seeweg 3", L"Ortq", true, L"c/o Ccq\u0085Sozialdienst"},
        {"vertical tab in the c/o", L"Muster", L"Seeweg 3", L"Ortq", true, L"c/o Ccq\u000BSozialdienst"},
        {"form feed in the c/o", L"Muster", L"Seeweg 3", L"Ortq", true, L"c/o Ccq\u000CSozialdienst"},
        {"line separator in the c/o", L"Muster", L"Seeweg 3", L"Ortq", true, L"c/o Ccq\u2028Sozialdienst"},
        {"paragraph separator in the c/o", L"Muster", L"Seeweg 3", L"Ortq", true, L"c/o Ccq\u2029Sozialdienst"},
        // Letters whose marks stack above and below make the lines taller: the window holds its
        // lines only when the PO box gives way.
        {"a name of stacked marks", L"\u1EF8\u0302\u0303\u0323\u0330 Nguy\u1EC5n-\u0110\u1EE9c\u0323\u0330",
         L"Seeweg 3", L"Ortq", true, L"c/o \u1EF8\u0302\u0303\u0323\u0330 Sozialdienst"},
        // Wide letters in every field, each field as long as the schema takes (35 characters), a
        // tab in each: no field fits its line.
        {"wide letters", L"WWWWWWWWWWWWWWWWW\tMMMMMMMMMMMMMMMMM", L"WWWWWWWWWWWWWWWWWWWWWWWWWWW\t1234567",
         L"Ortq\tWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", true, L"c/o WWWWWWWWWWWWWWWW\tMMMMMMMMMMMMMM",
         L"Postfach\tWWWWWWWWWWWWWWWWWWWWWWWWWW", "1234567"},
    };
    return cases;
}

// Sets a receiver's (or a creditor's) address to a case's texts, with its zip.
void SetAddress(AddressRecord& a, const AddressCase& c, const wchar_t* zip) {
    a.eAddressType = enAddressPerson;
    a.bstrSalutation = c.full ? L"Herr" : L"";
    a.bstrFamilyname = a.bstrPersonFamilyname = c.family;
    a.bstrGivenname = a.bstrPersonGivenname = L"Hans";
    a.bstrCompanyName = L"";
    a.bstrDepartment = L"";
    a.bstrWholeName = L"";
    a.bstrSubaddressing = c.full ? c.subaddress : L"";
    a.bstrStreet = c.street;
    a.bstrPoBox = c.full ? c.pobox : L"";
    a.bstrZip = zip;
    a.bstrCity = c.city;
}

// The texts of a case whose tab or line break stands between two parts: each pair's second part
// must stand on its first part's line.
bool PartsApart(const std::vector<rechnova::print::test::Word>& box, const AddressCase& c,
                const std::function<bool(const rechnova::print::test::Word&, const std::string&)>& onLine) {
    std::wstring blanks = std::wstring(c.family) + L" " + c.street + L" " + c.city + L" " + c.subaddress;
    std::replace_if(blanks.begin(), blanks.end(), rechnova::print::IsOneLineBlank, L'\t');
    const std::string given = U(blanks);
    const std::pair<std::string, std::string> parts[] = {
        {"Aa1", "Bb1"}, {"Aa2", "Bb2"}, {"Ortq", "Bb7"}, {"Ccq", "Sozialdienst"}};
    bool apart = false;
    for (const auto& [first, second] : parts)
        for (const auto& w : box)
            if (w.text == first && given.find(first + "\t" + second) != std::string::npos && !onLine(w, second) &&
                !onLine(w, "\u2026")) {
                ADD_FAILURE() << second << " is not on the line of " << first;
                apart = true;
            }
    return apart;
}

// The letter's address window on every default form, as pdftotext -bbox reads the page: with
// each of the address cases, each line stands on one line, and the zip-and-city line is drawn
// whole, as the window's lowest line and within its box; where the lines do not all fit, a line
// before a gap ends in "…".
TEST_F(PrintFillerRenderTest, TheAddressWindowKeepsItsZipAndCityLine) {
    ASSERT_TRUE(RegisterRenderer());
    const std::vector<AddressCase>& cases = AddressCases();
    // The layouts, and where their window stands (x in twips; y is the same on every form).
    const struct {
        const char* layout;
        int x;
    } layouts[] = {{"R_Summary", 6690}, {"L_Summary", 850},     {"R_FeeSummary", 6690}, {"L_FeeSummary", 850},
                   {"GR_FeeDetail", 6690}, {"GR_Detail", 6690}, {"HR_Detail", 6690}};
    const double top = 2835 / 20.0, bottom = (2835 + 1550) / 20.0;
    for (const AddressCase& c : cases) {
        Build(rechnova::test::CompleteInvoices()[0]);
        for (AddressRecord* receiver : {&R().debitor.address, &R().patient.address, &R().guarantor.address})
            SetAddress(*receiver, c, L"8499");
        for (const auto& l : layouts) {
            SCOPED_TRACE(std::string(c.name) + ", " + l.layout);
            const std::string pdf = Root() + "/" + l.layout + "_" + std::to_string(&c - cases.data()) + ".pdf";
            const std::string form = RECHNOVA_LIB_DIR "/GeneralInvoiceRequest450_" + std::string(l.layout) + "_dt.vps";
            LONG ts = 0;
            VARIANT_BOOL status = VARIANT_FALSE;
            rechnova::ComPtr<IGeneralInvoiceResult> result;
            ASSERT_EQ(manager_->Print(Arg(rechnova::test::W("summary(PDF_NOPRINT=" + pdf + ";)=" + form)), 0, enNo,
                                      enYes, enNo, Arg(L""), &ts, result.put(), &status),
                      S_OK);
            ASSERT_EQ(status, VARIANT_TRUE) << U(AbortText(manager_.get()));
            const auto pages = rechnova::print::test::ReadWords(pdf);
            ASSERT_FALSE(pages.empty());
            const double left = l.x / 20.0, right = (l.x + 4300) / 20.0;
            std::vector<rechnova::print::test::Word> window;
            for (const auto& w : pages[0])
                if (w.x0 >= left - 1 && w.x0 < right && w.y0 >= top - 1 && w.y0 < bottom) window.push_back(w);
            const auto zip = std::find_if(window.begin(), window.end(), [](const auto& w) { return w.text == "8499"; });
            if (zip == window.end())
                for (const auto& w : pages[0]) std::cerr << w.x0 << "," << w.y0 << " " << w.text << "\n";
            ASSERT_NE(zip, window.end()) << "the zip-and-city line is not drawn";
            auto onLine = [&](const rechnova::print::test::Word& of, const std::string& text) {
                return std::any_of(window.begin(), window.end(), [&](const auto& w) {
                    return w.text.find(text) != std::string::npos && std::abs(w.y0 - of.y0) < 1 && w.x0 > of.x0;
                });
            };
            EXPECT_TRUE(onLine(*zip, "Ortq")) << "the city is not on the zip's line";
            EXPECT_LE(zip->y1, bottom + 1) << "the zip-and-city line stands below the window";
            for (const auto& w : window) {
                EXPECT_LE(w.y0, zip->y0 + 1) << w.text << " stands below the zip-and-city line";
                EXPECT_LE(w.x1, right + 1) << w.text << " passes the window's right edge";
            }
            // A tab or line break is one blank: each text's second part on its first part's line.
            PartsApart(window, c, onLine);
            // Every line the window drops leaves its mark: six lines given, fewer drawn, one ends in "…".
            std::set<int> lines;
            for (const auto& w : window) lines.insert(int(std::lround(w.y0)));
            const size_t count = c.full ? 6 : 3;
            if (lines.size() < count) {
                EXPECT_TRUE(std::any_of(window.begin(), window.end(),
                                        [](const auto& w) { return w.text.find("\u2026") != std::string::npos; }))
                    << lines.size() << " of " << count << " lines drawn without a mark";
            }
        }
    }
}

// The address boxes of the payment slips on every summary form, as pdftotext -bbox reads the
// page, with each of the address cases in the payer and the creditor: on the orange and the red
// slip (4.50 and 4.40; receipt and payment section) each field stands on one line, the
// zip-and-city line is drawn whole as the box's lowest line within its box, and where the lines
// do not all fit, a line before a gap ends in "…". On the QR-bill's receipt and payment part each
// party's zip-and-city line is drawn, the street (short, or cut with its mark) stands on the one
// line above it with its house number (a cut street never goes on on the next line), and the
// name takes two lines at most.
TEST_F(PrintFillerRenderTest, TheSlipsAddressBoxesKeepTheirZipAndCityLine) {
    ASSERT_TRUE(RegisterRenderer());
    using rechnova::print::test::Word;
    using rechnova::test::Slip;
    // A box of the form in twips: where it stands, and the zip of the party it shows.
    struct Box {
        const char* name;
        int x, y, w, h;
        const char* zip;
    };
    const Box esrBoxes[] = {
        {"creditor on the receipt", 250, 11580, 2920, 1460, "8497"},
        {"creditor on the payment section", 3680, 11580, 2920, 1460, "8497"},
        {"payer on the receipt", 250, 14670, 2920, 1230, "8499"},
        {"payer on the payment section", 7100, 13590, 4640, 1460, "8499"},
    };
    // The QR-bill's information blocks (the summaries place them 87 twips lower), to the page's end.
    const Box qrBoxes[] = {
        {"receipt", 283, 11640 + 87, 2950, 16838 - 11727, nullptr},
        {"payment part", 6690, 11318 + 87, 4900, 16838 - 11405, nullptr},
    };
    const struct {
        const char* name;
        Slip slip;
        LONG version;
    } slips[] = {{"orange slip 4.50", Slip::Esr, 450},
                 {"orange slip 4.40", Slip::Esr, 440},
                 {"red slip 4.50", Slip::EsrRed, 450},
                 {"red slip 4.40", Slip::EsrRed, 440},
                 {"QR-bill", Slip::EsrQR, 450}};
    const char* const layouts[] = {"R_Summary", "L_Summary", "R_FeeSummary", "L_FeeSummary"};
    for (const auto& slip : slips)
        for (const AddressCase& c : AddressCases()) {
            // The QR-bill's character set takes no letter beyond Latin Extended-A: such a
            // payer is refused before anything is drawn.
            const std::wstring family = c.family;
            if (slip.slip == Slip::EsrQR && std::any_of(family.begin(), family.end(), [](wchar_t ch) { return ch > 0x17F; }))
                continue;
            Build(rechnova::test::Basic(slip.slip));
            for (AddressRecord* receiver : {&R().debitor.address, &R().patient.address, &R().guarantor.address})
                SetAddress(*receiver, c, L"8499");
            AddressRecord& creditor = slip.slip == Slip::Esr      ? R().esr.creditorAddress
                                      : slip.slip == Slip::EsrRed ? R().esrRed.creditorAddress
                                                                  : R().esrQR.creditorAddress;
            SetAddress(creditor, c, L"8497");
            for (const char* layout : layouts) {
                SCOPED_TRACE(std::string(slip.name) + ", " + c.name + ", " + layout);
                const std::string pdf = Root() + "/" + std::to_string(&slip - slips) + "_" +
                                        std::to_string(&c - AddressCases().data()) + "_" + layout + ".pdf";
                const std::string form = RECHNOVA_LIB_DIR "/GeneralInvoiceRequest" + std::to_string(slip.version) +
                                         "_" + layout + "_dt.vps";
                LONG ts = 0;
                VARIANT_BOOL status = VARIANT_FALSE;
                rechnova::ComPtr<IGeneralInvoiceResult> result;
                ASSERT_EQ(manager_->Print(Arg(rechnova::test::W("summary(PDF_NOPRINT=" + pdf + ";)=" + form)),
                                          slip.version == 440 ? LONG(enGenerateDowngradeToV440) : 0, enNo, enYes, enNo,
                                          Arg(L""), &ts, result.put(), &status),
                          S_OK);
                ASSERT_EQ(status, VARIANT_TRUE) << U(AbortText(manager_.get()));
                const auto pages = rechnova::print::test::ReadWords(pdf);
                ASSERT_FALSE(pages.empty());
                const auto& page = pages.back();
                auto inBox = [&](const Box& b) {
                    std::vector<Word> words;
                    for (const auto& w : page)
                        if (w.x0 >= b.x / 20.0 - 1 && w.x0 < (b.x + b.w) / 20.0 && w.y0 >= b.y / 20.0 - 1 &&
                            w.y0 < (b.y + b.h) / 20.0)
                            words.push_back(w);
                    return words;
                };
                auto dump = [&] {
                    std::string text;
                    for (const auto& w : page) text += std::to_string(w.x0) + "," + std::to_string(w.y0) + " " + w.text + "\n";
                    return text;
                };
                if (slip.slip != Slip::EsrQR) {
                    for (const Box& b : esrBoxes) {
                        SCOPED_TRACE(b.name);
                        const std::vector<Word> box = inBox(b);
                        auto onLine = [&](const Word& of, const std::string& text) {
                            return std::any_of(box.begin(), box.end(), [&](const auto& w) {
                                return w.text.find(text) != std::string::npos && std::abs(w.y0 - of.y0) < 1 &&
                                       w.x0 > of.x0;
                            });
                        };
                        const auto zip = std::find_if(box.begin(), box.end(), [&](const auto& w) { return w.text == b.zip; });
                        ASSERT_NE(zip, box.end()) << "the zip-and-city line is not drawn\n" << dump();
                        EXPECT_TRUE(onLine(*zip, "Ortq")) << "the city is not on the zip's line";
                        EXPECT_LE(zip->y1, (b.y + b.h) / 20.0 + 1) << "the zip-and-city line stands below its box";
                        // The party's lines, from its name's down to the zip's (name, c/o,
                        // street, PO box, zip and city): where fewer are drawn, one ends in "…".
                        std::string family = U(c.family);
                        family = family.substr(0, std::min(family.find_first_of(" \t"), size_t(3)));
                        const auto name = std::find_if(box.begin(), box.end(),
                                                       [&](const auto& w) { return w.text.starts_with(family); });
                        ASSERT_NE(name, box.end()) << "the name is not drawn\n" << dump();
                        std::set<int> lines;
                        for (const auto& w : box) {
                            EXPECT_LE(w.y0, zip->y0 + 1) << w.text << " stands below the zip-and-city line";
                            EXPECT_LE(w.x1, (b.x + b.w) / 20.0 + 1) << w.text << " passes the box's right edge";
                            if (w.y0 >= name->y0 - 1) lines.insert(int(std::lround(w.y0)));
                        }
                        PartsApart(box, c, onLine);
                        const size_t count = c.full ? 5 : 3;
                        if (lines.size() < count) {
                            EXPECT_TRUE(std::any_of(box.begin(), box.end(),
                                                    [](const auto& w) { return w.text.find("\u2026") != std::string::npos; }))
                                << lines.size() << " of " << count << " lines drawn without a mark";
                        }
                    }
                    continue;
                }
                // The QR-bill: each party's lines end with its street above its zip-and-city line.
                std::string street = U(c.street);
                std::replace_if(street.begin(), street.end(), [](char ch) { return ch == '\t'; }, ' ');
                const std::string number = c.houseNumber ? c.houseNumber : street.substr(street.rfind(' ') + 1);
                const std::string streetStart = street.substr(0, 3);
                for (const Box& b : qrBoxes) {
                    SCOPED_TRACE(b.name);
                    const std::vector<Word> box = inBox(b);
                    auto onLine = [&](const Word& of, const std::string& text) {
                        return std::any_of(box.begin(), box.end(), [&](const auto& w) {
                            return w.text.find(text) != std::string::npos && std::abs(w.y0 - of.y0) < 1 && w.x0 > of.x0;
                        });
                    };
                    for (const auto& w : box)
                        EXPECT_LE(w.x1, (b.x + b.w) / 20.0 + 1) << w.text << " passes the box's right edge";
                    PartsApart(box, c, onLine);
                    // The lines of the box, from the top.
                    std::map<int, std::vector<const Word*>> lines;
                    for (const auto& w : box) lines[int(std::lround(w.y0 * 4))].push_back(&w);
                    std::vector<std::vector<const Word*>> ordered;
                    for (auto& [y, words] : lines) {
                        std::sort(words.begin(), words.end(), [](auto* a, auto* b2) { return a->x0 < b2->x0; });
                        ordered.push_back(words);
                    }
                    for (const char* zip : {"8497", "8499"}) {
                        SCOPED_TRACE(zip);
                        size_t at = 0;
                        while (at < ordered.size() && ordered[at].front()->text != zip) ++at;
                        ASSERT_LT(at, ordered.size()) << "the zip-and-city line is not drawn\n" << dump();
                        EXPECT_TRUE(std::any_of(ordered[at].begin(), ordered[at].end(),
                                                [](auto* w) { return w->text == "Ortq"; }))
                            << "the city is not on the zip's line";
                        ASSERT_GE(at, 2u);
                        const auto& above = ordered[at - 1];
                        EXPECT_EQ(above.back()->text, number) << "the house number does not end the street's line";
                        EXPECT_EQ(above.front()->text.substr(0, 3), streetStart)
                            << above.front()->text << " begins the line above the zip: the street goes on there";
                        // The name: one or two lines between the street and the line above
                        // the party (its caption "Zahlbar durch", or the creditor's account).
                        size_t names = 0;
                        for (size_t i = at - 1; i-- > 0;) {
                            const std::string& first = ordered[i].front()->text;
                            if (first == "Zahlbar" || first == "Konto" || (first.size() == 4 && first.starts_with("CH")))
                                break;
                            ++names;
                        }
                        EXPECT_GE(names, 1u);
                        EXPECT_LE(names, 2u) << "the name takes more than two lines";
                    }
                }
            }
        }
}

// A detail form with the QR symbol printed under a file-size limit (a full disk alike): the
// symbol file cannot be written, and Print fails as its output file not written (815), naming
// the file and the system's reason, never as QR data that is empty or wrong (936); no PDF and
// no symbol file is left. Without the limit the same print is written.
TEST_F(PrintFillerRenderTest, AQrSymbolFileThatCannotBeWrittenFailsThePrintSayingWhy) {
    ASSERT_TRUE(RegisterRenderer());
    Build(rechnova::test::CompleteInvoices()[1]);
    ASSERT_TRUE(R().esrQR.bPresent);
    const std::string pdf = Root() + "/limited.pdf";
    auto print = [&] {
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        rechnova::ComPtr<IGeneralInvoiceResult> result;
        const HRESULT hr = manager_->Print(Arg(rechnova::test::W("detail(PDF_NOPRINT=" + pdf + ";)")), 0, enNo, enYes,
                                           enNo, Arg(L""), &ts, result.put(), &status);
        return hr == S_OK && status == VARIANT_TRUE;
    };
    auto files = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(Root())) names.insert(e.path().string());
        return names;
    };
    bool printed = true;
    {
        rechnova::test::FileSizeLimit limited(200);  // below the symbol file
        ASSERT_TRUE(limited.Active());
        printed = print();
    }
    EXPECT_FALSE(printed);
    LONG code = 0;
    const std::string abort = U(req_->m_pCommon->GetAbortInfoAndCode(manager_, &code).str());
    EXPECT_EQ(code, 815) << abort;
    EXPECT_NE(abort.find("getEsrQRBMP: die Datei des QR-Codes kann nicht geschrieben werden ("), std::string::npos)
        << abort;
    EXPECT_NE(abort.find("): die Datei überschreitet die zulässige Grösse;"), std::string::npos) << abort;
    EXPECT_EQ(abort.find("Erstellung des QR-Codes"), std::string::npos) << abort;
    EXPECT_FALSE(std::filesystem::exists(pdf));
    for (const std::string& name : files())
        if (name.ends_with(".bmp") || name.ends_with(".paths")) ADD_FAILURE() << name << " is left";
    EXPECT_TRUE(print()) << U(AbortText(manager_.get()));
    EXPECT_TRUE(std::filesystem::exists(pdf));
}

// A print under every file-size limit (a disk that fills at any write of the job: the symbol
// file, the pictures, the PDF's temporary beside the output or an EMF page at any of its bytes)
// either writes every file as without a limit (a PDF's text and pages alike), or fails as its
// output not written (815) naming the system's reason and leaves the working folder and the
// output folder as they were: never a success with a file cut short or a part left out.
TEST_F(PrintFillerRenderTest, UnderEveryFileSizeLimitAPrintIsWholeOrFailsSayingWhy) {
    ASSERT_TRUE(RegisterRenderer());
    Build(rechnova::test::CompleteInvoices()[1]);
    // The output folder of the print without a limit, and of the prints under one.
    const std::string reference = Root() + "/reference";
    const std::string out = Root() + "/out";
    auto print = [&](const std::string& form, LONG attributes, const std::string& folder) {
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        rechnova::ComPtr<IGeneralInvoiceResult> result;
        const std::string spec = form.find("EMF") != std::string::npos ? folder + "/pages.emf" : folder + "/print.pdf";
        const HRESULT hr = manager_->Print(Arg(rechnova::test::W(form + "=" + spec + ";)")), attributes, enNo, enYes,
                                           enNo, Arg(L""), &ts, result.put(), &status);
        EXPECT_EQ(hr == S_OK, status == VARIANT_TRUE);
        return hr;
    };
    // What a folder holds: each file's name and size, a PDF's text and its pages drawn small.
    auto held = [](const std::string& folder) {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const std::string path = e.path().string();
            std::string seen = std::to_string(e.file_size());
            if (path.ends_with(".pdf"))
                seen += rechnova::test::Shell("pdftotext -layout " + rechnova::test::ShellQuote(path) + " -").output +
                        rechnova::test::Shell("pdftoppm -r 20 -gray " + rechnova::test::ShellQuote(path) + " | md5sum")
                            .output;
            files[e.path().filename().string()] = seen;
        }
        return files;
    };
    // The working folder: the files a refused print must leave as they were.
    const std::string work = Root() + "/work";
    const struct {
        const char* form;
        LONG attributes;
    } cases[] = {
        {"detail(PDF_NOPRINT", 0},                     // the QR symbol file, its picture, the PDF
        {"summary(PDF_NOPRINT", 0},                    // the QR symbol file, the payment part's picture
        {"detail4patient(PDF_NOPRINT", 0},             // no symbol
        {"summary(PDF_NOPRINT", enExcludeESRInPrint},  // the PDF alone
        {"summary(EMF_NOPRINT", 0},                    // the pictures and the EMF pages
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " " + std::to_string(c.attributes));
        std::filesystem::create_directory(reference);
        std::filesystem::create_directory(out);
        ASSERT_EQ(print(c.form, c.attributes, reference), S_OK) << U(AbortText(manager_.get()));
        const auto whole = held(reference);
        int64_t size = 0;
        for (const auto& e : std::filesystem::directory_iterator(reference)) size = std::max<int64_t>(size, e.file_size());
        // Every file of the job fails at its first byte, at its last, in between; the largest is
        // the QR symbol file (some 60 KB) or the output.
        std::vector<int64_t> limits = {size - 1, size, size + 1};
        for (int64_t limit = 128; limit < 4 * size; limit *= 2) limits.push_back(limit);
        for (int64_t limit = 128; limit < 2 * size; limit += 2039) limits.push_back(limit);
        limits.push_back(int64_t(1) << 20);  // room for every file: the print is served
        for (const int64_t limit : limits) {
            SCOPED_TRACE("limit " + std::to_string(limit));
            const std::string before = rechnova::test::Snapshot(work);
            HRESULT hr = E_FAIL;
            {
                rechnova::test::FileSizeLimit limited(static_cast<rlim_t>(limit));
                ASSERT_TRUE(limited.Active());
                hr = print(c.form, c.attributes, out);
            }
            if (limit == int64_t(1) << 20) {
                EXPECT_EQ(hr, S_OK) << U(AbortText(manager_.get()));
            }
            if (hr == S_OK) {
                EXPECT_TRUE(held(out) == whole) << "a print answered success with files other than without a limit";
            } else {
                LONG code = 0;
                const std::string abort = U(req_->m_pCommon->GetAbortInfoAndCode(manager_, &code).str());
                EXPECT_EQ(code, 815) << abort;
                // The core's own files name the system's reason in the module language (German,
                // with its remedy); the report renderer's texts stay as it gives them.
                EXPECT_EQ(abort.find("Systemfehler"), std::string::npos) << abort;
                EXPECT_TRUE(abort.find(": die Datei überschreitet die zulässige Grösse; wählen Sie einen Ordner") !=
                                std::string::npos ||
                            abort.find(std::strerror(EFBIG)) != std::string::npos)
                    << abort;
                EXPECT_TRUE(rechnova::test::Snapshot(work) == before) << "the working folder changed";
                EXPECT_TRUE(std::filesystem::is_empty(out)) << "the output folder changed";
            }
            std::filesystem::remove_all(out);
            std::filesystem::create_directory(out);
        }
        std::filesystem::remove_all(reference);
    }
}

TEST_F(PrintFillerRenderTest, FailedLoadBecomesTheAbortText) {
    Build(rechnova::test::Basic());
    CllInvoice450 filler(&R(), Job(450));
    filler.SetNoPrint(true);
    // The form is read when the document is built.
    ASSERT_EQ(filler.LoadForm(L"/no/such/form.vps", L"", L"detail", 450, L"1"), 0);
    const LONG status = filler.Output(false, false, 1);
    ASSERT_GT(status, 0);
    LONG code = 0;
    const std::string abort = U(req_->m_pCommon->GetAbortInfoAndCode(manager_, &code).str());
    EXPECT_EQ(code, status);
    EXPECT_EQ(abort.rfind("ReportViewProError0", 0), 0u) << abort;
    // Every bracket of the text is closed (no system message cut after its "[").
    EXPECT_EQ(std::count(abort.begin(), abort.end(), '['), std::count(abort.begin(), abort.end(), ']')) << abort;
    EXPECT_EQ(abort.find('\n'), std::string::npos);
}

// Every one-line field of the forms (the parties' names, companies, streets and cities, the
// service texts, the grouper and statistics cells) stores each kind of line break (LF, CR, CR LF
// as one, U+2028, NEL) as one blank, so that no box draws a second line over its neighbour or
// loses what follows the break; the multi-line fields (the diagnosis text) keep their breaks.
TEST_F(PrintFillerTest, OneLineFieldsDrawLineBreaksAsOneBlank) {
    const std::wstring breaks[] = {L"\n", L"\r", L"\r\n", L"\u2028", L"\u0085"};
    Build(rechnova::test::CompleteInvoices()[1], &HospitalStay);
    size_t next = 0;
    auto broken = [&](const std::wstring& a, const std::wstring& b) { return a + breaks[next++ % 5] + b; };
    for (AddressRecord* a : {&R().biller.address, &R().provider.address, &R().insurance.address, &R().patient.address,
                             &R().insured.address, &R().guarantor.address, &R().debitor.address,
                             &R().referrer.address, &R().employer.address}) {
        a->bstrFamilyname = a->bstrPersonFamilyname = broken(L"Bei", L"spiel");
        a->bstrGivenname = a->bstrPersonGivenname = broken(L"An", L"na");
        a->bstrCompanyName = broken(L"Praxis", L"AG");
        a->bstrDepartment = broken(L"Emp", L"fang");
        a->bstrStreet = broken(L"Haupt", L"strasse 1");
        a->bstrCity = broken(L"Z\u00FCr", L"ich");
    }
    for (LONG i = 0; i < R().serviceExList.GetSize(); ++i) R().serviceExList[i].bstrText = broken(L"Herz", L"fehler");
    for (auto& list : R().serviceLists)
        for (LONG i = 0; i < list.GetSize(); ++i) list[i].bstrText = broken(L"Herz", L"fehler");
    for (GrouperRecordSlot& slot : R().grouperSlots)
        if (slot.bPresent) slot.bstrName = broken(L"Ein", L"weisung");
    for (GrouperRecordSlot& slot : R().bfsSlots)
        if (slot.bPresent) slot.bstrName = broken(L"Not", L"fall");
    ASSERT_GT(R().diagnosisList.GetSize(), 0);
    R().diagnosisList[0].bstrText = L"Zeile\neins";

    for (const int32_t version : {450, 440}) {
        SCOPED_TRACE(version);
        const std::string dump = Dump(version);
        std::istringstream lines(dump);
        int oneLine = 0;
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            const std::wstring name = rechnova::test::W(line.substr(0, eq));
            if (rechnova::print::IsMultiLineField(name)) continue;
            ++oneLine;
            const std::string value = line.substr(eq + 1);
            for (const char* mark : {"\\n", "\\r", "\u2028", "\u0085"})
                EXPECT_EQ(value.find(mark), std::string::npos) << line;
        }
        EXPECT_GT(oneLine, 100);
        const std::map<std::string, std::string> expected = {
            {"PAT_FAMILYNAME", "Bei spiel"}, {"PAT_GIVENNAME", "An na"}, {"PAT_STREET", "Haupt strasse 1"},
            {"PAT_CITY", "Z\u00FCr ich"}, {"BILLER_STREET", "Haupt strasse 1"}, {"PROVIDER_CITY", "Z\u00FCr ich"},
            {"RECEIVER_STREET", "Haupt strasse 1"}, {"RECEIVER_CITY", "Z\u00FCr ich"},
            {"INSURANCE_FAMILYNAME", "Bei spiel"}};
        for (const auto& [name, value] : expected) EXPECT_EQ(DumpValue(dump, name), value) << name;
        EXPECT_NE(dump.find("\nSERVICE_TEXT=Herz fehler"), std::string::npos);
        EXPECT_NE(DumpValue(dump, "GROUPER_ADMISSIONTYPE").find("Ein weisung"), std::string::npos);
        EXPECT_NE(DumpValue(dump, "BFS_ADMISSIONKIND").find("Not fall"), std::string::npos);
        if (version == 450) {
            EXPECT_NE(DumpValue(dump, "TREATMENT_DIAGNOSIS_TEXT").find("Zeile\\neins"), std::string::npos);
        }
    }
}

TEST_F(PrintFillerTest, FormErrorReport) {
    Build(rechnova::test::Basic());
    struct {
        int32_t subcode, line;
        int16_t controlError;
        const char* text;
    } cases[] = {
        {87, 120, 0, "ReportViewProError02: [87]/[120] - Falscher Parameter. ( #120)]"},
        {5, 120, 0, "ReportViewProError02: [5]/[120] - ]"},
        {13, 7, 31, "ReportViewProError01: [13]/[7]/[31] - [Bad object]Die Daten sind unzulässig. ( #7)]"},
    };
    for (const auto& c : cases) {
        CllInvoice450 filler(&R(), Job(450));
        EXPECT_EQ(filler.ReportFormError(), 0);  // nothing recorded: nothing reported
        if (c.controlError) filler.OnErrorViewproctrl1(c.controlError, L"Bad object");
        filler.ReportError(1070, c.subcode, c.line);
        EXPECT_EQ(filler.ReportFormError(), c.subcode);
        LONG code = 0;
        EXPECT_EQ(U(req_->m_pCommon->GetAbortInfoAndCode(manager_, &code).str()), c.text);
        EXPECT_EQ(code, c.subcode);
    }
}

// ---------------------------------------------------------------- print-logic vectors

// The dump of a filler of either version on an invoice made by hand.
std::string DumpOf(const Invoice& invoice, FillerJob job = FillerJob(), int32_t version = 450) {
    job.targetVersion = version;
    if (version == 450) return CllInvoice450(&invoice, job).DumpFieldMap();
    return CllInvoice440(&invoice, job).DumpFieldMap();
}

// The fields of the first service row of a dump.
std::string FirstRow(const std::string& dump) {
    const size_t at = dump.find("#row 1\n");
    return at == std::string::npos ? "" : dump.substr(at + 6);
}

TEST(PrintFillerVectors, FactorTexts) {
    struct {
        double value, factor, target;
        const char* text;
    } cases[] = {
        {2, 10.5, 21, "2.00"},          // whole numbers: two decimals
        {10.5, 2, 21, "10.50"},         // 10.500 loses its last zero
        {0.333333, 30, 10, "0.333"},    // 9.99 below the amount: the first try stands
        {0.126666, 100, 12.67, "0.1267"},  // 12.70 is above the amount, 12.67 hits it
    };
    for (const auto& c : cases) {
        // Into a text that held a longer one (a row before), and the number it reads back as.
        std::wstring text = L"123456789.123456";
        const double read = CllInvoiceFiller::AssignFactorText(text, c.value, c.factor, c.target);
        EXPECT_EQ(U(text), c.text) << c.value;
        EXPECT_EQ(read, std::strtod(c.text, nullptr)) << c.value;
    }
    EXPECT_EQ(U(rechnova::print::StripRfeMarker(L"RFE[12] Grippe")), "Grippe");
    EXPECT_EQ(U(rechnova::print::StripRfeMarker(L"RFE[12 Grippe")), "RFE[12 Grippe");
    EXPECT_EQ(U(CllInvoiceFiller::PlainNumberText(0.75)), "0.75");
    EXPECT_EQ(U(CllInvoiceFiller::PlainNumberText(1.0)), "1");
}

// The fixed texts of the service rows read back as strtod reads them, bit for bit, at every
// number of decimals and magnitude (the long ones, nan and inf through strtod itself).
TEST(PrintFillerVectors, FixedTextsReadBackAsStrtodReadsThem) {
    std::vector<double> values = {0, -0.0, 0.005, -0.005, 0.125, 2.675, 1e15, 123456789.987654, -7.000001, 1e300,
                                  std::nan(""), HUGE_VAL, -HUGE_VAL};
    for (double v = 1e-9; v < 1e14; v *= 3.7) values.insert(values.end(), {v, -v, v + 0.0049999, v * 1.0000001});
    for (double value : values) {
        for (int decimals = 0; decimals <= 9; ++decimals) {
            char buffer[400];
            const size_t length = rechnova::print::FixedChars(value, decimals, buffer);
            buffer[length] = '\0';
            const double expected = std::strtod(buffer, nullptr);
            const double read = rechnova::print::ReadFixed(buffer, length);
            EXPECT_TRUE(std::memcmp(&read, &expected, sizeof read) == 0 || (std::isnan(read) && std::isnan(expected)))
                << buffer;
        }
        char buffer[400];
        buffer[rechnova::print::FixedChars(value, 2, buffer)] = '\0';
        const double r2 = rechnova::print::R2(value), expected = std::strtod(buffer, nullptr);
        EXPECT_TRUE(std::memcmp(&r2, &expected, sizeof r2) == 0 || std::isnan(expected)) << buffer;
    }
}

TEST(PrintFillerVectors, SlipAmountsAndCodingLines) {
    struct {
        double due;
        bool storno;
        const char *francs, *rappen, *line;
    } cases[] = {
        {12.50, false, "12", "50", "LINE"},
        {0.01, false, "0", "01", "LINE"},
        // Nothing payable (due 0.00 after rounding to the cent, a credit, a storno): the amount
        // voided, no coding line.
        {0, false, "XXXXX", "XX", ""},
        {0.004, false, "XXXXX", "XX", ""},
        {-0.005, false, "XXXXX", "XX", ""},
        {-0.02, false, "XXXXX", "XX", ""},
        {12.50, true, "XXXXX", "XX", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.due);
        Invoice invoice;
        invoice.esr.bPresent = true;
        invoice.esr.bstrCodingLine = L"LINE";
        invoice.balance.dAmountDue = c.due;
        invoice.request.bIsStorno = c.storno;
        const std::string d450 = DumpOf(invoice);
        EXPECT_EQ(DumpValue(d450, "ESR_AMOUNT_DUE_FRANCS"), c.francs);
        EXPECT_EQ(DumpValue(d450, "ESR_AMOUNT_DUE_RAPPEN"), c.rappen);
        EXPECT_EQ(DumpValue(d450, "ESR_CODINGLINE1"), c.line);
        const std::string d440 = DumpOf(invoice, FillerJob(), 440);
        EXPECT_EQ(DumpValue(d440, "INVOICE_AMOUNT_DUE_FRANCS"), c.francs);
        EXPECT_EQ(DumpValue(d440, "INVOICE_AMOUNT_DUE_RAPPEN"), c.rappen);
        EXPECT_EQ(DumpValue(d440, "ESR_CODINGLINE1"), c.line);
    }
}

TEST(PrintFillerVectors, TotalsAndVatBlocks) {
    struct {
        double total;
        const char* text;
    } totals[] = {{100.02, "100.00"}, {100.03, "100.05"}, {100.08, "100.10"}};
    for (const auto& t : totals) {
        Invoice invoice;
        invoice.tiers.eTiersMode = enTiersGarant;
        invoice.balance.dAmount = t.total;
        EXPECT_EQ(DumpValue(DumpOf(invoice), "TOTAL_AMOUNT"), t.text) << t.total;
    }
    Invoice due;
    due.balance.dAmountDue = -0.02;
    EXPECT_EQ(DumpValue(DumpOf(due), "INVOICE_AMOUNT_DUE"), "0.00");
    due.balance.dAmountDue = -0.03;
    EXPECT_EQ(DumpValue(DumpOf(due), "INVOICE_AMOUNT_DUE"), "-0.03");

    Invoice vat;
    vat.vatRateList.Add({0.081, 8.10, 100.0});
    vat.vatRateList.Add({8.1, 0.81, 10.004});
    vat.vatRateList.Add({-0.5, 0, 1.0});
    const std::string d = DumpOf(vat);
    EXPECT_EQ(DumpValue(d, "INVOICE_VAT_RATE0"), "8.10");
    EXPECT_EQ(DumpValue(d, "INVOICE_VAT_RATE1"), "8.10");
    EXPECT_EQ(DumpValue(d, "INVOICE_VAT_RATE2"), "0.00");
    EXPECT_EQ(DumpValue(d, "INVOICE_VAT_INDEX_BLOCK"), "0\\n1\\n2");
    EXPECT_EQ(DumpValue(d, "INVOICE_VAT_SUM_BLOCK"), "\\n\\n8.91");
    EXPECT_EQ(DumpValue(d, "INVOICE_VAT_SUM_AMOUNT"), "111.00");
    const std::string none = DumpOf(Invoice());
    EXPECT_EQ(DumpValue(none, "INVOICE_VAT_INDEX0"), "<none>");
    EXPECT_EQ(DumpValue(none, "INVOICE_VAT_SUM"), "0.00");
    EXPECT_EQ(DumpValue(none, "INVOICE_VAT_BLOCK"), "");
}

// A VAT line's rate on the form is the percent the files write for it, with its digits (at
// least two decimals): a kept rate of 1 (a file's vat_rate="100") is 100 %, not 1 %; 99.9999999 %
// is not rounded to 100.
TEST(PrintFillerVectors, VatRatesInPercent) {
    const struct {
        double kept;
        const char* printed;
    } rates[] = {{1.0, "100.00"}, {0.9999, "99.99"}, {0.01, "1.00"},         {0.005, "0.50"},
                 {0.0, "0.00"},   {99.9999999, "99.9999999"}, {0.12345, "12.345"}, {0.077, "7.70"}};
    Invoice vat;
    for (const auto& r : rates) vat.vatRateList.Add({r.kept, 0.0, 10.0});
    const std::string d = DumpOf(vat);
    for (size_t i = 0; i < std::size(rates); ++i)
        EXPECT_EQ(DumpValue(d, "INVOICE_VAT_RATE" + std::to_string(i)), rates[i].printed) << rates[i].kept;
}

TEST(PrintFillerVectors, Titles) {
    struct {
        LanguageType language;
        bool storno, copy, reminder, credit;
        TiersModeType tiers;
        RoleType role;
        LawType law;
        const char *summary, *detail, *reprint;
    } cases[] = {
        {enGerman, true, true, true, false, enTiersGarant, enRolePhysician, enKVG, "Storno: 2. Mahnung",
         "Storno: 2. Mahnung", "ja"},
        {enFrench, false, true, true, false, enTiersGarant, enRolePhysician, enKVG, "Copie: 2° Rappel",
         "Copie: 2° Rappel", "oui"},
        {enItalian, false, true, false, false, enTiersGarant, enRolePhysician, enKVG, "Copia: Fattura del paziente",
         "Copia: Giustificativo per la richiesta di rimborso", "sì"},
        {enGerman, false, false, false, false, enTiersPayant, enRoleDentalTechnician, enORG, "Patientenrechnung",
         "Leistungsnachweis (ELNF)", "nein"},
        {enGerman, false, false, false, false, enTiersGarant, enRoleDentalTechnician, enKVG, "Patientenrechnung",
         "Rückforderungsbeleg", "nein"},
        {enGerman, false, false, false, false, enTiersGarant, enRolePhysician, enORG, "Honorarrechnung",
         "Leistungsübersicht", "nein"},
        {enItalian, false, false, false, false, enTiersGarant, enRolePhysician, enORG, "Nota d'onorario",
         nullptr, "no"},
        {enGerman, false, true, false, true, enTiersGarant, enRolePhysician, enKVG, "Gutschrifts-Anzeige",
         "Gutschrifts-Anzeige", "ja"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        Invoice invoice;
        invoice.eDataLanguage = c.language;
        invoice.request.bIsStorno = c.storno;
        invoice.request.bIsCopy = c.copy;
        invoice.request.bCreditAdvice = c.credit;
        invoice.request.eRoleType = c.role;
        invoice.reminder.bReminderPresent = c.reminder;
        invoice.reminder.lReminderLevel = 2;
        invoice.tiers.eTiersMode = c.tiers;
        invoice.law.eLawType = c.law;
        const std::string d = DumpOf(invoice);
        EXPECT_EQ(DumpValue(d, "DOCUMENT_TITLE_SUMMARY"), c.summary);
        if (c.detail) {
            EXPECT_EQ(DumpValue(d, "DOCUMENT_TITLE_DETAIL"), c.detail);
        }
        EXPECT_EQ(DumpValue(d, "INVOICE_REPRINT"), c.reprint);
    }
    Invoice third;
    third.eDataLanguage = enFrench;
    third.request.bIsCopy = true;
    third.reminder.bReminderPresent = true;
    third.reminder.lReminderLevel = 3;
    EXPECT_EQ(DumpValue(DumpOf(third, FillerJob(), 440), "DOCUMENT_TITLE_DETAIL"), "Copie: 3° Rappel");

    // The mode field: "Mode=Test" in test mode, none at all when a print argument names it.
    FillerJob test;
    test.modus = enTest;
    EXPECT_EQ(DumpValue(DumpOf(third, test), "DOCUMENT_MODE"), "Mode=Test");
    test.printArguments = {{L"document_mode", L"Kopie"}};
    EXPECT_EQ(DumpValue(DumpOf(third, test), "DOCUMENT_MODE"), "<none>");
}

TEST(PrintFillerVectors, DiagnosesRemarksAndSenderLine) {
    Invoice invoice;
    invoice.diagnosisList.Add({enDiagnosisICD, L"A01", L"Typhus"});
    invoice.diagnosisList.Add({enDiagnosisICD, L"B02", L""});
    invoice.diagnosisList.Add({enDiagnosisCantonal, L"7", L""});
    FillerJob job;
    job.senderId = std::wstring(300, L'S');
    std::string d = DumpOf(invoice, job);
    EXPECT_EQ(DumpValue(d, "TREATMENT_DIAGNOSIS_TYPE"), "ICD;Cantonal");
    EXPECT_EQ(DumpValue(d, "TREATMENT_DIAGNOSIS_CODE"), "A01; B02; 7 \u00b7 ");
    EXPECT_EQ(DumpValue(d, "TREATMENT_DIAGNOSIS_TEXT"), "Typhus");
    // A long sender id is cut to 178 characters above its rule of 76 underscores.
    EXPECT_EQ(DumpValue(d, "SENDER_ID"), std::string(178, 'S') + "\\n" + std::string(76, '_'));
    // The texts whole, also the longest free text the schema allows: the forms wrap them.
    invoice.diagnosisList.RemoveAll();
    invoice.diagnosisList.Add({enDiagnosisFreeText, L"", std::wstring(350, L't')});
    invoice.diagnosisList.Add({enDiagnosisFreeText, L"", L"u"});
    EXPECT_EQ(DumpValue(DumpOf(invoice), "TREATMENT_DIAGNOSIS_TEXT"), std::string(350, 't') + "; u");

    // Referrer on one line: street only while the line stays below 76 characters.
    Invoice referrer;
    referrer.referrer.address.bstrFamilyname = std::wstring(40, L'n').c_str();
    referrer.referrer.address.bstrStreet = std::wstring(29, L's').c_str();
    EXPECT_EQ(DumpValue(DumpOf(referrer), "REFERRER_STREET"), std::string(29, 's'));
    referrer.referrer.address.bstrStreet = std::wstring(30, L's').c_str();
    EXPECT_EQ(DumpValue(DumpOf(referrer), "REFERRER_STREET"), "");
}

TEST(PrintFillerVectors, ServiceRowsOrderRemarksAndShortLine) {
    Invoice invoice;
    auto add = [&](LONG code, DATE date, const wchar_t* remark, LONG attributes) {
        ServiceRecord s;
        s.lTariffCode = code;
        s.bstrCode = std::to_wstring(code).c_str();
        s.dDateBegin = date;
        s.dQuantity = 1;
        s.dUnit = 10;
        s.dAmount = 10;
        s.bstrRemark = remark;
        s.lServiceAttributes = attributes;
        invoice.serviceLists[kServiceListOther].Add(s);
    };
    add(1, 45354, L"RFE[1] Kontrolle", 0);   // 3 March
    add(1, 45352, L"CODE 207 schon genannt", 1);  // 1 March
    add(311, 45353, L"", 2);                  // 2 March
    invoice.tariffCounterList.Add({1, L"001", 2, 2, 20, 999, 999});
    invoice.tariffCounterList.Add({311, L"311", 1, 1, 10, 999, 999});
    auto codesAndDates = [](const std::string& dump) {
        std::string out;
        for (size_t at = 0; (at = dump.find("SERVICE_CODE=", at)) != std::string::npos; ++at)
            out += dump.substr(at + 13, dump.find('\n', at) - at - 13) + "@" +
                   DumpValue(dump.substr(at), "SERVICE_DATE").substr(0, 2) + " ";
        return out;
    };
    CllInvoice450 tariffFirst(&invoice, FillerJob());
    const std::string byTariff = tariffFirst.DumpFieldMap();
    EXPECT_EQ(codesAndDates(byTariff), "1@01 1@03 311@02 ");
    CllInvoice450 dateFirst(&invoice, FillerJob());
    dateFirst.SetRowOrder(1);
    EXPECT_EQ(codesAndDates(dateFirst.DumpFieldMap()), "1@01 311@02 1@03 ");
    // Remarks: the code 207 text is not repeated; the marker goes; the attribute text is added.
    EXPECT_EQ(DumpValue(FirstRow(byTariff), "SERVICE_REMARK"), "CODE 207 schon genannt");
    const size_t second = byTariff.find("#row 2\n");
    EXPECT_EQ(DumpValue(byTariff.substr(second + 7), "SERVICE_REMARK"), "Kontrolle");
    const size_t third = byTariff.find("#row 3\n");
    EXPECT_EQ(DumpValue(byTariff.substr(third + 7), "SERVICE_REMARK"),
              "Service Attribut: <franchisefree_12e_d> ist gesetzt");
    EXPECT_EQ(DumpValue(byTariff, "INVOICE_CHARGE_PRINTED"), "30.00");

    // Short line (ORG, tiers garant): the date on the first of equal dates, the joined tariff
    // column, page numbers from 2, no TITLE_ fields.
    Invoice fee;
    fee.law.eLawType = enORG;
    fee.tiers.eTiersMode = enTiersGarant;
    for (const wchar_t* code : {L"00.0010", L"00.0020", L"12345678901234567"}) {
        ServiceRecord s;
        s.lTariffCode = 1;
        s.bstrTariffType = L"001";
        s.bstrCode = code;
        s.dDateBegin = code[0] == L'1' ? 45324 : 45323;
        s.dQuantity = 1;
        fee.serviceLists[kServiceListOther].Add(s);
    }
    fee.tariffCounterList.Add({1, L"001", 3, 3, 0, 999, 999});
    const std::string shortLine = DumpOf(fee);
    EXPECT_EQ(shortLine.find("TITLE_DATE"), std::string::npos);
    EXPECT_EQ(shortLine.find("SERVICE_CODE"), std::string::npos);
    const std::string rows = shortLine.substr(shortLine.find("#row 1"));
    EXPECT_NE(rows.find("SERVICE_DATE=01.02.24\nSERVICE_QUANTITY=1.00\nSERVICE_TARIFF_TYPE=001:00.0010\n"),
              std::string::npos) << rows;
    EXPECT_NE(rows.find("SERVICE_DATE=\nSERVICE_QUANTITY=1.00\nSERVICE_TARIFF_TYPE=001:00.0020\n"),
              std::string::npos) << rows;
    EXPECT_NE(rows.find("SERVICE_DATE=02.02.24\nSERVICE_QUANTITY=1.00\nSERVICE_TARIFF_TYPE=001:12345678901234567\n"),
              std::string::npos) << rows;
}

TEST(PrintFillerVectors, ShortLineExtendedServiceWithoutUnits) {
    Invoice fee;
    fee.law.eLawType = enORG;
    fee.tiers.eTiersMode = enTiersGarant;
    ServiceExRecord s;
    s.lTariffCode = 1;
    s.bstrCode = L"00.0010";
    s.dQuantity = 0;
    s.dAmountMT = 12.5;
    fee.serviceExList.Add(s);
    fee.tariffCounterList.Add({1, L"001", 1, 1, 12.5, 1003, 1003});
    // No units: the tax point value is "0.00", never a division by zero.
    const std::string row = FirstRow(DumpOf(fee));
    EXPECT_EQ(DumpValue(row, "SERVICE_TP"), "0.00");
    EXPECT_EQ(DumpValue(row, "SERVICE_TP_VALUE"), "0.00");
    EXPECT_EQ(DumpValue(row, "SERVICE_CHARGE"), "12.50");
}

// The fee table's columns, in the short line of ORG and in the full line alike: the service code
// with its tariff, and points and point value whose product with the quantity is the charge.
TEST(PrintFillerVectors, FeeColumnsGiveCodeAndPointsInEitherMode) {
    for (LawType law : {enORG, enKVG}) {
        SCOPED_TRACE(law == enORG ? "short line" : "full line");
        Invoice fee;
        fee.law.eLawType = law;
        fee.tiers.eTiersMode = enTiersGarant;
        ServiceExRecord ex;
        ex.lTariffCode = 1;
        ex.bstrTariffType = L"001";
        ex.bstrCode = L"00.0010";
        ex.dQuantity = 2;
        ex.dUnitMT = 9.57;
        ex.dUnitTT = 8.19;
        ex.dAmountMT = 17.23;
        ex.dAmountTT = 14.74;
        fee.serviceExList.Add(ex);
        ServiceRecord lab;
        lab.lTariffCode = 317;
        lab.bstrTariffType = L"317";
        lab.bstrCode = L"1700.01";
        lab.dQuantity = 1;
        lab.dUnit = 2.5;
        lab.dUnitFactor = 1;
        lab.dExternalFactor = 1;
        lab.dAmount = 2.5;
        fee.serviceLists[kServiceListLab].Add(lab);
        fee.tariffCounterList.Add({1, L"001", 1, 1, 31.97, 1003, 1003});
        fee.tariffCounterList.Add({317, L"317", 1, 1, 2.5, 1007, 1007});
        const std::string dump = DumpOf(fee);
        const std::string first = FirstRow(dump);
        EXPECT_EQ(DumpValue(first, "SERVICE_SHORT_CODE"), "001:00.0010");
        EXPECT_EQ(DumpValue(first, "SERVICE_SHORT_TP"), "17.76");
        EXPECT_EQ(DumpValue(first, "SERVICE_SHORT_TP_VALUE"), "0.90");  // 31.97 / (17.76 x 2)
        EXPECT_EQ(DumpValue(first, "SERVICE_CHARGE"), "31.97");
        const std::string second = dump.substr(dump.find("#row 2\n") + 7);
        EXPECT_EQ(DumpValue(second, "SERVICE_SHORT_CODE"), "317:1700.01");
        EXPECT_EQ(DumpValue(second, "SERVICE_SHORT_TP"), "2.50");
        EXPECT_EQ(DumpValue(second, "SERVICE_SHORT_TP_VALUE"), "1.00");
        // The tariff lines of the fee summary: the name, if the tariff has one, before "Tarif".
        if (law == enORG) {
            EXPECT_EQ(DumpValue(dump, "TARIFF_BLOCK_USED"), "Tarmed - Tarif 001:\\nAL - Tarif 317:\\n");
        }
    }
    // A code of 11 characters or more keeps its tariff and is printed whole.
    Invoice fee;
    fee.law.eLawType = enORG;
    fee.tiers.eTiersMode = enTiersGarant;
    ServiceRecord device;
    device.lTariffCode = 402;
    device.bstrTariffType = L"402";
    device.bstrCode = L"12.34.56.78.9012";
    device.dQuantity = 1;
    device.dUnit = 5;
    device.dUnitFactor = 1;
    device.dExternalFactor = 1;
    device.dAmount = 5;
    fee.serviceLists[kServiceListDrug].Add(device);
    fee.tariffCounterList.Add({402, L"402", 1, 1, 5, 1006, 1005});
    const std::string dump = DumpOf(fee);
    EXPECT_EQ(DumpValue(FirstRow(dump), "SERVICE_SHORT_CODE"), "402:12.34.56.78.9012");
    EXPECT_EQ(DumpValue(dump, "TARIFF_BLOCK_USED"), "Tarif 402:\\n");
}

TEST(PrintFillerVectors, SlipExclusions) {
    Invoice invoice;
    invoice.esr.bPresent = true;
    invoice.esr.bstrCodingLine = L"LINE";
    invoice.esr.bstrBankAccount = L"01-162-8";
    invoice.esr.bstrReferenceNumber = L"210000000003139471430009017";
    invoice.esr.bankAddress.eAddressType = enAddressCompany;
    invoice.esr.bankAddress.bstrFamilyname = L"Bank";
    invoice.esr.bankAddress.bstrGivenname = L"Filiale";
    invoice.esr.bankAddress.bstrZip = L"8000";
    invoice.esr.bankAddress.bstrCity = L"Zürich";
    invoice.esr.creditorAddress.eAddressType = enAddressPerson;
    invoice.esr.creditorAddress.bstrPersonFamilyname = L"Muster";
    invoice.esr.creditorAddress.bstrCountryCode = L"DE";
    invoice.esr.creditorAddress.bstrZip = L"10115";
    invoice.balance.dAmountDue = 10;
    struct {
        LONG attributes;
        const char *bank, *address, *b1, *lastname, *zip, *line, *francs;
    } cases[] = {
        {0, "Bank Filiale", "8000 Zürich", "21 00000 00003", "Muster", "DE-10115", "LINE", "10"},
        {enExcludeBankNameInPrint, " ", "", "21 00000 00003", "Muster", "DE-10115", "LINE", "10"},
        {enExcludeCreditorNameInPrint | enExcludeAccountingInPrint, "Bank Filiale", "8000 Zürich", " ", " ",
         "DE-10115", "LINE", "10"},
        {enExcludeESRInPrint, " ", " ", " ", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        FillerJob job;
        job.generationAttributes = c.attributes;
        const std::string d = DumpOf(invoice, job);
        EXPECT_EQ(DumpValue(d, "ESR_BANK_NAME"), c.bank);
        EXPECT_EQ(DumpValue(d, "ESR_BANK_ADDRESS"), c.address);
        EXPECT_EQ(DumpValue(d, "ESR_BLOCK_REF_B1"), c.b1);
        EXPECT_EQ(DumpValue(d, "ESR_CREDITOR_LASTNAME"), c.lastname);
        EXPECT_EQ(DumpValue(d, "ESR_CREDITOR_ZIP"), c.zip);
        EXPECT_EQ(DumpValue(d, "ESR_CODINGLINE1"), c.line);
        EXPECT_EQ(DumpValue(d, "ESR_AMOUNT_DUE_FRANCS"), c.francs);
    }
    // 4.40 keeps the bank's place when only the bank name is excluded.
    FillerJob job;
    job.generationAttributes = enExcludeBankNameInPrint;
    EXPECT_EQ(DumpValue(DumpOf(invoice, job, 440), "ESR_BANK_ADDRESS"), "8000 Zürich");
    // The 4.40 slips' name line joins only the given parts: no blank before a person's name
    // without title, one between a company and its department; a blank when the name is excluded.
    invoice.debitor.address.eAddressType = enAddressCompany;
    invoice.debitor.address.bstrCompanyName = L"Praxis am See";
    invoice.debitor.address.bstrDepartment = L"Labor";
    const std::string d440 = DumpOf(invoice, FillerJob(), 440);
    EXPECT_EQ(DumpValue(d440, "ESR_BILLER_NAME"), "Muster");
    EXPECT_EQ(DumpValue(d440, "ESR_RECEIVER_NAME"), "Praxis am See Labor");
    job.generationAttributes = enExcludeCreditorNameInPrint;
    EXPECT_EQ(DumpValue(DumpOf(invoice, job, 440), "ESR_BILLER_NAME"), " ");

    // A QR-bill left out of the print: only the cleared slip fields.
    Invoice qr;
    qr.esrQR.bPresent = true;
    qr.esrQR.eEsrType = enEsrQR;
    qr.balance.dAmountDue = 10;
    FillerJob excluded;
    excluded.generationAttributes = enExcludeESRInPrint;
    const std::string d = DumpOf(qr, excluded);
    EXPECT_EQ(DumpValue(d, "QR_RECEIPT_TITLE"), "");
    EXPECT_EQ(DumpValue(d, "QR_AMOUNT_DUE"), "");
    EXPECT_EQ(DumpValue(DumpOf(qr), "QR_AMOUNT_DUE"), "10.00");
    qr.esrQR.eEsrType = enEsrQRplus;
    EXPECT_EQ(DumpValue(DumpOf(qr), "QR_AMOUNT_DUE"), "");
}

TEST(PrintFillerVectors, QrAddressLinesAndAdditionalInformation) {
    Invoice qr;
    qr.eDataLanguage = enFrench;
    qr.esrQR.bPresent = true;
    qr.esrQR.eEsrType = enRedPayinSlipQR;
    qr.esrQR.bstrIBAN = L"CH5800791123000889012";
    qr.esrQR.bstrCustomerNote = std::wstring(100, L'n').c_str();
    qr.esrQR.bstrRemarks = std::wstring(60, L'r').c_str();
    AddressRecord& creditor = qr.esrQR.creditorAddress;
    creditor.eAddressType = enAddressPerson;
    creditor.bstrPersonGivenname = L"Maria Annalena Beatrice";       // 23
    creditor.bstrPersonFamilyname = L"Rutschmann-Schnyder Muster";  // 26: 49 > 47.5
    creditor.bstrPoBox = L"Postfach";
    creditor.bstrZip = L"9400";
    creditor.bstrCity = L"Rorschach";
    creditor.bstrCountryCode = L"ch";
    const std::string d = DumpOf(qr);
    // Receipt: the long name broken between words, the PO box in place of the street, the
    // country as the payload carries it (a lower-case "ch" is Switzerland, which prints no
    // prefix); no reference lines (type 7 without a reference).
    EXPECT_EQ(DumpValue(d, "QR_RECEIPTINFORMATION"),
              "CH58 0079 1123 0008 8901 2\\nMaria Annalena Beatrice\\nRutschmann-Schnyder Muster\\nPostfach\\n"
              "9400 Rorschach\\n \\n \\n \\n \\n \\n");
    EXPECT_EQ(DumpValue(d, "QR_RECEIPTINFORMATION_TITLE"),
              "Compte / Payable à\\n \\n\\n \\n \\n\\n \\nPayable par\\n \\n \\n");
    // Payment part: note and remarks, as the symbol's message, cut to 140 characters between
    // words (the remarks' one word crosses the limit and goes); the note's one word is wider
    // than the box and is not cut: the text is "…" alone, and nothing of the word prints.
    const std::string info = DumpValue(d, "QR_INFORMATION");
    EXPECT_NE(info.find("\\n\u2026\\n \\n \\n"), std::string::npos) << info;
    EXPECT_EQ(info.find("nnn"), std::string::npos) << info;
    EXPECT_EQ(DumpValue(d, "REFERENCE_NUMBER"), "");

    // Lines break between words; a city longer than the payload's 35 characters is cut between
    // words and marked; a country code of no country prints whole, never cut to two letters of
    // another (the print refuses it).
    qr.eDataLanguage = enGerman;
    qr.esrQR.bstrCustomerNote = L"Rechnung 000001";
    qr.esrQR.bstrRemarks = L"Behandlung vom 01.02.2024 bis 03.02.2024 in der Praxis am See Fall 17";
    qr.esrQR.remarkBreaks = {61};  // two payment reasons of a read file, joined with a blank
    creditor.bstrCity = L"Rorschacherberg bei St. Gallen am See";  // its place line has 45 characters
    AddressRecord& debtor = qr.debitor.address;
    debtor.eAddressType = enAddressPerson;
    debtor.bstrPersonGivenname = L"Hans";
    debtor.bstrPersonFamilyname = L"Muster";
    debtor.bstrZip = L"1000";
    debtor.bstrCity = L"Irgendwo";
    debtor.bstrCountryCode = L"NDF";
    const std::string w = DumpValue(DumpOf(qr), "QR_INFORMATION");
    EXPECT_NE(w.find("\\nRechnung 000001\\nBehandlung vom 01.02.2024 bis 03.02.2024 in der\\nPraxis am See\\nFall 17\\n"),
              std::string::npos)
        << w;
    EXPECT_NE(w.find("\\nNDF-1000 Irgendwo\\n"), std::string::npos) << w;
    EXPECT_NE(w.find("\\n9400 Rorschacherberg bei St. Gallen am \u2026\\n"), std::string::npos) << w;
    const std::string receipt = DumpValue(DumpOf(qr), "QR_RECEIPTINFORMATION");
    // Cut short, the place stays on its one line: the cut text never goes on on the next line.
    EXPECT_NE(receipt.find("\\n9400 Rorschacherberg bei St. Gallen \u2026\\n"), std::string::npos) << receipt;

    // A town of one word longer than the symbol's 35 characters: the symbol carries its first 35,
    // which fit a line alone but not beside the zip. The place keeps the start of its town, cut
    // inside its word on the zip's line, on the receipt and the payment part alike; never the
    // zip alone with the mark.
    debtor.bstrCountryCode = L"GB";
    debtor.bstrZip = L"LL61 5UJ";
    debtor.bstrCity = L"Llanfairpwllgwyngyllgogerychwyrndrobwllllantysiliogogogoch";
    for (const char* field : {"QR_RECEIPTINFORMATION", "QR_INFORMATION"}) {
        SCOPED_TRACE(field);
        const std::string shown = DumpValue(DumpOf(qr), field);
        const size_t at = shown.find("\\nGB-LL61 5UJ Llanfairpwll");
        ASSERT_NE(at, std::string::npos) << shown;
        const size_t end = shown.find("\\n", at + 2);
        ASSERT_NE(end, std::string::npos) << shown;
        const std::string line = shown.substr(at + 2, end - at - 2);
        ASSERT_EQ(line.substr(line.size() - 3), "\u2026") << line;
        std::string town = line.substr(12, line.size() - 12 - 3);
        if (!town.empty() && town.back() == ' ') town.pop_back();
        EXPECT_GE(town.size(), 8u) << line;
        EXPECT_EQ(std::string("Llanfairpwllgwyngyllgogerychwyrndro").rfind(town, 0), 0u)
            << line << ": the town's start as the symbol carries it";
    }
}

// The additional information of the payment part: the symbol's message (the customer note and,
// for the red QR slip, a blank and the remarks; 140 characters), the note and each payment reason
// from a line of their own, lines as wide as the form's box broken between words, at most five; a
// text cut short ends in " …". Names print as the symbol carries them: no more than 70 characters.
TEST(PrintFillerVectors, QrAdditionalInformationIsTheSymbolsMessage) {
    const std::wstring words = L"Behandlung in der Praxis am See vom Januar";  // 42 characters, a line
    struct {
        const char* name;
        EsrType type;
        std::wstring note, remarks;
        std::vector<size_t> breaks;
        const char* info;  // the payment part's lines, "|" for a line break
    } cases[] = {
        {"fits", enRedPayinSlipQR, L"Rechnung 1", L"Danke", {}, "Rechnung 1|Danke|"},
        {"140 characters end inside a word", enRedPayinSlipQR, words + L" " + words, words + L" " + words, {},
         "Behandlung in der Praxis am See vom Januar|Behandlung in der Praxis am See vom Januar|"
         "Behandlung in der Praxis am See vom Januar|Behandlung …|"},
        {"more than five lines", enRedPayinSlipQR, L"Note", L"A B C D E F", {1, 3, 5, 7, 9},
         "Note|A|B|C|D …|"},
        {"remarks of a QR reference bill are not in its symbol", enEsrQR, L"Rechnung 1", L"Danke", {},
         "Rechnung 1|"},
        {"nothing", enEsrQR, L"", L"Danke", {}, ""},
        {"wide capitals break by their width", enEsrQR, L"WWWWWWW MMMMMMM WWWWWWW MMMMMMM", L"", {},
         "WWWWWWW MMMMMMM WWWWWWW|MMMMMMM|"},
        {"a word wider than the box ends the text before it", enEsrQR,
         L"Rechnung 17 Rindfleischetikettierungsueberwachungsaufgabenuebertragungsgesetzes Danke", L"", {},
         "Rechnung 17 \u2026|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Invoice qr;
        qr.esrQR.bPresent = true;
        qr.esrQR.eEsrType = c.type;
        qr.esrQR.bstrCustomerNote = c.note.c_str();
        qr.esrQR.bstrRemarks = c.remarks.c_str();
        qr.esrQR.remarkBreaks = c.breaks;
        std::wstring text, captions;
        CllInvoice450(&qr, FillerJob()).BuildQRAdditionalInfo(&text, &captions);
        std::string lines = U(text);
        for (char& ch : lines)
            if (ch == '\n') ch = '|';
        EXPECT_EQ(lines, c.info);
    }

    // A party's name on the payment part and the receipt, cut as the symbol cuts it: whole where
    // it breaks between words (or, where that does not fit, after a hyphen) into the two lines; where the given names gave
    // way, their cut is the mark and no "…" ends the line; never cut inside a word.
    const struct {
        const wchar_t* given;
        const wchar_t* family;
        size_t width;
        const char* lines;
    } names[] = {
        // 71 with the blank: the payload's 70 shorten the given names.
        {L"Anna-Katharina Maria-Theresia Luisa", L"Beispiel-Oberholzer-Mustermann-Hugi", 52,
         "Anna-Katharina Maria-Theresia\nBeispiel-Oberholzer-Mustermann-Hugi\n8001 Zürich\n"},
        // A family name wider than the line breaks after its hyphen.
        {L"Anna", L"Vonderweid-Bruehlmann-Oberholzer", 30, "Anna Vonderweid-Bruehlmann-\nOberholzer\n8001 Zürich\n"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(U(c.family));
        Invoice invoice;
        AddressRecord& person = invoice.debitor.address;
        person.eAddressType = enAddressPerson;
        person.bstrPersonGivenname = c.given;
        person.bstrPersonFamilyname = c.family;
        person.bstrZip = L"8001";
        person.bstrCity = L"Zürich";
        std::wstring lines, captions;
        CllInvoice450(&invoice, FillerJob()).BuildQRAddressLines(c.width, person, false, &lines, &captions);
        EXPECT_EQ(U(lines), c.lines);
    }
}

TEST(PrintFillerVectors, PaymentPeriodAndReminder) {
    Invoice invoice;
    invoice.esrQR.bPresent = true;
    invoice.esrQR.lPaymentPeriod = 30;
    invoice.reminder.bReminderPresent = true;
    invoice.reminder.dAmountReminder = 10;
    invoice.tiers.eTiersMode = enTiersGarant;
    invoice.balance.dAmountDue = 35.15;
    const std::string d = DumpOf(invoice);
    EXPECT_EQ(DumpValue(d, "PAYMENT_PERIOD"), "Zahlbar innert 30 Tagen rein netto");
    // Nothing to pay on a credit, on nothing due (also less than half a cent) or a storno: no
    // payment period.
    for (double due : {-35.15, 0.0, 0.004}) {
        Invoice credit = invoice;
        credit.balance.dAmountDue = due;
        EXPECT_EQ(DumpValue(DumpOf(credit), "PAYMENT_PERIOD"), "") << due;
    }
    Invoice storno = invoice;
    storno.request.bIsStorno = true;
    EXPECT_EQ(DumpValue(DumpOf(storno), "PAYMENT_PERIOD"), "");
    EXPECT_EQ(DumpValue(d, "REMINDER_AMOUNT"), "10.00");
    EXPECT_EQ(DumpValue(d, "REMINDER_FEE"), "");
    // Seven GLNs: five on the first list, ending with a blank; two on the second.
    Invoice glns;
    for (int i = 0; i < 7; ++i) glns.glnList.Add(CBstr(std::to_wstring(7601000000000LL + i)));
    const std::string g = DumpOf(glns);
    EXPECT_EQ(DumpValue(g, "INVOICE_EAN_LIST"),
              "1/7601000000000 2/7601000000001 3/7601000000002 4/7601000000003 5/7601000000004 ");
    EXPECT_EQ(DumpValue(g, "INVOICE_EAN_LIST2"), "6/7601000000005 7/7601000000006");
    Invoice remark;
    remark.request.bstrRemark = L"a\r\nb\nc";
    EXPECT_EQ(DumpValue(DumpOf(remark), "DOCUMENT_REMARK"), "a{\\\\par}b{\\\\par}c");  // the dump escapes the backslash
}

// Every cut the page makes ends on a grapheme boundary, the ellipsis where the cut is; lengths
// count characters: a flag keeps both halves or neither, a Hangul syllable in jamo keeps its
// vowel and final, a letter keeps its marks. A grouper or statistics cell joins its number, "="
// and its name as an isolate where the name runs right to left (a Latin cell as it was).
TEST(PrintFillerFormats, PageCutsEndOnGraphemeBoundaries) {
    const std::wstring flag = L"\U0001F1E8\U0001F1ED", jamo = L"\u1100\u1161\u11A8", q = L"q\u0307\u0323";
    const struct {
        std::wstring text;
        long n;
        std::wstring cut, cutEllipsis;
    } cases[] = {
        {L"abc" + flag + L"x", 4, L"abc", L"abc\u2026"},
        {L"abc" + flag + L"x", 5, L"abc" + flag, L"abc\u2026"},
        {L"abc" + flag + L"x", 6, L"abc" + flag + L"x", L"abc" + flag + L"x"},
        {L"ab" + jamo + L"z", 4, L"ab", L"ab\u2026"},
        {L"ab" + jamo + L"z", 5, L"ab" + jamo, L"ab\u2026"},
        {L"a" + q + L"rs", 3, L"a", L"a\u2026"},
        {L"a" + q + L"rs", 5, L"a" + q + L"r", L"a" + q + L"\u2026"},
        {L"abcdef", 4, L"abcd", L"abc\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << U(c.text) << " " << c.n);
        EXPECT_EQ(U(CllInvoiceFiller::CutText(c.text, c.n)), U(c.cut));
        EXPECT_EQ(U(CllInvoiceFiller::CutTextEllipsis(c.text, c.n)), U(c.cutEllipsis));
    }
    const struct {
        std::wstring name;
        const char* grouper;  // the 33-character cell
        const char* bfs;      // the 26-character cell
    } cells[] = {
        {L"Einweisung durch Arzt", "1=Einweisung durch Arzt", "1=Einweisung durch Arzt"},
        {L"Entlassung nach Hause mit einem sehr langen Namen", "1=Entlassung nach Hause mit eine\u2026",
         "1=Entlassung nach Hause m\u2026"},
        {L"\u05D1\u05D9\u05EA 3", "1=\u2068\u05D1\u05D9\u05EA 3\u2069", "1=\u2068\u05D1\u05D9\u05EA 3\u2069"},
        {L"Ausland 123456789012345678901" + flag + L"x", "1=Ausland 123456789012345678901\u2026",
         "1=Ausland 123456789012345\u2026"},
    };
    for (const auto& cell : cells) {
        SCOPED_TRACE(U(cell.name));
        Invoice invoice;
        invoice.hospital.bXtraHospitalPresent = true;
        invoice.hospital.eTreatmentType = enStationary;
        invoice.grouperSlots[0] = {true, 1, cell.name};
        invoice.bfsSlots[0] = {true, 1, cell.name};
        const std::string dump = DumpOf(invoice, FillerJob(), 450);
        EXPECT_EQ(DumpValue(dump, "GROUPER_ADMISSIONTYPE"), cell.grouper);
        EXPECT_EQ(DumpValue(dump, "BFS_ADMISSIONFROM"), cell.bfs);
    }
}

TEST(PrintFillerVectors, Target430) {
    Invoice invoice;
    invoice.treatment.bstrAPID = L"P-1";
    invoice.hospital.bXtraHospitalPresent = true;
    invoice.hospital.eTreatmentType = enStationary;
    invoice.grouperSlots[0] = {true, 2, L"Verlegung"};
    const std::string d430 = DumpOf(invoice, FillerJob(), 430);
    EXPECT_EQ(DumpValue(d430, "PAT_NUMBER"), "/P-1");
    EXPECT_EQ(DumpValue(d430, "TREATMENT_APID"), "<none>");
    EXPECT_EQ(DumpValue(d430, "ADMISSION_TYPE"), "verlegt");
    EXPECT_EQ(DumpValue(d430, "DISCHARGE_TYPE"), "unbekannt");
    EXPECT_EQ(DumpValue(d430, "GROUPER_ADMISSIONTYPE"), "<none>");
    // 4.30 forms have no case-detail rows.
    EXPECT_EQ(d430.find("TITLE_DATE"), std::string::npos);
    const std::string d440 = DumpOf(invoice, FillerJob(), 440);
    EXPECT_EQ(DumpValue(d440, "PAT_NUMBER"), "<none>");
    EXPECT_EQ(DumpValue(d440, "TREATMENT_APID"), "P-1");
    EXPECT_EQ(DumpValue(d440, "COST_ASSESSMENT"), "nein");
    EXPECT_EQ(DumpValue(d440, "GROUPER_ADMISSIONTYPE"), "2=Verlegung");
    EXPECT_NE(d440.find("TITLE_DATE=Datum"), std::string::npos);
}

}  // namespace

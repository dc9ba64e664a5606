// The amounts of an invoice against two rules, judged by Python's Decimal on the written files:
// every amount, given or computed, lies within ±999 999 999 999.95 (refused beyond it at the
// setter naming the argument, or at Finalize naming the field, and never written); and every
// amount the written due counts (prepaid, reminder) is written in 4.50, 4.40 and 4.30, left out
// only when it is zero to the cent, so that the file read back gives the same due.
#include "amountbound.h"
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <utility>

namespace {

using rechnova::test::Arg;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::kGln;
using rechnova::test::kTreatmentBegin;
using rechnova::test::Shell;
using rechnova::test::ShellOutcome;
using rechnova::test::ShellQuote;

constexpr LONG kV440 = 1048576;
constexpr LONG kV430 = 524288;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string Utf8(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }

// The balance of a written file as Decimal reads it: "amount prepaid reminder due" (an absent
// attribute as "-"), then "consistent" when the due is the five-cent rounding of amount +
// reminder - prepaid, else "inconsistent".
constexpr const char* kBalancePeer = R"(import sys, xml.etree.ElementTree as ET
from decimal import Decimal, ROUND_HALF_UP
root = ET.parse(sys.argv[1]).getroot()
b = [e for e in root.iter() if e.tag.endswith('}balance')][0]
get = lambda n: b.get(n, '-')
d = lambda n: Decimal(b.get(n, '0'))
total = d('amount') + d('amount_reminder') - d('amount_prepaid')
due = (total * 20).quantize(Decimal(1), rounding=ROUND_HALF_UP) / 20
ok = due == d('amount_due')
print(get('amount'), get('amount_prepaid'), get('amount_reminder'), get('amount_due'),
      'consistent' if ok else 'inconsistent')
)";

class AmountBoundTest : public rechnova::test::RequestTest {
public:
    // For the rows' calls.
    using rechnova::test::RequestTest::AddConsultationRecord;
    using rechnova::test::RequestTest::R;

    void Build(rechnova::test::Slip slip = rechnova::test::Slip::EsrRed, TiersModeType tiers = enTiersGarant) {
        NewManager();
        rechnova::test::InvoiceCase c = rechnova::test::Basic(slip);
        c.tiers = tiers;
        ASSERT_EQ(rechnova::test::BuildInvoice(*req_, c), "");
    }

    HRESULT AddLine(double quantity, double unit, double unitFactor = 1.0, double externalFactor = 1.0,
                    double amount = 0.0) {
        LONG id = 0;
        VARIANT_BOOL ok;
        return R().AddService(Arg(L"999"), Arg(L"A1"), Arg(nullptr), quantity, 1, kTreatmentBegin, 0.0, Arg(kGln),
                              Arg(kGln), Arg(L"Leistung"), unit, unitFactor, externalFactor, amount, 0.0,
                              enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok);
    }

    // A line of `unit` francs of the tariff in the list, as a loaded file holds it (no validator
    // judges a loaded file): its charge sum is the tariff's.
    void AddRecord(ServiceListIndex list, const wchar_t* tariffType, LONG tariffCode, double unit) {
        R().bLoadedFromXML = true;
        ServiceRecord s = R().serviceLists[kServiceListOther][0];
        s.bstrTariffType = tariffType;
        s.lTariffCode = tariffCode;
        s.dQuantity = s.dQuantityEntered = 1;
        s.dUnit = unit;
        s.dUnitFactor = s.dExternalFactor = 1;
        s.dAmount = unit;
        ASSERT_GE(R().serviceLists[list].Add(s), 0);
    }

    // The status of Print of the template into a PDF of the test's folder; *pdf receives its name.
    HRESULT Print(const std::string& name, LONG attributes, std::string* pdf) {
        *pdf = Root() + "/" + name + ".pdf";
        const std::wstring printTemplate = L"summary4debitor(PDF_NOPRINT=" + rechnova::sys::FromUtf8(*pdf) + L";)";
        Bstr form(printTemplate), empty(L"");
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        return manager_->Print(form.get(), attributes, enNo, enYes, enNo, empty.get(), &ts, result.put(), &status);
    }

    // The peer's line for a written file.
    std::string Balance(const std::string& file) {
        const std::string peer = Root() + "/balancepeer.py";
        std::ofstream(peer) << kBalancePeer;
        const ShellOutcome out = Shell("python3 " + ShellQuote(peer) + " " + ShellQuote(file));
        EXPECT_EQ(out.status, 0) << out.output;
        std::string line = out.output;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }

    ShellOutcome Validate(const std::string& file, LONG attributes) {
        const std::string version = attributes == kV430 ? "430" : attributes == kV440 ? "440" : "450";
        return Shell("xmllint --noout --nonet --schema " +
                     ShellQuote(RECHNOVA_LIB_DIR "/generalInvoiceRequest_" + version + ".xsd") + " " +
                     ShellQuote(file));
    }

    // The file written again by a manager that loaded it: the due read back.
    std::string ReadBack(const std::string& file, LONG attributes) {
        auto reader = rechnova::test::NewStaticManager();
        Bstr input(rechnova::sys::FromUtf8(file)), schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        VARIANT_BOOL ok = VARIANT_FALSE;
        EXPECT_EQ(reader->LoadXML(input.get(), schema.put(), request.put(), result.put(), &ok), S_OK)
            << Utf8(AbortText(static_cast<IRechnova*>(reader.get())));
        const rechnova::test::GetXmlAnswer again = rechnova::test::GetXmlOf(reader.get(), attributes);
        EXPECT_EQ(again.hr, S_OK) << Utf8(again.abort);
        return again.hr == S_OK ? Balance(Utf8(again.file)) : std::string();
    }
};

// Every road that writes an amount, in 4.50, 4.40 and 4.30: an amount the due counts is in the
// file whenever it is not zero to the cent, and the file read back gives the same figures.
TEST_F(AmountBoundTest, EveryAmountTheDueCountsIsWrittenAndReadBackTheSame) {
    const struct {
        const char* name;
        TiersModeType tiers;
        double prepaid;
        double reminder;
        const char* balance;  // the peer's line for every version
    } rows[] = {
        {"prepaid 0.01", enTiersGarant, 0.01, 0, "136.08 0.01 - 136.05 consistent"},
        {"reminder 0.01", enTiersGarant, 0, 0.01, "136.08 - 0.01 136.10 consistent"},
        {"both 0.01", enTiersGarant, 0.01, 0.01, "136.08 0.01 0.01 136.10 consistent"},
        {"prepaid and reminder of half a cent", enTiersGarant, 0.005, 0.005, "136.08 0.01 0.01 136.10 consistent"},
        {"zero to the cent", enTiersGarant, 0.004, 0.0049, "136.08 - - 136.10 consistent"},
        {"prepaid -0.01", enTiersGarant, -0.01, 0, "136.08 -0.01 - 136.10 consistent"},
    };
    for (const auto& row : rows) {
        for (const LONG attributes : {LONG{0}, kV440, kV430}) {
            SCOPED_TRACE(std::string(row.name) + ", attributes " + std::to_string(attributes));
            Build(rechnova::test::Slip::Esr, row.tiers);
            VARIANT_BOOL ok;
            ASSERT_EQ(R().SetTiers(row.tiers, Arg(nullptr), row.prepaid, &ok), S_OK);
            if (row.reminder != 0) {
                ASSERT_EQ(R().SetReminder(Arg(L"M-1"), kTreatmentBegin + 30, 0, 1, Arg(L"Mahnung"), row.reminder, &ok),
                          S_OK);
            }
            const rechnova::test::GetXmlAnswer a = rechnova::test::GetXmlOf(manager_.get(), attributes);
            ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
            const ShellOutcome valid = Validate(Utf8(a.file), attributes);
            EXPECT_EQ(valid.status, 0) << valid.output;
            EXPECT_EQ(Balance(Utf8(a.file)), row.balance);
            EXPECT_EQ(ReadBack(Utf8(a.file), attributes), row.balance);
        }
    }

    // The 4.50 tiers payant balance has no prepaid amount: one cent is refused there (926), as
    // the due would count what the file cannot hold; 4.40 writes it.
    Build(rechnova::test::Slip::Esr, enTiersPayant);
    VARIANT_BOOL ok;
    ASSERT_EQ(R().SetTiers(enTiersPayant, Arg(nullptr), 0.01, &ok), S_OK);
    EXPECT_EQ(rechnova::test::GetXmlOf(manager_.get(), 0).hr, 926);
    const rechnova::test::GetXmlAnswer a = rechnova::test::GetXmlOf(manager_.get(), kV440);
    ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
    EXPECT_EQ(Balance(Utf8(a.file)), "136.08 0.01 - 136.05 consistent");
}

// Every setter that takes an amount, or whose figures make one, refuses one beyond the maximum
// (or no finite number) naming its argument, and stores nothing of it.
TEST_F(AmountBoundTest, EverySetterRefusesAnAmountBeyondTheMaximumNamingItsArgument) {
    const wchar_t* kProduct = L"AddService(dQuantity × dUnit × dUnitFactor × dExternalFactor)";
    const struct {
        const char* name;
        std::function<HRESULT(AmountBoundTest&)> call;
        const wchar_t* argument;
    } rows[] = {
        {"unit 1 000 000 000 000 000.07", [](AmountBoundTest& t) { return t.AddLine(1, 1000000000000000.07); },
         L"AddService(dUnit)"},
        {"unit 1e300", [](AmountBoundTest& t) { return t.AddLine(1, 1e300); }, L"AddService(dUnit)"},
        {"unit 1 000 000 000 000", [](AmountBoundTest& t) { return t.AddLine(0.001, 1e12); }, L"AddService(dUnit)"},
        {"quantity 1000 of 1e10", [](AmountBoundTest& t) { return t.AddLine(1000, 1e10); }, kProduct},
        {"factor 1e308 on a unit of 1e-8", [](AmountBoundTest& t) { return t.AddLine(1, 1e-8, 1e308); }, kProduct},
        {"external factor 1e300, a credit", [](AmountBoundTest& t) { return t.AddLine(-1, 1e-8, 1, 1e300); }, kProduct},
        {"given amount 1e15", [](AmountBoundTest& t) { return t.AddLine(1, 1, 1, 1, 1e15); }, L"AddService(dAmount)"},
        {"prepaid 1e13",
         [](AmountBoundTest& t) {
             VARIANT_BOOL ok;
             return t.R().SetTiers(enTiersGarant, Arg(nullptr), 1e13, &ok);
         },
         L"SetTiers(dAmountPrepaid)"},
        {"prepaid inf",
         [](AmountBoundTest& t) {
             VARIANT_BOOL ok;
             return t.R().SetTiers(enTiersGarant, Arg(nullptr), -kInf, &ok);
         },
         L"SetTiers(dAmountPrepaid)"},
        {"reminder 1e13",
         [](AmountBoundTest& t) {
             VARIANT_BOOL ok;
             return t.R().SetReminder(Arg(L"M-1"), kTreatmentBegin + 30, 0, 1, Arg(nullptr), -1e13, &ok);
         },
         L"SetReminder(dAmountReminder)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Build();
        const double prepaid = R().tiers.dAmountPrepaidEntered;
        const LONG lines = R().serviceLists[kServiceListOther].GetSize();
        EXPECT_EQ(row.call(*this), 649);
        EXPECT_EQ(Abort().rfind(std::wstring(row.argument) + L": Der Betrag ", 0), 0u) << Utf8(Abort());
        EXPECT_NE(Abort().find(L"ausserhalb von ±999 999 999 999.95"), std::wstring::npos) << Utf8(Abort());
        EXPECT_EQ(R().tiers.dAmountPrepaidEntered, prepaid);
        EXPECT_EQ(R().serviceLists[kServiceListOther].GetSize(), lines);
        EXPECT_FALSE(R().reminder.bReminderPresent);
    }
}

// An amount at the maximum, just under or just over it, either sign, as one line's unit: what
// AddService takes is finalized, written and printed with its own due (the maximum is a multiple
// of five cents, so the due rounded to five cents stays within it); what it refuses leaves the
// written invoice as it was. The out-of-process road runs the same rows.
TEST_F(AmountBoundTest, AnAmountTheSetterTakesIsNeverRefusedForItsOwnRounding) {
    ASSERT_TRUE(rechnova::test::RegisterRenderer());
    for (const auto& row : rechnova::test::AmountsAtTheBound()) {
        SCOPED_TRACE(row.name);
        NewManager();
        rechnova::test::ExpectAmountAtTheBound(manager_.get(), R(), row, Root());
    }
}

// The refusal ends with its remedy, in the module language.
TEST_F(AmountBoundTest, RefusalOfAnAmountBeyondTheMaximumEndsWithItsRemedy) {
    const struct {
        LanguageType language;
        const wchar_t* text;
    } rows[] = {
        {enGerman, L"kann nicht gespeichert werden! Teilen Sie die Zeile oder die Rechnung auf."},
        {enFrench, L"ne peut pas être enregistré! Divisez la ligne ou la facture."},
        {enItalian, L"non può essere registrato! Dividete la riga o la fattura."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.language));
        Build();
        ASSERT_EQ(manager_->put_ModuleLanguage(row.language), S_OK);
        EXPECT_EQ(AddLine(1000, 1e10), 649);
        const std::wstring text = Abort();
        EXPECT_EQ(text.rfind(L"AddService(dQuantity × dUnit × dUnitFactor × dExternalFactor): ", 0), 0u) << Utf8(text);
        const std::wstring end = row.text;
        EXPECT_TRUE(text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0)
            << Utf8(text);
    }
}

// AddServiceEx through its own road: each unit, each given amount, each part's product and the
// sum of the two parts beyond the maximum is refused naming its argument, and no line is stored.
TEST_F(AmountBoundTest, AddServiceExRefusesAnAmountBeyondTheMaximumNamingItsArgument) {
    const struct {
        const char* name;
        double quantity, unitMT, factorMT, amountMT, unitTT, factorTT, amountTT, amount;
        const wchar_t* argument;
    } rows[] = {
        {"unit MT 1e15", 1, 1e15, 1, 0, 1, 1, 0, 0, L"AddServiceEx(dUnitMT)"},
        {"unit TT 1e15, a credit", -1, 0, 1, 0, 1e15, 1, 0, 0, L"AddServiceEx(dUnitTT)"},
        {"given amount MT 1e13", 1, 1, 1, 1e13, 1, 1, 0, 0, L"AddServiceEx(dAmountMT)"},
        {"given amount TT 1e13", 1, 1, 1, 0, 1, 1, 1e13, 0, L"AddServiceEx(dAmountTT)"},
        {"given amount 1e13", 1, 1, 1, 0, 1, 1, 0, 1e13, L"AddServiceEx(dAmount)"},
        {"quantity 1000 of a unit MT 1e10", 1000, 1e10, 1, 0, 0, 1, 0, 0,
         L"AddServiceEx(dQuantity × dUnitMT × dUnitFactorMT × ExternalFactor_MT)"},
        {"factor TT 1e308 on a unit of 1e-8, a credit", -1, 0, 1, 0, 1e-8, 1e308, 0, 0,
         L"AddServiceEx(dQuantity × dUnitTT × dUnitFactorTT × ExternalFactor_TT)"},
        {"two parts within adding up beyond", 1, 6e11, 1, 0, 6e11, 1, 0, 0, L"AddServiceEx(dAmountMT + dAmountTT)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Build();
        const ShellOutcome registered = Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " +
                                              ShellQuote(RECHNOVA_LIB_DIR "/libambulantChecker.so"));
        ASSERT_EQ(registered.status, 0) << registered.output;
        ComPtr<IServiceExInput> input;
        ASSERT_EQ(R().get_CreateServiceExInput(Arg(L"001"), input.put()), S_OK);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(input->SetPhysician(enMedicalRoleSelfEmployed, enBillingRoleBoth, Arg(kGln), Arg(kGln), &ok), S_OK);
        ASSERT_EQ(input->SetPatient(22496.0, enFemale, &ok), S_OK);
        ASSERT_EQ(input->SetTreatment(enZH, enKVG, enAmbulatory, enSettlementElectronic, Arg(kGln), &ok), S_OK);
        const LONG lines = R().serviceExList.GetSize();
        LONG id = 0;
        // Given a text and asked not to validate, the line reaches the amounts as given.
        EXPECT_EQ(R().AddServiceEx(input.get(), Arg(L"001"), Arg(L"00.0010"), Arg(nullptr), row.quantity, 1,
                                   kTreatmentBegin, 0, enSideNone, Arg(L"Konsultation"), row.unitMT, row.factorMT, 1,
                                   row.amountMT, row.unitTT, row.factorTT, 1, row.amountTT, row.amount, 0,
                                   enObligationYes, Arg(nullptr), 0, Arg(nullptr), enYes, 0, &id, &ok),
                  649);
        EXPECT_EQ(Abort().rfind(std::wstring(row.argument) + L": Der Betrag ", 0), 0u) << Utf8(Abort());
        EXPECT_EQ(R().serviceExList.GetSize(), lines);
    }
}

// The maximum itself is written to the cent; a sum of lines that each lie within it but add up
// beyond, or a loaded file's figure beyond it, is refused by Finalize naming the field (766), on
// the road of every version and slip, and nothing is written.
TEST_F(AmountBoundTest, AnAmountBeyondTheMaximumIsNeverWritten) {
    // The basic invoice's lines make 136.08; one more makes the total (and the due, a multiple of
    // five cents) the largest amount within the maximum.
    Build();
    ASSERT_EQ(AddLine(1, 999999999863.87), S_OK) << Utf8(Abort());
    for (const LONG attributes : {LONG{0}, kV440, kV430}) {
        const rechnova::test::GetXmlAnswer a = rechnova::test::GetXmlOf(manager_.get(), attributes);
        ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
        const ShellOutcome valid = Validate(Utf8(a.file), attributes);
        EXPECT_EQ(valid.status, 0) << valid.output;
        EXPECT_EQ(Balance(Utf8(a.file)), "999999999999.95 - - 999999999999.95 consistent");
    }
    // A credit line at the maximum's negative is within it too.
    Build();
    EXPECT_EQ(AddLine(-1, 999999999999.95), S_OK) << Utf8(Abort());

    const struct {
        const char* name;
        std::function<void(AmountBoundTest&)> change;
        const wchar_t* field;
    } rows[] = {
        {"two lines adding up beyond",
         [](AmountBoundTest& t) {
             ASSERT_EQ(t.AddLine(1, 999999999999.95), S_OK);
             ASSERT_EQ(t.AddLine(1, 1), S_OK);
         },
         L"'amount' der Rechnung"},
        {"a credit adding up beyond",
         [](AmountBoundTest& t) {
             ASSERT_EQ(t.AddLine(-1, 999999999999.95), S_OK);
             ASSERT_EQ(t.AddLine(-1, 999999999999.95), S_OK);
         },
         L"'amount' der Rechnung"},
        // With a VAT number the lines stay one line per rate (without one they are one line of
        // the total, which lies within).
        {"the lines of one VAT rate adding up beyond, the total within",
         [](AmountBoundTest& t) {
             LONG id = 0;
             VARIANT_BOOL ok;
             ASSERT_EQ(t.R().SetTiers(enTiersGarant, Arg(L"CHE-116.281.710 MWST"), 0.0, &ok), S_OK);
             for (const auto& [unit, rate] : {std::pair{999999999999.95, 8.1}, {1.0, 8.1}, {-200.0, 0.0}})
                 ASSERT_EQ(t.R().AddService(Arg(L"999"), Arg(L"A1"), Arg(nullptr), 1, 1, kTreatmentBegin, 0.0,
                                            Arg(kGln), Arg(kGln), Arg(L"Leistung"), unit, 1, 1, 0, rate,
                                            enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                           S_OK);
         },
         L"'amount [vat_rate 8.1]' der Rechnung"},
        // The obligatory lines beyond, a credit the insurer does not owe keeping the total within.
        {"the obligatory lines adding up beyond, the total within",
         [](AmountBoundTest& t) {
             LONG id = 0;
             VARIANT_BOOL ok;
             for (const auto& [unit, obligation] :
                  {std::pair{999999999999.95, enObligationYes}, {1.0, enObligationYes}, {-200.0, enObligationNo}})
                 ASSERT_EQ(t.R().AddService(Arg(L"999"), Arg(L"A1"), Arg(nullptr), 1, 1, kTreatmentBegin, 0.0,
                                            Arg(kGln), Arg(kGln), Arg(L"Leistung"), unit, 1, 1, 0, 0, obligation,
                                            Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                           S_OK);
         },
         L"'amount_obligations' der Rechnung"},
        {"a loaded unit",
         [](AmountBoundTest& t) { t.R().serviceLists[kServiceListOther][0].dUnit = 1e15; },
         L"'unit [999::A1]' der Rechnung"},
        {"a loaded line amount",
         [](AmountBoundTest& t) {
             ServiceRecord& s = t.R().serviceLists[kServiceListOther][0];
             s.dUnit = 6e11;
             s.dQuantity = s.dQuantityEntered = 2;
         },
         L"'amount [999::A1]' der Rechnung"},
        {"a loaded tax point of an ambulatory line",
         [](AmountBoundTest& t) {
             t.R().bLoadedFromXML = true;  // no validator judges a loaded file
             t.AddConsultationRecord(L"00.0010", kTreatmentBegin, kGln, kGln).dUnitMT = 1e15;
         },
         L"'unit_mt ["},
        {"a loaded prepaid amount", [](AmountBoundTest& t) { t.R().tiers.dAmountPrepaidEntered = 1e13; },
         L"'amount_prepaid' der Rechnung"},
        {"a loaded reminder amount",
         [](AmountBoundTest& t) {
             VARIANT_BOOL ok;
             ASSERT_EQ(t.R().SetReminder(Arg(L"M-1"), kTreatmentBegin + 30, 0, 1, Arg(nullptr), 1, &ok), S_OK);
             t.R().reminder.dAmountReminderEntered = 2e12;
         },
         L"'amount_reminder' der Rechnung"},
    };
    for (const auto& row : rows) {
        for (const LONG attributes : {LONG{0}, kV440, kV430}) {
            for (const auto slip : {rechnova::test::Slip::EsrRed, rechnova::test::Slip::Esr}) {
                SCOPED_TRACE(std::string(row.name) + ", attributes " + std::to_string(attributes) +
                             (slip == rechnova::test::Slip::Esr ? ", orange slip" : ", red slip"));
                Build(slip);
                row.change(*this);
                const rechnova::test::GetXmlAnswer a = rechnova::test::GetXmlOf(manager_.get(), attributes);
                EXPECT_EQ(a.hr, 766) << Utf8(a.abort);
                EXPECT_EQ(a.abort.rfind(L"Der Betrag " + std::wstring(row.field), 0), 0u)
                    << Utf8(a.abort);
                EXPECT_TRUE(a.fileNull);
            }
        }
    }
}

// The sums only the page makes (charge groups the form combines, the invoiced total rounded to
// five cents) lie within the maximum as every figure of the file: a page that would print one
// beyond it is refused by Print with 766 naming the form's field, and no PDF is made, for the
// 4.50 and the 4.40 form; the file of the same invoice, whose figures all lie within, is written.
TEST_F(AmountBoundTest, APageSumBeyondTheMaximumIsNeverPrinted) {
    ASSERT_TRUE(rechnova::test::RegisterRenderer());
    const struct {
        const char* name;
        std::function<void(AmountBoundTest&)> change;
        const wchar_t* field;
    } rows[] = {
        {"medical: paramedical and further medical adding up beyond, the total within",
         [](AmountBoundTest& t) {
             t.AddRecord(kServiceListParamed, L"311", 311, 6e11);
             t.AddRecord(kServiceListOther, L"017", 17, 6e11);
             t.AddRecord(kServiceListOther, L"999", 999, -6e11);
         },
         L"INVOICE_CHARGE_MEDICAL"},
        {"medical: ambulatory and further medical adding up beyond, the total within",
         [](AmountBoundTest& t) {
             t.R().bLoadedFromXML = true;
             ServiceExRecord& s = t.AddConsultationRecord(L"00.0010", kTreatmentBegin, kGln, kGln);
             s.dUnitMT = 6e11;
             s.dUnitFactorMT = s.dUnitInternalScalingFactorMT = s.dExternalFactorMT = 1;
             t.AddRecord(kServiceListOther, L"017", 17, 6e11);
             t.AddRecord(kServiceListOther, L"999", 999, -6e11);
         },
         L"INVOICE_CHARGE_MEDICAL"},
        {"laboratory and MiGeL adding up beyond, the total within",
         [](AmountBoundTest& t) {
             t.AddRecord(kServiceListLab, L"317", 317, 6e11);
             t.AddRecord(kServiceListMigel, L"452", 452, 6e11);
             t.AddRecord(kServiceListOther, L"999", 999, -6e11);
         },
         L"INVOICE_CHARGE_LABMIGEL"},
        // (The invoiced total rounded to five cents lies within whenever the amount does: the
        // maximum is a multiple of five cents; AnAmountTheSetterTakesIsNeverRefusedForItsOwnRounding.)
    };
    for (const auto& row : rows) {
        for (const LONG attributes : {LONG{0}, kV440}) {
            SCOPED_TRACE(std::string(row.name) + ", attributes " + std::to_string(attributes));
            Build();
            row.change(*this);
            const rechnova::test::GetXmlAnswer a = rechnova::test::GetXmlOf(manager_.get(), attributes);
            EXPECT_EQ(a.hr, S_OK) << Utf8(a.abort);
            std::string pdf;
            EXPECT_EQ(Print("pagesum", attributes, &pdf), 766);
            const std::wstring abort = AbortText(static_cast<IRechnova*>(manager_.get()));
            EXPECT_EQ(abort.rfind(L"Der Betrag '" + std::wstring(row.field) + L"' der Rechnung", 0), 0u)
                << Utf8(abort);
            EXPECT_FALSE(rechnova::sys::FileExists(pdf));
        }
    }
    // Within the maximum the page prints the combined sum (without the red slip, whose boxes
    // hold less).
    Build();
    AddRecord(kServiceListParamed, L"311", 311, 4e11);
    AddRecord(kServiceListOther, L"017", 17, 5e11);
    std::string pdf;
    EXPECT_EQ(Print("within", enExcludeESRInPrint, &pdf), S_OK)
        << Utf8(AbortText(static_cast<IRechnova*>(manager_.get())));
    const ShellOutcome text = Shell("pdftotext -layout " + ShellQuote(pdf) + " -");
    EXPECT_TRUE(std::regex_search(text.output, std::regex("900.?000.?000.?000\\.00"))) << text.output;
}

}  // namespace

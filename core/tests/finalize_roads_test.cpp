// What Finalize completes and computes, as the written file and the printed page show it: a
// loaded invoice whose storno mark changes, parties Finalize copies from others, the one
// judgement of what can be paid, the page's VAT block and the blocks the writer requires.
// Judged by xmllint (XPath of the written file), pdftotext and zxing (the QR-bill's payload).
#include "coretest.h"

#include "print/tests/printtest.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace rechnova::test;

class FinalizeRoadTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(RegisterCore());
        ASSERT_TRUE(RegisterRenderer());
    }
    // A new manager and request holding the invoice `c`.
    void Rebuild(const InvoiceCase& c) {
        manager_ = CreateManager();
        ASSERT_TRUE(manager_);
        request_ = GetRequest(manager_.get());
        ASSERT_TRUE(request_);
        ASSERT_EQ(BuildInvoice(*request_, c), "");
    }
    // Print with the template into `pdf`; the status.
    bool Print(const std::wstring& key, const std::string& pdf, LONG attributes = 0, YesNoType addressRight = enYes,
               HRESULT* answer = nullptr) {
        LONG ts = 0;
        VARIANT_BOOL status = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        const std::wstring printTemplate = key + L"(PDF_NOPRINT=" + W(pdf) + L";)";
        const HRESULT hr = manager_->Print(Arg(printTemplate), attributes, enNo, addressRight, enNo, Arg(L""), &ts,
                                           result.put(), &status);
        EXPECT_TRUE(SUCCEEDED(hr));
        if (answer) *answer = hr;
        return status == VARIANT_TRUE;
    }
    std::string Abort() { return U(AbortText(manager_.get())); }
    std::string Out(const std::string& name) const { return Root() + "/" + name; }
    static std::string Text(const std::string& pdf) {
        return Shell("pdftotext -layout " + ShellQuote(pdf) + " - 2>&1").output;
    }
    // The file GetXML writes (4.50, or 4.40 with enGenerateDowngradeToV440); empty when refused.
    std::string Written(LONG attributes = 0) {
        const auto answer = GetXmlOf(manager_.get(), attributes);
        EXPECT_EQ(answer.status, VARIANT_TRUE) << U(answer.abort);
        return answer.status == VARIANT_TRUE ? U(answer.file) : std::string();
    }
    // Loads `file` into the manager.
    void Load(const std::string& file) {
        Bstr schema;
        ComPtr<IGeneralInvoiceRequest> request;
        ComPtr<IGeneralInvoiceResult> result;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        ASSERT_EQ(manager_->LoadXML(Arg(W(file)), schema.put(), request.put(), result.put(), &loaded), S_OK) << Abort();
        ASSERT_EQ(loaded, VARIANT_TRUE);
        request_ = request;
    }
    static double Number(const std::string& file, const std::string& xpath) {
        const std::string text = XPathString(file, xpath);
        return text.empty() ? 0.0 : std::stod(text);
    }
    static std::string Balance(const std::string& attribute) {
        return "//*[local-name()='balance']/@" + attribute;
    }
    ComPtr<IRechnova> manager_;
    ComPtr<IGeneralInvoiceRequest> request_;
};

// A written invoice, loaded and given the other storno mark, is written, printed and balanced
// with the sign of its new mark: every line, the prepaid and the reminder amount. Judged by
// xmllint on the 4.50 and 4.40 files and pdftotext.
TEST_F(FinalizeRoadTest, ALoadedInvoiceTakesTheSignOfItsNewStornoMark) {
    const struct {
        const char* name;
        bool storno;  // of the invoice written first; the loaded one gets the other mark
        bool reminder;
        double prepaid;
    } rows[] = {
        {"a storno with a prepayment made an invoice", true, false, 10.0},
        {"a reminder made a storno", false, true, 0.0},
        {"a storno reminder with a prepayment made an invoice", true, true, 10.0},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InvoiceCase c = Basic(Slip::Esr);
        c.storno = row.storno;
        c.reminder = row.reminder;
        c.prepaid = row.prepaid;
        Rebuild(c);
        const std::string first = Written();
        ASSERT_FALSE(first.empty());
        const double amount = Number(first, Balance("amount"));
        ASSERT_EQ(amount < 0, row.storno) << amount;

        Load(first);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetRequest(enRolePhysician, enPlacePractice, Arg(L"Facharzt"), row.storno ? enNo : enYes,
                                       enNo, Arg(nullptr), &ok),
                  S_OK);
        const double sign = row.storno ? 1.0 : -1.0;  // of the new mark
        const std::string file = Written();
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(XPathString(file, "//*[local-name()='payload']/@storno"), row.storno ? "0" : "1");
        EXPECT_NEAR(Number(file, Balance("amount")), sign * std::fabs(amount), 0.005);
        if (row.prepaid > 0) {
            EXPECT_NEAR(Number(file, Balance("amount_prepaid")), sign * row.prepaid, 0.005);
        }
        if (row.reminder) {
            EXPECT_NEAR(Number(file, Balance("amount_reminder")), sign * 10.0, 0.005);
        }
        EXPECT_EQ(XPathCount(file, "//*[local-name()='service' and @quantity * " + std::to_string(int(sign)) + " < 0]"),
                  "0");

        const std::string file440 = Written(enGenerateDowngradeToV440);
        ASSERT_FALSE(file440.empty());
        EXPECT_EQ(XPathCount(file440, "//*[local-name()='payload']/@credit_advice"), "0");
        EXPECT_NEAR(Number(file440, Balance("amount")), sign * std::fabs(amount), 0.005);

        const std::string pdf = Out("resigned" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(L"summary4debitor", pdf)) << Abort();
        EXPECT_EQ(Text(pdf).find("Gutschrifts-Anzeige"), std::string::npos);

        // Given its first mark again, it is written as it was first.
        ASSERT_EQ(request_->SetRequest(enRolePhysician, enPlacePractice, Arg(L"Facharzt"), row.storno ? enYes : enNo,
                                       enNo, Arg(nullptr), &ok),
                  S_OK);
        const std::string again = Written();
        ASSERT_FALSE(again.empty());
        for (const char* attribute : {"amount", "amount_prepaid", "amount_reminder", "amount_due"})
            EXPECT_EQ(XPathString(again, Balance(attribute)), XPathString(first, Balance(attribute))) << attribute;
        const std::string firstSign = "@quantity * " + std::to_string(int(sign)) + " > 0";
        EXPECT_EQ(XPathCount(again, "//*[local-name()='service' and " + firstSign + "]"), "0");
    }
}

// A party Finalize completed as a copy follows its source on every later run (the patient who
// moved reaches the guarantor and the debitor, a new insurer the debitor of tiers payant) until
// the client sets the party itself. The file (xmllint), the address window (pdftotext) and the
// QR-bill's payer (zxing) agree. A missing debitor is named by the party the client gives.
TEST_F(FinalizeRoadTest, ACopiedPartyFollowsItsSourceUntilTheClientSetsIt) {
    auto movePatient = [this] {
        VARIANT_BOOL ok = VARIANT_FALSE;
        const ComPtr<IAddress> moved = Person(*request_, L"Beispiel", L"Anna", true, L"Seeweg 5", L"Zug");
        ASSERT_EQ(request_->SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), moved.get(), &ok), S_OK);
    };
    const struct {
        const char* name;
        TiersModeType tiers;
        std::function<void()> given;   // before the first GetXML
        std::function<void()> change;  // after it
        const char* debitor;           // the debitor's street, or its company name in tiers payant
        const char* guarantor;         // the guarantor's street
    } rows[] = {
        {"the patient moves", enTiersGarant, [] {}, movePatient, "Seeweg 5", "Seeweg 5"},
        {"the patient moves, the guarantor was given", enTiersGarant,
         [this] {
             VARIANT_BOOL ok = VARIANT_FALSE;
             const ComPtr<IAddress> a = Person(*request_, L"Garant", L"Gustav", true, L"Gartenweg 2", L"Bern");
             ASSERT_EQ(request_->SetGuarantor(a.get(), &ok), S_OK);
         },
         movePatient, "Gartenweg 2", "Gartenweg 2"},
        {"the patient moves, the debitor was given", enTiersGarant,
         [this] {
             VARIANT_BOOL ok = VARIANT_FALSE;
             const ComPtr<IAddress> a = Person(*request_, L"Zahler", L"Zora", true, L"Zahlweg 3", L"Bern");
             ASSERT_EQ(request_->SetDebitor(Arg(kGln), a.get(), &ok), S_OK);
         },
         movePatient, "Zahlweg 3", "Seeweg 5"},
        {"a new insurer in tiers payant", enTiersPayant, [] {},
         [this] {
             VARIANT_BOOL ok = VARIANT_FALSE;
             const ComPtr<IAddress> a = Company(*request_, L"Neue Kasse");
             ASSERT_EQ(request_->SetInsurance(Arg(kGlnInsurance), a.get(), &ok), S_OK);
         },
         "Neue Kasse", nullptr},
        {"a new insurer in tiers payant, the debitor was given", enTiersPayant,
         [this] {
             VARIANT_BOOL ok = VARIANT_FALSE;
             const ComPtr<IAddress> a = Company(*request_, L"Zahlstelle");
             ASSERT_EQ(request_->SetDebitor(Arg(kGln), a.get(), &ok), S_OK);
         },
         [this] {
             VARIANT_BOOL ok = VARIANT_FALSE;
             const ComPtr<IAddress> a = Company(*request_, L"Neue Kasse");
             ASSERT_EQ(request_->SetInsurance(Arg(kGlnInsurance), a.get(), &ok), S_OK);
         },
         "Zahlstelle", nullptr},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InvoiceCase c = Basic(Slip::EsrQR);
        c.tiers = row.tiers;
        Rebuild(c);
        row.given();
        ASSERT_FALSE(Written().empty());
        row.change();
        const std::string file = Written();
        ASSERT_FALSE(file.empty());
        const bool payant = row.tiers == enTiersPayant;
        const std::string debitorText = payant ? "//*[local-name()='debitor']//*[local-name()='companyname']"
                                               : "//*[local-name()='debitor']//*[local-name()='street']";
        EXPECT_EQ(XPathString(file, debitorText), row.debitor);
        if (row.guarantor) {
            EXPECT_EQ(XPathString(file, "//*[local-name()='guarantor']//*[local-name()='street']"), row.guarantor);
        }
        const std::string pdf = Out("moved" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(L"summary4debitor", pdf)) << Abort();
        EXPECT_NE(Text(pdf).find(row.debitor), std::string::npos) << Text(pdf);
        const std::vector<std::string> fields = rechnova::print::test::PayloadFields(pdf);
        // The payer: name, street, building number.
        const std::string payer = fields[21] + " " + fields[22] + " " + fields[23];
        EXPECT_NE(payer.find(row.debitor), std::string::npos) << payer;
    }

    // Without a patient (nor guarantor or debitor) in tiers garant the missing block is the
    // patient's, whose setter the client uses: on the file and on the page. A patient taken away
    // after a run that copied it leaves no copy behind.
    for (const bool copiedBefore : {false, true}) {
        SCOPED_TRACE(copiedBefore ? "patient taken away after a run" : "no patient");
        Rebuild(Basic(Slip::EsrQR));
        if (copiedBefore) {
            ASSERT_FALSE(Written().empty());
        }
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetPatient(enFemale, 22496.0, Arg(nullptr), nullptr, &ok), S_OK);
        const std::string text = "Die Daten des Blocks 'Patient' (Methode 'SetPatient') sind nicht definiert worden.";
        const auto answer = GetXmlOf(manager_.get(), 0);
        EXPECT_EQ(answer.hr, 1018);
        EXPECT_EQ(U(answer.abort).rfind(text, 0), 0u) << U(answer.abort);
        EXPECT_FALSE(Print(L"summary4debitor", Out("nobody.pdf")));
        EXPECT_EQ(Abort().rfind(text, 0), 0u) << Abort();
    }
}

// One judgement of whether the invoice can be paid, for the file and every form that shows a
// payment part, a coding line or a symbol: tiers payant without insurer (the insurer's copies
// are the debitor's), a QR-bill beyond 999 999 999.99 (set, or loaded from a file), a loaded
// QR-bill its setter refuses, an orange slip beyond what its coding line holds. GetXML and each
// form refuse alike, naming the reason, and no PDF is written; what can be paid is written and
// printed with its amount: the file's amount due (xmllint), the page's amount (pdftotext) and
// the amount the QR symbol carries (zxing).
TEST_F(FinalizeRoadTest, WhatCannotBePaidIsRefusedByTheFileAndEveryForm) {
    auto noInsurer = [this] {
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetInsurance(Arg(kGlnInsurance), nullptr, &ok), S_OK);
    };
    auto amount = [this](double unit) {
        return [this, unit] {
            LONG id = -1;
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"X1"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0,
                                           Arg(kGln), Arg(kGln), Arg(L"Gross"), unit, 1.0, 1.0, 0.0, 0.0,
                                           enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                      S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
        };
    };
    // The invoice written with its reminder (10.00), loaded from the file with the reminder amount
    // `reminder` in its place: a file from elsewhere whose amount due is its own.
    int loads = 0;
    auto loadedWithReminder = [&](const char* reminder) {
        return [&, reminder] {
            const std::string written = Written();
            ASSERT_FALSE(written.empty());
            std::string text = rechnova::test::ReadFileText(written);
            const std::string from = "amount_reminder=\"10.00\"";
            ASSERT_NE(text.find(from), std::string::npos);
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
                text.replace(at, from.size(), std::string("amount_reminder=\"") + reminder + "\"");
            const std::string file = Out("loaded" + std::to_string(++loads) + ".xml");
            rechnova::test::WriteFileText(file, text);
            Rebuild(Basic(Slip::EsrQR));
            Load(file);
        };
    };
    auto loadedSample = [this] {
        Rebuild(Basic(Slip::EsrQR));
        Load(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml");
    };
    // The debitor given without a name: its setter refuses it, and the record keeps what it read.
    // An address of a postal part alone (neither person nor company) is refused alike: no copy
    // of the guarantor takes its place.
    enum class Nameless { Person, Company, PostalOnly };
    auto namelessDebitor = [this](Nameless kind) {
        return [this, kind] {
            VARIANT_BOOL ok = VARIANT_TRUE;
            ComPtr<IAddress> a;
            if (kind == Nameless::PostalOnly) {
                ASSERT_EQ(request_->get_CreateAddress(a.put()), S_OK);
                ASSERT_EQ(a->SetPostal(Arg(L"Zahlweg 3"), Arg(nullptr), Arg(L"3000"), Arg(L"Bern"), Arg(nullptr),
                                       Arg(L"CH"), &ok),
                          S_OK);
            } else {
                a = kind == Nameless::Company ? Company(*request_, L"")
                                              : Person(*request_, L"", L"Zora", true, L"Zahlweg 3", L"Bern");
            }
            ASSERT_TRUE(a);
            EXPECT_NE(request_->SetDebitor(Arg(kGln), a.get(), &ok), S_OK);
            EXPECT_EQ(ok, VARIANT_FALSE);
        };
    };
    // Every copy whose page carries payment data: the slip, or the coding line of the tiers
    // garant detail copies, whoever the copy is addressed to.
    const std::vector<std::wstring> slipForms = {L"summary4debitor",  L"detail4debitor",     L"summary4guarantor",
                                                 L"detail4guarantor", L"feedetail4guarantor", L"detail4hc",
                                                 L"feedetail4hc",     L"summary4patient"};
    const std::vector<std::wstring> hcForms = {L"summary4hc", L"feesummary4hc", L"detail4hc", L"feedetail4hc"};
    const std::string noDebitor = "Die Daten des Blocks 'Debitor' (Methode 'SetDebitor') sind nicht definiert worden.";
    const std::string qrRange = "Der Betrag 1000000000.00 liegt nicht zwischen 0.00 und 999 999 999.99.";
    const struct {
        const char* name;
        Slip slip;
        TiersModeType tiers;
        bool reminder;
        std::function<void()> make;
        std::vector<std::wstring> forms;
        HRESULT fileHr;      // 0: GetXML writes the file
        HRESULT printHr;     // 0: each form prints
        std::string reason;  // in the abort texts of GetXML and Print
        const char* due;     // what is written and printed: the amount due as the file and the symbol give it
    } rows[] = {
        {"tiers payant with insurer", Slip::EsrQR, enTiersPayant, false, [] {}, hcForms, 0, 0, "", "136.10"},
        {"tiers payant without insurer, QR-bill", Slip::EsrQR, enTiersPayant, false, noInsurer, hcForms, 1018, 1018,
         noDebitor, nullptr},
        {"tiers payant without insurer, orange slip", Slip::Esr, enTiersPayant, false, noInsurer, hcForms, 1018, 1018,
         noDebitor, nullptr},
        {"a QR-bill of 999 999 999.95", Slip::EsrQR, enTiersGarant, false, amount(1e9 - 136.15), {L"summary4debitor"},
         0, 0, "", "999999999.95"},
        {"a QR-bill of 1 000 000 000.00", Slip::EsrQR, enTiersGarant, false, amount(1e9 - 136.1),
         {L"summary4debitor"}, 826, 823, qrRange, nullptr},
        // The largest amount an invoice holds (999 999 999 999.95, a multiple of five cents).
        {"a QR-bill of 999 999 999 999.95", Slip::EsrQR, enTiersGarant, false, amount(999999999999.95 - 136.1),
         {L"summary4debitor"}, 826, 823, "Der Betrag 999999999999.95 liegt nicht zwischen 0.00 und 999 999 999.99.",
         nullptr},
        {"a loaded QR-bill of 1 000 000 000.00", Slip::EsrQR, enTiersGarant, true,
         loadedWithReminder("999999863.90"), {L"summary4debitor"}, 826, 823, qrRange, nullptr},
        {"a loaded QR-bill of 999 999 999.95", Slip::EsrQR, enTiersGarant, true, loadedWithReminder("999999863.85"),
         {L"summary4debitor"}, 0, 0, "", "999999999.95"},
        {"a loaded QR-bill paying a QR reference to an ordinary IBAN", Slip::EsrQR, enTiersGarant, false,
         loadedSample, {L"summary4debitor"}, 826, 823, "ist keine QR-IBAN", nullptr},
        {"an orange slip of 10 000 000.00", Slip::Esr, enTiersGarant, false, amount(1e7 - 136.1),
         {L"summary4debitor", L"detail4debitor"}, 619, 619,
         "ESR Kodierzeile konnte nicht erzeugt werden! Der Betrag 10000000.00 liegt nicht zwischen 0.00 und "
         "9 999 999.99.",
         nullptr},
        {"an orange slip of 9 999 999.95", Slip::Esr, enTiersGarant, false, amount(1e7 - 136.15),
         {L"summary4debitor"}, 0, 0, "", "9999999.95"},
        {"a debitor without a name, QR-bill", Slip::EsrQR, enTiersGarant, false, namelessDebitor(Nameless::Person),
         {L"summary4debitor"}, 1018, 1018, noDebitor, nullptr},
        {"a debitor company without a name, orange slip", Slip::Esr, enTiersGarant, false,
         namelessDebitor(Nameless::Company), slipForms, 1018, 1018, noDebitor, nullptr},
        {"a debitor company without a name, red slip", Slip::EsrRed, enTiersGarant, false,
         namelessDebitor(Nameless::Company), slipForms, 1018, 1018, noDebitor, nullptr},
        {"a debitor of a postal part alone, orange slip", Slip::Esr, enTiersGarant, false,
         namelessDebitor(Nameless::PostalOnly), slipForms, 1018, 1018, noDebitor, nullptr},
        {"a debitor of a postal part alone, QR-bill", Slip::EsrQR, enTiersGarant, false,
         namelessDebitor(Nameless::PostalOnly), {L"summary4debitor", L"detail4debitor"}, 1018, 1018, noDebitor,
         nullptr},
        // A later SetDebitor that takes a whole address ends the refusal.
        {"a debitor refused, then given whole, orange slip", Slip::Esr, enTiersGarant, false,
         [this, namelessDebitor] {
             namelessDebitor(Nameless::PostalOnly)();
             VARIANT_BOOL ok = VARIANT_FALSE;
             const ComPtr<IAddress> a = Person(*request_, L"Zahler", L"Zora", true, L"Zahlweg 3", L"Bern");
             ASSERT_TRUE(a);
             ASSERT_EQ(request_->SetDebitor(Arg(kGln), a.get(), &ok), S_OK);
             ASSERT_EQ(ok, VARIANT_TRUE) << RequestAbortText(*request_);
         },
         slipForms, 0, 0, "", "136.10"},
        {"a red slip", Slip::EsrRed, enTiersGarant, false, [] {}, {L"summary4debitor", L"detail4debitor"}, 0, 0, "",
         "136.10"},
        {"a red slip crediting 100.00", Slip::EsrRed, enTiersGarant, false, amount(-236.1),
         {L"summary4debitor", L"detail4debitor"}, 927, 927, "'credit advice'", nullptr},
        {"an orange slip of 0.00", Slip::Esr, enTiersGarant, false, amount(-136.08),
         {L"summary4debitor", L"detail4debitor"}, 0, 0, "", "0.00"},
        {"an orange slip crediting 100.00", Slip::Esr, enTiersGarant, false, amount(-236.1),
         {L"summary4debitor", L"detail4debitor"}, 927, 927, "'credit advice'", nullptr},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InvoiceCase c = Basic(row.slip);
        c.tiers = row.tiers;
        c.reminder = row.reminder;
        Rebuild(c);
        row.make();
        const auto answer = GetXmlOf(manager_.get(), 0);
        if (row.fileHr == 0) {
            ASSERT_EQ(answer.status, VARIANT_TRUE) << U(answer.abort);
            EXPECT_EQ(XPathString(U(answer.file), Balance("amount_due")), row.due);
        } else {
            EXPECT_EQ(answer.hr, row.fileHr) << U(answer.abort);
            EXPECT_NE(U(answer.abort).find(row.reason), std::string::npos) << U(answer.abort);
        }
        for (const std::wstring& form : row.forms) {
            SCOPED_TRACE(U(form));
            const std::string pdf = Out("pay" + std::to_string(++n) + ".pdf");
            HRESULT hr = E_FAIL;
            const bool printed = Print(form, pdf, 0, enYes, &hr);
            if (row.printHr == 0) {
                ASSERT_TRUE(printed) << Abort();
                if (row.slip == Slip::EsrQR) {
                    // The payment part prints the amount with its francs grouped by three
                    // ("999 999 999.95"); its symbol, or the detail's, carries it as the file does.
                    const std::string due = row.due;
                    std::string printedDue = due;
                    for (size_t at = due.find('.'); at > 3; at -= 3) printedDue.insert(at - 3, " ");
                    EXPECT_NE(Text(pdf).find(printedDue), std::string::npos) << printedDue << "\n" << Text(pdf);
                    EXPECT_EQ(rechnova::print::test::PayloadFields(pdf)[18], due);
                }
                continue;
            }
            EXPECT_FALSE(printed);
            EXPECT_EQ(hr, row.printHr) << Abort();
            EXPECT_NE(Abort().find(row.reason), std::string::npos) << Abort();
            EXPECT_FALSE(rechnova::sys::FileExists(pdf));
        }
    }
}

// The words of each page of a PDF with their boxes (points), as pdftotext -bbox reads them.
struct Word {
    double x0, y0, x1, y1;
    std::string text;
};
std::vector<std::vector<Word>> PageWords(const std::string& pdf) {
    const std::string boxes = Shell("pdftotext -bbox " + ShellQuote(pdf) + " - 2>&1").output;
    static const std::regex word(
        "<word xMin=\"([-0-9.]+)\" yMin=\"([-0-9.]+)\" xMax=\"([-0-9.]+)\" yMax=\"([-0-9.]+)\">([^<]*)</word>");
    std::vector<std::vector<Word>> pages;
    std::istringstream in(boxes);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (line.find("<page ") != std::string::npos) pages.emplace_back();
        if (!pages.empty() && std::regex_search(line, m, word))
            pages.back().push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
    }
    return pages;
}
// No word of a page overlaps another by more than half a point each way.
void ExpectNoWordOverlaps(const std::vector<std::vector<Word>>& pages) {
    for (size_t p = 0; p < pages.size(); ++p)
        for (size_t i = 0; i < pages[p].size(); ++i)
            for (size_t j = i + 1; j < pages[p].size(); ++j) {
                const Word& a = pages[p][i];
                const Word& b = pages[p][j];
                const double dx = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
                const double dy = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
                EXPECT_FALSE(dx > 0.5 && dy > 0.5)
                    << "page " << p + 1 << ": \"" << a.text << "\" overlaps \"" << b.text << "\"";
            }
}

// The VAT block of every form holds every rate on a line of its own with its amount and VAT, the
// lines going up by rate, and their sum below: four (the Swiss rates 0, 2.6, 3.8 and 8.1), five
// and seven (services on both sides of rate changes: 2.5 and 2.6, 3.7 and 3.8, 7.7 and 8.1).
// pdftotext finds each line whole and in order, nothing is cut with an ellipsis, no word of a
// page overlaps another (the block grows upwards into free space on the summaries; on the
// details it pushes the closing section's top up and the service rows give way), and on the
// summaries the block ends above the payment part.
TEST_F(FinalizeRoadTest, TheVatBlockOfEveryFormHoldsEveryRateAndTheirSum) {
    // fill: services at 0 % (100.00 each) that take the first page's rows of the fee detail down
    // to the closing section's top (23 rows with seven rates), so that a block grown into them
    // without the rows giving way would overlap them.
    const struct {
        const wchar_t* key;
        YesNoType addressRight;
        bool hospital;
        int fill;
    } forms[] = {
        {L"summary4debitor", enYes, false, 0},    {L"summary4debitor", enNo, false, 0},
        {L"feesummary4debitor", enYes, false, 0}, {L"feesummary4debitor", enNo, false, 0},
        {L"detail4debitor", enYes, false, 0},     {L"feedetail4debitor", enYes, false, 0},
        {L"detail4debitor", enYes, true, 0},      {L"feedetail4debitor", enYes, false, 16},
    };
    // The services added to the basic invoice (its lines at 0, 2.6 and 8.1), 100.00 each, and the
    // lines that the block shows then: rate, amount, VAT (the VAT is part of the amount), by rate.
    // The amounts of the first line (0 %) and of the Total, with the fill's, stand for the %s.
    const struct {
        std::vector<double> rates;
        std::vector<std::string> lines;
        double total;
    } sets[] = {
        {{3.8}, {"0.00 +%s +0.00", "2.60 +5.08 +0.13", "3.80 +100.00 +3.66", "8.10 +80.00 +5.99", "Total +%s +9.78"}, 236.08},
        {{3.8, 7.7},
         {"0.00 +%s +0.00", "2.60 +5.08 +0.13", "3.80 +100.00 +3.66", "7.70 +100.00 +7.15", "8.10 +80.00 +5.99",
          "Total +%s +16.93"},
         336.08},
        {{3.8, 7.7, 2.5, 3.7},
         {"0.00 +%s +0.00", "2.50 +100.00 +2.44", "2.60 +5.08 +0.13", "3.70 +100.00 +3.57", "3.80 +100.00 +3.66",
          "7.70 +100.00 +7.15", "8.10 +80.00 +5.99", "Total +%s +22.94"},
         536.08},
    };
    constexpr double kPaymentPartTop = 10885 / 20.0;  // points: the bottom 105 mm of the page
    int n = 0;
    for (const auto& set : sets) {
        for (const auto& form : forms) {
            SCOPED_TRACE(U(form.key) + (form.addressRight == enYes ? " right" : " left") +
                         (form.hospital ? " stay" : "") + (form.fill ? " filled" : "") + ", " + std::to_string(set.rates.size() + 3) + " rates");
            InvoiceCase c = Basic(Slip::Esr);
            if (form.hospital) {
                c.role = enRoleHospital;
                c.place = enPlaceHospital;
                c.caseDetails = 1;
            }
            Rebuild(c);
            VARIANT_BOOL ok = VARIANT_FALSE;
            ASSERT_EQ(request_->SetTiers(enTiersGarant, Arg(L"CHE-116.281.710 MWST"), 0.0, &ok), S_OK);
            std::vector<double> rates = set.rates;
            rates.insert(rates.end(), form.fill, 0.0);
            for (const double rate : rates) {
                LONG id = -1;
                ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"D4"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0,
                                               Arg(kGln), Arg(kGln), Arg(L"Unterkunft"), 100.0, 1.0, 1.0, 0.0, rate,
                                               enObligationYes, Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                          S_OK);
                ASSERT_EQ(ok, VARIANT_TRUE);
            }
            const std::string file = Written();
            ASSERT_EQ(XPathCount(file, "//*[local-name()='vat_rate']"), std::to_string(set.rates.size() + 3));
            const std::string pdf = Out("vat" + std::to_string(++n) + ".pdf");
            ASSERT_TRUE(Print(form.key, pdf, 0, form.addressRight)) << Abort();
            const std::string text = Text(pdf);
            size_t at = 0;
            for (std::string line : set.lines) {
                const size_t mark = line.find("%s");
                if (mark != std::string::npos) {
                    char amount[32];
                    std::snprintf(amount, sizeof amount, "%.2f",
                                  (line[0] == 'T' ? set.total : 51.0) + 100.0 * form.fill);
                    line.replace(mark, 2, amount);
                }
                std::smatch m;
                const std::string rest = text.substr(at);
                if (!std::regex_search(rest, m, std::regex(line))) {
                    ADD_FAILURE() << line << " missing or out of order\n" << text;
                    break;
                }
                at += m.position(0) + m.length(0);
            }
            EXPECT_EQ(text.find("\u2026"), std::string::npos) << text;

            const auto pages = PageWords(pdf);
            ASSERT_FALSE(pages.empty());
            ExpectNoWordOverlaps(pages);
            // On a summary the block (the words of its left column: captions, codes, Total) ends
            // above the payment part.
            if (std::wstring(form.key).find(L"summary") != std::wstring::npos) {
                for (const Word& w : pages[0])
                    if (w.text == "Code" || w.text == "Total") {
                        EXPECT_LE(w.y1, kPaymentPartTop) << w.text;
                    }
            }
        }
    }
}

// Where the VAT block's room is not enough, its lines are set smaller: every rate still stands on
// the page (pdftotext -bbox: the rates in their column, in order, one under the other) and no
// word overlaps another, on a summary (12 rates; the first page's free space) and on a detail
// (113 rates: the closing section rises up to where the rows of its page begin, not over the page
// header). Where not even 1 pt is enough (63 rates on a summary) the last line shown ends in an
// ellipsis, and the session log says so once for that Print.
TEST_F(FinalizeRoadTest, AVatBlockBeyondItsRoomShrinksOrTheLogNamesTheCut) {
    const struct {
        const wchar_t* key;
        int added;      // rates added to the basic invoice's 0, 2.6 and 8.1: 10, 10.25, 10.5 ...
        bool whole;     // every rate stands on the page; else the log names the cut
    } rows[] = {
        {L"summary4debitor", 9, true},
        {L"detail4debitor", 110, true},
        {L"summary4debitor", 60, false},
    };
    static const std::string kCut = "the VAT block of the first page has no room for its 63 rate lines even at 1 pt";
    const auto cuts = [&] {
        const std::string log = ReadFileText(SessionLogFile());
        size_t count = 0;
        for (size_t at = log.find(kCut); at != std::string::npos; at = log.find(kCut, at + 1)) ++count;
        return count;
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(U(row.key) + " " + std::to_string(row.added + 3) + " rates");
        Rebuild(Basic(Slip::Esr));
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetTiers(enTiersGarant, Arg(L"CHE-116.281.710 MWST"), 0.0, &ok), S_OK);
        std::vector<std::string> rates = {"0.00", "2.60", "8.10"};
        for (int i = 0; i < row.added; ++i) {
            const double rate = 10.0 + 0.25 * i;
            LONG id = -1;
            ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"D4"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                           Arg(kGln), Arg(L"Unterkunft"), 100.0, 1.0, 1.0, 0.0, rate, enObligationYes,
                                           Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                      S_OK);
            ASSERT_EQ(ok, VARIANT_TRUE);
            char text[16];
            std::snprintf(text, sizeof text, "%.2f", rate);
            rates.push_back(text);
        }
        const size_t before = cuts();
        const std::string pdf = Out("vatroom" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(row.key, pdf)) << Abort();
        EXPECT_EQ(cuts(), before + (row.whole ? 0 : 1));

        const auto pages = PageWords(pdf);
        // The rate column: words of one right edge, top to bottom, that hold the rates in order.
        bool found = false;
        for (const auto& words : pages) {
            std::map<long, std::vector<const Word*>> columns;
            for (const Word& w : words) columns[std::lround(w.x1 * 2)].push_back(&w);
            for (auto& [edge, column] : columns) {
                std::sort(column.begin(), column.end(), [](const Word* a, const Word* b) { return a->y0 < b->y0; });
                for (size_t at = 0; at + rates.size() <= column.size() && !found; ++at) {
                    size_t k = 0;
                    while (k < rates.size() && column[at + k]->text == rates[k]) ++k;
                    found = k == rates.size();
                }
            }
        }
        EXPECT_EQ(found, row.whole) << Text(pdf);
        EXPECT_EQ(Text(pdf).find("\u2026") == std::string::npos, row.whole);
        ExpectNoWordOverlaps(pages);
    }
}

// A hospital stay needs its four BfS records as it needs its grouper records: a missing one is
// refused before writing, naming the record and the method that adds it, in 4.50 and 4.40 (4.30
// has none); so are the detail forms that show them, before any page. The forms that do not
// (a summary, a fee detail) print.
TEST_F(FinalizeRoadTest, AStayWithoutItsBfSRecordsIsNamedBeforeWriting) {
    const struct {
        BfSRecordType missing;
        const char* block;
    } rows[] = {
        {enBfSResidenceBeforeAdmission, "BfSRecord(residenceBeforeAdmission)"},
        {enBfSAdmissionType, "BfSRecord(admissionType)"},
        {enBfSDecisionForDischarge, "BfSRecord(decisionForDischarge)"},
        {enBfSResidenceAfterDischarge, "BfSRecord(residenceAfterDischarge)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.block);
        InvoiceCase c = Basic(Slip::Esr);
        c.role = enRoleHospital;
        c.place = enPlaceHospital;
        Rebuild(c);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetXtraHospital(enStationary, kTreatmentBegin, 2, enEmergency, enCantonal, enSemiPrivate,
                                            Arg(L"M100"), enNo, &ok),
                  S_OK);
        ASSERT_EQ(request_->AddGrouperRecord(enGrouperAdmissionType, 3, Arg(L"Einweisung"), &ok), S_OK);
        ASSERT_EQ(request_->AddGrouperRecord(enGrouperDischargeType, 1, Arg(L"Entlassung"), &ok), S_OK);
        ASSERT_EQ(request_->AddGrouperRecord(enGrouperProviderType, 1, Arg(L"Spital"), &ok), S_OK);
        for (const BfSRecordType type : {enBfSResidenceBeforeAdmission, enBfSAdmissionType, enBfSDecisionForDischarge,
                                         enBfSResidenceAfterDischarge})
            if (type != row.missing) {
                ASSERT_EQ(request_->AddBfSRecord(type, 1, Arg(L"Zuhause"), &ok), S_OK);
            }
        const std::string text = std::string("Die Daten des Blocks '") + row.block +
                                 "' (Methode 'IGeneralInvoiceRequest::AddBfSRecord') sind nicht definiert worden.";
        for (const LONG attributes : {LONG(0), LONG(enGenerateDowngradeToV440)}) {
            const auto answer = GetXmlOf(manager_.get(), attributes);
            EXPECT_EQ(answer.hr, 1018) << U(answer.abort);
            EXPECT_EQ(U(answer.abort).rfind(text, 0), 0u) << U(answer.abort);
        }
        const std::string stay = std::string("stay") + std::to_string(static_cast<int>(row.missing)) + "_";
        int n = 0;
        for (const LONG attributes : {LONG(0), LONG(enGenerateDowngradeToV440)})
            for (const wchar_t* key : {L"detail4hc", L"detail4debitor", L"detail4patient"}) {
                const std::string pdf = Out(stay + std::to_string(++n) + ".pdf");
                EXPECT_FALSE(Print(key, pdf, attributes)) << U(key);
                EXPECT_EQ(Abort().rfind(text, 0), 0u) << U(key) << ": " << Abort();
                EXPECT_FALSE(rechnova::sys::FileExists(pdf)) << U(key);
            }
        // Neither shows a cell of these records (judged by pdftotext), so neither has an empty one.
        const char* captions[] = {"BFS Eintritt aus", "Eintrittsart", "Grouper"};
        for (const wchar_t* key : {L"summary4debitor", L"feedetail4hc", L"feesummary4debitor"}) {
            const std::string pdf = Out(stay + std::to_string(++n) + ".pdf");
            ASSERT_TRUE(Print(key, pdf)) << U(key) << ": " << Abort();
            for (const char* caption : captions) EXPECT_EQ(Text(pdf).find(caption), std::string::npos) << U(key);
        }
        // The 4.30 stay carries no BfS records: it is written and printed without them.
        EXPECT_FALSE(Written(524288).empty());
        EXPECT_TRUE(Print(L"detail4hc", Out(stay + "430.pdf"), 524288)) << Abort();
        ASSERT_EQ(request_->AddBfSRecord(row.missing, 1, Arg(L"Zuhause"), &ok), S_OK);
        EXPECT_FALSE(Written().empty());
        EXPECT_TRUE(Print(L"detail4hc", Out(stay + "whole.pdf"))) << Abort();
        for (const char* caption : captions) EXPECT_NE(Text(Out(stay + "whole.pdf")).find(caption), std::string::npos);
    }
}

}  // namespace

// What Finalize completes and computes, as the written file and the printed page show it: a
// loaded invoice whose storno mark changes, parties Finalize copies from others, the one
// judgement of what can be paid, the page's VAT block and the blocks the writer requires.
// Judged by xmllint (XPath of the written file), pdftotext and zxing (the QR-bill's payload).
#include "coretest.h"

#include "print/tests/printtest.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <functional>
#include <regex>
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
    // The QR-bill payload's fields on the first page of the PDF, as zxing reads them.
    std::vector<std::string> PayloadFields(const std::string& pdf) {
        const std::string stem = pdf.substr(0, pdf.size() - 4);
        Shell("pdftoppm -r 300 -gray -singlefile -f 1 -l 1 " + ShellQuote(pdf) + " " + ShellQuote(stem));
        const std::string payload = rechnova::print::test::ZxingDecodePgm(stem + ".pgm");
        std::vector<std::string> fields;
        for (size_t at = 0; at <= payload.size();) {
            size_t end = payload.find("\r\n", at);
            if (end == std::string::npos) end = payload.size();
            fields.push_back(payload.substr(at, end - at));
            at = end + 2;
        }
        fields.resize(31);
        return fields;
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
        const std::vector<std::string> fields = PayloadFields(pdf);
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
    auto namelessDebitor = [this](bool company) {
        return [this, company] {
            VARIANT_BOOL ok = VARIANT_TRUE;
            const ComPtr<IAddress> a =
                company ? Company(*request_, L"") : Person(*request_, L"", L"Zora", true, L"Zahlweg 3", L"Bern");
            ASSERT_TRUE(a);
            EXPECT_NE(request_->SetDebitor(Arg(kGln), a.get(), &ok), S_OK);
            EXPECT_EQ(ok, VARIANT_FALSE);
        };
    };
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
        {"a QR-bill of 20 000 000 000 000.00", Slip::EsrQR, enTiersGarant, false, amount(2e13 - 136.1),
         {L"summary4debitor"}, 826, 823, "Der Betrag 20000000000000.00 liegt nicht zwischen 0.00 und 999 999 999.99.",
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
        {"a debitor without a name, QR-bill", Slip::EsrQR, enTiersGarant, false, namelessDebitor(false),
         {L"summary4debitor"}, 1018, 1018, noDebitor, nullptr},
        {"a debitor company without a name, orange slip", Slip::Esr, enTiersGarant, false, namelessDebitor(true),
         {L"summary4debitor", L"detail4debitor", L"summary4guarantor"}, 1018, 1018, noDebitor, nullptr},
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
                    EXPECT_EQ(PayloadFields(pdf)[18], due);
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

// The VAT block of every form holds each of the four Swiss rates (0, 2.6, 3.8 and 8.1) on a line
// of its own with its amount and VAT, and their sum below: pdftotext finds each line whole, and
// nothing is cut with an ellipsis.
TEST_F(FinalizeRoadTest, TheVatBlockOfEveryFormHoldsEveryRateAndTheirSum) {
    const struct {
        const wchar_t* key;
        YesNoType addressRight;
        bool hospital;
    } rows[] = {
        {L"summary4debitor", enYes, false},    {L"summary4debitor", enNo, false},
        {L"feesummary4debitor", enYes, false}, {L"feesummary4debitor", enNo, false},
        {L"detail4debitor", enYes, false},     {L"feedetail4debitor", enYes, false},
        {L"detail4debitor", enYes, true},
    };
    // Each rate's line: rate, amount, VAT (the basic invoice's three lines and one at 3.8 %).
    const char* const lines[] = {"0.00 +51.00 +0.00", "2.60 +5.08 +0.13", "3.80 +100.00 +3.66", "8.10 +80.00 +5.99",
                                 "Total +236.08 +9.78"};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(U(row.key) + (row.addressRight == enYes ? " right" : " left") + (row.hospital ? " stay" : ""));
        InvoiceCase c = Basic(Slip::Esr);
        if (row.hospital) {
            c.role = enRoleHospital;
            c.place = enPlaceHospital;
            c.caseDetails = 1;
        }
        Rebuild(c);
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(request_->SetTiers(enTiersGarant, Arg(L"CHE-116.281.710 MWST"), 0.0, &ok), S_OK);
        LONG id = -1;
        ASSERT_EQ(request_->AddService(Arg(L"999"), Arg(L"D4"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                       Arg(kGln), Arg(L"Unterkunft"), 100.0, 1.0, 1.0, 0.0, 3.8, enObligationYes,
                                       Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok),
                  S_OK);
        const std::string file = Written();
        ASSERT_EQ(XPathCount(file, "//*[local-name()='vat_rate']"), "4");
        const std::string pdf = Out("vat" + std::to_string(++n) + ".pdf");
        ASSERT_TRUE(Print(row.key, pdf, 0, row.addressRight)) << Abort();
        const std::string text = Text(pdf);
        for (const char* line : lines)
            EXPECT_TRUE(std::regex_search(text, std::regex(line))) << line << "\n" << text;
        EXPECT_EQ(text.find("\u2026"), std::string::npos) << text;
    }
}

// A hospital stay needs its four BfS records as it needs its grouper records: a missing one is
// refused before writing, naming the record and the method that adds it, in 4.50 and 4.40 (4.30 has none).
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
        // The 4.30 stay carries no BfS records: it is written without them.
        EXPECT_FALSE(Written(524288).empty());
        ASSERT_EQ(request_->AddBfSRecord(row.missing, 1, Arg(L"Zuhause"), &ok), S_OK);
        EXPECT_FALSE(Written().empty());
    }
}

}  // namespace

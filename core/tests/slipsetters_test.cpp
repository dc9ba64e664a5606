// The four slip setters (SetEsr, SetEsrRed, SetEsrQR, SetEsrRedQR) as one, judged on the whole
// invoice through GetXML (the written file validated by xmllint) and Print: an address given to
// any of them is taken whole or refused naming the part it lacks, never replaced by the biller or
// a default bank; a refusal by any of their checks clears the slip set before and stays, for the
// file and the page, until a setter succeeds; a red QR-bill's note that begins with a QR
// reference before its "#" is refused.
#include "coretest.h"
#include "requesttest.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rechnova::test::Arg;
using rechnova::test::ComPtr;
using rechnova::test::kQrIban;
using rechnova::test::kReference27;
using rechnova::test::Shell;
using rechnova::test::ShellOutcome;
using rechnova::test::ShellQuote;

constexpr const wchar_t* kIban = L"CH9300762011623852957";  // an ordinary IBAN

std::string Utf8(const std::wstring& text) { return rechnova::sys::ToUtf8(text); }

ShellOutcome Validate(const std::string& file) {
    return Shell("xmllint --noout --nonet --schema " + ShellQuote(RECHNOVA_LIB_DIR "/generalInvoiceRequest_450.xsd") +
                 " " + ShellQuote(file));
}

// One slip setter with valid data, given its two addresses and the three texts a row may change
// (the first account or number, the reference, the note or remarks); null texts take the valid
// ones.
struct Setter {
    const char* name;
    bool qrBill;
    // The status of its call on the request.
    std::function<HRESULT(CGeneralInvoiceRequest&, IAddress* bank, IAddress* creditor, const wchar_t* account,
                          const wchar_t* reference, const wchar_t* note, LONG type)>
        call;
};

const std::vector<Setter>& Setters() {
    static const std::vector<Setter> setters = {
        {"SetEsr", false,
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress* creditor, const wchar_t* account,
            const wchar_t* reference, const wchar_t*, LONG type) {
             VARIANT_BOOL ok;
             return r.SetEsr(static_cast<EsrType>(type < 0 ? en9to16or27 : type), Arg(account ? account : L"010001628"),
                             Arg(reference ? reference : kReference27), Arg(L"01-162-8"), bank, creditor, 30, &ok);
         }},
        // A red slip to a bank when a bank address is given, else to the postal account.
        {"SetEsrRed", false,
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress* creditor, const wchar_t* account,
            const wchar_t* reference, const wchar_t* note, LONG) {
             VARIANT_BOOL ok;
             return r.SetEsrRed(Arg(account ? account : L"01-12345-6"), Arg(reference ? reference : kIban), Arg(L"123"),
                                Arg(note ? note : L"Bemerkung"), bank, creditor, 30, &ok);
         }},
        {"SetEsrQR", true,
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress* creditor, const wchar_t* account,
            const wchar_t* reference, const wchar_t* note, LONG type) {
             VARIANT_BOOL ok;
             return r.SetEsrQR(static_cast<EsrType>(type < 0 ? enEsrQR : type), Arg(account ? account : kQrIban),
                               Arg(reference ? reference : kReference27), Arg(note ? note : L"Rechnung 17"), bank,
                               creditor, 30, &ok);
         }},
        {"SetEsrRedQR", true,
         [](CGeneralInvoiceRequest& r, IAddress* bank, IAddress* creditor, const wchar_t* account,
            const wchar_t* reference, const wchar_t* note, LONG) {
             VARIANT_BOOL ok;
             return r.SetEsrRedQR(Arg(account ? account : kIban), Arg(reference ? reference : L"Zahlbar in 30 Tagen"),
                                  Arg(note ? note : L"RF18539007547034#Rechnung 17"), bank, creditor, 30, &ok);
         }},
    };
    return setters;
}

const Setter& SetterNamed(const std::string& name) {
    for (const Setter& s : Setters())
        if (name == s.name) return s;
    throw std::logic_error("no setter " + name);
}

class SlipSettersTest : public rechnova::test::RequestTest {
protected:
    // The basic physician's invoice, whose orange slip a row's refused call must not leave behind.
    void Build() {
        NewManager();
        ASSERT_EQ(rechnova::test::BuildInvoice(*req_, rechnova::test::Basic(rechnova::test::Slip::Esr)), "");
        ASSERT_TRUE(R().esr.bPresent);
    }

    // An address object with the parts a row gives: "person", "company" or "" (neither) and the
    // postal part's zip and city.
    ComPtr<IAddress> Address(const std::string& kind, const wchar_t* name, const wchar_t* zip, const wchar_t* city) {
        ComPtr<IAddress> a = NewAddress();
        VARIANT_BOOL ok;
        if (kind == "person") a->SetPerson(Arg(name), Arg(L"Anna"), Arg(nullptr), Arg(nullptr), Arg(nullptr), &ok);
        if (kind == "company") a->SetCompany(Arg(name), Arg(nullptr), Arg(nullptr), &ok);
        a->SetPostal(Arg(L"Seeweg 3"), Arg(nullptr), Arg(zip), Arg(city), Arg(nullptr), Arg(L"CH"), &ok);
        return a;
    }
    ComPtr<IAddress> Complete(const wchar_t* name) { return Address("company", name, L"3000", L"Bern"); }

    rechnova::test::GetXmlAnswer GetXml() { return rechnova::test::GetXmlOf(manager_.get(), 0); }

    // Print of the debitor's summary to a PDF: the status and the manager's abort text; the PDF
    // exists only after success.
    std::pair<HRESULT, std::wstring> Print(const std::string& pdf) {
        LONG ts = 0;
        VARIANT_BOOL printed = VARIANT_FALSE;
        ComPtr<IGeneralInvoiceResult> result;
        const HRESULT hr = manager_->Print(Arg(L"summary4debitor(PDF_NOPRINT=" + rechnova::sys::FromUtf8(pdf) + L";)"),
                                           0, enNo, enYes, enNo, Arg(L""), &ts, result.put(), &printed);
        EXPECT_EQ(printed, hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE);
        EXPECT_EQ(fs::exists(pdf), hr == S_OK) << pdf;
        return {hr, AbortText(manager_.get())};
    }
};

// Every address a slip setter takes (the bank and the creditor of each of the four), given
// without one of its parts: refused 622 naming the part, and the invoice is then neither written
// nor paid to the biller in its place. A null pointer is no address: the biller is the creditor,
// and a QR-bill's bank is the default one.
TEST_F(SlipSettersTest, AnAddressGivenIsTakenWholeOrRefusedNamingThePartItLacks) {
    struct Lack {
        const char* what;
        std::string kind;
        const wchar_t* name;
        const wchar_t* zip;
        const wchar_t* city;
        const wchar_t* part;
    };
    const Lack lacks[] = {
        {"postal part alone", "", nullptr, L"3000", L"Bern", L"SetPerson/SetCompany"},
        {"nothing at all", "none", nullptr, nullptr, nullptr, L"SetPerson/SetCompany"},
        {"SetCompany(\"\")", "company", L"", L"3000", L"Bern", L"bstrCompanyName"},
        {"person without family name", "person", L"", L"3000", L"Bern", L"bstrFamilyname"},
        {"no zip", "company", L"Praxis AG", nullptr, L"Bern", L"bstrZip"},
        {"no city", "person", L"Muster", L"3000", nullptr, L"bstrCity"},
    };
    for (const Setter& setter : Setters())
        for (const bool bank : {true, false})
            for (const Lack& lack : lacks) {
                SCOPED_TRACE(std::string(setter.name) + (bank ? " bank, " : " creditor, ") + lack.what);
                Build();
                ComPtr<IAddress> given = lack.kind == "none" ? NewAddress()
                                                             : Address(lack.kind, lack.name, lack.zip, lack.city);
                ComPtr<IAddress> other = Complete(bank ? L"Praxis AG" : L"Kantonalbank");
                // The red slip to a bank takes the bank's IBAN; to a postal account it takes none.
                const HRESULT hr = bank ? setter.call(R(), given.get(), other.get(), nullptr, nullptr, nullptr, -1)
                                        : setter.call(R(), nullptr, given.get(), nullptr, nullptr, nullptr, -1);
                EXPECT_EQ(hr, 622);
                const std::wstring label = bank ? L"Bank" : L"Kreditor";
                EXPECT_EQ(Abort(), label + L" (" + lack.part + L"): Die Adressangaben sind nicht vollständig!");
                const rechnova::test::GetXmlAnswer a = GetXml();
                EXPECT_EQ(a.hr, 826) << Utf8(a.abort);
                EXPECT_NE(a.abort.find(rechnova::sys::FromUtf8(setter.name) + L": " + label + L" (" + lack.part + L")"),
                          std::wstring::npos)
                    << Utf8(a.abort);
                EXPECT_TRUE(a.fileNull);
            }

    // No address object at all: none given, the file is written and valid.
    for (const Setter& setter : Setters()) {
        SCOPED_TRACE(std::string(setter.name) + " without addresses");
        Build();
        ASSERT_EQ(setter.call(R(), nullptr, nullptr, nullptr, nullptr, nullptr, -1), S_OK) << Utf8(Abort());
        const rechnova::test::GetXmlAnswer a = GetXml();
        ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
        const ShellOutcome valid = Validate(Utf8(a.file));
        EXPECT_EQ(valid.status, 0) << valid.output;
    }
}

// Every check of every slip setter that can refuse its call (a text, an address, the slip type,
// the account, the reference): after an orange slip was set, the refused call leaves none of it;
// GetXML answers 826 and Print 823 (a QR-bill) or 826 (an orange or red slip), each naming the
// setter and its refusal, until a setter succeeds, after which the file is written and valid.
TEST_F(SlipSettersTest, EveryRefusalOfASlipSetterClearsTheSlipAndStaysUntilOneSucceeds) {
    ASSERT_TRUE(rechnova::test::RegisterRenderer());
    struct Row {
        const char* setter;
        const char* check;
        const wchar_t* account;
        const wchar_t* reference;
        const wchar_t* note;
        LONG type;
        bool incompleteBank;
        HRESULT hr;
    };
    const Row rows[] = {
        {"SetEsr", "text", nullptr, L"21000000000313947143000901\u03B1", nullptr, -1, false, 643},
        {"SetEsr", "address", nullptr, nullptr, nullptr, -1, true, 622},
        {"SetEsr", "slip type", nullptr, nullptr, nullptr, 4, false, 620},
        {"SetEsr", "participant number", L"010001627", nullptr, nullptr, -1, false, 616},
        {"SetEsr", "reference", nullptr, L"210000000003139471430009018", nullptr, -1, false, 617},
        {"SetEsr", "text of the participant number", L"01000162\u03B1", nullptr, nullptr, -1, false, 643},
        {"SetEsrRed", "text", nullptr, nullptr, L"Bemerkung \u03B1", -1, false, 643},
        {"SetEsrRed", "address", nullptr, nullptr, nullptr, -1, true, 622},
        {"SetEsrRed", "post account", L"01-123456", nullptr, nullptr, -1, false, 629},
        {"SetEsrQR", "text", nullptr, nullptr, L"Rechnung \u03B1", -1, false, 643},
        {"SetEsrQR", "address", nullptr, nullptr, nullptr, -1, true, 622},
        {"SetEsrQR", "slip type", nullptr, nullptr, nullptr, 7, false, 620},
        {"SetEsrQR", "account", kIban, nullptr, nullptr, -1, false, 638},
        {"SetEsrQR", "reference", nullptr, L"210000000003139471430009018", nullptr, -1, false, 617},
        {"SetEsrQR", "reference of zeros only", nullptr, L"000000000000000000000000000", nullptr, -1, false, 617},
        {"SetEsrQR", "26 zeros, the check digit appended", nullptr, L"00000000000000000000000000", nullptr, -1, false,
         617},
        {"SetEsrQR", "IBAN check digits", L"CH9300762011623852958", nullptr, nullptr, -1, false, 628},
        {"SetEsrQR", "text of the reference", nullptr, L"21000000000313947143000901\u03B1", nullptr, -1, false, 643},
        {"SetEsrRedQR", "text", nullptr, nullptr, L"Rechnung \u03B1", -1, false, 643},
        {"SetEsrRedQR", "address", nullptr, nullptr, nullptr, -1, true, 622},
        {"SetEsrRedQR", "account", kQrIban, nullptr, nullptr, -1, false, 637},
        {"SetEsrRedQR", "IBAN check digits", L"CH9300762011623852958", nullptr, nullptr, -1, false, 628},
        {"SetEsrRedQR", "text of the remarks", nullptr, L"Zahlbar \u03B1", nullptr, -1, false, 643},
        {"SetEsrRedQR", "reference", nullptr, nullptr, L"RF19539007547034#Rechnung", -1, false, 617},
        {"SetEsrRedQR", "QR reference in the note", nullptr, nullptr, L"210000000003139471430009017#Rechnung", -1,
         false, 648},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.setter) + ", " + row.check);
        const Setter& setter = SetterNamed(row.setter);
        Build();
        ComPtr<IAddress> bank =
            row.incompleteBank ? Address("company", L"Kantonalbank", L"3000", nullptr) : ComPtr<IAddress>();
        const HRESULT hr = setter.call(R(), bank.get(), nullptr, row.account, row.reference, row.note, row.type);
        ASSERT_EQ(hr, row.hr) << Utf8(Abort());
        const std::wstring refusal = Abort();
        EXPECT_FALSE(R().esr.bPresent && std::string(row.setter) != "SetEsr");

        const std::wstring named = rechnova::sys::FromUtf8(row.setter);
        const rechnova::test::GetXmlAnswer file = GetXml();
        EXPECT_EQ(file.hr, 826) << Utf8(file.abort);
        EXPECT_TRUE(file.fileNull);
        EXPECT_NE(file.abort.find(L"die XML-Datei wurde nicht geschrieben"), std::wstring::npos) << Utf8(file.abort);
        // The refusal as the setter gave it, behind the setter's name.
        const std::wstring named_refusal = refusal.rfind(named, 0) == 0 ? refusal : named + L": " + refusal;
        EXPECT_NE(file.abort.find(named_refusal), std::wstring::npos) << Utf8(file.abort);

        const auto [printed, text] = Print(WorkDir() + "/refused.pdf");
        EXPECT_EQ(printed, setter.qrBill ? 823 : 826) << Utf8(text);
        EXPECT_NE(text.find(named_refusal), std::wstring::npos) << Utf8(text);

        // Another refused call of the same setter keeps the invoice refused; a successful one
        // ends it.
        ASSERT_EQ(setter.call(R(), bank.get(), nullptr, row.account, row.reference, row.note, row.type), row.hr);
        EXPECT_EQ(GetXml().hr, 826);
        ASSERT_EQ(setter.call(R(), nullptr, nullptr, nullptr, nullptr, nullptr, -1), S_OK) << Utf8(Abort());
        const rechnova::test::GetXmlAnswer written = GetXml();
        ASSERT_EQ(written.hr, S_OK) << Utf8(written.abort);
        const ShellOutcome valid = Validate(Utf8(written.file));
        EXPECT_EQ(valid.status, 0) << valid.output;
    }
    // A successful setter prints again.
    Build();
    ASSERT_EQ(SetterNamed("SetEsrQR").call(R(), nullptr, nullptr, nullptr, nullptr, L"Rechnung \u03B1", -1), 643);
    ASSERT_EQ(SetterNamed("SetEsrQR").call(R(), nullptr, nullptr, nullptr, nullptr, nullptr, -1), S_OK);
    const auto [printed, text] = Print(WorkDir() + "/printed.pdf");
    EXPECT_EQ(printed, S_OK) << Utf8(text);
}

// A refusal by one slip setter ends with the success of any other: the file then holds that
// setter's slip and is valid.
TEST_F(SlipSettersTest, ARefusalOfOneSetterEndsWithTheSuccessOfAnother) {
    for (const Setter& refused : Setters())
        for (const Setter& succeeding : Setters()) {
            SCOPED_TRACE(std::string(refused.name) + " refused, then " + succeeding.name);
            Build();
            // A Greek letter refused by the text check of each setter's note or reference.
            const bool noteless = std::string(refused.name) == "SetEsr";
            ASSERT_EQ(refused.call(R(), nullptr, nullptr, nullptr, noteless ? L"21000000000313947143000901\u03B1" : nullptr,
                                   noteless ? nullptr : L"Rechnung \u03B1", -1),
                      643);
            ASSERT_EQ(succeeding.call(R(), nullptr, nullptr, nullptr, nullptr, nullptr, -1), S_OK) << Utf8(Abort());
            const rechnova::test::GetXmlAnswer a = GetXml();
            ASSERT_EQ(a.hr, S_OK) << Utf8(a.abort);
            const ShellOutcome valid = Validate(Utf8(a.file));
            EXPECT_EQ(valid.status, 0) << valid.output;
            EXPECT_EQ(R().esr.bPresent, std::string(succeeding.name) == "SetEsr");
            EXPECT_EQ(R().esrQR.bPresent, succeeding.qrBill);
        }
}

// The front of a red QR-bill's note up to its "#" that is a QR reference, with or without
// blanks, needs a QR-IBAN (SetEsrQR) and is refused; an RF reference is judged as before, and a
// note without "#", or whose front is no 26 or 27 digits, stays free text.
TEST_F(SlipSettersTest, AQrReferenceBeforeTheHashOfARedQrBillsNoteIsRefused) {
    const struct {
        const wchar_t* note;
        HRESULT hr;
        const wchar_t* reference;  // stored on success
        const wchar_t* message;
    } rows[] = {
        {L"210000000003139471430009017#Rechnung", 648, L"", L""},
        {L"21 00000 00003 13947 14300 09017#Rechnung", 648, L"", L""},
        {L" 210000000003139471430009017 #", 648, L"", L""},
        {L"210000000003139471430009018#Rechnung", 648, L"", L""},  // any 27 digits
        {L"210000000003139471430009017#Rechnung#2", 648, L"", L""},  // two "#"
        {L"21\u00A000000\u00A000003\u00A013947\u00A014300\u00A009017#Rechnung", 648, L"", L""},
        {L"RF18539007547034#Rechnung", S_OK, L"RF18539007547034", L"Rechnung"},
        {L"RF19539007547034#Rechnung", 617, L"RF19539007547034", L"Rechnung"},
        {L"210000000003139471430009017 Rechnung", S_OK, L"", L"210000000003139471430009017 Rechnung"},
        // 26 digits: the form SetEsrQR completes with its check digit.
        {L"21000000000313947143000901#Rechnung", 648, L"", L""},
        {L"2100000000031394714300090170#x", S_OK, L"", L"2100000000031394714300090170#x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(Utf8(row.note));
        VARIANT_BOOL ok;
        EXPECT_EQ(R().SetEsrRedQR(Arg(kIban), Arg(nullptr), Arg(row.note), nullptr, nullptr, 30, &ok), row.hr)
            << Utf8(Abort());
        if (row.hr == 648) {
            EXPECT_NE(Abort().find(L"SetEsrRedQR(bstrCustomerNote)"), std::wstring::npos) << Utf8(Abort());
            EXPECT_NE(Abort().find(L"eine QR-Referenz braucht eine QR-IBAN: SetEsrQR"), std::wstring::npos)
                << Utf8(Abort());
            continue;
        }
        EXPECT_EQ(R().esrQR.bstrReferenceNumber.str(), row.reference);
        EXPECT_EQ(R().esrQR.bstrCustomerNote.str(), row.message);
    }
}

}  // namespace

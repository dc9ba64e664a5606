// The nine invoice parties: GLN placeholder, ZSR/NIF/SSN rules, address
// completeness with the party labels, null addresses, the copy of phones and
// the session-log lines of the address content before the setter's own line.
// Addresses come from the core's own address object.
#include "objects/address.h"
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include "coretest.h"
#include "requesttest.h"

#include <rechnova/comobj.h>

#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using rechnova::CComObject;
using rechnova::test::Bstr;
using rechnova::test::ComPtr;
using rechnova::test::LogEntry;

// Stands in for a missing or refused GLN of biller, provider, insurance and debitor. Referrer and
// employer store an empty text instead when none is given.
constexpr const wchar_t* kPlaceholder = L"2099999999998";
constexpr const wchar_t* kGln = L"7601000000010";

// Prints a pointer as upper-case hex digits with no 0x and no leading zeros, the form the expected
// session-log lines use. It has to match the log exactly, since the results are compared as whole
// strings.
std::string Hex(const void* p) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return buffer;
}

std::wstring Str(const CBstr& text) { return text.str(); }

// Only for failure labels: a character outside ASCII becomes '?', so L"Zürich" would read
// "Z?rich". Don't use it for values that are compared.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

using rechnova::test::Arg;

// What a caller sees of one setter call: the result code, the status output and the abort text the
// request holds right after the call.
struct Answer {
    HRESULT hr;
    VARIANT_BOOL status;
    std::wstring abort;
};

// The order is tied to the table in Name(), which is indexed by the enumerator's value. A party
// added or moved here must be added or moved there too.
enum class Party { Biller, Provider, Insurance, Patient, Insured, Guarantor, Debitor, Referrer, Employer };

const char* Name(Party p) {
    static const char* const names[] = {"Biller",    "Provider", "Insurance", "Patient", "Insured",
                                        "Guarantor", "Debitor",  "Referrer",  "Employer"};
    return names[static_cast<int>(p)];
}

// An address object ready to be filled.
struct AddressShape {
    // The kind decides which calls Make() issues. Person and Company make their own call and then
    // SetPostal, PostalOnly makes SetPostal alone so that the address keeps an undefined type,
    // Fresh makes no call at all, and None yields a null pointer.
    enum Kind { None, Person, Company, PostalOnly, Fresh } kind;
    const wchar_t* name;     // family name or company name
    const wchar_t* second;   // given name or department
    const wchar_t* zip;
    const wchar_t* city;
};

// Drives one request object through its party setters and then reads the stored records directly
// through R(). The request lives for a whole test, so rows of a case table that name the same
// party build on each other, and their order matters.
class PartiesTest : public rechnova::test::RequestTest {
protected:
    // Builds the address with the calls a client would make. The status values are dropped on
    // purpose: many shapes lack a city, zip or name, and the tests want that gap reported by the
    // party setter, not here.
    ComPtr<IAddress> Make(const AddressShape& shape) {
        if (shape.kind == AddressShape::None) return {};
        ComPtr<IAddress> a = NewAddress();
        VARIANT_BOOL ok;
        if (shape.kind == AddressShape::Person)
            a->SetPerson(Arg(shape.name), Arg(shape.second), Arg(L"Herr"), Arg(nullptr), Arg(nullptr), &ok);
        if (shape.kind == AddressShape::Company)
            a->SetCompany(Arg(shape.name), Arg(shape.second), Arg(nullptr), &ok);
        if (shape.kind != AddressShape::Fresh)
            a->SetPostal(Arg(L"Hauptstrasse 1"), Arg(nullptr), Arg(shape.zip), Arg(shape.city), Arg(nullptr),
                         Arg(L"CH"), &ok);
        return a;
    }

    ComPtr<IAddress> CompletePerson() { return Make({AddressShape::Person, L"Muster", L"Anna", L"8000", L"Zürich"}); }

    // Must run directly after the setter, because the abort text is read from the request at this
    // moment and a later call may change it.
    Answer Finish(HRESULT hr, VARIANT_BOOL status) { return {hr, status, AbortText(req_)}; }

    // One setter with the arguments it takes; the others are ignored.
    Answer Set(Party party, const wchar_t* ean, const wchar_t* zsr, const wchar_t* nif, IAddress* address,
               const wchar_t* ssn = L"756.1234.5678.97") {
        // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a setter that returns without
        // writing its status fails the comparison instead of passing by luck.
        VARIANT_BOOL s = 7;
        HRESULT hr = E_UNEXPECTED;
        // The specialty "Chirurgie" and the number "REG-1" are fixed, so tests can look for them
        // in the record or the log. Patient and insured get different sexes and birth dates, which
        // exposes a setter that writes into the other one's record.
        switch (party) {
            case Party::Biller: hr = R().SetBiller(Arg(ean), Arg(zsr), Arg(nif), Arg(L"Chirurgie"), address, &s); break;
            case Party::Provider:
                hr = R().SetProvider(Arg(ean), Arg(zsr), Arg(nif), Arg(L"Chirurgie"), address, &s);
                break;
            case Party::Insurance: hr = R().SetInsurance(Arg(ean), address, &s); break;
            case Party::Patient: hr = R().SetPatient(enFemale, 22496.0, Arg(ssn), address, &s); break;
            case Party::Insured: hr = R().SetInsured(enMale, 22497.0, Arg(ssn), address, &s); break;
            case Party::Guarantor: hr = R().SetGuarantor(address, &s); break;
            case Party::Debitor: hr = R().SetDebitor(Arg(ean), address, &s); break;
            case Party::Referrer:
                hr = R().SetReferrer(Arg(ean), Arg(zsr), Arg(nif), Arg(L"Chirurgie"), address, &s);
                break;
            case Party::Employer: hr = R().SetEmployer(Arg(ean), Arg(L"REG-1"), address, &s); break;
        }
        return Finish(hr, s);
    }

    // Patient and Insured have no PartyRecord; their data sits in a PatientRecord. Asking for them
    // marks the test as failed, and the biller is returned only because a reference must refer to
    // something. Use AddressOf() when just the address is needed.
    PartyRecord& Record(Party party) {
        switch (party) {
            case Party::Biller: return R().biller;
            case Party::Provider: return R().provider;
            case Party::Insurance: return R().insurance;
            case Party::Guarantor: return R().guarantor;
            case Party::Debitor: return R().debitor;
            case Party::Referrer: return R().referrer;
            case Party::Employer: return R().employer;
            default: break;
        }
        ADD_FAILURE() << "no party record for " << Name(party);
        return R().biller;
    }
    // Covers all nine parties: the two person records are handled first, and the rest go through
    // Record().
    AddressRecord& AddressOf(Party party) {
        if (party == Party::Patient) return R().patient.address;
        if (party == Party::Insured) return R().insured.address;
        return Record(party).address;
    }

    // The log entries of the address copy under `tag` and of the setter `method`, in file order.
    std::vector<LogEntry> EntriesOf(const std::string& tag, const std::string& method) {
        // Collects from the whole session log of the test, not just from the last call. A test
        // that calls the same setter twice would get the entries of both calls, so the callers
        // here make one call per party.
        std::vector<LogEntry> found;
        for (LogEntry& e : SessionLogEntries())
            if (e["interface"] == tag || (e["interface"] == "IGeneralInvoiceRequest" && e["methode"] == method))
                found.push_back(e);
        return found;
    }
};

// ------------------------------------------------------------------ identifiers

TEST_F(PartiesTest, GlnIsKeptOrReplacedByThePlaceholder) {
    // The rows contrast three treatments of the same kind of input. A null GLN becomes the
    // placeholder for the biller but an empty text for the referrer, and 7501000000010 is replaced
    // for the biller but kept for the employer.
    const struct {
        Party party;
        const wchar_t* given;
        const wchar_t* stored;
    } cases[] = {
        {Party::Biller, kGln, kGln},
        {Party::Biller, L"760100000001", kPlaceholder},  // twelve digits
        {Party::Biller, nullptr, kPlaceholder},
        {Party::Biller, L"", kPlaceholder},
        {Party::Biller, L"7501000000010", kPlaceholder},  // not a GLN prefix
        {Party::Biller, kPlaceholder, kPlaceholder},
        {Party::Provider, L"76010000000AB", kPlaceholder},
        {Party::Insurance, L"7601003000115", L"7601003000115"},
        {Party::Insurance, L"abc", kPlaceholder},
        {Party::Debitor, nullptr, kPlaceholder},
        {Party::Debitor, L"2000000000008", L"2000000000008"},
        // A referrer has no GLN rather than the placeholder.
        {Party::Referrer, nullptr, L""},
        {Party::Referrer, L"123", L""},
        {Party::Referrer, kPlaceholder, L""},
        {Party::Referrer, kGln, kGln},
        // The employer's GLN is written as given: thirteen digits are taken unchecked (a text the
        // file cannot carry is refused, in the table of setter texts and their places).
        {Party::Employer, L"7501000000010", L"7501000000010"},
        {Party::Employer, nullptr, L""},
    };
    // The ZSR number is passed in each row because the provider is refused without a valid one.
    // Insurance, debitor and employer don't take it, and Set() drops it for them.
    for (const auto& c : cases) {
        ComPtr<IAddress> address = CompletePerson();
        Answer a = Set(c.party, c.given, L"A123456", nullptr, address.get());
        const std::string label = std::string(Name(c.party)) + " " + (c.given ? Narrow(c.given) : "(null)");
        EXPECT_EQ(a.hr, S_OK) << Name(c.party);
        EXPECT_EQ(a.status, VARIANT_TRUE) << Name(c.party);
        EXPECT_EQ(Str(Record(c.party).bstrEAN), c.stored) << label;
    }
}

// Normalising drops blanks, dots and hyphens and raises the letter: "a 123.456" is stored as
// "A123456" and "12-34" as "1234". A number that still doesn't fit is stored empty for biller and
// referrer, whereas the provider's call fails with 615 and quotes the text as given, a null one as
// ''.
TEST_F(PartiesTest, ZsrAndNifAreNormalisedAndOnlyTheProviderNeedsAZsr) {
    const struct {
        Party party;
        const wchar_t* zsr;
        const wchar_t* nif;
        HRESULT hr;
        const wchar_t* storedZsr;
        const wchar_t* storedNif;
        const wchar_t* abort;
    } cases[] = {
        {Party::Biller, L"a 123.456", L"12-34", S_OK, L"A123456", L"1234", L""},
        {Party::Biller, L"12345", L"abc", S_OK, L"", L"", L""},  // refused numbers become empty
        {Party::Biller, nullptr, nullptr, S_OK, L"", L"", L""},
        {Party::Referrer, L"z 999.999", L"", S_OK, L"Z999999", L"", L""},
        {Party::Referrer, L"A12", L"7654321", S_OK, L"", L"7654321", L""},
        {Party::Provider, L"a 123.456", L"1", S_OK, L"A123456", L"1", L""},
        // The provider's refused number (error 102) leaves the provider as the call before left it.
        {Party::Provider, L"", L"", 615, L"A123456", L"1",
         L"Leistungserbringer: Die ZSR-Nummer '' hat kein gültiges ZSR-Format!"},
        {Party::Provider, nullptr, L"", 615, L"A123456", L"1",
         L"Leistungserbringer: Die ZSR-Nummer '' hat kein gültiges ZSR-Format!"},
        {Party::Provider, L"12345", L"", 615, L"A123456", L"1",
         L"Leistungserbringer: Die ZSR-Nummer '12345' hat kein gültiges ZSR-Format!"},
    };
    // The request is not reset between rows. The three refused provider rows expect "A123456" and
    // "1" only because the accepted provider row ran before them, so keep that order.
    for (const auto& c : cases) {
        ComPtr<IAddress> address = CompletePerson();
        Answer a = Set(c.party, kGln, c.zsr, c.nif, address.get());
        EXPECT_EQ(a.hr, c.hr) << Name(c.party);
        // The status output has to agree with the result code: VARIANT_TRUE goes with S_OK only,
        // and a refused call must write VARIANT_FALSE.
        EXPECT_EQ(a.status, c.hr == S_OK ? VARIANT_TRUE : VARIANT_FALSE) << Name(c.party);
        EXPECT_EQ(a.abort, c.abort) << Name(c.party);
        EXPECT_EQ(Str(Record(c.party).bstrZSR), c.storedZsr) << Name(c.party);
        EXPECT_EQ(Str(Record(c.party).bstrNIF), c.storedNif) << Name(c.party);
    }
}

// Same refusal as in the table above, but on a request whose provider was never set. Here "left as
// it was" therefore means empty fields, including the valid GLN, NIF and address that came with
// the refused call.
TEST_F(PartiesTest, ProviderWithoutZsrIsRefusedAndLeftAsItWas) {
    ComPtr<IAddress> address = CompletePerson();
    Answer a = Set(Party::Provider, kGln, L"", L"12-34", address.get());
    EXPECT_EQ(a.hr, 615);
    // Nothing of the refused call is stored: the provider is as before it (none).
    EXPECT_EQ(R().provider.address.eAddressType, enAddressUndefined);
    EXPECT_EQ(Str(R().provider.address.bstrFamilyname), L"");
    EXPECT_EQ(Str(R().provider.bstrEAN), L"");
    EXPECT_EQ(Str(R().provider.bstrNIF), L"");
    EXPECT_EQ(Str(R().provider.bstrSpecialty), L"");

    // An incomplete address is the one error; 102 does not replace it.
    ComPtr<IAddress> noCity = Make({AddressShape::Person, L"Muster", L"Anna", L"8000", nullptr});
    // Both the city and the ZSR number are missing in this call. The expected 622 shows that the
    // address error takes precedence over the ZSR error.
    a = Set(Party::Provider, kGln, L"", L"", noCity.get());
    EXPECT_EQ(a.hr, 622);
    EXPECT_EQ(a.abort, L"Leistungserbringer (bstrCity): Die Adressangaben sind nicht vollständig!");
}

// An SSN never makes these calls fail. Separators are removed when the number is accepted, so "438
// 1234 5678 90" becomes "4381234567890", while a refused text such as "123" is stored unchanged.
// Only a null or empty SSN leaves a trace comment in the log; the refused "123" does not.
TEST_F(PartiesTest, SocialSecurityNumberIsKeptAsDigitsOrAsGivenAndAMissingOneIsTraced) {
    const struct {
        Party party;
        const wchar_t* ssn;
        const wchar_t* stored;
        const char* trace;  // the comment that must (or must not) be in the log
        bool traced;
    } cases[] = {
        {Party::Patient, L"756.1234.5678.97", L"7561234567897", "ssn of patient is incorrect: [756.1234.5678.97]",
         false},
        {Party::Patient, L"123", L"123", "ssn of patient is incorrect: [123]", false},  // refused: kept
        {Party::Patient, nullptr, L"", "3224 4.50.034 ssn of patient is incorrect: []", true},
        {Party::Insured, L"", L"", "3225 4.50.034 ssn of insured is incorrect: []", true},
        {Party::Insured, L"438 1234 5678 90", L"4381234567890", "ssn of insured is incorrect: [438", false},
    };
    for (const auto& c : cases) {
        ComPtr<IAddress> address = CompletePerson();
        Answer a = Set(c.party, nullptr, nullptr, nullptr, address.get(), c.ssn);
        EXPECT_EQ(a.hr, S_OK);
        const PatientRecord& person = c.party == Party::Patient ? R().patient : R().insured;
        EXPECT_EQ(Str(person.bstrSSN), c.stored);
        EXPECT_EQ(person.eSexType, c.party == Party::Patient ? enFemale : enMale);
        EXPECT_EQ(person.dBirthdate, c.party == Party::Patient ? 22496.0 : 22497.0);
    }
    // Read once after all calls, since they write to the same log. The trace texts differ from row
    // to row by party or by the bracketed number, so a hit can't come from another row.
    const std::string log = rechnova::test::ReadFileText(SessionLogFile());
    for (const auto& c : cases)
        EXPECT_EQ(log.find(c.trace) != std::string::npos, c.traced) << c.trace;
}

// ------------------------------------------------------------------ addresses

TEST_F(PartiesTest, AddressCompletenessDependsOnThePartyAndTheTiersMode) {
    const struct {
        Party party;
        AddressShape address;
        bool tiersPayant;
        HRESULT hr;
        AddressType storedType;
        const wchar_t* abort;
    } cases[] = {
        // A person needs no given name; street, PO box and codes may be empty.
        {Party::Biller, {AddressShape::Person, L"Muster", nullptr, L"8000", L"Bern"}, false, S_OK, enAddressPerson,
         L""},
        {Party::Biller, {AddressShape::Company, L"Praxis AG", L"Empfang", L"8000", L"Bern"}, false, S_OK,
         enAddressCompany, L""},
        {Party::Biller, {AddressShape::Company, L"Praxis AG", L"", nullptr, L"Bern"}, false, 622, enAddressCompany,
         L"Rechnungssteller (bstrZip): Die Adressangaben sind nicht vollständig!"},
        // A refused call leaves the party as it was (none here).
        {Party::Guarantor, {AddressShape::Company, L"Praxis AG", L"", nullptr, L"Bern"}, false, 622,
         enAddressUndefined, L"Garant (bstrZip): Die Adressangaben sind nicht vollständig!"},
        {Party::Patient, {AddressShape::Person, nullptr, L"Anna", L"8000", L"Bern"}, false, 622, enAddressUndefined,
         L"Patient (bstrFamilyname): Die Adressangaben sind nicht vollständig!"},
        {Party::Insured, {AddressShape::Person, L"Muster", L"Anna", L"8000", nullptr}, false, 622, enAddressUndefined,
         L"Versicherter (bstrCity): Die Adressangaben sind nicht vollständig!"},
        {Party::Debitor, {AddressShape::Fresh, nullptr, nullptr, nullptr, nullptr}, false, 622, enAddressUndefined,
         L"Debitor (SetPerson/SetCompany): Die Adressangaben sind nicht vollständig!"},
        // An address of undefined type: an error for required parties (the biller stays the
        // company the call before gave), an empty party for the optional ones.
        {Party::Biller, {AddressShape::PostalOnly, nullptr, nullptr, L"8000", L"Bern"}, false, 622,
         enAddressCompany, L"Rechnungssteller (SetPerson/SetCompany): Die Adressangaben sind nicht vollständig!"},
        {Party::Referrer, {AddressShape::PostalOnly, nullptr, nullptr, L"8000", L"Bern"}, false, S_OK,
         enAddressUndefined, L""},
        {Party::Employer, {AddressShape::PostalOnly, nullptr, nullptr, L"8000", L"Bern"}, false, S_OK,
         enAddressUndefined, L""},
        {Party::Insurance, {AddressShape::PostalOnly, nullptr, nullptr, L"8000", L"Bern"}, false, S_OK,
         enAddressUndefined, L""},
        {Party::Insurance, {AddressShape::PostalOnly, nullptr, nullptr, L"8000", L"Bern"}, true, 622,
         enAddressUndefined, L"Versicherung (SetPerson/SetCompany): Die Adressangaben sind nicht vollständig!"},
    };
    for (const auto& c : cases) {
        // Set again for each row because the request keeps the mode. The insurance's two rows
        // differ only in this value: without tiers payant an address of undefined type is accepted
        // as an empty one, with it the call ends with 622.
        R().tiers.eTiersMode = c.tiersPayant ? enTiersPayant : kUnset<TiersModeType>;
        ComPtr<IAddress> address = Make(c.address);
        Answer a = Set(c.party, kGln, L"A123456", nullptr, address.get());
        EXPECT_EQ(a.hr, c.hr) << Name(c.party);
        EXPECT_EQ(a.abort, c.abort) << Name(c.party);
        const AddressRecord& stored = AddressOf(c.party);
        EXPECT_EQ(stored.eAddressType, c.storedType) << Name(c.party);
        // Also covers the calls that succeed: the PostalOnly rows hand in 8000 and Bern, and for
        // referrer, employer and insurance both are dropped while the setter returns S_OK.
        if (c.storedType == enAddressUndefined) {
            // Nothing of an address without type is kept.
            EXPECT_EQ(Str(stored.bstrZip), L"") << Name(c.party);
            EXPECT_EQ(Str(stored.bstrCity), L"") << Name(c.party);
        }
    }
    // The identifiers of the calls that succeeded stay.
    EXPECT_EQ(Str(R().biller.bstrEAN), kGln);
    EXPECT_EQ(Str(R().referrer.bstrEAN), kGln);
    EXPECT_EQ(Str(R().employer.bstrRegNumber), L"REG-1");
}

// Both halves of the message change with the language: the party label and the sentence. A fresh
// address is the shortest way to provoke the error. The German texts in the other tests come from
// the language the fixture starts with.
TEST_F(PartiesTest, LabelFollowsTheModuleLanguage) {
    R().m_pCommon->language = 2;
    ComPtr<IAddress> address = Make({AddressShape::Fresh, nullptr, nullptr, nullptr, nullptr});
    EXPECT_EQ(Set(Party::Biller, kGln, nullptr, nullptr, address.get()).abort,
              L"Auteur facture (SetPerson/SetCompany): Les données d'adresse sont incomplètes!");
    R().m_pCommon->language = 3;
    EXPECT_EQ(Set(Party::Guarantor, nullptr, nullptr, nullptr, address.get()).abort,
              L"Garante (SetPerson/SetCompany): I dati dell'indirizzo sono incompleti!");
}

// An address record has one shared pair of name lines and separate fields for person and company.
// Either kind fills the shared pair plus its own fields, so code that reads bstrFamilyname gets a
// name without asking for the type.
TEST_F(PartiesTest, PersonAndCompanyFillBothNameLines) {
    ComPtr<IAddress> person = Make({AddressShape::Person, L"Muster", nullptr, L"8000", L"Bern"});
    ASSERT_EQ(Set(Party::Debitor, kGln, nullptr, nullptr, person.get()).hr, S_OK);
    // A reference into the request, not a copy. The second SetDebitor overwrites the same record,
    // so the person checks have to stand before that call.
    const AddressRecord& p = R().debitor.address;
    EXPECT_EQ(Str(p.bstrFamilyname), L"Muster");
    EXPECT_EQ(Str(p.bstrPersonFamilyname), L"Muster");
    EXPECT_EQ(Str(p.bstrGivenname), L" ");  // no given name: one blank
    EXPECT_EQ(Str(p.bstrPersonGivenname), L" ");
    EXPECT_EQ(Str(p.bstrSalutation), L"Herr");

    ComPtr<IAddress> company = Make({AddressShape::Company, L"Praxis AG", L"Empfang", L"8000", L"Bern"});
    ASSERT_EQ(Set(Party::Debitor, kGln, nullptr, nullptr, company.get()).hr, S_OK);
    const AddressRecord& c = R().debitor.address;
    EXPECT_EQ(Str(c.bstrFamilyname), L"Praxis AG");
    EXPECT_EQ(Str(c.bstrCompanyName), L"Praxis AG");
    EXPECT_EQ(Str(c.bstrGivenname), L"Empfang");
    EXPECT_EQ(Str(c.bstrDepartment), L"Empfang");
    EXPECT_EQ(Str(c.bstrPersonFamilyname), L"");  // the second copy replaced the first
    EXPECT_EQ(Str(c.bstrSalutation), L"");
}

// A call with an address replaces only the fields the setter takes, so a UID written elsewhere
// survives it. A call with a null address succeeds and empties the whole record, that UID
// included.
TEST_F(PartiesTest, NullAddressClearsTheWholePartyAndASecondCallKeepsUntakenTexts) {
    ComPtr<IAddress> address = CompletePerson();
    ASSERT_EQ(Set(Party::Biller, kGln, L"A123456", L"1", address.get()).hr, S_OK);
    R().biller.bstrUID = L"CHE-123.456.789";  // Finalize's field
    ASSERT_EQ(Set(Party::Biller, kGln, L"B123456", nullptr, address.get()).hr, S_OK);
    EXPECT_EQ(Str(R().biller.bstrUID), L"CHE-123.456.789");
    EXPECT_EQ(Str(R().biller.bstrZSR), L"B123456");

    // Valid identifiers are passed along with the null address to show that they are discarded
    // rather than stored.
    Answer a = Set(Party::Biller, kGln, L"A123456", L"1", nullptr);
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_EQ(a.status, VARIANT_TRUE);
    for (const CBstr* text : {&R().biller.bstrEAN, &R().biller.bstrZSR, &R().biller.bstrNIF, &R().biller.bstrUID,
                              &R().biller.bstrSpecialty, &R().biller.address.bstrFamilyname})
        EXPECT_EQ(Str(*text), L"");
    EXPECT_EQ(R().biller.address.eAddressType, enAddressUndefined);

    ASSERT_EQ(Set(Party::Patient, nullptr, nullptr, nullptr, address.get()).hr, S_OK);
    // Makes sure the patient is really filled; otherwise the checks for cleared values below would
    // pass without proving anything.
    ASSERT_EQ(R().patient.eSexType, enFemale);
    // Set() still passes a sex, a birth date and its default SSN here. The null address outweighs
    // them, and the fields return to 0.0, kUnset and an empty text.
    a = Set(Party::Patient, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(a.hr, S_OK);
    EXPECT_EQ(R().patient.dBirthdate, 0.0);
    EXPECT_EQ(R().patient.eSexType, kUnset<SexType>);
    EXPECT_EQ(Str(R().patient.bstrSSN), L"");
    EXPECT_EQ(R().patient.address.eAddressType, enAddressUndefined);

    // Null addresses pass also where the address is required or the tiers mode asks for one.
    R().tiers.eTiersMode = enTiersPayant;
    // The same mode turns an address without type into error 622 for the insurance, so null and
    // "present but undefined" are different inputs. The empty GLN shows that the passed one was
    // not stored.
    EXPECT_EQ(Set(Party::Insurance, kGln, nullptr, nullptr, nullptr).hr, S_OK);
    EXPECT_EQ(Str(R().insurance.bstrEAN), L"");
}

// The second phone is blank in all four parts. It still takes its place in the record, so three
// phones are stored, but the log shows just two AddPhone lines.
TEST_F(PartiesTest, EveryPhoneIsCopiedAndOnlyFilledOnesAreLogged) {
    ComPtr<IAddress> address = CompletePerson();
    VARIANT_BOOL ok;
    address->AddPhone(Arg(L"111"), Arg(L"044"), Arg(L"+41"), Arg(nullptr), &ok);
    address->AddPhone(Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(nullptr), &ok);
    address->AddPhone(Arg(L"333"), Arg(nullptr), Arg(nullptr), Arg(L"12"), &ok);
    ASSERT_EQ(Set(Party::Guarantor, nullptr, nullptr, nullptr, address.get()).hr, S_OK);

    const auto& phones = R().guarantor.address.phones;
    // An assertion that ends the test, because the lines below index up to phones[2].
    ASSERT_EQ(phones.size(), 3u);
    EXPECT_EQ(Str(phones[0].bstrLocalCode), L"044");
    EXPECT_EQ(Str(phones[1].bstrNumber), L"");
    EXPECT_EQ(Str(phones[2].bstrExt), L"12");

    std::vector<std::string> logged;
    // argv1 is the number and argv4 the extension. The first phone has no extension, which gives
    // "111/"; the third gives "333/12".
    for (LogEntry& e : EntriesOf("IAddress_Guarantor", "SetGuarantor"))
        if (e["methode"] == "AddPhone") logged.push_back(e["argv1"] + "/" + e["argv4"]);
    EXPECT_EQ(logged, (std::vector<std::string>{"111/", "333/12"}));

    // The copy read the object's phones to their end.
    Bstr n, l, i, x;
    // The read position belongs to the address object and the setter moves it. A copy that stopped
    // early or rewound the object would make this call return a phone instead of S_FALSE.
    EXPECT_EQ(address->GetNextPhone(n.put(), l.put(), i.put(), x.put(), &ok), S_FALSE);
}

// ------------------------------------------------------------------ session log

TEST_F(PartiesTest, SessionLogShowsTheAddressContentBeforeTheSetter) {
    // Filled by hand instead of through Make(), which leaves title, PO box, state and contacts
    // out. Here each kind of address line has something to show.
    ComPtr<IAddress> address = NewAddress();
    VARIANT_BOOL ok;
    address->SetPerson(Arg(L"Muster"), Arg(L"Anna"), Arg(L"Frau"), Arg(L"Dr. med."), Arg(L"c/o Praxis"), &ok);
    address->SetPostal(Arg(L"Hauptstrasse 1"), Arg(L"Postfach"), Arg(L"8000"), Arg(L"Zürich"), Arg(L"ZH"),
                       Arg(L"CH"), &ok);
    address->AddPhone(Arg(L"444 55 66"), Arg(L"044"), Arg(L"+41"), Arg(nullptr), &ok);
    address->SetFax(Arg(L"444 55 67"), Arg(nullptr), Arg(nullptr), Arg(nullptr), &ok);
    address->SetOnline(Arg(L"anna@muster.ch"), Arg(L"www.muster.ch"), &ok);
    ASSERT_EQ(Set(Party::Biller, kGln, L"a 123.456", nullptr, address.get()).hr, S_OK);

    const std::string pointer = Hex(address.get());
    std::vector<LogEntry> entries = EntriesOf("IAddress_Biller", "SetBiller");
    std::vector<std::string> lines;
    for (LogEntry& e : entries) {
        std::string line = e["status"] + "|" + e["interface"] + "|" + e["methode"];
        // The arguments are numbered from 1 without gaps, so the first missing key ends the line.
        // An argument that was null is still present as an empty text and shows up as "||".
        for (int i = 1; e.count("argv" + std::to_string(i)); ++i) line += "|" + e["argv" + std::to_string(i)];
        lines.push_back(line);
        // Every line carries the request's identity.
        EXPECT_EQ(e["addrID"], Hex(req_)) << line;
        EXPECT_EQ(e["taskID"], std::to_string(R().taskID)) << line;
    }
    // The setter's own line comes last and shows the arguments as received: the ZSR number is "a
    // 123.456", not the stored "A123456". The log holds ü as the single byte FC, hence the escape.
    // The address lines end with the address object's pointer, while addrID, checked above, is the
    // request's.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "0|IAddress_Biller|Initialize|" + pointer,
                         "0|IAddress_Biller|SetPerson|Muster|Anna|Frau|Dr. med.|c/o Praxis|" + pointer,
                         "0|IAddress_Biller|SetPostal|Hauptstrasse 1|Postfach|8000|Z\xFCrich|ZH|CH|" + pointer,
                         "0|IAddress_Biller|AddPhone|444 55 66|044|+41||" + pointer,
                         "0|IAddress_Biller|SetFax|444 55 67||||" + pointer,
                         "0|IAddress_Biller|SetOnline|anna@muster.ch|www.muster.ch|" + pointer,
                         "0|IGeneralInvoiceRequest|SetBiller|7601000000010|a 123.456||Chirurgie|" + pointer,
                     }));
}

// The address lines are written even when the setter then fails. They carry status 0, the missing
// zip included, and only the SetDebitor line carries 622. Without phone, fax or online data there
// are no lines for them.
TEST_F(PartiesTest, SessionLogOfACompanyWithoutContactsAndOfAFailedSetter) {
    ComPtr<IAddress> address = Make({AddressShape::Company, L"Praxis AG", L"Empfang", nullptr, L"Bern"});
    EXPECT_EQ(Set(Party::Debitor, nullptr, nullptr, nullptr, address.get()).hr, 622);

    const std::string pointer = Hex(address.get());
    std::vector<std::string> lines;
    for (LogEntry& e : EntriesOf("IAddress_Debitor", "SetDebitor"))
        lines.push_back(e["status"] + "|" + e["methode"] + "|" + e["argv1"]);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "0|Initialize|" + pointer,
                         "0|SetCompany|Praxis AG",
                         "0|SetPostal|Hauptstrasse 1",
                         "622|SetDebitor|",
                     }));
}

// An address object whose GetPostal fails, as a client's own object may.
class FailingPostalAddress : public CAddress {
public:
    // Leaves the text outputs untouched and reports failure both ways, by status and by result.
    // The other methods are inherited and work, so the setter can read the person before it fails
    // here.
    HRESULT GetPostal(BSTR*, BSTR*, BSTR*, BSTR*, BSTR*, BSTR*, VARIANT_BOOL* pbStatus) override {
        if (pbStatus) *pbStatus = VARIANT_FALSE;
        return E_UNEXPECTED;
    }
};

// The address object's own error code must reach the caller unchanged, not turned into the 622 of
// an incomplete address.
TEST_F(PartiesTest, AFailedCallOnTheAddressObjectEndsTheSetterWithItsResult) {
    CComObject<FailingPostalAddress>* created = nullptr;
    ASSERT_EQ(S_OK, CComObject<FailingPostalAddress>::CreateInstance(&created));
    const auto object = rechnova::ComPtr<CComObject<FailingPostalAddress>>::Retain(created);
    VARIANT_BOOL ok;
    // Gives the address a type and a name, so there is something already read that the failed call
    // must not leave in the biller.
    object->SetPerson(Arg(L"Muster"), Arg(L"Anna"), Arg(nullptr), Arg(nullptr), Arg(nullptr), &ok);

    Answer a = Set(Party::Biller, kGln, L"a 123.456", nullptr, object);
    EXPECT_EQ(a.hr, E_UNEXPECTED);
    // This check matters here because Set() starts with E_UNEXPECTED too. Only the change of the
    // status from 7 to VARIANT_FALSE shows that the setter itself reported the failure.
    EXPECT_EQ(a.status, VARIANT_FALSE);
    // Nothing of what was read so far stays, and no identifier is stored: the biller is as before.
    EXPECT_EQ(R().biller.address.eAddressType, enAddressUndefined);
    EXPECT_EQ(Str(R().biller.address.bstrFamilyname), L"");
    EXPECT_EQ(Str(R().biller.bstrEAN), L"");
    EXPECT_EQ(Str(R().biller.bstrZSR), L"");
}

}  // namespace

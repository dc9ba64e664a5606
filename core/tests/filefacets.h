// The text arguments of the setters whose value the written file carries in a place the published
// 4.50 request schema restricts (a length, a pattern, a list), each with that place: a value the
// file could not carry as the writer writes it is refused by its setter (131 for a length, 137
// for a form), which leaves the object as it was; a value the writer cuts or derives (a name cut
// to its line, a GLN that is none written as the stand-in) is taken and the file stays valid.
// Each road (in process, out of process) runs the same rows.
#pragma once

#include "coretest.h"
#include "keptrefusals.h"

#include <rechnova/test/invoices.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace rechnova::test {

// What the setter does with a value past the place's facets.
enum class PastFacet { Refused, Written };

struct FileFacetRow {
    const char* named;   // setter and argument(s), as a refusal names them
    const char* owner;   // the complex type of the 4.50 schema that declares the place
    const char* member;  // the element or attribute the value becomes
    PastFacet past;
    HRESULT status;      // of a refused call: 131 + 513 (length), 137 + 513 (form), or its own check's
    std::wstring beyond;  // a value past the facets
    std::wstring at;      // a value the file carries (at the facet where there is one)
    // The text the file would carry for `beyond` where the setter composes it (a phone entry);
    // empty: `beyond` itself.
    std::wstring carried;
    // One of the two: a call on a company's address object (the biller's), or on the request.
    std::function<HRESULT(IAddress&, const std::wstring&, VARIANT_BOOL*)> onAddress = nullptr;
    std::function<HRESULT(IGeneralInvoiceRequest&, const std::wstring&, VARIANT_BOOL*)> onRequest = nullptr;
    Slip slip = Slip::EsrRed;  // the basic invoice's slip
    // What the refusal's text holds where its insert is not the argument's name (the party's
    // label, the value); null: the argument's name, as "named: ".
    const char* says = nullptr;
    // What the setter needs on the basic invoice before its calls (a drug line for its extra data).
    std::function<void(IGeneralInvoiceRequest&)> setup = nullptr;
};

inline std::wstring Repeat(wchar_t c, size_t n) { return std::wstring(n, c); }

// An ambulatory line, its text arguments in the IDL's order (tariff type, code, reference code,
// text) given as `v` at `at`, or the physician's GLN given as `v` at `gln` (0 the provider's, 1
// the responsible's, 2 both), with the service input of a physician, a patient and a treatment;
// not validated, so that only the file judges its texts.
inline std::function<HRESULT(IGeneralInvoiceRequest&, const std::wstring&, VARIANT_BOOL*)> AmbulatoryLine(int at,
                                                                                                        int gln) {
    return [at, gln](IGeneralInvoiceRequest& r, const std::wstring& v, VARIANT_BOOL* ok) {
        std::wstring args[4] = {L"001", L"00.0010", L"", L"Konsultation"};
        std::wstring glns[2] = {kGln, kGln};
        if (at >= 0) args[at] = v;
        if (gln == 0 || gln == 2) glns[0] = v;
        if (gln == 1 || gln == 2) glns[1] = v;
        ComPtr<IServiceExInput> input;
        HRESULT hr = r.get_CreateServiceExInput(Arg(L"001"), input.put());
        if (hr != S_OK) return hr;
        VARIANT_BOOL set = VARIANT_FALSE;
        input->SetPhysician(enMedicalRoleSelfEmployed, enBillingRoleBoth, Arg(glns[0]), Arg(glns[1]), &set);
        input->SetPatient(22496.0, enFemale, &set);
        input->SetTreatment(enZH, enKVG, enAmbulatory, enSettlementElectronic, Arg(kGln), &set);
        LONG id = 0;
        return r.AddServiceEx(input.get(), Arg(args[0]), Arg(args[1]), Arg(args[2]), 1.0, 1, kTreatmentBegin, 0,
                              enSideNone, Arg(args[3]), 10.0, 1.0, 1.0, 0.0, 5.0, 1.0, 1.0, 0.0, 0.0, 0.0,
                              enObligationYes, Arg(nullptr), 0, Arg(nullptr), enYes, 0, &id, ok);
    };
}

inline const std::vector<FileFacetRow>& FileFacetRows() {
    using A = IAddress;
    using R = IGeneralInvoiceRequest;
    const HRESULT kLength = 131 + 513, kForm = 137 + 513;
    const std::wstring long40 = L"Sonnenberg" + Repeat(L'e', 30);  // past a line of 35
    auto person = [](int at) {
        return [at](A& a, const std::wstring& v, VARIANT_BOOL* ok) {
            std::wstring args[5] = {L"Muster", L"Hans", L"Herr", L"Dr. med.", L""};
            args[at] = v;
            return a.SetPerson(Arg(args[0]), Arg(args[1]), Arg(args[2]), Arg(args[3]), Arg(args[4]), ok);
        };
    };
    auto company = [](int at) {
        return [at](A& a, const std::wstring& v, VARIANT_BOOL* ok) {
            std::wstring args[3] = {L"Praxis am Ring", L"", L""};
            args[at] = v;
            return a.SetCompany(Arg(args[0]), Arg(args[1]), Arg(args[2]), ok);
        };
    };
    auto postal = [](int at) {
        return [at](A& a, const std::wstring& v, VARIANT_BOOL* ok) {
            std::wstring args[6] = {L"Ringweg 3", L"", L"4133", L"Muttenz", L"", L"CH"};
            args[at] = v;
            return a.SetPostal(Arg(args[0]), Arg(args[1]), Arg(args[2]), Arg(args[3]), Arg(args[4]), Arg(args[5]), ok);
        };
    };
    // A phone entry or the fax: the number, or the number behind international and local code.
    auto phone = [](bool fax, bool codes) {
        return [fax, codes](A& a, const std::wstring& v, VARIANT_BOOL* ok) {
            const Arg local(codes ? L"030" : L""), international(codes ? L"49" : L"");
            return fax ? a.SetFax(Arg(v), local, international, Arg(L"12"), ok)
                       : a.AddPhone(Arg(v), local, international, Arg(L"12"), ok);
        };
    };
    auto online = [](bool url) {
        return [url](A& a, const std::wstring& v, VARIANT_BOOL* ok) {
            return url ? a.SetOnline(Arg(L"praxis@ring.ch"), Arg(v), ok) : a.SetOnline(Arg(v), Arg(L"https://ring.ch"), ok);
        };
    };
    // A service line, its text arguments in the IDL's order (tariff type, code, reference code,
    // text) given as `v` at `at`.
    auto service = [](int at) {
        return [at](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
            std::wstring args[4] = {L"999", L"A1", L"", L"Leistung"};
            args[at] = v;
            LONG id = 0;
            return r.AddService(Arg(args[0]), Arg(args[1]), Arg(args[2]), 1.0, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                Arg(kGln), Arg(args[3]), 10.0, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(nullptr),
                                Arg(nullptr), enNo, 0, &id, ok);
        };
    };
    auto serviceExBy = AmbulatoryLine;
    auto serviceEx = [](int at) { return AmbulatoryLine(at, -1); };
    auto caseDetail = [](int at) {
        return [at](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
            std::wstring args[3] = {L"590", L"C1", L"AC-9"};
            args[at] = v;
            return r.AddCaseDetail(Arg(args[0]), Arg(args[1]), kTreatmentBegin, kTreatmentBegin + 1, Arg(args[2]), ok);
        };
    };
    static const std::vector<FileFacetRow> rows = [&] {
    std::vector<FileFacetRow> all = {
        // The address object: what the writer cuts to its line is taken.
        {"SetPerson(bstrFamilyname)", "personType", "familyname", PastFacet::Written, 0, long40, L"Muster", L"", person(0)},
        {"SetPerson(bstrGivenname)", "personType", "givenname", PastFacet::Written, 0, long40, L"Hans", L"", person(1)},
        {"SetPerson(bstrSalutation)", "personType", "salutation", PastFacet::Written, 0, long40, L"Herr", L"", person(2)},
        {"SetPerson(bstrTitle)", "personType", "title", PastFacet::Written, 0, long40, L"Dr.", L"", person(3)},
        {"SetPerson(bstrSubaddressing)", "personType", "subaddressing", PastFacet::Written, 0, long40, L"Haus B", L"",
         person(4)},
        {"SetCompany(bstrCompanyName)", "companyType", "companyname", PastFacet::Written, 0, long40, L"Praxis", L"",
         company(0)},
        {"SetCompany(bstrDepartment)", "companyType", "department", PastFacet::Written, 0, long40, L"Chirurgie", L"",
         company(1)},
        {"SetCompany(bstrSubaddressing)", "companyType", "subaddressing", PastFacet::Written, 0, long40, L"Haus B", L"",
         company(2)},
        {"SetPostal(bstrStreet)", "postalAddressType", "street", PastFacet::Written, 0, long40, L"Ringweg 3", L"",
         postal(0)},
        {"SetPostal(bstrPoBox)", "postalAddressType", "pobox", PastFacet::Written, 0, long40, L"Postfach 7", L"",
         postal(1)},
        {"SetPostal(bstrZip)", "postalAddressType", "zip", PastFacet::Refused, kLength, L"4133456789", L"413345678",
         L"", postal(2)},
        {"SetPostal(bstrCity)", "postalAddressType", "city", PastFacet::Written, 0, long40, L"Muttenz", L"", postal(3)},
        {"SetPostal(bstrStateCode)", "zipType", "statecode", PastFacet::Written, 0, L"BL-Landschaft", L"BL", L"",
         postal(4)},
        {"SetPostal(bstrCountryCode)", "zipType", "countrycode", PastFacet::Written, 0, L"DEUTSCH", L"DE", L"",
         postal(5)},
        // A phone entry and the fax are one text, written whole.
        {"AddPhone(bstrNumber)", "telecomAddressType", "phone", PastFacet::Refused, kLength, Repeat(L'1', 26),
         Repeat(L'1', 25), L"", phone(false, false)},
        {"AddPhone(bstrInternationalCode, bstrLocalCode, bstrNumber)", "telecomAddressType", "phone", PastFacet::Refused,
         kLength, Repeat(L'2', 19), Repeat(L'2', 18), L"+49 30 " + Repeat(L'2', 19), phone(false, true)},
        {"SetFax(bstrNumber)", "telecomAddressType", "fax", PastFacet::Refused, kLength, Repeat(L'3', 26),
         Repeat(L'3', 25), L"", phone(true, false)},
        {"SetFax(bstrInternationalCode, bstrLocalCode, bstrNumber)", "telecomAddressType", "fax", PastFacet::Refused,
         kLength, Repeat(L'4', 19), Repeat(L'4', 18), L"+49 30 " + Repeat(L'4', 19), phone(true, true)},
        // The e-mail is written cut to its line: an address whose cut keeps no at sign with a
        // character after it is refused; one whose cut keeps it is taken.
        {"SetOnline(bstrEMail)", "onlineAddressType", "email", PastFacet::Refused, kForm,
         Repeat(L'a', 68) + L"@ring.ch", Repeat(L'a', 67) + L"@ring.ch", Repeat(L'a', 68) + L"@", online(false)},
        {"SetOnline(bstrEMail)", "onlineAddressType", "email", PastFacet::Written, 0, Repeat(L'b', 60) + L"@praxis-am-ring.ch",
         L"praxis@ring.ch", L"", online(false)},
        {"SetOnline(bstrUrl)", "onlineAddressType", "url", PastFacet::Written, 0, L"https://ring.ch/" + Repeat(L'u', 100),
         L"https://ring.ch", L"", online(true)},
        // The request's setters.
        {"SetInvoice(bstrRequestInvoiceID)", "invoiceType", "request_id", PastFacet::Refused, kLength, Repeat(L'7', 36),
         Repeat(L'7', 35), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) { return r.SetInvoice(Arg(v), kTreatmentBegin + 5, 1700000000, ok); }},
        {"SetCredit(bstrRequestCreditID)", "creditType", "request_id", PastFacet::Refused, kLength, Repeat(L'7', 36),
         Repeat(L'7', 35), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) { return r.SetCredit(Arg(v), kTreatmentBegin, 1700000000, ok); }},
        {"SetReminder(bstrRequestReminderID)", "reminderType", "request_id", PastFacet::Refused, kLength,
         Repeat(L'8', 36), Repeat(L'8', 35), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetReminder(Arg(v), kTreatmentBegin + 40, 1700000100, 1, Arg(L"Mahnung"), 5.0, ok);
         }},
        {"SetProcessing(bstrTCToken)", "processingType", "tc_token", PastFacet::Refused, kLength, Repeat(L't', 101),
         Repeat(L't', 100), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) { return r.SetProcessing(enNo, enNo, Arg(v), ok); }},
        // The VAT number is written in its derived form (CHE and nine digits, or none).
        {"SetTiers(bstrVatNumber)", "vatType", "vat_number", PastFacet::Written, 0, L"CHE-123.456.789 MWST",
         L"CHE123456789", L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) { return r.SetTiers(enTiersGarant, Arg(v), 0.0, ok); }},
        {"SetTiers(bstrVatNumber)", "vatType", "vat_number", PastFacet::Written, 0, Repeat(L'5', 16), L"123456", L"",
         nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) { return r.SetTiers(enTiersGarant, Arg(v), 0.0, ok); }},
        // A GLN that is none is written as the stand-in; a ZSR number that is none is left out.
        {"SetBiller(bstrEAN)", "billerAddressType", "ean_party", PastFacet::Written, 0, L"760100000001", kGln, L"",
         nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetBiller(Arg(v), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                Person(r, L"Muster", L"Hans").get(), ok);
         }},
        {"SetBiller(bstrZSR)", "billerAddressType", "zsr", PastFacet::Written, 0, L"A12345", L"A123456", L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetBiller(Arg(kGln), Arg(v), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                Person(r, L"Muster", L"Hans").get(), ok);
         }},
        {"SetBiller(bstrSpecialty)", "billerAddressType", "specialty", PastFacet::Refused, kLength, Repeat(L's', 351),
         Repeat(L's', 350), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(v), Person(r, L"Muster", L"Hans").get(), ok);
         }},
        {"SetDebitor(bstrEAN)", "debitorAddressType", "ean_party", PastFacet::Written, 0, L"76010000000161", kGln, L"",
         nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetDebitor(Arg(v), Person(r, L"Meier", L"Anna").get(), ok);
         }},
        {"SetProvider(bstrEAN)", "providerAddressType", "ean_party", PastFacet::Written, 0, L"760100000001", kGln, L"",
         nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetProvider(Arg(v), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                  Person(r, L"Muster", L"Hans").get(), ok);
         }},
        {"SetInsurance(bstrEAN)", "insuranceAddressType", "ean_party", PastFacet::Written, 0, L"760100000001", kGln,
         L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetInsurance(Arg(v), Company(r, L"Krankenkasse AG").get(), ok);
         }},
        // The referrer's GLN and ZSR number that are none are left out.
        {"SetReferrer(bstrEAN)", "referrerAddressType", "ean_party", PastFacet::Written, 0, L"760100000001", kGln, L"",
         nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetReferrer(Arg(v), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                  Person(r, L"Weber", L"Eva").get(), ok);
         }},
        {"SetReferrer(bstrZSR)", "referrerAddressType", "zsr", PastFacet::Written, 0, L"A12345", L"A123456", L"",
         nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetReferrer(Arg(kGln), Arg(v), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                  Person(r, L"Weber", L"Eva").get(), ok);
         }},
        // The employer's GLN is written as given.
        {"SetEmployer(bstrEAN)", "employerAddressType", "ean_party", PastFacet::Refused, kForm, L"760100000001", kGln,
         L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEmployer(Arg(v), Arg(L"REG-1"), Company(r, L"Arbeitgeber AG").get(), ok);
         }},
        {"SetEmployer(bstrRegNumber)", "employerAddressType", "reg_number", PastFacet::Written, 0, long40, L"REG-1", L"",
         nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEmployer(Arg(kGln), Arg(v), Company(r, L"Arbeitgeber AG").get(), ok);
         }},
        {"SetTreatment(bstrAPID)", "treatmentType", "apid", PastFacet::Written, 0, long40, L"APID-1", L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetTreatment(Arg(v), Arg(nullptr), kTreatmentBegin, kTreatmentBegin + 2, enZH, enAmbulatory,
                                   enDisease, 0.0, ok);
         }},
        {"SetLaw(bstrCaseID)", "kvgLawType", "case_id", PastFacet::Refused, kLength, Repeat(L'6', 36), Repeat(L'6', 35),
         L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) { return r.SetLaw(enKVG, kTreatmentBegin, Arg(v), Arg(L"80756001"), ok); }},
        {"SetLaw(bstrInsuredID)", "kvgLawType", "insured_id", PastFacet::Refused, kLength, Repeat(L'6', 36),
         Repeat(L'6', 35), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) { return r.SetLaw(enKVG, kTreatmentBegin, Arg(L"123456"), Arg(v), ok); }},
        {"SetCard(bstrCardID)", "patientAddressType", "card_id", PastFacet::Refused, kLength, Repeat(L'9', 36),
         Repeat(L'9', 35), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetCard(Arg(v), kTreatmentBegin + 400, kTreatmentBegin, Arg(nullptr), Arg(nullptr), ok);
         }},
        {"SetCard(bstrValidationID)", "patientAddressType", "validation_id", PastFacet::Refused, kLength,
         Repeat(L'9', 36), Repeat(L'9', 35), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetCard(Arg(L"80756001230045678901"), kTreatmentBegin + 400, kTreatmentBegin, Arg(v), Arg(nullptr), ok);
         }},
        {"SetCard(bstrValidationServer)", "patientAddressType", "validation_server", PastFacet::Refused, kLength,
         Repeat(L'v', 36), Repeat(L'v', 35), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetCard(Arg(L"80756001230045678901"), kTreatmentBegin + 400, kTreatmentBegin, Arg(L"V-1"), Arg(v), ok);
         }},
        {"SetProvider(bstrSpecialty)", "providerAddressType", "specialty", PastFacet::Refused, kLength,
         Repeat(L's', 351), Repeat(L's', 350), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(v), Person(r, L"Muster", L"Hans").get(), ok);
         }},
        {"SetReferrer(bstrSpecialty)", "referrerAddressType", "specialty", PastFacet::Refused, kLength,
         Repeat(L's', 351), Repeat(L's', 350), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetReferrer(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(v), Person(r, L"Weber", L"Eva").get(), ok);
         }},
        // List entries: a refused one adds nothing.
        {"AddDiagnosis(bstrCode)", "diagnosisType", "code", PastFacet::Refused, kLength, Repeat(L'J', 13),
         Repeat(L'J', 12), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.AddDiagnosis(enDiagnosisByContract, Arg(v), Arg(L"Grippe"), ok);
         }},
        {"AddDiagnosis(bstrText)", "treatmentType", "diagnosis", PastFacet::Refused, kLength, Repeat(L'g', 351),
         Repeat(L'g', 350), L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.AddDiagnosis(enDiagnosisByContract, Arg(L"J10"), Arg(v), ok);
         }},
        // The tariff type is written as the classification stores it (upper case, its first three
        // characters): one whose stored form is no three digits or capitals is refused.
        {"AddService(bstrTariffType)", "serviceType", "tariff_type", PastFacet::Refused, kForm, L"59", L"590", L"",
         nullptr, service(0)},
        {"AddService(bstrTariffType)", "serviceType", "tariff_type", PastFacet::Written, 0, L"abcd", L"999", L"",
         nullptr, service(0)},
        // The service input's physician GLNs: one that is none is written as the other one, or both
        // as the stand-in, as AddService writes its own.
        {"IServiceExInput::SetPhysician(bstrEanNumberProvider)", "serviceExType", "provider_id", PastFacet::Written, 0,
         L"123", kGln, L"", nullptr, serviceExBy(-1, 0)},
        {"IServiceExInput::SetPhysician(bstrEanNumberResponsible)", "serviceExType", "responsible_id",
         PastFacet::Written, 0, L"123", kGln, L"", nullptr, serviceExBy(-1, 1)},
        {"IServiceExInput::SetPhysician(bstrEanNumberProvider, bstrEanNumberResponsible)", "serviceExType",
         "provider_id", PastFacet::Written, 0, L"123", kGln, L"", nullptr, serviceExBy(-1, 2)},
        {"AddServiceEx(bstrTariffType)", "serviceExType", "tariff_type", PastFacet::Refused, kForm, L"1", L"001", L"",
         nullptr, serviceEx(0)},
        // Blank-made: nothing the file could carry; longer: taken as its first three.
        {"AddService(bstrTariffType)", "serviceType", "tariff_type", PastFacet::Refused, kForm, L"\u00A0 \t", L"590",
         L"", nullptr, service(0)},
        // A blank-made one is no tariff of the ambulatory road, which is judged first (420).
        {"AddServiceEx(bstrTariffType)", "serviceExType", "tariff_type", PastFacet::Refused, 420 + 513,
         L"\u00A0\u00A0 ", L"001", L"", nullptr, serviceEx(0), Slip::EsrRed, "kann nicht als ServiceEx"},
        {"AddServiceEx(bstrTariffType)", "serviceExType", "tariff_type", PastFacet::Written, 0, L"0011", L"001", L"",
         nullptr, serviceEx(0)},
        // A drug line's IOCM category: one of the file's list, or none.
        {"SetXtraDrug(bstrIOCM)", "xtraDrugType", "iocm_category", PastFacet::Refused, 132 + 513, L"F", L"A", L"",
         nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetXtraDrug(0, enYes, Arg(v), enDeliveryFirst, 0, enNo, ok);
         },
         Slip::EsrRed, nullptr,
         [](R& r) {
             LONG id = -1;
             VARIANT_BOOL ok = VARIANT_FALSE;
             ASSERT_EQ(r.AddService(Arg(L"401"), Arg(L"1234567"), Arg(nullptr), 1.0, 1, kTreatmentBegin, 0.0,
                                    Arg(kGln), Arg(kGln), Arg(L"Medikament"), 10.0, 1.0, 1.0, 0.0, 0.0,
                                    enObligationYes, Arg(nullptr), Arg(nullptr), enYes, 0, &id, &ok),
                       S_OK)
                 << RequestAbortText(r);
             ASSERT_EQ(id, 0);
         }},
        // A document's MIME type: one of the types a file takes (the 4.50 writer refuses the
        // spelling image/jpg, which 4.40 carries, naming the document).
        {"AddDocument(bstrMimeType)", "documentType", "mimeType", PastFacet::Refused, 412 + 513, L"text/plain",
         L"application/pdf", L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.AddDocument(enYes, Arg(L"https://example.org/befund.pdf"), Arg(L"Befund"), Arg(v), ok);
         },
         Slip::EsrRed, "Der MIME-Type [text/plain]"},
        // The provider's ZSR number is required: one its check refuses (named by the party) is no
        // ZSR number the file carries.
        {"SetProvider(bstrZSR)", "providerAddressType", "zsr", PastFacet::Refused, 102 + 513, L"A12345", L"A123456",
         L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetProvider(Arg(kGln), Arg(v), Arg(nullptr), Arg(L"Allgemeine Medizin"),
                                  Person(r, L"Muster", L"Hans").get(), ok);
         },
         Slip::EsrRed, "Leistungserbringer: Die ZSR-Nummer 'A12345'"},
        // The case detail's texts are cut to their lengths; a tariff type whose three characters
        // are not digits or capitals is refused.
        {"AddCaseDetail(bstrTariffType)", "caseDetailType", "tariff_type", PastFacet::Refused, kForm, L"59a", L"590",
         L"", nullptr, caseDetail(0)},
        {"AddCaseDetail(bstrTariffType)", "caseDetailType", "tariff_type", PastFacet::Written, 0, L"5900", L"590", L"",
         nullptr, caseDetail(0)},
        {"AddCaseDetail(bstrCode)", "caseDetailType", "code", PastFacet::Written, 0, Repeat(L'C', 31), L"C1", L"",
         nullptr, caseDetail(1)},
        {"AddCaseDetail(bstrACID)", "caseDetailType", "acid", PastFacet::Written, 0, long40, L"AC-9", L"", nullptr,
         caseDetail(2)},
        // The payment slips: what the file writes as stored (a slip setter's refusal stays refused
        // as the slip's own: GetXML answers 826 naming it).
        {"SetEsr(bstrBankAccount)", "esr9Type", "participant_number", PastFacet::Refused, kForm, L"010001628",
         L"01-162-8", L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(v), nullptr, nullptr, 30, ok);
         },
         Slip::Esr},
        {"SetEsrRed(bstrPostAccount)", "esrRedType", "post_account", PastFacet::Refused, kForm, L"01-1234567-8",
         L"01-123456-7", L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEsrRed(Arg(v), Arg(nullptr), Arg(nullptr), Arg(L"Bemerkung"), nullptr, nullptr, 30, ok);
         }},
        {"SetEsrRed(bstrReferenceNumber)", "esrRedType", "reference_number", PastFacet::Refused, kForm, L"12-34",
         L"1234567890", L"0000012-34", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEsrRed(Arg(L"01-12345-6"), Arg(L"CH5800791123000889012"), Arg(v), Arg(L"Bemerkung"),
                                Company(r, L"Bank AG").get(), nullptr, 30, ok);
         }},
        // An IBAN of a red slip to a bank is written when no account follows it: one with a letter
        // (which the file's form refuses) needs the account.
        {"SetEsrRed(bstrIBAN)", "esrRedType", "iban", PastFacet::Refused, 123 + 513, L"CH710079A123000889012",
         L"CH5800791123000889012", L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEsrRed(Arg(L"01-12345-6"), Arg(v), Arg(L"1234567890"), Arg(L"Bemerkung"),
                                Company(r, L"Bank AG").get(), nullptr, 30, ok);
         },
         Slip::EsrRed, "Die IBAN-Nummer [CH710079A123000889012]"},
        // A QR reference is 27 digits whose check digit holds.
        {"SetEsrQR(bstrReferenceNumber)", "esrQRType", "reference_number", PastFacet::Refused, 104 + 513, L"12345",
         kReference27, L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(v), Arg(L"Rechnung 17"), nullptr, nullptr, 30, ok);
         },
         Slip::EsrQR, "Die ESR Referenznummer '12345'"},
        // A letter in the clearing number, the check digits holding.
        {"SetEsrQR(bstrIBAN)", "esrQRType", "iban", PastFacet::Refused, kForm, L"CH9831A99123000889012", kQrIban, L"",
         nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEsrQR(enEsrQR, Arg(v), Arg(kReference27), Arg(L"Rechnung 17"), nullptr, nullptr, 30, ok);
         },
         Slip::EsrQR},
        {"SetEsrRedQR(bstrIBAN)", "esrQRType", "iban", PastFacet::Refused, kForm, L"CH710079A123000889012",
         L"CH5800791123000889012", L"", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEsrRedQR(Arg(v), Arg(nullptr), Arg(L"Rechnung 17"), nullptr, nullptr, 30, ok);
         },
         Slip::EsrQR},
        {"SetEsrRedQR(bstrCustomerNote)", "esrQRType", "reference_number", PastFacet::Refused, kForm,
         L"RF18 5390 0754 7034#Rechnung", L"RF18539007547034#Rechnung", L"RF18 5390 0754 7034", nullptr,
         [](R& r, const std::wstring& v, VARIANT_BOOL* ok) {
             return r.SetEsrRedQR(Arg(L"CH5800791123000889012"), Arg(nullptr), Arg(v), nullptr, nullptr, 30, ok);
         },
         Slip::EsrQR},
    };
    // A line's code, reference code and text, which both service roads take alike: the file carries
    // them whole.
    static std::deque<std::string> names;  // the rows' `named`, which stay where they are
    using Line = std::function<std::function<HRESULT(R&, const std::wstring&, VARIANT_BOOL*)>(int)>;
    const std::pair<std::string, Line> lines[] = {{"AddService", service}, {"AddServiceEx", serviceEx}};
    const std::tuple<const char*, const char*, int, wchar_t, size_t> texts[] = {
        {"(bstrCode)", "code", 1, L'A', 30}, {"(bstrReferenceCode)", "ref_code", 2, L'R', 30}, {"(bstrText)", "name", 3, L'l', 350}};
    for (const auto& [method, line] : lines)
        for (const auto& [argument, member, at, letter, length] : texts) {
            FileFacetRow row{nullptr, "serviceExType", member, PastFacet::Refused, kLength, Repeat(letter, length + 1),
                             Repeat(letter, length), L"", nullptr, line(at)};
            row.named = names.emplace_back(method + argument).c_str();
            all.push_back(row);
        }
    return all;
    }();
    return rows;
}

// A text argument of the request's setters the table has no schema row for, and why: the writer
// cuts it to its place ("cut by the writer"), writes a form it derives from it ("derived"), or
// does not write it ("not written").
struct UnplacedArgument {
    const char* argument;
    const char* reason;
};

inline const std::vector<UnplacedArgument>& UnplacedArguments() {
    static const char* const kCut = "cut by the writer";
    static const char* const kDerived = "derived";
    static const char* const kNotWritten = "not written";
    static const std::vector<UnplacedArgument> reasons = {
        {"SetRequest(bstrRoleTitle)", kCut},
        {"SetRequest(bstrRemark)", kCut},
        {"SetPackage(bstrSoftwarePackage)", kCut},
        {"SetPackage(bstrSoftwareCopyright)", kCut},
        {"SetReminder(bstrReminderText)", kCut},
        {"SetTreatment(bstrACID)", kCut},
        {"SetXtraHospital(bstrSectionMajor)", kCut},
        {"AddInstruction(bstrToken)", kCut},
        {"AddInstruction(bstrValue)", kCut},
        {"AddGrouperRecord(bstrName)", kCut},
        {"AddBfSRecord(bstrName)", kCut},
        {"AddService(bstrRemark)", kCut},
        {"AddService(bstrSectionCode)", kCut},
        {"AddServiceEx(bstrRemark)", kCut},
        {"AddServiceEx(bstrSectionCode)", kCut},
        {"AddDocument(bstrTitle)", kCut},
        // A red slip's remarks are written as payment reasons, lines cut to their length.
        {"SetEsrRed(bstrRemarks)", kCut},
        {"SetEsrRedQR(bstrRemarks)", kCut},
        // The file's name of a document is the name it is staged under.
        {"AddDocument(bstrSource)", kDerived},
        // The participant number is written in its printed form from its nine digits.
        {"SetEsr(bstrParticipantNumber)", kDerived},
        // The social security numbers are written in the form their check gives, or not at all.
        {"SetPatient(bstrSSN)", kDerived},
        {"SetInsured(bstrSSN)", kDerived},
        {"SetTransport(bstrFromPFXFile)", kNotWritten},
        {"SetTransport(bstrFromPFXPassword)", kNotWritten},
        {"SetTransport(bstrToBinDERFile)", kNotWritten},
        // A GLN that is none is written as the stand-in (the intermediate's and the sender's too).
        {"SetTransport(bstrFromEAN)", kDerived},
        {"SetTransport(bstrViaEAN)", kDerived},
        {"SetTransport(bstrToEAN)", kDerived},
        // A service's GLN that is none is written as the other one, or both as the stand-in.
        {"AddService(bstrProviderEAN)", kDerived},
        {"AddService(bstrResponsibleEAN)", kDerived},
        // The provider's NIF number is written as its digits where its check takes it, else left
        // out; the biller's and the referrer's are not written.
        {"SetProvider(bstrNIF)", kDerived},
        {"SetBiller(bstrNIF)", kNotWritten},
        {"SetReferrer(bstrNIF)", kNotWritten},
        // The ESR reference is written in its printed form (groups of five) from the digits its
        // check takes (16 or 27, a check digit appended to 15 or 26).
        {"SetEsr(bstrReferenceNumber)", kDerived},
        // The customer note is cut to the file's 70 characters between words.
        {"SetEsrQR(bstrCustomerNote)", kCut},
        // The manager's archive folder and logo are the session's and the page's, not the file's.
        {"IRechnova::SetLogSettings(bstrArchiveDir)", kNotWritten},
        {"IRechnova::SetLogo(bstrBMPLogoFile)", kNotWritten},
        // The service input's section GLN, tokens, dignities and sections go to the ambulatory
        // checker only.
        {"IServiceExInput::SetTreatment(bstrEanNumberSection)", kNotWritten},
        {"IServiceExInput::AddToken(bstrToken)", kNotWritten},
        {"IServiceExInput::AddToken(bstrValue)", kNotWritten},
        {"IServiceExInput::AddDignity(bstrEanNumber)", kNotWritten},
        {"IServiceExInput::AddDignity(bstrQLCode)", kNotWritten},
        {"IServiceExInput::AddSection(bstrEanNumber)", kNotWritten},
        {"IServiceExInput::AddSection(bstrCode)", kNotWritten},
    };
    return reasons;
}

// The text arguments of an interface's Set... and Add... members in the IDL's text, each as
// "Member(bstrName)" behind `qualifier`.
inline std::set<std::string> InterfaceTextArguments(const std::string& idl, const std::string& interfaceName,
                                                    const std::string& qualifier = "") {
    std::set<std::string> arguments;
    const size_t from = idl.find("interface " + interfaceName + " : IDispatch");
    EXPECT_NE(from, std::string::npos) << interfaceName;
    if (from == std::string::npos) return arguments;
    const std::string body = idl.substr(from, idl.find("};", from) - from);
    const std::regex setter(R"(HRESULT\s+((Set|Add)\w+)\s*\(([^)]*)\))"), text(R"(\[in\]\s+BSTR\s+(\w+))");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), setter); it != std::sregex_iterator(); ++it) {
        const std::string args = (*it)[3].str();
        for (auto a = std::sregex_iterator(args.begin(), args.end(), text); a != std::sregex_iterator(); ++a)
            arguments.insert(qualifier + (*it)[1].str() + "(" + (*a)[1].str() + ")");
    }
    return arguments;
}

// The text arguments of the setters of every interface of the IDL, and in `interfaces` the
// interfaces that have any. The address object's and the request's are named bare, as their
// refusals name them; any other's behind its interface ("IServiceExInput::SetPhysician(...)").
inline std::set<std::string> IdlTextArguments(const std::string& idl, std::set<std::string>& interfaces) {
    std::set<std::string> arguments;
    const std::regex declared(R"(interface\s+(\w+)\s*:\s*IDispatch)");
    for (auto it = std::sregex_iterator(idl.begin(), idl.end(), declared); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1].str();
        const bool bare = name == "IAddress" || name == "IGeneralInvoiceRequest";
        std::set<std::string> own = InterfaceTextArguments(idl, name, bare ? "" : name + "::");
        if (!own.empty()) interfaces.insert(name);
        arguments.merge(own);
    }
    return arguments;
}

// The invoice written now (GetXML 4.50) is valid against the published schema: empty, or what
// went wrong.
inline std::string WrittenFileFault(IRechnova* manager) {
    const GetXmlAnswer a = GetXmlOf(manager, 0);
    if (a.hr != S_OK) return "GetXML: " + U(a.abort);
    const SchemaVerdict verdict = SchemaPeer(U(a.file), 450);
    return verdict.valid ? std::string() : verdict.output;
}

// The row on the basic invoice with a red slip. Past the facets a refused call answers its
// status naming its argument and leaves the object as it was: an address object hands out the
// same texts; a request's setter stays refused (GetXML and Print answer it) and, given the value
// that fits, writes the invoice as before. Every value taken (the one that fits, and one past the
// facets that the writer cuts or derives) gives a file that xmllint finds valid.
inline void ExpectFileFacetJudged(IRechnova* manager, IGeneralInvoiceRequest& request, const FileFacetRow& row,
                                  const std::string& outFolder) {
    ASSERT_EQ(BuildInvoice(request, Basic(row.slip)), "");
    VARIANT_BOOL ok = VARIANT_FALSE;
    const bool refused = row.past == PastFacet::Refused;
    if (row.onAddress) {
        ComPtr<IAddress> a = Company(request, L"Praxis am Ring");
        ASSERT_TRUE(a);
        // The biller writes what its address holds.
        auto written = [&]() {
            VARIANT_BOOL set = VARIANT_FALSE;
            EXPECT_EQ(request.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), a.get(),
                                        &set),
                      S_OK)
                << RequestAbortText(request);
            EXPECT_EQ(WrittenFileFault(manager), "");
        };
        const std::vector<std::wstring> before = AddressTexts(*a);
        ok = VARIANT_TRUE;
        const HRESULT hr = row.onAddress(*a, row.beyond, &ok);
        if (refused) {
            EXPECT_EQ(hr, row.status);
            EXPECT_EQ(ok, VARIANT_FALSE);
            Bstr abort;
            VARIANT_BOOL got = VARIANT_FALSE;
            EXPECT_EQ(a->GetAbortInfo(abort.put(), &got), S_OK);
            EXPECT_NE(U(abort.str()).find(std::string(row.named) + ": "), std::string::npos) << U(abort.str());
            EXPECT_TRUE(AddressTexts(*a) == before) << "the address object changed";
        } else {
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(ok, VARIANT_TRUE);
            written();
        }
        ASSERT_EQ(row.onAddress(*a, row.at, &ok), S_OK);
        EXPECT_EQ(ok, VARIANT_TRUE);
        written();
        return;
    }
    if (row.setup) row.setup(request);
    const std::string named = row.named;
    // A service input's setter reaches the file through AddServiceEx, a list entry.
    const auto found = SetterKinds().find(named.substr(0, named.find('(')));
    const SetterKind kind = found == SetterKinds().end() ? SetterKind::ListEntry : found->second;
    // A list entry (or a line's extra data, once per line) adds to what the file holds: the value
    // past the facets comes first, on the invoice as built, the one that fits after it.
    const bool entry = kind == SetterKind::ListEntry;
    auto fits = [&]() {
        ASSERT_EQ(row.onRequest(request, row.at, &ok), S_OK) << RequestAbortText(request);
        EXPECT_EQ(ok, VARIANT_TRUE);
        EXPECT_EQ(WrittenFileFault(manager), "");
    };
    if (!entry) fits();
    const std::string before = WrittenInvoice(manager);
    ASSERT_FALSE(before.empty()) << U(GetXmlOf(manager, 0).abort);
    ok = VARIANT_TRUE;
    const HRESULT hr = row.onRequest(request, row.beyond, &ok);
    if (!refused) {
        ASSERT_EQ(hr, S_OK) << RequestAbortText(request);
        EXPECT_EQ(ok, VARIANT_TRUE);
        EXPECT_EQ(WrittenFileFault(manager), "");
        return;
    }
    EXPECT_EQ(hr, row.status);
    EXPECT_EQ(ok, VARIANT_FALSE);
    const std::string text = RequestAbortText(request);
    const std::string says = row.says ? std::string(row.says) : named + ": ";
    EXPECT_NE(text.find(says), std::string::npos) << text;
    // A refused list entry adds nothing: the file is written as before, and the value that fits
    // is taken after it.
    if (entry) {
        EXPECT_EQ(WrittenInvoice(manager), before);
        fits();
        return;
    }
    // Kept: a slip's refusal as the slip's (826), any other as the setter's own.
    const bool slip = kind == SetterKind::Slip;
    const GetXmlAnswer kept = GetXmlOf(manager, 0);
    EXPECT_EQ(kept.hr, slip ? 313 + 513 : row.status);
    EXPECT_NE(U(kept.abort).find(row.says ? row.says : row.named), std::string::npos) << U(kept.abort);
    const HRESULT printed = PrintSummary(manager, outFolder + "/facet.pdf");
    EXPECT_NE(printed, S_OK);
    if (!slip) {
        EXPECT_EQ(printed, row.status);
    }
    EXPECT_FALSE(std::filesystem::exists(outFolder + "/facet.pdf"));
    ASSERT_EQ(row.onRequest(request, row.at, &ok), S_OK) << RequestAbortText(request);
    EXPECT_EQ(WrittenInvoice(manager), before);
}

// A party's address given while a call of its address object stands refused: the creditor of a
// QR-bill (SetEsrQR) or the debitor (SetDebitor), whose SetPostal refused its street ("Haus № 7",
// 130, the character quoted with four characters either side) or whose SetCompany refused its name.
struct RefusedCallRow {
    bool creditor;
    bool company;       // SetCompany refused, else SetPostal
    const char* named;  // the party and the refused call, as the refusal names them
};

inline const std::vector<RefusedCallRow>& RefusedCallRows() {
    static const std::vector<RefusedCallRow> rows = {
        {true, false, "Kreditor (SetPostal(bstrStreet))"},
        {false, false, "Debitor (SetPostal(bstrStreet))"},
        {true, true, "Kreditor (SetCompany(bstrCompanyName))"},
        {false, true, "Debitor (SetCompany(bstrCompanyName))"},
    };
    return rows;
}

// The part missing because the address object refused the call that gives it is named by that
// call and its argument, by the setter that takes the address and by GetXML and Print; the call
// made right names the part no more and the same object is taken.
inline void ExpectRefusedCallNamed(IRechnova* manager, IGeneralInvoiceRequest& request, const RefusedCallRow& row,
                                   const std::string& outFolder) {
    ASSERT_EQ(BuildInvoice(request, Basic(Slip::EsrQR)), "");
    ComPtr<IAddress> a;
    ASSERT_EQ(request.get_CreateAddress(a.put()), S_OK);
    VARIANT_BOOL ok = VARIANT_TRUE;
    auto abortOf = [](auto* object) {
        Bstr text;
        VARIANT_BOOL got = VARIANT_FALSE;
        EXPECT_EQ(object->GetAbortInfo(text.put(), &got), S_OK);
        return U(text.str());
    };
    if (row.company) {
        EXPECT_EQ(a->SetCompany(Arg(L"Praxis \u2116 7"), Arg(nullptr), Arg(nullptr), &ok), 130 + 513);
        EXPECT_EQ(ok, VARIANT_FALSE);
        ASSERT_EQ(a->SetPostal(Arg(L"Ringweg 3"), Arg(nullptr), Arg(L"4133"), Arg(L"Muttenz"), Arg(nullptr), Arg(L"CH"),
                               &ok),
                  S_OK);
    } else {
        ASSERT_EQ(a->SetCompany(Arg(L"Praxis am Ring"), Arg(nullptr), Arg(nullptr), &ok), S_OK);
        EXPECT_EQ(a->SetPostal(Arg(L"Haus \u2116 7"), Arg(nullptr), Arg(L"4133"), Arg(L"Muttenz"), Arg(nullptr),
                               Arg(L"CH"), &ok),
                  130 + 513);
        EXPECT_EQ(ok, VARIANT_FALSE);
        // The character quoted after its code point, with the text around it.
        const std::string abort = abortOf(a.get());
        EXPECT_NE(abort.find("SetPostal(bstrStreet): Das Zeichen U+2116 \u00AB\u2116\u00BB (\u00AB\u2026aus \u2116 7\u00BB)"),
                  std::string::npos)
            << abort;
    }
    auto give = [&]() {
        return row.creditor ? request.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 17"), nullptr,
                                               a.get(), 30, &ok)
                            : request.SetDebitor(Arg(kGln), a.get(), &ok);
    };
    EXPECT_EQ(give(), 109 + 513);
    EXPECT_EQ(ok, VARIANT_FALSE);
    const std::string cause = std::string(row.named) + ": Die Adressangaben sind nicht vollst\u00E4ndig!";
    EXPECT_NE(RequestAbortText(request).find(cause), std::string::npos) << RequestAbortText(request);
    const std::string pdf = outFolder + "/refusedcall-" + (row.creditor ? "creditor" : "debitor") +
                            (row.company ? "-company" : "-postal") + ".pdf";
    EXPECT_NE(PrintSummary(manager, pdf), S_OK);
    EXPECT_NE(abortOf(manager).find(cause), std::string::npos) << abortOf(manager);
    const GetXmlAnswer written = GetXmlOf(manager, 0);
    EXPECT_EQ(written.status, VARIANT_FALSE);
    EXPECT_NE(U(written.abort).find(cause), std::string::npos) << U(written.abort);
    // Made right, the same object is taken.
    if (row.company)
        ASSERT_EQ(a->SetCompany(Arg(L"Praxis Nr. 7"), Arg(nullptr), Arg(nullptr), &ok), S_OK);
    else
        ASSERT_EQ(a->SetPostal(Arg(L"Haus Nr. 7"), Arg(nullptr), Arg(L"4133"), Arg(L"Muttenz"), Arg(nullptr),
                               Arg(L"CH"), &ok),
                  S_OK);
    EXPECT_EQ(give(), S_OK) << RequestAbortText(request);
    EXPECT_EQ(PrintSummary(manager, pdf), S_OK) << abortOf(manager);
}

}  // namespace rechnova::test

// Complete invoices built through the request's interface methods, shared by
// the tests that write them (xml450_test) and that write, read and write them
// again (roundtrip_test).
//
//   for (const InvoiceCase& c : CompleteInvoices()) {
//       BuildInvoice(*request, c);   // every block, three services
//       ... GetXML ...
//   }
//
// Basic() is the physician's invoice under tiers garant and KVG that tests
// start from when they change one value.
#pragma once

#include "coretest.h"

#include <rechnova/Rechnova450.h>
#include <rechnova/sysutil.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rechnova::test {

// Builds complete sample invoices by calling the request's setters in one fixed sequence, with an
// InvoiceCase choosing what varies. A test takes a case from the table or from Basic and hands it
// to BuildInvoice, which starts with Initialize, sets the blocks, creates the addresses it needs
// and ends with three service lines. The constants are shared between blocks, so the biller's
// number also appears as sender and on each service line. Setter failures are reported through
// gtest assertions, not return values.
inline constexpr const wchar_t* kGln = L"7601000000016";
inline constexpr const wchar_t* kGlnInsurance = L"7601003000115";
inline constexpr const wchar_t* kQrIban = L"CH4431999123000889012";
inline constexpr const wchar_t* kReference27 = L"210000000003139471430009017";
// A DATE counts days, so other dates are offsets from this one: the invoice is 5 days later, the
// reminder 40.
inline constexpr DATE kTreatmentBegin = 45300.0;  // 2024-01-09

// A BSTR argument; null for a null text.
struct Arg {
    // Holds the string while the temporary Arg exists, that is, until the end of the full call
    // expression.
    Bstr b;
    explicit Arg(const wchar_t* text) {
        // A null pointer leaves b unset, so the callee gets a null BSTR; L"" would give an
        // allocated, empty one.
        if (text) *b.put() = SysAllocString(text);
    }
    // Takes the length from the string, so embedded null characters are kept instead of ending the
    // text.
    explicit Arg(const std::wstring& text) { *b.put() = SysAllocStringLen(text.data(), UINT(text.size())); }
    operator BSTR() const { return b.get(); }
};

// Selects the slip setter in BuildInvoice; a value added here needs its own case there, or no slip
// is set.
enum class Slip { Esr, EsrRed, EsrQR };

// One complete invoice.
struct InvoiceCase {
    // The cases are initialised by position, so keep the field order. The two adjacent flags could
    // be swapped without a compile error.
    const char* name;
    RoleType role;
    PlaceType place;
    TiersModeType tiers;
    Slip slip;
    LawType law;
    bool storno = false;
    bool reminder = false;
    LanguageType language = enGerman;
    // Element texts the written 4.50 file must hold besides being valid.
    std::vector<std::string> marks;
};

// A physician's invoice under tiers garant and KVG with the given slip and language.
inline InvoiceCase Basic(Slip slip = Slip::Esr, LanguageType language = enGerman) {
    // The empty last member means no marks to look for in the written file.
    return InvoiceCase{"basic", enRolePhysician, enPlacePractice, enTiersGarant, slip, enKVG, false, false, language, {}};
}

// The table: each tiers mode, each slip, storno and reminder, every law.
inline const std::vector<InvoiceCase>& CompleteInvoices() {
    // Built on the first call and then shared by reference. Marks such as "<invoice:esrRed " end
    // in a space so that a longer element name with the same beginning does not match.
    static const std::vector<InvoiceCase> cases = {
        {"physician, tiers garant, ESR slip, KVG", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enKVG,
         false, false, enGerman,
         {"<invoice:tiers_garant", "<invoice:esr9 ", "<invoice:kvg", "type=\"invoice\"", "storno=\"0\""}},
        {"hospital, tiers payant, QR-bill, UVG", enRoleHospital, enPlaceHospital, enTiersPayant, Slip::EsrQR, enUVG,
         false, false, enFrench,
         {"<invoice:tiers_payant", "<invoice:esrQR ", "<invoice:uvg", "place=\"hospital\"", "language=\"fr\""}},
        {"storno, MVG", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enMVG, true, false, enGerman,
         {"storno=\"1\"", "<invoice:mvg"}},
        {"reminder, IVG", enRolePhysician, enPlacePractice, enTiersGarant, Slip::Esr, enIVG, false, true, enItalian,
         {"type=\"reminder\"", "<invoice:reminder ", "reminder_level=\"2\"", "<invoice:ivg"}},
        {"VVG with red slip", enRolePhysician, enPlacePractice, enTiersGarant, Slip::EsrRed, enVVG, false, false,
         enGerman, {"<invoice:esrRed ", "<invoice:vvg"}},
        {"ORG, tiers payant, QR-bill", enRolePhysician, enPlacePractice, enTiersPayant, Slip::EsrQR, enORG, false,
         false, enGerman, {"<invoice:org", "<invoice:esrQR "}},
    };
    return cases;
}

// ------------------------------------------------------------------ the builder

inline ComPtr<IAddress> NewAddress(IGeneralInvoiceRequest& api) {
    // EXPECT is used because a gtest ASSERT can only return from a void function.
    ComPtr<IAddress> a;
    EXPECT_EQ(S_OK, api.get_CreateAddress(a.put()));
    return a;
}

inline ComPtr<IAddress> Person(IGeneralInvoiceRequest& api, const wchar_t* family, const wchar_t* given) {
    ComPtr<IAddress> a = NewAddress(api);
    VARIANT_BOOL ok;
    EXPECT_EQ(S_OK, a->SetPerson(Arg(family), Arg(given), Arg(L"Frau"), Arg(nullptr), Arg(nullptr), &ok));
    EXPECT_EQ(S_OK, a->SetPostal(Arg(L"Bahnhofstrasse 1"), Arg(nullptr), Arg(L"8001"), Arg(L"Zürich"), Arg(nullptr),
                                 Arg(L"CH"), &ok));
    // The local number comes first, followed by 044 and 41.
    EXPECT_EQ(S_OK, a->AddPhone(Arg(L"123 45 67"), Arg(L"044"), Arg(L"41"), Arg(nullptr), &ok));
    return a;
}

inline ComPtr<IAddress> Company(IGeneralInvoiceRequest& api, const wchar_t* name) {
    ComPtr<IAddress> a = NewAddress(api);
    VARIANT_BOOL ok;
    EXPECT_EQ(S_OK, a->SetCompany(Arg(name), Arg(nullptr), Arg(nullptr), &ok));
    EXPECT_EQ(S_OK,
              a->SetPostal(Arg(L"Postfach"), Arg(nullptr), Arg(L"3000"), Arg(L"Bern"), Arg(nullptr), Arg(L"CH"), &ok));
    return a;
}

// The request's abort text, for failure messages.
inline std::string RequestAbortText(IGeneralInvoiceRequest& api) {
    // The results of GetAbortInfo are ignored, since this only supplies text for a failure
    // message.
    Bstr text;
    VARIANT_BOOL status = VARIANT_FALSE;
    api.GetAbortInfo(text.put(), &status);
    return rechnova::sys::ToUtf8(text.str());
}

// A service line through AddService; the amount is computed by Finalize.
inline void AddService(IGeneralInvoiceRequest& api, const wchar_t* tariff, const wchar_t* code, double quantity,
                       double unit, double vatRate) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    LONG id = -1;
    // A failed ASSERT leaves only this helper; BuildInvoice carries on with its next line. The
    // abort text is fetched only on failure.
    ASSERT_EQ(S_OK, api.AddService(Arg(tariff), Arg(code), Arg(nullptr), quantity, 1, kTreatmentBegin, 0.0, Arg(kGln),
                                   Arg(kGln), Arg(L"Leistung"), unit, 1.0, 1.0, 0.0, vatRate, enObligationYes,
                                   Arg(nullptr), Arg(nullptr), enNo, 0, &id, &ok))
        << RequestAbortText(api);
    EXPECT_EQ(ok, VARIANT_TRUE);
}

// Every block of a complete invoice; `omit` names blocks to leave out
// ("transport", "invoice", "law").
inline void BuildInvoice(IGeneralInvoiceRequest& api, const InvoiceCase& c, const std::string& omit = std::string()) {
    // Receives each setter's flag but is not checked here; the HRESULT alone decides.
    VARIANT_BOOL ok;
    ASSERT_EQ(S_OK, api.Initialize(c.language, &ok));
    ASSERT_EQ(S_OK, api.SetRequest(c.role, c.place, Arg(L"Facharzt"), c.storno ? enYes : enNo, enNo,
                                   Arg(L"Bemerkung"), &ok));
    ASSERT_EQ(S_OK, api.SetProcessing(enNo, enNo, Arg(nullptr), &ok));
    // The match is exact and covers one block per call; any other text leaves nothing out.
    if (omit != "transport") {
        ASSERT_EQ(S_OK, api.SetTransport(Arg(kGln), Arg(nullptr), Arg(nullptr), Arg(nullptr), Arg(kGlnInsurance),
                                         Arg(nullptr), &ok));
    }
    ASSERT_EQ(S_OK, api.SetPackage(Arg(L"Praxisprogramm"), 210, 1, Arg(L"Muster AG"), &ok));
    if (omit != "invoice") {
        ASSERT_EQ(S_OK, api.SetInvoice(Arg(L"RN-2024-0001"), kTreatmentBegin + 5, 0, &ok));
    }
    if (c.reminder) {
        // Level 2 must agree with the mark reminder_level="2" in the reminder case.
        ASSERT_EQ(S_OK, api.SetReminder(Arg(L"MA-2024-0001"), kTreatmentBegin + 40, 0, 2, Arg(L"Zweite Mahnung"), 10.0,
                                        &ok));
    }
    ASSERT_EQ(S_OK, api.SetTiers(c.tiers, Arg(nullptr), 0.0, &ok));

    // One address object serves both biller and provider.
    ComPtr<IAddress> doctor = Person(api, L"Muster", L"Hans");
    ASSERT_EQ(S_OK,
              api.SetBiller(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), doctor.get(), &ok));
    ASSERT_EQ(S_OK,
              api.SetProvider(Arg(kGln), Arg(L"A123456"), Arg(nullptr), Arg(L"Allgemeine Medizin"), doctor.get(), &ok));
    ComPtr<IAddress> patient = Person(api, L"Beispiel", L"Anna");
    ASSERT_EQ(S_OK, api.SetPatient(enFemale, 22496.0, Arg(L"756.1234.5678.97"), patient.get(), &ok));
    // The insurer's address is set only under tiers payant, though its number is the transport
    // recipient in either mode.
    if (c.tiers == enTiersPayant) {
        ComPtr<IAddress> insurance = Company(api, L"Krankenkasse AG");
        ASSERT_EQ(S_OK, api.SetInsurance(Arg(kGlnInsurance), insurance.get(), &ok));
    }

    switch (c.slip) {
        case Slip::Esr:
            // The slip and QR cases share the same 27-digit reference; the red slip takes none.
            ASSERT_EQ(S_OK, api.SetEsr(en9to16or27, Arg(L"010001628"), Arg(kReference27), Arg(L"01-162-8"), nullptr,
                                       nullptr, 30, &ok));
            break;
        case Slip::EsrRed:
            ASSERT_EQ(S_OK, api.SetEsrRed(Arg(L"010123456"), Arg(nullptr), Arg(L"123"), Arg(L"Bemerkung"), nullptr,
                                          nullptr, 30, &ok));
            break;
        case Slip::EsrQR:
            ASSERT_EQ(S_OK, api.SetEsrQR(enEsrQR, Arg(kQrIban), Arg(kReference27), Arg(L"Rechnung 1"), nullptr,
                                         nullptr, 30, &ok));
            break;
    }

    if (omit != "law") {
        ASSERT_EQ(S_OK, api.SetLaw(c.law, kTreatmentBegin, Arg(L"123456"), Arg(L"80756001"), &ok));
    }
    // The period runs from the first day to two days later, so the service lines, dated on the
    // first day, fall inside it.
    ASSERT_EQ(S_OK, api.SetTreatment(Arg(nullptr), Arg(nullptr), kTreatmentBegin, kTreatmentBegin + 2, enZH,
                                     enAmbulatory, enDisease, 0.0, &ok));
    ASSERT_EQ(S_OK, api.AddDiagnosis(enDiagnosisFreeText, Arg(nullptr), Arg(L"Grippe"), &ok));

    // Quantity times unit gives 51.00, 80.00 and 5.075, so the last line has a fraction below one
    // hundredth. Each line has a different VAT rate.
    AddService(api, L"999", L"A1", 2.0, 25.5, 0.0);
    AddService(api, L"999", L"B2", 1.0, 80.0, 8.1);
    AddService(api, L"999", L"C3", 0.5, 10.15, 2.6);
}

}  // namespace rechnova::test

// The table of complete invoices that tests and benchmarks build through the
// request's interface methods.
//
//   for (const InvoiceCase& c : CompleteInvoices()) {
//       ASSERT_EQ(BuildInvoice(*request, c), "");   // every block, three services
//       ... GetXML ...
//   }
//
// Basic() is the physician's invoice under tiers garant and KVG that tests
// start from when they change one value; LargeInvoice(n) is the same invoice
// with n generated service lines, as the benchmarks write and read it.
#pragma once

#include <rechnova/Rechnova450.h>
#include <rechnova/test/comptr.h>

#include <string>
#include <vector>

namespace rechnova::test {

inline constexpr const wchar_t* kGln = L"7601000000016";
inline constexpr const wchar_t* kGlnInsurance = L"7601003000115";
inline constexpr const wchar_t* kQrIban = L"CH4431999123000889012";
inline constexpr const wchar_t* kReference27 = L"210000000003139471430009017";
inline constexpr DATE kTreatmentBegin = 45300.0;  // 2024-01-09

// A BSTR argument; null for a null text.
struct Arg {
    Bstr b;
    explicit Arg(const wchar_t* text) {
        if (text) *b.put() = SysAllocString(text);
    }
    explicit Arg(const std::wstring& text) { *b.put() = SysAllocStringLen(text.data(), UINT(text.size())); }
    operator BSTR() const { return b.get(); }
};

enum class Slip { Esr, EsrRed, EsrQR };

// One complete invoice.
struct InvoiceCase {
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
    std::vector<std::string> marks{};
    // 0: three service lines over a treatment of two days; otherwise that
    // many generated lines of three VAT rates over a treatment of 30 days.
    int serviceLines = 0;
    // Not empty: each generated line has a code and a text of its own, both made with this
    // prefix (a new prefix makes an invoice whose texts no other one had).
    std::wstring distinctTexts{};
    // The longest values the schema allows: names, streets and towns of the
    // parties 35 characters, the remarks of the invoice and its services 350.
    bool longValues = false;
    // Above 0: a stationary hospital stay with that many case details.
    int caseDetails = 0;
    // The amount prepaid; above the total it makes the invoice a credit (a negative amount due).
    double prepaid = 0.0;
};

// A physician's invoice under tiers garant and KVG with the given slip and language.
InvoiceCase Basic(Slip slip = Slip::Esr, LanguageType language = enGerman);

// The basic invoice with `serviceLines` generated service lines.
InvoiceCase LargeInvoice(int serviceLines);

// The table: each tiers mode, each slip, storno and reminder, every law, the
// longest values, a hospital stay of ten case details on the fee forms and a
// credit with a QR-bill.
const std::vector<InvoiceCase>& CompleteInvoices();

// A new address of the request: a person (Frau, Bahnhofstrasse 1, 8001 Zürich
// unless another street and town are given, with the phone 044 123 45 67
// unless `phone` is false) or a company
// (Postfach, 3000 Bern); null when a call failed.
ComPtr<IAddress> Person(IGeneralInvoiceRequest& api, const wchar_t* family, const wchar_t* given, bool phone = true,
                        const wchar_t* street = L"Bahnhofstrasse 1", const wchar_t* city = L"Zürich");
ComPtr<IAddress> Company(IGeneralInvoiceRequest& api, const wchar_t* name);

// A remark of the longest length the schema allows (350 characters) that begins with `start`,
// as the invoices with the longest values carry it (their remark begins "Bemerkung zur
// Rechnung", their free-text diagnosis "Grippe").
std::wstring LongRemark(const std::wstring& start);

// The request's abort text (UTF-8), for failure messages.
std::string RequestAbortText(IGeneralInvoiceRequest& api);

// Every block of a complete invoice through the interface methods; `omit`
// names a block to leave out ("transport", "invoice", "law", "slip"). Returns an empty
// text when every call succeeded, else the first call that failed with the
// request's abort text. Not empty, `serviceTexts` gives the texts of the
// generated service lines, one for each line in turn.
[[nodiscard]] std::string BuildInvoice(IGeneralInvoiceRequest& api, const InvoiceCase& c,
                                       const std::string& omit = std::string(),
                                       const std::vector<std::wstring>& serviceTexts = {});

}  // namespace rechnova::test

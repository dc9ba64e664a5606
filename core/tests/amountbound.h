// The amounts at the invoice's maximum (999 999 999 999.95), just under and just over it, either
// sign, given as one line's unit: each road (in process, out of process) runs the same rows. A
// line the setter takes is written, printed and finalized with its own due; a line it refuses
// (649 naming the argument) leaves the written invoice as it was.
#pragma once

#include "coretest.h"

#include <rechnova/test/invoices.h>

#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace rechnova::test {

struct AmountAtTheBound {
    const char* name;
    double quantity;
    double unit;
    const char* due;  // the written amount_due; null when AddService refuses the unit
};

inline const std::vector<AmountAtTheBound>& AmountsAtTheBound() {
    static const std::vector<AmountAtTheBound> rows = {
        {"at the maximum", 1, 999999999999.95, "999999999999.95"},
        {"at the maximum to the cent", 1, 999999999999.954, "999999999999.95"},
        {"just under, rounded up to five cents", 1, 999999999999.94, "999999999999.95"},
        {"just under, rounded down to five cents", 1, 999999999999.92, "999999999999.90"},
        {"just over", 1, 999999999999.96, nullptr},
        {"999 999 999 999.99", 1, 999999999999.99, nullptr},
        {"999 999 999 999.994", 1, 999999999999.994, nullptr},
        {"a credit at the maximum", -1, 999999999999.95, "-999999999999.95"},
        {"a credit just under", -1, 999999999999.94, "-999999999999.95"},
        {"a credit just over", -1, 999999999999.96, nullptr},
        {"a credit of 999 999 999 999.99", -1, 999999999999.99, nullptr},
        {"a credit of 999 999 999 999.994", -1, 999999999999.994, nullptr},
    };
    return rows;
}

// A line of tariff 999 with the quantity and unit; AddService's answer.
inline HRESULT AddAmountLine(IGeneralInvoiceRequest& request, double quantity, double unit) {
    LONG id = 0;
    VARIANT_BOOL ok = VARIANT_FALSE;
    return request.AddService(Arg(L"999"), Arg(L"A1"), Arg(nullptr), quantity, 1, kTreatmentBegin, 0.0, Arg(kGln),
                              Arg(kGln), Arg(L"Leistung"), unit, 1.0, 1.0, 0.0, 0.0, enObligationYes, Arg(nullptr),
                              Arg(nullptr), enNo, 0, &id, &ok);
}

// The written file's text, or empty when GetXML refused; *file receives its name.
inline std::string WrittenText(IRechnova* manager, LONG attributes, std::string* file = nullptr) {
    const GetXmlAnswer a = GetXmlOf(manager, attributes);
    EXPECT_EQ(a.hr, S_OK) << U(a.abort);
    if (a.hr != S_OK) return std::string();
    if (file) *file = U(a.file);
    std::ifstream in(U(a.file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the row on the basic invoice with a red slip whose lines a credit of their total (136.08)
// cancels, so that the row's line alone makes the due; `folder` takes the row's PDF. A credit
// invoice is written and printed as 4.40 (4.50 calls it a credit advice).
inline void ExpectAmountAtTheBound(IRechnova* manager, IGeneralInvoiceRequest& request, const AmountAtTheBound& row,
                                   const std::string& folder) {
    constexpr LONG kV440 = 1048576;
    constexpr LONG kNoSlip = 1;
    ASSERT_EQ(BuildInvoice(request, Basic(Slip::EsrRed)), "");
    ASSERT_EQ(AddAmountLine(request, -1, 136.08), S_OK);
    const LONG attributes = row.quantity > 0 ? 0 : kV440;
    const std::string before = WrittenText(manager, attributes);
    ASSERT_NE(before.find("amount_due=\"0"), std::string::npos);

    const HRESULT hr = AddAmountLine(request, row.quantity, row.unit);
    Bstr abort;
    VARIANT_BOOL ignored = VARIANT_FALSE;
    ASSERT_EQ(request.GetAbortInfo(abort.put(), &ignored), S_OK);
    if (!row.due) {
        EXPECT_EQ(hr, 649);
        EXPECT_EQ(abort.str().rfind(L"AddService(dUnit): Der Betrag ", 0), 0u) << U(abort.str());
        EXPECT_NE(abort.str().find(L"±999 999 999 999.95"), std::wstring::npos) << U(abort.str());
        EXPECT_EQ(WrittenText(manager, attributes), before);
        return;
    }
    ASSERT_EQ(hr, S_OK) << U(abort.str());
    if (row.quantity > 0) {
        double roundDifference = 0;
        VARIANT_BOOL finalized = VARIANT_FALSE;
        EXPECT_EQ(request.Finalize(&roundDifference, &finalized), S_OK);
        EXPECT_EQ(finalized, VARIANT_TRUE);
    }
    std::string file;
    const std::string written = WrittenText(manager, attributes, &file);
    std::smatch due;
    ASSERT_TRUE(std::regex_search(written, due, std::regex("amount_due=\"([^\"]*)\""))) << written.substr(0, 2000);
    EXPECT_EQ(due[1].str(), row.due);
    const SchemaVerdict verdict = SchemaPeer(file, attributes == kV440 ? 440 : 450);
    EXPECT_TRUE(verdict.valid) << verdict.output;

    const std::string pdf = folder + "/bound.pdf";
    std::filesystem::remove(pdf);
    Bstr form(L"summary4debitor(PDF_NOPRINT=" + W(pdf) + L";)"), empty(L"");
    LONG timestamp = 0;
    VARIANT_BOOL printed = VARIANT_FALSE;
    ComPtr<IGeneralInvoiceResult> result;
    EXPECT_EQ(manager->Print(form.get(), attributes | kNoSlip, enNo, enYes, enNo, empty.get(), &timestamp,
                             result.put(), &printed),
              S_OK);
    EXPECT_TRUE(std::filesystem::exists(pdf));
}

}  // namespace rechnova::test

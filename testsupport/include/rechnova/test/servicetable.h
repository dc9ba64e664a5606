// A form filler for the service-table form of the print tests and benchmarks
// (core/tests/data/print/servicetable.vps): n service rows, every seventh with
// a remark, the carry-over amount of the rows printed so far, and a trace of
// the host's lines. Header-only: its users link the core.
#pragma once

#include "print/llinvoicebase.h"

#include <cwchar>
#include <string>

namespace rechnova::test {

// A filler of the fixture form: n service rows, every seventh with a remark.
class TableFiller : public rechnova::print::CllInvoiceBase {
public:
    explicit TableFiller(int rows) : m_rows(rows) {}

    int FillFields() override {
        StoreField(L"INVOICE_ID", L"R-2024-0042");
        StoreField(L"INVOICE_DATE", L"01.03.2024");
        StoreField(L"PATIENT_ADDRESS", L"Frau{\\par}Anna Muster{\\par}Bahnhofstrasse 3-5{\\par}8000 Zürich");
        StoreField(L"TOTAL_AMOUNT", Amount(Sum(m_rows)));
        StoreField(L"CODING_LINE", L"0100000123456>210000000003139471430009017+ 010001628>");
        return 1;
    }
    int BeginTable() override { return 1; }
    int SetChargePrinted() override {
        StoreField(L"INVOICE_CHARGE_PRINTED", Amount(Sum(m_fetched)));
        return 1;
    }
    int FetchServiceRow(int32_t row) override {
        if (row >= m_rows) return 0;
        m_fetched = row + 1;
        wchar_t number[16];
        swprintf(number, 16, L"P%03d", row + 1);
        StoreField(L"ROW_NO", number);
        StoreField(L"ROW_TEXT", std::wstring(L"Konsultation Leistung ") + number);
        StoreField(L"ROW_AMOUNT", Amount(RowCents(row)));
        StoreField(L"ROW_REMARK", row % 7 == 3 ? std::wstring(L"Bemerkung zu ") + number + L": Kontrolle nach zwei Wochen, "
                                                 L"Verband gewechselt und Wunde gereinigt, keine Zeichen einer Entzündung."
                                               : L"");
        return 1;
    }
    int TraceHook(const std::string& text) override {
        m_trace += text + "\n";
        return 1;
    }

    static int64_t RowCents(int row) { return 1000 + 37 * row; }
    static int64_t Sum(int rows) {
        int64_t total = 0;
        for (int r = 0; r < rows; ++r) total += RowCents(r);
        return total;
    }
    static std::wstring Amount(int64_t cents) {
        wchar_t text[32];
        swprintf(text, 32, L"%lld.%02lld", (long long)(cents / 100), (long long)(cents % 100));
        return text;
    }

    std::string m_trace;

private:
    int m_rows;
    int m_fetched = 0;
};

}  // namespace rechnova::test

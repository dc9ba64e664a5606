// The tariff table of a validator component: a small UTF-8 text file beside
// the component (or the file its setting names), read once per component object.
//
//   # comment (blank lines are ignored too)
//   @version;<catalogue version text>
//   @tariff;<tariff type>;<name>;<catalogue version>[;<valid from>[;<valid to>]]
//   @columns;tariff;code;unit;...        names the fields of the data lines below
//   317;1020.00;2.5;...                   one service code per line
//
// Fields are separated by ';' and trimmed of blanks. Columns: tariff, code and
// name_de are required; unit, factor (default 1), max (quantity per invoice,
// empty: no limit), from and to (YYYY-MM-DD, empty: open), name_fr and name_it
// (empty: the German name), and for the ambulatory tariff unit_tt, scaling_mt,
// scaling_tt (default 1) and obligation (default 1).
#pragma once

#include "messages.h"

#include <rechnova/com.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace rechnova::validators {

struct TariffRow {
    std::wstring tariff;       // tariff type, "317"
    std::wstring code;         // "1020.00"
    double unit = 0.0;         // unit price or tax points (medical part for the ambulatory tariff)
    double unitFactor = 1.0;
    double unitTT = 0.0;       // ambulatory tariff: technical part
    double scalingMT = 1.0;
    double scalingTT = 1.0;
    LONG obligation = 1;
    double maxPerInvoice = 0.0;  // 0: no limit
    DATE validFrom = 0.0;        // whole days; 0: open
    DATE validTo = 0.0;
    std::wstring names[3];       // German, French, Italian

    // The name in the data language (1 German, 2 French, 3 Italian); the German one when that is empty.
    const std::wstring& Name(LONG dataLanguage) const;
    bool ValidOn(DATE date) const;
};

// One tariff of the component's list (@tariff).
struct TariffInfo {
    std::wstring tariff;
    std::wstring name;
    std::wstring version;
    DATE validFrom = 0.0;
    DATE validTo = 0.0;
};

struct TariffTable {
    std::wstring version;
    std::vector<TariffInfo> tariffs;
    std::vector<TariffRow> rows;

    bool ServesTariff(const std::wstring& tariff) const;
    // The first row of the code (and tariff, unless empty) valid on the date. When none is
    // valid, *known tells whether the code exists at all.
    const TariffRow* Find(const std::wstring& tariff, const std::wstring& code, DATE date, bool* known) const;

    void BuildIndex();

private:
    std::unordered_multimap<std::wstring, size_t> m_byCode;
};

// Why a table could not be read: the file itself (unreadable), or a line of it
// (line 0: the file as a whole, such as a missing @columns line).
struct TableError {
    bool unreadable = false;
    size_t line = 0;
    MessageText detail;  // a Table… message of the component's message table

    // The reason in a module language, with the line ("line 7: …") where one is named.
    std::wstring Text(LONG language) const;
};

bool ParseTariffTable(const std::string& text, TariffTable* table, TableError* error);
bool LoadTariffTable(const std::string& path, TariffTable* table, TableError* error);

// "YYYY-MM-DD" as a DATE; false for anything else.
bool ParseIsoDate(const std::wstring& text, DATE* date);

}  // namespace rechnova::validators

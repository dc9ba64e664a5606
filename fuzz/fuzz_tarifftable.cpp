// The tariff table reader of the validator components with any file: it
// answers, and a table it accepts can be searched: each row's code is found on
// a day the row is valid (that row or an earlier one of the same code and
// tariff), and a refused table names a line that the file has.
#include "fuzzcheck.h"
#include "common/tarifftable.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using rechnova::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace rechnova::validators;
    const std::string text(reinterpret_cast<const char*>(data), size);
    TariffTable table;
    TableError error;
    if (!ParseTariffTable(text, &table, &error)) {
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        Check(!error.unreadable && error.line <= lines, "a refused table names a line that the file does not have");
        return 0;
    }
    table.BuildIndex();
    for (const TariffRow& row : table.rows) {
        const DATE day = row.validFrom != 0.0 ? row.validFrom : row.validTo != 0.0 ? row.validTo : 45000.0;
        if (!row.ValidOn(day)) continue;
        bool known = false;
        const TariffRow* found = table.Find(row.tariff, row.code, day, &known);
        Check(known && found, "a row of the table is not found on a day it is valid");
        Check(found->code == row.code && found->tariff == row.tariff && found <= &row,
              "the search found another code or a later row");
        for (LONG language : {1, 2, 3})
            Check(row.Name(language) == (row.names[language - 1].empty() ? row.names[0] : row.names[language - 1]),
                  "a name in a data language is not the row's");
    }
    return 0;
}

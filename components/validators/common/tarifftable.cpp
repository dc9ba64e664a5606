/*
 * Reads a semicolon-separated text into a TariffTable and looks up tariff codes in it.
 * LoadTariffTable fetches the file's bytes and hands them to ParseTariffTable, which feeds a
 * Parser line by line and builds the code index once the whole text is accepted. The Parser keeps
 * the column order from the @columns line and places the fields of later data lines by it, so that
 * line must come before the data. Reading stops at the first fault, which is stored in TableError
 * as a message id with inserts and put into words only when its Text is called.
 */
#include "tarifftable.h"

#include <rechnova/sysutil.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rechnova::validators {

namespace {

// The values index kColumnNames and the seen flags in Directive, so the names keep this order and
// ColCount stays last. A new column also needs a case in Row, or its fields would be accepted and
// dropped.
enum Column {
    ColTariff, ColCode, ColUnit, ColFactor, ColMax, ColFrom, ColTo, ColNameDe, ColNameFr, ColNameIt,
    ColUnitTT, ColScalingMT, ColScalingTT, ColObligation, ColCount
};

const wchar_t* const kColumnNames[ColCount] = {
    L"tariff", L"code", L"unit", L"factor", L"max", L"from", L"to", L"name_de", L"name_fr", L"name_it",
    L"unit_tt", L"scaling_mt", L"scaling_tt", L"obligation",
};

std::wstring Trim(const std::wstring& s) {
    size_t b = s.find_first_not_of(L" \t");
    if (b == std::wstring::npos) return std::wstring();
    size_t e = s.find_last_not_of(L" \t");
    return s.substr(b, e - b + 1);
}

// Empty fields count: "317;1020.00;" gives three fields, the last one empty. The result holds at
// least one field, so Directive may read f[0] unchecked.
std::vector<std::wstring> SplitFields(const std::wstring& line) {
    std::vector<std::wstring> fields;
    size_t start = 0;
    while (true) {
        size_t sep = line.find(L';', start);
        fields.push_back(Trim(line.substr(start, sep == std::wstring::npos ? std::wstring::npos : sep - start)));
        if (sep == std::wstring::npos) return fields;
        start = sep + 1;
    }
}

// from_chars takes a period as decimal point in any locale and must use up the whole text: "2.5"
// passes, "2,5" stops at the comma and is refused. The isfinite test keeps out "inf" and "nan",
// which from_chars would accept.
bool ParseNumber(const std::wstring& text, double* value) {
    std::string narrow = sys::ToUtf8(text);
    const char* end = narrow.data() + narrow.size();
    auto [ptr, ec] = std::from_chars(narrow.data(), end, *value);
    return ec == std::errc() && ptr == end && std::isfinite(*value);
}

bool ParseInteger(const std::wstring& text, LONG* value) {
    std::string narrow = sys::ToUtf8(text);
    const char* end = narrow.data() + narrow.size();
    auto [ptr, ec] = std::from_chars(narrow.data(), end, *value);
    return ec == std::errc() && ptr == end;
}

class Parser {
public:
    Parser(TariffTable* table, TableError* error) : m_table(table), m_error(error) {}

    // True means taken or skipped; false means m_error is filled and parsing must stop. The line
    // number is stored first because Fail copies it.
    bool Line(size_t number, const std::wstring& raw) {
        m_line = number;
        std::wstring line = Trim(raw);
        if (line.empty() || line[0] == L'#') return true;
        std::vector<std::wstring> fields = SplitFields(line);
        if (line[0] == L'@') return Directive(fields);
        if (m_columns.empty()) return Fail(Message::TableDataBeforeColumns);
        return Row(fields);
    }

    // Catches a text of nothing but comments, blank lines or other directives, which passes Line
    // without a fault.
    bool Finish() {
        if (m_columns.empty()) {
            m_line = 0;  // the file as a whole
            return Fail(Message::TableNoColumns);
        }
        return true;
    }

private:
    // The result is false in all cases, so callers can return it directly or chain it behind ||.
    bool Fail(Message id, std::vector<std::wstring> inserts = {}) {
        m_error->unreadable = false;
        m_error->line = m_line;
        m_error->detail = MessageText{id, std::move(inserts)};
        return false;
    }

    bool Directive(const std::vector<std::wstring>& f) {
        const std::wstring& name = f[0];
        if (name == L"@version") {
            if (f.size() != 2) return Fail(Message::TableVersionFields);
            m_table->version = f[1];
            return true;
        }
        if (name == L"@tariff") {
            // The count includes the directive word: four fields carry no date, five a start date,
            // six both dates.
            if (f.size() < 4 || f.size() > 6) return Fail(Message::TableTariffFields);
            TariffInfo info{f[1], f[2], f[3]};
            if (info.tariff.empty()) return Fail(Message::TableTariffWithoutType);
            if (f.size() > 4 && !TariffDate(4, f[4], &info.validFrom)) return false;
            if (f.size() > 5 && !TariffDate(5, f[5], &info.validTo)) return false;
            m_table->tariffs.push_back(std::move(info));
            return true;
        }
        if (name == L"@columns") {
            // A filled m_columns marks that the line was seen. An @columns line without names
            // cannot slip by, because the required columns below would be missing.
            if (!m_columns.empty()) return Fail(Message::TableSecondColumns);
            bool seen[ColCount] = {};
            for (size_t i = 1; i < f.size(); ++i) {
                int found = -1;
                for (int c = 0; c < ColCount; ++c)
                    if (f[i] == kColumnNames[c]) found = c;
                if (found < 0) return Fail(Message::TableUnknownColumn, {f[i]});
                if (seen[found]) return Fail(Message::TableColumnTwice, {f[i]});
                seen[found] = true;
                m_columns.push_back(Column(found));
            }
            for (Column required : {ColTariff, ColCode, ColNameDe})
                if (!seen[required]) return Fail(Message::TableColumnMissing, {kColumnNames[required]});
            return true;
        }
        return Fail(Message::TableUnknownDirective, {name});
    }

    // A date field: empty for open, else YYYY-MM-DD.
    static bool DateField(const std::wstring& text, DATE* date) {
        if (text.empty()) {
            *date = 0.0;
            return true;
        }
        return ParseIsoDate(text, date);
    }
    bool TariffDate(size_t field, const std::wstring& text, DATE* date) {
        // Fail runs only when the date cannot be read, and its false becomes the result.
        return DateField(text, date) || Fail(Message::TableTariffDate, {std::to_wstring(field), text});
    }
    bool Date(Column c, const std::wstring& text, DATE* date) {
        return DateField(text, date) || Fail(Message::TableColumnDate, {kColumnNames[c], text});
    }

    bool Number(Column c, const std::wstring& text, double* value) {
        if (text.empty()) return true;  // the default stays
        if (ParseNumber(text, value)) return true;
        return Fail(Message::TableNoNumber, {kColumnNames[c], text});
    }

    // The row is built locally and added after the last check, so a faulty line adds nothing to
    // the table. Columns that @columns does not name keep the defaults of TariffRow.
    bool Row(const std::vector<std::wstring>& f) {
        if (f.size() != m_columns.size())
            return Fail(Message::TableFieldCount, {std::to_wstring(f.size()), std::to_wstring(m_columns.size())});
        TariffRow row;
        for (size_t i = 0; i < f.size(); ++i) {
            const std::wstring& v = f[i];
            bool ok = true;
            switch (m_columns[i]) {
                case ColTariff: row.tariff = v; break;
                case ColCode: row.code = v; break;
                case ColUnit: ok = Number(ColUnit, v, &row.unit); break;
                case ColFactor: ok = Number(ColFactor, v, &row.unitFactor); break;
                case ColMax: ok = Number(ColMax, v, &row.maxPerInvoice); break;
                case ColFrom: ok = Date(ColFrom, v, &row.validFrom); break;
                case ColTo: ok = Date(ColTo, v, &row.validTo); break;
                case ColNameDe: row.names[0] = v; break;
                case ColNameFr: row.names[1] = v; break;
                case ColNameIt: row.names[2] = v; break;
                case ColUnitTT: ok = Number(ColUnitTT, v, &row.unitTT); break;
                case ColScalingMT: ok = Number(ColScalingMT, v, &row.scalingMT); break;
                case ColScalingTT: ok = Number(ColScalingTT, v, &row.scalingTT); break;
                case ColObligation:
                    if (!v.empty() && !ParseInteger(v, &row.obligation))
                        ok = Fail(Message::TableNoWholeNumber, {kColumnNames[ColObligation], v});
                    break;
                case ColCount: break;
            }
            if (!ok) return false;
        }
        // Tested after the loop because the columns may stand in any order.
        if (row.tariff.empty() || row.code.empty()) return Fail(Message::TableEmptyTariffOrCode);
        if (row.maxPerInvoice < 0) return Fail(Message::TableNegativeLimit, {kColumnNames[ColMax]});
        m_table->rows.push_back(std::move(row));
        return true;
    }

    TariffTable* m_table;
    TableError* m_error;
    std::vector<Column> m_columns;
    size_t m_line = 0;
};

// Why a file cannot be read, by the system's error number.
MessageText ReadFailure(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR: return {Message::TableFileMissing, {}};
    case EACCES:
    case EPERM: return {Message::TableNoAccess, {}};
    case EISDIR: return {Message::TableNotAFile, {}};
    default: return {Message::TableReadFailed, {std::to_wstring(error)}};
    }
}

}  // namespace

// The reason is formatted first and then inserted as the second part of the TableLine message,
// both in the same language.
std::wstring TableError::Text(LONG language) const {
    std::wstring reason = FormatMessage(detail, language);
    if (line == 0) return reason;
    return FormatMessage(Message::TableLine, language, {std::to_wstring(line), reason});
}

// Only 2 and 3 select another name, at index 1 and 2; any other number gives the German one.
const std::wstring& TariffRow::Name(LONG dataLanguage) const {
    if (dataLanguage >= 2 && dataLanguage <= 3 && !names[dataLanguage - 1].empty()) return names[dataLanguage - 1];
    return names[0];
}

bool TariffRow::ValidOn(DATE date) const {
    // Drops the time of day, so a service at 45000.75 still counts as valid when validTo is 45000.
    double day = std::floor(date);
    return (validFrom == 0.0 || day >= validFrom) && (validTo == 0.0 || day <= validTo);
}

bool TariffTable::ServesTariff(const std::wstring& tariff) const {
    for (const TariffInfo& info : tariffs)
        if (info.tariff == tariff) return true;
    return false;
}

// The index stores positions, not pointers, so it stays right when the table is copied or moved.
// It must be built again after rows are added, removed or reordered.
void TariffTable::BuildIndex() {
    m_byCode.clear();
    for (size_t i = 0; i < rows.size(); ++i) m_byCode.emplace(rows[i].code, i);
}

// The result points into rows and lasts only until that vector changes. A null result with *known
// true means the code exists but not on this date.
const TariffRow* TariffTable::Find(const std::wstring& tariff, const std::wstring& code, DATE date,
                                   bool* known) const {
    *known = false;
    const TariffRow* best = nullptr;
    // The multimap promises no file order for equal codes, hence the address comparison in the
    // loop.
    auto [first, last] = m_byCode.equal_range(code);
    for (auto it = first; it != last; ++it) {
        const TariffRow& row = rows[it->second];
        if (!tariff.empty() && row.tariff != tariff) continue;
        *known = true;
        // The earliest row of the file wins when several are valid.
        if (row.ValidOn(date) && (!best || &row < best)) best = &row;
    }
    return best;
}

// Writes *date only on success. The digit check comes before the conversions, so stoi cannot
// throw.
bool ParseIsoDate(const std::wstring& text, DATE* date) {
    if (text.size() != 10 || text[4] != L'-' || text[7] != L'-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < L'0' || text[i] > L'9') return false;
    SYSTEMTIME st{};
    st.wYear = WORD(std::stoi(text.substr(0, 4)));
    st.wMonth = WORD(std::stoi(text.substr(5, 2)));
    st.wDay = WORD(std::stoi(text.substr(8, 2)));
    DATE value = 0.0;
    if (!SystemTimeToVariantTime(&st, &value)) return false;
    // SystemTimeToVariantTime carries day overflows into the next month; keep only real dates.
    SYSTEMTIME back{};
    // A 2023-02-30 that was carried over to 2 March comes back with day 2 instead of 30 and is
    // refused.
    if (!VariantTimeToSystemTime(value, &back) || back.wDay != st.wDay || back.wMonth != st.wMonth) return false;
    *date = value;
    return true;
}

// Use the table only after true: on a fault it holds the rows read so far, without an index.
bool ParseTariffTable(const std::string& text, TariffTable* table, TableError* error) {
    *table = TariffTable();
    Parser parser(table, error);
    std::istringstream in(text);
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        // A UTF-8 byte order mark would hide the '#' or '@' that starts the first line.
        if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        // getline leaves the '\r' of Windows line ends, which Trim does not remove.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!parser.Line(number, sys::FromUtf8(line))) return false;
    }
    if (!parser.Finish()) return false;
    table->BuildIndex();
    return true;
}

bool LoadTariffTable(const std::string& path, TariffTable* table, TableError* error) {
    *table = TariffTable();
    // Set ahead of the file steps so that their early returns report an unreadable file; cleared
    // again before parsing.
    error->unreadable = true;
    error->line = 0;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        // Without an error code the path was examined but is something else, such as a folder.
        error->detail = ec ? ReadFailure(ec.value()) : MessageText{Message::TableNotAFile, {}};
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error->detail = ReadFailure(errno);
        return false;
    }
    std::ostringstream content;
    // An empty file adds no characters, so the parser gets an empty text and reports the missing
    // @columns line.
    content << in.rdbuf();
    if (in.bad()) {
        error->detail = ReadFailure(EIO);
        return false;
    }
    error->unreadable = false;
    return ParseTariffTable(content.str(), table, error);
}

}  // namespace rechnova::validators

// The tariff table format: values, defaults, validity dates and the faults
// that make a table unusable, each named with its line.
#include "../common/tarifftable.h"

#include <gtest/gtest.h>

using namespace rechnova::validators;

namespace {

DATE Date(const wchar_t* iso) {
    DATE d = 0.0;
    EXPECT_TRUE(ParseIsoDate(iso, &d)) << iso;
    return d;
}

TEST(TariffTable, ReadsValuesDefaultsAndLists) {
    const std::string text =
        "\xEF\xBB\xBF# example\r\n"
        "@version;Liste 1\r\n"
        "@tariff;590;Tarif 590;2024;2024-01-01;2024-12-31\n"
        "@columns;tariff;code;unit;factor;unit_tt;obligation;max;from;to;name_de;name_fr;name_it\n"
        "  590 ; 1213 ; 5.5 ; ; 2 ; 2 ; 3 ; 2024-01-01 ; 2024-06-30 ; Massage ; Massage FR ;\n"
        "590;1213;6;0.9;;;;2024-07-01;;Massage neu;;\n";
    TariffTable table;
    TableError error;
    ASSERT_TRUE(ParseTariffTable(text, &table, &error)) << error.line << " " << std::string(error.detail.begin(), error.detail.end());
    EXPECT_EQ(table.version, L"Liste 1");
    ASSERT_EQ(table.tariffs.size(), 1u);
    EXPECT_EQ(table.tariffs[0].name, L"Tarif 590");
    EXPECT_DOUBLE_EQ(table.tariffs[0].validTo, Date(L"2024-12-31"));
    EXPECT_TRUE(table.ServesTariff(L"590"));
    EXPECT_FALSE(table.ServesTariff(L"591"));

    bool known = false;
    const TariffRow* first = table.Find(L"590", L"1213", Date(L"2024-06-30") + 0.75, &known);
    ASSERT_NE(first, nullptr);
    EXPECT_DOUBLE_EQ(first->unit, 5.5);
    EXPECT_DOUBLE_EQ(first->unitFactor, 1.0);  // empty: the default
    EXPECT_DOUBLE_EQ(first->unitTT, 2.0);
    EXPECT_DOUBLE_EQ(first->scalingMT, 1.0);
    EXPECT_EQ(first->obligation, 2);
    EXPECT_DOUBLE_EQ(first->maxPerInvoice, 3.0);
    EXPECT_EQ(first->Name(1), L"Massage");
    EXPECT_EQ(first->Name(2), L"Massage FR");
    EXPECT_EQ(first->Name(3), L"Massage");  // empty: the German name

    const TariffRow* second = table.Find(L"", L"1213", Date(L"2024-07-01"), &known);
    ASSERT_NE(second, nullptr);
    EXPECT_DOUBLE_EQ(second->unit, 6.0);
    EXPECT_EQ(table.Find(L"590", L"1213", Date(L"2023-12-31"), &known), nullptr);
    EXPECT_TRUE(known);
    EXPECT_EQ(table.Find(L"591", L"1213", Date(L"2024-07-01"), &known), nullptr);
    EXPECT_FALSE(known);
    EXPECT_EQ(table.Find(L"", L"1214", Date(L"2024-07-01"), &known), nullptr);
    EXPECT_FALSE(known);
}

TEST(TariffTable, FaultsNameTheirLine) {
    const std::string columns = "@columns;tariff;code;unit;name_de\n";
    struct Case {
        std::string text;
        size_t line;
        std::wstring detail;
    } cases[] = {
        {"317;1;2;x\n", 1, L"a data line before the @columns line"},
        {"", 0, L"no @columns line"},
        {"@columns;tariff;code;prise;name_de\n", 1, L"unknown column 'prise'"},
        {"@columns;tariff;unit;name_de\n", 1, L"column 'code' missing"},
        {"@columns;tariff;code;code;name_de\n", 1, L"column 'code' given twice"},
        {columns + columns, 2, L"a second @columns line"},
        {columns + "317;1;2\n", 2, L"3 fields where @columns names 4"},
        {columns + "317;1;1,5;x\n", 2, L"unit: '1,5' is no number"},
        {columns + "317;1;nan;x\n", 2, L"unit: 'nan' is no number"},
        {columns + ";1;2;x\n", 2, L"empty tariff or code"},
        {"@tariff;590;name;2024;2024-02-30\n", 1, L"valid from: '2024-02-30' is no date YYYY-MM-DD"},
        {"@tariff;590\n", 1, L"@tariff takes 3 to 5 fields"},
        {"@versio;x\n", 1, L"unknown directive '@versio'"},
        {"@columns;tariff;code;max;name_de\n317;1;-1;x\n", 2, L"max: a negative limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TariffTable table;
        TableError error;
        EXPECT_FALSE(ParseTariffTable(c.text, &table, &error));
        EXPECT_FALSE(error.unreadable);
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.detail, c.detail);
    }
}

TEST(TariffTable, IsoDates) {
    DATE d = 0;
    EXPECT_TRUE(ParseIsoDate(L"2009-07-01", &d));
    EXPECT_DOUBLE_EQ(d, 39995.0);
    for (const wchar_t* bad : {L"2009-7-01", L"2009-02-29", L"2009-13-01", L"20090701", L"2009-07-0x", L""}) {
        SCOPED_TRACE(testing::Message() << bad);
        EXPECT_FALSE(ParseIsoDate(bad, &d));
    }
}

TEST(TariffTable, MissingFileIsUnreadable) {
    TariffTable table;
    TableError error;
    EXPECT_FALSE(LoadTariffTable("/nonexistent/table.csv", &table, &error));
    EXPECT_TRUE(error.unreadable);
    EXPECT_FALSE(error.detail.empty());
    EXPECT_FALSE(LoadTariffTable("/tmp", &table, &error));
    EXPECT_TRUE(error.unreadable);
    EXPECT_EQ(error.detail, L"not a file");
}

}  // namespace

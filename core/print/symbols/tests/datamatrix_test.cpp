// DataMatrix: the message of both versions with its fixed length and check
// digits, the Luhn digit in 64 bits, and symbols read back by dmtxread.
#include "print/symbols/bitmap.h"
#include "print/symbols/datamatrix.h"
#include "print/tests/printtest.h"

#include <gtest/gtest.h>

namespace {

using namespace rechnova::print;
using rechnova::print::test::Quote;
using rechnova::print::test::Output;
using rechnova::print::test::Shell;

const wchar_t kCodingLine[] = L"0100000123455>210000000003139471430009017+ 010001628>";  // 53 characters

DataMatrixData SampleData(double amountDue = 123.45) {
    DataMatrixData d;
    d.codingLine = kCodingLine;
    d.billerGln = L"7601000000000";
    d.providerGln = L"7601000000017";
    d.treatmentBegin = 45352;    // 01.03.2024
    d.patientSsn = L"7561234567897";
    d.patientBirthdate = 29351;  // 10.05.1980
    d.amountDue = amountDue;
    return d;
}

const std::string kFields =
    "0100000123455>210000000003139471430009017+ 010001628>#7601000000000#7601000000017#01.03.2024#"
    "7561234567897#10.05.1980#123.45#";

TEST(DataMatrixMessage, LuhnDigits) {
    const std::pair<uint64_t, int> cases[] = {
        {1234, 4}, {0, 0}, {10000, 8}, {7992739871ull, 3}, {4000000000000ull, 2}, {18446744073709551615ull, 3},
    };
    for (const auto& [number, digit] : cases) EXPECT_EQ(LuhnCheckDigit(number), digit) << number;
    // Cross-check against the defining sum for a range of numbers.
    for (uint64_t n = 0; n < 2000; ++n) {
        int sum = 0;
        std::string digits = std::to_string(n) + std::to_string(LuhnCheckDigit(n));
        for (size_t i = 0; i < digits.size(); ++i) {
            int d = digits[digits.size() - 1 - i] - '0';
            if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
            sum += d;
        }
        ASSERT_EQ(sum % 10, 0) << n;
    }
}

TEST(DataMatrixMessage, FixedLengthAndCheckDigits) {
    ASSERT_EQ(kFields.size(), 125u);
    DataMatrixData data = SampleData();
    data.serviceAmounts = {12.34, 0, 100.00, -12.34};
    EXPECT_EQ(BuildDataMatrixMessage(440, data), kFields + "00");
    EXPECT_EQ(BuildDataMatrixMessage(450, data), kFields + "4#0#8#4#" + std::string(169 - 133, '0'));
    EXPECT_EQ(BuildDataMatrixMessage(430, data), "");

    // An amount whose cents pass 32 bits still gets its digit; 1.15 counts
    // as 115 cents although 1.15 * 100 lies just below 115.
    data.serviceAmounts = {40000000000.00, 1.15};
    EXPECT_EQ(BuildDataMatrixMessage(450, data).substr(125, 4), "2#6#");

    // A longer first part: 4.40 cuts the final "#".
    const std::string largeFields =
        "0100000123455>210000000003139471430009017+ 010001628>#7601000000000#7601000000017#01.03.2024#"
        "7561234567897#10.05.1980#123456.00#";
    ASSERT_EQ(largeFields.size(), 128u);
    EXPECT_EQ(BuildDataMatrixMessage(440, SampleData(123456.00)), largeFields.substr(0, 127));

    // A first part of 100 characters leaves room for 17 check digits, then 35 "0".
    DataMatrixData many = SampleData();
    many.codingLine = std::wstring(kCodingLine).substr(0, 28);
    many.serviceAmounts.assign(20, 1.00);
    std::string expected = kFields.substr(0, 28) + kFields.substr(53);
    ASSERT_EQ(expected.size(), 100u);
    for (int i = 0; i < 17; ++i) expected += "8#";
    EXPECT_EQ(BuildDataMatrixMessage(450, many), expected + std::string(35, '0'));
}

class DataMatrixSymbolTest : public rechnova::print::test::TempFolderTest {};

TEST_F(DataMatrixSymbolTest, PeerReadsTheMessageBack) {
    DataMatrixData data = SampleData();
    data.serviceAmounts = {12.34, 0, 100.00, -12.34};
    for (int version : {440, 450}) {
        SCOPED_TRACE(version);
        const std::string message = BuildDataMatrixMessage(version, data);
        SymbolMatrix symbol;
        ASSERT_TRUE(MakeDataMatrixSymbol(message, symbol));
        EXPECT_EQ(symbol.width, symbol.height);

        const std::string png = Path("dm.png");
        ASSERT_TRUE(WriteSymbolPng(symbol, 4, 2, png));
        EXPECT_EQ(Output("dmtxread " + Quote(png)), message);

        // The placed BMP, framed by white as on a page.
        const std::string bmp = Path("dm.bmp");
        ASSERT_TRUE(WriteDataMatrixBitmap(symbol, version, bmp));
        Bitmap placed;
        ASSERT_TRUE(ReadBmp(bmp, placed));
        EXPECT_EQ(placed.dpi, version == 440 ? 127 : 109);  // 3 pixels make 0.06 or 0.07 cm
        Bitmap page(placed.width + 24, placed.height + 24);
        page.DrawScaled(placed, 12, 12, placed.width, placed.height);
        ASSERT_TRUE(WriteBmp(page, Path("framed.bmp")));
        EXPECT_EQ(Output("dmtxread " + Quote(Path("framed.bmp"))), message);
    }
    SymbolMatrix none;
    EXPECT_FALSE(MakeDataMatrixSymbol("", none));
}

}  // namespace

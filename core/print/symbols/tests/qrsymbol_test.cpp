// QR symbols: what libqrencode makes is read back byte for byte by zbarimg,
// from a PNG and from the BMP file that a print job places.
#include "print/symbols/bitmap.h"
#include "print/symbols/qrbill.h"
#include "print/symbols/qrsymbol.h"
#include "print/tests/printtest.h"

#include <rechnova/test/mapped.h>

#include <gtest/gtest.h>

namespace {

using namespace rechnova::print;
using rechnova::print::test::SampleQrBill;
using rechnova::print::test::ZbarDecode;
using rechnova::test::Mapped;

class QrSymbolTest : public rechnova::print::test::TempFolderTest {};

// libqrencode is loaded at the first QR symbol: a print without one never maps it. (Each test
// runs in a process of its own; this one makes no symbol before its middle.)
TEST_F(QrSymbolTest, TheQrLibraryIsLoadedByTheFirstSymbol) {
    EXPECT_FALSE(Mapped("libqrencode")) << "linked, or loaded before any QR symbol";
    QrSymbol symbol;
    std::string error;
    ASSERT_TRUE(MakeQrSymbol("SPC", true, symbol, &error)) << error;
    EXPECT_TRUE(Mapped("libqrencode"));
}



TEST_F(QrSymbolTest, PeerReadsThePayloadBackAtBothLevels) {
    QrBillData bill = SampleQrBill();
    const std::string payload = BuildQrBillPayload(bill);
    for (bool levelM : {true, false}) {
        SCOPED_TRACE(levelM ? "M" : "L");
        QrSymbol symbol;
        std::string error;
        ASSERT_TRUE(MakeQrSymbol(payload, levelM, symbol, &error)) << error;
        EXPECT_EQ(symbol.version, GetQRVersion(levelM, payload.size() + 1));
        EXPECT_EQ(symbol.modules.width, 17 + 4 * symbol.version);

        const std::string png = Path(levelM ? "m.png" : "l.png");
        ASSERT_TRUE(WriteSymbolPng(symbol.modules, 4, 4, png));
        EXPECT_EQ(ZbarDecode(png), payload);

        // The BMP a print job places has no quiet zone: it gets one from the
        // page around it, here from a white raster.
        const std::string bmp = Path("symbol.bmp");
        ASSERT_TRUE(WriteQrBitmap(symbol, bmp));
        Bitmap placed;
        ASSERT_TRUE(ReadBmp(bmp, placed));
        EXPECT_EQ(placed.width, symbol.modules.width * 4);
        EXPECT_EQ(placed.dpi, 113);  // 4 pixels make 0.09 cm
        Bitmap page(placed.width + 40, placed.height + 40);
        page.DrawScaled(placed, 20, 20, placed.width, placed.height);
        const std::string framed = Path("framed.bmp");
        ASSERT_TRUE(WriteBmp(page, framed));
        EXPECT_EQ(ZbarDecode(framed), payload);
    }
}

TEST_F(QrSymbolTest, VersionAtTheEdgesAndTooLongPayloads) {
    struct Case {
        bool levelM;
        size_t bytes;
        int version;  // 0: refused
    };
    const Case cases[] = {
        {false, 191, 8},   {false, 192, 9},  {true, 180, 10}, {true, 911, 25}, {true, 997, 25},
        {true, 998, 0},    {false, 929, 22}, {false, 1003, 22}, {false, 1004, 0}, {true, 5000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.levelM ? " M" : " L"));
        const std::string payload(c.bytes, 'a');
        QrSymbol symbol;
        std::string error;
        const bool made = MakeQrSymbol(payload, c.levelM, symbol, &error);
        if (c.version == 0) {
            EXPECT_FALSE(made);
            EXPECT_NE(error.find(c.levelM ? "version 25 at level M" : "version 22 at level L"), std::string::npos)
                << error;
        } else {
            ASSERT_TRUE(made) << error;
            EXPECT_EQ(symbol.version, c.version);
        }
    }
    // The largest symbol still reads back.
    QrSymbol largest;
    const std::string payload(997, 'z');
    ASSERT_TRUE(MakeQrSymbol(payload, true, largest, nullptr));
    ASSERT_TRUE(WriteSymbolPng(largest.modules, 4, 4, Path("v25.png")));
    EXPECT_EQ(ZbarDecode(Path("v25.png")), payload);
}

}  // namespace

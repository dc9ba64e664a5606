// Slip bitmaps: the files the build draws, their choice by slip kind, and the
// compositions of the payment part and of the symbol page, read back by the
// peers (zxing-cpp for the QR-bill symbol with its cross, dmtxread).
#include "print/slips/slipart.h"
#include "print/symbols/datamatrix.h"
#include "print/symbols/symbolfiles.h"
#include "print/tests/printtest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace rechnova::print;
using rechnova::print::test::Output;
using rechnova::print::test::Quote;
using rechnova::print::test::ZxingDecodePgm;

// A raster as a binary PGM file for zxing-cpp.
void WritePgm(const Bitmap& b, const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    // The header ends in a single newline, after which the pixels follow as one byte each, row by
    // row.
    out << "P5\n" << b.width << " " << b.height << "\n255\n";
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) out.put(static_cast<char>(b.Pixel(x, y)[1]));
}

// Judges by one colour byte, which is enough for black and white artwork. The coordinates go to
// Pixel as they are, so callers must stay inside the bitmap.
bool Dark(const Bitmap& b, int x, int y) { return b.Pixel(x, y)[1] < 128; }

// Draws the whole artwork into a new folder before each test, so a test may delete files from it
// without disturbing the others.
class SlipArtTest : public rechnova::print::test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        m_lib = Path("lib");
        std::filesystem::create_directory(m_lib);
        // A fatal failure in SetUp keeps the test body from running against an incomplete folder.
        ASSERT_TRUE(WriteSlipArtwork(m_lib));
    }
    // A failed read is reported with its path but doesn't stop the test; the caller then gets
    // whatever ReadBmp left in the bitmap.
    Bitmap Load(const std::string& path) {
        Bitmap b;
        EXPECT_TRUE(ReadBmp(path, b)) << path;
        return b;
    }
    // An invoice with just a QR-bill part, a creditor and an amount due; the tests switch other
    // slips on by their bPresent flags.
    Invoice QrInvoice(EsrType type) {
        Invoice inv;
        inv.esrQR.bPresent = true;
        inv.esrQR.eEsrType = type;
        inv.esrQR.bstrIBAN = L"CH4431999123000889012";
        inv.esrQR.bstrReferenceNumber = L"210000000003139471430009017";
        inv.esrQR.creditorAddress.eAddressType = enAddressCompany;
        inv.esrQR.creditorAddress.bstrCompanyName = L"Praxis am See";
        inv.balance.dAmountDue = 99.5;
        return inv;
    }
    std::string m_lib;
};

// Checks first what was drawn, then which file is chosen, and deletes files only at the end, when
// their pictures are no longer needed.
TEST_F(SlipArtTest, FilesAndTheirChoice) {
    struct Size {
        const char* file;
        int width;
        int height;
    };
    const Size sizes[] = {
        {"esr_geometry.bmp", 793, 395},          {"esrred_geometry.bmp", 793, 395},
        {"esrqr_empty_amount_left.bmp", 92, 40}, {"esrqr_empty_amount_right.bmp", 154, 52},
        {"esrqr_detail_blank.bmp", 160, 430},    {"esrqr_swiss_cross.bmp", 112, 112},
    };
    for (const Size& s : sizes) {
        const Bitmap b = Load(m_lib + "/" + s.file);
        EXPECT_EQ(b.width, s.width) << s.file;
        EXPECT_EQ(b.height, s.height) << s.file;
    }
    // The QR-bill geometry: the perforation lines run where the composition
    // expects the receipt's edge and the top of the slip, around the symbol square.
    const Bitmap qr = Load(m_lib + "/esrqr_geometry.bmp");
    ASSERT_GE(qr.width, 800);
    ASSERT_GE(qr.height, kComposeRightBoxRect.y + kComposeRightBoxRect.height);
    // The symbol is 46 mm wide, so width / 46 gives the pixels per millimetre. The receipt's edge
    // lies 5 mm left of the symbol and the slip's top 17 mm above it, the same distances as in the
    // payment part.
    const int receiptEdge = static_cast<int>(kComposeQrRect.x - 5 * kComposeQrRect.width / 46.0);
    const int slipTop = static_cast<int>(kComposeQrRect.y - 17 * kComposeQrRect.width / 46.0);
    int darkOnEdge = 0, darkOnTop = 0;
    for (int y = slipTop + 60; y < qr.height; ++y) darkOnEdge += Dark(qr, receiptEdge, y);
    for (int x = 100; x < qr.width; ++x) darkOnTop += Dark(qr, x, slipTop);
    // A third of the counted pixels is enough, so the gaps of a perforation line don't fail the
    // check, while a line that is a pixel off its place would leave the count far too low.
    EXPECT_GT(darkOnEdge, (qr.height - slipTop - 60) / 3);
    EXPECT_GT(darkOnTop, (qr.width - 100) / 3);
    // The square must be blank in the geometry, as dark pixels there could mix with the modules of
    // the symbol placed on it.
    for (int y = kComposeQrRect.y; y < kComposeQrRect.y + kComposeQrRect.height; ++y)
        for (int x = kComposeQrRect.x; x < kComposeQrRect.x + kComposeQrRect.width; ++x)
            ASSERT_FALSE(Dark(qr, x, y)) << x << "," << y;
    const Bitmap cross = Load(m_lib + "/esrqr_swiss_cross.bmp");
    // At 112 pixels a frame of 1/14 is 8 pixels wide: (2, 2) lies in the frame, (20, 20) in the
    // field short of the arms, and (56, 56) where the arms cross.
    EXPECT_FALSE(Dark(cross, 56, 56));  // white cross
    EXPECT_TRUE(Dark(cross, 20, 20));   // black field
    EXPECT_FALSE(Dark(cross, 2, 2));    // white frame

    Invoice inv = QrInvoice(enEsrQR);
    inv.esr.bPresent = true;
    EXPECT_EQ(GetGeometryBitmap(m_lib, inv), m_lib + "/esrqr_geometry.bmp");  // QR-bill wins over ESR
    inv.esrQR.bPresent = false;
    EXPECT_EQ(GetGeometryBitmap(m_lib, inv), m_lib + "/esr_geometry.bmp");
    // The flag of the plain ESR is still set, so this also shows that the red slip takes
    // precedence over it.
    inv.esrRed.bPresent = true;
    EXPECT_EQ(GetGeometryBitmap(m_lib, inv), m_lib + "/esrred_geometry.bmp");
    EXPECT_EQ(GetGeometryBitmap(m_lib, Invoice{}), "");
    EXPECT_EQ(GetSlipBitmap(m_lib, 10), m_lib + "/esrqr_swiss_cross.bmp");
    EXPECT_EQ(GetSlipBitmap(m_lib, 20), m_lib + "/esrqr_empty_amount_right.bmp");
    EXPECT_EQ(GetSlipBitmap(m_lib, 21), m_lib + "/esrqr_empty_amount_left.bmp");
    EXPECT_EQ(GetSlipBitmap(m_lib, 30), m_lib + "/esrqr_detail_blank.bmp");
    // A kind without a bitmap gives an empty path, the same answer as for a missing file below.
    EXPECT_EQ(GetSlipBitmap(m_lib, 11), "");
    // Both choices gave a path above; with the files gone they must come back empty, so a path is
    // returned only for a file that exists.
    std::filesystem::remove(m_lib + "/esrqr_swiss_cross.bmp");
    std::filesystem::remove(m_lib + "/esr_geometry.bmp");
    EXPECT_EQ(GetSlipBitmap(m_lib, 10), "");
    // With the red flag cleared the choice falls on the deleted ESR file again; left set, it would
    // find the red slip's file, which is still there.
    inv.esrRed.bPresent = false;
    EXPECT_EQ(GetGeometryBitmap(m_lib, inv), "");
}

TEST_F(SlipArtTest, PaymentPartComposition) {
    Invoice inv = QrInvoice(enEsrQRplus);
    ASSERT_TRUE(GetEsrQRBMP(inv, true, Path("qr.bmp"), 0, nullptr));
    QrBillData data = QrBillDataFromInvoice(inv);
    // The expected text is built from the same invoice as the symbol, so the comparison covers the
    // way through bitmap, composition and decoder.
    const std::string payload = BuildQrBillPayload(data);

    // A QR-bill without amount: geometry kept, symbol, cross and both empty fields.
    ASSERT_TRUE(ComposeQRPaymentPart(GetGeometryBitmap(m_lib, inv), Path("qr.bmp"), GetSlipBitmap(m_lib, 10), true,
                                     GetSlipBitmap(m_lib, 21), GetSlipBitmap(m_lib, 20), Path("part.bmp")));
    const Bitmap part = Load(Path("part.bmp"));
    EXPECT_EQ(part.dpi, 96);
    WritePgm(part, Path("part.pgm"));
    // The cross hides some modules in the middle, so this reading depends on the symbol's error
    // correction making up for them.
    EXPECT_EQ(ZxingDecodePgm(Path("part.pgm")), payload);
    // Two points tell the cross from plain symbol modules: 6 pixels in is its black field, 14
    // pixels in its white arms.
    EXPECT_TRUE(Dark(part, kComposeCrossRect.x + 6, kComposeCrossRect.y + 6));  // cross field
    EXPECT_FALSE(Dark(part, kComposeCrossRect.x + 14, kComposeCrossRect.y + 14));
    EXPECT_TRUE(Dark(part, kComposeLeftBoxRect.x, kComposeLeftBoxRect.y));  // corner marks
    // The last column inside the box is x + width - 1; a mark there shows that the box image fills
    // its rectangle to the right edge.
    EXPECT_TRUE(Dark(part, kComposeRightBoxRect.x + kComposeRightBoxRect.width - 1, kComposeRightBoxRect.y));
    const int slipTop = static_cast<int>(kComposeQrRect.y - 17 * kComposeQrRect.width / 46.0);
    int line = 0;
    for (int x = 0; x < part.width; ++x) line += Dark(part, x, slipTop);
    // The perforation line along the slip's top comes from the geometry alone, so finding it shows
    // that the background was kept.
    EXPECT_GT(line, part.width / 3);

    // Without the geometry placed: white around the images; a missing box file is left out.
    ASSERT_TRUE(ComposeQRPaymentPart(GetGeometryBitmap(m_lib, inv), Path("qr.bmp"), GetSlipBitmap(m_lib, 10), false,
                                     Path("missing.bmp"), "", Path("plain.bmp")));
    const Bitmap plain = Load(Path("plain.bmp"));
    line = 0;
    for (int x = 0; x < plain.width; ++x) line += Dark(plain, x, slipTop);
    // Zero, not just few: a single dark pixel in this row would mean that some of the geometry was
    // still drawn.
    EXPECT_EQ(line, 0);
    EXPECT_FALSE(Dark(plain, kComposeLeftBoxRect.x, kComposeLeftBoxRect.y));
    WritePgm(plain, Path("plain.pgm"));
    // The payload must be the same as with the geometry, since symbol and cross are placed in both
    // cases.
    EXPECT_EQ(ZxingDecodePgm(Path("plain.pgm")), payload);

    // No output path, or no background: nothing written.
    EXPECT_FALSE(ComposeQRPaymentPart(GetGeometryBitmap(m_lib, inv), Path("qr.bmp"), "", true, "", "", ""));
    EXPECT_FALSE(ComposeQRPaymentPart(Path("none.bmp"), Path("qr.bmp"), "", true, "", "", Path("none-out.bmp")));
    // The failed call must not leave a file at its output path either, so the return value alone
    // isn't enough.
    EXPECT_FALSE(std::filesystem::exists(Path("none-out.bmp")));
}

// Places each kind of symbol on the same blank canvas; the flag passed to ComposeSymbolOnBlank
// picks the Data Matrix or the QR rectangle.
TEST_F(SlipArtTest, SymbolsOnTheBlankCanvas) {
    DataMatrixData data;
    data.codingLine = L"0100000123455>210000000003139471430009017+ 010001628>";
    data.billerGln = L"7601000000000";
    data.amountDue = 123.45;
    const std::string message = BuildDataMatrixMessage(450, data);
    SymbolMatrix symbol;
    ASSERT_TRUE(MakeDataMatrixSymbol(message, symbol));
    // The number given here is the one the message was built with.
    ASSERT_TRUE(WriteDataMatrixBitmap(symbol, 450, Path("dm.bmp")));
    ASSERT_TRUE(ComposeSymbolOnBlank(GetSlipBitmap(m_lib, 30), false, Path("dm.bmp"), Path("page.bmp")));
    const Bitmap page = Load(Path("page.bmp"));
    EXPECT_EQ(page.width, 160);
    // A Data Matrix has a solid left and bottom edge, so its bottom left pixel is dark whatever
    // the message. With the light pixel just left of it, this pins the symbol to the exact column.
    EXPECT_TRUE(Dark(page, kBlankDataMatrixRect.x, kBlankDataMatrixRect.y + kBlankDataMatrixRect.height - 1));
    EXPECT_FALSE(Dark(page, kBlankDataMatrixRect.x - 1, kBlankDataMatrixRect.y + kBlankDataMatrixRect.height - 1));
    EXPECT_EQ(Output("dmtxread " + Quote(Path("page.bmp"))), message);

    Invoice inv = QrInvoice(enEsrQR);
    ASSERT_TRUE(GetEsrQRBMP(inv, false, Path("qr.bmp"), 0, nullptr));
    ASSERT_TRUE(ComposeSymbolOnBlank(GetSlipBitmap(m_lib, 30), true, Path("qr.bmp"), Path("qrpage.bmp")));
    const Bitmap qrPage = Load(Path("qrpage.bmp"));
    EXPECT_TRUE(Dark(qrPage, kBlankQrRect.x, kBlankQrRect.y));  // finder pattern corner
    // The pixel beside the finder pattern must be light, so a symbol placed one pixel too far left
    // would fail here.
    EXPECT_FALSE(Dark(qrPage, kBlankQrRect.x - 1, kBlankQrRect.y));
    // An empty output path is refused even though both input files exist.
    EXPECT_FALSE(ComposeSymbolOnBlank(GetSlipBitmap(m_lib, 30), true, Path("qr.bmp"), ""));
}

}  // namespace

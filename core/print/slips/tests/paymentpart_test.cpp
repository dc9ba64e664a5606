// The QR-bill payment part in a PDF, judged by the peers: poppler renders the
// page, zbarimg reads the symbol back byte for byte, the page raster gives the
// measures of symbol, cross and perforation lines, pdftotext the captions.
#include "print/slips/paymentpart.h"
#include "print/symbols/qrbill.h"
#include "print/tests/printtest.h"

#include "print/symbols/qrsymbol.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace rechnova::print;
using rechnova::print::test::Quote;
using rechnova::print::test::ReadAll;
using rechnova::print::test::Output;
using rechnova::print::test::Shell;
using rechnova::print::test::SampleQrBill;
using rechnova::print::test::ZbarDecode;
using rechnova::print::test::ZxingDecodePgm;

constexpr int kDpi = 300;
constexpr double kPxPerMm = kDpi / 25.4;


// A grey raster read from a binary PGM file.
struct Gray {
    int width = 0;
    int height = 0;
    std::string pixels;
    bool Dark(double xMm, double yMm) const {
        const int x = static_cast<int>(xMm * kPxPerMm);
        const int y = static_cast<int>(yMm * kPxPerMm);
        return x >= 0 && y >= 0 && x < width && y < height &&
               static_cast<unsigned char>(pixels[static_cast<size_t>(y) * width + x]) < 128;
    }
};

Gray ReadPgm(const std::string& path) {
    Gray g;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> g.width >> g.height >> maxValue;
    in.get();
    g.pixels.resize(static_cast<size_t>(g.width) * g.height);
    in.read(g.pixels.data(), static_cast<std::streamsize>(g.pixels.size()));
    if (magic != "P5" || !in) g = Gray{};
    return g;
}

class PaymentPartTest : public rechnova::print::test::TempFolderTest {
protected:
    // The PDF page rendered at 300 dpi: a PGM for measures, a PNG for zbarimg.
    Gray Render(const std::string& pdf) {
        EXPECT_EQ(Shell("pdftoppm -r 300 -gray -singlefile " + Quote(pdf) + " " + Quote(Path("page"))).status, 0);
        EXPECT_EQ(Shell("pdftoppm -r 300 -png -singlefile " + Quote(pdf) + " " + Quote(Path("page"))).status, 0);
        return ReadPgm(Path("page.pgm"));
    }
};

TEST_F(PaymentPartTest, SymbolReadsBackAndTheMeasuresHold) {
    QrBillData data = SampleQrBill();
    const std::string pdf = Path("bill.pdf");
    std::string error;
    ASSERT_TRUE(WriteQrBillPdf(data, 1, pdf, &error)) << error;
    const std::string info = Output("pdfinfo " + Quote(pdf));
    EXPECT_NE(info.find("Pages:           1"), std::string::npos) << info;
    EXPECT_NE(info.find("(A4)"), std::string::npos) << info;

    const Gray page = Render(pdf);
    ASSERT_NEAR(page.width, 2480, 1);  // 210 x 297 mm at 300 dpi
    ASSERT_NEAR(page.height, 3508, 1);
    QrBillData again = SampleQrBill();
    const std::string payload = BuildQrBillPayload(again);
    EXPECT_EQ(ZxingDecodePgm(Path("page.pgm")), payload);

    const double top = 297 - 105;  // the payment part takes the bottom 105 mm
    // Symbol: the box of its dark modules beside the receipt, below the title
    // and above the amount section.
    double left = 1e9, right = -1, upper = 1e9, lower = -1;
    for (double y = top + 14; y < top + 66; y += 1 / kPxPerMm)
        for (double x = 64; x < 117; x += 1 / kPxPerMm)
            if (page.Dark(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
                upper = std::min(upper, y);
                lower = std::max(lower, y);
            }
    EXPECT_NEAR(right - left, 46, 0.5);
    EXPECT_NEAR(lower - upper, 46, 0.5);
    EXPECT_NEAR(left, 67, 0.5);
    EXPECT_NEAR(upper - top, 17, 0.5);

    // Cross: its black field (7 mm less the white frame) through the centre,
    // above the horizontal arm, framed by white.
    const double cx = left + (right - left) / 2;
    const double cy = upper + (lower - upper) / 2;
    const double row = cy + 2.4;
    double a = cx, b = cx;
    while (page.Dark(a - 0.05, row)) a -= 1 / kPxPerMm;
    while (page.Dark(b + 0.05, row)) b += 1 / kPxPerMm;
    EXPECT_NEAR(b - a, 7 - 2 * 0.5, 0.3);
    for (double d : {-3.25, 3.25}) {
        EXPECT_FALSE(page.Dark(cx + d, row)) << d;
        EXPECT_FALSE(page.Dark(cx, cy + d)) << d;
    }
    EXPECT_FALSE(page.Dark(cx, cy));  // the white cross in the middle

    // Perforation lines: the horizontal one 105 mm above the bottom, the
    // vertical one 62 mm from the left edge (148 mm for the payment part).
    auto darkShare = [&](bool vertical, double at) {
        int dark = 0, all = 0;
        for (double t = vertical ? top + 12 : 12; t < (vertical ? 295 : 200); t += 0.1, ++all)
            dark += vertical ? page.Dark(at, t) : page.Dark(t, at);
        return static_cast<double>(dark) / all;
    };
    EXPECT_GT(darkShare(false, top), 0.4);
    EXPECT_LT(darkShare(false, top - 0.5), 0.05);
    EXPECT_LT(darkShare(false, top + 0.5), 0.05);
    EXPECT_GT(darkShare(true, 62), 0.4);
    EXPECT_LT(darkShare(true, 61.5), 0.05);
    EXPECT_LT(darkShare(true, 62.5), 0.05);
    EXPECT_LT(darkShare(false, top - 3), 0.01);  // nothing above the payment part
}

// zbar reads the symbol as the page draws it once the Swiss cross is left
// out: the same modules, at the same place, through the same PDF road.
TEST_F(PaymentPartTest, ZbarReadsThePageSymbolWithoutTheCross) {
    QrBillData data = SampleQrBill();
    const std::string payload = BuildQrBillPayload(data);
    QrSymbol symbol;
    ASSERT_TRUE(MakeQrSymbol(payload, true, symbol, nullptr));
    const std::string pdf = Path("nocross.pdf");
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), 210 * 72 / 25.4, 297 * 72 / 25.4);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, 72 / 25.4, 72 / 25.4);
    cairo_translate(cr, 0, 297 - 105);
    DrawQrBillPaymentPart(cr, QrBillTextsFromPayload(payload, 1), &symbol.modules, kSlipAll & ~kSlipSwissCross);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    Render(pdf);
    EXPECT_EQ(ZbarDecode(Path("page.png")), payload);
}

TEST_F(PaymentPartTest, CaptionsInEachLanguageAndMarksForMissingData) {
    struct Case {
        int language;
        std::vector<std::string> captions;
    };
    const Case cases[] = {
        {1, {"Empfangsschein", "Zahlteil", "Konto / Zahlbar an", "Referenz", "Zusätzliche Informationen",
             "Zahlbar durch", "Währung", "Betrag", "Annahmestelle"}},
        {4, {"Empfangsschein", "Zahlteil"}},
        {2, {"Récépissé", "Section paiement", "Compte / Payable à", "Référence", "Informations supplémentaires",
             "Payable par", "Monnaie", "Montant", "Point de dépôt"}},
        {3, {"Ricevuta", "Sezione pagamento", "Conto / Pagabile a", "Riferimento", "Informazioni supplementari",
             "Pagabile da", "Valuta", "Importo", "Punto di accettazione"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        QrBillData data = SampleQrBill(1000);
        const std::string pdf = Path("bill.pdf");
        ASSERT_TRUE(WriteQrBillPdf(data, c.language, pdf, nullptr));
        const std::string text = Output("pdftotext -layout " + Quote(pdf) + " -");
        for (const std::string& caption : c.captions) EXPECT_NE(text.find(caption), std::string::npos) << caption;
        for (const char* value : {"CH44 3199 9123 0008 8901 2", "21 00000 00003 13947 14300 09017", "1 000.00",
                                  "Robert Schneider AG", "Rue du Lac 1268", "2501 Biel", "Grosse Marktgasse 28"})
            EXPECT_NE(text.find(value), std::string::npos) << value;
    }

    // No amount: the amount fields carry corner marks and the payload no
    // amount. A payer without name: the payer field with its caption for the
    // blank form.
    QrBillData blank = SampleQrBill(0);
    blank.esrType = kEsrQRplus;
    blank.debtor = QrAddress{};
    const std::string pdf = Path("blank.pdf");
    ASSERT_TRUE(WriteQrBillPdf(blank, 1, pdf, nullptr));
    const std::string text = Output("pdftotext -layout " + Quote(pdf) + " -");
    EXPECT_NE(text.find("Zahlbar durch (Name/Adresse)"), std::string::npos);
    EXPECT_EQ(text.find("1 949.75"), std::string::npos);
    const Gray page = Render(pdf);
    const double top = 297 - 105;
    // Corners of the payment part's amount field (40 x 15 mm) and the
    // receipt's (30 x 10 mm): their top left corners are dark, their centres light.
    EXPECT_TRUE(page.Dark(27.1, top + 70.1));
    EXPECT_FALSE(page.Dark(42, top + 75));
    EXPECT_TRUE(page.Dark(77.1, top + 72.4));
    EXPECT_FALSE(page.Dark(97, top + 79));
    QrBillData blankAgain = SampleQrBill(0);
    blankAgain.esrType = kEsrQRplus;
    blankAgain.debtor = QrAddress{};
    EXPECT_EQ(ZxingDecodePgm(Path("page.pgm")), BuildQrBillPayload(blankAgain));
}

TEST_F(PaymentPartTest, NoPageWithoutItsSymbol) {
    QrBillData data = SampleQrBill();
    data.customerNote = std::wstring(140, L'\u00e9');
    for (QrAddress* a : {&data.creditor, &data.debtor}) {
        a->companyName = a->lastName = std::wstring(70, L'\u00e4');
        a->street = std::wstring(70, L'\u00f6');
        a->zip = std::wstring(16, L'\u00fc');
        a->city = std::wstring(35, L'\u00e8');
    }
    const std::string pdf = Path("bill.pdf");
    { std::ofstream(pdf) << "old"; }
    std::string error;
    EXPECT_FALSE(WriteQrBillPdf(data, 1, pdf, &error));
    EXPECT_NE(error.find("needs more than version 25 at level M"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(pdf));
}

}  // namespace

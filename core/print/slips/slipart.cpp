// Slip bitmaps: drawn with cairo into 96-dpi rasters, and composed.
#include "print/slips/slipart.h"

#include "print/slips/paymentpart.h"
#include "print/slips/slipdraw.h"
#include "print/symbols/pathlist.h"

#include <cairo.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>

namespace rechnova::print {

namespace {

// About 3.78 pixels per millimetre, for the ESR and red slips and the detail canvas; the payment
// part has its own scale below.
constexpr double kPxPerMm96 = 96 / 25.4;
// The payment part's geometry is laid so that its symbol square falls on
// kComposeQrRect: 176 pixels for the 46 mm of the symbol.
constexpr double kQrPxPerMm = kComposeQrRect.width / kQrSymbolMm;
// 255 - 67 x 3.826 is about -1.3, so the slip's left edge lies just outside the raster; the
// vertical origin below is about 68 pixels, which leaves a white band above the slip. Both follow
// from kComposeQrRect, so moving that rectangle moves the geometry with it.
constexpr double kQrOriginX = kComposeQrRect.x - kQrSymbolLeftMm * kQrPxPerMm;
constexpr double kQrOriginY = kComposeQrRect.y - kQrSymbolTopMm * kQrPxPerMm;

// A white raster of width x height pixels with `draw` run in millimetre units
// (pxPerMm pixels each) from the origin ox, oy (pixels).
Bitmap Render(int width, int height, double pxPerMm, double ox, double oy, const std::function<void(cairo_t*)>& draw) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    // A new image surface is zeroed, which is black in RGB24, so the white ground has to be
    // painted.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Crisp rules and marks: a rule of one pixel must not become two grey ones.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // Translate comes before scale, so ox and oy count in pixels; the other way round they would
    // be multiplied by pxPerMm.
    cairo_translate(cr, ox, oy);
    cairo_scale(cr, pxPerMm, pxPerMm);
    // An empty function is allowed and leaves the raster white, which DetailBlank uses.
    if (draw) draw(cr);
    cairo_destroy(cr);
    // cairo requires the flush before the pixel memory is read directly.
    cairo_surface_flush(surface);
    Bitmap bitmap(width, height);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows may be padded, so the step from row to row is the stride and not width * 4.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // cairo stores each RGB24 pixel as a native 32-bit number with red in bits 16 to 23.
            // Reading it whole and shifting gives red, green, blue on either byte order.
            const uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
            uint8_t* p = bitmap.Pixel(x, y);
            p[0] = static_cast<uint8_t>(pixel >> 16);
            p[1] = static_cast<uint8_t>(pixel >> 8);
            p[2] = static_cast<uint8_t>(pixel);
        }
    // The surface owns the memory behind `data`, so it can go only after the copy.
    cairo_surface_destroy(surface);
    return bitmap;
}

void Rule(cairo_t* cr, double x0, double y0, double x1, double y1, double widthMm = 0.25) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, LineWidth(cr, widthMm));
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    StrokePath(cr);
    cairo_restore(cr);
}

void Box(cairo_t* cr, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, LineWidth(cr, 0.25));
    cairo_rectangle(cr, x, y, w, h);
    StrokePath(cr);
    cairo_restore(cr);
}

// The amount field of a slip: eight franc cells, two rappen cells, "CHF".
void AmountCells(cairo_t* cr, double x, double y) {
    // Eight cells, a gap of 2 mm and two cells make 10 x 5.08 + 2 = 52.8 mm. Starting 3 mm into a
    // section, the field ends at 55.8 on the receipt and 116.3 on the payment section, short of
    // the lines at 60.5 and 121.
    constexpr double kCell = 5.08;
    DrawText(cr, "CHF", x, y - 3.2, 6, true);
    for (int i = 0; i < 8; ++i) Box(cr, x + i * kCell, y, kCell, 6);
    for (int i = 0; i < 2; ++i) Box(cr, x + 8 * kCell + 2 + i * kCell, y, kCell, 6);
    // Sits in the 2 mm gap between the franc and the rappen cells.
    DrawText(cr, ".", x + 8 * kCell + 0.6, y + 2, 8, true);
}

constexpr double kSlipReceipt = 60.5;  // the receipt's right line
constexpr double kSlipMiddle = 121;    // the payment section's right line

// The ESR slip (orange) or the red payment slip, 210 x 104.4 mm: receipt,
// payment section and the section of the reference or the payment reason,
// with their captions in German, French and Italian; the coding-line zone at
// the bottom stays white.
void DrawSlipGeometry(cairo_t* cr, bool red) {
    // Draws in millimetres from the slip's top left corner, and serves both the bitmaps and
    // WriteSlipGeometryPicture, so a change here reaches screen and paper alike.
    constexpr double kWidth = 210;
    constexpr double kHeight = 104.4;
    // Half of the 0.25 mm rule is 0.125, so a centre at 0.15 keeps its full width inside the
    // picture.
    Rule(cr, 0, 0.15, kWidth, 0.15);
    Rule(cr, kSlipReceipt, 0, kSlipReceipt, kHeight);
    // Stops at 80, above the rule at 81, so that this line does not run into the coding-line zone.
    Rule(cr, kSlipMiddle, 0, kSlipMiddle, 80);
    // Receipt and payment section share one layout, shifted by 60.5 mm; x only selects the heading
    // and its size.
    for (double x : {3.0, kSlipReceipt + 3}) {
        DrawText(cr, x < kSlipReceipt ? "Empfangsschein / Récépissé / Ricevuta"
                                      : "Einzahlung Giro / Versement Virement / Versamento Girata",
                 x, 2.5, x < kSlipReceipt ? 6.5 : 5.5, true);
        DrawText(cr, "Einzahlung für / Versement pour / Versamento per", x, 7.5, 5.5, false);
        DrawText(cr, "Konto / Compte / Conto", x, 41, 5.5, false);
        AmountCells(cr, x, 52);
    }
    DrawText(cr, "Einbezahlt von / Versé par / Versato da", 3, 62, 5.5, false);
    DrawText(cr, "Die Annahmestelle", 57.5, 94, 5, false, true);
    DrawText(cr, "L'office de dépôt", 57.5, 96.5, 5, false, true);
    DrawText(cr, "L'ufficio d'accettazione", 57.5, 99, 5, false, true);
    if (red)
        DrawText(cr, "Zahlungszweck / Motif versement / Motivo versamento", kSlipMiddle + 3, 2.5, 5.5, false);
    else
        DrawText(cr, "Referenz-Nr. / N° de référence / N° di riferimento", kSlipMiddle + 3, 30, 5.5, false);
    // The payer label follows the box above it: the payment reason ends at 5.5 + 22 = 27.5 mm, the
    // reference at 33 + 6 = 39.
    DrawText(cr, "Einbezahlt von / Versé par / Versato da", kSlipMiddle + 3, red ? 31 : 43, 5.5, false);
    // The boxes come from the table that callers also get, so drawn frames and the positions
    // handed out cannot drift apart.
    for (const SlipBox& box : SlipTextBoxes(red)) Box(cr, box.x, box.y, box.width, box.height);
    // The coding line is printed into the white zone below this rule.
    Rule(cr, kSlipReceipt, 81, kWidth, 81, 0.15);
}

Bitmap QrGeometry() {
    // Rounded up so that the far edges are not cut off: about 802.1 becomes 803 pixels wide, and
    // the height about 469.7 becomes 470.
    const int width = static_cast<int>(std::ceil(kQrOriginX + kSlipWidthMm * kQrPxPerMm));
    const int height = static_cast<int>(std::ceil(kQrOriginY + kSlipHeightMm * kQrPxPerMm));
    // With kSlipLines alone, the empty texts and the null symbol are never drawn; no corner marks
    // appear either, although amount and payer are empty.
    return Render(width, height, kQrPxPerMm, kQrOriginX, kQrOriginY,
                  [](cairo_t* cr) { DrawQrBillPaymentPart(cr, QrBillTexts{}, nullptr, kSlipLines); });
}

// 11900 x 5920 twips at 96 dpi.
Bitmap EsrGeometry() {
    // At 96 dpi a pixel is 15 twips: 11900 / 15 rounds to 793 and 5920 / 15 to 395.
    return Render(793, 395, kPxPerMm96, 0, 0, [](cairo_t* cr) { DrawSlipGeometry(cr, false); });
}
Bitmap RedGeometry() {
    return Render(793, 395, kPxPerMm96, 0, 0, [](cairo_t* cr) { DrawSlipGeometry(cr, true); });
}

Bitmap SwissCross() {
    // Drawn four times larger than its place on the payment part, so that
    // the nearest-neighbour scaling keeps its edges.
    const int size = kComposeCrossRect.width * 4;
    // 28 x 4 = 112 pixels for 7 mm, a whole 16 pixels per millimetre.
    return Render(size, size, size / kSwissCrossMm, 0, 0,
                  [](cairo_t* cr) { DrawSwissCross(cr, 0, 0, kSwissCrossMm); });
}

Bitmap EmptyAmount(const PixelRect& rect) {
    const double inset = 0.75 * kPt / 2;  // half the mark's line inside the raster
    // Uses the payment part's scale and the exact size of its target rectangle, so composing
    // copies it without resizing. The left field of 92 x 40 pixels is about 24 x 10.5 mm.
    return Render(rect.width, rect.height, kQrPxPerMm, 0, 0, [&](cairo_t* cr) {
        DrawCornerMarks(cr, inset, inset, rect.width / kQrPxPerMm - 2 * inset, rect.height / kQrPxPerMm - 2 * inset);
    });
}
Bitmap EmptyAmountLeft() { return EmptyAmount(kComposeLeftBoxRect); }
Bitmap EmptyAmountRight() { return EmptyAmount(kComposeRightBoxRect); }

// 2400 x 6450 twips at 96 dpi.
constexpr int kDetailBlankWidth = 160;
// 6450 / 15 = 430 pixels. kBlankQrRect and kBlankDataMatrixRect must stay inside this canvas; the
// QR rectangle reaches 156 x 414.
constexpr int kDetailBlankHeight = 430;
Bitmap DetailBlank() { return Render(kDetailBlankWidth, kDetailBlankHeight, kPxPerMm96, 0, 0, nullptr); }

bool IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string InFolder(const std::string& folder, const char* name) {
    // Without this an empty folder would turn into a path at the root of the file system.
    if (folder.empty()) return {};
    const std::string path = folder.back() == '/' ? folder + name : folder + "/" + name;
    return IsFile(path) ? path : std::string();
}

void DrawInto(Bitmap& background, const std::string& imagePath, const PixelRect& rect) {
    Bitmap image;
    // An image that cannot be read leaves the background as it is, and the composition goes on
    // without it.
    if (ReadBmp(imagePath, image)) background.DrawScaled(image, rect.x, rect.y, rect.width, rect.height);
}

}  // namespace

// Callers can rely on the order: in both tables the first five boxes are the same, the sixth is
// the reference or the payment reason, and the seventh the payer. The tables are static, so the
// reference stays valid.
const std::vector<SlipBox>& SlipTextBoxes(bool red) {
    constexpr double kLeft = 3, kRight = kSlipReceipt + 3, kThird = kSlipMiddle + 3;
    static const std::vector<SlipBox> kEsr = {
        {kLeft, 10.5, 54, 28},       {kRight, 10.5, 54, 28},   // creditor
        {kLeft + 22, 40.5, 30, 4.5}, {kRight + 22, 40.5, 30, 4.5},  // account
        {kLeft, 65, 54, 24},                                   // payer on the receipt
        {kThird, 33, 84, 6},                                   // reference
        {kThird, 46, 84, 28},                                  // payer
    };
    static const std::vector<SlipBox> kRed = {
        {kLeft, 10.5, 54, 28},       {kRight, 10.5, 54, 28},
        {kLeft + 22, 40.5, 30, 4.5}, {kRight + 22, 40.5, 30, 4.5},
        {kLeft, 65, 54, 24},
        {kThird, 5.5, 84, 22},  // payment reason
        {kThird, 34, 84, 40},   // payer
    };
    return red ? kRed : kEsr;
}

// GetGeometryBitmap and GetSlipBitmap spell these names again; a renamed file has to be changed
// there too, or they return an empty path.
const std::vector<SlipArtworkFile>& SlipArtworkFiles() {
    static const std::vector<SlipArtworkFile> kFiles = {
        {"esrqr_geometry.bmp", QrGeometry},
        {"esrred_geometry.bmp", RedGeometry},
        {"esr_geometry.bmp", EsrGeometry},
        {"esrqr_swiss_cross.bmp", SwissCross},
        {"esrqr_empty_amount_right.bmp", EmptyAmountRight},
        {"esrqr_empty_amount_left.bmp", EmptyAmountLeft},
        {"esrqr_detail_blank.bmp", DetailBlank},
    };
    return kFiles;
}

bool WriteSlipArtwork(const std::string& folder) {
    bool ok = true;
    // The write stands left of the &&, so the remaining files are still written after one has
    // failed.
    for (const SlipArtworkFile& file : SlipArtworkFiles()) ok = WriteBmp(file.render(), folder + "/" + file.fileName) && ok;
    return ok;
}

std::string GetGeometryBitmap(const std::string& moduleFolder, const Invoice& invoice) {
    // The first match wins: an invoice with both a QR-bill and an ESR slip gets the QR geometry.
    const char* name = invoice.esrQR.bPresent    ? "esrqr_geometry.bmp"
                       : invoice.esrRed.bPresent ? "esrred_geometry.bmp"
                       : invoice.esr.bPresent    ? "esr_geometry.bmp"
                                                 : nullptr;
    return name ? InFolder(moduleFolder, name) : std::string();
}

std::string GetSlipBitmap(const std::string& moduleFolder, int kind) {
    switch (kind) {
        case kSlipBitmapSwissCross: return InFolder(moduleFolder, "esrqr_swiss_cross.bmp");
        case kSlipBitmapEmptyAmountRight: return InFolder(moduleFolder, "esrqr_empty_amount_right.bmp");
        case kSlipBitmapEmptyAmountLeft: return InFolder(moduleFolder, "esrqr_empty_amount_left.bmp");
        case kSlipBitmapDetailBlank: return InFolder(moduleFolder, "esrqr_detail_blank.bmp");
        default: return {};
    }
}

bool ComposeQRPaymentPart(const std::string& geometry, const std::string& qr, const std::string& cross,
                          bool keepBackground, const std::string& leftBox, const std::string& rightBox,
                          const std::string& output) {
    Bitmap background;
    // Returns before anything is written, so an existing output file stays untouched in these
    // cases.
    if (output.empty() || !ReadBmp(geometry, background)) return false;
    background.dpi = 96;
    // The geometry is read even when it is then painted over, because it sets the size of the
    // result.
    if (!keepBackground) background.Fill(255);
    // The symbol goes first because the cross covers its middle: (176 - 28) / 2 = 74, and 255 + 74
    // = 329, 133 + 74 = 207.
    DrawInto(background, qr, kComposeQrRect);
    DrawInto(background, cross, kComposeCrossRect);
    if (IsFile(leftBox)) DrawInto(background, leftBox, kComposeLeftBoxRect);
    if (IsFile(rightBox)) DrawInto(background, rightBox, kComposeRightBoxRect);
    return WriteBmp(background, output);
}

bool ComposeSymbolOnBlank(const std::string& blank, bool qr, const std::string& symbol, const std::string& output) {
    Bitmap background;
    if (output.empty() || !ReadBmp(blank, background)) return false;
    background.dpi = 96;
    // The chosen rectangle fixes the size; the symbol image is scaled to it whatever its own
    // dimensions are.
    DrawInto(background, symbol, qr ? kBlankQrRect : kBlankDataMatrixRect);
    return WriteBmp(background, output);
}

bool WriteSlipGeometryPicture(const std::string& path, bool red) {
    constexpr double kMmPerTwip = 25.4 / 1440;
    // 11900 twips are about 209.9 mm and 5920 about 104.4, the size DrawSlipGeometry lays out.
    return WriteVectorPicture(path, 11900 * kMmPerTwip, 5920 * kMmPerTwip, [red](cairo_t* cr) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        PaintAll(cr);
        DrawSlipGeometry(cr, red);
    });
}

bool WriteSymbolPicture(const SymbolMatrix& symbol, bool qr, bool onCanvas, const std::string& output) {
    const PixelRect rect = qr ? kBlankQrRect : kBlankDataMatrixRect;
    // Pixels divided by pixels per millimetre: the canvas becomes about 42.3 x 113.8 mm, a QR
    // symbol alone about 33.9 mm square.
    const double width = (onCanvas ? kDetailBlankWidth : rect.width) / kPxPerMm96;
    const double height = (onCanvas ? kDetailBlankHeight : rect.height) / kPxPerMm96;
    return WriteVectorPicture(output, width, height, [&](cairo_t* cr) {
        // Without the canvas no white ground is painted, and the symbol is stretched over the
        // whole picture.
        if (!onCanvas) return DrawSymbol(cr, symbol, 0, 0, width, height);
        cairo_set_source_rgb(cr, 1, 1, 1);
        PaintAll(cr);
        // Takes the same rectangle as ComposeSymbolOnBlank, so the vector page and the bitmap show
        // the symbol in the same place.
        DrawSymbol(cr, symbol, rect.x / kPxPerMm96, rect.y / kPxPerMm96, rect.width / kPxPerMm96,
                   rect.height / kPxPerMm96);
    });
}

}  // namespace rechnova::print

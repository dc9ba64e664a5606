// The slip bitmaps that lie beside the core: the geometry of the QR-bill
// payment part, of the red payment slip and of the ESR slip, the Swiss cross,
// the two empty amount fields and the blank detail canvas of service mode.
// All are drawn here (cairo) and written by the build as BMP files; the
// payment part and the symbol page are composed from them at print time.
#pragma once

#include "print/symbols/bitmap.h"
#include "print/symbols/symbolmatrix.h"

#include "model/invoice.h"

#include <string>
#include <vector>

namespace rechnova::print {

// A rectangle in pixels of a 96-dpi raster.
struct PixelRect {
    int x;
    int y;
    int width;
    int height;
};

// Where the composition draws on the QR-bill geometry...
inline constexpr PixelRect kComposeQrRect{255, 133, 176, 176};
inline constexpr PixelRect kComposeCrossRect{329, 207, 28, 28};
inline constexpr PixelRect kComposeLeftBoxRect{126, 348, 92, 40};
inline constexpr PixelRect kComposeRightBoxRect{335, 360, 154, 52};
// ...and on the blank detail canvas.
inline constexpr PixelRect kBlankQrRect{28, 286, 128, 128};
inline constexpr PixelRect kBlankDataMatrixRect{54, 290, 94, 94};

// Slip bitmap kinds of GetSlipBitmap.
inline constexpr int kSlipBitmapSwissCross = 10;
inline constexpr int kSlipBitmapEmptyAmountRight = 20;
inline constexpr int kSlipBitmapEmptyAmountLeft = 21;
inline constexpr int kSlipBitmapDetailBlank = 30;

struct SlipArtworkFile {
    const char* fileName;
    Bitmap (*render)();
};

// Every slip bitmap file with the function that draws it.
const std::vector<SlipArtworkFile>& SlipArtworkFiles();

// Draws every slip bitmap into `folder`; false when one cannot be written.
[[nodiscard]] bool WriteSlipArtwork(const std::string& folder);

// A rectangle in millimetres from the top left corner of a slip.
struct SlipBox {
    double x;
    double y;
    double width;
    double height;
};

// The boxes that the ESR slip's geometry (with `red`, the red payment slip's) draws around the
// slip's texts: the creditor on the receipt and on the payment section, their two accounts, the
// payer on the receipt and on the payment section, and the reference (ESR slip) or the payment
// reason (red slip). The amount cells are not among them.
const std::vector<SlipBox>& SlipTextBoxes(bool red);

// The ESR slip's geometry (with `red`, the red payment slip's) as a path picture for its place
// on the page, 11900 x 5920 twips: the vectors that the bitmap is drawn from, so that rules and
// labels stay sharp on paper. False when the file cannot be written; nothing is left then.
[[nodiscard]] bool WriteSlipGeometryPicture(const std::string& path, bool red);

// GetGeometryBitmap: "esrqr_geometry.bmp" when the invoice has a QR-bill,
// else "esrred_geometry.bmp" with a red payment slip, else "esr_geometry.bmp"
// with an ESR slip, in `moduleFolder`; empty when none applies or the file is missing.
std::string GetGeometryBitmap(const std::string& moduleFolder, const Invoice& invoice);
// GetSlipBitmap: the file of kind 10, 20, 21 or 30 in `moduleFolder`; empty
// for another kind or a missing file.
std::string GetSlipBitmap(const std::string& moduleFolder, int kind);

// ComposeQRPaymentPart: opens the geometry bitmap (at 96 dpi), fills it white
// unless `keepBackground`, draws the QR symbol and the Swiss cross into their
// rectangles and the empty amount fields when their files exist (nearest
// neighbour), and writes the result to `output`. Nothing is written for an
// empty output path or a geometry that cannot be read; an image that cannot
// be read is left out. True when the output was written.
bool ComposeQRPaymentPart(const std::string& geometry, const std::string& qr, const std::string& cross,
                          bool keepBackground, const std::string& leftBox, const std::string& rightBox,
                          const std::string& output);

// ComposeSymbolOnBlank: draws the QR symbol (qr true) or the DataMatrix
// symbol into its rectangle of the blank detail canvas and writes the result
// to `output`. As ComposeQRPaymentPart for missing files and an empty output.
bool ComposeSymbolOnBlank(const std::string& blank, bool qr, const std::string& symbol, const std::string& output);

// The same as vectors, for PDF pages: a path picture of the blank canvas (white,
// 160 x 430 pixels at 96 dpi) with the symbol's modules filling its rectangle;
// with `onCanvas` false, the symbol alone filling the picture. False when the
// file cannot be written.
[[nodiscard]] bool WriteSymbolPicture(const SymbolMatrix& symbol, bool qr, bool onCanvas, const std::string& output);

}  // namespace rechnova::print

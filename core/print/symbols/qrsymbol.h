// The QR symbol of a QR-bill payload, encoded with libqrencode.
#pragma once

#include "print/symbols/symbolmatrix.h"

#include <string>

namespace rechnova::print {

// The module size that a QR symbol bitmap is drawn with: 0.09 cm.
inline constexpr double kQrModuleCm = 0.09;

struct QrSymbol {
    int version = 0;
    bool levelM = true;
    SymbolMatrix modules;
};

// Encodes the payload in 8-bit mode at error correction level M (or L), with
// GetQRVersion(level, payload bytes + 1) as the smallest version; the encoder
// takes a larger one when the data needs it. Fails, with a text in `error`,
// when the payload needs a version above 25 at level M or 22 at level L, or
// when the encoder refuses it.
[[nodiscard]] bool MakeQrSymbol(const std::string& payload, bool levelM, QrSymbol& out, std::string* error);

// Writes the symbol as a BMP file with modules of 0.09 cm (4 pixels at 113
// dpi), black on white, without quiet zone, `extraRows` white pixel rows
// added below. False when the file cannot be written.
[[nodiscard]] bool WriteQrBitmap(const QrSymbol& symbol, const std::string& path, int extraRows = 0);

}  // namespace rechnova::print

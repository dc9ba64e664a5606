// QR symbols through libqrencode, loaded at the first QR symbol rather than linked: a print
// without one (a detail, a slip without QR) never maps it.
#include "print/symbols/qrsymbol.h"

#include "print/symbols/qrbill.h"

#include <qrencode.h>
#include <rechnova/loadedlibrary.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>

namespace rechnova::print {

namespace {

// Turns payload text into a grid of modules, and that grid into a bitmap. MakeQrSymbol takes the
// bound functions from Qrencode(), encodes, checks the version reached and copies the modules out,
// so the QrSymbol does not depend on the encoder's memory. WriteQrBitmap works from such a symbol
// alone and does not need the library.
constexpr int kQrModulePixels = 4;

struct QrencodeLibrary {
    decltype(&::QRcode_encodeData) encodeData = nullptr;
    decltype(&::QRcode_free) freeCode = nullptr;
    std::string error;  // why the library is not there; empty when it is
};

const QrencodeLibrary& Qrencode() {
    using sys::BoundTable;
    using sys::LoadedLibrary;
    // Initialised once, on the first call. A failed load is kept as well, so later calls report
    // the same error instead of trying again.
    static const QrencodeLibrary library =
        BoundTable<QrencodeLibrary>("libqrencode.so.4", [](LoadedLibrary& loaded, QrencodeLibrary& qrencode) {
            loaded.Bind(qrencode.encodeData, "QRcode_encodeData");
            loaded.Bind(qrencode.freeCode, "QRcode_free");
        });
    return library;
}

struct QrCodeFree {
    void operator()(QRcode* code) const { Qrencode().freeCode(code); }
};

}  // namespace

bool MakeQrSymbol(const std::string& payload, bool levelM, QrSymbol& out, std::string* error) {
    const QrencodeLibrary& qrencode = Qrencode();
    if (!qrencode.error.empty()) {
        if (error) *error = "no QR symbol: " + qrencode.error;
        return false;
    }
    const int maxVersion = levelM ? kQrMaxVersionM : kQrMaxVersionL;
    // A payload of 262 bytes is looked up as 263, which gives version 12 at level M and 10 at
    // level L.
    const int minVersion = GetQRVersion(levelM, payload.size() + 1);
    errno = 0;
    std::unique_ptr<QRcode, QrCodeFree> code(
        qrencode.encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()),
                            minVersion, levelM ? QR_ECLEVEL_M : QR_ECLEVEL_L));
    // The version passed in is only a lower bound and the encoder may go above it, so the limit
    // has to be checked on the result.
    if (!code || code->version > maxVersion) {
        if (error) {
            *error = "the QR payload of " + std::to_string(payload.size()) + " bytes needs more than version " +
                     std::to_string(maxVersion) + " at level " + (levelM ? "M" : "L");
        }
        return false;
    }
    QrSymbol symbol;
    symbol.version = code->version;
    symbol.levelM = levelM;
    symbol.modules.width = symbol.modules.height = code->width;
    symbol.modules.dark.resize(static_cast<size_t>(code->width) * code->width);
    // Only the lowest bit of a libqrencode module byte is its colour; the other bits describe the
    // module's role and would make light modules count as dark.
    for (size_t i = 0; i < symbol.modules.dark.size(); ++i) symbol.modules.dark[i] = code->data[i] & 1;
    out = std::move(symbol);
    return true;
}

bool WriteQrBitmap(const QrSymbol& symbol, const std::string& path, int extraRows) {
    // 4 / (0.09 / 2.54) is about 112.9, rounded to 113 dpi.
    const int dpi = static_cast<int>(std::lround(kQrModulePixels / (kQrModuleCm / 2.54)));
    return WriteSymbolBmp(symbol.modules, kQrModulePixels, 0, dpi, path, extraRows);
}

}  // namespace rechnova::print

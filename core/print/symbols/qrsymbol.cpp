// QR symbols through libqrencode.
#include "print/symbols/qrsymbol.h"

#include "print/symbols/qrbill.h"

#include <qrencode.h>

#include <cerrno>
#include <cmath>
#include <memory>

namespace rechnova::print {

namespace {

constexpr int kQrModulePixels = 4;

struct QrCodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

bool MakeQrSymbol(const std::string& payload, bool levelM, QrSymbol& out, std::string* error) {
    const int maxVersion = levelM ? kQrMaxVersionM : kQrMaxVersionL;
    const int minVersion = GetQRVersion(levelM, payload.size() + 1);
    errno = 0;
    std::unique_ptr<QRcode, QrCodeFree> code(
        QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()),
                          minVersion, levelM ? QR_ECLEVEL_M : QR_ECLEVEL_L));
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
    for (size_t i = 0; i < symbol.modules.dark.size(); ++i) symbol.modules.dark[i] = code->data[i] & 1;
    out = std::move(symbol);
    return true;
}

bool WriteQrBitmap(const QrSymbol& symbol, const std::string& path, int extraRows) {
    const int dpi = static_cast<int>(std::lround(kQrModulePixels / (kQrModuleCm / 2.54)));
    return WriteSymbolBmp(symbol.modules, kQrModulePixels, 0, dpi, path, extraRows);
}

}  // namespace rechnova::print

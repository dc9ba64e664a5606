// DataMatrix message and symbol.
#include "print/symbols/datamatrix.h"

#include <rechnova/invoicechecks.h>
#include <rechnova/sysutil.h>

#include <dmtx.h>

#include <charconv>
#include <cmath>

namespace rechnova::print {

// Builds a fixed-length message of fields that each end in "#", has libdmtx encode it and writes
// the modules as a bitmap. BuildDataMatrixMessage returns an empty string for a version it does
// not know, and MakeDataMatrixSymbol refuses that. For version 450 each service amount that still
// finds room is turned into cents and reduced to one digit here. For 1949.75 the number is 194975:
// from the right the digits count 1, 7, 9, 4, 9, 1, together 31, and 9 * 31 = 279 gives the check
// digit 9.
int LuhnCheckDigit(uint64_t number) {
    static constexpr int kDoubled[] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
    int sum = 0;
    bool doubled = true;  // the rightmost digit counts doubled
    do {
        const int digit = static_cast<int>(number % 10);
        sum += doubled ? kDoubled[digit] : digit;
        doubled = !doubled;
        number /= 10;
    } while (number != 0);
    return (9 * sum) % 10;
}

namespace {

std::string DateField(DATE date) { return sys::ToCp1252(CInvoiceChecks::FormatDate(&date, false, false)); }

std::string AmountField(double amount) {
    char text[64];
    // to_chars ignores the locale, so the decimal separator is always a point. An amount too long
    // for the buffer becomes "0.00".
    const auto result = std::to_chars(text, text + sizeof text, amount, std::chars_format::fixed, 2);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string("0.00");
}

// The cents of a service amount, rounded and made positive, in 64 bits.
uint64_t AmountCents(double amount) {
    const double cents = std::fabs(amount) * 100.0;
    // llround has no defined result for NaN, infinity or values beyond 64 bits. Those count as 0,
    // whose check digit is 0.
    if (!std::isfinite(cents) || cents >= 9.2e18) return 0;
    return static_cast<uint64_t>(std::llround(cents));
}

}  // namespace

std::string BuildDataMatrixMessage(int targetVersion, const DataMatrixData& data) {
    size_t length;
    if (targetVersion == 440) {
        length = kDataMatrixLength440;
    } else if (targetVersion == 450) {
        length = kDataMatrixLength450;
    } else {
        return {};
    }
    std::string message = sys::ToCp1252(data.codingLine) + "#" + sys::ToCp1252(data.billerGln) + "#" +
                          sys::ToCp1252(data.providerGln) + "#" + DateField(data.treatmentBegin) + "#" +
                          sys::ToCp1252(data.patientSsn) + "#" + DateField(data.patientBirthdate) + "#" +
                          AmountField(data.amountDue) + "#";
    // The size test also keeps the unsigned subtraction below from wrapping when the fields alone
    // fill the message.
    if (targetVersion == 450 && message.size() < length) {
        // Half the free characters, of which each amount uses two: after 100 characters room is
        // 34, enough for 17 amounts. Later amounts are dropped.
        long room = static_cast<long>(length - message.size()) / 2;
        for (double amount : data.serviceAmounts) {
            if (room <= 0) break;
            message += static_cast<char>('0' + LuhnCheckDigit(AmountCents(amount)));
            message += '#';
            room -= 2;
        }
    }
    // Does both jobs: pads a short message with "0" and cuts a long one, even in the middle of a
    // field.
    message.resize(length, '0');
    return message;
}

bool MakeDataMatrixSymbol(const std::string& message, SymbolMatrix& out) {
    if (message.empty()) return false;
    DmtxEncode* encode = dmtxEncodeCreate();
    if (!encode) return false;
    dmtxEncodeSetProp(encode, DmtxPropScheme, DmtxSchemeAscii);
    dmtxEncodeSetProp(encode, DmtxPropSizeRequest, DmtxSymbolSquareAuto);
    // One pixel per module and no margin make the image's pixels the symbol's modules, so the loop
    // below can copy them one to one.
    dmtxEncodeSetProp(encode, DmtxPropModuleSize, 1);
    dmtxEncodeSetProp(encode, DmtxPropMarginSize, 0);
    std::string copy = message;  // libdmtx takes a non-const buffer
    bool ok = dmtxEncodeDataMatrix(encode, static_cast<int>(copy.size()),
                                   reinterpret_cast<unsigned char*>(copy.data())) == DmtxPass;
    if (ok) {
        // The image belongs to the encoder, so it is read before dmtxEncodeDestroy and not freed
        // here.
        DmtxImage* image = encode->image;
        const int width = dmtxImageGetProp(image, DmtxPropWidth);
        const int height = dmtxImageGetProp(image, DmtxPropHeight);
        SymbolMatrix symbol;
        symbol.width = width;
        symbol.height = height;
        symbol.dark.resize(static_cast<size_t>(width) * height);
        for (int y = 0; y < height && ok; ++y)
            for (int x = 0; x < width; ++x) {
                int value = 0;
                // libdmtx counts image rows from the bottom.
                if (dmtxImageGetPixelValue(image, x, height - 1 - y, 0, &value) != DmtxPass) {
                    // The break leaves only the inner loop; the cleared flag ends the outer one
                    // and keeps `out` untouched.
                    ok = false;
                    break;
                }
                symbol.dark[static_cast<size_t>(y) * width + x] = value < 128 ? 1 : 0;
            }
        if (ok) out = std::move(symbol);
    }
    dmtxEncodeDestroy(&encode);
    return ok;
}

bool WriteDataMatrixBitmap(const SymbolMatrix& symbol, int targetVersion, const std::string& path) {
    constexpr int kModulePixels = 3;
    const double moduleCm = targetVersion == 440 ? 0.06 : 0.07;
    // Chosen so that three pixels print as one module: 3 / (0.06 / 2.54) = 127 dpi for 440, and
    // 108.86, rounded to 109, for 0.07 cm.
    const int dpi = static_cast<int>(std::lround(kModulePixels / (moduleCm / 2.54)));
    return WriteSymbolBmp(symbol, kModulePixels, 0, dpi, path);
}

}  // namespace rechnova::print

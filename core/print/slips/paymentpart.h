// The Swiss QR-bill payment part with its receipt, drawn as vectors by the
// public layout rules: 62 mm receipt and 148 mm payment part, 105 mm high,
// separated by perforation lines with scissors; headings and labels in German,
// French or Italian; the 46 mm QR symbol with the 7 mm Swiss cross in its
// centre; corner marks where the amount or the payer is left empty.
#pragma once

#include "print/symbols/qrbill.h"
#include "print/symbols/symbolmatrix.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace rechnova::print {

// Geometry of the payment part in millimetres, from its top left corner.
inline constexpr double kSlipWidthMm = 210;
inline constexpr double kSlipHeightMm = 105;
inline constexpr double kReceiptWidthMm = 62;
inline constexpr double kPaymentPartWidthMm = 148;
inline constexpr double kQrSymbolMm = 46;
inline constexpr double kQrSymbolLeftMm = 67;  // receipt + 5 mm margin
inline constexpr double kQrSymbolTopMm = 17;   // 5 mm margin, 7 mm title, 5 mm space
inline constexpr double kSwissCrossMm = 7;

// The payment part as a picture on a form page: the bottom 105 mm of an A4
// page, drawn with a margin of kPartPictureMarginMm above the part so that the
// separation line is drawn whole. Its place on the page in twips.
inline constexpr double kA4HeightMm = 297;
inline constexpr double kPartPictureMarginMm = 1;
constexpr int32_t TwipsOfMm(double mm) { return static_cast<int32_t>(mm * 1440 / 25.4 + 0.5); }
inline constexpr int32_t kPartPictureTop = TwipsOfMm(kA4HeightMm - kSlipHeightMm - kPartPictureMarginMm);
inline constexpr int32_t kPartPictureWidth = TwipsOfMm(kSlipWidthMm);
inline constexpr int32_t kPartPictureHeight = TwipsOfMm(kSlipHeightMm + kPartPictureMarginMm);

// Data languages of the captions: 2 French, 3 Italian, every other German.
int SlipLanguage(int dataLanguage);

// The texts shown in the receipt and the payment part.
struct QrBillTexts {
    int language = 1;
    std::wstring account;                     // IBAN in blocks of four
    std::vector<std::wstring> creditorLines;  // name, street, place
    std::wstring reference;                   // formatted; empty: no reference
    std::wstring additionalInformation;       // payment part only
    std::vector<std::wstring> debtorLines;    // empty: a field with corner marks
    std::wstring amount;                      // printed form; empty: fields with corner marks
};

// The texts that show what a payload (BuildQrBillPayload) carries: account in
// blocks, creditor and payer lines (street with house number; zip and city,
// with the country in front when it is not CH), the reference in blocks, the
// message, and the payload's amount grouped by three. A payer without name
// gives no payer lines.
QrBillTexts QrBillTextsFromPayload(const std::string& payload, int language);

// What the artwork shows.
enum SlipArtworkParts : unsigned {
    kSlipLines = 1,     // perforation lines with scissors
    kSlipCaptions = 2,  // headings and labels
    kSlipValues = 4,    // the texts of QrBillTexts
    kSlipAmountMarks = 8,
    kSlipDebtorMarks = 16,
    kSlipSwissCross = 32,  // on the symbol
    kSlipAll = 63,
};

// Draws the payment part into the context, whose user units are millimetres
// with the origin at the top left corner of the receipt. `symbol` may be null
// (no symbol, no cross). Corner marks follow the texts: the amount fields when
// `texts.amount` is empty, the payer field when there are no debtor lines.
void DrawQrBillPaymentPart(cairo_t* cr, const QrBillTexts& texts, const SymbolMatrix* symbol,
                           unsigned parts = kSlipAll);

// Writes the parts of the payment part as a path picture for kPartPictureTop
// and the rest of that place (vectors, as DrawQrBillPaymentPart draws them).
// False when the file cannot be written; nothing is left then.
[[nodiscard]] bool WriteQrBillPartPicture(const std::string& path, const QrBillTexts& texts, const SymbolMatrix* symbol,
                                          unsigned parts);

// Builds the payload (completing the addresses in `data`), makes the symbol at
// level M and writes a one-page A4 PDF with the payment part in its bottom
// 105 mm. When the symbol cannot be made nothing is written, `error` says why
// and the result is false; a file of that name is then removed as well, so
// that no payment part without its symbol remains.
[[nodiscard]] bool WriteQrBillPdf(QrBillData& data, int language, const std::string& path, std::string* error);

}  // namespace rechnova::print

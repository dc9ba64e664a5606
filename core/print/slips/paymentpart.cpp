// The QR-bill payment part drawn with cairo and pango. Lengths are
// millimetres; font sizes are points (1 pt = 25.4 / 72 mm).
#include "print/slips/paymentpart.h"

#include "print/slips/slipdraw.h"
#include "print/symbols/pathlist.h"
#include "print/symbols/qrsymbol.h"

#include <rechnova/invoicechecks.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <sstream>

namespace rechnova::print {

namespace {

// Equal to kSlipWidthMm, so the slip spans the whole page width and WriteQrBillPdf only has to
// shift it downwards.
constexpr double kA4WidthMm = 210;
constexpr double kMargin = 5;

// The three tables in CaptionsOf fill this struct by position. All members are plain char
// pointers, so a changed order here still compiles and puts the wrong captions on the slip.
struct Captions {
    const char* receipt;
    const char* paymentPart;
    const char* account;
    const char* reference;
    const char* additional;
    const char* payer;
    const char* payerEmpty;
    const char* currency;
    const char* amount;
    const char* acceptance;
};

// Runs the number through SlipLanguage first, so a language outside 1 to 3 ends at the German
// table. The tables are static, which keeps the returned reference valid after the call.
const Captions& CaptionsOf(int language) {
    static const Captions kGerman = {"Empfangsschein", "Zahlteil", "Konto / Zahlbar an", "Referenz",
                                     "Zusätzliche Informationen", "Zahlbar durch", "Zahlbar durch (Name/Adresse)",
                                     "Währung", "Betrag", "Annahmestelle"};
    static const Captions kFrench = {"Récépissé", "Section paiement", "Compte / Payable à", "Référence",
                                     "Informations supplémentaires", "Payable par", "Payable par (nom/adresse)",
                                     "Monnaie", "Montant", "Point de dépôt"};
    static const Captions kItalian = {"Ricevuta", "Sezione pagamento", "Conto / Pagabile a", "Riferimento",
                                      "Informazioni supplementari", "Pagabile da", "Pagabile da (nome/indirizzo)",
                                      "Valuta", "Importo", "Punto di accettazione"};
    switch (SlipLanguage(language)) {
        case 2: return kFrench;
        case 3: return kItalian;
        default: return kGerman;
    }
}


std::string Utf8(const std::wstring& text) { return sys::ToUtf8(text); }

// A text longer than `max` characters broken into lines at blanks (or hard).
std::vector<std::wstring> Wrap(const std::wstring& text, size_t max) {
    std::vector<std::wstring> lines;
    std::wstring rest = text;
    while (rest.size() > max) {
        // The search includes index max itself, so a line of exactly max characters followed by a
        // blank stays whole. With max 5, "hello world" is cut at 5 into "hello" and "world".
        size_t cut = rest.rfind(L' ', max);
        // A cut at 0 would push an empty line, and a word without a blank has no place to break;
        // both are cut hard at max, so every round shortens the rest and the loop ends.
        if (cut == std::wstring::npos || cut == 0) cut = max;
        lines.push_back(rest.substr(0, cut));
        // Drops just the one blank at the cut; after a hard cut inside a word no character is
        // lost.
        rest = rest.substr(cut + (rest[cut] == L' ' ? 1 : 0));
    }
    if (!rest.empty()) lines.push_back(rest);
    return lines;
}


void DrawLines(cairo_t* cr) {
    // The dash pattern, colour and width hold only up to the restore; otherwise the scissors and
    // corner marks drawn later would inherit them.
    cairo_save(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, LineWidth(cr, 0.2));
    // In user units, here millimetres: 1 mm drawn, 0.6 mm left open.
    const double dash[] = {1.0, 0.6};
    cairo_set_dash(cr, dash, 2, 0);
    // Two separate strokes in one path: the top edge over the full width, then the line between
    // receipt and payment part at x = 62. The top one is centred on y = 0, so half its width lies
    // above the slip.
    cairo_move_to(cr, 0, 0);
    cairo_line_to(cr, kSlipWidthMm, 0);
    cairo_move_to(cr, kReceiptWidthMm, 0);
    cairo_line_to(cr, kReceiptWidthMm, kSlipHeightMm);
    StrokePath(cr);
    cairo_restore(cr);
    // A white ground under each pair of scissors, so the line does not cross them.
    cairo_save(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // The ground runs from x = 5 to 10.4, and its middle, 7.7, is where the scissors are placed
    // below. Move both together, and keep the order of line, ground, scissors.
    cairo_rectangle(cr, 5, -1.6, 5.4, 3.2);
    cairo_rectangle(cr, kReceiptWidthMm - 1.6, 5, 3.2, 5.4);
    FillPath(cr);
    cairo_restore(cr);
    DrawScissors(cr, 7.7, 0, 5, 0);
    DrawScissors(cr, kReceiptWidthMm, 7.7, 5, M_PI / 2);
}

}  // namespace

// Mapping a result again gives the same number, so texts.language may pass through here a second
// time in CaptionsOf.
int SlipLanguage(int dataLanguage) { return dataLanguage == 2 || dataLanguage == 3 ? dataLanguage : 1; }

// Reads the payload by line position alone: account at index 3, creditor from 5, amount at 18,
// payer from 21, reference type and reference at 27 and 28, message at 29. A change to the
// payload's line order has to be followed here.
QrBillTexts QrBillTextsFromPayload(const std::string& payload, int language) {
    std::vector<std::wstring> l;
    std::istringstream in(payload);
    for (std::string line; std::getline(in, line);) {
        // getline splits at the line feed only, so a payload with CR LF line ends would keep the
        // CR in each text.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        l.push_back(sys::FromUtf8(line));
    }
    // Makes the fixed indices below valid for a short payload: absent lines become empty texts,
    // and lines past the 31st are dropped.
    l.resize(31);
    // Expects six lines from `first`: name, street, house number, zip, town, country. For the
    // payer that is 21 to 26.
    auto address = [&](size_t first) {
        std::vector<std::wstring> lines;
        if (l[first].empty()) return lines;
        lines.push_back(l[first]);
        // Street and house number, zip and town: each text keeps its own direction in the line.
        std::wstring street = BidiIsolated(l[first + 1]);
        if (!l[first + 2].empty()) street += L" " + BidiIsolated(l[first + 2]);
        if (!street.empty()) lines.push_back(street);
        std::wstring place = BidiIsolated(l[first + 3]) + L" " + BidiIsolated(l[first + 4]);
        // Zip 79100 in DE gives "DE-79100" before the town; CH or an empty country adds nothing.
        if (!l[first + 5].empty() && l[first + 5] != L"CH") place = l[first + 5] + L"-" + place;
        lines.push_back(place);
        return lines;
    };
    QrBillTexts t;
    t.language = SlipLanguage(language);
    t.account = CInvoiceChecks::FormatIBAN(l[3]);
    while (!t.account.empty() && t.account.back() == L' ') t.account.pop_back();
    t.creditorLines = address(5);
    if (!l[18].empty()) {
        // The amount must have digits on both sides of a point, two of them after it: "1234.50"
        // gives 1234 francs and 50 cents, handed on as 123450 cents. stoll throws on a text that
        // holds no number.
        const size_t point = l[18].find(L'.');
        const int64_t francs = std::stoll(sys::ToUtf8(l[18].substr(0, point)));
        const int64_t cents = std::stoll(sys::ToUtf8(l[18].substr(point + 1)));
        t.amount = QrPrintedAmountText(francs * 100 + cents);
    }
    t.debtorLines = address(21);
    // Type NON leaves the reference empty, and the drawing then skips the whole block with its
    // caption.
    if (l[27] != L"NON" && !l[28].empty()) t.reference = CInvoiceChecks::FormatReference(l[28]);
    t.additionalInformation = l[29];
    return t;
}



// The bits in `parts` decide what is painted, not where: the text positions advance even when
// captions or values are switched off. Pictures made separately with captions and with values
// therefore fit over each other.
void DrawQrBillPaymentPart(cairo_t* cr, const QrBillTexts& texts, const SymbolMatrix* symbol, unsigned parts) {
    const Captions& cap = CaptionsOf(texts.language);
    const bool captions = parts & kSlipCaptions;
    const bool values = parts & kSlipValues;
    const bool noAmount = texts.amount.empty();
    const bool noDebtor = texts.debtorLines.empty();

    if (parts & kSlipLines) DrawLines(cr);

    // ---------------------------------------------------------------- receipt
    // Labels 6 pt bold, values 8 pt, lines of 9 pt; the information section
    // runs from 12 mm to 68 mm.
    {
        const double x = kMargin;
        const double lineMm = 9 * kPt;
        if (captions) DrawText(cr, cap.receipt, x, kMargin, 11, true);
        double y = 12;
        // Each block moves y on by its label, its lines and one blank line. Four lines from y = 12
        // take six steps of 3.175 mm, so the next block starts at 31.05.
        auto block = [&](const char* label, const std::vector<std::wstring>& lines) {
            if (captions) DrawText(cr, label, x, y, 6, true);
            y += lineMm;
            for (const auto& line : lines) {
                if (values) DrawText(cr, Utf8(line), x, y, 8, false);
                y += lineMm;
            }
            y += lineMm;
        };
        std::vector<std::wstring> account = {texts.account};
        account.insert(account.end(), texts.creditorLines.begin(), texts.creditorLines.end());
        block(cap.account, account);
        if (!texts.reference.empty()) block(cap.reference, {texts.reference});
        if (noDebtor) {
            if (captions) DrawText(cr, cap.payerEmpty, x, y, 6, true);
            // The field ends at 5 + 52 = 57 mm, which keeps the 5 mm margin to the receipt's right
            // edge.
            if (parts & kSlipDebtorMarks) DrawCornerMarks(cr, x, y + lineMm + 0.5, 52, 20);
        } else {
            block(cap.payer, texts.debtorLines);
        }
        // Amount section from 68 mm.
        if (captions) {
            DrawText(cr, cap.currency, x, 68, 6, true);
            DrawText(cr, cap.amount, x + 12, 68, 6, true);
        }
        // The currency is printed even without an amount; only the figure gives way to corner
        // marks.
        if (values) DrawText(cr, "CHF", x, 68 + lineMm, 8, false);
        if (noAmount) {
            if (parts & kSlipAmountMarks) DrawCornerMarks(cr, kReceiptWidthMm - kMargin - 30, 68 + 2, 30, 10);
        } else if (values) {
            DrawText(cr, Utf8(texts.amount), x + 12, 68 + lineMm, 8, false);
        }
        // Acceptance point from 82 mm, right-aligned.
        if (captions) DrawText(cr, cap.acceptance, kReceiptWidthMm - kMargin, 82, 6, true, true);
    }

    // ---------------------------------------------------------------- payment part
    {
        const double left = kReceiptWidthMm + kMargin;
        if (captions) DrawText(cr, cap.paymentPart, left, kMargin, 11, true);
        if (symbol) {
            DrawSymbol(cr, *symbol, kQrSymbolLeftMm, kQrSymbolTopMm, kQrSymbolMm, kQrSymbolMm);
            // Centres the cross: 67 + (46 - 7) / 2 = 86.5 mm. It must be drawn after the symbol,
            // whose middle modules it covers.
            const double cross = kQrSymbolLeftMm + (kQrSymbolMm - kSwissCrossMm) / 2;
            if (parts & kSlipSwissCross)
                DrawSwissCross(cr, cross, kQrSymbolTopMm + (kQrSymbolMm - kSwissCrossMm) / 2, kSwissCrossMm);
        }
        // Amount section from 68 mm: labels 8 pt bold, values 10 pt.
        const double lineMm = 11 * kPt;
        if (captions) {
            DrawText(cr, cap.currency, left, 68, 8, true);
            DrawText(cr, cap.amount, left + 14, 68, 8, true);
        }
        if (values) DrawText(cr, "CHF", left, 68 + lineMm, 10, false);
        // The empty field spans 77 to 117 mm, 1 mm short of the information column at 118.
        if (noAmount) {
            // Clear of the currency on its left and of the information column.
            if (parts & kSlipAmountMarks) DrawCornerMarks(cr, left + 10, 68 + lineMm + 0.5, 40, 15);
        } else if (values) {
            DrawText(cr, Utf8(texts.amount), left + 14, 68 + lineMm, 10, false);
        }

        // Information section to the right of the symbol.
        const double x = kQrSymbolLeftMm + kQrSymbolMm + kMargin;
        double y = kMargin;
        auto block = [&](const char* label, const std::vector<std::wstring>& lines) {
            if (captions) DrawText(cr, label, x, y, 8, true);
            y += lineMm;
            for (const auto& line : lines) {
                if (values) DrawText(cr, Utf8(line), x, y, 10, false);
                y += lineMm;
            }
            y += lineMm * 0.8;
        };
        std::vector<std::wstring> account = {texts.account};
        account.insert(account.end(), texts.creditorLines.begin(), texts.creditorLines.end());
        block(cap.account, account);
        if (!texts.reference.empty()) block(cap.reference, {texts.reference});
        // The message is the only text wrapped here; addresses and references are drawn one line
        // per entry.
        if (!texts.additionalInformation.empty()) block(cap.additional, Wrap(texts.additionalInformation, 50));
        if (noDebtor) {
            if (captions) DrawText(cr, cap.payerEmpty, x, y, 8, true);
            if (parts & kSlipDebtorMarks) DrawCornerMarks(cr, x, y + lineMm + 0.5, 65, 25);
        } else {
            block(cap.payer, texts.debtorLines);
        }
    }
}

bool WriteQrBillPartPicture(const std::string& path, const QrBillTexts& texts, const SymbolMatrix* symbol,
                            unsigned parts) {
    return WriteVectorPicture(path, kSlipWidthMm, kSlipHeightMm + kPartPictureMarginMm, [&](cairo_t* cr) {
        // Moves the slip down by the margin that kPartPictureTop takes off the page position (297
        // - 105 - 1 = 191 mm), so the slip itself still begins at 192 mm.
        cairo_translate(cr, 0, kPartPictureMarginMm);
        DrawQrBillPaymentPart(cr, texts, symbol, parts);
    });
}

bool WriteQrBillPdf(QrBillData& data, int language, const std::string& path, std::string* error) {
    // Done before anything can fail, so an early return does not leave an older PDF under this
    // name. A file that does not exist is no error, hence the ignored result.
    std::remove(path.c_str());
    // The symbol and the printed texts both come from this one string, so what is read and what is
    // scanned agree.
    const std::string payload = BuildQrBillPayload(data);
    QrSymbol symbol;
    if (!MakeQrSymbol(payload, true, symbol, error)) return false;

    const bool ok = WriteVectorPicture(
        path, kA4WidthMm, kA4HeightMm,
        [&](cairo_t* cr) {
            cairo_translate(cr, 0, kA4HeightMm - kSlipHeightMm);
            DrawQrBillPaymentPart(cr, QrBillTextsFromPayload(payload, language), &symbol.modules);
        },
        true);
    // `error` may be null. A failed symbol has already returned above with its own message.
    if (!ok && error) *error = "the PDF file could not be written";
    return ok;
}

}  // namespace rechnova::print

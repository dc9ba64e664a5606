// The payment-slip section of the form fillers: the ESR slip, the red
// payment slip and, for 4.50 forms, the receipt and payment part of the
// QR-bill, with the print exclusions of the generation attributes.
#include "print/fillertext.h"
#include "print/llinvoice.h"
#include "print/symbols/qrbill.h"

#include <rechnova/qrbilltext.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <cwctype>
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace rechnova::print {

namespace {

const wchar_t* ByLanguage(int32_t language, const wchar_t* german, const wchar_t* french, const wchar_t* italian) {
    return language == 2 ? french : language == 3 ? italian : german;
}

// For the slip titles of tiers payant: the empty text for a language other than 1 to 3.
const wchar_t* Strict(int32_t language, const wchar_t* german, const wchar_t* french, const wchar_t* italian) {
    return language == 1 ? german : language == 2 ? french : language == 3 ? italian : L"";
}

std::wstring TrimRight(std::wstring text) {
    while (!text.empty() && std::iswspace(text.back())) text.pop_back();
    return text;
}

std::wstring Trim(std::wstring text) {
    text = TrimRight(std::move(text));
    size_t start = 0;
    while (start < text.size() && std::iswspace(text[start])) ++start;
    return text.substr(start);
}

// The characters of a text separated by one blank each.
std::wstring CellText(const std::wstring& text) {
    std::wstring cells;
    for (wchar_t c : text) {
        if (!cells.empty()) cells += L' ';
        cells += c;
    }
    return cells;
}

// The words of a text (what white space separates).
std::vector<std::wstring> Words(const std::wstring& text) {
    std::vector<std::wstring> words;
    std::wstring word;
    for (wchar_t c : text) {
        if (!std::iswspace(c)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Ends the lines in " …" after the last word that leaves room for it (as `fits` measures a
// line), "…" alone where no word does: the mark of a text that was cut.
void EndWithMark(std::vector<std::wstring>& lines, const std::function<bool(const std::wstring&)>& fits) {
    while (!lines.empty() && !fits(lines.back() + L" \u2026")) {
        const size_t blank = lines.back().rfind(L' ');
        if (blank == std::wstring::npos)
            lines.pop_back();
        else
            lines.back().resize(blank);
    }
    if (lines.empty())
        lines.push_back(L"\u2026");
    else
        lines.back() += L" \u2026";
}

using Fits = std::function<bool(const std::wstring&)>;

// The text in at most `maxLines` lines that `fits` takes, each ending where a line may end
// (rechnova::BreaksBefore: at a word's end, after a hyphen or a slash; blanks at a line's ends
// go), never before the mark "…"; a word's end is taken first, and only where the lines cannot
// be made so also a hyphen or a slash. None when the text needs more lines or holds a part (what
// lies between two such places) that no line takes whole.
std::optional<std::vector<std::wstring>> LayOut(const std::wstring& text, const Fits& fits, size_t maxLines,
                                                bool withinWords = false) {
    std::vector<std::wstring> lines;
    size_t at = 0;
    for (;;) {
        while (at < text.size() && std::iswspace(text[at])) ++at;
        if (at >= text.size()) return lines;
        const std::wstring rest = TrimRight(text.substr(at));
        if (lines.size() < maxLines && fits(rest)) {
            lines.push_back(rest);
            return lines;
        }
        // The last place whose line fits: lines grow with their places, so the first that does
        // not fit ends the search.
        size_t end = 0;
        for (size_t i = at + 1; lines.size() < maxLines && i < text.size(); ++i) {
            if (!rechnova::BreaksBefore(text, i) || (!withinWords && !std::iswspace(text[i])) ||
                text[i] == L'\u2026' || (std::iswspace(text[i]) && i + 1 < text.size() && text[i + 1] == L'\u2026'))
                continue;
            if (!fits(TrimRight(text.substr(at, i - at)))) break;
            end = i;
        }
        if (end == 0) return withinWords ? std::nullopt : LayOut(text, fits, maxLines, true);
        lines.push_back(TrimRight(text.substr(at, end - at)));
        at = end;
    }
}

// One block of the receipt or the payment part (a party's name, its street, its place): the
// text in at most `maxLines` lines (LayOut), followed by `tail` (the house number, which is never
// what is dropped). When it does not fit, or `cut` (a limit shortened it already), it ends in "…"
// after the last part that leaves room for the mark and the tail, in at most `cutLines` lines: a
// street or a place cut short stands on one line, the house number after the mark, and never
// goes on on the next line. A single part that no line takes whole is cut inside, on a grapheme
// boundary, and ends the block with the mark; so is the part that holds `lead` (where a place's
// city begins, after its zip) where it does not fit beside what stands before it: a place keeps
// the start of its city, never its zip alone.
std::vector<std::wstring> BlockLines(const std::wstring& text, const Fits& fits, size_t maxLines, size_t cutLines,
                                     bool cut, const std::wstring& tail = std::wstring(), size_t lead = 0) {
    const std::wstring after = tail.empty() ? L"" : (text.empty() ? L"" : L" ") + tail;
    if (!cut)
        if (auto lines = LayOut(text + after, fits, maxLines)) return *lines;
    // The parts: where a line may end, and whether each part fits a line whole.
    std::vector<size_t> places{0};
    for (size_t i = 1; i < text.size(); ++i)
        if (rechnova::BreaksBefore(text, i)) places.push_back(i);
    places.push_back(text.size());
    for (size_t end = cut ? text.size() : text.size() - (text.empty() ? 0 : 1); end > 0; --end) {
        const auto next = std::lower_bound(places.begin(), places.end(), end);
        const bool place = *next == end;
        if (!place) {
            // Inside a part only when no line takes that part whole, or at the lead.
            const size_t from = *(next - 1), to = *next;
            const bool atLead = lead > 0 && from <= lead && lead < to;
            if (!atLead && fits(Trim(text.substr(from, to - from)))) continue;
            if (rechnova::GraphemeCut(text, end) != end) continue;
        }
        const std::wstring kept = TrimRight(text.substr(0, end));
        if (kept.empty()) continue;
        const bool wordEnd = end == text.size() || std::iswspace(text[end]);
        if (auto lines = LayOut(kept + (place && wordEnd ? L" \u2026" : L"\u2026") + after, fits, cutLines))
            return *lines;
    }
    if (auto lines = LayOut(L"\u2026" + after, fits, cutLines)) return *lines;
    return {L"\u2026"};
}

const wchar_t* const kSlipFields450[] = {
    L"IBAN_NUMBER_TITLE", L"IBAN_NUMBER", L"REFERENCE_NUMBER_TITLE", L"REFERENCE_NUMBER",
    L"ESR_CREDITOR_LASTNAME", L"ESR_CREDITOR_FIRSTNAME", L"ESR_CREDITOR_COMPANY", L"ESR_CREDITOR_SUBADDRESS",
    L"ESR_CREDITOR_STREET", L"ESR_CREDITOR_POBOX", L"ESR_CREDITOR_ZIP", L"ESR_CREDITOR_CITY",
    L"ESR_DEBITOR_LASTNAME", L"ESR_DEBITOR_FIRSTNAME", L"ESR_DEBITOR_COMPANY", L"ESR_DEBITOR_SUBADDRESS",
    L"ESR_DEBITOR_STREET", L"ESR_DEBITOR_POBOX", L"ESR_DEBITOR_ZIP", L"ESR_DEBITOR_CITY",
    L"ESR_BANK_NAME", L"ESR_BANK_ADDRESS", L"ESR_IN_FAVOR", L"ESR_BANK_ACCOUNT",
    L"ESR_BANK_ACCOUNT_CLEARINGNUMBER", L"ESR_CODINGLINE1", L"ESR_CODINGLINE2", L"ESR_BLOCK_REF_B1",
    L"ESR_BLOCK_REF_B2", L"ESR_BLOCK_REFERENCE", L"ESR_REMARKS", L"ESR_AMOUNT_DUE_FRANCS",
    L"ESR_AMOUNT_DUE_RAPPEN", L"QR_RECEIPT_TITLE", L"QR_RECEIPTINFORMATION_TITLE", L"QR_RECEIPTINFORMATION",
    L"QR_RECEIPTCURRENCY_TITLE", L"QR_RECEIPTCURRENCY", L"QR_RECEIPTAMOUNT_DUE_TITLE",
    L"QR_RECEIPTRECEIVING_OFFICE_TITLE", L"QR_RECEIPTAMOUNT_DUE", L"QR_PAYMENT_TITLE", L"QR_CURRENCY_TITLE",
    L"QR_CURRENCY", L"QR_AMOUNT_DUE_TITLE", L"QR_AMOUNT_DUE", L"QR_INFORMATION_TITLE", L"QR_INFORMATION",
};

const wchar_t* const kSlipFields440[] = {
    L"INVOICE_AMOUNT_DUE_FRANCS", L"INVOICE_AMOUNT_DUE_RAPPEN", L"ESR_BANK_ACCOUNT", L"ESR_BANK_NAME",
    L"ESR_BANK_ADDRESS", L"ESR_IN_FAVOR", L"ESR_BANK_ACCOUNT_CLEARINGNUMBER", L"ESR_CODINGLINE1",
    L"ESR_CODINGLINE2", L"ESR_BLOCK_REF_B1", L"ESR_BLOCK_REF_B2", L"ESR_BLOCK_REFERENCE", L"ESR_REMARKS",
    L"IBAN_NUMBER_TITLE", L"IBAN_NUMBER", L"REFERENCE_NUMBER_TITLE", L"REFERENCE_NUMBER",
};

}  // namespace

bool CllInvoiceFiller::Has(LONG attribute) const {
    LONG attributes = m_job.generationAttributes;
    if (attributes & enExcludeESRInPrint) attributes |= 2046;  // creditor ... remarks
    return (attributes & attribute) != 0;
}

void CllInvoiceFiller::ClearSlipFields(int32_t row) {
    if (m_is450)
        for (const wchar_t* name : kSlipFields450) SetField(row, name, L"");
    else
        for (const wchar_t* name : kSlipFields440) SetField(row, name, L"");
}

LONG CllInvoiceFiller::FillPaymentSlip(int32_t row) {
    if (!m_invoice) return -1;
    ClearSlipFields(row);
    if (m_invoice->esrQR.bPresent) return Has(enExcludeESRInPrint) ? 0 : FillQRBill(row);
    if (m_invoice->esrRed.bPresent) return FillEsrRedSlip(row);
    return FillEsrSlip(row);
}

void CllInvoiceFiller::FillSlipBank(const AddressRecord& bank) {
    const std::wstring blank = (m_is450 && bank.eAddressType != enAddressUndefined) ? L" " : L"";
    // The bank's two lines join its texts, each keeping its own direction (BidiIsolated).
    const std::wstring addressLine = BidiIsolated(ZipWithCountry(bank.bstrZip.str(), bank.bstrCountryCode.str())) +
                                     L" " + BidiIsolated(bank.bstrCity.str());
    if (Has(enExcludeBankInPrint)) {
        SetField(0, L"ESR_BANK_NAME", blank);
        SetField(0, L"ESR_BANK_ADDRESS", blank);
    } else if (Has(enExcludeBankNameInPrint)) {
        SetField(0, L"ESR_BANK_NAME", blank);
        if (!m_is450) SetField(0, L"ESR_BANK_ADDRESS", addressLine);
    } else if (m_is450 && bank.eAddressType == enAddressUndefined) {
        SetField(0, L"ESR_BANK_NAME", L"");
        SetField(0, L"ESR_BANK_ADDRESS", L"");
    } else {
        SetField(0, L"ESR_BANK_NAME", BidiIsolated(bank.bstrFamilyname.str()) + L" " + BidiIsolated(bank.bstrGivenname.str()));
        SetField(0, L"ESR_BANK_ADDRESS", addressLine);
    }
    std::wstring inFavor;
    if (!bank.bstrFamilyname.str().empty())
        inFavor = (Has(enIncludeInFavorOfInPrint) || Has(enIncludeGeometryInPrint))
                      ? Strict(Language(), L"Zugunsten von", L"En faveur de", L"A favore di")
                      : L" ";
    SetField(0, L"ESR_IN_FAVOR", inFavor);
}

void CllInvoiceFiller::FillSlipHead(const AddressRecord& bank, const std::wstring& line1, const std::wstring& line2) {
    FillSlipBank(bank);
    const std::wstring francsName = m_is450 ? L"ESR_AMOUNT_DUE_FRANCS" : L"INVOICE_AMOUNT_DUE_FRANCS";
    const std::wstring rappenName = m_is450 ? L"ESR_AMOUNT_DUE_RAPPEN" : L"INVOICE_AMOUNT_DUE_RAPPEN";
    // Nothing payable (a credit, nothing due): the amount is voided and no coding line printed.
    const bool payable = IsPayable(*m_invoice);
    std::wstring francs, rappen;
    if (Has(enExcludeAmountInPrint)) {
    } else if (payable) {
        const std::wstring text = Money(m_invoice->balance.dAmountDue);
        francs = text.substr(0, text.size() - 3);
        rappen = text.substr(text.size() - 2);
    } else {
        francs = L"XXXXX";
        rappen = L"XX";
    }
    SetField(0, francsName, francs);
    SetField(0, rappenName, rappen);
    // The same for the digit cells of the slip: one character a cell, the characters
    // separated by blanks (the forms print them in a monospaced font of half a cell's advance).
    SetField(0, L"ESR_AMOUNT_FRANCS_CELLS", CellText(francs));
    SetField(0, L"ESR_AMOUNT_RAPPEN_CELLS", CellText(rappen));
    const bool noLines = Has(enExcludeCodinglinesInPrint) || !payable;
    SetField(0, L"ESR_CODINGLINE1", noLines ? L"" : line1);
    SetField(0, L"ESR_CODINGLINE2", noLines ? L"" : line2);
}

void CllInvoiceFiller::FillSlipParties(const AddressRecord& creditor) {
    FillSlipParty(m_is450 ? L"ESR_CREDITOR_" : L"ESR_BILLER_", creditor, Has(enExcludeCreditorInPrint),
                  Has(enExcludeCreditorNameInPrint));
    FillSlipParty(m_is450 ? L"ESR_DEBITOR_" : L"ESR_RECEIVER_", m_invoice->debitor.address,
                  Has(enExcludeDebitorInPrint), Has(enExcludeDebitorNameInPrint));
}

void CllInvoiceFiller::FillSlipParty(const std::wstring& prefix, const AddressRecord& a, bool partyExcluded,
                                     bool nameExcluded) {
    const bool none = partyExcluded || a.eAddressType == enAddressUndefined;
    auto value = [&](const std::wstring& excludedName, const std::wstring& otherwise) {
        if (none) return std::wstring();
        return nameExcluded ? excludedName : otherwise;
    };
    const std::wstring zip = ZipWithCountry(a.bstrZip.str(), a.bstrCountryCode.str());
    std::wstring subaddress = a.bstrSubaddressing.str();
    // A company name whose department a limit cut short ends in "…" where it prints.
    const std::wstring cutMark = a.bNameCut ? L" \u2026" : L"";
    if (m_is450 && subaddress.empty() && !a.bstrDepartment.str().empty())
        subaddress = a.bstrDepartment.str() + cutMark;
    if (!m_is450) {
        SetField(0, prefix + L"SALUTATION", value(L"", a.bstrSalutation.str()));
        SetField(0, prefix + L"TITLE", value(L"", a.bstrTitle.str()));
    }
    SetField(0, prefix + L"FIRSTNAME", value(L"", a.bstrPersonGivenname.str()));
    SetField(0, prefix + L"LASTNAME", value(L" ", a.bstrPersonFamilyname.str()));
    SetField(0, prefix + L"COMPANY", value(L" ", a.bstrCompanyName.str()));
    if (!m_is450) {
        SetField(0, prefix + L"DEPARTMENT", value(L"", a.bstrDepartment.str() + cutMark));
        // The name line of the 4.40 slips: company, department, title, last and first name,
        // only the given ones, each separated by one blank and keeping its own direction; a blank
        // when none is (the line stays).
        std::wstring name;
        for (const std::wstring& part :
             {value(L"", a.bstrCompanyName.str()), value(L"", a.bstrDepartment.str()), value(L"", a.bstrTitle.str()),
              value(L"", a.bstrPersonFamilyname.str()), value(L"", a.bstrPersonGivenname.str())}) {
            const std::wstring trimmed = Trim(part);
            if (trimmed.empty()) continue;
            if (!name.empty()) name += L' ';
            AppendBidiIsolated(&name, trimmed);
        }
        if (!none && !a.bstrDepartment.str().empty()) name += cutMark;
        SetField(0, prefix + L"NAME", name.empty() ? L" " : name);
    }
    SetField(0, prefix + L"SUBADDRESS", value(a.bstrSubaddressing.str(), subaddress));
    SetField(0, prefix + L"STREET", value(a.bstrStreet.str(), a.bstrStreet.str()));
    SetField(0, prefix + L"POBOX", value(a.bstrPoBox.str(), a.bstrPoBox.str()));
    SetField(0, prefix + L"ZIP", value(zip, zip));
    SetField(0, prefix + L"CITY", value(a.bstrCity.str(), a.bstrCity.str()));
}

LONG CllInvoiceFiller::FillEsrSlip(int32_t row) {
    if (!m_invoice) return -1;
    const Invoice& inv = *m_invoice;
    const EsrRecord& esr = inv.esr;
    FillSlipHead(esr.bankAddress, esr.bstrCodingLine.str(), L"");
    if (Has(enExcludeAccountingInPrint)) {
        SetField(row, L"ESR_BANK_ACCOUNT", L"");
        SetField(row, L"ESR_BLOCK_REFERENCE", L"");
        SetField(row, L"ESR_BLOCK_REF_B1", L" ");
        SetField(row, L"ESR_BLOCK_REF_B2", L" ");
    } else {
        SetField(row, L"ESR_BANK_ACCOUNT", esr.bstrBankAccount.str());
        SetField(row, L"ESR_REFERENCE_NUMBER", esr.bstrReferenceNumber.str());
        const std::wstring formatted = CInvoiceBase::FormatReference(esr.bstrReferenceNumber.str());
        std::wstring first, second;
        CInvoiceBase::SplitReferenceBlocks(formatted, first, second);
        SetField(row, L"ESR_BLOCK_REFERENCE", formatted);
        SetField(row, L"ESR_BLOCK_REF_B1", first);
        SetField(row, L"ESR_BLOCK_REF_B2", second);
    }
    FillSlipParties(esr.creditorAddress);
    if (inv.tiers.eTiersMode == enTiersPayant) {
        const int32_t language = Language();
        SetField(row, L"IBAN_NUMBER_TITLE", Strict(language, L"Teilnehmer-Nr.:", L"N° du client:", L"N° di cliente:"));
        SetField(row, L"IBAN_NUMBER", esr.bstrParticipantNumber.str());
        SetField(row, L"REFERENCE_NUMBER_TITLE",
                 Strict(language, L"Referenz-Nr.:", L"N° de référence:", L"N° di riferimento:"));
        SetField(row, L"REFERENCE_NUMBER", CInvoiceBase::FormatReference(esr.bstrReferenceNumber.str()));
    }
    return 0;
}

LONG CllInvoiceFiller::FillEsrRedSlip(int32_t row) {
    if (!m_invoice) return -1;
    const Invoice& inv = *m_invoice;
    const EsrRedRecord& red = inv.esrRed;
    FillSlipHead(red.bankAddress, red.bstrCodingLine1.str(), red.bstrCodingLine2.str());
    if (Has(enExcludeAccountingInPrint)) {
        SetField(row, L"ESR_BANK_ACCOUNT", L"");
        SetField(row, L"ESR_BANK_ACCOUNT_CLEARINGNUMBER", L"");
    } else {
        // The IBAN as stored, in blocks of four.
        std::wstring blocks;
        if (red.bPaymentToBank) {
            const std::wstring iban = red.bstrIBAN.str();
            for (size_t i = 0; i < iban.size(); i += 4) blocks += (i ? L" " : L"") + iban.substr(i, 4);
        }
        SetField(row, L"ESR_BANK_ACCOUNT_CLEARINGNUMBER", blocks);
        SetField(row, L"ESR_BANK_ACCOUNT", red.bstrPostAccount.str());
    }
    SetField(row, L"ESR_REMARKS", Has(enExcludeRemarksInPrint) ? L"" : red.bstrRemarks.str());
    FillSlipParties(red.creditorAddress);
    if (inv.tiers.eTiersMode == enTiersPayant && !red.bstrIBAN.str().empty()) {
        SetField(row, L"IBAN_NUMBER_TITLE", L"IBAN:");
        SetField(row, L"IBAN_NUMBER", CInvoiceBase::FormatIBAN(red.bstrIBAN.str()));
    }
    return 0;
}

bool CllInvoiceFiller::FitsInformationBox(const std::wstring& line, bool paymentPart) const {
    const BoxFont& font = paymentPart ? m_job.qrInformationFont : m_job.qrReceiptFont;
    const double width = TextWidthTwips(font, rechnova::sys::ToUtf8(line));
    // Unmeasured, a character counts as wide as the font is high.
    return (width >= 0 ? width : double(line.size()) * font.points * 20) <=
           (paymentPart ? m_job.qrInformationWidth : m_job.qrReceiptWidth);
}

void CllInvoiceFiller::BuildQRAddressLines(size_t width, const AddressRecord& a, bool creditor, std::wstring* lines,
                                           std::wstring* captions, bool inBox) const {
    // Every line holds `width` characters and no more than its box, on the payment part
    // (`inBox`) as on the receipt.
    const Fits fits = [&](const std::wstring& line) { return line.size() <= width && FitsInformationBox(line, inBox); };
    lines->clear();
    captions->clear();
    // The party's three blocks as the symbol carries them: its name, its street with the house
    // number, its place; each with whether a limit cut it short. Each takes two lines by one
    // rule (BlockLines): whole between words in two lines; cut short, a name in two lines, a
    // street or a place on one line with its mark.
    struct Part {
        std::wstring text;
        bool cut;
        std::wstring tail;  // the house number
        size_t lead = 0;    // where a place's city begins, after its zip
    };
    // The name as given: a creditor's whole name where its record keeps one (the symbol carries
    // it, not the file's cut fields).
    const bool company = a.eAddressType == enAddressCompany;
    const std::wstring whole = a.bstrWholeName.str();
    const std::wstring name =
        whole.empty() ? QrBillName(creditor, company, a.bstrCompanyName.str(), a.bstrDepartment.str(),
                                   a.bstrPersonGivenname.str(), a.bstrPersonFamilyname.str())
                      : (company ? whole : QrBillName(creditor, false, L"", L"", a.bstrPersonGivenname.str(), whole));
    const bool nameCut = whole.empty() && a.bNameCut;
    const std::wstring street = !Trim(a.bstrStreet.str()).empty() ? a.bstrStreet.str() : a.bstrPoBox.str();
    std::vector<Part> parts;
    // The name's lines as the symbol carries it (`carried`; `cut`: its end was cut): whole where
    // it fits; else a person's given names give way first (to the room the family name leaves,
    // then to an initial, as PersonNameLine shortens them); else its end goes, with the mark.
    const std::wstring givenName = Trim(QrBillText(a.bstrPersonGivenname.str()));
    const std::wstring familyName = Trim(QrBillText(whole.empty() ? a.bstrPersonFamilyname.str() : whole));
    auto ShownNameLines = [&](const std::wstring& carried, bool cut) {
        const bool person = !company && whole.empty() && !givenName.empty();
        // The symbol's end was cut when the family name alone passed its room.
        const bool endCut = person ? cut && familyName.size() + 3 > kQrNameMax : cut;
        if (!endCut)
            if (auto shown = LayOut(carried, fits, 2)) return *shown;
        if (person && !endCut)
            for (size_t room = std::min(carried.size(), 2 * width); room >= familyName.size() + 3; --room)
                if (auto shown = LayOut(PersonNameLine(givenName, familyName, room, L""), fits, 2)) return *shown;
        return BlockLines(carried, fits, 2, 2, endCut);
    };
    std::vector<std::wstring> nameLines;
    std::vector<std::wstring> fields;
    for (size_t at = 0; at <= m_job.qrPayload.size() && !m_job.qrPayload.empty();) {
        size_t end = m_job.qrPayload.find("\r\n", at);
        if (end == std::string::npos) end = m_job.qrPayload.size();
        fields.push_back(sys::FromUtf8(m_job.qrPayload.substr(at, end - at)));
        at = end + 2;
    }
    if (fields.size() == 31) {
        // Where the symbol holds less of the words than the record gave, the payload cut them.
        const size_t first = creditor ? 5 : 21;
        auto letters = [](const std::wstring& text) {
            size_t n = 0;
            for (const std::wstring& word : Words(text)) n += word.size();
            return n;
        };
        auto shorter = [&](const std::wstring& given, const std::wstring& carried) {
            return letters(QrBillText(given)) > letters(carried);
        };
        if (fields[first].empty()) return;
        const std::wstring& houseNumber = fields[first + 2];
        const std::wstring place = BidiIsolated(fields[first + 3]) + L" " + BidiIsolated(fields[first + 4]);
        const std::wstring& country = fields[first + 5];
        nameLines = ShownNameLines(fields[first], nameCut || shorter(name, fields[first]));
        if (!fields[first + 1].empty() || !houseNumber.empty())
            parts.push_back({BidiIsolated(fields[first + 1]),
                             shorter(street, fields[first + 1] + (houseNumber.empty() ? L"" : L" " + houseNumber)),
                             BidiIsolated(houseNumber)});
        const std::wstring placeText = ZipWithCountry(place, country);
        parts.push_back({placeText, a.bCityCut || shorter(a.bstrZip.str() + L" " + a.bstrCity.str(), place), L"",
                         placeText.size() - BidiIsolated(fields[first + 4]).size()});
    } else {
        // No symbol (a voided payment part): the record's texts within the payload's limits.
        bool cut = false;
        // A person's given names give way before the family name, as in the symbol.
        const std::wstring shownName =
            company ? CutAtWord(Trim(QrBillText(name)), kQrNameMax, &cut, L"")
                    : PersonNameLine(Trim(QrBillText(a.bstrPersonGivenname.str())),
                                     Trim(QrBillText(whole.empty() ? a.bstrPersonFamilyname.str() : whole)), kQrNameMax,
                                     L"");
        if (!company) cut = shownName != Trim(QrBillText(name));
        if (shownName.empty()) return;
        nameLines = ShownNameLines(shownName, cut || nameCut);
        // The street and its house number as the symbol splits and cuts them.
        std::wstring houseNumber;
        const std::wstring streetPart =
            !Trim(a.bstrStreet.str()).empty() ? SplitHouseNumber(a.bstrStreet.str(), houseNumber) : street;
        bool numberCut = false;
        const std::wstring shownStreet = CutAtWord(Trim(QrBillText(streetPart)), kQrStreetMax, &cut, L"");
        const std::wstring shownNumber = CutAtWord(Trim(QrBillText(houseNumber)), kQrHouseNumberMax, &numberCut, L"");
        if (!shownStreet.empty() || !shownNumber.empty()) parts.push_back({shownStreet, cut || numberCut, shownNumber});
        if (!a.bstrCity.str().empty()) {
            bool zipCut = false;
            const std::wstring zip = CutAtWord(Trim(QrBillText(a.bstrZip.str())), kQrZipMax, &zipCut, L"");
            const std::wstring city = CutAtWord(Trim(QrBillText(a.bstrCity.str())), kQrCityMax, &cut, L"");
            const std::wstring country = QrBillCountryCode(a.bstrCountryCode.str());
            const std::wstring place = ZipWithCountry(BidiIsolated(zip) + L" " + BidiIsolated(city), country);
            parts.push_back({place, cut || zipCut || a.bCityCut, L"", place.size() - BidiIsolated(city).size()});
        }
    }
    for (size_t i = 0; i < nameLines.size(); ++i) {
        *lines += nameLines[i] + L"\n";
        *captions += i == 0 ? L" \n" : L"\n";
    }
    for (const Part& part : parts) {
        const std::vector<std::wstring> broken = BlockLines(part.text, fits, 2, 1, part.cut, part.tail, part.lead);
        for (size_t i = 0; i < broken.size(); ++i) {
            *lines += broken[i] + L"\n";
            *captions += i == 0 ? L" \n" : L"\n";
        }
    }
}

void CllInvoiceFiller::BuildQRAdditionalInfo(std::wstring* text, std::wstring* captions) const {
    text->clear();
    captions->clear();
    const EsrQRRecord& qr = m_invoice->esrQR;
    // The message as the symbol carries it: the customer note and, for the red QR slip, a blank
    // and the remarks; at most 140 characters. Printed, the note and every payment reason begin
    // a line of their own (the blank before each becomes the line break) and the lines break
    // between words as wide as the box. A text cut short, by the 140 characters, the five lines
    // or a word wider than the box, ends in "…" between words.
    // Both in the QR-bill's character set, as the symbol carries them; the remarks piece by
    // piece, so that each payment reason keeps its place.
    // A note or remarks that Finalize cut to their length end in "…" as a word of their own.
    const std::wstring note =
        QrBillText(qr.bstrCustomerNote.str()) + (qr.bNoteCut && !qr.bstrCustomerNote.IsEmpty() ? L" \u2026" : L"");
    std::wstring message = note;
    std::vector<size_t> breaks;
    if (qr.eEsrType == enRedPayinSlipQR) {
        const std::wstring given = qr.bstrRemarks.str();
        std::wstring remarks;
        std::vector<size_t> remarkBreaks;
        size_t from = 0;
        for (size_t at : qr.remarkBreaks) {
            if (at >= given.size() || at < from) continue;
            remarks += QrBillText(given.substr(from, at - from));
            remarkBreaks.push_back(remarks.size());
            from = at;
        }
        remarks += QrBillText(given.substr(from));
        if (qr.bRemarksCut && !remarks.empty()) remarks += L" \u2026";
        breaks.push_back(message.size());
        for (size_t at : remarkBreaks) breaks.push_back(note.size() + 1 + at);
        message += L" " + remarks;
    }
    for (wchar_t& c : message)
        if (std::iswcntrl(c)) c = L' ';
    for (size_t at : breaks)
        if (at < message.size() && message[at] == L' ') message[at] = L'\n';
    // Leading white space goes as the symbol's does; the line breaks keep their places.
    size_t first = 0;
    while (first < message.size() && std::iswspace(message[first])) ++first;
    message = TrimRight(message.substr(first));
    if (message.empty()) return;
    bool dropped = false;
    if (message.size() > kQrMessageMax) {
        dropped = true;
        size_t cut = kQrMessageMax;
        if (!std::iswspace(message[cut])) {
            const size_t blank = message.find_last_of(L" \n", cut);
            if (blank != std::wstring::npos && blank > 0) cut = blank;  // else a word longer than the text
        }
        message = TrimRight(message.substr(0, cut));
    }

    // Lines as wide as the form's box, measured in the font it prints with, broken between
    // words. A word wider than the box cannot print whole: the text ends before it.
    auto fits = [this](const std::wstring& line) { return FitsInformationBox(line); };
    constexpr size_t kMaxLines = 5;
    std::vector<std::wstring> lines;
    bool full = false;  // a word found no room
    size_t at = 0;
    while (at < message.size() && !full) {
        size_t end = message.find(L'\n', at);
        if (end == std::wstring::npos) end = message.size();
        // One paragraph's words.
        std::vector<std::wstring> words(1);
        for (size_t i = at; i < end; ++i) {
            if (!std::iswspace(message[i]))
                words.back() += message[i];
            else if (!words.back().empty())
                words.emplace_back();
        }
        if (words.back().empty()) words.pop_back();
        bool open = false;  // the paragraph's last line takes more words
        for (const std::wstring& word : words) {
            if (open && fits(lines.back() + L" " + word)) {
                lines.back() += L" " + word;
                continue;
            }
            if (lines.size() == kMaxLines || !fits(word)) {
                full = dropped = true;
                break;
            }
            lines.push_back(word);
            open = true;
        }
        at = end + 1;
    }
    if (dropped) EndWithMark(lines, fits);
    for (const std::wstring& line : lines) {
        *captions += L"\n ";
        *text += line + L"\n";
    }
}

void CllInvoiceFiller::BuildQRInformationBlock(size_t width, bool paymentPart, std::wstring* C,
                                               std::wstring* V) const {
    const Invoice& inv = *m_invoice;
    const EsrQRRecord& qr = inv.esrQR;
    const int32_t language = Language();
    C->clear();
    V->clear();
    // Account.
    *C += ByLanguage(language, L"Konto / Zahlbar an", L"Compte / Payable à", L"Conto / Pagabile a");
    *C += L"\n";
    *V += Has(enExcludeAccountingInPrint) ? L" \n" : CInvoiceBase::FormatIBAN(qr.bstrIBAN.str()) + L"\n";
    // Creditor.
    std::wstring lines, captions;
    if (!Has(enExcludeCreditorInPrint) && qr.creditorAddress.eAddressType != enAddressUndefined) {
        BuildQRAddressLines(width, qr.creditorAddress, true, &lines, &captions, paymentPart);
        *C += captions + L"\n \n";
        *V += lines + L" \n \n";
    } else {
        *C += L" \n \n \n";
        *V += L" \n \n \n";
    }
    // Reference.
    if (qr.eEsrType != enRedPayinSlipQR || !qr.bstrReferenceNumber.str().empty()) {
        *C += ByLanguage(language, L"Referenz", L"Référence", L"Riferimento");
        *C += L"\n \n \n";
        *V += Has(enExcludeAccountingInPrint) ? L" \n \n \n"
                                              : CInvoiceBase::FormatReference(qr.bstrReferenceNumber.str()) +
                                                    L"\n \n \n";
    }
    // Additional information, payment part only.
    if (paymentPart) {
        std::wstring info, infoCaptions;
        BuildQRAdditionalInfo(&info, &infoCaptions);
        if (!info.empty()) {
            *C += ByLanguage(language, L"Zusätzliche Informationen", L"Informations supplémentaires",
                             L"Informazioni supplementari");
            if (Has(enExcludeRemarksInPrint)) {
                *C += L"\n \n \n";
                *V += L" \n \n \n";
            } else {
                *C += infoCaptions + L"\n \n";
                *V += info + L" \n \n";
            }
        }
    }
    // Payer.
    *C += ByLanguage(language, L"Zahlbar durch", L"Payable par", L"Pagabile da");
    if (!Has(enExcludeDebitorInPrint) && inv.debitor.address.eAddressType != enAddressUndefined) {
        BuildQRAddressLines(width, inv.debitor.address, false, &lines, &captions, paymentPart);
        *C += captions + L"\n \n";
        *V += lines + L" \n \n";
    } else {
        *C += L"\n \n \n";
        *V += L" \n \n \n";
    }
}

LONG CllInvoiceFiller::FillQRBill(int32_t row) {
    if (!m_invoice) return -1;
    const Invoice& inv = *m_invoice;
    const EsrQRRecord& qr = inv.esrQR;
    const int32_t language = Language();
    // A payment part that asks for nothing is voided as the orange slip's amount is: it carries
    // no symbol either.
    const bool payable = IsPayable(inv);
    const bool amount = !Has(enExcludeAmountInPrint) && (qr.eEsrType != enEsrQRplus || !payable);
    const std::wstring amountText = payable ? FormatQRAmount(qr.eEsrType, inv.balance.dAmountDue) : L"XXXXX.XX";
    std::wstring captions, values;

    SetField(row, L"QR_RECEIPT_TITLE", ByLanguage(language, L"Empfangsschein", L"Récépissé", L"Ricevuta"));
    BuildQRInformationBlock(38, false, &captions, &values);
    SetField(row, L"QR_RECEIPTINFORMATION_TITLE", captions);
    SetField(row, L"QR_RECEIPTINFORMATION", values);
    SetField(row, L"QR_RECEIPTCURRENCY_TITLE", ByLanguage(language, L"Währung", L"Monnaie", L"Valuta"));
    SetField(row, L"QR_RECEIPTCURRENCY", L"CHF");
    SetField(row, L"QR_RECEIPTAMOUNT_DUE_TITLE", ByLanguage(language, L"Betrag", L"Montant", L"Importo"));
    if (amount) SetField(row, L"QR_RECEIPTAMOUNT_DUE", amountText);
    SetField(row, L"QR_RECEIPTRECEIVING_OFFICE_TITLE",
             ByLanguage(language, L"Annahmestelle", L"Point de dépôt", L"Punto di accettazione"));

    SetField(row, L"QR_PAYMENT_TITLE", ByLanguage(language, L"Zahlteil", L"Section paiement", L"Sezione pagamento"));
    SetField(row, L"QR_CURRENCY_TITLE", ByLanguage(language, L"Währung", L"Monnaie", L"Valuta"));
    SetField(row, L"QR_CURRENCY", L"CHF");
    SetField(row, L"QR_AMOUNT_DUE_TITLE", ByLanguage(language, L"Betrag", L"Montant", L"Importo"));
    if (amount) SetField(row, L"QR_AMOUNT_DUE", amountText);
    BuildQRInformationBlock(52, true, &captions, &values);
    SetField(row, L"QR_INFORMATION_TITLE", captions);
    SetField(row, L"QR_INFORMATION", values);

    if (inv.tiers.eTiersMode == enTiersPayant) {
        SetField(row, L"IBAN_NUMBER_TITLE", L"IBAN:");
        SetField(row, L"IBAN_NUMBER", CInvoiceBase::FormatIBAN(qr.bstrIBAN.str()));
        if (qr.eEsrType == enRedPayinSlipQR) {
            SetField(row, L"REFERENCE_NUMBER_TITLE", L"");
            SetField(row, L"REFERENCE_NUMBER", L"");
        } else {
            SetField(row, L"REFERENCE_NUMBER_TITLE",
                     Strict(language, L"Referenz-Nr.:", L"N° de référence:", L"N° di riferimento:"));
            SetField(row, L"REFERENCE_NUMBER", CInvoiceBase::FormatReference(qr.bstrReferenceNumber.str()));
        }
    }
    return 0;
}

}  // namespace rechnova::print

// The invoice, charges and VAT sections of the form fillers: identity of the
// invoice, reminder and credit advice, the document's id and date, role and
// place, the GLN lists, the charge groups and totals, and the VAT blocks.
#include "model/amounts.h"
#include "print/fillertext.h"
#include "print/llinvoice.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/invoicebase.h>
#include <rechnova/invoicetables.h>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace rechnova::print {

namespace {

// Looks the role up by its exact value, so 4 gives caption 4340. Zero means no role and returns 0,
// which FillInvoice prints as blank; a value that matches no entry, such as 3 with two bits set,
// falls back to caption 4359.
LONG RoleCaption(LONG role) {
    static const struct {
        LONG role, id;
    } kRoles[] = {{1, 4338},      {2, 4339},      {4, 4340},      {8, 4341},       {16, 4342},      {32, 4343},
                  {64, 4344},     {128, 4345},    {256, 4346},    {512, 4347},     {1024, 4348},    {2048, 4349},
                  {4096, 4350},   {16384, 4351},  {65536, 4353},  {131072, 4354},  {262144, 4355},  {524288, 4356},
                  {1048576, 4357}, {2097152, 4358}};
    if (role == 0) return 0;
    for (const auto& r : kRoles)
        if (r.role == role) return r.id;
    return 4359;
}

// A VAT rate in percent as the file writes it (its digits, at most 15 significant), with at
// least the two decimals of the page's columns: 8.1 prints 8.10, 99.9999999 as it is, never
// rounded to another rate.
std::wstring VatRateText(double percent) {
    std::wstring text = rechnova::xml::NumberText(percent);
    // The padding is counted from the point: "8.1" has two characters from there on and gets one
    // zero, "7.625" has four and stays as it is, and "8" has no point and becomes "8.00".
    const size_t point = text.find(L'.');
    if (point == std::wstring::npos) return text + L".00";
    if (text.size() - point < 3) text.append(3 - (text.size() - point), L'0');
    return text;
}

// Unlike RoleCaption, an unlisted place has no fallback caption: it returns 0, and FillInvoice
// then leaves the place blank.
LONG PlaceCaption(LONG place) {
    switch (place) {
        case 1: return 4333;
        case 2: return 4334;
        case 4: return 4335;
        case 8: return 4336;
        case 16: return 4337;
        default: return 0;
    }
}

}  // namespace

// Converts Unix seconds to the Windows file time scale by shifting the epoch from 1970 to 1601 and
// scaling to units of 100 nanoseconds. The value -1 stands for no time: the call returns false and
// leaves *fileTime untouched.
bool CllInvoiceFiller::TimeToFileTime(int64_t seconds, int64_t* fileTime) {
    if (seconds == -1) return false;
    *fileTime = (seconds + 11644473600LL) * 10000000LL;
    return true;
}

// Breaks the seconds down into local time, in the time zone of the running process. The file time
// is computed only for its check of -1; the result itself comes from localtime_r. On false the
// caller must not read *local as a time.
bool CllInvoiceFiller::TimeToLocalSystemTime(int64_t seconds, std::tm* local) {
    int64_t fileTime = 0;
    if (!TimeToFileTime(seconds, &fileTime)) return false;
    const time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, local) != nullptr;
}

// Writes the fields of one row from m_invoice. Optional groups such as reminder and credit have
// their fields set to empty text when they are absent, so each of those fields is written on
// either path.
void CllInvoiceFiller::FillInvoice(int32_t row) {
    const Invoice& inv = *m_invoice;
    SetField(row, L"INVOICE_NUMBER", inv.invoice.bstrRequestInvoiceID.str());
    SetField(row, L"INVOICE_DATE", DateText(inv.invoice.dRequestInvoiceDate));
    SetField(row, L"INVOICE_REMARK", inv.request.bstrRemark.str());
    std::wstring remark;
    if (inv.reminder.bReminderPresent) {
        SetField(row, L"REMINDER_DATE_DESC", Caption(4099));
        SetField(row, L"REMINDER_DATE", DateText(inv.reminder.dRequestReminderDate));
        SetField(row, L"REMINDER_NUMBER_DESC", Caption(4098));
        SetField(row, L"REMINDER_NUMBER", L"/ " + inv.reminder.bstrRequestReminderID.str());
        // The reminder text takes the place of the request's remark in DOCUMENT_REMARK only;
        // INVOICE_REMARK above keeps the request's remark in both cases.
        remark = inv.reminder.bstrReminderText.str();
    } else {
        for (const wchar_t* name : {L"REMINDER_DATE_DESC", L"REMINDER_DATE", L"REMINDER_NUMBER_DESC", L"REMINDER_NUMBER"})
            SetField(row, name, L"");
        remark = inv.request.bstrRemark.str();
    }
    // Line breaks become paragraph marks of the form's text markup. Dropping the carriage return
    // first makes "a\r\nb" give a single "{\par}" between a and b, the same as "a\nb".
    std::wstring documentRemark;
    for (wchar_t c : remark) {
        if (c == L'\r') continue;
        if (c == L'\n')
            documentRemark += L"{\\par}";
        else
            documentRemark += c;
    }
    SetField(row, L"DOCUMENT_REMARK", documentRemark);

    const int64_t stamp = inv.lRequestTimestamp;
    // The raw timestamp serves as the document id, so the id is written even when the timestamp
    // cannot be turned into a date.
    SetField(row, L"INVOICE_DOC_ID", std::to_wstring(stamp));
    SetField(row, L"INVOICE_DOC_TYPE", L"110");
    std::tm local{};
    // Both buffers start empty, so a timestamp that fails to convert prints a blank date and time.
    wchar_t date[32] = L"", time[32] = L"";
    if (TimeToLocalSystemTime(stamp, &local)) {
        // The month in std::tm counts from 0 and the year from 1900, hence the two additions:
        // tm_mon 0 and tm_year 124 print as 01 and 2024.
        std::swprintf(date, 32, L"%02d.%02d.%04d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
        std::swprintf(time, 32, L"%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    }
    SetField(row, L"INVOICE_DOC_DATE", date);
    SetField(row, L"INVOICE_DOC_TIME", time);

    const LONG role = RoleCaption(inv.request.eRoleType);
    SetField(row, L"ROLEPLACE_ROLE", role ? Caption(role) : L"");
    const LONG place = PlaceCaption(inv.request.lPlaceTypeGiven);
    SetField(row, L"ROLEPLACE_PLACE", place ? Caption(place) : L"");
    SetField(row, L"ROLEPLACE_TITLE", inv.request.bstrRoleTitle.str());

    if (inv.credit.bCreditPresent) {
        SetField(row, L"CREDIT_DATE", DateText(inv.credit.dRequestCreditDate));
        SetField(row, L"CREDIT_NUMBER", L"/ " + inv.credit.bstrRequestCreditID.str());
    } else {
        SetField(row, L"CREDIT_DATE", L"");
        SetField(row, L"CREDIT_NUMBER", L"");
    }

    // Five GLNs on the first list, the rest on the second, numbered through.
    std::wstring first, second;
    const LONG count = inv.glnList.GetSize();
    for (LONG i = 0; i < count; ++i) {
        std::wstring& list = i < 5 ? first : second;
        // The printed number is the index plus one and runs on across both lists, so the sixth GLN
        // opens the second list as "6/...". The blank follows every entry but the very last, which
        // means the first list ends in a blank when a second one exists.
        list += std::to_wstring(i + 1) + L"/" + inv.glnList[i].str();
        if (i + 1 < count) list += L" ";
    }
    SetField(row, L"INVOICE_EAN_LIST", first);
    SetField(row, L"INVOICE_EAN_LIST2", second);
    // A mode that is neither garant nor payant prints no payment mode.
    SetField(row, L"INVOICE_PAYMENTMODE", inv.tiers.eTiersMode == enTiersGarant   ? Caption(4112)
                                          : inv.tiers.eTiersMode == enTiersPayant ? Caption(4113)
                                                                                  : L"");
}

// Writes the charge groups, totals and amounts due of one row. The 4.50 forms and the older ones
// have partly different fields, so m_is450 decides several times which set is filled; amounts
// needed twice are formatted once and reused.
void CllInvoiceFiller::FillCharges(int32_t row) {
    const Invoice& inv = *m_invoice;
    const double* sum = inv.listAmount;
    const rechnova::core::PageSums page = rechnova::core::PageSumsOf(inv);
    // The charge sums: 0 ambulatory tariff, 1 laboratory, 2 drugs, 3 MiGeL, 4 paramedical,
    // 5 further medical, 6 other; the combined ones as the page sums define them.
    if (m_is450) {
        // Here laboratory and MiGeL have a field each, while the other branch prints them as one
        // combined sum and gives paramedical its own field.
        SetLineField(row, L"INVOICE_CHARGE_MEDICAL", Money(page.medical450));
        SetLineField(row, L"INVOICE_CHARGE_LAB", Money(sum[1]));
        SetLineField(row, L"INVOICE_CHARGE_MIGEL", Money(sum[3]));
    } else {
        SetLineField(row, L"INVOICE_CHARGE_MEDICAL", Money(page.medical440));
        SetLineField(row, L"INVOICE_CHARGE_PARAMED", Money(sum[4]));
        SetLineField(row, L"INVOICE_CHARGE_LABMIGEL", Money(page.labMigel440));
    }
    SetLineField(row, L"INVOICE_CHARGE_DRUG", Money(sum[2]));
    SetLineField(row, L"INVOICE_CHARGE_OTHER", Money(sum[6]));
    SetLineField(row, L"INVOICE_CHARGE_TOTAL_OBLIGATION", Money(inv.balance.dAmountObligatory));
    SetLineField(row, L"INVOICE_AMOUNT_PAYED", Money(inv.balance.dAmountPrepaid));
    SetLineField(row, L"INVOICE_CHARGE_TOTAL", Money(inv.balance.dAmount));

    // The first payment slip present supplies the period, in the order esrRed, esr, esrQR. With
    // none present the result is 0, which leaves the period blank below.
    const LONG days = inv.esrRed.bPresent ? inv.esrRed.lPaymentPeriod
                      : inv.esr.bPresent  ? inv.esr.lPaymentPeriod
                      : inv.esrQR.bPresent ? inv.esrQR.lPaymentPeriod
                                           : 0;
    std::wstring period;
    // Only what is payable has a payment period.
    if (days >= 1 && IsPayable(inv)) {
        period = Caption(4101);
        // The number is put in by plain text replacement, not by a format call, so other percent
        // signs in the caption do no harm. With 30 days "%d" becomes "30"; a caption without the
        // marker prints unchanged.
        const size_t at = period.find(L"%d");
        if (at != std::wstring::npos) period.replace(at, 2, std::to_wstring(days));
    }
    SetField(row, L"PAYMENT_PERIOD", period);

    const bool reminder = inv.reminder.bReminderPresent;
    const std::wstring reminderAmount = reminder ? Money(inv.reminder.dAmountReminder) : L"";
    SetField(row, L"REMINDER_AMOUNT_DESC", reminder ? Caption(4100) : L"");
    SetLineField(row, L"REMINDER_AMOUNT", reminderAmount);
    if (m_is450) {
        // The fee repeats the reminder's amount and caption, but only under tiers payant;
        // otherwise both fee fields are blank.
        const bool fee = reminder && inv.tiers.eTiersMode == enTiersPayant;
        SetField(row, L"REMINDER_FEE_DESC", fee ? Caption(4100) : L"");
        SetLineField(row, L"REMINDER_FEE", fee ? reminderAmount : L"");
    }

    const double due = inv.balance.dAmountDue;
    // Amounts closer to zero than 0.024, on either side, print as 0.00: a due of 0.02 or -0.02
    // shows "0.00", while 0.03 goes through Money.
    const std::wstring dueText = std::fabs(due) < 0.024 ? L"0.00" : Money(due);
    SetLineField(row, L"INVOICE_AMOUNT_DUE", dueText);
    if (m_is450) {
        const bool garant = inv.tiers.eTiersMode == enTiersGarant;
        const std::wstring invoiced = garant ? Money(page.invoiced) : L"";
        // The total is the amount due under tiers payant but the invoiced page sum under tiers
        // garant. In any other mode the TOTAL_AMOUNT pair is not set here.
        if (inv.tiers.eTiersMode == enTiersPayant) {
            SetField(row, L"TOTAL_AMOUNT_DESC", Caption(4108));
            SetLineField(row, L"TOTAL_AMOUNT", dueText);
        } else if (garant) {
            SetField(row, L"TOTAL_AMOUNT_DESC", Caption(4107));
            SetLineField(row, L"TOTAL_AMOUNT", invoiced);
        }
        // The same row where it says more than the amount due (tiers garant): the default forms
        // print it below the amount due, which the tiers payant row would only repeat.
        SetField(row, L"INVOICE_AMOUNT_DESC", garant ? Caption(4107) : L"");
        SetLineField(row, L"INVOICE_AMOUNT", invoiced);
    }

    // Both texts grow by exactly one line per tariff counter, which keeps each amount level with
    // its tariff. Outside short line mode they stay empty and the two fields are written blank.
    std::wstring tariffs, amounts;
    if (m_shortLineMode) {
        const int32_t language = Language();
        for (const TariffCounter& counter : inv.tariffCounterList) {
            const std::wstring name = CInvoiceBase::GetTariffName(language, counter.lTariffCode);
            // "<name> - Tarif <type>:", or "Tarif <type>:" alone for a tariff without a name.
            tariffs += (name.empty() ? L"" : name + L" - ") + (language == 3 ? L"Tariffa " : L"Tarif ") +
                       counter.bstrTariffType.str() + L":\n";
            amounts += Money(counter.dAmountSum) + L"\n";
        }
    }
    SetField(row, L"TARIFF_BLOCK_USED", tariffs);
    SetField(row, L"AMOUNT_BLOCK_USED", amounts);
}

void CllInvoiceFiller::FillVat(int32_t row) {
    const Invoice& inv = *m_invoice;
    const int32_t language = Language();
    // When the formatter returns nothing for the number, it is printed as it was entered.
    std::wstring vatNumber = CInvoiceBase::FormatVATNumber(&language, inv.tiers.bstrVatNumber.str());
    if (vatNumber.empty()) vatNumber = inv.tiers.bstrVatNumber.str();
    SetField(row, L"VAT_NUMBER", vatNumber);

    std::wstring indexBlock, vatBlock, rateBlock, amountBlock, vatSumBlock, amountSumBlock;
    // The totals are the sums of the lines as shown, in cents.
    const rechnova::core::PageSums page = rechnova::core::PageSumsOf(inv);
    const LONG count = inv.vatRateList.GetSize();
    for (LONG i = 0; i < count; ++i) {
        const VatRateEntry& entry = inv.vatRateList[i];
        const std::wstring n = std::to_wstring(i);
        const double rate = rechnova::core::VatRatePercent(entry.dVatRate);
        // Each text is built once and used for both the numbered field and the block, so the two
        // layouts cannot show different figures.
        const std::wstring vat = Money(entry.dVat), rateText = VatRateText(rate), amount = Money(entry.dAmount);
        // The field suffix and the printed index both count from 0: the first rate fills
        // INVOICE_VAT0 with index "0".
        SetLineField(row, L"INVOICE_VAT_INDEX" + n, n);
        SetLineField(row, L"INVOICE_VAT" + n, vat);
        SetLineField(row, L"INVOICE_VAT_RATE" + n, rateText);
        SetLineField(row, L"INVOICE_VAT_AMOUNT" + n, amount);
        indexBlock += n;
        vatBlock += vat;
        rateBlock += rateText;
        amountBlock += amount;
        // The break goes between lines only. The two sum blocks receive the breaks but no text, so
        // with three rates they hold two empty lines and the total added after the loop stands
        // level with the third rate. Without any rate the total is on the first line.
        if (i + 1 < count)
            for (std::wstring* block : {&indexBlock, &vatBlock, &rateBlock, &amountBlock, &vatSumBlock, &amountSumBlock})
                *block += L"\n";
    }
    SetLineField(row, L"INVOICE_VAT_SUM", Money(page.vat));
    SetLineField(row, L"INVOICE_VAT_SUM_AMOUNT", Money(page.vatAmount));
    vatSumBlock += Money(page.vat);
    amountSumBlock += Money(page.vatAmount);
    SetLineField(row, L"INVOICE_VAT_INDEX_BLOCK", indexBlock);
    SetLineField(row, L"INVOICE_VAT_RATE_BLOCK", rateBlock);
    SetLineField(row, L"INVOICE_VAT_AMOUNT_BLOCK", amountBlock);
    SetLineField(row, L"INVOICE_VAT_BLOCK", vatBlock);
    SetLineField(row, L"INVOICE_VAT_SUM_BLOCK", vatSumBlock);
    SetLineField(row, L"INVOICE_VAT_SUM_AMOUNT_BLOCK", amountSumBlock);
}

}  // namespace rechnova::print

// The one judgement of whether the invoice can be paid (paymentrefusal.h). It reads the record
// alone: GetXML asks it without drawing anything; only a page's QR-bill asks what the symbol
// carries of the parties.
#include "print/paymentrefusal.h"

#include "model/addressrecord.h"
#include "print/symbols/qrbill.h"
#include "print/symbols/symbolfiles.h"

#include <rechnova/invoicebase.h>
#include <rechnova/qrbilltext.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <utility>

namespace rechnova::print {

namespace {

// The highest amount a QR-bill carries, in cents: 999 999 999.99.
constexpr int64_t kQrBillMaxCents = 99'999'999'999;

std::wstring TrimmedText(const std::wstring& text) {
    const size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos) return L"";
    return text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
}

// The text of the message `id` with its inserts, in the session's language.
std::wstring Message(const CInvoiceBase& base, ErrorId id, const std::wstring& insert = std::wstring(),
                     const std::wstring& insert2 = std::wstring()) {
    const wchar_t* inserts[3] = {insert.c_str(), insert2.c_str(), nullptr};
    return std::wstring(base.GetErrorText(ErrorNumber(id), inserts).str());
}

std::wstring Label(const CInvoiceBase& base, LONG label) { return std::wstring(base.GetErrorText(label).str()); }

// A reason the invoice cannot be paid: what is wrong and what the client does about it, each in
// the session's language. Empty when there is none.
struct Fault {
    std::wstring cause;
    std::wstring remedy;
    bool empty() const { return cause.empty(); }
};

// The setter that took the slip's account and reference, and the result's getter that gives a
// loaded slip back: the remedy of an account or reference that cannot be paid.
std::wstring SetterRemedy(const CInvoiceBase& base, const wchar_t* setter, const wchar_t* getter) {
    return Message(base, ErrorId::SlipRemedySetter, setter, getter);
}

// The result's getter that gives back what a setter set ("SetDebitor" gives "GetDebitor").
std::wstring GetterOf(const wchar_t* setter) { return L"Get" + std::wstring(setter).substr(3); }

// How a refusal names a field and what to do: for an invoice set through the setters, the
// setter's argument and the setter; for a loaded file, which no setter filled, the element or
// attribute it came from and the result's getter, then the setter.
struct Naming {
    const CInvoiceBase& base;
    bool loaded;
    // An address part, named as MissingAddressPart and the fields below name it ("bstrZip"); a
    // loaded file's element is its name without "bstr", in small letters ("zip").
    std::wstring Part(const std::wstring& argument) const {
        if (!loaded) return argument;
        if (argument.compare(0, 4, L"bstr") != 0) return L"person/company";
        std::wstring element = argument.substr(4);
        for (wchar_t& c : element) c = static_cast<wchar_t>(std::towlower(c));
        return element;
    }
    std::wstring Field(const std::wstring& argument, const wchar_t* node) const { return loaded ? node : argument; }
    std::wstring Remedy(const wchar_t* setter) const {
        return loaded ? SetterRemedy(base, setter, GetterOf(setter).c_str())
                      : Message(base, ErrorId::SlipRemedyText, setter);
    }
};

// The remedy of an amount that no slip carries: the services that make it, or two invoices.
std::wstring AmountRemedy(const CInvoiceBase& base) { return Message(base, ErrorId::SlipRemedyAmount); }

// The setters of the QR-bill's record and of its creditor: a creditor completed from the biller
// is corrected where the biller was given.
const wchar_t* QrBillSetter(const EsrQRRecord& qr) { return qr.eEsrType == enRedPayinSlipQR ? L"SetEsrRedQR" : L"SetEsrQR"; }
const wchar_t* QrBillCreditorSetter(const Invoice& invoice) {
    return IsSameAddress(invoice.esrQR.creditorAddress, invoice.biller.address) ? L"SetBiller"
                                                                                 : QrBillSetter(invoice.esrQR);
}

// The text of an amount due outside the range a slip carries (0.00 to `maxCents`): the amount
// and the maximum as money.
std::wstring AmountRangeText(const CInvoiceBase& base, double amountDue, int64_t maxCents) {
    // "9 999 999.99": the francs grouped by three with a blank, as the slips print amounts.
    std::wstring francs = std::to_wstring(maxCents / 100);
    for (size_t at = francs.size(); at > 3; at -= 3) francs.insert(at - 3, L" ");
    wchar_t rappen[4];
    std::swprintf(rappen, 4, L"%02d", static_cast<int>(maxCents % 100));
    return Message(base, ErrorId::SlipAmountRange, CInvoiceChecks::FormatDouble(&amountDue, L"%.2f"),
                   francs + L"." + rappen);
}

// The debitor's refusal: none given and none Finalize could copy, one a loaded file holds
// incomplete (no name, zip or city: a payer without a name is nobody), or one its setter refused,
// named by the party whose setter the client uses for it.
std::optional<PaymentRefusal> DebitorFault(const CInvoiceBase& base, const Invoice& invoice) {
    // A refused call (its GLN, or the address it was given) refuses the payer whatever address an
    // earlier call or copy left, named by the call's own text.
    const bool refusedCall = invoice.debitor.bRefused && !invoice.debitor.bstrRefusal.IsEmpty();
    if (!refusedCall && IsAddressComplete(invoice.debitor.address, false)) return std::nullopt;
    const Invoice::PartySetter setter = invoice.SetterOfParty(kLabelDebitor);
    std::wstring text = Message(base, ErrorId::BlockUndefined, Label(base, setter.lLabel), setter.method);
    if (refusedCall) return PaymentRefusal{ErrorId::BlockUndefined, invoice.debitor.bstrRefusal.str() + L" " + text};
    // A debitor given and refused is named by its refusal first: the call and the part it lacked;
    // a loaded one that lacks a part by the element it lacks.
    const wchar_t* part = MissingAddressPart(invoice.debitor.address);
    const Naming naming{base, invoice.bLoadedFromXML && !invoice.debitor.bRefused};
    if (part && (invoice.debitor.bRefused || (naming.loaded && invoice.debitor.address.eAddressType != enAddressUndefined)))
        text = (naming.loaded ? L"" : L"SetDebitor: ") +
               Message(base, ErrorId::AddressIncomplete, Label(base, kLabelDebitor) + L" (" + naming.Part(part) + L")") +
               L" " + text;
    return PaymentRefusal{ErrorId::BlockUndefined, text};
}

// The first fault of the QR-bill that its setters judge (SetEsrQR and SetEsrRedQR: the account
// and reference, a creditor with a name and a place) or that no payment can carry (an amount due
// beyond its range; the slip without amount, QR+, carries none to judge); empty when none.
Fault QrBillRecordFault(const CInvoiceBase& base, const Invoice& invoice) {
    const EsrQRRecord& qr = invoice.esrQR;
    const Naming naming{base, invoice.bLoadedFromXML};
    std::wstring insert;
    const bool red = qr.eEsrType == enRedPayinSlipQR;
    if (auto fault = CInvoiceChecks::QRBillAccountFault(static_cast<LONG>(qr.eEsrType), qr.bstrIBAN.str(),
                                                        qr.bstrReferenceNumber.str(), &insert))
        return {Message(base, *fault, insert),
                SetterRemedy(base, QrBillSetter(qr), red ? L"GetEsrRedQR" : L"GetEsrQR")};
    // A QR reference before the note's "#" (set or loaded, in any form SetEsrQR takes) would be
    // carried as the message and paid without a reference: it needs a QR-IBAN.
    if (red)
        if (const std::wstring reference = QrReferenceBeforeHash(qr.bstrCustomerNote.str()); !reference.empty())
            return {Message(base, ErrorId::QrReferenceInNote,
                            naming.Field(L"SetEsrRedQR(bstrCustomerNote)", L"esrQR/@customer_note"), reference),
                    SetterRemedy(base, L"SetEsrRedQR", L"GetEsrRedQR")};
    // The creditor judged as its setter judges it: a name, a zip and a city, none of them only
    // blanks or invisible characters.
    if (const wchar_t* part = MissingAddressPart(qr.creditorAddress))
        return {Message(base, ErrorId::QrBillCreditorIncomplete) + L" " + Label(base, kLabelCreditor) + L" (" +
                    naming.Part(part) + L")",
                naming.Remedy(QrBillCreditorSetter(invoice))};
    const double due = invoice.balance.dAmountDue;
    const bool carriesAmount = qr.eEsrType != enEsrQRplus;
    // DueCents has no cents beyond 1e13, which are beyond the range all the same.
    const bool beyond = std::fabs(due) > 1e13 || DueCents(due).value_or(0) > kQrBillMaxCents;
    if (!std::isfinite(due) || (carriesAmount && beyond)) return {AmountRangeText(base, due, kQrBillMaxCents), AmountRemedy(base)};
    return {};
}

// What the payment part needs beyond the record: a country of two letters for each party (an
// empty code is "CH"; a code of no country is not cut to two letters of another), and every
// text the symbol carries in the QR-bill's own set -- the parties' names, street (with its house
// number), PO box, zip and city, the message and the red slip's remarks. A character it cannot
// carry (a typographic dash or quote, Greek, private use, a control ...) is named with its
// field and the setter that corrects it, never carried as a substitute; empty when all hold.
Fault QrBillPartiesFault(const CInvoiceBase& base, const Invoice& invoice) {
    const QrBillData data = QrBillDataFromInvoice(invoice);
    struct Party {
        const QrAddress* address;
        LONG label;
        const wchar_t* setter;
    };
    const Party parties[] = {{&data.creditor, kLabelCreditor, QrBillCreditorSetter(invoice)},
                             {&data.debtor, kLabelDebitor, invoice.SetterOfParty(kLabelDebitor).method}};
    const Naming naming{base, invoice.bLoadedFromXML};
    auto remedy = [&naming](const wchar_t* setter) { return naming.Remedy(setter); };
    for (const auto& [address, label, setter] : parties) {
        const std::wstring code = TrimmedText(address->countryCode);
        if (!code.empty() && rechnova::Alpha2CountryCode(code).empty())
            return {Message(base, ErrorId::QrBillCountryCode, Label(base, label), code), remedy(setter)};
    }
    auto refused = [&](const std::wstring& field, const std::wstring& text, const wchar_t* setter) -> Fault {
        const char32_t c = rechnova::FirstCharacterQrBillRefuses(text);
        if (!c) return {};
        return {Message(base, ErrorId::QrBillCharacter, field, rechnova::QuotedCharacter(text, c)), remedy(setter)};
    };
    for (const auto& [address, label, setter] : parties) {
        const std::wstring party = Label(base, label);
        const std::pair<const std::wstring*, const wchar_t*> fields[] = {
            {&address->companyName, L"bstrCompanyName"}, {&address->department, L"bstrDepartment"},
            {&address->firstName, L"bstrGivenname"},     {&address->lastName, L"bstrFamilyname"},
            {&address->wholeName, address->isCompany ? L"bstrCompanyName" : L"bstrFamilyname"},
            {&address->street, L"bstrStreet"},           {&address->poBox, L"bstrPoBox"},
            {&address->zip, L"bstrZip"},                 {&address->city, L"bstrCity"}};
        for (const auto& [text, name] : fields)
            if (Fault fault = refused(party + L" (" + naming.Part(name) + L")", *text, setter); !fault.empty())
                return fault;
    }
    const wchar_t* setter = QrBillSetter(invoice.esrQR);
    const std::wstring name = setter;
    if (Fault fault = refused(naming.Field(name + L"(bstrCustomerNote)", L"esrQR/@customer_note"), data.customerNote,
                              setter);
        !fault.empty())
        return fault;
    if (data.esrType == kRedPayinSlipQR)
        if (Fault fault = refused(naming.Field(name + L"(bstrRemarks)", L"esrQR/payment_reason"), data.remarks, setter);
            !fault.empty())
            return fault;
    return {};
}

// The label (error-table id) of the first address of the orange or red slip that its setter
// would refuse as incomplete, judged as the setter judges it: the bank where one was given (a
// red slip paid to a bank needs it), then the creditor. A creditor that was completed from the
// biller is named as the biller, whose setter took it. 0 when all are complete.
LONG IncompleteSlipAddress(const Invoice& invoice, const AddressRecord** incomplete) {
    const bool red = invoice.esrRed.bPresent;
    const AddressRecord& bank = red ? invoice.esrRed.bankAddress : invoice.esr.bankAddress;
    const AddressRecord& creditor = red ? invoice.esrRed.creditorAddress : invoice.esr.creditorAddress;
    *incomplete = &bank;
    if (!IsAddressComplete(bank, !(red && invoice.esrRed.bPaymentToBank))) return kLabelBank;
    *incomplete = &creditor;
    if (IsAddressComplete(creditor, true)) return 0;
    return IsSameAddress(creditor, invoice.biller.address) ? kLabelBiller : kLabelCreditor;
}

// The first fault of the orange or red slip that its setter judges (SetEsr, SetEsrRed), run
// again on what the record keeps, so that a slip a refused call left half set, or a loaded one,
// is judged alike; empty when none.
Fault SlipRecordFault(const CInvoiceBase& base, const Invoice& invoice) {
    std::wstring insert;
    std::optional<ErrorId> fault;
    const bool red = invoice.esrRed.bPresent;
    if (red) {
        const EsrRedRecord& red = invoice.esrRed;
        fault = CInvoiceChecks::RedSlipFault(red.bPaymentToBank, red.bstrPostAccount.str(), red.bstrIBAN.str(),
                                             red.bstrBankAccount.str(), &insert);
    } else {
        fault = CInvoiceChecks::EsrSlipFault(invoice.esr.eEsrType, invoice.esr.bstrParticipantNumber.str(),
                                             invoice.esr.bstrReferenceNumber.str(), &insert);
    }
    if (!fault) return {};
    return {Message(base, *fault, insert), red ? SetterRemedy(base, L"SetEsrRed", L"GetEsrRed")
                                               : SetterRemedy(base, L"SetEsr", L"GetEsr")};
}

// The width of the amount field in the coding line of the orange slip ("%010.2f" for 16 or 27
// digits, "%09.2f" for 15 digits); 0 for a slip whose coding line carries no amount (the red
// slip's lines carry the accounts and the reference only).
int SlipAmountWidth(const Invoice& invoice) {
    if (invoice.esrRed.bPresent || !invoice.esr.bPresent) return 0;
    if (invoice.esr.eEsrType == en9to16or27) return 10;
    if (invoice.esr.eEsrType == 2) return 9;  // 15 digits
    return 0;
}

// True when the slip's amount (a negative one is printed as none) fills no more characters than
// the coding line's amount field holds.
bool SlipAmountFits(double amountDue, int width) {
    if (!std::isfinite(amountDue)) return false;
    if (amountDue < 0) return true;
    char text[400];
    const auto written = std::to_chars(text, text + sizeof text, amountDue, std::chars_format::fixed, 2);
    return written.ec == std::errc() && written.ptr - text <= width;
}

// A slip's fault as the exit refuses it, its cause and then its remedy: for the file, the text
// that says the file was not written (with the status of an unpayable slip); for a page the
// slip's own message.
PaymentRefusal SlipRefusal(const CInvoiceBase& base, const PaymentShown& shown, ErrorId pageError, const Fault& fault) {
    if (shown.file)
        return {ErrorId::SlipUnpayable, Message(base, ErrorId::SlipUnpayableNotWritten, fault.cause, fault.remedy)};
    return {pageError, Message(base, pageError, fault.cause, fault.remedy)};
}

}  // namespace

std::optional<PaymentRefusal> WhyNotPayable(const CInvoiceBase& base, const Invoice& invoice,
                                            const PaymentShown& shown) {
    if (shown.debitor)
        if (auto refusal = DebitorFault(base, invoice)) return refusal;

    // A slip method refused its last call, by whatever check: no earlier slip stands in for it,
    // and the answer names the method and its refusal until a slip method succeeds.
    const SlipRefusalRecord& refused = invoice.slipRefusal;
    if (refused.bRefused && (shown.file || shown.anySlip)) {
        const std::wstring setter = refused.bstrSetter.str();
        std::wstring fault = refused.bstrText.str();
        if (fault.compare(0, setter.size(), setter) != 0) fault = setter + (fault.empty() ? L"" : L": ") + fault;
        return SlipRefusal(base, shown, refused.bQrBill ? ErrorId::QrBillUnpayable : ErrorId::SlipUnpayable,
                           Fault{fault, Message(base, ErrorId::SlipRemedyText, setter)});
    }

    if (shown.qrBill && invoice.esrQR.bPresent) {
        // The file and the page judge alike: the QR-bill the file carries is paid from the same
        // texts and countries as the printed one.
        Fault fault = QrBillRecordFault(base, invoice);
        if (fault.empty()) fault = QrBillPartiesFault(base, invoice);
        if (!fault.empty()) return SlipRefusal(base, shown, ErrorId::QrBillUnpayable, fault);
    }

    if (shown.slip && (invoice.esr.bPresent || invoice.esrRed.bPresent)) {
        // An incomplete address first, as the setters take the addresses before the accounts,
        // named by its party and the part it lacks, as its setter named it;
        const AddressRecord* incomplete = nullptr;
        if (const LONG label = IncompleteSlipAddress(invoice, &incomplete)) {
            // A loaded file's address, which no setter took, is named by the element it lacks and
            // refused as the slip it leaves unpayable, with the getter and setter that mend it.
            const Naming naming{base, invoice.bLoadedFromXML};
            std::wstring named = Label(base, label);
            if (const wchar_t* part = MissingAddressPart(*incomplete))
                named += L" (" + naming.Part(part) + L")";
            const std::wstring cause = Message(base, ErrorId::AddressIncomplete, named);
            if (!naming.loaded) return PaymentRefusal{ErrorId::AddressIncomplete, cause};
            const wchar_t* setter = label == kLabelBiller ? L"SetBiller" : invoice.esrRed.bPresent ? L"SetEsrRed" : L"SetEsr";
            return SlipRefusal(base, shown, ErrorId::SlipUnpayable, Fault{cause, naming.Remedy(setter)});
        }
        if (const Fault fault = SlipRecordFault(base, invoice); !fault.empty())
            return SlipRefusal(base, shown, ErrorId::SlipUnpayable, fault);
        // then an amount that does not fit the coding line: the text names the amount and the
        // slip's maximum (the francs its amount field holds).
        const int width = SlipAmountWidth(invoice);
        if (width > 0 && !SlipAmountFits(invoice.balance.dAmountDue, width)) {
            int64_t maxCents = 1;
            for (int digit = 0; digit < width - 1; ++digit) maxCents *= 10;  // the field's digits and its point
            return PaymentRefusal{ErrorId::CodingLineFailed,
                                  Message(base, ErrorId::CodingLineFailed) + L" " +
                                      AmountRangeText(base, invoice.balance.dAmountDue, maxCents - 1) + L" " +
                                      AmountRemedy(base)};
        }
    }

    return std::nullopt;
}

}  // namespace rechnova::print

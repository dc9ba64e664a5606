// Whether the invoice can be paid as an exit shows it: the one judgement that GetXML and every
// print whose forms show a payment part, a coding line or a symbol ask before anything is
// written, so that the file and each page refuse alike and for the same reason.
#pragma once

#include "model/invoice.h"

#include <rechnova/errortable.h>

#include <optional>
#include <string>

class CInvoiceBase;

namespace rechnova::print {

// True when two addresses name the same party at the same place: the names, the zip and the
// city (the street and the codes may differ).
inline bool IsSameAddress(const AddressRecord& a, const AddressRecord& b) {
    return a.bstrFamilyname == b.bstrFamilyname && a.bstrGivenname == b.bstrGivenname &&
           a.bstrPersonFamilyname == b.bstrPersonFamilyname && a.bstrPersonGivenname == b.bstrPersonGivenname &&
           a.bstrCompanyName == b.bstrCompanyName && a.bstrZip == b.bstrZip && a.bstrCity == b.bstrCity;
}

// What an exit shows of the payment.
struct PaymentShown {
    // The written file (GetXML): a refused slip's text says that the file was not written; the
    // QR-bill is judged as on a page (its record, the parties' texts and countries).
    bool file = false;
    // The debitor, who pays: the file's debitor block (4.50), a copy addressed to the debitor,
    // the payer of a QR-bill's payment part or symbol.
    bool debitor = false;
    // The QR-bill: its record in the file, its payment part or symbol on a page.
    bool qrBill = false;
    // The orange or red slip's data: its record in the file, its slip, coding line, DataMatrix
    // or the tiers payant header's account and reference on a page.
    bool slip = false;
    // A page that shows the payment of whichever slip is set: a slip method refused its last call
    // refuses it (the file always).
    bool anySlip = false;
};

// Why the invoice cannot be paid: the error whose status the caller answers and the abort text,
// in the session's language.
struct PaymentRefusal {
    rechnova::ErrorId error;
    std::wstring text;
};

// The first reason, in this order, why the invoice cannot be paid as `shown`: no debitor (1018,
// naming the setter the client uses for it); a slip setter that refused its last call (826 for
// the file; 823 after a QR-bill setter, 826 after SetEsr/SetEsrRed for a page; naming the setter
// and its refusal); a QR-bill its setters refuse, whose amount due is beyond 999 999 999.99, or
// whose parties' texts, message or country codes the symbol cannot carry (826 for the file, 823
// for a page); an orange or red slip with an incomplete address (622), an account or reference
// its setter refuses (826) or an amount due its coding line does not hold (619, naming the amount
// and the slip's maximum). Each reason's text ends with its own remedy: the setter (and getter)
// of the account or reference, the services for an amount, the setter of the party or text.
// None when it can be paid.
std::optional<PaymentRefusal> WhyNotPayable(const CInvoiceBase& base, const Invoice& invoice,
                                            const PaymentShown& shown);

}  // namespace rechnova::print

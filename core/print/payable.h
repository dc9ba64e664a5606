// Whether an invoice asks for a payment: the one rule that every payment part, slip, coding
// line, DataMatrix and payment period follows.
#pragma once

#include "model/invoice.h"
#include "print/symbols/qrbill.h"

namespace rechnova::print {

// Something is payable when the invoice is no storno and its amount due, rounded to the cent
// as the slips print it, is above 0.00. A credit, an invoice whose prepayment covers the total
// (also by less than a cent more) and a storno ask nothing: their slips are voided or left out,
// without an amount, coding line, symbol or payment period. An amount beyond what DueCents
// counts (above 1e13, an infinity) asks for a payment too: the slips refuse it as beyond
// their range rather than void it.
inline bool IsPayable(const Invoice& invoice) {
    const double due = invoice.balance.dAmountDue;
    return !invoice.request.bIsStorno && (DueCents(due).has_value() || due > 1e13);
}

}  // namespace rechnova::print

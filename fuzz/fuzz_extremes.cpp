// The test invoices with their values overwritten by extremes before Finalize,
// GetXML in the three versions and Print: amounts and factors of 1e308, NaN and
// infinity, dates outside the calendar, texts with control characters and lone
// surrogates. Every road answers; none crashes, hangs or reads out of bounds, and
// what a road reports as done is checked (fuzzroads.h).
//
// The input: its first byte picks the invoice of the test table, each further
// pair of bytes one value (the first byte) and the extreme that it gets (the
// second).
#include "fuzzenv.h"
#include "fuzzroads.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comobj.h>
#include <rechnova/comptr.h>
#include <rechnova/test/invoices.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using rechnova::test::InvoiceCase;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const double kNumbers[] = {1e308, -1e308, kNaN, kInf, -kInf, 4.9e-324, 123456789.0, 9.3e18, -0.0, 99999999.995};
// Days since 1899-12-30: before year 100 and after 9999, beyond every range, not numbers,
// and on the day of 0 itself (which reads back as no date when written as a day alone).
const double kDates[] = {-700000.0, 2958466.0, 1e308, -1e308, kNaN, kInf, -1.5, -0.5, 1e-9, 2958465.99999999};
const wchar_t* const kTexts[] = {
    L"\xD800",                   // a lone high surrogate
    L"a\xDC00z",                 // a lone low surrogate between letters
    L"\x01\x02\x1B\x7F\x85",     // control characters
    L"\r\n\r\n\t\v\f",           // line breaks and spaces only
    L"{INVOICE_ID}{{{}}}{$PAGE",  // placeholders of the forms
    L"&<>\"']]>--",              // markup
    L"\xFFFE\xFFFF\x10FFFF",     // noncharacters
    L"",
};

struct Session {
    rechnova::fuzz::FuzzFolders folders;
    rechnova::CComObject<CRechnova>* manager = rechnova::fuzz::MakeManager();
    rechnova::CComObject<CRechnova>* second = rechnova::fuzz::MakeManager();
    rechnova::fuzz::OutputCheck check;
    rechnova::ComPtr<IGeneralInvoiceRequest> api;
    std::vector<InvoiceCase> invoices = rechnova::test::CompleteInvoices();

    Session() {
        manager->get_GeneralInvoiceRequest(api.put());
        if (!api || invoices.empty()) std::abort();
    }
};

// The services of every list, the extended ones first.
template <class F>
void ForEachService(Invoice& invoice, F f) {
    for (ServiceExRecord& s : invoice.serviceExList) f(&s, nullptr);
    for (RecordList<ServiceRecord>& list : invoice.serviceLists)
        for (ServiceRecord& s : list) f(nullptr, &s);
}

// Value `which` of the invoice gets extreme `extreme` (both taken modulo their counts).
void Overwrite(Invoice& invoice, uint8_t which, uint8_t extreme) {
    const double number = kNumbers[extreme % std::size(kNumbers)];
    const double date = kDates[extreme % std::size(kDates)];
    const CBstr text(kTexts[extreme % std::size(kTexts)]);
    switch (which % 20) {
        case 0: ForEachService(invoice, [&](ServiceExRecord* e, ServiceRecord* s) { (e ? e->dUnitMT : s->dUnit) = number; }); break;
        case 1: ForEachService(invoice, [&](ServiceExRecord* e, ServiceRecord* s) {
                    (e ? e->dQuantityEntered : s->dQuantityEntered) = number;
                    (e ? e->dQuantity : s->dQuantity) = number;
                }); break;
        case 2: ForEachService(invoice, [&](ServiceExRecord* e, ServiceRecord* s) { (e ? e->dAmount : s->dAmount) = number; }); break;
        case 3: ForEachService(invoice, [&](ServiceExRecord* e, ServiceRecord* s) { (e ? e->dVatRate : s->dVatRate) = number; }); break;
        case 4: ForEachService(invoice, [&](ServiceExRecord* e, ServiceRecord* s) {
                    (e ? e->dExternalFactorTT : s->dExternalFactor) = number;
                }); break;
        case 5: invoice.tiers.dAmountPrepaidEntered = number; break;
        case 6:
            invoice.reminder.dAmountReminderEntered = number;
            break;
        case 7: invoice.treatment.dDateBegin = date; break;
        case 8: invoice.treatment.dDateEnd = date; break;
        case 9: invoice.patient.dBirthdate = date; break;
        case 10: invoice.invoice.dRequestInvoiceDate = date; break;
        case 11: ForEachService(invoice, [&](ServiceExRecord* e, ServiceRecord* s) { (e ? e->dDateBegin : s->dDateBegin) = date; }); break;
        case 12: invoice.patient.address.bstrFamilyname = text; break;
        case 13: invoice.biller.address.bstrCompanyName = text; invoice.biller.address.bstrFamilyname = text; break;
        case 14: invoice.debitor.address.bstrStreet = text; break;
        case 15: invoice.debitor.address.bstrCity = text; break;
        case 16: ForEachService(invoice, [&](ServiceExRecord* e, ServiceRecord* s) { (e ? e->bstrText : s->bstrText) = text; }); break;
        case 17: ForEachService(invoice, [&](ServiceExRecord* e, ServiceRecord* s) { (e ? e->bstrCode : s->bstrCode) = text; }); break;
        case 18: invoice.invoice.bstrRequestInvoiceID = text; break;
        case 19: invoice.treatment.bstrAPID = text; break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rechnova::fuzz::WriteCountsAtExit();  // what the roads answered (fuzzroads.h)
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rechnova::fuzz::BeginInput(data, size);
    static Session session;
    if (size == 0) return 0;
    const InvoiceCase& invoice = session.invoices[data[0] % session.invoices.size()];
    if (!rechnova::test::BuildInvoice(*session.api.get(), invoice).empty()) return 0;
    Invoice& request = *session.manager->GetRequest();
    for (size_t at = 1; at + 1 < size && at < 33; at += 2) Overwrite(request, data[at], data[at + 1]);

    rechnova::fuzz::RunRoads(*session.manager, *session.api.get(), session.folders.root() + "/out.pdf", session.check,
                             *session.second, session.folders.root() + "/written.xml",
                             rechnova::fuzz::ChoiceOf(data, size));
    rechnova::fuzz::EmptyFolder(session.folders.Work());
    return 0;
}

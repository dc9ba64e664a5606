// The sections of the form fillers (being filled in).
#include "print/llinvoice.h"

namespace rechnova::print {

// These bodies set no field and change no member, so a section filled through them leaves the
// field map as it was.
void CllInvoiceFiller::FillParties(int32_t) {}
void CllInvoiceFiller::FillTreatment(int32_t) {}
void CllInvoiceFiller::FillHospitalStay(int32_t) {}
void CllInvoiceFiller::FillInvoice(int32_t) {}
void CllInvoiceFiller::FillCharges(int32_t) {}
void CllInvoiceFiller::FillVat(int32_t) {}
// Returns 0 whether or not an invoice is set; -1 is the result that stands for a missing invoice.
LONG CllInvoiceFiller::FillPaymentSlip(int32_t) { return 0; }
void CllInvoiceFiller::ClearSlipFields(int32_t) {}
LONG CllInvoiceFiller::FillEsrSlip(int32_t) { return 0; }
LONG CllInvoiceFiller::FillEsrRedSlip(int32_t) { return 0; }
LONG CllInvoiceFiller::FillQRBill(int32_t) { return 0; }
int CllInvoiceFiller::WriteServiceLine(int32_t) { return 0; }
void CllInvoiceFiller::BuildRowList(int32_t) {}
// -1 tells the caller that there is no row to print, while 0 would announce a filled one.
LONG CllInvoiceFiller::FirstServiceRow(int32_t) { return -1; }
LONG CllInvoiceFiller::NextServiceRow(int32_t) { return -1; }
std::wstring CllInvoiceFiller::FormatFactorText(double, double, double) { return L""; }
// The remark comes back unchanged, with any "RFE[...]" marker still in it.
std::wstring StripRfeMarker(const std::wstring& remark) { return remark; }

}  // namespace rechnova::print

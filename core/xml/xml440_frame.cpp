// The 4.40/4.30 request writer: its frame (GenerateXML), the 4.50 frame in
// its older form.

#include "xml/generalinvoicerequestxml440.h"

#include "model/invoice.h"
#include "model/invoicecontext.h"

#include <string>

// Starts a generation run, admits only target versions 4.40 and 4.30, and hands the run to
// GenerateDocument, whose status goes back to the caller unchanged.
CGeneralInvoiceRequestXml440::CGeneralInvoiceRequestXml440() = default;
CGeneralInvoiceRequestXml440::~CGeneralInvoiceRequestXml440() = default;

LONG CGeneralInvoiceRequestXml440::GenerateXML(Invoice& invoice, const InvoiceContext& context, LONG& lTimestamp,
                                               std::string& xml, LONG& lValidationError) {
    if (!BeginGeneration(invoice, context, lTimestamp, xml, lValidationError)) return E_POINTER;
    // Tested after BeginGeneration, so a call failing both checks returns E_POINTER, not
    // E_INVALIDARG.
    if (m_lTargetVersion != kVersion440 && m_lTargetVersion != kVersion430) return E_INVALIDARG;
    return GenerateDocument(lTimestamp, xml, lValidationError, kDocumentPosition, true);
}

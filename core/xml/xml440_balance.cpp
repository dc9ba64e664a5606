// The balance of the 4.40 and 4.30 request (a child of the body, before the
// payment slip) and its payment slip: ESR or red payment slip, each with its
// bank only (these versions carry no creditor and no QR-bill).

#include "xml/generalinvoicerequestxml440.h"

#include "model/invoice.h"

#include <rechnova/invoicebase.h>

#include <string>
#include <string_view>

using rechnova::xml::View;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

// The post account of a red slip in the 4.30 form, which has room for four
// digits in its middle part: of 11 characters the fourth is removed, and then
// of 10 characters the fourth again. Any other length stays as it is.
std::wstring PostAccount430(std::wstring_view postAccount) {
    std::wstring account(postAccount);
    if (account.size() == 11) account.erase(3, 1);
    if (account.size() == 10) account.erase(3, 1);
    return account;
}

}  // namespace

// ==================================================================== balance

LONG CGeneralInvoiceRequestXml440::WriteBalance(XmlDocument& doc, XmlElement* body) {
    // The 4.50 balance with the prepaid amount allowed: it is written under
    // tiers garant and tiers payant alike.
    return CGeneralInvoiceRequestXml450::WriteBalance(doc, body, true);
}

// ==================================================================== payment slips

LONG CGeneralInvoiceRequestXml440::WriteEsr(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // No ESR slip (none at all, or a QR-bill): reported by the frame.
        XmlElement* slip = AppendEsrSlip(doc, body);
        if (!slip) return static_cast<LONG>(E_FAIL);

        return WriteSlipBank(*this, doc, slip, m_pInvoice->esr.bankAddress, L"SetEsr");
    });
}

LONG CGeneralInvoiceRequestXml440::WriteEsrRed(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        EsrRedRecord& red = m_pInvoice->esrRed;
        XmlElement* slip = AppendEsrRedSlip(
            doc, body, Is430() ? PostAccount430(View(red.bstrPostAccount)) : std::wstring(View(red.bstrPostAccount)));

        const LONG status = WriteSlipBank(*this, doc, slip, red.bankAddress, L"SetEsrRed");
        if (status != 0) return status;
        AppendPaymentReasons(doc, slip, View(red.bstrRemarks), kRedSlipReasons);
        return 0;
    });
}

// ==================================================================== slip address

LONG CGeneralInvoiceRequestXml440::WriteSlipAddress(XmlDocument& doc, XmlElement* slip, const char* elementName,
                                                    AddressRecord& address, XmlElement* prepared) {
    // An address type outside the known ones fails for the frame to report;
    // no department; only banks come here.
    return Guarded(RECHNOVA_FRAME_SITE,
                   [&]() { return WriteSlipAddressElement(doc, slip, elementName, address, prepared, true); });
}

// The tiers element of the 4.40 and 4.30 request: its payment period and the
// parties in their fixed order (no debitor; the insured only in 4.40), each
// with its identifiers and address. The balance stands in the body instead.

#include "xml/generalinvoicerequestxml440.h"

#include "model/invoice.h"

using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

// ==================================================================== tiers

LONG CGeneralInvoiceRequestXml440::WriteTiers(XmlDocument& doc, XmlElement* body, TiersModeType eTiersMode) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // The payment period of the ESR or red slip (the red one wins); a
        // QR-bill gives none.
        XmlElement* tiers = AppendTiersElement(doc, body, eTiersMode, false);
        if (!tiers) return 0;
        return WriteParties(doc, tiers);
    });
}

LONG CGeneralInvoiceRequestXml440::WriteParties(XmlDocument& doc, XmlElement* tiers) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // The parties of 4.50 without the debitor; the biller's UID number and
        // the insured are 4.40 only; a card always carries its expiry date.
        PartyForm form;
        form.bUidNumber = !Is430();
        form.bDebitor = false;
        form.bInsured = !Is430();
        form.bCardExpiryAlways = true;
        return WritePartiesElement(doc, tiers, form);
    });
}

// ==================================================================== party addresses

LONG CGeneralInvoiceRequestXml440::WritePartyAddress(XmlDocument& doc, XmlElement* tiers, const char* elementName,
                                                     AddressRecord& address, XmlElement* prepared) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        return WritePartyAddressElement(doc, tiers, elementName, address, prepared, true);
    });
}

LONG CGeneralInvoiceRequestXml440::WriteCard(XmlDocument& doc, XmlElement* party, const CardRecord& card) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // Required by these versions: written also when the date is not set
        // (empty), so that the validation names the missing date.
        WriteCardElement(doc, party, card, true);
        return 0;
    });
}

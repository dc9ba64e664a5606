// The envelope of the 4.40 and 4.30 request: the form in which the 4.50
// writer's processing (no instructions, the patient's copy), payload (with the
// credit-advice mark), credit, invoice and reminder (timestamps unclamped; the
// 4.30 patient id) are written, and the body with its older child order:
// prolog, remark, balance, payment slip, tiers, law, treatment, services,
// documents.

#include "xml/generalinvoicerequestxml440.h"

#include "model/invoice.h"
#include "model/invoicecontext.h"

using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

CGeneralInvoiceRequestXml450::EnvelopeForm CGeneralInvoiceRequestXml440::Envelope() const {
    EnvelopeForm form;
    form.guarantorCopyAttribute = "print_patient_copy";
    form.bInstructions = false;
    form.bCreditAdvice = true;
    form.bClampTimestamps = false;
    form.bReminderTextCleaned = true;
    form.bRequestPatientId = Is430();
    return form;
}

LONG CGeneralInvoiceRequestXml440::WriteBody(XmlDocument& doc, XmlElement* payload) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        XmlElement* body = nullptr;
        LONG status = WriteBodyStart(doc, payload, body);
        if (status != 0) return status;

        status = WriteBalance(doc, body);
        if (status != 0) return status;

        // No QR branch: a QR-bill reaches WriteEsr with no ESR type and fails there.
        status = r.esrRed.bPresent ? WriteEsrRed(doc, body) : WriteEsr(doc, body);
        if (status != 0) return status;

        if (r.tiers.eTiersMode == enTiersGarant || r.tiers.eTiersMode == enTiersPayant) {
            status = WriteTiers(doc, body, r.tiers.eTiersMode);
            if (status != 0) return status;
        }

        return WriteBodyEnd(*this, doc, body);
    });
}

LONG CGeneralInvoiceRequestXml440::WriteDocuments(XmlDocument& doc, XmlElement* body) {
    return WriteDocumentsElement(doc, body, false);
}

// The envelope of the 4.40 and 4.30 request: processing (transport, demand;
// no instructions), payload (credit, invoice, reminder, with the credit-advice
// mark) and body with its older child order: prolog, remark, balance, payment
// slip, tiers, law, treatment, services, documents.

#include "xml/generalinvoicerequestxml440.h"

#include "model/invoice.h"
#include "model/invoicecontext.h"

#include <rechnova/invoicebase.h>

#include <string>
#include <string_view>

using rechnova::xml::CleanText;
using rechnova::xml::DateToText;
using rechnova::xml::XmlDocument;

namespace {

std::wstring_view View(const CBstr& text) {
    const wchar_t* buffer = text;
    return buffer ? std::wstring_view(buffer, text.length()) : std::wstring_view();
}

void SetText(xmlNode* element, const char* name, std::wstring_view text) {
    XmlDocument::SetAttribute(element, name, text);
}

void SetInteger(xmlNode* element, const char* name, LONG value) {
    XmlDocument::SetAttribute(element, name, static_cast<int32_t>(value));
}

}  // namespace

LONG CGeneralInvoiceRequestXml440::WriteProcessing(XmlDocument& doc, xmlNode* root) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        if (!r.transport.bTransportPresent) return RaiseMissingBlock(L"Transport", L"IGeneralRequest::SetTransport");

        xmlNode* processing = doc.CreateElement("invoice:processing");
        if (r.processing.bPrintAtIntermediate) SetInteger(processing, "print_at_intermediate", 1);
        // The copy to the guarantor is the patient's copy in the older standards.
        if (r.processing.bPrintGuarantorCopy) SetInteger(processing, "print_patient_copy", 1);
        XmlDocument::AppendChild(root, processing);

        WriteTransport(doc, processing);

        // The instruction list has no element in these versions; the entries
        // stay as they are.
        if (!r.processing.bstrTCToken.IsEmpty()) {
            xmlNode* demand = doc.CreateElement("invoice:demand");
            SetInteger(demand, "tc_demand_id", 0);
            SetText(demand, "tc_token", View(r.processing.bstrTCToken));
            SetText(demand, "insurance_demand_date", rechnova::xml::TimestampToDateText(r.GetRequestTimestamp()));
            XmlDocument::AppendChild(processing, demand);
        }
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml440::WritePayload(XmlDocument& doc, xmlNode* root) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        xmlNode* payload = doc.CreateElement("invoice:payload");
        if (r.reminder.bReminderPresent) SetText(payload, "type", L"reminder");
        else if (r.invoice.bInvoicePresent) SetText(payload, "type", L"invoice");
        SetInteger(payload, "copy", r.request.bIsCopy ? 1 : 0);
        SetInteger(payload, "storno", r.request.bIsStorno ? 1 : 0);
        if (r.request.bCreditAdvice) SetInteger(payload, "credit_advice", 1);
        XmlDocument::AppendChild(root, payload);

        LONG status = WriteCredit(doc, payload);
        if (status == 0) status = WriteInvoice(doc, payload);
        if (status == 0) status = WriteReminder(doc, payload);
        if (status == 0) status = WriteBody(doc, payload);
        return status;
    });
}

LONG CGeneralInvoiceRequestXml440::WriteCredit(XmlDocument& doc, xmlNode* payload) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const CreditGroup& credit = m_pInvoice->credit;
        if (!credit.bCreditPresent) return 0;
        // The older versions take the timestamps as they are, without clamping.
        xmlNode* element = CreateRequestReference(doc, "invoice:credit", credit.lRequestCreditTimestamp,
                                                  credit.dRequestCreditDate, credit.bstrRequestCreditID);
        XmlDocument::AppendChild(payload, element);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml440::WriteInvoice(XmlDocument& doc, xmlNode* payload) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        if (!r.invoice.bInvoicePresent) return RaiseMissingBlock(L"InvoiceData", L"IGeneralRequest::SetInvoice");
        LONG t = r.invoice.lRequestInvoiceTimestamp;
        if (!r.reminder.bReminderPresent && t == 0) t = r.GetRequestTimestamp();
        if (t < 1) t = 1;
        xmlNode* element = CreateRequestReference(doc, "invoice:invoice", t, r.invoice.dRequestInvoiceDate,
                                                  r.invoice.bstrRequestInvoiceID);
        if (Is430() && !r.treatment.bstrAPID.IsEmpty())
            SetText(element, "request_patient_id", View(r.treatment.bstrAPID));
        XmlDocument::AppendChild(payload, element);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml440::WriteReminder(XmlDocument& doc, xmlNode* payload) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        const ReminderGroup& reminder = r.reminder;
        if (!reminder.bReminderPresent) return 0;
        LONG t = reminder.lRequestReminderTimestamp;
        if (t == 0) t = r.GetRequestTimestamp();
        xmlNode* element = CreateRequestReference(doc, "invoice:reminder", t, reminder.dRequestReminderDate,
                                                  reminder.bstrRequestReminderID);
        SetInteger(element, "reminder_level", reminder.lReminderLevel);
        // The schema holds a reminder text of at least one character: a
        // reminder without text leaves the attribute out.
        const std::wstring text = CleanText(View(reminder.bstrReminderText), 700);
        if (!text.empty()) SetText(element, "reminder_text", text);
        XmlDocument::AppendChild(payload, element);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml440::WriteBody(XmlDocument& doc, xmlNode* payload) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        xmlNode* body = nullptr;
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

        switch (r.law.eLawType) {
            case enKVG: status = WriteKVG(doc, body); break;
            case enUVG: status = WriteUVG(doc, body); break;
            case enMVG: status = WriteMVG(doc, body); break;
            case enIVG: status = WriteIVG(doc, body); break;
            case enVVG: status = WriteVVG(doc, body); break;
            case enORG: status = WriteORG(doc, body); break;
            default:
                return RaiseMissingBlock(L"LawData", L"IGeneralRequest::SetKVG|SetUVG|SetIVG|SetMVG|SetVVG|SetORG");
        }
        if (status != 0) return status;

        status = WriteTreatment(doc, body);
        if (status != 0) return status;

        status = WriteServices(doc, body);
        if (status != 0) return status;

        if (m_pContext->lGenerationAttributes & enGenerateXMLWithoutDocuments) return 0;
        return WriteDocuments(doc, body);
    });
}

LONG CGeneralInvoiceRequestXml440::WriteDocuments(XmlDocument& doc, xmlNode* body) {
    return WriteDocumentsElement(doc, body, false);
}

// Services of the 4.40 and 4.30 request: "invoice:services" with one record
// element per service, named by its list ("invoice:record_tarmed" for the
// extended services, "invoice:record_drg", "invoice:record_lab", ... for the
// per-tariff lists), each with the "validate" attribute. A DRG service carries
// its cost fraction as an attribute (4.40) instead of an extension element;
// the drug extension is that of 4.50.
//
// The attributes themselves are those of the 4.50 service elements, written by
// the 4.50 element functions; "validate" is then put in its place, between
// "vat_rate" (or "amount") and "service_attributes". Like the 4.50 writer this
// one changes nothing in the request: every adjustment applies to the written
// values only.
#include "xml/generalinvoicerequestxml440.h"

#include "model/invoice.h"

#include <rechnova/comutil.h>

#include <string>

using rechnova::xml::NumberText;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

// The record element of each per-tariff list (by ServiceListIndex).
constexpr const char* kRecordElement[kServiceListCount] = {
    "invoice:record_paramed",  // kServiceListParamed
    "invoice:record_lab",      // kServiceListLab
    "invoice:record_migel",    // kServiceListMigel
    "invoice:record_drug",     // kServiceListDrug
    "invoice:record_drg",      // kServiceListDrg
    "invoice:record_other",    // kServiceListOther
};
constexpr const char* kRecordTarmed = "invoice:record_tarmed";

// The DRG tariff code that 4.30 writes as another service.
constexpr LONG kTariffCode430Other = 12;

// "validate": 0 for a service added without validation, else 1. Set between
// the amounts and "service_attributes", which every service element carries.
void SetValidate(XmlElement* element, YesNoType eIgnoreValidate) {
    XmlDocument::SetAttribute(element, "validate", static_cast<int32_t>(eIgnoreValidate == enYes ? 0 : 1));
    XmlDocument::MoveAttributeBefore(element, "validate", "service_attributes");
}

}  // namespace

// ------------------------------------------------------------------ services element

LONG CGeneralInvoiceRequestXml440::WriteServices(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // The services element of 4.50 with this version's record elements.
        return WriteServicesElement(
            doc, body, [&](XmlElement* services) { return WriteServicesEx(doc, services); },
            [&](XmlElement* services, ServiceListIndex list) { return WriteServiceList(doc, services, list); });
    });
}

// ------------------------------------------------------------------ extended services

LONG CGeneralInvoiceRequestXml440::WriteServicesEx(XmlDocument& doc, XmlElement* services) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // The 4.50 elements, one per extended service in list order, then
        // each turned into its 4.40 form: the record name, "validate", and no
        // extension child (the group size is not written).
        XmlElement* last = XmlDocument::LastChild(services);
        if (LONG result = CGeneralInvoiceRequestXml450::WriteServicesEx(doc, services)) return result;

        XmlElement* element = last ? XmlDocument::Next(last) : XmlDocument::FirstChild(services);
        for (const ServiceExRecord& service : m_pInvoice->serviceExList) {
            element = XmlDocument::ElementFrom(element);
            if (element == nullptr) return static_cast<LONG>(E_FAIL);
            XmlDocument::Rename(element, kRecordTarmed);
            XmlDocument::RemoveChildren(element);
            SetValidate(element, service.eIgnoreValidate);
            element = XmlDocument::Next(element);
        }
        return 0;
    });
}

// ------------------------------------------------------------------ per-tariff lists

LONG CGeneralInvoiceRequestXml440::WriteServiceList(XmlDocument& doc, XmlElement* services, ServiceListIndex list) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        if (static_cast<int>(list) < 0 || static_cast<int>(list) >= kServiceListCount) return E_INVALIDARG;
        if (list == kServiceListDrg) return WriteDrgServiceList(doc, services);
        for (const ServiceRecord& record : m_pInvoice->serviceLists[list]) {
            XmlElement* element = doc.CreateElement(kRecordElement[list]);
            ServiceRecord written = record;
            rechnova::xml::MoveSign(written.dUnit, written.dQuantity);
            // A service whose attributes failed is not appended; the list stops.
            if (LONG result = WriteServiceAttributes(element, written)) return result;
            SetValidate(element, record.eIgnoreValidate);
            XmlDocument::AppendChild(services, element);
            if (list == kServiceListDrug) {
                if (LONG result = WriteXtraDrug(doc, element, record)) return result;
            }
        }
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml440::WriteDrgServiceList(XmlDocument& doc, XmlElement* services) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        for (const ServiceRecord& record : m_pInvoice->serviceLists[kServiceListDrg]) {
            const bool other = Is430() && record.lTariffCode == kTariffCode430Other;
            XmlElement* element = doc.CreateElement(other ? kRecordElement[kServiceListOther]
                                                       : kRecordElement[kServiceListDrg]);
            ServiceRecord written = record;
            rechnova::xml::MoveSign(written.dUnit, written.dQuantity);
            // 4.40: the split of the external factor, with the cost fraction
            // as the element's first attribute, and the DRG dates. 4.30 keeps
            // the service's own factor and dates.
            if (!Is430()) {
                bool bCostFraction = false;
                double dCostFraction = 1.0;
                rechnova::xml::ApplyDrgAdjustments(*m_pInvoice, record, written, bCostFraction, dCostFraction);
                if (bCostFraction) XmlDocument::SetAttribute(element, "cost_fraction", m_numbers.NumberText("cost_fraction", dCostFraction));
            }
            if (LONG result = WriteServiceAttributes(element, written)) return result;
            SetValidate(element, record.eIgnoreValidate);
            XmlDocument::AppendChild(services, element);
        }
        return 0;
    });
}

// Law, treatment and hospital stay elements of the 4.40 and 4.30 request. The
// law elements are those of 4.50 with the contract number of a loaded file
// added; the treatment lacks the 4.50-only attributes; a 4.30 stationary stay
// carries its admission and discharge types as texts instead of the grouper,
// BfS and case-detail records.
#include "xml/generalinvoicerequestxml440.h"

#include "model/invoice.h"

#include <string>

using rechnova::xml::CleanText;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

// Grouper slots read by the 4.30 stay.
constexpr int kSlotAdmissionType = 0;
constexpr int kSlotDischargeType = 1;

// Adds the contract number of a loaded file to the law element that the 4.50
// law writer has just appended to the body; its last attribute.
void AddContractNumber(XmlElement* body, const LawGroup& law) {
    if (law.bstrContractNumber.IsEmpty()) return;
    XmlElement* element = XmlDocument::LastChild(body);
    if (element == nullptr) return;
    XmlDocument::SetAttribute(element, "contract_number", CleanText(law.bstrContractNumber.str(), 35));
}

}  // namespace

// ------------------------------------------------------------------ law

LONG CGeneralInvoiceRequestXml440::WriteLaw(XmlDocument& doc, XmlElement* body, LawWriter writer) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const LONG status = (this->*writer)(doc, body);
        if (status == 0) AddContractNumber(body, m_pInvoice->law);
        return status;
    });
}

// ------------------------------------------------------------------ treatment

LONG CGeneralInvoiceRequestXml440::WriteTreatment(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // No "gestation_week13" and no "treatment"; the patient and case
        // identifiers are 4.40 attributes.
        XmlElement* element = AppendTreatmentElement(doc, body, false, !Is430());

        LONG result = WriteDiagnoses(doc, element);
        if (result == 0) result = WriteXtraHospital(doc, element);
        return result;
    });
}

LONG CGeneralInvoiceRequestXml440::WriteXtraHospital(XmlDocument& doc, XmlElement* treatment) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const HospitalGroup& hospital = m_pInvoice->hospital;
        const bool stationary = hospital.bXtraHospitalPresent && hospital.eTreatmentType == enStationary;

        if (!Is430()) {
            // The 4.50 stay with its records, and the cost assessment after
            // "has_expense_loading".
            const LONG status = CGeneralInvoiceRequestXml450::WriteXtraHospital(doc, treatment);
            if (status != 0 || !stationary) return status;
            XmlElement* xtra = XmlDocument::LastChild(treatment);
            XmlElement* stay = xtra ? XmlDocument::FirstElementChild(xtra) : nullptr;
            if (stay == nullptr) return static_cast<LONG>(E_FAIL);
            XmlDocument::SetAttribute(stay, "do_cost_assessment", hospital.bDoCostAssessment == 1 ? 1 : 0);
            return 0;
        }

        // 4.30: an ambulatory stay as in 4.50; a stationary one with the
        // admission and discharge types as texts and no children.
        if (!stationary) return CGeneralInvoiceRequestXml450::WriteXtraHospital(doc, treatment);

        XmlElement* xtra = doc.CreateElement("invoice:xtra_hospital");
        XmlDocument::AppendChild(treatment, xtra);
        XmlElement* stay = CreateStayElement(doc, true);
        // An unfilled slot holds number 0, "normal" in both lists.
        XmlDocument::SetAttribute(stay, "admission_type",
                                  rechnova::xml::AdmissionTypeText(m_pInvoice->grouperSlots[kSlotAdmissionType].lNumber));
        XmlDocument::SetAttribute(stay, "discharge_type",
                                  rechnova::xml::DischargeTypeText(m_pInvoice->grouperSlots[kSlotDischargeType].lNumber));
        XmlDocument::AppendChild(xtra, stay);
        return 0;
    });
}

// Services of the 4.50 request: "invoice:services" with one "invoice:service_ex"
// per extended service and one "invoice:service" per service of the six
// per-tariff lists, and their extensions "invoice:xtra_service_ex",
// "invoice:xtra_drg" and "invoice:xtra_drug".
//
// The record counter numbers every service element 1, 2, 3 ... in document
// order across all lists. The writer changes nothing in the request: the sign
// move, the DRG factor split and the DRG dates apply to the written values
// only, so that a second run writes the same services.
#include "xml/generalinvoicerequestxml450.h"

#include "model/amounts.h"
#include "model/invoice.h"
#include "model/invoicecontext.h"

#include <rechnova/invoicebase.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {

using rechnova::xml::ApplyDrgAdjustments;
using rechnova::xml::CleanText;
using rechnova::xml::DateForm;
using rechnova::xml::kDayAlone;
using rechnova::xml::IsDateSet;
using rechnova::xml::MoveSign;
using rechnova::xml::View;
using XmlDocument = rechnova::xml::XmlDocument;
using XmlElement = rechnova::xml::XmlElement;

// Two doubles differ beyond this distance.
constexpr double kEpsilon = 1e-7;

// The per-tariff lists in the order they are written: the device list before
// the drug list.
constexpr ServiceListIndex kListOrder[] = {
    kServiceListDrg, kServiceListLab, kServiceListMigel, kServiceListDrug, kServiceListParamed, kServiceListOther,
};

// The list code of the tariffs written as "invoice:service_ex" (001).
constexpr LONG kListCodeServiceEx = 1003;

// Selectors of the extra-data look-up.
constexpr LONG kXtraDrug = 1006;
constexpr LONG kXtraDrg = 1009;

// The form of a service's GLN attributes in 4.50: 13 digits (4.40 and 4.30 also take a ZSR
// number, IsZsrForm).
bool IsGlnForm(std::wstring_view id) {
    return id.size() == 13 && id.find_first_not_of(L"0123456789") == std::wstring_view::npos;
}


// The index of the extra record of a service in the xtra-drug (1006) or
// xtra-DRG (1009) list; -1 when there is none, for a negative id or another
// selector.
LONG FindXtraRecord(const Invoice& request, LONG id, LONG selector) {
    if (id < 0) return -1;
    if (selector == kXtraDrug) {
        for (LONG i = 0; i < request.xtraDrugList.GetSize(); ++i)
            if (request.xtraDrugList[i].lID == id) return i;
    } else if (selector == kXtraDrg) {
        for (LONG i = 0; i < request.xtraDrgList.GetSize(); ++i)
            if (request.xtraDrgList[i].lID == id) return i;
    }
    return -1;
}

// "vat_rate": only when the invoice charges VAT (a VAT number of a valid form) and a rate other than 0; the kept
// fraction is written in percent, a negative rate as 0.
void SetVatRate(XmlElement* element, const Invoice& request, double rate, rechnova::xml::NumberFields& numbers) {
    // A rate that is not a number goes on to the form, which notes it.
    if (!rechnova::core::ChargesVat(request) || std::fabs(rate) <= kEpsilon) return;
    XmlDocument::SetAttribute(element, "vat_rate", numbers.Number("vat_rate", rechnova::core::VatRatePercent(rate)));
}

// "obligation": 0 for a service that is not obligatory, 1 for every other value.
LONG ObligationValue(ObligationType obligation) { return obligation == enObligationNo ? 0 : 1; }

const wchar_t* BillingRoleText(LONG role) {
    switch (role) {
        case enBillingRoleBoth: return L"both";
        case enBillingRoleMT: return L"mt";
        case enBillingRoleTT: return L"tt";
        case enBillingRoleNone: return L"none";
        default: return nullptr;
    }
}

const wchar_t* MedicalRoleText(LONG role) {
    switch (role) {
        case enMedicalRoleSelfEmployed: return L"self_employed";
        case enMedicalRoleEmployee: return L"employee";
        default: return nullptr;
    }
}

const wchar_t* BodyLocationText(LONG side) {
    switch (side) {
        case enSideLeft: return L"left";
        case enSideRight: return L"right";
        default: return L"none";
    }
}

const wchar_t* DeliveryText(LONG delivery) {
    switch (delivery) {
        case enDeliveryRepeated: return L"repeated";
        case enDeliveryPermanent: return L"permanent";
        default: return L"first";
    }
}

// "date_begin" and "date_end" of a service as ServiceDatesWritten decides:
// the begin always (empty when unset), the end only where it is written.
void SetServiceDates(XmlElement* element, DATE begin, DATE end) {
    const rechnova::xml::ServiceDateForms forms = rechnova::xml::ServiceDatesWritten(begin, end);
    XmlDocument::SetAttribute(element, "date_begin", DateForm(begin, forms.withTime));
    if (forms.endWritten) XmlDocument::SetAttribute(element, "date_end", DateForm(end, forms.withTime));
}

}  // namespace

// ------------------------------------------------------------------ services element

LONG CGeneralInvoiceRequestXml450::WriteServicesElement(
    XmlDocument& doc, XmlElement* body, const std::function<LONG(XmlElement* services)>& writeServicesEx,
    const std::function<LONG(XmlElement* services, ServiceListIndex list)>& writeServiceList) {
    XmlElement* services = doc.CreateElement("invoice:services");
    XmlDocument::AppendChild(body, services);
    m_lRecordCounter = 0;

    if (!m_pInvoice->serviceExList.IsEmpty()) {
        if (LONG result = writeServicesEx(services)) return result;
    }
    for (ServiceListIndex list : kListOrder) {
        if (m_pInvoice->serviceLists[list].IsEmpty()) continue;
        if (LONG result = writeServiceList(services, list)) return result;
    }
    return 0;
}

LONG CGeneralInvoiceRequestXml450::CheckServiceKinds() {
    // The element a service is written as must be the one its tariff's list
    // code asks for, as the reader of the file checks it: a file read from
    // 4.40 (a record_tarmed of another tariff, a record of tariff 001) is not
    // written in a form that cannot be read back.
    auto listCode = [](const CBstr& tariffType) {
        CBstr normalised = tariffType;
        LONG lListCode = 999, lCheckerCode = 999;
        static_cast<void>(Invoice::ClassifyTariff(normalised, &lListCode, &lCheckerCode));
        return lListCode;
    };
    auto insert = [](const CBstr& tariffType, const CBstr& code) { return tariffType.str() + L"::" + code.str(); };
    for (const ServiceExRecord& service : m_pInvoice->serviceExList) {
        // An empty tariff type is left to the schema, which refuses it.
        if (!service.bstrTariffType.IsEmpty() && listCode(service.bstrTariffType) != kListCodeServiceEx)
            return m_pCommon->RaiseError(rechnova::ErrorId::NotServiceEx, m_pKey,
                                         insert(service.bstrTariffType, service.bstrCode).c_str());
    }
    for (const RecordList<ServiceRecord>& list : m_pInvoice->serviceLists) {
        for (const ServiceRecord& service : list) {
            if (listCode(service.bstrTariffType) == kListCodeServiceEx)
                return m_pCommon->RaiseError(rechnova::ErrorId::MustBeServiceEx, m_pKey,
                                             insert(service.bstrTariffType, service.bstrCode).c_str());
        }
    }
    return 0;
}

LONG CGeneralInvoiceRequestXml450::CheckServiceIds() {
    // A loaded 4.40 or 4.30 file may name a ZSR number for a service; 4.50
    // holds a GLN there only. Replacing it with the placeholder GLN would change
    // who provided the service, so the file is not written in 4.50: the text
    // names the service (its tariff, code and the record_id it has in the file of
    // every version), the attribute, the number and the version that holds it.
    // Any other form is left to the schema, which refuses it in every version.
    LONG recordId = 0;
    auto check = [&](const auto& service) -> LONG {
        ++recordId;
        const std::pair<const char*, const CBstr*> ids[] = {{"provider_id", &service.bstrProviderEAN},
                                                            {"responsible_id", &service.bstrResponsibleEAN}};
        for (const auto& [name, id] : ids) {
            const std::wstring value = id->str();
            if (value.empty() || IsGlnForm(value) || !IsZsrForm(value)) continue;
            const std::wstring which = service.bstrTariffType.str() + L"::" + service.bstrCode.str() +
                                       L" (record_id " + std::to_wstring(recordId) + L")";
            const std::wstring attribute(name, name + std::strlen(name));
            return m_pCommon->RaiseError(rechnova::ErrorId::ServiceIdNotIn450, m_pKey, which.c_str(),
                                         attribute.c_str(), value.c_str());
        }
        return 0;
    };
    for (const ServiceExRecord& service : m_pInvoice->serviceExList)
        if (LONG result = check(service)) return result;
    for (ServiceListIndex list : kListOrder)
        for (const ServiceRecord& service : m_pInvoice->serviceLists[list])
            if (LONG result = check(service)) return result;
    return 0;
}

LONG CGeneralInvoiceRequestXml450::WriteServices(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        if (LONG result = CheckServiceKinds()) return result;
        if (LONG result = CheckServiceIds()) return result;
        return WriteServicesElement(
            doc, body, [&](XmlElement* services) { return WriteServicesEx(doc, services); },
            [&](XmlElement* services, ServiceListIndex list) { return WriteServiceList(doc, services, list); });
    });
}

// ------------------------------------------------------------------ extended services

LONG CGeneralInvoiceRequestXml450::WriteServicesEx(XmlDocument& doc, XmlElement* services) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        for (const ServiceExRecord& service : m_pInvoice->serviceExList) {
            XmlElement* element = doc.CreateElement("invoice:service_ex");

            double unitMT = service.dUnitMT;
            double scaleMT = service.dUnitInternalScalingFactorMT;
            MoveSign(unitMT, scaleMT);
            double unitTT = service.dUnitTT;
            double scaleTT = service.dUnitInternalScalingFactorTT;
            MoveSign(unitTT, scaleTT);

            XmlDocument::SetAttribute(element, "record_id", ++m_lRecordCounter);
            if (!service.bstrTariffType.IsEmpty())
                XmlDocument::SetAttribute(element, "tariff_type", View(service.bstrTariffType));
            XmlDocument::SetAttribute(element, "code", View(service.bstrCode));
            if (!service.bstrReferenceCode.IsEmpty())
                XmlDocument::SetAttribute(element, "ref_code", View(service.bstrReferenceCode));
            if (service.lSessionNumber != 0) XmlDocument::SetAttribute(element, "session", service.lSessionNumber);
            XmlDocument::SetAttribute(element, "quantity", m_numbers.Number("quantity", service.dQuantity));
            if (IsDateSet(service.dDateBegin))
                XmlDocument::SetAttribute(element, "date_begin", DateForm(service.dDateBegin, kDayAlone.withTime));
            if (IsDateSet(service.dDateEnd))
                XmlDocument::SetAttribute(element, "date_end", DateForm(service.dDateEnd, kDayAlone.withTime));
            if (!service.bstrProviderEAN.IsEmpty())
                XmlDocument::SetAttribute(element, "provider_id", View(service.bstrProviderEAN));
            if (!service.bstrResponsibleEAN.IsEmpty())
                XmlDocument::SetAttribute(element, "responsible_id", View(service.bstrResponsibleEAN));
            if (const wchar_t* role = BillingRoleText(service.eBillingRole))
                XmlDocument::SetAttribute(element, "billing_role", role);
            if (const wchar_t* role = MedicalRoleText(service.eMedicalRole))
                XmlDocument::SetAttribute(element, "medical_role", role);
            XmlDocument::SetAttribute(element, "body_location", BodyLocationText(service.eSide));
            if (service.eTreatmentType == enStationary) XmlDocument::SetAttribute(element, "treatment", L"stationary");

            XmlDocument::SetAttribute(element, "unit_mt", m_numbers.Number("unit_mt", unitMT));
            XmlDocument::SetAttribute(element, "unit_factor_mt", m_numbers.Number("unit_factor_mt", service.dUnitFactorMT));
            XmlDocument::SetAttribute(element, "scale_factor_mt", m_numbers.Number("scale_factor_mt", scaleMT));
            if (rechnova::xml::IsFactorWritten(service.dExternalFactorMT))
                XmlDocument::SetAttribute(element, "external_factor_mt", m_numbers.Number("external_factor_mt", service.dExternalFactorMT));
            if (service.dAmountMT != 0) XmlDocument::SetAttribute(element, "amount_mt", m_numbers.Amount("amount_mt", service.dAmountMT));

            XmlDocument::SetAttribute(element, "unit_tt", m_numbers.Number("unit_tt", unitTT));
            XmlDocument::SetAttribute(element, "unit_factor_tt", m_numbers.Number("unit_factor_tt", service.dUnitFactorTT));
            XmlDocument::SetAttribute(element, "scale_factor_tt", m_numbers.Number("scale_factor_tt", scaleTT));
            if (rechnova::xml::IsFactorWritten(service.dExternalFactorTT))
                XmlDocument::SetAttribute(element, "external_factor_tt", m_numbers.Number("external_factor_tt", service.dExternalFactorTT));
            if (service.dAmountTT != 0) XmlDocument::SetAttribute(element, "amount_tt", m_numbers.Amount("amount_tt", service.dAmountTT));

            const double amount = rechnova::xml::ServiceExAmount(service.dAmountMT, service.dAmountTT);
            XmlDocument::SetAttribute(element, "amount", m_numbers.Amount("amount", amount));
            SetVatRate(element, *m_pInvoice, service.dVatRate, m_numbers);
            XmlDocument::SetAttribute(element, "service_attributes", service.lServiceAttributes);
            XmlDocument::SetAttribute(element, "obligation", ObligationValue(service.eIsObligatory));
            if (!service.bstrSectionCode.IsEmpty())
                XmlDocument::SetAttribute(element, "section_code", CleanText(View(service.bstrSectionCode), 6));
            XmlDocument::SetAttribute(element, "name", View(service.bstrText));
            if (!service.bstrRemark.IsEmpty())
                XmlDocument::SetAttribute(element, "remark",
                                          CleanText(View(service.bstrRemark), rechnova::xml::kRemarkLength));

            XmlDocument::AppendChild(services, element);
            if (service.lGroupSize > 1) {
                if (LONG result = WriteXtraServiceEx(doc, element, service)) return result;
            }
        }
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteXtraServiceEx(XmlDocument& doc, XmlElement* serviceEx,
                                                      const ServiceExRecord& service) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        XmlElement* element = doc.CreateElement("invoice:xtra_service_ex");
        XmlDocument::SetAttribute(element, "group_size", service.lGroupSize);
        XmlDocument::AppendChild(serviceEx, element);
        return 0;
    });
}

// ------------------------------------------------------------------ per-tariff lists

LONG CGeneralInvoiceRequestXml450::WriteServiceList(XmlDocument& doc, XmlElement* services, ServiceListIndex list) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        if (static_cast<int>(list) < 0 || static_cast<int>(list) >= kServiceListCount) return E_INVALIDARG;
        for (const ServiceRecord& record : m_pInvoice->serviceLists[list]) {
            XmlElement* element = doc.CreateElement("invoice:service");

            ServiceRecord written = record;
            MoveSign(written.dUnit, written.dQuantity);
            bool bXtraDrg = false;
            double dCostFraction = 1.0;
            if (list == kServiceListDrg) ApplyDrgAdjustments(*m_pInvoice, record, written, bXtraDrg, dCostFraction);

            // A service whose attributes failed is not appended; the list stops.
            if (LONG result = WriteServiceAttributes(element, written)) return result;
            XmlDocument::AppendChild(services, element);

            if (list == kServiceListDrg && bXtraDrg) {
                // Its failure is recorded by its guard; the list goes on.
                static_cast<void>(WriteXtraDrg(doc, element, dCostFraction));
            } else if (list == kServiceListDrug) {
                if (LONG result = WriteXtraDrug(doc, element, record)) return result;
            }
        }
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteServiceAttributes(XmlElement* service, const ServiceRecord& written) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        XmlDocument::SetAttribute(service, "record_id", ++m_lRecordCounter);
        if (!written.bstrTariffType.IsEmpty())
            XmlDocument::SetAttribute(service, "tariff_type", View(written.bstrTariffType));
        if (!written.bstrCode.IsEmpty()) XmlDocument::SetAttribute(service, "code", View(written.bstrCode));
        if (!written.bstrReferenceCode.IsEmpty())
            XmlDocument::SetAttribute(service, "ref_code", View(written.bstrReferenceCode));
        if (written.lSessionNumber != 0) XmlDocument::SetAttribute(service, "session", written.lSessionNumber);
        XmlDocument::SetAttribute(service, "quantity", m_numbers.Number("quantity", written.dQuantity));
        SetServiceDates(service, written.dDateBegin, written.dDateEnd);
        if (!written.bstrProviderEAN.IsEmpty())
            XmlDocument::SetAttribute(service, "provider_id", View(written.bstrProviderEAN));
        if (!written.bstrResponsibleEAN.IsEmpty())
            XmlDocument::SetAttribute(service, "responsible_id", View(written.bstrResponsibleEAN));
        XmlDocument::SetAttribute(service, "unit", m_numbers.Number("unit", written.dUnit));
        XmlDocument::SetAttribute(service, "unit_factor", m_numbers.Number("unit_factor", written.dUnitFactor));
        if (rechnova::xml::IsFactorWritten(written.dExternalFactor))
            XmlDocument::SetAttribute(service, "external_factor", m_numbers.Number("external_factor", written.dExternalFactor));
        XmlDocument::SetAttribute(service, "amount", m_numbers.Amount("amount", written.dAmount));
        SetVatRate(service, *m_pInvoice, written.dVatRate, m_numbers);
        XmlDocument::SetAttribute(service, "service_attributes", written.lServiceAttributes);
        XmlDocument::SetAttribute(service, "obligation", ObligationValue(written.eIsObligatory));
        XmlDocument::SetAttribute(service, "name", View(written.bstrText));
        if (!written.bstrRemark.IsEmpty())
            XmlDocument::SetAttribute(service, "remark",
                                      CleanText(View(written.bstrRemark), rechnova::xml::kRemarkLength));
        if (!written.bstrSectionCode.IsEmpty())
            XmlDocument::SetAttribute(service, "section_code", CleanText(View(written.bstrSectionCode), 6));
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteXtraDrg(XmlDocument& doc, XmlElement* service, double dCostFraction) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        XmlElement* element = doc.CreateElement("invoice:xtra_drg");
        XmlDocument::SetAttribute(element, "cost_fraction", m_numbers.Number("cost_fraction", dCostFraction));
        XmlDocument::AppendChild(service, element);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteXtraDrug(XmlDocument& doc, XmlElement* service, const ServiceRecord& record) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const LONG index = FindXtraRecord(*m_pInvoice, record.lID, kXtraDrug);
        if (index < 0) return 0;
        const XtraDrugRecord& xtra = m_pInvoice->xtraDrugList[index];
        XmlElement* element = doc.CreateElement("invoice:xtra_drug");
        XmlDocument::SetAttribute(element, "indicated", xtra.eIsIndicated == enYes ? 1 : 0);
        if (xtra.bstrIOCM.length() == 1) XmlDocument::SetAttribute(element, "iocm_category", View(xtra.bstrIOCM));
        XmlDocument::SetAttribute(element, "delivery", DeliveryText(xtra.eDelivery));
        XmlDocument::SetAttribute(element, "regulation_attributes", xtra.lRegulationAttributes);
        XmlDocument::SetAttribute(element, "limitation", xtra.eHasLimitation == enYes ? 1 : 0);
        XmlDocument::AppendChild(service, element);
        return 0;
    });
}

// The tiers element of the 4.40 and 4.30 request: its payment period and the
// parties in their fixed order (no debitor; the insured only in 4.40), each
// with its identifiers and address. The balance stands in the body instead.

#include "xml/generalinvoicerequestxml440.h"

#include "objects/generalinvoicerequest.h"

#include <rechnova/invoicebase.h>

#include <cmath>
#include <string>
#include <string_view>

using rechnova::xml::CleanText;
using rechnova::xml::DateToText;
using rechnova::xml::XmlDocument;

namespace {

// The ZSR number written for a provider without one.
constexpr const wchar_t* kPlaceholderZSR = L"G999999";

// Error-table ids of the party labels.
constexpr LONG kLabelInsured = 4069;
constexpr LONG kLabelPatient = 4070;
constexpr LONG kLabelProvider = 4072;
constexpr LONG kLabelBiller = 4073;
constexpr LONG kLabelInsurance = 4074;

constexpr LONG kLineLength = 35;

std::wstring_view View(const CBstr& text) {
    const wchar_t* buffer = text;
    return buffer ? std::wstring_view(buffer, text.length()) : std::wstring_view();
}

const wchar_t* W(const CBstr& text) { return text.IsNull() ? L"" : static_cast<const wchar_t*>(text); }

void SetText(xmlNode* element, const char* name, std::wstring_view text) {
    XmlDocument::SetAttribute(element, name, text);
}

void SetIfNotEmpty(xmlNode* element, const char* name, const CBstr& text) {
    if (!text.IsEmpty()) SetText(element, name, View(text));
}

void AppendTextElement(XmlDocument& doc, xmlNode* parent, const char* name, std::wstring_view text) {
    xmlNode* child = doc.CreateElement(name);
    XmlDocument::SetText(child, text);
    XmlDocument::AppendChild(parent, child);
}

// The label (in the common object's language) and the method name that error
// 505 quotes when the party turns out to be missing.
void LabelAddress(CInvoiceBase& common, AddressRecord& address, LONG lLabelId, const wchar_t* method) {
    address.bstrBlockName = common.GetErrorText(lLabelId);
    address.bstrMethodName = CBstr(method);
}

}  // namespace

// ==================================================================== tiers

LONG CGeneralInvoiceRequestXml440::WriteTiers(XmlDocument& doc, xmlNode* body, TiersModeType eTiersMode) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        if (eTiersMode != enTiersGarant && eTiersMode != enTiersPayant) return 0;
        const CGeneralInvoiceRequest& r = *m_pRequest;
        xmlNode* tiers = doc.CreateElement(eTiersMode == enTiersGarant ? "invoice:tiers_garant" : "invoice:tiers_payant");

        // The payment period of the ESR or red slip (the red one wins); a
        // QR-bill gives none.
        LONG period = 0;
        if (r.esr.bPresent) period = r.esr.lPaymentPeriod;
        if (r.esrRed.bPresent) period = r.esrRed.lPaymentPeriod;
        if (period > 0) SetText(tiers, "payment_period", L"P" + std::to_wstring(period) + L"D");
        XmlDocument::AppendChild(body, tiers);

        return WriteParties(doc, tiers);
    });
}

LONG CGeneralInvoiceRequestXml440::WriteParties(XmlDocument& doc, xmlNode* tiers) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        CGeneralInvoiceRequest& r = *m_pRequest;
        CInvoiceBase& common = *m_pCommon;
        LONG status = 0;

        // Biller; its UID number is a 4.40 attribute.
        {
            xmlNode* biller = doc.CreateElement("invoice:biller");
            SetIfNotEmpty(biller, "ean_party", r.biller.bstrEAN);
            SetIfNotEmpty(biller, "zsr", r.biller.bstrZSR);
            SetIfNotEmpty(biller, "specialty", r.biller.bstrSpecialty);
            if (!Is430()) SetIfNotEmpty(biller, "uid_number", r.biller.bstrUID);
            LabelAddress(common, r.biller.address, kLabelBiller, L"SetBiller");
            status = WritePartyAddress(doc, tiers, "invoice:biller", r.biller.address, biller);
            if (status != 0) return status;
        }

        // Provider: always with a ZSR number.
        {
            xmlNode* provider = doc.CreateElement("invoice:provider");
            SetIfNotEmpty(provider, "ean_party", r.provider.bstrEAN);
            SetText(provider, "zsr", r.provider.bstrZSR.IsEmpty() ? std::wstring_view(kPlaceholderZSR)
                                                                   : View(r.provider.bstrZSR));
            SetIfNotEmpty(provider, "specialty", r.provider.bstrSpecialty);
            LabelAddress(common, r.provider.address, kLabelProvider, L"SetProvider");
            status = WritePartyAddress(doc, tiers, "invoice:provider", r.provider.address, provider);
            if (status != 0) return status;
        }

        // Insurance: the payer under tiers payant, else only when given.
        if (r.tiers.eTiersMode == enTiersPayant || r.insurance.address.eAddressType != enAddressUndefined) {
            xmlNode* insurance = doc.CreateElement("invoice:insurance");
            SetIfNotEmpty(insurance, "ean_party", r.insurance.bstrEAN);
            LabelAddress(common, r.insurance.address, kLabelInsurance, L"SetInsurance");
            status = WritePartyAddress(doc, tiers, "invoice:insurance", r.insurance.address, insurance);
            if (status != 0) return status;
        }

        // Patient and insured: gender, birth date and social-security number.
        auto person = [&](const char* name, PatientRecord& record, LONG lLabelId, const wchar_t* method) -> LONG {
            xmlNode* element = doc.CreateElement(name);
            if (record.eSexType == enMale) SetText(element, "gender", L"male");
            else if (record.eSexType == enFemale) SetText(element, "gender", L"female");
            if (std::fabs(record.dBirthdate) > 1e-7) SetText(element, "birthdate", DateToText(record.dBirthdate, false));
            // A number the check refuses is left out; the invoice is written all the same.
            std::wstring ssn = record.bstrSSN.str();
            if (common.CheckSSN(record.bstrSSN.str(), ssn, false) && !ssn.empty()) SetText(element, "ssn", ssn);
            LabelAddress(common, record.address, lLabelId, method);
            return WritePartyAddress(doc, tiers, name, record.address, element);
        };
        status = person("invoice:patient", r.patient, kLabelPatient, L"SetPatient");
        if (status != 0) return status;
        // The insured: 4.40 only, for a stay in hospital, and only when given.
        if (!Is430() && r.hospital.eTreatmentType == enStationary && r.insured.eSexType != kUnset<SexType>) {
            status = person("invoice:insured", r.insured, kLabelInsured, L"SetInsured");
            if (status != 0) return status;
        }

        if (r.guarantor.address.eAddressType != enAddressUndefined) {
            status = WritePartyAddress(doc, tiers, "invoice:guarantor", r.guarantor.address, nullptr);
            if (status != 0) return status;
        }

        if (r.referrer.address.eAddressType != enAddressUndefined) {
            xmlNode* referrer = doc.CreateElement("invoice:referrer");
            SetIfNotEmpty(referrer, "ean_party", r.referrer.bstrEAN);
            SetIfNotEmpty(referrer, "zsr", r.referrer.bstrZSR);
            SetIfNotEmpty(referrer, "specialty", r.referrer.bstrSpecialty);
            status = WritePartyAddress(doc, tiers, "invoice:referrer", r.referrer.address, referrer);
            if (status != 0) return status;
        }

        if (r.employer.address.eAddressType != enAddressUndefined) {
            xmlNode* employer = doc.CreateElement("invoice:employer");
            SetIfNotEmpty(employer, "ean_party", r.employer.bstrEAN);
            if (!r.employer.bstrRegNumber.IsEmpty())
                SetText(employer, "reg_number", CleanText(View(r.employer.bstrRegNumber), kLineLength));
            status = WritePartyAddress(doc, tiers, "invoice:employer", r.employer.address, employer);
            if (status != 0) return status;
        }
        return 0;
    });
}

// ==================================================================== party addresses

LONG CGeneralInvoiceRequestXml440::WritePartyAddress(XmlDocument& doc, xmlNode* tiers, const char* elementName,
                                                     AddressRecord& address, xmlNode* prepared) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        if (address.eAddressType != enAddressPerson && address.eAddressType != enAddressCompany)
            return RaiseMissingBlock(W(address.bstrBlockName), W(address.bstrMethodName));

        xmlNode* party = prepared ? prepared : doc.CreateElement(elementName);
        XmlDocument::AppendChild(tiers, party);

        xmlNode* named = nullptr;
        if (address.eAddressType == enAddressCompany) {
            named = doc.CreateElement("invoice:company");
            XmlDocument::AppendChild(party, named);
            AppendTextElement(doc, named, "invoice:companyname", CleanText(View(address.bstrFamilyname), kLineLength));
            if (!address.bstrGivenname.IsEmpty())
                AppendTextElement(doc, named, "invoice:department",
                                  CleanText(View(address.bstrGivenname), kLineLength));
        } else {
            named = doc.CreateElement("invoice:person");
            if (!address.bstrSalutation.IsEmpty())
                SetText(named, "salutation", CleanText(View(address.bstrSalutation), kLineLength));
            if (!address.bstrTitle.IsEmpty()) SetText(named, "title", CleanText(View(address.bstrTitle), kLineLength));
            XmlDocument::AppendChild(party, named);
            AppendTextElement(doc, named, "invoice:familyname", CleanText(View(address.bstrFamilyname), kLineLength));
            if (!address.bstrGivenname.IsEmpty())
                AppendTextElement(doc, named, "invoice:givenname", CleanText(View(address.bstrGivenname), kLineLength));
        }
        if (!address.bstrSubaddressing.IsEmpty())
            AppendTextElement(doc, named, "invoice:subaddressing",
                              CleanText(View(address.bstrSubaddressing), kLineLength));

        // The insurance card follows the person of patient and insured.
        const std::string_view name(elementName ? elementName : "");
        LONG status = 0;
        if (name == "invoice:patient") status = WriteCard(doc, party, m_pRequest->card);
        else if (name == "invoice:insured") status = WriteCard(doc, party, m_pRequest->insuredCard);
        if (status != 0) return status;

        status = WritePostal(doc, named, address);
        if (status != 0) return status;
        status = WriteTelecom(doc, named, address);
        if (status != 0) return status;
        return WriteOnline(doc, named, address);
    });
}

LONG CGeneralInvoiceRequestXml440::WriteCard(XmlDocument& doc, xmlNode* party, const CardRecord& card) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        if (!card.bPresent) return 0;
        xmlNode* element = doc.CreateElement("invoice:card");
        SetText(element, "card_id", View(card.bstrCardID));
        // Required by these versions: written also when the date is not set
        // (empty), so that the validation names the missing date.
        SetText(element, "expiry_date", DateToText(card.dExpiryDate, false));
        if (card.dValidationDate > 0.1) SetText(element, "validation_date", DateToText(card.dValidationDate, false));
        SetIfNotEmpty(element, "validation_id", card.bstrValidationID);
        SetIfNotEmpty(element, "validation_server", card.bstrValidationServer);
        XmlDocument::AppendChild(party, element);
        return 0;
    });
}

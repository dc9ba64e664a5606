// The tiers element of the 4.50 request ("invoice:tiers_garant" or
// "invoice:tiers_payant"): its payment period, the parties of the invoice in
// their fixed order, each with its identifiers and its address (person or
// company, postal address, phones and fax, e-mail and web address, the
// insurance card of patient and insured), and the balance that closes it.

#include "xml/generalinvoicerequestxml450.h"

#include "model/invoice.h"

#include <rechnova/invoicebase.h>
#include <rechnova/qrbilltext.h>

#include <cmath>
#include <string>
#include <string_view>

using rechnova::xml::CleanText;
using rechnova::xml::DateToText;
using rechnova::xml::kDayAlone;
using rechnova::xml::IsDateSet;
using rechnova::xml::PhoneToText;
using rechnova::xml::View;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

// The ZSR number written for a provider without one.
constexpr const wchar_t* kPlaceholderZSR = L"G999999";

// Longest text of a state code and country code.
constexpr LONG kStateCodeLength = 9;
constexpr LONG kCountryCodeLength = 3;

void SetText(XmlElement* element, const char* name, std::wstring_view text) {
    XmlDocument::SetAttribute(element, name, text);
}

// The attribute when the text is not empty.
void SetIfNotEmpty(XmlElement* element, const char* name, const CBstr& text) {
    if (!text.IsEmpty()) SetText(element, name, View(text));
}

// Only the ASCII letters A to Z are folded, so every other byte must match exactly and no locale
// is involved. "invoice:Patient" equals "invoice:patient", while texts of different length are
// refused before the loop, which keeps expected[i] in range.
bool EqualsNoCase(std::string_view name, std::string_view expected) {
    if (name.size() != expected.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char a = static_cast<unsigned char>(name[i]), b = static_cast<unsigned char>(expected[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

}  // namespace

// The child goes in as the last one of its parent, so the order of the calls is the order of the
// elements in the file. The text is written as passed: limiting its length with CleanText is up to
// the caller.
void CGeneralInvoiceRequestXml450::AppendTextElement(XmlDocument& doc, XmlElement* parent, const char* name,
                                                     std::wstring_view text) {
    XmlElement* child = doc.CreateElement(name);
    XmlDocument::SetText(child, text);
    XmlDocument::AppendChild(parent, child);
}

// Stores the block and method names in the request's own address record. RaiseMissingAddress
// receives nothing but that record, so the label has to be set before the address is written.
void CGeneralInvoiceRequestXml450::LabelAddress(CInvoiceBase& common, AddressRecord& address, LONG lLabelId,
                                                const wchar_t* method) {
    address.bstrBlockName = common.GetErrorText(lLabelId);
    address.bstrMethodName = CBstr(method);
}

// ==================================================================== tiers

XmlElement* CGeneralInvoiceRequestXml450::AppendTiersElement(XmlDocument& doc, XmlElement* body, TiersModeType eTiersMode,
                                                          bool bQRPeriod) {
    // Any other mode creates nothing. WriteTiers takes the null pointer as "no tiers element" and
    // returns 0, so this is not an error.
    if (eTiersMode != enTiersGarant && eTiersMode != enTiersPayant) return nullptr;
    const Invoice& r = *m_pInvoice;
    XmlElement* tiers = doc.CreateElement(eTiersMode == enTiersGarant ? "invoice:tiers_garant" : "invoice:tiers_payant");

    // The payment period of the slip on record (the last one wins).
    LONG period = 0;
    // A slip that is present overrides the earlier one even when its own period is 0: 30 days in
    // esr and 0 in a present esrRed give 0, and the attribute is left out.
    if (r.esr.bPresent) period = r.esr.lPaymentPeriod;
    if (r.esrRed.bPresent) period = r.esrRed.lPaymentPeriod;
    // The QR slip counts only if the caller asks for it with bQRPeriod, as WriteTiers does.
    if (bQRPeriod && r.esrQR.bPresent) period = r.esrQR.lPaymentPeriod;
    // The period is written as an ISO 8601 duration in days: 30 becomes "P30D". A period of 0 or
    // less leaves the attribute out.
    if (period > 0) SetText(tiers, "payment_period", L"P" + std::to_wstring(period) + L"D");
    // The element joins the body before its parties are written, so a later failure leaves a
    // partly filled tiers element in the document. Callers have to heed the status.
    XmlDocument::AppendChild(body, tiers);
    return tiers;
}

// Runs three steps in file order: the tiers element, its parties, then the balance, which has to
// come last because children are appended in the order of the calls. A status other than 0 from
// the parties skips the balance.
LONG CGeneralInvoiceRequestXml450::WriteTiers(XmlDocument& doc, XmlElement* body, TiersModeType eTiersMode) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        XmlElement* tiers = AppendTiersElement(doc, body, eTiersMode, true);
        if (!tiers) return 0;
        const LONG status = WriteParties(doc, tiers);
        if (status != 0) return status;
        return WriteBalance(doc, tiers, eTiersMode == enTiersGarant);
    });
}

// Guarded entry that uses the default PartyForm. Another choice of debitor, UID number, insured or
// card expiry is made by passing a different form to WritePartiesElement.
LONG CGeneralInvoiceRequestXml450::WriteParties(XmlDocument& doc, XmlElement* tiers) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG { return WritePartiesElement(doc, tiers, PartyForm{}); });
}

// The blocks run in the order the elements have in the file, so moving one changes the document.
// Most of them create the element, set its identifiers, label the address and hand both to
// writeParty; the first status other than 0 ends the method. The request is not const here,
// because the labels and the debitor's GLN are stored in it.
LONG CGeneralInvoiceRequestXml450::WritePartiesElement(XmlDocument& doc, XmlElement* tiers, const PartyForm& form) {
    Invoice& r = *m_pInvoice;
    CInvoiceBase& common = *m_pCommon;
    LONG status = 0;
    // Binds what is the same for all parties. The prepared element is attached to tiers inside
    // WritePartyAddressElement, so the blocks below must not append it themselves. A null pointer
    // asks for a new element with the given name.
    auto writeParty = [&](const char* name, AddressRecord& address, XmlElement* prepared) -> LONG {
        return WritePartyAddressElement(doc, tiers, name, address, prepared, form.bCardExpiryAlways);
    };

    // Biller.
    {
        // Biller, provider and patient are written without a condition on their address type, so
        // an undefined type in one of them reaches RaiseMissingAddress. The optional parties are
        // tested first and skipped instead.
        XmlElement* biller = doc.CreateElement("invoice:biller");
        SetIfNotEmpty(biller, "ean_party", r.biller.bstrEAN);
        SetIfNotEmpty(biller, "zsr", r.biller.bstrZSR);
        SetIfNotEmpty(biller, "specialty", r.biller.bstrSpecialty);
        if (form.bUidNumber) SetIfNotEmpty(biller, "uid_number", r.biller.bstrUID);
        LabelAddress(common, r.biller.address, kLabelBiller, L"SetBiller");
        status = writeParty("invoice:biller", r.biller.address, biller);
        if (status != 0) return status;
    }

    // Debitor: a GLN of another length than 13 becomes the placeholder,
    // which the request keeps from now on.
    if (form.bDebitor) {
        // Only the length is tested, so an empty GLN is replaced as well as one of 12 digits. The
        // change has to come before the attribute is set, since that reads the record again.
        if (r.debitor.bstrEAN.length() != 13) r.debitor.bstrEAN = CBstr(kPlaceholderGLN);
        XmlElement* debitor = doc.CreateElement("invoice:debitor");
        SetText(debitor, "ean_party", View(r.debitor.bstrEAN));
        // A debitor Finalize copied is named by the party the client gave.
        const Invoice::PartySetter setter = r.SetterOfParty(kLabelDebitor);
        LabelAddress(common, r.debitor.address, setter.lLabel, setter.method);
        status = writeParty("invoice:debitor", r.debitor.address, debitor);
        if (status != 0) return status;
    }

    // Provider: always with a ZSR number.
    {
        XmlElement* provider = doc.CreateElement("invoice:provider");
        SetIfNotEmpty(provider, "ean_party", r.provider.bstrEAN);
        // The replacement goes into the attribute alone: the provider's record keeps its empty ZSR
        // number, unlike the debitor's GLN above, which is changed in the request.
        SetText(provider, "zsr", r.provider.bstrZSR.IsEmpty() ? std::wstring_view(kPlaceholderZSR)
                                                               : View(r.provider.bstrZSR));
        SetIfNotEmpty(provider, "specialty", r.provider.bstrSpecialty);
        LabelAddress(common, r.provider.address, kLabelProvider, L"SetProvider");
        status = writeParty("invoice:provider", r.provider.address, provider);
        if (status != 0) return status;
    }

    // Insurance: the payer under tiers payant, else only when given.
    if (r.tiers.eTiersMode == enTiersPayant || r.insurance.address.eAddressType != enAddressUndefined) {
        // Under tiers payant this block is entered even with an undefined address, so a missing
        // payer ends in the missing-address error instead of being passed over. The mode is read
        // from the request, not from the argument of WriteTiers.
        XmlElement* insurance = doc.CreateElement("invoice:insurance");
        SetIfNotEmpty(insurance, "ean_party", r.insurance.bstrEAN);
        const Invoice::PartySetter setter = r.SetterOfParty(kLabelInsurance);
        LabelAddress(common, r.insurance.address, setter.lLabel, setter.method);
        status = writeParty("invoice:insurance", r.insurance.address, insurance);
        if (status != 0) return status;
    }

    // Patient and insured: gender, birth date and social-security number.
    auto person = [&](const char* name, PatientRecord& record, LONG lLabelId, const wchar_t* method) -> LONG {
        XmlElement* element = doc.CreateElement(name);
        // A sex type other than these two leaves the attribute out and raises nothing here.
        if (record.eSexType == enMale) SetText(element, "gender", L"male");
        else if (record.eSexType == enFemale) SetText(element, "gender", L"female");
        if (IsDateSet(record.dBirthdate)) SetText(element, "birthdate", DateToText(record.dBirthdate, kDayAlone.withTime));
        // A number the check refuses is left out; the invoice is written all the same.
        std::wstring ssn = record.bstrSSN.str();
        // Both tests are needed: a number that passes the check but leaves ssn empty would
        // otherwise be written as an empty attribute.
        if (common.CheckSSN(record.bstrSSN.str(), ssn, false) && !ssn.empty()) SetText(element, "ssn", ssn);
        LabelAddress(common, record.address, lLabelId, method);
        return writeParty(name, record.address, element);
    };
    status = person("invoice:patient", r.patient, kLabelPatient, L"SetPatient");
    if (status != 0) return status;
    // The insured only for a stay in hospital, and only when given.
    if (form.bInsured && rechnova::xml::IsInsuredWritten(r.hospital) && r.insured.eSexType != kUnset<SexType>) {
        // Whether an insured was given is judged by the sex type, not by the address. One with an
        // address but no sex type is skipped, while one with a sex type but no address type
        // reaches the missing-address error.
        status = person("invoice:insured", r.insured, kLabelInsured, L"SetInsured");
        if (status != 0) return status;
    }

    // Guarantor (after Finalize at least the patient's address).
    if (r.guarantor.address.eAddressType != enAddressUndefined) {
        // The guarantor has no identifiers, so no element is prepared and WritePartyAddressElement
        // creates it by name. No label is set either: the condition above already keeps an
        // undefined address away from the missing-address error.
        status = writeParty("invoice:guarantor", r.guarantor.address, nullptr);
        if (status != 0) return status;
    }

    if (r.referrer.address.eAddressType != enAddressUndefined) {
        XmlElement* referrer = doc.CreateElement("invoice:referrer");
        // All three identifiers are optional here. An empty ZSR number is left out, whereas the
        // provider gets a replacement.
        SetIfNotEmpty(referrer, "ean_party", r.referrer.bstrEAN);
        SetIfNotEmpty(referrer, "zsr", r.referrer.bstrZSR);
        SetIfNotEmpty(referrer, "specialty", r.referrer.bstrSpecialty);
        status = writeParty("invoice:referrer", r.referrer.address, referrer);
        if (status != 0) return status;
    }

    if (r.employer.address.eAddressType != enAddressUndefined) {
        XmlElement* employer = doc.CreateElement("invoice:employer");
        SetIfNotEmpty(employer, "ean_party", r.employer.bstrEAN);
        // The register number goes through CleanText with the line limit, while the GLN is written
        // as it stands.
        if (!r.employer.bstrRegNumber.IsEmpty())
            SetText(employer, "reg_number", CleanText(View(r.employer.bstrRegNumber), kLineLength));
        status = writeParty("invoice:employer", r.employer.address, employer);
        if (status != 0) return status;
    }
    return 0;
}

// ==================================================================== party addresses

XmlElement* CGeneralInvoiceRequestXml450::AppendNameElement(XmlDocument& doc, XmlElement* parent,
                                                         const AddressRecord& address, bool bDepartment) {
    // The record's two name lines: company name and department, or family
    // and given name.
    XmlElement* named = nullptr;
    // Every type but company takes the person branch, so a caller has to refuse an undefined type
    // beforehand, as WritePartyAddressElement does. The element returned is the one that
    // subaddressing, postal, telecom and online are appended to.
    if (address.eAddressType == enAddressCompany) {
        named = doc.CreateElement("invoice:company");
        XmlDocument::AppendChild(parent, named);
        // The first name line is written even when it is empty, here and for the family name
        // below. The second line is left out when empty, and a department also when bDepartment is
        // false.
        AppendTextElement(doc, named, "invoice:companyname", CleanText(View(address.bstrFamilyname), kLineLength));
        if (bDepartment && !address.bstrGivenname.IsEmpty())
            AppendTextElement(doc, named, "invoice:department", CleanText(View(address.bstrGivenname), kLineLength));
    } else {
        named = doc.CreateElement("invoice:person");
        // Salutation and title are attributes of the person, not child elements, so they do not
        // affect the order of the names that follow.
        if (!address.bstrSalutation.IsEmpty())
            SetText(named, "salutation", CleanText(View(address.bstrSalutation), kLineLength));
        if (!address.bstrTitle.IsEmpty()) SetText(named, "title", CleanText(View(address.bstrTitle), kLineLength));
        XmlDocument::AppendChild(parent, named);
        AppendTextElement(doc, named, "invoice:familyname", CleanText(View(address.bstrFamilyname), kLineLength));
        if (!address.bstrGivenname.IsEmpty())
            AppendTextElement(doc, named, "invoice:givenname", CleanText(View(address.bstrGivenname), kLineLength));
    }
    return named;
}

// Guarded entry for a single party, with an unset card expiry date left out.
// WritePartyAddressElement has no guard around itself as a whole; only its postal, telecom and
// online steps bring their own.
LONG CGeneralInvoiceRequestXml450::WritePartyAddress(XmlDocument& doc, XmlElement* tiers, const char* elementName,
                                                     AddressRecord& address, XmlElement* prepared) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        return WritePartyAddressElement(doc, tiers, elementName, address, prepared, false);
    });
}

// Attaches the party to tiers and fills it in a fixed order: name, subaddressing, card, postal,
// telecom, online. The card becomes a child of the party, beside the person or company, while the
// other parts go inside the person or company.
LONG CGeneralInvoiceRequestXml450::WritePartyAddressElement(XmlDocument& doc, XmlElement* tiers,
                                                            const char* elementName, AddressRecord& address,
                                                            XmlElement* prepared, bool bCardExpiryAlways) {
    // Tested before anything is appended, so a party without an address type leaves no empty
    // element in tiers, even if the caller has prepared one.
    if (address.eAddressType != enAddressPerson && address.eAddressType != enAddressCompany)
        return RaiseMissingAddress(address);

    // With a prepared element, elementName is not used. The choice of the card below therefore
    // reads the name from the element itself, which has to be right in both cases.
    XmlElement* party = prepared ? prepared : doc.CreateElement(elementName);
    XmlDocument::AppendChild(tiers, party);

    XmlElement* named = AppendNameElement(doc, party, address, true);
    if (!address.bstrSubaddressing.IsEmpty())
        AppendTextElement(doc, named, "invoice:subaddressing", CleanText(View(address.bstrSubaddressing), kLineLength));

    // The insurance card follows the person of patient and insured.
    if (EqualsNoCase(XmlDocument::Name(party), "invoice:patient"))
        WriteCardElement(doc, party, m_pInvoice->card, bCardExpiryAlways);
    else if (EqualsNoCase(XmlDocument::Name(party), "invoice:insured"))
        WriteCardElement(doc, party, m_pInvoice->insuredCard, bCardExpiryAlways);

    // Each of the three steps may find nothing to write and still return 0, so a party with just a
    // name is complete here. A status other than 0 skips the steps after it.
    LONG status = WritePostal(doc, named, address);
    if (status != 0) return status;
    status = WriteTelecom(doc, named, address);
    if (status != 0) return status;
    return WriteOnline(doc, named, address);
}

LONG CGeneralInvoiceRequestXml450::WritePostal(XmlDocument& doc, XmlElement* personOrCompany,
                                               const AddressRecord& address) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // State and country code do not count here: an address that has a country but none of
        // these four fields gets no postal element, and its country is not written.
        if (address.bstrPoBox.IsEmpty() && address.bstrStreet.IsEmpty() && address.bstrZip.IsEmpty() &&
            address.bstrCity.IsEmpty())
            return 0;

        XmlElement* postal = doc.CreateElement("invoice:postal");
        XmlDocument::AppendChild(personOrCompany, postal);
        if (!address.bstrPoBox.IsEmpty())
            AppendTextElement(doc, postal, "invoice:pobox", CleanText(View(address.bstrPoBox), kLineLength));
        if (!address.bstrStreet.IsEmpty())
            AppendTextElement(doc, postal, "invoice:street", CleanText(View(address.bstrStreet), kLineLength));

        // Once there is a postal element it gets a zip element too, because the state and country
        // codes are attributes of the zip.
        XmlElement* zip = doc.CreateElement("invoice:zip");
        if (!address.bstrStateCode.IsEmpty())
            SetText(zip, "statecode", CleanText(View(address.bstrStateCode), kStateCodeLength));
        // Switzerland is the country of an address without one.
        const std::wstring country = rechnova::ForeignCountryCode(View(address.bstrCountryCode));
        if (!country.empty()) SetText(zip, "countrycode", CleanText(country, kCountryCodeLength));
        // An address with a city but no zip gives a zip of "." followed by the city, so the
        // element is not left empty. A given zip is written without CleanText.
        XmlDocument::SetText(zip, address.bstrZip.IsEmpty() ? std::wstring_view(L".") : View(address.bstrZip));
        XmlDocument::AppendChild(postal, zip);

        if (!address.bstrCity.IsEmpty())
            AppendTextElement(doc, postal, "invoice:city", CleanText(View(address.bstrCity), kLineLength));
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteTelecom(XmlDocument& doc, XmlElement* personOrCompany,
                                                const AddressRecord& address) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // A fax alone is not written: the telecom element needs a phone.
        bool anyPhone = false;
        for (const PhoneRecord& phone : address.phones) anyPhone = anyPhone || !phone.bstrNumber.IsEmpty();
        // Leaving before the element is created avoids an empty telecom element.
        if (!anyPhone) return 0;

        XmlElement* telecom = doc.CreateElement("invoice:telecom");
        XmlDocument::AppendChild(personOrCompany, telecom);
        // Records without a number are skipped again, as the test above needs just one filled
        // record: of two records with the first one empty, a single phone element is written.
        for (const PhoneRecord& phone : address.phones) {
            if (phone.bstrNumber.IsEmpty()) continue;
            const LONG status = WritePhone(doc, telecom, "invoice:phone", phone);
            if (status != 0) return status;
        }
        // The fax comes after all phones, and its status becomes the result of the method.
        if (!address.fax.bstrNumber.IsEmpty()) return WritePhone(doc, telecom, "invoice:fax", address.fax);
        return 0;
    });
}

// Serves phones and fax alike; the element name is the only difference. It does not test for an
// empty number, which WriteTelecom has done before each call.
LONG CGeneralInvoiceRequestXml450::WritePhone(XmlDocument& doc, XmlElement* telecom, const char* elementName,
                                              const PhoneRecord& phone) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        AppendTextElement(doc, telecom, elementName, PhoneToText(phone));
        return 0;
    });
}

// The e-mail decides about the whole element and must be longer than kEMailMinimumLength: a text
// of exactly that length is not written, and a web address is then dropped with it.
LONG CGeneralInvoiceRequestXml450::WriteOnline(XmlDocument& doc, XmlElement* personOrCompany,
                                               const AddressRecord& address) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // A web address alone is not written: the online element needs an e-mail.
        if (address.bstrEMail.length() <= rechnova::xml::kEMailMinimumLength) return 0;

        XmlElement* online = doc.CreateElement("invoice:online");
        XmlDocument::AppendChild(personOrCompany, online);
        AppendTextElement(doc, online, "invoice:email",
                          CleanText(View(address.bstrEMail), rechnova::xml::kEMailLength));
        if (!address.bstrUrl.IsEmpty())
            AppendTextElement(doc, online, "invoice:url", CleanText(View(address.bstrUrl), rechnova::xml::kUrlLength));
        return 0;
    });
}

// Guarded entry for one card, with an unset expiry date left out. The result is 0 also when the
// record holds no card and nothing is written.
LONG CGeneralInvoiceRequestXml450::WriteCard(XmlDocument& doc, XmlElement* party, const CardRecord& card) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        WriteCardElement(doc, party, card, false);
        return 0;
    });
}

void CGeneralInvoiceRequestXml450::WriteCardElement(XmlDocument& doc, XmlElement* party, const CardRecord& card,
                                                    bool bExpiryAlways) {
    // A card that is not present is no error: the party simply gets no card element, even with
    // bExpiryAlways.
    if (!card.bPresent) return;
    XmlElement* element = doc.CreateElement("invoice:card");
    // Written without a test, so a card that is present but has no number gets an empty card_id.
    SetText(element, "card_id", View(card.bstrCardID));
    // With bExpiryAlways also an unset date is written (empty), so that the
    // validation names the missing date.
    if (bExpiryAlways || rechnova::xml::IsCardDateWritten(card.dExpiryDate))
        SetText(element, "expiry_date", DateToText(card.dExpiryDate, kDayAlone.withTime));
    // bExpiryAlways has no effect on this date: an unset validation date is left out in either
    // case.
    if (rechnova::xml::IsCardDateWritten(card.dValidationDate))
        SetText(element, "validation_date", DateToText(card.dValidationDate, kDayAlone.withTime));
    SetIfNotEmpty(element, "validation_id", card.bstrValidationID);
    SetIfNotEmpty(element, "validation_server", card.bstrValidationServer);
    XmlDocument::AppendChild(party, element);
}

// Readers of the tiers element with its parties, of every address of a file
// (parties, banks and creditors alike), of the patient and the insured with
// their cards, and of the law element's case data.
//
// Values are stored as the file writes them: no format check, no trimming,
// no case change. A missing child element leaves its fields as they are.
#include "model/invoice.h"
#include "xml/generalinvoiceresponsexml.h"
#include "xml/xmlread_fields.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/comutil.h>
#include <rechnova/qrbilltext.h>

#include <string>
#include <vector>

using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

using rechnova::xml::AttributeField;
using rechnova::xml::NamedValue;
namespace field = rechnova::xml::field;

constexpr NamedValue<SexType> kSexNames[] = {{L"MALE", enMale}, {L"FEMALE", enFemale}};

constexpr AttributeField<PatientRecord> kPersonDataFields[] = {
    {"gender", field::Choice<&PatientRecord::eSexType, kSexNames>},
    {"birthdate", field::Date<&PatientRecord::dBirthdate>},
    {"ssn", field::Text<&PatientRecord::bstrSSN>},
};

constexpr AttributeField<PartyRecord> kPartyFields[] = {
    {"ean_party", field::Text<&PartyRecord::bstrEAN>},
    {"zsr", field::Text<&PartyRecord::bstrZSR>},
    {"specialty", field::Text<&PartyRecord::bstrSpecialty>},
    {"reg_number", field::Text<&PartyRecord::bstrRegNumber>},
    {"uid_number", field::Text<&PartyRecord::bstrUID>},
};

constexpr AttributeField<AddressRecord> kPersonFields[] = {
    {"salutation", field::Text<&AddressRecord::bstrSalutation>},
    {"title", field::Text<&AddressRecord::bstrTitle>},
};

// The country code in the form of every road (CountryCodeForm: "aut" is "AT"); a Swiss address
// ("CH", "che") keeps an empty country code.
void SetCountryCode(AddressRecord& record, const std::wstring& given)
{
    record.bstrCountryCode = CBstr(rechnova::ForeignCountryCode(given));
}

constexpr AttributeField<AddressRecord> kZipFields[] = {
    {"statecode", field::Text<&AddressRecord::bstrStateCode>},
    {"countrycode", SetCountryCode},
};

constexpr AttributeField<CardRecord> kCardFields[] = {
    {"card_id", field::Text<&CardRecord::bstrCardID>},
    {"expiry_date", field::DateWritten<&CardRecord::dExpiryDate, rechnova::xml::kCardDates>},
    {"validation_date", field::DateWritten<&CardRecord::dValidationDate, rechnova::xml::kCardDates>},
    {"validation_id", field::Text<&CardRecord::bstrValidationID>},
    {"validation_server", field::Text<&CardRecord::bstrValidationServer>},
};

constexpr AttributeField<LawGroup> kLawFields[] = {
    {"insured_id", field::Text<&LawGroup::bstrInsuredID>},
    {"case_id", field::Text<&LawGroup::bstrCaseID>},
    {"case_date", field::Date<&LawGroup::dCaseDate>},
    {"contract_number", field::Text<&LawGroup::bstrContractNumber>},
};

// The text of the first child element `name` of parent into each target; the
// targets stay as they are when there is no such child.
void ReadChildText(CGeneralInvoiceResponseXml& reader, XmlElement* parent, const char* name, CBstr& target,
                   CBstr* second = nullptr)
{
    XmlElement* child = reader.SelectChild(parent, name);
    if (!child) return;
    target = CBstr(CGeneralInvoiceResponseXml::GetNodeText(child));
    if (second) *second = target;
}

// The element that names the lines of an address's telecom and online values: the insured
// its own, any other party the telecom or online element.
const wchar_t* AddressOwner(const CGeneralInvoiceResponseXml& reader, const wchar_t* owner)
{
    return reader.m_bInsuredRead ? L"insured" : owner;
}

// The text of the first child element `name` of parent into target; an address holds one
// fax, one e-mail and one web address, so each further one goes to the session log (a slip's
// party's under its name: it is written with none).
void ReadFirstText(CGeneralInvoiceResponseXml& reader, XmlElement* parent, const char* name, const wchar_t* owner,
                   CBstr& target)
{
    bool first = true;
    for (XmlElement* child : reader.SelectChildren(parent, name)) {
        const std::wstring text = CGeneralInvoiceResponseXml::GetNodeText(child);
        if (first)
            target = CBstr(text);
        else if (reader.m_pSlipParty)
            CGeneralInvoiceResponseXml::LogNotWritten(reader.m_pCommon, reader.m_pSlipParty,
                                                      rechnova::WideFromUtf8(name), text,
                                                      CGeneralInvoiceResponseXml::kSlipPartyOnline);
        else
            CGeneralInvoiceResponseXml::LogNotWritten(
                reader.m_pCommon, AddressOwner(reader, owner), rechnova::WideFromUtf8(name), text,
                L"an address is written with its first fax, e-mail and web address alone");
        first = false;
    }
}

// Postal, telecom and online parts of a person or company; a result of 1
// counts as 0.
LONG ReadAddressParts(CGeneralInvoiceResponseXml& reader, XmlElement* node, AddressRecord& record)
{
    LONG result = reader.ReadPostal(reader.SelectChild(node, "postal"), record);
    if (result != 0 && result != 1) return result;
    result = reader.ReadTelecom(reader.SelectChild(node, "telecom"), record);
    if (result != 0 && result != 1) return result;
    result = reader.ReadOnline(reader.SelectChild(node, "online"), record);
    if (result != 0 && result != 1) return result;
    return 0;
}

// A written party's e-mail and web address that the writer cuts (a slip's parties are
// written without them, and one too short is not written either).
void LogCutOnline(CGeneralInvoiceResponseXml& reader, const AddressRecord& record)
{
    if (record.bstrEMail.length() <= rechnova::xml::kEMailMinimumLength) return;
    const wchar_t* owner = AddressOwner(reader, L"online");
    CGeneralInvoiceResponseXml::LogCutText(reader.m_pCommon, owner, L"email", record.bstrEMail.str(),
                                           rechnova::xml::kEMailLength);
    CGeneralInvoiceResponseXml::LogCutText(reader.m_pCommon, owner, L"url", record.bstrUrl.str(),
                                           rechnova::xml::kUrlLength);
}

// Sex, birth date and social security number of a patient or insured element.
void ReadPersonData(XmlElement* node, PatientRecord& record)
{
    rechnova::xml::ReadAttributeFields(node, record, kPersonDataFields);
}

}  // namespace

// ------------------------------------------------------------------ tiers and parties

LONG CGeneralInvoiceResponseXml::ReadTiers(XmlElement* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    VisitAttributes(node, [&](std::string_view name, const std::wstring& value) {
        if (name != "payment_period") return;
        // A period of no day is none on the slips: the writers leave it out.
        const LONG days = ToDays(value, 1, name);
        if (Is450()) {
            request.esr.lPaymentPeriod = days;
            request.esrRed.lPaymentPeriod = days;
            request.esrQR.lPaymentPeriod = days;
        } else if (request.esrRed.bPresent) {
            // The slip of a 4.40 file has been read before its tiers element.
            request.esrRed.lPaymentPeriod = days;
        } else {
            request.esr.lPaymentPeriod = days;
        }
    });

    LONG result = ReadParty(SelectChild(node, "biller"), request.biller);
    if (result == 0 && Is450()) result = ReadParty(SelectChild(node, "debitor"), request.debitor);
    if (result == 0) result = ReadParty(SelectChild(node, "provider"), request.provider);
    if (result == 0) result = ReadParty(SelectChild(node, "insurance"), request.insurance);
    if (result == 0) result = ReadPatient(SelectChild(node, "patient"), request.patient);
    if (result == 0) result = ReadInsured(SelectChild(node, "insured"), request.insured);
    if (result == 0) result = ReadParty(SelectChild(node, "guarantor"), request.guarantor);
    if (result == 0) result = ReadParty(SelectChild(node, "referrer"), request.referrer);
    if (result == 0) result = ReadParty(SelectChild(node, "employer"), request.employer);
    if (result != 0) return result;
    // The balance of a 4.50 file stands in its tiers element.
    if (Is450()) return ReadBalance(SelectChild(node, "balance"));
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadParty(XmlElement* node, PartyRecord& record)
{
    if (!node) return 0;
    rechnova::xml::ReadAttributeFields(node, record, kPartyFields);
    LONG result = 0;
    switch (GetAddressKind(node)) {
        case 2: result = ReadCompany(SelectChild(node, "company"), record.address); break;
        case 1: result = ReadPerson(SelectChild(node, "person"), record.address); break;
        default: return 0;  // identifiers only: the address stays as it is
    }
    if (result == 0) LogCutOnline(*this, record.address);
    return result;
}

// ------------------------------------------------------------------ addresses

LONG CGeneralInvoiceResponseXml::GetAddressKind(XmlElement* node)
{
    if (!node) throw com_error(E_POINTER);
    if (SelectChild(node, "company")) return 2;
    if (SelectChild(node, "person")) return 1;
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadCompany(XmlElement* node, AddressRecord& record)
{
    record.Clear();
    if (!node) return 0;
    record.eAddressType = enAddressCompany;
    // The company's name and department are also the address's two name lines.
    ReadChildText(*this, node, "companyname", record.bstrCompanyName, &record.bstrFamilyname);
    ReadChildText(*this, node, "department", record.bstrDepartment, &record.bstrGivenname);
    ReadChildText(*this, node, "subaddressing", record.bstrSubaddressing);
    return ReadAddressParts(*this, node, record);
}

LONG CGeneralInvoiceResponseXml::ReadPerson(XmlElement* node, AddressRecord& record)
{
    record.Clear();
    if (!node) return 0;
    rechnova::xml::ReadAttributeFields(node, record, kPersonFields);
    record.eAddressType = enAddressPerson;
    ReadChildText(*this, node, "familyname", record.bstrFamilyname, &record.bstrPersonFamilyname);
    ReadChildText(*this, node, "givenname", record.bstrGivenname, &record.bstrPersonGivenname);
    ReadChildText(*this, node, "subaddressing", record.bstrSubaddressing);
    return ReadAddressParts(*this, node, record);
}

LONG CGeneralInvoiceResponseXml::ReadPostal(XmlElement* node, AddressRecord& record)
{
    if (!node) return 0;
    ReadChildText(*this, node, "pobox", record.bstrPoBox);
    ReadChildText(*this, node, "street", record.bstrStreet);
    if (XmlElement* zip = SelectChild(node, "zip")) {
        record.bstrZip = CBstr(GetNodeText(zip));
        rechnova::xml::ReadAttributeFields(zip, record, kZipFields);
    }
    ReadChildText(*this, node, "city", record.bstrCity);
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadTelecom(XmlElement* node, AddressRecord& record)
{
    if (!node) return 0;
    for (XmlElement* phone : SelectChildren(node, "phone")) {
        PhoneRecord entry;
        entry.bstrNumber = CBstr(GetNodeText(phone));
        record.phones.push_back(entry);
    }
    ReadFirstText(*this, node, "fax", L"telecom", record.fax.bstrNumber);
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadOnline(XmlElement* node, AddressRecord& record)
{
    if (!node) return 0;
    ReadFirstText(*this, node, "email", L"online", record.bstrEMail);
    ReadFirstText(*this, node, "url", L"online", record.bstrUrl);
    // The schema takes any e-mail with an @; one too short to be written takes its web address along.
    // A slip's party is written without either; the slip names them.
    if (!m_pSlipParty && !record.bstrEMail.IsEmpty() &&
        record.bstrEMail.length() <= rechnova::xml::kEMailMinimumLength) {
        const wchar_t* why = L"an e-mail address of five characters or fewer is not written, nor its web address";
        const wchar_t* owner = AddressOwner(*this, L"online");
        LogNotWritten(m_pCommon, owner, L"email", record.bstrEMail.str(), why);
        if (!record.bstrUrl.IsEmpty()) LogNotWritten(m_pCommon, owner, L"url", record.bstrUrl.str(), why);
    }
    return 0;
}

// ------------------------------------------------------------------ patient, insured, card, law data

LONG CGeneralInvoiceResponseXml::ReadPatient(XmlElement* node, PatientRecord& record)
{
    if (!node) return E_FAIL;
    ReadPersonData(node, record);
    LogTimesNotWritten(m_pCommon, node, L"patient of the loaded file:", rechnova::xml::kDayAlone,
                       {{"birthdate", record.dBirthdate}});
    const LONG result = ReadPerson(SelectChild(node, "person"), record.address);
    if (result != 0) return result;
    LogCutOnline(*this, record.address);
    return ReadCard(SelectChild(node, "card"), m_pInvoice->card);
}

LONG CGeneralInvoiceResponseXml::ReadInsured(XmlElement* node, PatientRecord& record)
{
    if (!node) return 0;
    // The hospital stay decides whether the insured is written: one not written is read without
    // lines (each of its values is named as not written once the stay is read), a written one's
    // lines are given under its name. With the parties the stay is not yet read: the body reads
    // a written insured again after the treatment.
    struct InsuredRead {
        CGeneralInvoiceResponseXml& reader;
        CInvoiceBase* common;
        explicit InsuredRead(CGeneralInvoiceResponseXml& r) : reader(r), common(r.m_pCommon)
        {
            reader.m_bInsuredRead = true;
            if (!rechnova::xml::IsInsuredWritten(reader.m_pInvoice->hospital)) reader.m_pCommon = nullptr;
        }
        ~InsuredRead()
        {
            reader.m_bInsuredRead = false;
            reader.m_pCommon = common;
        }
    } reading(*this);
    ReadPersonData(node, record);
    LogTimesNotWritten(m_pCommon, node, L"insured of the loaded file:", rechnova::xml::kDayAlone,
                       {{"birthdate", record.dBirthdate}});
    const LONG result = ReadPerson(SelectChild(node, "person"), record.address);
    if (result != 0) return result;
    LogCutOnline(*this, record.address);
    return ReadCard(SelectChild(node, "card"), m_pInvoice->insuredCard);
}

LONG CGeneralInvoiceResponseXml::ReadCard(XmlElement* node, CardRecord& record)
{
    if (!node) return 0;
    if (rechnova::xml::ReadAttributeFields(node, record, kCardFields) == 0) return 0;
    LogTimesNotWritten(m_pCommon, node,
                       &record == &m_pInvoice->card ? L"patient's card of the loaded file:"
                                                    : L"insured's card of the loaded file:",
                       rechnova::xml::kDayAlone,
                       {{"expiry_date", record.dExpiryDate}, {"validation_date", record.dValidationDate}});
    record.bPresent = true;
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadLawData(XmlElement* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    const size_t count = rechnova::xml::ReadAttributeFieldsElse(
        node, request.law,
        [&](std::string_view name, const std::wstring& value) {
            if (name == "ssn") {
                // The patient element's own number comes first.
                if (request.patient.bstrSSN.IsEmpty()) request.patient.bstrSSN = CBstr(value);
            } else if (name == "nif") {
                request.provider.bstrNIF = CBstr(value);
            }
        },
        kLawFields);
    if (count > 0) request.law.bLawPresent = true;
    LogTimesNotWritten(m_pCommon, node, L"law of the loaded file:", rechnova::xml::kDayAlone,
                       {{"case_date", request.law.dCaseDate}});
    return 0;
}

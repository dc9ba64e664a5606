// Readers of the hospital stay (with its grouper and BfS records and case
// details) and of the services with their amounts and extra data.
//
// A loaded invoice keeps the amounts of its file (Finalize does not compute
// them again), so every service's amounts are brought into agreement with its
// factors as it is read: a missing amount is computed, a small difference is
// absorbed by refitting the external factor, a large one refuses the file
// (error 221). Each service then goes to the list that its tariff type
// selects, as AddService and AddServiceEx store them.
#include "model/amounts.h"
#include "model/invoice.h"
#include "xml/generalinvoiceresponsexml.h"
#include "xml/xmlread_fields.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/comutil.h>
#include <rechnova/invoicebase.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace {

using rechnova::ErrorId;
using rechnova::xml::XmlElement;
using rechnova::xml::XmlDocument;
using rechnova::xml::AttributeField;
using rechnova::xml::NamedValue;
namespace field = rechnova::xml::field;

constexpr LONG kListCodeServiceEx = 1003;
constexpr LONG kListCodeDrug = 1006;
constexpr LONG kListCodeDrg = 1009;

constexpr double kMissingAmount = 0.0000001;
constexpr double kServiceExLimit = 10.0;
constexpr double kServiceLimit = 5.0;
constexpr double kRefitThreshold = 0.01;

// An amount rounded to the cent.
double R(double amount) { return CInvoiceBase::RoundAmount(&amount, false); }

// True when one value cut towards zero is above zero and the other below.
bool OppositeSigns(double a, double b)
{
    const double ta = std::trunc(a), tb = std::trunc(b);
    return (ta > 0 && tb < 0) || (ta < 0 && tb > 0);
}

// A number as text: the shortest form with at most 15 significant digits, '.'.
std::wstring NumberText(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    return std::wstring(buffer, result.ptr);
}

// "tariff::code (record_id n)": a service as the file names it.
template <class Record>
std::wstring ServiceNamed(const Record& record)
{
    return record.bstrTariffType.str() + L"::" + record.bstrCode.str() + L" (record_id " +
           std::to_wstring(record.lID) + L")";
}

// The numbers of a service element, each finite (RefuseNonFiniteNumber).
constexpr std::string_view kServiceNumbers[] = {
    "quantity",   "unit",         "unit_factor",     "external_factor",    "amount",  "vat_rate",
    "unit_mt",    "unit_factor_mt", "scale_factor_mt", "external_factor_mt", "amount_mt",
    "unit_tt",    "unit_factor_tt", "scale_factor_tt", "external_factor_tt", "amount_tt",
    "cost_fraction"};  // of a 4.40 DRG record
// The number of a 4.50 DRG service's xtra_drg element.
constexpr std::string_view kXtraDrgNumbers[] = {"cost_fraction"};

// The session log keeps every amount that a file states for a service and
// the load does not keep as stated (rounded to the cent, or made to add up),
// one line per service and amount: "service of the loaded file: <tariff::code
// (record_id n)> amount 10.155 stated, 10.16 kept". An amount the file leaves
// out is computed, not changed.
void LogKeptAmount(XmlElement* element, CInvoiceBase* common, const std::wstring& service, std::string_view name,
                   double stated, double kept)
{
    // An amount the file states, also a zero that the load replaces by the
    // product of its factors; none for an amount the file leaves out.
    if (common == nullptr || !(std::fabs(stated - kept) > 1e-6)) return;
    bool present = false;
    CGeneralInvoiceResponseXml::VisitAttributes(element, [&](std::string_view attribute, const std::wstring&) {
        present = present || attribute == name;
    });
    if (!present) return;
    common->Trace(L"service of the loaded file: " + service + L" " + rechnova::WideFromUtf8(name) + L" " +
                  NumberText(stated) + L" stated, " + rechnova::core::AmountText(kept) + L" kept");
}

// An external factor that the load fits to the stated amount (the amount
// wins within its limit), in the same line as an amount: "service of the
// loaded file: <service> external_factor_mt 1 stated, 0.89 kept".
void LogKeptFactor(CInvoiceBase* common, const std::wstring& service, const wchar_t* name, double stated, double kept)
{
    const std::wstring keptText = NumberText(kept);
    if (common == nullptr || NumberText(stated) == keptText) return;
    common->Trace(L"service of the loaded file: " + service + L" " + name + L" " + NumberText(stated) + L" stated, " +
                  keptText + L" kept");
}

// A service's end date as the written file keeps it (ServiceDatesWritten).
// An end that it leaves out on the begin's own day says no more than the
// begin: the service keeps no end, and the session log the stated one. Any
// other end it leaves out (one before the begin) refuses the file naming it.
void KeepWrittenServiceEnd(XmlElement* element, ServiceRecord& record, CInvoiceBase* common)
{
    if (record.dDateEnd == 0 || rechnova::xml::ServiceDatesWritten(record.dDateBegin, record.dDateEnd).endWritten) return;
    std::wstring stated;
    CGeneralInvoiceResponseXml::VisitAttributes(element, [&](std::string_view name, const std::wstring& value) {
        if (name == "date_end") stated = value;
    });
    const std::wstring named = ServiceNamed(record);
    if (std::trunc(record.dDateEnd) != std::trunc(record.dDateBegin)) {
        rechnova::xml::RefuseValue(stated, "date_end", ErrorId::ServiceEndLeftOut, named);
    }
    record.dDateEnd = 0;
    if (common != nullptr)
        common->Trace(L"service of the loaded file: " + named + L" date_end " + stated +
                      L" stated, none kept (the day of its date_begin)");
}

// A service's or an extended service's dates the written file keeps
// without their time of day (`written`): the service keeps the stated date,
// and the session log says that the written file has the day alone, one
// line per date. An end the file leaves out has been dropped before.
template <class Record>
void LogUnwrittenServiceTimes(XmlElement* element, const Record& record,
                              const rechnova::xml::TimeOfDayWritten& written, CInvoiceBase* common)
{
    CGeneralInvoiceResponseXml::LogTimesNotWritten(common, element, L"service of the loaded file: " + ServiceNamed(record), written,
                               {{"date_begin", record.dDateBegin}, {"date_end", record.dDateEnd}});
}

// The DRG case tariffs 010, 020 and 030.
bool IsDrgCaseTariff(LONG code) { return code == 10 || code == 20 || code == 30; }

// Texts of the 4.30 grouper and BfS defaults: German, French, Italian.
struct DefaultText {
    LONG code;  // attribute code of the 4.30 file; 0 for a fixed default
    LONG number;
    const wchar_t* text[3];
};

constexpr DefaultText kAdmissionTypes[] = {
    {1, 0, {L"normal", L"normal", L"normale"}},
    {2,
     1,
     {L"verlegt (Aufenthalt > 24 h im verlegenden Spital)",
      L"transf\u00E9r\u00E9 (S\u00E9jour > 24 h dans l'h\u00F4pital transf\u00E9rant)",
      L"trasferto (Soggiorno > 24 h nell'ospedale trasferente)"}},
    {99, 3, {L"unbekannt", L"inconnu", L"sconosciuto"}},
};

constexpr DefaultText kDischargeTypes[] = {
    {1, 0, {L"normal", L"normal", L"normale"}},
    {2,
     1,
     {L"verlegt (in anderes Spital)", L"transf\u00E9r\u00E9 (dans un autre h\u00F4pital)",
      L"trasferto (in un altro ospedale)"}},
    {3, 2, {L"verstorben", L"d\u00E9c\u00E9d\u00E9", L"deceduto"}},
    {4,
     3,
     {L"gegen \u00E4rztlichen Rat beendet", L"termin\u00E9 contre l'avis m\u00E9dical",
      L"concluso contro il consiglio medico"}},
    {99, 4, {L"unbekannt", L"inconnu", L"sconosciuto"}},
};

constexpr DefaultText kProviderTypeDefault = {0, 0, {L"Akutspital", L"H\u00F4pital de soins aigus", L"Ospedali medicina acuta"}};
constexpr DefaultText kBfSDefault = {0, 0, {L"unbekannt", L"inconnu", L"sconosciuto"}};

// The text of the data language: 2 French, 3 Italian, every other German.
const wchar_t* InLanguage(const DefaultText& entry, LanguageType language)
{
    return entry.text[language == enFrench ? 1 : language == enItalian ? 2 : 0];
}

void SetDefault(GrouperRecordSlot& record, const DefaultText& entry, LanguageType language)
{
    record.bPresent = true;
    record.lNumber = entry.number;
    record.bstrName = CBstr(InLanguage(entry, language));
}

// Error 221: the record id, the tariff type and code with the part, the difference.
LONG RaiseInconsistent(CGeneralInvoiceResponseXml& reader, LONG lRecordId, const CBstr& tariffType,
                       const CBstr& code, const wchar_t* suffix, double difference)
{
    const std::wstring id = std::to_wstring(lRecordId);
    const std::wstring service = tariffType.str() + L"::" + code.str() + suffix;
    const std::wstring diff = NumberText(difference);
    return reader.RaiseError(ErrorId::ServiceInconsistent, id.c_str(), service.c_str(), diff.c_str());
}

using rechnova::xml::RefitFactor;

using Reader = CGeneralInvoiceResponseXml;

// A grouper record (its number under "number") and a BfS record (under "code"), each with its name.
constexpr AttributeField<GrouperRecordSlot> kGrouperFields[] = {
    {"number", field::Long<&GrouperRecordSlot::lNumber>},
    {"name", field::Text<&GrouperRecordSlot::bstrName>},
};
constexpr AttributeField<GrouperRecordSlot> kBfSFields[] = {
    {"code", field::Long<&GrouperRecordSlot::lNumber>},
    {"name", field::Text<&GrouperRecordSlot::bstrName>},
};

// The session of a service whose file leaves "session" out: the schema's default.
constexpr LONG kDefaultSession = 1;

// The attributes a service and an extended service have alike ("validate"
// counts in 4.40 files only and is read by each service reader).
template <class Record>
void SetQuantity(Record& record, const std::wstring& value)
{
    record.dQuantity = record.dQuantityEntered = Reader::ToDouble(value);
}
template <class Record>
void SetVatRate(Record& record, const std::wstring& value)
{
    record.dVatRate = rechnova::core::VatRateFromPercent(Reader::ToDouble(value));
}
template <class Record>
void SetObligation(Record& record, const std::wstring& value)
{
    record.eIsObligatory = Reader::ToBoolean(value) ? enObligationYes : enObligationNo;
}
template <class Record>
constexpr AttributeField<Record> kSharedServiceFields[] = {
    {"record_id", field::Long<&Record::lID>},
    {"session", field::Long<&Record::lSessionNumber>},
    {"name", field::Text<&Record::bstrText>},
    {"code", field::Text<&Record::bstrCode>},
    {"ref_code", field::Text<&Record::bstrReferenceCode>},
    {"quantity", SetQuantity<Record>},
    {"date_begin", field::Date<&Record::dDateBegin>},
    {"amount", field::Double<&Record::dAmount>},
    {"vat_rate", SetVatRate<Record>},
    {"remark", field::Text<&Record::bstrRemark>},
    {"section_code", field::Text<&Record::bstrSectionCode>},
    {"obligation", SetObligation<Record>},
    {"provider_id", field::Text<&Record::bstrProviderEAN>},
    {"responsible_id", field::Text<&Record::bstrResponsibleEAN>},
    {"service_attributes", field::Long<&Record::lServiceAttributes>},
};

// "validate" of a 4.40 file: a service that is not validated is ignored by the validators.
template <class Record>
void ReadValidate(std::string_view name, const std::wstring& value, Record& record, bool is450)
{
    if (name == "validate" && !is450) record.eIgnoreValidate = Reader::ToBoolean(value) ? enNo : enYes;
}

// What a service whose file leaves an attribute out stands for: the schema's defaults, the
// session 1 and (4.40 and 4.30) "validate" false, a service the validators ignore.
template <class Record>
void SetServiceDefaults(Record& record, bool is450)
{
    record.lSessionNumber = kDefaultSession;
    if (!is450) record.eIgnoreValidate = enYes;
}

// The 4.30 forms of the grouper's admission and discharge types.
constexpr NamedValue<LONG> kAdmissionTypeNames[] = {{L"NORMAL", 1}, {L"RELOCATED", 2}, {L"UNKNOWN", 99}};
constexpr NamedValue<LONG> kDischargeTypeNames[] = {
    {L"NORMAL", 1}, {L"RELOCATED", 2}, {L"DECEASED", 3}, {L"ABORTED", 4}, {L"UNKNOWN", 99}};

constexpr NamedValue<TreatmentType> kTreatmentNames[] = {{L"AMBULATORY", enAmbulatory}, {L"STATIONARY", enStationary}};
constexpr NamedValue<BillingRoleType> kBillingRoleNames[] = {
    {L"MT", enBillingRoleMT}, {L"TT", enBillingRoleTT}, {L"BOTH", enBillingRoleBoth}, {L"NONE", enBillingRoleNone}};
constexpr NamedValue<MedicalRoleType> kMedicalRoleNames[] = {{L"SELF_EMPLOYED", enMedicalRoleSelfEmployed},
                                                             {L"EMPLOYEE", enMedicalRoleEmployee}};
constexpr NamedValue<SideType> kSideNames[] = {{L"NONE", enSideNone}, {L"LEFT", enSideLeft}, {L"RIGHT", enSideRight}};

void SetServiceExTariffType(ServiceExRecord& record, const std::wstring& value)
{
    record.bstrTariffType = CBstr(value);
    record.lTariffCode = CInvoiceBase::ParseTariffCode(value);
}

constexpr AttributeField<ServiceExRecord> kServiceExFields[] = {
    {"tariff_type", SetServiceExTariffType},
    {"date_end", field::Date<&ServiceExRecord::dDateEnd>},
    {"unit_mt", field::Double<&ServiceExRecord::dUnitMT>},
    {"unit_factor_mt", field::Double<&ServiceExRecord::dUnitFactorMT>},
    {"scale_factor_mt", field::Double<&ServiceExRecord::dUnitInternalScalingFactorMT>},
    {"external_factor_mt", field::Double<&ServiceExRecord::dExternalFactorMT>},
    {"amount_mt", field::Double<&ServiceExRecord::dAmountMT>},
    {"unit_tt", field::Double<&ServiceExRecord::dUnitTT>},
    {"unit_factor_tt", field::Double<&ServiceExRecord::dUnitFactorTT>},
    {"scale_factor_tt", field::Double<&ServiceExRecord::dUnitInternalScalingFactorTT>},
    {"external_factor_tt", field::Double<&ServiceExRecord::dExternalFactorTT>},
    {"amount_tt", field::Double<&ServiceExRecord::dAmountTT>},
    {"treatment", field::Choice<&ServiceExRecord::eTreatmentType, kTreatmentNames>},
    {"billing_role", field::Choice<&ServiceExRecord::eBillingRole, kBillingRoleNames>},
    {"medical_role", field::Choice<&ServiceExRecord::eMedicalRole, kMedicalRoleNames>},
    {"body_location", field::Choice<&ServiceExRecord::eSide, kSideNames>},
};

// Only a date after 31 December 1899 is an end date; one on or before it
// (1899-12-30, DATE 0.0, included) leaves the service without one.
void SetServiceDateEnd(ServiceRecord& record, const std::wstring& value)
{
    if (value.empty()) return;
    const DATE date = Reader::ToDate(value, {}, true);
    if (date > 1.0) record.dDateEnd = date;
}

constexpr AttributeField<ServiceRecord> kServiceFields[] = {
    {"tariff_type", field::Text<&ServiceRecord::bstrTariffType>},  // the numeric code comes from the classification
    {"date_end", SetServiceDateEnd},
    {"unit", field::Double<&ServiceRecord::dUnit>},
    {"unit_factor", field::Double<&ServiceRecord::dUnitFactor>},
    {"external_factor", field::Double<&ServiceRecord::dExternalFactor>},
};

constexpr AttributeField<CaseDetailRecord> kCaseDetailFields[] = {
    // "record_id" is not read: the position in the list stands for it.
    {"tariff_type", field::Text<&CaseDetailRecord::bstrTariffType>},
    {"code", field::Text<&CaseDetailRecord::bstrCode>},
    {"date_begin", field::Date<&CaseDetailRecord::dDateBegin>},
    {"date_end", field::Date<&CaseDetailRecord::dDateEnd>},
    {"acid", field::Text<&CaseDetailRecord::bstrACID>},
};

constexpr NamedValue<DeliveryType> kDeliveryNames[] = {
    {L"PERMANENT", enDeliveryPermanent}, {L"REPEATED", enDeliveryRepeated}, {L"FIRST", enDeliveryFirst}};

void SetIndicated(XtraDrugRecord& record, const std::wstring& value)
{
    record.eIsIndicated = Reader::ToBoolean(value) ? enYes : enNo;
}
void SetLimitation(XtraDrugRecord& record, const std::wstring& value)
{
    record.eHasLimitation = Reader::ToBoolean(value) ? enYes : enNo;
}

constexpr AttributeField<XtraDrugRecord> kXtraDrugFields[] = {
    {"indicated", SetIndicated},
    {"iocm_category", field::Token<&XtraDrugRecord::bstrIOCM>},
    {"delivery", field::Choice<&XtraDrugRecord::eDelivery, kDeliveryNames>},
    {"regulation_attributes", field::Long<&XtraDrugRecord::lRegulationAttributes>},
    {"limitation", SetLimitation},
};

// The hospital stay.
void SetTreatmentDays(HospitalGroup& hospital, const std::wstring& value)
{
    hospital.lTreatmentDays = Reader::ToDays(value, 0);
}
void SetExpenseLoading(HospitalGroup& hospital, const std::wstring& value)
{
    hospital.eHasExpenseLoading = Reader::ToBoolean(value) ? enYes : enNo;
}
constexpr NamedValue<HospitalizationType> kHospitalizationTypeNames[] = {
    {L"REGULAR", enRegular}, {L"WELFARE", enRegular}, {L"EMERGENCY", enEmergency}};
constexpr NamedValue<HospitalizationMode> kHospitalizationModeNames[] = {
    {L"CANTONAL", enCantonal}, {L"NONCANTONAL_INDICATED", enIndicated}, {L"NONCANTONAL_NONINDICATED", enNonIndicated}};
constexpr NamedValue<HospitalizationClass> kHospitalizationClassNames[] = {
    {L"GENERAL", enGeneral},          {L"SEMI_PRIVATE", enSemiPrivate},  {L"PRIVATE", enPrivate},
    {L"HOSPITAL_COMFORT", enComfort}, {L"MD_FREE_CHOICE", enFreeMDChoice}};

constexpr AttributeField<HospitalGroup> kHospitalFields[] = {
    {"section_major", field::Text<&HospitalGroup::bstrSectionMajor>},
    {"hospitalization_date", field::Date<&HospitalGroup::dDateHospitalization>},
    {"treatment_days", SetTreatmentDays},
    {"hospitalization_type", field::Choice<&HospitalGroup::eHospitalizationType, kHospitalizationTypeNames>},
    {"hospitalization_mode", field::Choice<&HospitalGroup::eHospitalizationMode, kHospitalizationModeNames>},
    {"class", field::Choice<&HospitalGroup::eHospitalizationClass, kHospitalizationClassNames>},
    {"has_expense_loading", SetExpenseLoading},
};

// The party indexes, the tariff counts and the entered quantity of a service
// as it is stored; keepCode leaves the numeric tariff code as it is.
template <class Record>
void CompleteRecord(CGeneralInvoiceResponseXml& reader, Invoice& request, Record& record, bool keepCode)
{
    request.GetPartyIndexes(record.bstrProviderEAN, record.bstrResponsibleEAN, &record.lProviderIndex,
                            &record.lResponsibleIndex);
    LONG lListCode = 999, lCheckerCode = 999;
    const LONG lTariffCode =
        reader.ClassifyTariff(record.eIgnoreValidate, record.bstrTariffType, &lListCode, &lCheckerCode);
    if (!keepCode) record.lTariffCode = lTariffCode;
    request.CountTariffService(record.lTariffCode, record.bstrTariffType, record.eIgnoreValidate, lListCode,
                               lCheckerCode);
    record.dQuantityEntered = record.dQuantity;
}

}  // namespace

// ------------------------------------------------------------------ hospital stay

LONG CGeneralInvoiceResponseXml::ReadXtraHospital(XmlElement* node)
try {
    if (!node) return 0;
    const LONG kind = GetHospitalizationKind(node);
    LONG result = E_FAIL;  // neither stationary nor ambulatory
    if (kind == 1)
        result = ReadHospitalStay(SelectChild(node, "stationary"));
    else if (kind == 0)
        result = ReadHospitalStay(SelectChild(node, "ambulatory"), Is450());
    m_pInvoice->hospital.eTreatmentType = static_cast<TreatmentType>(kind);
    return result;
} catch (const rechnova::xml::RefusedValue& refused) {
    // Read on its own as on the request road: the refusal is its status.
    return RaiseError(ErrorId::XmlNotWellFormed, L"113", refused.Text(m_pCommon).c_str());
}

LONG CGeneralInvoiceResponseXml::GetHospitalizationKind(XmlElement* node)
{
    if (SelectChild(node, "stationary")) return 1;
    if (SelectChild(node, "ambulatory")) return 0;
    return -1;
}

LONG CGeneralInvoiceResponseXml::ReadHospitalStay(XmlElement* node, bool bAmbulatory)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    HospitalGroup& hospital = request.hospital;
    const size_t count = ReadAttributeFieldsElse(
        node, hospital,
        [&](std::string_view name, const std::wstring& value) {
            if (Is450()) return;
            // The attribute forms of 4.30 files.
            if (name == "do_cost_assessment") {
                hospital.bDoCostAssessment = ToBoolean(value) ? enYes : enNo;
            } else if (name == "admission_type") {
                LONG code = 0;
                if (!rechnova::xml::ChooseByName(kAdmissionTypeNames, value, code)) rechnova::xml::RefuseValue(value);
                SetAdmissionTypeRecord(request.grouperSlots[enGrouperAdmissionType - 1], code);
            } else if (name == "discharge_type") {
                LONG code = 0;
                if (!rechnova::xml::ChooseByName(kDischargeTypeNames, value, code)) rechnova::xml::RefuseValue(value);
                SetDischargeTypeRecord(request.grouperSlots[enGrouperDischargeType - 1], code);
            }
        },
        kHospitalFields);
    if (count > 0) hospital.bXtraHospitalPresent = true;

    if (!Is450() && m_lVersion == 430) {
        SetDefaultProviderType(request.grouperSlots[enGrouperProviderType - 1]);
        for (GrouperRecordSlot& slot : request.bfsSlots) SetDefaultBfSRecord(slot);
    }

    // The records of the stay; a 4.50 ambulatory stay has none.
    if (Is450() && bAmbulatory) return 0;
    static const char* const kGrouperElements[kGrouperSlotCount] = {"admission_type", "discharge_type",
                                                                   "provider_type"};
    static const char* const kBfSElements[kBfSSlotCount] = {
        "bfs_residence_before_admission", "bfs_admission_type", "bfs_decision_for_discharge",
        "bfs_residence_after_discharge"};
    for (int i = 0; i < kGrouperSlotCount; ++i)
        ReadGrouperRecord(SelectChild(node, kGrouperElements[i]), request.grouperSlots[i]);
    for (int i = 0; i < kBfSSlotCount; ++i) ReadBfSRecord(SelectChild(node, kBfSElements[i]), request.bfsSlots[i]);
    // Each case detail starts from an empty record, so that an entry never
    // carries a value of an earlier one.
    for (XmlElement* element : SelectChildren(node, "case_detail")) {
        CaseDetailRecord detail;
        if (ReadCaseDetail(element, detail) == 0) Append(request.caseDetailList, std::move(detail));
    }
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadGrouperRecord(XmlElement* node, GrouperRecordSlot& record)
{
    // The 4.50 stay requires its records: an absent one fails when its attributes are read.
    if (!node && !Is450()) return 0;
    if (ReadAttributeFields(node, record, kGrouperFields) > 0) record.bPresent = true;
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadBfSRecord(XmlElement* node, GrouperRecordSlot& record)
{
    if (!node && !Is450()) return 0;
    if (ReadAttributeFields(node, record, kBfSFields) > 0) record.bPresent = true;
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadCaseDetail(XmlElement* node, CaseDetailRecord& record)
{
    if (!node) return 1;
    record.bPresent = ReadAttributeFields(node, record, kCaseDetailFields) > 0;
    return 0;
}

LONG CGeneralInvoiceResponseXml::SetAdmissionTypeRecord(GrouperRecordSlot& record, LONG lCode)
{
    for (const DefaultText& entry : kAdmissionTypes)
        if (entry.code == lCode) SetDefault(record, entry, m_pInvoice->eDataLanguage);
    return 0;
}

LONG CGeneralInvoiceResponseXml::SetDischargeTypeRecord(GrouperRecordSlot& record, LONG lCode)
{
    for (const DefaultText& entry : kDischargeTypes)
        if (entry.code == lCode) SetDefault(record, entry, m_pInvoice->eDataLanguage);
    return 0;
}

LONG CGeneralInvoiceResponseXml::SetDefaultProviderType(GrouperRecordSlot& record)
{
    SetDefault(record, kProviderTypeDefault, m_pInvoice->eDataLanguage);
    return 0;
}

LONG CGeneralInvoiceResponseXml::SetDefaultBfSRecord(GrouperRecordSlot& record)
{
    SetDefault(record, kBfSDefault, m_pInvoice->eDataLanguage);
    return 0;
}

// ------------------------------------------------------------------ services

namespace {

// A full list that has taken every record read so far (`appended`) makes room
// for the records still to come at once: the services of a large invoice
// mostly go to one list. Any other list grows by doubling as before, so that
// room is made ahead for one list at the most.
template <class Record>
void MakeRoom(RecordList<Record>& list, size_t appended, size_t toCome) {
    const size_t size = static_cast<size_t>(list.GetSize());
    if (size == appended && size == list.GetCapacity()) list.Reserve(size + toCome);
}

}  // namespace

LONG CGeneralInvoiceResponseXml::ReadServices(XmlElement* node)
try {
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    const char* const serviceExName = Is450() ? "service_ex" : "record_tarmed";
    static const char* const kServiceNames440[] = {"record_drg",   "record_drug",    "record_lab",
                                                   "record_migel", "record_paramed", "record_other"};

    // The elements still to read and the records appended so far: the list
    // that takes the services makes room for all of them at once instead of
    // doubling (and moving its records) again and again.
    size_t remaining = 0;
    for (XmlElement* child = XmlDocument::FirstElementChild(node); child;
         child = XmlDocument::ElementFrom(XmlDocument::Next(child)))
        ++remaining;
    size_t appended = 0;

    LONG status = 0;
    for (XmlElement* child = XmlDocument::FirstElementChild(node); child && status == 0;
         child = XmlDocument::ElementFrom(XmlDocument::Next(child))) {
        const size_t toCome = remaining--;
        // Matched by namespace and local name, whatever prefix the file uses
        // (or none, in the default namespace); an unprefixed name in no
        // namespace counts as the invoice element too.
        auto is = [&](const char* local) {
            return XmlDocument::IsElement(child, kInvoiceNamespace, local) || XmlDocument::IsElement(child, "", local);
        };
        bool isService = false;
        if (Is450()) {
            isService = is("service");
        } else {
            for (const char* known : kServiceNames440) isService = isService || is(known);
        }

        if (is(serviceExName)) {
            // ---- the extended-service road
            ServiceExRecord service;
            service.lTariffCode = 1;  // "001"
            const LONG read = ReadServiceEx(child, service);
            if (read == 1) continue;
            if (read != 0) return read;
            status = RefuseNonFiniteNumber(child, kServiceNumbers, std::size(kServiceNumbers),
                                           {ErrorId::NotFiniteInService, ServiceNamed(service)});
            if (status != 0) break;
            LogUnwrittenServiceTimes(child, service, rechnova::xml::kDayAlone, m_pCommon);
            const double stated[] = {service.dAmount, service.dAmountMT, service.dAmountTT, service.dExternalFactorMT,
                                     service.dExternalFactorTT};
            // A factor the written file leaves out is the 1 that its absence stands for.
            service.dExternalFactorMT = rechnova::xml::FactorAsWritten(service.dExternalFactorMT);
            service.dExternalFactorTT = rechnova::xml::FactorAsWritten(service.dExternalFactorTT);
            status = CheckServiceExAmounts(service);
            if (status != 0) break;
            const std::wstring named = ServiceNamed(service);
            LogKeptAmount(child, m_pCommon, named, "amount", stated[0], service.dAmount);
            LogKeptAmount(child, m_pCommon, named, "amount_mt", stated[1], service.dAmountMT);
            LogKeptAmount(child, m_pCommon, named, "amount_tt", stated[2], service.dAmountTT);
            LogKeptFactor(m_pCommon, named, L"external_factor_mt", stated[3], service.dExternalFactorMT);
            LogKeptFactor(m_pCommon, named, L"external_factor_tt", stated[4], service.dExternalFactorTT);
            LogCutText(m_pCommon, L"service", named + L" remark", service.bstrRemark.str(),
                       rechnova::xml::kRemarkLength);
            if (Is450()) {
                LONG lListCode = 999, lCheckerCode = 999;
                service.lTariffCode =
                    ClassifyTariff(service.eIgnoreValidate, service.bstrTariffType, &lListCode, &lCheckerCode);
                if (lListCode != kListCodeServiceEx) {
                    const std::wstring insert = service.bstrTariffType.str() + L"::" + service.bstrCode.str();
                    status = RaiseError(ErrorId::NotServiceEx, insert.c_str());
                    break;
                }
            }
            service.lID = request.serviceExList.GetSize();
            status = CompleteServiceEx(service);
            if (status != 0) break;
            MakeRoom(request.serviceExList, appended, toCome);
            Append(request.serviceExList, std::move(service));
            ++appended;
        } else if (isService) {
            // ---- the service road
            ServiceRecord service;
            double dCostFraction = -1.0;
            const LONG read = ReadService(child, service, dCostFraction);
            if (read == 1) continue;
            if (read != 0) return read;
            status = RefuseNonFiniteNumber(child, kServiceNumbers, std::size(kServiceNumbers),
                                           {ErrorId::NotFiniteInService, ServiceNamed(service)});
            if (status != 0) break;
            KeepWrittenServiceEnd(child, service, m_pCommon);
            LogUnwrittenServiceTimes(
                child, service, rechnova::xml::ServiceTimesWritten(service.dDateBegin, service.dDateEnd), m_pCommon);

            // A DRG case is billed on its last day.
            const bool drgCase = IsDrgCaseTariff(CInvoiceBase::ParseTariffCode(service.bstrTariffType.str()));
            if (drgCase && service.dDateEnd > service.dDateBegin) {
                service.dDateBegin = service.dDateEnd;
                service.dDateEnd = 0;
            }
            RecordList<ServiceRecord>& drgList = request.serviceLists[kServiceListDrg];
            if (Is450() && drgCase) {
                XtraDrgRecord drg;
                drg.lID = drgList.GetSize();
                drg.dSplitFactor1 = service.dExternalFactor;
                drg.dSplitFactor2 = 1.0;
                XmlElement* xtra = SelectChild(child, "xtra_drg");
                if (xtra != nullptr) {
                    status = RefuseNonFiniteNumber(xtra, kXtraDrgNumbers, std::size(kXtraDrgNumbers),
                                                   {ErrorId::NotFiniteInXtraDrg, ServiceNamed(service)});
                    if (status != 0) break;
                }
                ReadXtraDrg(xtra, drg);
                if (drg.bPresent) {
                    Append(request.xtraDrgList, drg);
                    service.dExternalFactor = drg.dSplitFactor1 * drg.dSplitFactor2;
                }
            }

            const double statedAmount = service.dAmount;
            const double statedFactor = service.dExternalFactor;
            service.dExternalFactor = rechnova::xml::FactorAsWritten(statedFactor);
            status = CheckServiceAmount(service);
            if (status != 0) break;
            LogKeptAmount(child, m_pCommon, ServiceNamed(service), "amount", statedAmount, service.dAmount);
            LogKeptFactor(m_pCommon, ServiceNamed(service), L"external_factor", statedFactor, service.dExternalFactor);
            LogCutText(m_pCommon, L"service", ServiceNamed(service) + L" remark", service.bstrRemark.str(),
                       rechnova::xml::kRemarkLength);

            LONG lListCode = 999, lCheckerCode = 999;
            service.lTariffCode =
                ClassifyTariff(service.eIgnoreValidate, service.bstrTariffType, &lListCode, &lCheckerCode);
            if (lListCode == kListCodeServiceEx && Is450()) {
                const std::wstring insert = service.bstrTariffType.str() + L"::" + service.bstrCode.str();
                status = RaiseError(ErrorId::MustBeServiceEx, insert.c_str());
                break;
            }
            if (lListCode == kListCodeDrg && IsDrgCaseTariff(service.lTariffCode))
                service.dDateBegin = request.treatment.dDateEnd;
            LogXtraNotWritten(child, service, drgCase, lListCode);
            if (!Is450() && lListCode == kListCodeDrg && dCostFraction > -0.5) {
                // A 4.40 DRG record carries its cost fraction itself.
                XtraDrgRecord drg;
                drg.lID = drgList.GetSize();
                drg.bPresent = true;
                drg.dSplitFactor1 = service.dExternalFactor;
                drg.dSplitFactor2 = dCostFraction;
                Append(request.xtraDrgList, drg);
                service.dExternalFactor = drg.dSplitFactor2 * drg.dSplitFactor1;
            }

            RecordList<ServiceRecord>& list = request.serviceLists[ServiceListOfListCode(lListCode)];
            service.lID = list.GetSize();
            service.lListIndex = service.lID;
            status = CompleteService(service);
            if (status != 0) break;
            const LONG lServiceId = service.lID;
            MakeRoom(list, appended, toCome);
            Append(list, std::move(service));
            ++appended;

            if (lListCode == kListCodeDrug) {
                XtraDrugRecord drug;
                drug.lID = lServiceId;
                status = ReadXtraDrug(SelectChild(child, "xtra_drug"), drug);
                if (drug.bPresent) Append(request.xtraDrugList, drug);
            }
        }
        // Every other node is skipped.
    }
    return status;
} catch (const rechnova::xml::RefusedValue& refused) {
    // Read on its own as on the request road: the refusal is its status.
    return RaiseError(ErrorId::XmlNotWellFormed, L"113", refused.Text(m_pCommon).c_str());
}

LONG CGeneralInvoiceResponseXml::ReadServiceEx(XmlElement* node, ServiceExRecord& record)
{
    if (!node) return 1;
    SetServiceDefaults(record, Is450());
    ReadAttributeFieldsElse(
        node, record,
        [&](std::string_view name, const std::wstring& value) { ReadValidate(name, value, record, Is450()); },
        kSharedServiceFields<ServiceExRecord>, kServiceExFields);
    if (Is450()) return ReadXtraServiceEx(SelectChild(node, "xtra_service_ex"), record);
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadService(XmlElement* node, ServiceRecord& record, double& dCostFraction)
{
    dCostFraction = -1.0;
    if (!node) return 1;
    SetServiceDefaults(record, Is450());
    ReadAttributeFieldsElse(
        node, record,
        [&](std::string_view name, const std::wstring& value) {
            ReadValidate(name, value, record, Is450());
            // 4.50 files carry the cost fraction in their xtra_drg element.
            if (name == "cost_fraction" && !Is450()) dCostFraction = ToDouble(value);
        },
        kSharedServiceFields<ServiceRecord>, kServiceFields);
    return 0;
}

void CGeneralInvoiceResponseXml::LogXtraNotWritten(XmlElement* node, const ServiceRecord& service, bool drgCase,
                                                   LONG lListCode)
{
    const std::wstring before = ServiceNamed(service) + L" ";
    if (!rechnova::core::ChargesVat(*m_pInvoice)) {
        VisitAttributes(node, [&](std::string_view name, const std::wstring& value) {
            if (name == "vat_rate" && ToDouble(value) != 0.0)
                LogNotWritten(m_pCommon, L"service", before + L"vat_rate", value,
                              L"the invoice has no VAT number of a valid form and charges no VAT");
        });
    }
    if (Is450()) {
        if (!drgCase)
            LogAttributesNotWritten(m_pCommon, SelectChild(node, "xtra_drg"), L"service",
                                    L"only a service of a DRG tariff is written with its xtra_drg", before + L"xtra_drg ");
    } else if (lListCode != kListCodeDrg) {
        VisitAttributes(node, [&](std::string_view name, const std::wstring& value) {
            if (name == "cost_fraction")
                LogNotWritten(m_pCommon, L"service", before + L"cost_fraction", value,
                              L"only a record of a DRG tariff is written with its cost fraction");
        });
    }
    if (lListCode != kListCodeDrug)
        LogAttributesNotWritten(m_pCommon, SelectChild(node, "xtra_drug"), L"service",
                                L"only a service of a drug tariff is written with its xtra_drug", before + L"xtra_drug ");
}

LONG CGeneralInvoiceResponseXml::ReadXtraServiceEx(XmlElement* node, ServiceExRecord& record)
{
    if (!node) return 0;
    VisitAttributes(node, [&](std::string_view name, const std::wstring& value) {
        if (name != "group_size") return;
        record.lGroupSize = ToLong(value, name);
        if (record.lGroupSize < 1)
            LogNotWritten(m_pCommon, L"service", ServiceNamed(record) + L" xtra_service_ex group_size", value,
                          L"a group size is written only above 1");
    });
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadXtraDrg(XmlElement* node, XtraDrgRecord& record)
{
    if (!node) return 0;
    bool any = false;
    VisitAttributes(node, [&](std::string_view name, const std::wstring& value) {
        any = true;
        if (name == "cost_fraction") record.dSplitFactor2 = ToDouble(value);
    });
    if (any) record.bPresent = true;
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadXtraDrug(XmlElement* node, XtraDrugRecord& record)
{
    if (!node) return 0;
    if (ReadAttributeFields(node, record, kXtraDrugFields) > 0) record.bPresent = true;
    return 0;
}

// ------------------------------------------------------------------ amounts

LONG CGeneralInvoiceResponseXml::CheckServiceExAmounts(ServiceExRecord& s)
{
    const double q = s.dQuantity;
    // A part without an amount gets the product of its factors.
    if (std::fabs(s.dAmountMT) < kMissingAmount)
        s.dAmountMT = R(s.dExternalFactorMT * s.dUnitInternalScalingFactorMT * s.dUnitFactorMT * s.dUnitMT * q);
    if (std::fabs(s.dAmountTT) < kMissingAmount)
        s.dAmountTT = R(s.dExternalFactorTT * s.dUnitInternalScalingFactorTT * s.dUnitFactorTT * s.dUnitTT * q);

    s.dAmountMT = R(s.dAmountMT);
    const double cMT = R(s.dUnitFactorMT * s.dUnitMT * q * s.dUnitInternalScalingFactorMT * s.dExternalFactorMT);
    const double dMT = s.dAmountMT - cMT;
    if (std::fabs(dMT) > kServiceExLimit || OppositeSigns(s.dAmountMT, cMT))
        return RaiseInconsistent(*this, s.lID, s.bstrTariffType, s.bstrCode, L"::MT", dMT);

    s.dAmountTT = R(s.dAmountTT);
    const double cTT = R(s.dUnitInternalScalingFactorTT * q * s.dExternalFactorTT * s.dUnitFactorTT * s.dUnitTT);
    const double dTT = s.dAmountTT - cTT;
    if (std::fabs(dTT) > kServiceExLimit || OppositeSigns(s.dAmountTT, cTT))
        return RaiseInconsistent(*this, s.lID, s.bstrTariffType, s.bstrCode, L"::TT", dTT);

    s.dAmount = R(s.dAmount);
    const double sum = R(s.dAmountTT + s.dAmountMT);
    const double d = s.dAmount - sum;
    if (std::fabs(d) > kServiceExLimit || OppositeSigns(s.dAmount, sum))
        return RaiseInconsistent(*this, s.lID, s.bstrTariffType, s.bstrCode, L"", d);

    auto divisorMT = [&] { return R(s.dUnitFactorMT * s.dUnitMT * q * s.dUnitInternalScalingFactorMT); };
    auto divisorTT = [&] { return R(s.dUnitInternalScalingFactorTT * q * s.dUnitFactorTT * s.dUnitTT); };
    if (std::fabs(dMT) > kRefitThreshold) s.dExternalFactorMT = RefitFactor(s.dExternalFactorMT, s.dAmountMT, divisorMT());
    if (std::fabs(dTT) > kRefitThreshold) s.dExternalFactorTT = RefitFactor(s.dExternalFactorTT, s.dAmountTT, divisorTT());
    // The parts must add up to the total: the technical part absorbs the
    // difference, or the medical part when there is no technical part.
    if (std::fabs(s.dAmount - (s.dAmountTT + s.dAmountMT)) > kRefitThreshold) {
        if (std::fabs(s.dAmountTT) > kMissingAmount) {
            s.dAmountTT = s.dAmount - s.dAmountMT;
            s.dExternalFactorTT = RefitFactor(s.dExternalFactorTT, s.dAmountTT, divisorTT());
        } else {
            s.dAmountMT = s.dAmount - s.dAmountTT;
            s.dExternalFactorMT = RefitFactor(s.dExternalFactorMT, s.dAmountMT, divisorMT());
        }
    }
    // Within a cent the parts stay as they are: the amount kept is the one
    // every file writes, the sum of its parts (logged when it is not the stated one).
    s.dAmount = rechnova::xml::ServiceExAmount(s.dAmountMT, s.dAmountTT);
    return 0;
}

LONG CGeneralInvoiceResponseXml::CheckServiceAmount(ServiceRecord& s)
{
    s.dAmount = R(s.dAmount);
    const double c = R(s.dUnitFactor * s.dExternalFactor * s.dUnit * s.dQuantity);
    const double d = s.dAmount - c;
    if (std::fabs(d) > kServiceLimit || OppositeSigns(s.dAmount, c))
        return RaiseInconsistent(*this, s.lID, s.bstrTariffType, s.bstrCode, L"", d);
    if (std::fabs(d) > kRefitThreshold)
        s.dExternalFactor = RefitFactor(s.dExternalFactor, s.dAmount, R(s.dUnitFactor * s.dUnit * s.dQuantity));
    return 0;
}

LONG CGeneralInvoiceResponseXml::CompleteServiceEx(ServiceExRecord& record)
{
    // The extended service keeps the numeric code it has.
    CompleteRecord(*this, *m_pInvoice, record, true);
    return 0;
}

LONG CGeneralInvoiceResponseXml::CompleteService(ServiceRecord& record)
{
    CompleteRecord(*this, *m_pInvoice, record, false);
    return 0;
}

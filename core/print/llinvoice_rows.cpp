// The service table of the form fillers: the ordered row list, case-detail
// and caption rows, the values of each service line, and the writer that
// copies a row into the field map (full line or the short line of fee forms).
#include "print/fillertext.h"
#include "print/llinvoice.h"

#include <rechnova/asciicase.h>
#include <rechnova/guard.h>
#include <rechnova/invoicebase.h>
#include <rechnova/numericlocale.h>
#include <rechnova/textconv.h>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <string>
#include <string_view>

namespace rechnova::print {

namespace {

// The members of a service line (numbered 1 to 26) as indexes.
enum Member : int {
    kTariffType = 0, kCode, kReferenceCode, kQuantity, kSession, kDate, kText, kSide, kTaxPoints,
    kInternalFactorMT, kExternalFactorMT, kTaxPointValue, kAmountMT, kUnitTT, kInternalFactorTT,
    kExternalFactorTT, kUnitFactorTT, kAmountTT, kCharge, kVatRate, kGlnPhysician, kGlnResponsible,
    kIdPhysician, kIdResponsible, kRemark, kObligation,
};

// Views, so that a row stores its fields without measuring their names again.
constexpr std::wstring_view kServiceFields[26] = {
    L"SERVICE_TARIFF_TYPE", L"SERVICE_CODE", L"SERVICE_REFERENCECODE", L"SERVICE_QUANTITY",
    L"SERVICE_SESSION_NUMBER", L"SERVICE_DATE", L"SERVICE_TEXT", L"SERVICE_SIDE", L"SERVICE_TP",
    L"SERVICE_INTERNAL_UNIT_FACTOR", L"SERVICE_EXTERNAL_UNIT_FACTOR", L"SERVICE_TP_VALUE", L"SERVICE_AMOUNT_MT",
    L"SERVICE_UNIT_TT", L"SERVICE_INTERNAL_UNIT_FACTOR_TT", L"SERVICE_EXTERNAL_UNIT_FACTOR_TT",
    L"SERVICE_UNIT_FACTOR_TT", L"SERVICE_AMOUNT_TT", L"SERVICE_CHARGE", L"SERVICE_VAT_RATE",
    L"SERVICE_EANNUMBER_PHYSICIAN", L"SERVICE_EANNUMBER_RESPONSIBLE", L"SERVICE_ID_PHYSICIAN",
    L"SERVICE_ID_RESPONSIBLE", L"SERVICE_REMARK", L"SERVICE_OBLIGATION",
};

// The case detail's fields and the caption fields of a case-detail table, in the order they are
// stored; the captions are the titles of these members.
constexpr std::wstring_view kDetailFields[20] = {
    L"SERVICE_CASEDETAIL_TITLE", L"SERVICE_CASEDETAIL", L"TITLE_DATE", L"TITLE_TARIFF_TYPE", L"TITLE_CODE",
    L"TITLE_REFERENCECODE", L"TITLE_SESSION_NUMBER", L"TITLE_SIDE", L"TITLE_QUANTITY", L"TITLE_UNIT_MT",
    L"TITLE_INTERNAL_UNIT_FACTOR_MT", L"TITLE_UNIT_FACTOR_MT", L"TITLE_UNIT_TT", L"TITLE_INTERNAL_UNIT_FACTOR_TT",
    L"TITLE_UNIT_FACTOR_TT", L"TITLE_EANNUMBER_PHYSICIAN", L"TITLE_EANNUMBER_RESPONSIBLE", L"TITLE_OBLIGATION",
    L"TITLE_VAT_RATE", L"TITLE_AMOUNT",
};
constexpr Member kTitleMembers[18] = {
    kDate, kTariffType, kCode, kReferenceCode, kSession, kSide, kQuantity, kTaxPoints, kInternalFactorMT,
    kTaxPointValue, kUnitTT, kInternalFactorTT, kUnitFactorTT, kGlnPhysician, kGlnResponsible, kObligation,
    kVatRate, kCharge,
};
static_assert(std::size(kTitleMembers) + 2 == std::size(kDetailFields));

// The fee table's columns, in either mode.
constexpr std::wstring_view kShortFields[3] = {L"SERVICE_SHORT_CODE", L"SERVICE_SHORT_TP", L"SERVICE_SHORT_TP_VALUE"};

const wchar_t* ByLanguage(int32_t language, const wchar_t* german, const wchar_t* french, const wchar_t* italian) {
    return language == 2 ? french : language == 3 ? italian : german;
}

// A number of the row's own texts (written with a point), whatever the locale.
double Value(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow.push_back(c < 0x80 ? char(c) : '?');
    return strtod_l(narrow.c_str(), nullptr, sys::CLocale());
}

std::wstring Trim(const std::wstring& text) {
    size_t start = 0, end = text.size();
    while (start < end && std::iswspace(text[start])) ++start;
    while (end > start && std::iswspace(text[end - 1])) --end;
    return text.substr(start, end - start);
}

bool IsExtendedList(int32_t listCode) { return listCode == 1003 || listCode == 1004; }

}  // namespace

std::wstring StripRfeMarker(const std::wstring& remark) {
    const size_t start = remark.find(L"RFE[");
    if (start == std::wstring::npos) return remark;
    const size_t end = remark.find(L']', start + 4);
    if (end == std::wstring::npos) return remark;
    return Trim(remark.substr(0, start) + remark.substr(end + 1));
}

double CllInvoiceFiller::AssignFactorText(std::wstring& text, double value, double factor, double target) {
    // The digits are tried in a byte buffer and read back as the wide text would be.
    char buffer[400];
    size_t length = 0;
    auto take = [&](size_t count) {
        AssignWidened(text, buffer, count);
        return ReadFixed(buffer, count);
    };
    if (std::fabs(value - std::trunc(value)) < 0.00001) return take(FixedChars(value, 2, buffer));
    double previous = 10.0;
    for (int decimals = 3; decimals <= 6; ++decimals) {
        length = FixedChars(value, decimals, buffer);
        if (length > 0 && buffer[length - 1] == '0') return take(length - 1);
        const double difference = R2(ReadFixed(buffer, length) * factor) - target;
        if (difference < 0.005) return take(length);
        if (std::trunc(previous - difference) == 0) return take(length);
        previous = difference;
    }
    return take(length);
}

int32_t CllInvoiceFiller::VatIndex(double rate) const {
    const LONG count = m_invoice->vatRateList.GetSize();
    for (LONG i = 0; i < count; ++i)
        if (std::fabs(m_invoice->vatRateList[i].dVatRate - rate) <= 0.0001001) return i;
    return 0;
}

void CllInvoiceFiller::AppendAttributeRemark(LONG attributes, std::wstring* out) const {
    if (!(attributes & 3)) return;
    const int32_t language = Language();
    auto append = [&](const wchar_t* text) {
        if (!out->empty()) *out += L"\n";
        *out += text;
    };
    if (attributes & 1) {
        const std::wstring lower = AsciiLower(*out);
        if (lower.find(L"code207") == std::wstring::npos && lower.find(L"code 207") == std::wstring::npos)
            append(ByLanguage(language, L"Service Attribut: <Code207> ist gesetzt",
                              L"Attribut de service: <Code207> est défini",
                              L"Attributo di servizio: <Code207> è definito"));
    }
    if (attributes & 2) {
        if (AsciiLower(*out).find(L"franchisefree_12e_d") == std::wstring::npos)
            append(ByLanguage(language, L"Service Attribut: <franchisefree_12e_d> ist gesetzt",
                              L"Attribut de service: <franchisefree_12e_d> est défini",
                              L"Attributo di servizio: <franchisefree_12e_d> è definito"));
    }
}

// A service's remark as its row prints it, into the row's text (its buffer used again): without
// the "RFE[...]" marker, with the notes of its attributes.
void CllInvoiceFiller::AssignRemark(std::wstring& text, const CBstr& remark, LONG attributes) const {
    AssignText(text, remark);
    if (text.find(L"RFE[") != std::wstring::npos) text = StripRfeMarker(text);
    AppendAttributeRemark(attributes, &text);
}

std::wstring CllInvoiceFiller::ExternalFactorText(const ServiceRecord& record, int32_t listIndex) const {
    // Split factors belong to services of the DRG list only; any other list prints its own factor.
    const LONG index = m_invoice->FindXtraRecord(listIndex, 1009);
    if (index < 0 || !m_invoice->xtraDrgList[index].bPresent) return Money(record.dExternalFactor);
    const XtraDrgRecord& drg = m_invoice->xtraDrgList[index];
    const double d1 = std::fabs(drg.dSplitFactor1 - 1), d2 = std::fabs(drg.dSplitFactor2 - 1);
    if (d1 < 1e-7 && d2 < 1e-7) return L"1.0";
    if (d1 < 1e-7) return L"1.0*" + PlainNumberText(record.dExternalFactor);
    if (d2 < 1e-7) return PlainNumberText(record.dExternalFactor);
    std::wstring s1 = PlainNumberText(drg.dSplitFactor1), s2 = PlainNumberText(drg.dSplitFactor2);
    if (s1.size() + s2.size() > 13) {
        s1 = CutText(s1, 5);
        s2 = CutText(s2, 8);
    }
    return s1 + L"*" + s2;
}

// ---------------------------------------------------------------- row list

void CllInvoiceFiller::BuildRowList(int32_t order) {
    m_serviceRowList.clear();
    const Invoice& inv = *m_invoice;
    // Rows are taken tariff counter by counter and sorted stably: rows of equal keys keep the
    // order in which they were taken (one sort, not an insertion per row: thousands of rows).
    for (const TariffCounter& counter : inv.tariffCounterList) {
        auto take = [&](LONG tariffCode, DATE date, int32_t position) {
            if (tariffCode == counter.lTariffCode)
                m_serviceRowList.push_back({counter.lTariffCode, counter.lListCode, date, position});
        };
        if (IsExtendedList(counter.lListCode)) {
            for (LONG i = 0; i < inv.serviceExList.GetSize(); ++i)
                take(inv.serviceExList[i].lTariffCode, inv.serviceExList[i].dDateBegin, i);
        } else {
            const RecordList<ServiceRecord>& list = inv.serviceLists[ServiceListOfListCode(counter.lListCode)];
            for (LONG i = 0; i < list.GetSize(); ++i) take(list[i].lTariffCode, list[i].dDateBegin, i);
        }
    }
    std::stable_sort(m_serviceRowList.begin(), m_serviceRowList.end(),
                     [order](const ServiceRowEntry& a, const ServiceRowEntry& b) {
                         return order == 0 ? (a.tariffCode == b.tariffCode ? a.dateBegin < b.dateBegin
                                                                           : a.tariffCode < b.tariffCode)
                                           : (a.dateBegin == b.dateBegin ? a.tariffCode < b.tariffCode
                                                                         : a.dateBegin < b.dateBegin);
                     });
}

LONG CllInvoiceFiller::FirstServiceRow(int32_t rowIndex) {
    BuildRowList(m_rowOrder);
    m_rowCounter = 0;
    m_chargePrinted = 0;
    m_rowCount = static_cast<int32_t>(m_serviceRowList.size());
    m_printCaseDetails = false;
    if (m_invoice->hospital.eTreatmentType == enStationary && (m_is450 || m_job.targetVersion == 440)) {
        m_printCaseDetails = true;
        m_rowCount += m_invoice->caseDetailList.GetSize() + 1;
    }
    return NextServiceRow(rowIndex);
}

LONG CllInvoiceFiller::NextServiceRow(int32_t) {
    try {
        const Invoice& inv = *m_invoice;
        const int32_t details = inv.caseDetailList.GetSize();
        if (m_printCaseDetails) {
            m_caseDetailTitle.clear();
            m_caseDetailText.clear();
            m_columnTitles.fill(L"");
            if (m_rowCounter < details) {
                m_serviceLineFields.fill(L"");
                m_shortPoints.clear();
                m_shortPointValue.clear();
                FillCaseDetailRow(inv.caseDetailList[m_rowCounter], m_rowCounter == 0);
                ++m_rowCounter;
                return 0;
            }
            if (m_rowCounter == details) {
                m_serviceLineFields.fill(L"");
                m_shortPoints.clear();
                m_shortPointValue.clear();
                FillColumnTitles();
                ++m_rowCounter;
                return 0;
            }
        }
        if (m_rowCounter >= m_rowCount) return -1;
        const ServiceRowEntry& row =
            m_serviceRowList[static_cast<size_t>(m_rowCounter - m_rowCount) + m_serviceRowList.size()];
        if (IsExtendedList(row.listCode)) {
            FillServiceExLine(inv.serviceExList[row.serviceId]);
        } else {
            const ServiceListIndex list = ServiceListOfListCode(row.listCode);
            const ServiceRecord& record = inv.serviceLists[list][row.serviceId];
            FillServiceLine(record, list == kServiceListDrg ? row.serviceId : -1);
            if (list == kServiceListDrug && record.lTariffCode == 570 && m_serviceLineFields[kCode] == L"2030.00" &&
                !m_serviceLineFields[kReferenceCode].empty()) {
                std::wstring& remark = m_serviceLineFields[kRemark];
                if (!remark.empty()) remark += L"\n";
                remark += ByLanguage(Language(), L"Substitutionsparameter: ", L"Paramètres de substitution: ",
                                     L"Parametri della sostituzione: ") +
                          m_serviceLineFields[kReferenceCode];
                m_serviceLineFields[kReferenceCode].clear();
            }
        }
        ++m_rowCounter;
        return 0;
    } catch (...) {
        core::RecordCurrentException(SourceName(), RECHNOVA_FRAME_SITE, false);
        return -1;
    }
}

void CllInvoiceFiller::FillCaseDetailRow(const CaseDetailRecord& detail, bool first) {
    m_caseDetailTitle = first ? Caption(4202) : L" ";
    const std::wstring tariff = detail.bstrTariffType.str();
    // The code and the case id are client texts: each keeps its own direction in the line.
    m_caseDetailText = (tariff.empty() ? L"" : tariff + L":") + BidiIsolated(detail.bstrCode.str()) + L" / " +
                       CInvoiceBase::FormatDate(&detail.dDateBegin, true, false) + L" - " +
                       CInvoiceBase::FormatDate(&detail.dDateEnd, true, false) + L" / " +
                       BidiIsolated(detail.bstrACID.str());
}

void CllInvoiceFiller::FillColumnTitles() {
    m_columnTitles.fill(L"");
    const int32_t l = Language();
    auto set = [&](Member m, const wchar_t* de, const wchar_t* fr, const wchar_t* it) {
        m_columnTitles[m] = ByLanguage(l, de, fr, it);
    };
    set(kDate, L"Datum", L"Date", L"Data");
    set(kTariffType, L"Tarif", L"Tarif", L"Tariffa");
    set(kCode, L"Tarifziffer", L"Code", L"Cod. tariffa");
    set(kReferenceCode, L"Bezugsziffer", L"Code réf.", L"Codice rif.");
    set(kSession, L"Si", L"Sé", L"Se");
    set(kSide, L"St", L"Cô", L"La");
    set(kQuantity, L"Anzahl", L"Quantité", L"Quantità");
    set(kTaxPoints, L"TP AL/Preis", L"Pt PM/Prix", L"Pt PM/Costo");
    set(kInternalFactorMT, L"f AL", L"f PM", L"f PM");
    set(kTaxPointValue, L"TPW AL", L"VPt PM", L"VPt PM");
    set(kUnitTT, L"TP TL", L"Pt PT", L"Pt PT");
    set(kInternalFactorTT, L"f TL", L"f PT", L"f PT");
    set(kUnitFactorTT, L"TPW TL", L"VPt PT", L"VPt PT");
    set(kGlnPhysician, L"A", L"E", L"E");
    set(kGlnResponsible, L"V", L"R", L"R");
    set(kObligation, L"P", L"P", L"P");
    set(kVatRate, L"M", L"M", L"M");
    set(kCharge, L"Betrag", L"Montant", L"Importo");
}

// ---------------------------------------------------------------- line values

namespace {

// The members that every kind of service line fills alike; the remark, filled first, stays.
template <class Record>
void FillCommonMembers(ServiceLineRecord& f, const Record& r, bool shortLine, int32_t vatIndex, DayTexts& days) {
    for (size_t i = 0; i < f.size(); ++i)
        if (i != kRemark) f[i].clear();
    AssignText(f[kTariffType], r.bstrTariffType);
    AssignText(f[kCode], r.bstrCode);
    AssignText(f[kReferenceCode], r.bstrReferenceCode);
    AssignText(f[kText], r.bstrText);
    if (r.lSessionNumber > 0) AssignNumber(f[kSession], r.lSessionNumber);
    if (std::fabs(r.dDateBegin) > 1e-7) days.Assign(f[kDate], r.dDateBegin, shortLine);
    AssignText(f[kGlnPhysician], r.bstrProviderEAN);
    AssignText(f[kGlnResponsible], r.bstrResponsibleEAN);
    if (r.lProviderIndex != -1) AssignNumber(f[kIdPhysician], r.lProviderIndex + 1);
    if (r.lResponsibleIndex != -1) AssignNumber(f[kIdResponsible], r.lResponsibleIndex + 1);
    f[kObligation] = r.eIsObligatory == enObligationNo ? L'0' : L'1';
    AssignNumber(f[kVatRate], vatIndex);
}

}  // namespace

void CllInvoiceFiller::FillServiceExLine(const ServiceExRecord& r) {
    ServiceLineRecord& f = m_serviceLineFields;
    AssignRemark(f[kRemark], r.bstrRemark, r.lServiceAttributes);
    FillCommonMembers(f, r, m_shortLineMode, VatIndex(r.dVatRate), m_dayTexts);
    const int32_t l = Language();
    f[kSide] = r.eSide == enSideLeft    ? ByLanguage(l, L"L", L"G", L"Sx")
               : r.eSide == enSideRight ? ByLanguage(l, L"R", L"D", L"Dx")
                                        : L"";
    f[kInternalFactorMT] = Money(r.dUnitInternalScalingFactorMT);
    f[kExternalFactorMT] = L"1.00";
    f[kTaxPointValue] = Money(r.dExternalFactorMT * r.dUnitFactorMT);
    f[kTaxPoints] = Money(r.dUnitMT);
    f[kAmountMT] = Money(r.dAmountMT);
    f[kInternalFactorTT] = Money(r.dUnitInternalScalingFactorTT);
    f[kExternalFactorTT] = L"1.00";
    f[kUnitFactorTT] = Money(r.dExternalFactorTT * r.dUnitFactorTT);
    f[kUnitTT] = Money(r.dUnitTT);
    f[kAmountTT] = Money(r.dAmountTT);
    f[kQuantity] = Money(r.dQuantity);
    f[kCharge] = Money(Value(f[kAmountMT]) + Value(f[kAmountTT]));
    m_chargePrinted += Value(f[kCharge]);
    // The short line's points: both parts' units, and the value that gives the charge.
    const double units = r.dUnitMT + r.dUnitTT;
    m_shortPoints = Money(units);
    // Without units or quantity there is no tax point value: "0.00" rather than a division by zero.
    const double divisor = units * r.dQuantity;
    m_shortPointValue = Money(divisor == 0 ? 0.0 : (r.dAmountMT + r.dAmountTT) / divisor);
    if (m_shortLineMode) {
        f[kTaxPoints] = m_shortPoints;
        f[kTaxPointValue] = m_shortPointValue;
    }
}

void CllInvoiceFiller::FillServiceLine(const ServiceRecord& r, int32_t drgIndex) {
    ServiceLineRecord& f = m_serviceLineFields;
    AssignRemark(f[kRemark], r.bstrRemark, r.lServiceAttributes);
    FillCommonMembers(f, r, m_shortLineMode, VatIndex(r.dVatRate), m_dayTexts);
    const double a = R2(r.dAmount);
    const double factor = R2(r.dUnitFactor * r.dExternalFactor);
    const double c = R2(R2(r.dUnit) * factor);
    AssignMoney(f[kAmountMT], r.dAmount);
    const double q = AssignFactorText(f[kQuantity], r.dQuantity, c, a);
    const double u = AssignFactorText(f[kTaxPoints], r.dUnit, q * factor, a);
    f[kExternalFactorMT] = L"1.00";
    const bool pointTariff = (r.lTariffCode == 10 || r.lTariffCode == 20 || r.lTariffCode == 30) &&
                             (m_is450 || m_job.targetVersion == 440);
    if (pointTariff)
        AssignFactorText(f[kTaxPointValue], r.dUnitFactor, q * R2(r.dExternalFactor) * u, a);
    else
        AssignFactorText(f[kTaxPointValue], r.dUnitFactor * r.dExternalFactor, q * u, a);
    if (drgIndex >= 0)
        f[kInternalFactorTT] = ExternalFactorText(r, drgIndex);
    else
        AssignMoney(f[kInternalFactorTT], r.dExternalFactor);
    f[kCharge] = f[kAmountMT];
    m_chargePrinted += a;  // the charge's text read back
    m_shortPoints = f[kTaxPoints];
    m_shortPointValue = f[kTaxPointValue];
}

// ---------------------------------------------------------------- the row into the field map

std::array<FieldMap::Place, 26> CllInvoiceFiller::ServicePlaces() { return FieldMap::Places(kServiceFields); }
std::array<FieldMap::Place, 20> CllInvoiceFiller::DetailPlaces() { return FieldMap::Places(kDetailFields); }
std::array<FieldMap::Place, 3> CllInvoiceFiller::ShortPlaces() { return FieldMap::Places(kShortFields); }

int CllInvoiceFiller::WriteServiceLine(int32_t row) {
    const ServiceLineRecord& f = m_serviceLineFields;
    // A member's field, at its place in the map.
    auto set = [&](Member m, const std::wstring& value) { SetLineField(row, m_servicePlaces[m], value); };
    // The tariff column of the short line: type and code joined, whole (the forms wrap a long code).
    std::wstring& shortCode = m_shortCode;
    shortCode = f[kTariffType];
    if (!shortCode.empty()) shortCode += L':';
    shortCode += f[kCode];
    if (m_shortLineMode) {
        // A date only on the first of consecutive rows with the same date.
        if (f[kDate] != m_lastPrintedDate) {
            m_lastPrintedDate = f[kDate];
            set(kDate, f[kDate]);
        } else {
            set(kDate, L"");
        }
        set(kQuantity, f[kQuantity]);
        set(kTariffType, shortCode);
        set(kText, f[kText]);
        set(kTaxPoints, f[kTaxPoints]);
        set(kTaxPointValue, f[kTaxPointValue]);
        set(kCharge, f[kCharge]);
        set(kRemark, f[kRemark]);
    } else {
        for (int i = 0; i < 26; ++i) set(Member(i), f[i]);
    }
    // The fee table's columns in either mode: the service code with its tariff, and the points
    // and point value that give the charge.
    const bool noService = f[kCode].empty() && f[kTariffType].empty();  // a case-detail or caption row
    static const std::wstring kNone;
    SetLineField(row, m_shortPlaces[0], noService ? kNone : shortCode);
    SetLineField(row, m_shortPlaces[1], m_shortPoints);
    SetLineField(row, m_shortPlaces[2], m_shortPointValue);
    // The stays of a hospital case, in either mode (the fee detail prints them too).
    if (!m_printCaseDetails) return 0;
    SetLineField(row, m_detailPlaces[0], m_caseDetailTitle);
    SetLineField(row, m_detailPlaces[1], m_caseDetailText);
    for (size_t i = 0; i < std::size(kTitleMembers); ++i)
        SetLineField(row, m_detailPlaces[i + 2], m_columnTitles[kTitleMembers[i]]);
    return 0;
}

}  // namespace rechnova::print

// Readers of the balance with its VAT lines and of the payment slips (ESR,
// red payment slip, QR-bill).
//
// The balance and slip readers never fail by themselves: a non-zero result
// comes only from an address reader of a bank or creditor, or from a VAT line
// whose own figures show that its file wrote the rate as a fraction.
#include "model/amounts.h"
#include "model/invoice.h"
#include "xml/generalinvoiceresponsexml.h"
#include "xml/xmlread_fields.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/comutil.h>
#include <rechnova/xmlspace.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

using rechnova::ErrorId;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

using rechnova::xml::AttributeField;
using rechnova::xml::NamedValue;
using rechnova::xml::ReadAttributeFields;
using rechnova::xml::ReadAttributeFieldsElse;
namespace field = rechnova::xml::field;

// The text without its blanks (U+0020).
std::wstring WithoutBlanks(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text)
        if (c != L' ') out += c;
    return out;
}

// The substring of `length` characters from `index`; empty when either is
// outside the text.
std::wstring Part(const std::wstring& text, long index, long length)
{
    if (index < 0 || length <= 0 || static_cast<size_t>(index) >= text.size()) return std::wstring();
    return text.substr(static_cast<size_t>(index), static_cast<size_t>(length));
}

// Reads the address child `name` ("bank", "creditor") of a slip element into
// `target`: a company or a person; nothing for an absent child or one that
// holds neither. The address reader's result.
LONG ReadSlipAddress(CGeneralInvoiceResponseXml& reader, XmlElement* slip, const char* name, AddressRecord& target)
{
    XmlElement* child = reader.SelectChild(slip, name);
    if (!child) return 0;
    const std::wstring owner = rechnova::WideFromUtf8(name);
    // The address readers log what the slip never writes under the party's name.
    struct SlipParty {
        CGeneralInvoiceResponseXml& reader;
        SlipParty(CGeneralInvoiceResponseXml& r, const wchar_t* party) : reader(r) { reader.m_pSlipParty = party; }
        ~SlipParty() { reader.m_pSlipParty = nullptr; }
    };
    LONG result = 0;
    {
        const SlipParty party(reader, owner.c_str());
        switch (reader.GetAddressKind(child)) {
            case 2: result = reader.ReadCompany(reader.SelectChild(child, "company"), target); break;
            case 1: result = reader.ReadPerson(reader.SelectChild(child, "person"), target); break;
            default: return 0;
        }
    }
    if (result != 0) return result;
    // A slip's bank is written without street and PO box, its creditor with one of them.
    const bool bank = std::string_view(name) == "bank";
    if (bank && !target.bstrStreet.IsEmpty())
        reader.LogNotWritten(reader.m_pCommon, owner, L"street", target.bstrStreet.str(),
                             L"a slip's bank is written without street and PO box");
    // A slip's parties are written without subaddressing; a 4.40 or 4.30 bank without department.
    if (!target.bstrSubaddressing.IsEmpty())
        reader.LogNotWritten(reader.m_pCommon, owner, L"subaddressing", target.bstrSubaddressing.str(),
                             L"a slip's party is written without subaddressing");
    if (bank && !reader.Is450() && !target.bstrDepartment.IsEmpty())
        reader.LogNotWritten(reader.m_pCommon, owner, L"department", target.bstrDepartment.str(),
                             L"a 4.40 or 4.30 slip's bank is written without department");
    // A slip's parties are written without phone, fax, e-mail and web address.
    for (const PhoneRecord& phone : target.phones)
        reader.LogNotWritten(reader.m_pCommon, owner, L"phone", phone.bstrNumber.str(),
                             reader.kSlipPartyOnline);
    const std::pair<const wchar_t*, const CBstr*> others[] = {
        {L"fax", &target.fax.bstrNumber}, {L"email", &target.bstrEMail}, {L"url", &target.bstrUrl}};
    for (const auto& [label, value] : others)
        if (!value->IsEmpty())
            reader.LogNotWritten(reader.m_pCommon, owner, label, value->str(),
                                 reader.kSlipPartyOnline);
    if (!target.bstrPoBox.IsEmpty() && (bank || !target.bstrStreet.IsEmpty()))
        reader.LogNotWritten(reader.m_pCommon, owner, L"pobox", target.bstrPoBox.str(),
                             bank ? L"a slip's bank is written without street and PO box"
                                  : L"a slip's creditor with a street is written without its PO box");
    return 0;
}

// The balance and its VAT: the fields of the invoice that they set.
using rechnova::xml::field::Reader;
constexpr AttributeField<Invoice> kBalanceFields[] = {
    {"amount", [](Invoice& request, const std::wstring& value) { request.balance.dAmount = Reader::ToDouble(value); }},
    {"amount_prepaid",
     [](Invoice& request, const std::wstring& value) {
         const double amount = Reader::ToDouble(value);
         request.balance.dAmountPrepaid = amount;
         request.tiers.dAmountPrepaid = amount;
         request.tiers.dAmountPrepaidEntered = amount;
     }},
    {"amount_reminder",
     [](Invoice& request, const std::wstring& value) {
         const double amount = Reader::ToDouble(value);
         request.balance.dAmountReminder = amount;
         request.reminder.dAmountReminder = amount;
         request.reminder.dAmountReminderEntered = amount;
     }},
    {"amount_due", [](Invoice& request, const std::wstring& value) { request.balance.dAmountDue = Reader::ToDouble(value); }},
    {"amount_obligations",
     [](Invoice& request, const std::wstring& value) { request.balance.dAmountObligatory = Reader::ToDouble(value); }},
};

constexpr AttributeField<Invoice> kVatFields[] = {
    {"vat", [](Invoice& request, const std::wstring& value) { request.balance.dAmountVat = Reader::ToDouble(value); }},
    // Stored as written, unchecked.
    {"vat_number", [](Invoice& request, const std::wstring& value) { request.tiers.bstrVatNumber = CBstr(value); }},
};

// The file's rate is a percent (0 to 100), as the schema has it.
void SetVatRate(VatRateEntry& entry, const std::wstring& value)
{
    entry.dVatRate = rechnova::core::VatRateFromPercent(Reader::ToDouble(value));
}

// True when a VAT line's own VAT shows that its file wrote the rate as a
// fraction (0.081 for 8.1 %): the VAT fits the rate read as a fraction and not
// as the percent it is in the schema. A rate of 1 or more is a percent either
// way. A figure fits within a cent, or a thousandth of itself for large lines
// (whose VAT a program may sum from rounded parts).
bool WrittenAsFraction(const VatRateEntry& line)
{
    using rechnova::core::VatIncluded;
    const double written = rechnova::core::VatRatePercent(line.dVatRate);
    if (!(written > 0 && written < 1)) return false;
    auto fits = [&](double computed) {
        return std::fabs(line.dVat - computed) <= std::max(0.01, 0.001 * std::fabs(computed));
    };
    return fits(VatIncluded(line.dAmount, written)) && !fits(VatIncluded(line.dAmount, line.dVatRate));
}

// The numbers of the balance, of its vat element and of a VAT line, each
// finite (RefuseNonFiniteNumber).
constexpr std::string_view kBalanceNumbers[] = {"amount", "amount_prepaid", "amount_reminder", "amount_due",
                                                "amount_obligations"};
constexpr std::string_view kVatNumbers[] = {"vat"};
constexpr std::string_view kVatRateNumbers[] = {"vat", "vat_rate", "amount"};

constexpr AttributeField<VatRateEntry> kVatRateFields[] = {
    {"vat", field::Double<&VatRateEntry::dVat>},
    {"vat_rate", SetVatRate},
    {"amount", field::Double<&VatRateEntry::dAmount>},
};

// The slips. "type" is read apart: without it a slip takes the schema's default.
constexpr NamedValue<EsrType> kEsr9TypeNames[] = {{L"15PLUS", static_cast<EsrType>(3)},
                                                  {L"15", static_cast<EsrType>(2)},
                                                  {L"16OR27PLUS", en9to16or27plus},
                                                  {L"16OR27", en9to16or27}};
constexpr NamedValue<EsrType> kEsrQRTypeNames[] = {
    {L"ESRQR", enEsrQR}, {L"ESRQRPLUS", enEsrQRplus}, {L"REDPAYINSLIPQR", enRedPayinSlipQR}};

// The attributes of a slip with a type: its "type" by the names, the schema's
// default when it has none. The number of attributes.
template <class Record, size_t N, size_t M>
size_t ReadSlipAttributes(XmlElement* node, Record& slip, const NamedValue<EsrType> (&names)[N], EsrType byDefault,
                          const AttributeField<Record> (&fields)[M])
{
    bool typed = false;
    const size_t count = ReadAttributeFieldsElse(
        node, slip,
        [&](std::string_view name, const std::wstring& value) {
            if (name != "type") return;
            typed = true;
            if (!rechnova::xml::ChooseByName(names, value, slip.eEsrType)) rechnova::xml::RefuseValue(value);
        },
        fields);
    if (!typed) slip.eEsrType = byDefault;
    return count;
}

template <class Record>
void SetReferenceWithoutBlanks(Record& record, const std::wstring& value)
{
    record.bstrReferenceNumber = CBstr(WithoutBlanks(value));
}

// The participant number of the coding line: after "+ " up to, not
// including, the closing character.
void SetParticipantFromCodingLine(EsrRecord& esr, const std::wstring& line)
{
    const size_t found = line.find(L"+ ");
    const long i = found == std::wstring::npos ? -1 : static_cast<long>(found);
    esr.bstrParticipantNumber = CBstr(Part(line, i + 2, static_cast<long>(line.size()) - i - 3));
}

constexpr AttributeField<EsrRecord> kEsr9Fields[] = {
    // The participant number as the file writes it is the slip's bank account.
    {"participant_number", field::Text<&EsrRecord::bstrBankAccount>},
    {"reference_number", SetReferenceWithoutBlanks<EsrRecord>},
    {"coding_line", SetParticipantFromCodingLine},
};

constexpr NamedValue<bool> kPaymentToNames[] = {{L"BANK_ACCOUNT", true}, {L"POSTAL_ACCOUNT", false}};

// "esr_attributes" of 4.40 files is known and not kept.
constexpr AttributeField<EsrRedRecord> kEsrRedFields[] = {
    {"payment_to", field::Choice<&EsrRedRecord::bPaymentToBank, kPaymentToNames>},
    {"post_account", field::Text<&EsrRedRecord::bstrPostAccount>},
    {"iban", field::Text<&EsrRedRecord::bstrIBAN>},
    {"reference_number", field::Text<&EsrRedRecord::bstrReferenceNumber>},  // blanks kept
    {"coding_line1", field::Text<&EsrRedRecord::bstrCodingLine1>},
    {"coding_line2", field::Text<&EsrRedRecord::bstrCodingLine2>},
};

constexpr AttributeField<EsrQRRecord> kEsrQRFields[] = {
    {"iban", field::Text<&EsrQRRecord::bstrIBAN>},
    {"reference_number", SetReferenceWithoutBlanks<EsrQRRecord>},
    {"customer_note", field::Text<&EsrQRRecord::bstrCustomerNote>},
};

}  // namespace

// ------------------------------------------------------------------ balance and VAT

LONG CGeneralInvoiceResponseXml::ReadBalance(XmlElement* node)
{
    if (!node) return 0;
    const LONG status = RefuseNonFiniteNumber(node, kBalanceNumbers, std::size(kBalanceNumbers),
                                                {ErrorId::NotFiniteInElement, L"balance"});
    if (status != 0) return status;
    // The amounts of a file carry their signs already: no storno sign is applied.
    ReadAttributeFields(node, *m_pInvoice, kBalanceFields);
    if (!m_pInvoice->reminder.bReminderPresent) {
        VisitAttributes(node, [&](std::string_view name, const std::wstring& value) {
            if (name == "amount_reminder" && ToDouble(value) != 0.0)
                LogNotWritten(m_pCommon, L"balance", L"amount_reminder", value,
                              L"only a reminder is written with its reminder amount");
        });
    }
    return ReadVat(SelectChild(node, "vat"));
}

LONG CGeneralInvoiceResponseXml::ReadVat(XmlElement* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    LONG status = RefuseNonFiniteNumber(node, kVatNumbers, std::size(kVatNumbers),
                                        {ErrorId::NotFiniteInElement, L"balance/vat"});
    if (status != 0) return status;
    ReadAttributeFields(node, request, kVatFields);
    if (!request.tiers.bstrVatNumber.IsEmpty() && !rechnova::core::ChargesVat(request))
        LogNotWritten(m_pCommon, L"vat", L"vat_number", request.tiers.bstrVatNumber.str(),
                      L"a VAT number of no valid form is not written, and no VAT is charged");
    // The lines keep the file's order: neither sorted nor merged by rate.
    for (XmlElement* line : SelectChildren(node, "vat_rate")) {
        // A line is named by its rate as written.
        std::wstring rate;
        VisitAttributes(line, [&](std::string_view name, const std::wstring& value) {
            if (name == "vat_rate") rate = value;
        });
        status = RefuseNonFiniteNumber(line, kVatRateNumbers, std::size(kVatRateNumbers),
                                       {ErrorId::NotFiniteInVatLine, rate});
        if (status != 0) return status;
        VatRateEntry entry;
        if (ReadVatRate(line, entry.dVatRate, entry.dVat, entry.dAmount) != 0) continue;
        // Read as the percent it is, such a rate would change the invoice's VAT;
        // read as a fraction, the file would be read against its schema.
        if (WrittenAsFraction(entry)) {
            using rechnova::xml::NumberText;
            const double written = rechnova::core::VatRatePercent(entry.dVatRate);
            const std::wstring figures = L"vat=" + rechnova::core::AmountText(entry.dVat) +
                                         L" amount=" + rechnova::core::AmountText(entry.dAmount);
            return RaiseError(rechnova::ErrorId::VatRateAsFraction, NumberText(written).c_str(), figures.c_str(),
                              NumberText(written * 100).c_str());
        }
        Append(request.vatRateList, entry);
    }
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadVatRate(XmlElement* node, double& dVatRate, double& dVat, double& dAmount)
{
    dVatRate = dVat = dAmount = 0.0;
    if (!node) return 1;
    VatRateEntry entry;
    ReadAttributeFields(node, entry, kVatRateFields);
    dVatRate = entry.dVatRate;
    dVat = entry.dVat;
    dAmount = entry.dAmount;
    return 0;
}

// ------------------------------------------------------------------ payment slips

LONG CGeneralInvoiceResponseXml::ReadEsr9(XmlElement* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    EsrRecord& esr = request.esr;
    if (ReadSlipAttributes(node, esr, kEsr9TypeNames, en9to16or27, kEsr9Fields) > 0) {
        esr.bPresent = true;
        request.esrRed.bPresent = false;
    }
    LONG result = ReadSlipAddress(*this, node, "bank", esr.bankAddress);
    if (result != 0) return result;
    if (Is450()) result = ReadSlipAddress(*this, node, "creditor", esr.creditorAddress);
    return result;
}

LONG CGeneralInvoiceResponseXml::ReadEsrRed(XmlElement* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    EsrRedRecord& red = request.esrRed;
    const size_t count = ReadAttributeFieldsElse(
        node, red,
        [&](std::string_view name, const std::wstring& value) {
            if (name == "esr_attributes" && rechnova::CollapseXmlWhiteSpace(value) != L"0")
                LogNotWritten(m_pCommon, L"esrRed", rechnova::WideFromUtf8(name), value, L"the written slip carries no esr_attributes");
        },
        kEsrRedFields);
    if (count > 0) {
        request.esr.bPresent = false;
        red.bPresent = true;
    }

    // Without an IBAN the bank's coding fields come from coding line 1.
    if (red.bstrIBAN.IsEmpty()) {
        const std::wstring line = red.bstrCodingLine1.str();
        const long length = static_cast<long>(line.size());
        red.bstrBankClearing = CBstr(length >= 8 ? Part(line, length - 8, 5) : std::wstring());
        red.bstrBankAccount = CBstr(length >= 26 ? Part(line, 10, 16) : std::wstring());
    }
    // The post account in its short form, rebuilt from coding line 2
    // ("010001628>" gives "01-162-8").
    if (!red.bstrPostAccount.IsEmpty()) {
        std::wstring rest = red.bstrCodingLine2.str();
        const std::wstring head = rest.substr(0, 2);
        const std::wstring check = rest.size() > 8 ? rest.substr(8, 1) : std::wstring();
        if (rest.size() > 8) rest.erase(8, 2);
        rest.erase(0, std::min<size_t>(2, rest.size()));
        const LONG middle = LeadingLong(rest);
        const std::wstring stated = rechnova::CollapseXmlWhiteSpace(red.bstrPostAccount.str());
        red.bstrPostAccount = CBstr(head + L"-" + std::to_wstring(middle) + L"-" + check);
        // A stated account that names another one than coding line 2 is not what the file
        // is written with: say so. The 4.30 form keeps the middle part's last four digits.
        const size_t first = stated.find(L'-'), last = stated.rfind(L'-');
        const bool same = first != std::wstring::npos && last > first && stated.substr(0, first) == head &&
                          stated.substr(last + 1) == check &&
                          [&] {
                              const LONG statedMiddle = LeadingLong(stated.substr(first + 1, last - first - 1));
                              return statedMiddle == middle || (m_lVersion == 430 && statedMiddle == middle % 10000);
                          }();
        if (!same)
            LogNotWritten(m_pCommon, L"esrRed", L"post_account", stated, L"the account of coding_line2 is written",
                          red.bstrPostAccount.str());
    }

    LONG result = ReadSlipAddress(*this, node, "bank", red.bankAddress);
    if (result != 0) return result;
    if (Is450()) {
        result = ReadSlipAddress(*this, node, "creditor", red.creditorAddress);
        if (result != 0) return result;
    }
    // The payment reasons joined with one blank between them. No blank goes
    // before the first one: the writer does not remove it again, so it would
    // grow by one with every load and write.
    bool first = true;
    for (XmlElement* reason : SelectChildren(node, "payment_reason")) {
        CBstr text;
        if (ReadElementText(reason, text) != 0) continue;
        red.bstrRemarks = first ? text : red.bstrRemarks + L" " + text;
        first = false;
    }
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadEsrQR(XmlElement* node)
{
    if (!node) return 0;
    EsrQRRecord& qr = m_pInvoice->esrQR;
    if (ReadSlipAttributes(node, qr, kEsrQRTypeNames, enEsrQR, kEsrQRFields) > 0) qr.bPresent = true;

    LONG result = ReadSlipAddress(*this, node, "bank", qr.bankAddress);
    if (result != 0) return result;
    result = ReadSlipAddress(*this, node, "creditor", qr.creditorAddress);
    if (result != 0) return result;
    // Finalize cuts a longer creditor's city for the QR-bill, and the file is written with the cut one.
    const CBstr& city = qr.creditorAddress.bstrCity;
    const CBstr cityWritten = Invoice::QrCreditorCity(city);
    if (cityWritten.str() != city.str()) {
        const std::wstring why = L"a QR-bill creditor's city is cut to " + std::to_wstring(Invoice::kQRCityLength) +
                                 L" characters between words";
        LogNotWritten(m_pCommon, L"esrQR", L"creditor city", city.str(), why.c_str(), cityWritten.str());
    }
    // The payment reasons joined with one blank between them, as the red slip's are, so the
    // symbol's message keeps the words apart; the printed part starts each on a line of its own.
    for (XmlElement* reason : SelectChildren(node, "payment_reason")) {
        CBstr text;
        if (ReadElementText(reason, text) != 0) continue;
        if (!qr.bstrRemarks.IsEmpty()) {
            qr.remarkBreaks.push_back(size_t(qr.bstrRemarks.GetLength()));
            qr.bstrRemarks = qr.bstrRemarks + L" ";
        }
        qr.bstrRemarks = qr.bstrRemarks + text;
        // Only the red QR slip writes its payment reasons.
        if (qr.eEsrType != enRedPayinSlipQR)
            LogNotWritten(m_pCommon, L"esrQR", L"payment_reason", text.str(),
                          L"only a red QR slip writes its payment reasons");
    }
    return 0;
}

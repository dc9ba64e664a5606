// Readers of the balance with its VAT lines and of the payment slips (ESR,
// red payment slip, QR-bill).
//
// The balance, VAT and slip readers never fail by themselves: a non-zero
// result comes only from an address reader of a bank or creditor.
#include "model/invoice.h"
#include "xml/generalinvoiceresponsexml.h"

#include <rechnova/comutil.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The text with its ASCII letters in upper case (the enumeration texts are ASCII).
std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

// The text without its blanks (U+0020).
std::wstring WithoutBlanks(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text)
        if (c != L' ') out += c;
    return out;
}

// A VAT rate of a file as a fraction: a negative value gives 0, a value of 1
// or more is a percentage, a value below 1 is a fraction already.
double RateAsFraction(double rate)
{
    if (rate < 0) return 0;
    return rate >= 1.0 ? rate * 0.01 : rate;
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
LONG ReadSlipAddress(CGeneralInvoiceResponseXml& reader, xmlNode* slip, const char* name, AddressRecord& target)
{
    xmlNode* child = reader.SelectChild(slip, name);
    if (!child) return 0;
    switch (reader.GetAddressKind(child)) {
        case 2: return reader.ReadCompany(reader.SelectChild(child, "company"), target);
        case 1: return reader.ReadPerson(reader.SelectChild(child, "person"), target);
        default: return 0;
    }
}

}  // namespace

// ------------------------------------------------------------------ balance and VAT

LONG CGeneralInvoiceResponseXml::ReadBalance(xmlNode* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    // The amounts of a file carry their signs already: no storno sign is applied.
    for (const XmlAttribute& attribute : GetAttributes(node)) {
        const std::string& name = attribute.name;
        if (name == "amount") {
            request.balance.dAmount = ToDouble(attribute.value);
        } else if (name == "amount_prepaid") {
            const double amount = ToDouble(attribute.value);
            request.balance.dAmountPrepaid = amount;
            request.tiers.dAmountPrepaid = amount;
            request.tiers.dAmountPrepaidEntered = amount;
        } else if (name == "amount_reminder") {
            const double amount = ToDouble(attribute.value);
            request.balance.dAmountReminder = amount;
            request.reminder.dAmountReminder = amount;
            request.reminder.dAmountReminderEntered = amount;
        } else if (name == "amount_due") {
            request.balance.dAmountDue = ToDouble(attribute.value);
        } else if (name == "amount_obligations") {
            request.balance.dAmountObligatory = ToDouble(attribute.value);
        }
    }
    return ReadVat(SelectChild(node, "vat"));
}

LONG CGeneralInvoiceResponseXml::ReadVat(xmlNode* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    for (const XmlAttribute& attribute : GetAttributes(node)) {
        if (attribute.name == "vat")
            request.balance.dAmountVat = ToDouble(attribute.value);
        else if (attribute.name == "vat_number")
            request.tiers.bstrVatNumber = CBstr(attribute.value);  // stored as written, unchecked
    }
    // The lines keep the file's order: neither sorted nor merged by rate.
    for (xmlNode* line : SelectChildren(node, "vat_rate")) {
        VatRateEntry entry;
        if (ReadVatRate(line, entry.dVatRate, entry.dVat, entry.dAmount) == 0) Append(request.vatRateList, entry);
    }
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadVatRate(xmlNode* node, double& dVatRate, double& dVat, double& dAmount)
{
    dVatRate = dVat = dAmount = 0.0;
    if (!node) return 1;
    for (const XmlAttribute& attribute : GetAttributes(node)) {
        if (attribute.name == "vat")
            dVat = ToDouble(attribute.value);
        else if (attribute.name == "vat_rate")
            dVatRate = RateAsFraction(ToDouble(attribute.value));
        else if (attribute.name == "amount")
            dAmount = ToDouble(attribute.value);
    }
    return 0;
}

// ------------------------------------------------------------------ payment slips

namespace {

// False when the slip leaves its type to the schema's default.
using XmlAttribute = CGeneralInvoiceResponseXml::XmlAttribute;

bool HasTypeAttribute(const std::vector<XmlAttribute>& attributes)
{
    return std::any_of(attributes.begin(), attributes.end(),
                       [](const XmlAttribute& attribute) { return attribute.name == "type"; });
}

}  // namespace

LONG CGeneralInvoiceResponseXml::ReadEsr9(xmlNode* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    EsrRecord& esr = request.esr;
    const std::vector<XmlAttribute> attributes = GetAttributes(node);
    for (const XmlAttribute& attribute : attributes) {
        const std::string& name = attribute.name;
        if (name == "type") {
            const std::wstring type = Upper(attribute.value);
            if (type == L"15PLUS")
                esr.eEsrType = static_cast<EsrType>(3);
            else if (type == L"15")
                esr.eEsrType = static_cast<EsrType>(2);
            else if (type == L"16OR27PLUS")
                esr.eEsrType = en9to16or27plus;
            else if (type == L"16OR27")
                esr.eEsrType = en9to16or27;
        } else if (name == "participant_number") {
            // The participant number as the file writes it is the slip's bank account.
            esr.bstrBankAccount = CBstr(attribute.value);
        } else if (name == "reference_number") {
            esr.bstrReferenceNumber = CBstr(WithoutBlanks(attribute.value));
        } else if (name == "coding_line") {
            // The participant number of the coding line: after "+ " up to, not
            // including, the closing character.
            const std::wstring& line = attribute.value;
            const size_t found = line.find(L"+ ");
            const long i = found == std::wstring::npos ? -1 : static_cast<long>(found);
            esr.bstrParticipantNumber = CBstr(Part(line, i + 2, static_cast<long>(line.size()) - i - 3));
        }
    }
    if (!HasTypeAttribute(attributes)) esr.eEsrType = en9to16or27;  // the schema's default
    if (!attributes.empty()) {
        esr.bPresent = true;
        request.esrRed.bPresent = false;
    }
    LONG result = ReadSlipAddress(*this, node, "bank", esr.bankAddress);
    if (result != 0) return result;
    if (Is450()) result = ReadSlipAddress(*this, node, "creditor", esr.creditorAddress);
    return result;
}

LONG CGeneralInvoiceResponseXml::ReadEsrRed(xmlNode* node)
{
    if (!node) return 0;
    Invoice& request = *m_pInvoice;
    EsrRedRecord& red = request.esrRed;
    const std::vector<XmlAttribute> attributes = GetAttributes(node);
    for (const XmlAttribute& attribute : attributes) {
        const std::string& name = attribute.name;
        if (name == "payment_to") {
            const std::wstring to = Upper(attribute.value);
            if (to == L"BANK_ACCOUNT")
                red.bPaymentToBank = true;
            else if (to == L"POSTAL_ACCOUNT")
                red.bPaymentToBank = false;
        } else if (name == "post_account") {
            red.bstrPostAccount = CBstr(attribute.value);
        } else if (name == "iban") {
            red.bstrIBAN = CBstr(attribute.value);
        } else if (name == "reference_number") {
            red.bstrReferenceNumber = CBstr(attribute.value);  // blanks kept
        } else if (name == "coding_line1") {
            red.bstrCodingLine1 = CBstr(attribute.value);
        } else if (name == "coding_line2") {
            red.bstrCodingLine2 = CBstr(attribute.value);
        }
        // "esr_attributes" of 4.40 files is known and not kept.
    }
    if (!attributes.empty()) {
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
        red.bstrPostAccount = CBstr(head + L"-" + std::to_wstring(ToLong(rest)) + L"-" + check);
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
    for (xmlNode* reason : SelectChildren(node, "payment_reason")) {
        CBstr text;
        if (ReadElementText(reason, text) != 0) continue;
        red.bstrRemarks = first ? text : red.bstrRemarks + L" " + text;
        first = false;
    }
    return 0;
}

LONG CGeneralInvoiceResponseXml::ReadEsrQR(xmlNode* node)
{
    if (!node) return 0;
    EsrQRRecord& qr = m_pInvoice->esrQR;
    const std::vector<XmlAttribute> attributes = GetAttributes(node);
    for (const XmlAttribute& attribute : attributes) {
        const std::string& name = attribute.name;
        if (name == "type") {
            const std::wstring type = Upper(attribute.value);
            if (type == L"ESRQR")
                qr.eEsrType = enEsrQR;
            else if (type == L"ESRQRPLUS")
                qr.eEsrType = enEsrQRplus;
            else if (type == L"REDPAYINSLIPQR")
                qr.eEsrType = enRedPayinSlipQR;
        } else if (name == "iban") {
            qr.bstrIBAN = CBstr(attribute.value);
        } else if (name == "reference_number") {
            qr.bstrReferenceNumber = CBstr(WithoutBlanks(attribute.value));
        } else if (name == "customer_note") {
            qr.bstrCustomerNote = CBstr(attribute.value);
        }
    }
    if (!HasTypeAttribute(attributes)) qr.eEsrType = enEsrQR;  // the schema's default
    if (!attributes.empty()) qr.bPresent = true;

    LONG result = ReadSlipAddress(*this, node, "bank", qr.bankAddress);
    if (result != 0) return result;
    result = ReadSlipAddress(*this, node, "creditor", qr.creditorAddress);
    if (result != 0) return result;
    // The payment reasons joined without a separator.
    for (xmlNode* reason : SelectChildren(node, "payment_reason")) {
        CBstr text;
        if (ReadElementText(reason, text) == 0) qr.bstrRemarks = qr.bstrRemarks + text;
    }
    return 0;
}

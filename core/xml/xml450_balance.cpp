// The balance of the 4.50 request (balance, VAT and VAT rates, the last child
// of the tiers element) and its payment slip (ESR, red payment slip, QR bill),
// each slip with its bank and creditor address and, for the red slips, the
// payment reasons cut from the remarks.

#include "xml/generalinvoicerequestxml450.h"

#include "model/amounts.h"
#include "model/invoice.h"

#include <rechnova/invoicebase.h>
#include <rechnova/qrbilltext.h>

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

using rechnova::xml::AmountText;
using rechnova::xml::CleanText;
using rechnova::xml::NumberText;
using rechnova::xml::View;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

// Longest customer note of a QR bill.
constexpr LONG kCustomerNoteLength = 70;
// Payment reason lines of a red QR bill.
constexpr int kQRSlipReasons = 4;

void SetText(XmlElement* element, const char* name, std::wstring_view text) {
    XmlDocument::SetAttribute(element, name, text);
}

}  // namespace

// Each line starts right after the previous one, so nothing is lost or repeated.
void CGeneralInvoiceRequestXml450::AppendPaymentReasons(XmlDocument& doc, XmlElement* slip, std::wstring_view remarks,
                                                        int limit) {
    size_t position = 0;
    for (int taken = 0; position < remarks.size() && taken < limit; ++taken) {
        const std::wstring line = CleanText(remarks.substr(position, kLineLength), kLineLength);
        position += line.size();
        if (!line.empty()) AppendTextElement(doc, slip, "invoice:payment_reason", line);
    }
}

// ==================================================================== balance and VAT

LONG CGeneralInvoiceRequestXml450::WriteBalance(XmlDocument& doc, XmlElement* tiers, bool bPrepaidAllowed) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const BalanceRecord& b = m_pInvoice->balance;
        XmlElement* balance = doc.CreateElement("invoice:balance");
        SetText(balance, "currency", L"CHF");
        SetText(balance, "amount", m_numbers.AmountText("amount", b.dAmount));
        // Every amount the due counts is written; only one of zero cents is left out. A tiers
        // payant invoice has no prepaid amount (Finalize refuses one in 4.50). An amount that is
        // not a number is passed to the form (which notes it) rather than left out as if it were none.
        if (bPrepaidAllowed && !rechnova::core::IsZeroToTheCent(b.dAmountPrepaid))
            SetText(balance, "amount_prepaid", m_numbers.AmountText("amount_prepaid", b.dAmountPrepaid));
        if (!rechnova::core::IsZeroToTheCent(b.dAmountReminder))
            SetText(balance, "amount_reminder", m_numbers.AmountText("amount_reminder", b.dAmountReminder));
        SetText(balance, "amount_obligations", m_numbers.AmountText("amount_obligations", b.dAmountObligatory));
        SetText(balance, "amount_due", m_numbers.AmountText("amount_due", b.dAmountDue));
        XmlDocument::AppendChild(tiers, balance);
        return WriteVat(doc, balance);
    });
}

LONG CGeneralInvoiceRequestXml450::WriteVat(XmlDocument& doc, XmlElement* balance) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const Invoice& r = *m_pInvoice;
        XmlElement* vat = doc.CreateElement("invoice:vat");
        const LONG lXmlForm = -1;
        if (!rechnova::core::ChargesVat(r)) {
            // Without a VAT number no VAT is charged, whatever the rates say.
            XmlDocument::SetAttribute(vat, "vat", static_cast<int32_t>(0));
        } else {
            SetText(vat, "vat", m_numbers.AmountText("vat", r.balance.dAmountVat));
            SetText(vat, "vat_number", CInvoiceBase::FormatVATNumber(&lXmlForm, r.tiers.bstrVatNumber.str()));
        }
        XmlDocument::AppendChild(balance, vat);

        for (const VatRateEntry& entry : r.vatRateList) {
            const LONG status = WriteVatRate(doc, vat, entry);
            if (status != 0) return status;
        }
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteVatRate(XmlDocument& doc, XmlElement* vat, const VatRateEntry& entry) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // The kept fraction in percent (never below 0).
        const double percent = rechnova::core::VatRatePercent(entry.dVatRate);
        XmlElement* rate = doc.CreateElement("invoice:vat_rate");
        SetText(rate, "vat", m_numbers.AmountText("vat", entry.dVat));
        SetText(rate, "vat_rate", m_numbers.NumberText("vat_rate", percent));
        SetText(rate, "amount", m_numbers.AmountText("amount", entry.dAmount));
        XmlDocument::AppendChild(vat, rate);
        return 0;
    });
}

// ==================================================================== payment slips

XmlElement* CGeneralInvoiceRequestXml450::AppendEsrSlip(XmlDocument& doc, XmlElement* body) {
    const EsrRecord& esr = m_pInvoice->esr;
    const char* elementName = nullptr;
    const wchar_t* type = nullptr;
    switch (static_cast<LONG>(esr.eEsrType)) {
        case 0: elementName = "invoice:esr9"; type = L"16or27"; break;
        case 1: elementName = "invoice:esr9"; type = L"16or27plus"; break;
        // Types 2 and 3 come only from read files.
        case 2: elementName = "invoice:esr5"; type = L"15"; break;
        case 3: elementName = "invoice:esr5"; type = L"15plus"; break;
        default: return nullptr;
    }

    XmlElement* slip = doc.CreateElement(elementName);
    SetText(slip, "type", type);
    SetText(slip, "participant_number", View(esr.bstrBankAccount));
    SetText(slip, "reference_number", CInvoiceBase::FormatReference(esr.bstrReferenceNumber.str()));
    SetText(slip, "coding_line", View(esr.bstrCodingLine));
    XmlDocument::AppendChild(body, slip);
    return slip;
}

XmlElement* CGeneralInvoiceRequestXml450::AppendEsrRedSlip(XmlDocument& doc, XmlElement* body,
                                                        std::wstring_view postAccount) {
    const EsrRedRecord& red = m_pInvoice->esrRed;
    XmlElement* slip = doc.CreateElement("invoice:esrRed");
    SetText(slip, "payment_to", red.bPaymentToBank ? L"bank_account" : L"postal_account");
    if (!red.bstrPostAccount.IsEmpty()) SetText(slip, "post_account", postAccount);
    // An IBAN given with the bank account after a "#" is not written.
    if (!red.bstrIBAN.IsEmpty() && red.bstrBankAccount.IsEmpty()) SetText(slip, "iban", View(red.bstrIBAN));
    if (!red.bstrReferenceNumber.IsEmpty()) SetText(slip, "reference_number", View(red.bstrReferenceNumber));
    if (!red.bstrCodingLine1.IsEmpty()) SetText(slip, "coding_line1", View(red.bstrCodingLine1));
    if (!red.bstrCodingLine2.IsEmpty()) SetText(slip, "coding_line2", View(red.bstrCodingLine2));
    XmlDocument::AppendChild(body, slip);
    return slip;
}

LONG CGeneralInvoiceRequestXml450::WriteEsr(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        EsrRecord& esr = m_pInvoice->esr;
        XmlElement* slip = AppendEsrSlip(doc, body);
        if (!slip) return static_cast<LONG>(E_FAIL);  // no slip at all: reported by the frame

        const LONG status = WriteSlipBank(*this, doc, slip, esr.bankAddress, L"SetEsr");
        if (status != 0) return status;
        LabelAddress(*m_pCommon, esr.creditorAddress, kLabelCreditor, L"SetEsr");
        return WriteSlipAddress(doc, slip, "invoice:creditor", esr.creditorAddress, nullptr);
    });
}

LONG CGeneralInvoiceRequestXml450::WriteEsrRed(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        EsrRedRecord& red = m_pInvoice->esrRed;
        XmlElement* slip = AppendEsrRedSlip(doc, body, View(red.bstrPostAccount));

        LONG status = WriteSlipBank(*this, doc, slip, red.bankAddress, L"SetEsrRed");
        if (status != 0) return status;
        LabelAddress(*m_pCommon, red.creditorAddress, kLabelCreditor, L"SetEsrRed");
        status = WriteSlipAddress(doc, slip, "invoice:creditor", red.creditorAddress, nullptr);
        if (status != 0) return status;

        AppendPaymentReasons(doc, slip, View(red.bstrRemarks), kRedSlipReasons);
        return 0;
    });
}

LONG CGeneralInvoiceRequestXml450::WriteEsrQR(XmlDocument& doc, XmlElement* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        EsrQRRecord& qr = m_pInvoice->esrQR;
        const bool redSlip = qr.eEsrType == enRedPayinSlipQR;
        XmlElement* slip = doc.CreateElement("invoice:esrQR");
        SetText(slip, "iban", View(qr.bstrIBAN));
        SetText(slip, "type", redSlip ? L"redPayinSlipQR" : qr.eEsrType == enEsrQR ? L"esrQR" : L"esrQRplus");
        // A red QR bill carries a creditor reference only; a QR reference is
        // written whatever it holds.
        if (!redSlip || View(qr.bstrReferenceNumber).starts_with(L"RF"))
            SetText(slip, "reference_number", View(qr.bstrReferenceNumber));
        if (!qr.bstrCustomerNote.IsEmpty())
            SetText(slip, "customer_note", CleanText(View(qr.bstrCustomerNote), kCustomerNoteLength));
        XmlDocument::AppendChild(body, slip);

        // A QR bill always has a bank: the request supplies one when none was given.
        LabelAddress(*m_pCommon, qr.bankAddress, kLabelBank, L"SetEsrQR");
        LONG status = WriteSlipAddress(doc, slip, "invoice:bank", qr.bankAddress, nullptr);
        if (status != 0) return status;
        LabelAddress(*m_pCommon, qr.creditorAddress, kLabelCreditor, L"SetEsrQR");
        status = WriteSlipAddress(doc, slip, "invoice:creditor", qr.creditorAddress, nullptr);
        if (status != 0) return status;

        if (redSlip) AppendPaymentReasons(doc, slip, View(qr.bstrRemarks), kQRSlipReasons);
        return 0;
    });
}

// ==================================================================== slip addresses

LONG CGeneralInvoiceRequestXml450::WriteSlipAddress(XmlDocument& doc, XmlElement* slip, const char* elementName,
                                                    AddressRecord& address, XmlElement* prepared) {
    return Guarded(RECHNOVA_FRAME_SITE,
                   [&]() { return WriteSlipAddressElement(doc, slip, elementName, address, prepared, false); });
}

LONG CGeneralInvoiceRequestXml450::WriteSlipAddressElement(XmlDocument& doc, XmlElement* slip, const char* elementName,
                                                           AddressRecord& address, XmlElement* prepared,
                                                           bool bOlderForm) {
    if (address.eAddressType == enAddressUndefined) return RaiseMissingAddress(address);

    XmlElement* element = prepared ? prepared : doc.CreateElement(elementName);
    XmlDocument::AppendChild(slip, element);
    if (address.eAddressType != enAddressCompany && address.eAddressType != enAddressPerson)
        return bOlderForm ? static_cast<LONG>(E_FAIL) : RaiseMissingAddress(address);
    XmlElement* named = AppendNameElement(doc, element, address, !bOlderForm);

    const bool bCreditor = !bOlderForm && std::strstr(elementName ? elementName : "", ":bank") == nullptr;
    return WriteSlipPostal(doc, named, bCreditor, address);
}

LONG CGeneralInvoiceRequestXml450::WriteSlipPostal(XmlDocument& doc, XmlElement* personOrCompany, bool bCreditor,
                                                   const AddressRecord& address) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        if (address.bstrStreet.IsEmpty() && address.bstrPoBox.IsEmpty() && address.bstrZip.IsEmpty() &&
            address.bstrCity.IsEmpty())
            return 0;

        XmlElement* postal = doc.CreateElement("invoice:postal");
        XmlDocument::AppendChild(personOrCompany, postal);
        // Only the creditor has a street or, without one, a PO box.
        if (bCreditor) {
            if (!address.bstrStreet.IsEmpty())
                AppendTextElement(doc, postal, "invoice:street", CleanText(View(address.bstrStreet), kLineLength));
            else if (!address.bstrPoBox.IsEmpty())
                AppendTextElement(doc, postal, "invoice:pobox", CleanText(View(address.bstrPoBox), kLineLength));
        }
        XmlElement* zip = doc.CreateElement("invoice:zip");
        const std::wstring country = rechnova::ForeignCountryCode(View(address.bstrCountryCode));
        SetText(zip, "countrycode", country.empty() ? std::wstring(L"CH") : CleanText(country, 3));
        XmlDocument::SetText(zip, address.bstrZip.IsEmpty() ? std::wstring_view(L".") : View(address.bstrZip));
        XmlDocument::AppendChild(postal, zip);
        if (!address.bstrCity.IsEmpty())
            AppendTextElement(doc, postal, "invoice:city", CleanText(View(address.bstrCity), kLineLength));
        return 0;
    });
}

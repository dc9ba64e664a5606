// The balance of the 4.40 and 4.30 request (a child of the body, before the
// payment slip) and its payment slip: ESR or red payment slip, each with its
// bank only (these versions carry no creditor and no QR-bill).

#include "xml/generalinvoicerequestxml440.h"

#include "objects/generalinvoicerequest.h"

#include <rechnova/invoicebase.h>

#include <string>
#include <string_view>

using rechnova::xml::CleanText;
using rechnova::xml::XmlDocument;

namespace {

// Error-table id of the bank label ("Bank").
constexpr LONG kLabelBank = 4078;
// Longest text of a name and a payment reason line.
constexpr LONG kLineLength = 35;
// Payment reason lines of a red slip.
constexpr int kRedSlipReasons = 3;

std::wstring_view View(const CBstr& text) {
    const wchar_t* buffer = text;
    return buffer ? std::wstring_view(buffer, text.length()) : std::wstring_view();
}

const wchar_t* W(const CBstr& text) { return text.IsNull() ? L"" : static_cast<const wchar_t*>(text); }

void SetText(xmlNode* element, const char* name, std::wstring_view text) {
    XmlDocument::SetAttribute(element, name, text);
}

void AppendTextElement(XmlDocument& doc, xmlNode* parent, const char* name, std::wstring_view text) {
    xmlNode* child = doc.CreateElement(name);
    XmlDocument::SetText(child, text);
    XmlDocument::AppendChild(parent, child);
}

// The label (in the common object's language) and the method name that error
// 505 quotes when the bank turns out to have no address.
void LabelAddress(CInvoiceBase& common, AddressRecord& address, LONG lLabelId, const wchar_t* method) {
    address.bstrBlockName = common.GetErrorText(lLabelId);
    address.bstrMethodName = CBstr(method);
}

// The post account of a red slip in the 4.30 form, which has room for four
// digits in its middle part: of 11 characters the fourth is removed, and then
// of 10 characters the fourth again. Any other length stays as it is.
std::wstring PostAccount430(std::wstring_view postAccount) {
    std::wstring account(postAccount);
    if (account.size() == 11) account.erase(3, 1);
    if (account.size() == 10) account.erase(3, 1);
    return account;
}

}  // namespace

// ==================================================================== balance

LONG CGeneralInvoiceRequestXml440::WriteBalance(XmlDocument& doc, xmlNode* body) {
    // The 4.50 balance with the prepaid amount allowed: it is written under
    // tiers garant and tiers payant alike.
    return CGeneralInvoiceRequestXml450::WriteBalance(doc, body, true);
}

// ==================================================================== payment slips

LONG CGeneralInvoiceRequestXml440::WriteEsr(XmlDocument& doc, xmlNode* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        EsrRecord& esr = m_pRequest->esr;
        const char* elementName = nullptr;
        const wchar_t* type = nullptr;
        switch (static_cast<LONG>(esr.eEsrType)) {
            case 0: elementName = "invoice:esr9"; type = L"16or27"; break;
            case 1: elementName = "invoice:esr9"; type = L"16or27plus"; break;
            // Types 2 and 3 come only from read files.
            case 2: elementName = "invoice:esr5"; type = L"15"; break;
            case 3: elementName = "invoice:esr5"; type = L"15plus"; break;
            // No ESR slip (none at all, or a QR-bill): reported by the frame.
            default: return static_cast<LONG>(E_FAIL);
        }

        xmlNode* slip = doc.CreateElement(elementName);
        SetText(slip, "type", type);
        SetText(slip, "participant_number", View(esr.bstrBankAccount));
        SetText(slip, "reference_number", CInvoiceBase::FormatReference(esr.bstrReferenceNumber.str()));
        SetText(slip, "coding_line", View(esr.bstrCodingLine));
        XmlDocument::AppendChild(body, slip);

        if (esr.bankAddress.eAddressType == enAddressUndefined) return 0;
        LabelAddress(*m_pCommon, esr.bankAddress, kLabelBank, L"SetEsr");
        return WriteSlipAddress(doc, slip, "invoice:bank", esr.bankAddress, nullptr);
    });
}

LONG CGeneralInvoiceRequestXml440::WriteEsrRed(XmlDocument& doc, xmlNode* body) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        EsrRedRecord& red = m_pRequest->esrRed;
        xmlNode* slip = doc.CreateElement("invoice:esrRed");
        SetText(slip, "payment_to", red.bPaymentToBank ? L"bank_account" : L"postal_account");
        if (!red.bstrPostAccount.IsEmpty()) {
            SetText(slip, "post_account",
                    Is430() ? PostAccount430(View(red.bstrPostAccount)) : std::wstring(View(red.bstrPostAccount)));
        }
        // An IBAN given with the bank account after a "#" is not written.
        if (!red.bstrIBAN.IsEmpty() && red.bstrBankAccount.IsEmpty()) SetText(slip, "iban", View(red.bstrIBAN));
        if (!red.bstrReferenceNumber.IsEmpty()) SetText(slip, "reference_number", View(red.bstrReferenceNumber));
        if (!red.bstrCodingLine1.IsEmpty()) SetText(slip, "coding_line1", View(red.bstrCodingLine1));
        if (!red.bstrCodingLine2.IsEmpty()) SetText(slip, "coding_line2", View(red.bstrCodingLine2));
        XmlDocument::AppendChild(body, slip);

        if (red.bankAddress.eAddressType != enAddressUndefined) {
            LabelAddress(*m_pCommon, red.bankAddress, kLabelBank, L"SetEsrRed");
            const LONG status = WriteSlipAddress(doc, slip, "invoice:bank", red.bankAddress, nullptr);
            if (status != 0) return status;
        }

        // The payment reasons: the remarks cut into consecutive lines of at
        // most 35 characters (line breaks counted), at most three lines; each
        // starts right after the previous one.
        const std::wstring_view remarks = View(red.bstrRemarks);
        size_t position = 0;
        for (int taken = 0; position < remarks.size() && taken < kRedSlipReasons; ++taken) {
            const std::wstring line = CleanText(remarks.substr(position, kLineLength), kLineLength);
            position += line.size();
            if (!line.empty()) AppendTextElement(doc, slip, "invoice:payment_reason", line);
        }
        return 0;
    });
}

// ==================================================================== slip address

LONG CGeneralInvoiceRequestXml440::WriteSlipAddress(XmlDocument& doc, xmlNode* slip, const char* elementName,
                                                    AddressRecord& address, xmlNode* prepared) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        if (address.eAddressType == enAddressUndefined)
            return RaiseMissingBlock(W(address.bstrBlockName), W(address.bstrMethodName));

        xmlNode* element = prepared ? prepared : doc.CreateElement(elementName);
        XmlDocument::AppendChild(slip, element);

        xmlNode* named = nullptr;
        if (address.eAddressType == enAddressCompany) {
            // The older slip address has no department.
            named = doc.CreateElement("invoice:company");
            XmlDocument::AppendChild(element, named);
            AppendTextElement(doc, named, "invoice:companyname", CleanText(View(address.bstrFamilyname), kLineLength));
        } else if (address.eAddressType == enAddressPerson) {
            named = doc.CreateElement("invoice:person");
            if (!address.bstrSalutation.IsEmpty())
                SetText(named, "salutation", CleanText(View(address.bstrSalutation), kLineLength));
            if (!address.bstrTitle.IsEmpty()) SetText(named, "title", CleanText(View(address.bstrTitle), kLineLength));
            XmlDocument::AppendChild(element, named);
            AppendTextElement(doc, named, "invoice:familyname", CleanText(View(address.bstrFamilyname), kLineLength));
            if (!address.bstrGivenname.IsEmpty())
                AppendTextElement(doc, named, "invoice:givenname", CleanText(View(address.bstrGivenname), kLineLength));
        } else {
            // An address type outside the known ones: the frame reports it.
            return static_cast<LONG>(E_FAIL);
        }

        // Only banks come here: no street and no PO box.
        return WriteSlipPostal(doc, named, false, address);
    });
}

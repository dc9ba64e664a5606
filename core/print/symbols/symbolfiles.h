// The symbol images of a print job, made from an invoice: the QR-bill symbol
// (payment part at level M, detail form at level L) and the DataMatrix symbol
// of detail forms, each written as a BMP file; and the thin adapters that fill
// the plain payload data from the invoice.
#pragma once

#include "print/symbols/datamatrix.h"
#include "print/symbols/qrbill.h"
#include "print/symbols/qrsymbol.h"

#include "model/invoice.h"

#include <cstdint>
#include <functional>
#include <string>

namespace rechnova::print {

// Where trace lines of the symbol makers go (the session log).
using TraceSink = std::function<void(const std::string&)>;

// The address record as the payload reads it.
inline QrAddress QrAddressFromRecord(const AddressRecord& record) {
    auto text = [](const CBstr& t) { return t.IsNull() ? std::wstring() : std::wstring(t, t.length()); };
    QrAddress a;
    a.isCompany = record.eAddressType == enAddressCompany;
    a.companyName = text(record.bstrCompanyName);
    a.department = text(record.bstrDepartment);
    a.firstName = text(record.bstrPersonGivenname);
    a.lastName = text(record.bstrPersonFamilyname);
    a.street = text(record.bstrStreet);
    a.poBox = text(record.bstrPoBox);
    a.zip = text(record.bstrZip);
    a.city = text(record.bstrCity);
    a.countryCode = text(record.bstrCountryCode);
    a.wholeName = text(record.bstrWholeName);
    return a;
}

// The payload data of the invoice's QR-bill block, its debitor and the
// amount due. Built from the block's empty fields when it is absent. Inline,
// as it only copies the records: the payment judgement of GetXML reads it
// without loading the print module.
inline QrBillData QrBillDataFromInvoice(const Invoice& invoice) {
    auto text = [](const CBstr& t) { return t.IsNull() ? std::wstring() : std::wstring(t, t.length()); };
    const EsrQRRecord& qr = invoice.esrQR;
    QrBillData d;
    d.esrType = static_cast<int32_t>(qr.eEsrType);
    d.iban = text(qr.bstrIBAN);
    d.referenceNumber = text(qr.bstrReferenceNumber);
    d.customerNote = text(qr.bstrCustomerNote);
    d.remarks = text(qr.bstrRemarks);
    d.creditor = QrAddressFromRecord(qr.creditorAddress);
    d.debtor = QrAddressFromRecord(invoice.debitor.address);
    d.amountDue = invoice.balance.dAmountDue;
    return d;
}

// getEsrQRBMP: builds the QR-bill payload from the invoice, writes the
// completed zip, city and country defaults back into the QR-bill block's
// creditor and the debitor, and writes the symbol to `path` (a BMP file whose
// height has `extraHeight` white pixel rows added). An existing file of that
// name is deleted first. Traces "getEsrQRBMP: OK generation QRCode ..." or
// "getEsrQRBMP: error generation QRCode ..."; on failure the file is deleted,
// `error` (when not null) says why and the result is false; where the file
// could not be written, `writeError` (when not null) receives the system's
// error number and `error` names the file and the system's reason (0 for every
// other failure). `made` (when not null) receives the symbol written, and
// `payload` the text it carries.
[[nodiscard]] bool GetEsrQRBMP(Invoice& invoice, bool levelM, const std::string& path, int32_t extraHeight,
                               const TraceSink& trace, std::string* error = nullptr, QrSymbol* made = nullptr,
                               std::string* payload = nullptr, int* writeError = nullptr);

// True when a detail form shows the DataMatrix symbol: the law is none of KVG,
// UVG, MVG, IVG and ORG (VVG, or none set), the patient pays (tiers garant)
// and at least one service of tariff 590 was counted.
// (Inline: the print road of the core asks it before the print module is loaded.)
inline bool DataMatrixWanted(const Invoice& invoice) {
    switch (invoice.law.eLawType) {
        case enKVG:
        case enUVG:
        case enMVG:
        case enIVG:
        case enORG: return false;
        default: break;
    }
    return invoice.tiers.eTiersMode == enTiersGarant && invoice.FindTariffCounter(590) >= 0;
}
// The message data of the invoice: the red slip's first coding line when the
// red slip is present, else the ESR coding line; GLNs, dates, SSN, amount due
// and the service amounts in list order.
DataMatrixData DataMatrixDataFromInvoice(const Invoice& invoice);

// CreateDataMatrixBitmap: when DataMatrixWanted, makes the symbol of the
// target version (440 or 450) and writes it to `path`; traces
// "DataMatrix%d generation - status [%s/%d/%d/%d] - [%d]/[%s]" unless the
// conditions fail (then nothing is traced). False without a file otherwise.
// `made` (when not null) receives the symbol written; `writeError` (when not
// null) the system's error number where the file could not be written, else 0.
[[nodiscard]] bool CreateDataMatrixBitmap(const Invoice& invoice, int targetVersion, const std::string& path,
                                          const TraceSink& trace, SymbolMatrix* made = nullptr,
                                          int* writeError = nullptr);

}  // namespace rechnova::print

// Symbol files of a print job: adapters from the invoice and the two makers.
#include "print/symbols/symbolfiles.h"

#include "print/payable.h"
#include "print/symbols/bitmap.h"
#include "print/symbols/qrsymbol.h"

#include <rechnova/sysutil.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace rechnova::print {

namespace {

// Produces the two symbol files of an invoice and reports each result through the trace, the
// return value and the optional outputs. GetEsrQRBMP goes from invoice to payload data, payload
// text, symbol and file, and on the way changes the invoice's creditor and debitor addresses.
// CreateDataMatrixBitmap follows the same path from a const invoice, with
// DataMatrixDataFromInvoice collecting the fields. Both read errno directly after a failed write,
// before another call can change it.
std::wstring Text(const CBstr& text) { return text.IsNull() ? std::wstring() : std::wstring(text, text.length()); }

void StoreDefaults(const QrAddress& address, AddressRecord& record) {
    record.bstrZip = CBstr(address.zip);
    record.bstrCity = CBstr(address.city);
    record.bstrCountryCode = CBstr(address.countryCode);
}

// Only a regular file counts, so a directory of that name gives false. `size` is left untouched on
// false; the caller must initialise it.
bool FileExists(const std::string& path, off_t* size = nullptr) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size;
    return true;
}

// Formats twice: the first pass only measures, the second writes into a string of that length,
// with the + 1 covering the terminator. Arguments go through C varargs, so strings must be passed
// as c_str().
std::string Format(const char* format, auto... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

}  // namespace

bool GetEsrQRBMP(Invoice& invoice, bool levelM, const std::string& path, int32_t extraHeight,
                 const TraceSink& trace, std::string* error, QrSymbol* made, std::string* payloadOut,
                 int* writeError) {
    if (writeError) *writeError = 0;
    // With the old file gone, the existence check further down cannot mistake it for the new one.
    std::remove(path.c_str());
    QrBillData data = QrBillDataFromInvoice(invoice);
    const std::string payload = BuildQrBillPayload(data);
    // BuildQrBillPayload completes `data` in place, for example a missing country as CH, so this
    // must come after it. The invoice keeps these values even when the symbol fails later.
    StoreDefaults(data.creditor, invoice.esrQR.creditorAddress);
    StoreDefaults(data.debtor, invoice.debitor.address);

    std::string why;
    QrSymbol symbol;
    bool saved = false;
    if (MakeQrSymbol(payload, levelM, symbol, &why)) {
        // WriteSymbolBmp refuses negative rows, so a negative height is taken as none.
        saved = WriteQrBitmap(symbol, path, extraHeight > 0 ? extraHeight : 0);
        const int written = saved ? 0 : errno;
        if (!saved) why = "the QR symbol file could not be written";
        // Zero here means that the symbol or its sizes were refused without a system error; the
        // text then stays general and `writeError` stays 0.
        if (written) {
            why += " (" + path + "): " + sys::SystemErrorText(written);
            if (writeError) *writeError = written;
        }
    }
    const bool exists = FileExists(path);
    if (saved && exists) {
        if (trace) trace(Format("getEsrQRBMP: OK generation QRCode file=[%s],bStatus[TRUE],exist[TRUE]", path.c_str()));
        if (made) *made = std::move(symbol);
        if (payloadOut) *payloadOut = payload;
        return true;
    }
    if (trace)
        trace(Format("getEsrQRBMP: error generation QRCode file=[%s],bStatus[%s],exist[%s]", path.c_str(),
                     saved ? "TRUE" : "FALSE", exists ? "TRUE" : "FALSE"));
    std::remove(path.c_str());
    if (error) *error = why;
    return false;
}

DataMatrixData DataMatrixDataFromInvoice(const Invoice& invoice) {
    DataMatrixData d;
    // A coding line only where something is payable, as on the slip.
    if (IsPayable(invoice))
        d.codingLine = invoice.esrRed.bPresent ? Text(invoice.esrRed.bstrCodingLine1) : Text(invoice.esr.bstrCodingLine);
    d.billerGln = Text(invoice.biller.bstrEAN);
    d.providerGln = Text(invoice.provider.bstrEAN);
    d.treatmentBegin = invoice.treatment.dDateBegin;
    d.patientSsn = Text(invoice.patient.bstrSSN);
    d.patientBirthdate = invoice.patient.dBirthdate;
    d.amountDue = invoice.balance.dAmountDue;
    // The order matters: the version 450 message carries one check digit per amount in this
    // sequence, and when space runs out it is the later amounts that get none.
    for (const ServiceExRecord& s : invoice.serviceExList) d.serviceAmounts.push_back(s.dAmount);
    for (const auto& list : invoice.serviceLists)
        for (const ServiceRecord& s : list) d.serviceAmounts.push_back(s.dAmount);
    return d;
}

bool CreateDataMatrixBitmap(const Invoice& invoice, int targetVersion, const std::string& path,
                            const TraceSink& trace, SymbolMatrix* made, int* writeError) {
    if (writeError) *writeError = 0;
    if (!DataMatrixWanted(invoice)) return false;
    bool ok = false;
    if (targetVersion == 440 || targetVersion == 450) {
        std::remove(path.c_str());
        SymbolMatrix symbol;
        ok = MakeDataMatrixSymbol(BuildDataMatrixMessage(targetVersion, DataMatrixDataFromInvoice(invoice)), symbol);
        if (ok && !WriteDataMatrixBitmap(symbol, targetVersion, path)) {
            ok = false;
            // Taken before the remove below, which could overwrite errno.
            if (writeError) *writeError = errno;
        }
        if (!ok) std::remove(path.c_str());
        if (ok && made) *made = std::move(symbol);
    }
    off_t size = 0;
    const bool exists = FileExists(path, &size);
    if (trace)
        trace(Format("DataMatrix%d generation - status [%s/%d/%d/%d] - [%d]/[%s]", targetVersion, ok ? "OK" : "ERR",
                     ok ? 1 : 0, exists ? 1 : 0, exists ? 1 : 0, static_cast<int>(size), path.c_str()));
    return ok;
}

}  // namespace rechnova::print

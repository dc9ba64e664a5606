// The manager's symbol and slip-bitmap operations of a print job: the QR-bill
// and DataMatrix symbols of its request with their trace lines in the session
// log, and the slip bitmaps beside the core.
#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include "print/slips/slipart.h"
#include "print/symbols/symbolfiles.h"

#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

bool CRechnova::getEsrQRBMP(bool bLevelM, const std::string& path, int32_t lExtraHeight, std::string* error,
                            rechnova::print::QrSymbol* made, std::string* payload, int* writeError) {
    CInvoiceBase* base = GetInvoiceBase();
    return rechnova::print::GetEsrQRBMP(
        *GetRequest(), bLevelM, path, lExtraHeight,
        [base](const std::string& line) {
            if (base) base->Trace(rechnova::sys::FromUtf8(line));
        },
        error, made, payload, writeError);
}

bool CRechnova::CreateDataMatrixBitmap(LONG lTargetVersion, const std::string& path,
                                       rechnova::print::SymbolMatrix* made, int* writeError) {
    CInvoiceBase* base = GetInvoiceBase();
    return rechnova::print::CreateDataMatrixBitmap(
        *GetRequest(), lTargetVersion, path,
        [base](const std::string& line) {
            if (base) base->Trace(rechnova::sys::FromUtf8(line));
        },
        made, writeError);
}

std::string CRechnova::GetGeometryBitmap() const {
    return rechnova::print::GetGeometryBitmap(CInvoiceBase::GetModuleDirectory(), *GetRequest());
}

std::string CRechnova::GetSlipBitmap(LONG lKind) {
    return rechnova::print::GetSlipBitmap(CInvoiceBase::GetModuleDirectory(), lKind);
}

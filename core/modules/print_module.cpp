// libRechnova450Print.so: the print road's drawing, symbols and printer list.
#include "modules/modules.h"

#include "print/slips/engineinfo.h"

namespace {

using namespace rechnova::print;
namespace cups = rechnova::reportview::cups;

// Filled by position, so the order must follow PrintModule's fields. engineInfoLine and
// defaultPrinter share one signature: swapping them would still compile.
const rechnova::core::modules::PrintModule kTable = {
    &EngineInfoLine,         &QrAmountCents,          &QrPrintedAmountText,      &QrBillDataFromInvoice,
    &QrBillTextsFromPayload, &GetEsrQRBMP,            &CreateDataMatrixBitmap,   &GetGeometryBitmap,
    &GetSlipBitmap,          &WriteSlipGeometryPicture, &WriteSymbolPicture,     &WriteQrBillPartPicture,
    &TextWidthTwips,
    &cups::Printers,         &cups::FindPrinter,      &cups::DefaultPrinter,
};

}  // namespace

// The C linkage keeps the name findable by dlsym. The host is ignored, as Print passes nullptr; a
// version other than 2 gets nullptr, which Load records as a failure.
extern "C" __attribute__((visibility("default"))) const void* RechnovaModuleEntry(int version, const void*) {
    return version == rechnova::core::modules::kModuleVersion ? &kTable : nullptr;
}

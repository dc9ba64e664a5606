// The shared core's side of the print module: the print road's functions that
// need cairo, pango, qrencode, dmtx or CUPS, each handed to the module's
// table. Compiled into libRechnova450.so only; static builds link the
// functions themselves.
#include "modules/modules.h"

#include <rechnova/moduleversion.h>

namespace {

using rechnova::core::modules::Print;
using rechnova::core::modules::PrintModule;

// The print module's table; records why it is missing in `error` when asked.
const PrintModule* Module(std::string* error = nullptr) {
    std::string why;
    const PrintModule* module = Print(&why);
    if (!module && error) *error = why;
    return module;
}

}  // namespace

namespace rechnova::print {

// The session-start line is written before anything prints: without the print
// module loaded it describes the cairo and pango that the module was built
// against (their files and versions as the build found them), so that no
// session start loads the print libraries.
std::string EngineInfoLine() {
    if (const PrintModule* module = core::modules::LoadedPrint()) return module->engineInfoLine();
    return PrintEngineInfoLine(RECHNOVA_CAIRO_FILE, RECHNOVA_CAIRO_VERSION, RECHNOVA_PANGO_VERSION);
}

std::optional<int64_t> QrAmountCents(int32_t esrType, double amountDue) {
    const PrintModule* module = Module();
    return module ? module->qrAmountCents(esrType, amountDue) : std::nullopt;
}

std::wstring QrPrintedAmountText(int64_t cents) {
    const PrintModule* module = Module();
    return module ? module->qrPrintedAmountText(cents) : std::wstring();
}

QrBillTexts QrBillTextsFromPayload(const std::string& payload, int language) {
    const PrintModule* module = Module();
    return module ? module->qrBillTextsFromPayload(payload, language) : QrBillTexts();
}

bool GetEsrQRBMP(Invoice& invoice, bool levelM, const std::string& path, int32_t extraHeight, const TraceSink& trace,
                 std::string* error, QrSymbol* made, std::string* payload, int* writeError) {
    if (writeError) *writeError = 0;
    const PrintModule* module = Module(error);
    return module && module->getEsrQRBMP(invoice, levelM, path, extraHeight, trace, error, made, payload, writeError);
}

bool CreateDataMatrixBitmap(const Invoice& invoice, int targetVersion, const std::string& path, const TraceSink& trace,
                            SymbolMatrix* made, int* writeError) {
    if (writeError) *writeError = 0;
    const PrintModule* module = Module();
    return module && module->createDataMatrixBitmap(invoice, targetVersion, path, trace, made, writeError);
}

std::string GetGeometryBitmap(const std::string& moduleFolder, const Invoice& invoice) {
    const PrintModule* module = Module();
    return module ? module->getGeometryBitmap(moduleFolder, invoice) : std::string();
}

std::string GetSlipBitmap(const std::string& moduleFolder, int kind) {
    const PrintModule* module = Module();
    return module ? module->getSlipBitmap(moduleFolder, kind) : std::string();
}

bool WriteSlipGeometryPicture(const std::string& path, bool red) {
    const PrintModule* module = Module();
    return module && module->writeSlipGeometryPicture(path, red);
}

bool WriteSymbolPicture(const SymbolMatrix& symbol, bool qr, bool onCanvas, const std::string& output) {
    const PrintModule* module = Module();
    return module && module->writeSymbolPicture(symbol, qr, onCanvas, output);
}

bool WriteQrBillPartPicture(const std::string& path, const QrBillTexts& texts, const SymbolMatrix* symbol,
                            unsigned parts) {
    const PrintModule* module = Module();
    return module && module->writeQrBillPartPicture(path, texts, symbol, parts);
}

// Without the module, -1: nothing measured.
double TextWidthTwips(const BoxFont& font, const std::string& utf8) {
    const PrintModule* module = Module();
    return module ? module->textWidthTwips(font, utf8) : -1;
}

}  // namespace rechnova::print

namespace rechnova::reportview::cups {

std::vector<PrinterData> Printers() {
    const PrintModule* module = Module();
    return module ? module->printers() : std::vector<PrinterData>();
}

bool FindPrinter(const std::string& name, PrinterData* data) {
    const PrintModule* module = Module();
    return module && module->findPrinter(name, data);
}

std::string DefaultPrinter() {
    const PrintModule* module = Module();
    return module ? module->defaultPrinter() : std::string();
}

}  // namespace rechnova::reportview::cups

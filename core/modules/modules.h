// The core's internal modules: the print road's drawing, symbols and printer
// list (cairo, pango, qrencode, dmtx, CUPS), the signing and encryption of
// request files (xmlsec, OpenSSL) and the routing directory's HTTP exchange
// (libcurl). Each is a shared library beside libRechnova450.so, loaded by its
// full path at the first call that needs it; the core reaches it through the
// function table below, and the module reaches the core only through the
// host table it is given. Test programs that link the core statically link
// the same code directly and load nothing.
#pragma once

#include "objects/routingexchange.h"
#include "print/slips/paymentpart.h"
#include "print/slips/slipart.h"
#include "print/slips/slipdraw.h"
#include "print/symbols/symbolfiles.h"
#include "xml/xmlsecurity.h"

#include <cupsprint.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rechnova::core::modules {

// Raised whenever a table changes; a module of another version is not used.
inline constexpr int kModuleVersion = 2;

// Every module exports this one function: its table for `version` and the
// core's `host` table, or nullptr for another version.
inline constexpr const char* kEntryName = "RechnovaModuleEntry";
using Entry = const void* (*)(int version, const void* host);

struct PrintModule {
    std::string (*engineInfoLine)();
    std::optional<int64_t> (*qrAmountCents)(int32_t esrType, double amountDue);
    std::wstring (*qrPrintedAmountText)(int64_t cents);
    print::QrBillData (*qrBillDataFromInvoice)(const Invoice& invoice);
    print::QrBillTexts (*qrBillTextsFromPayload)(const std::string& payload, int language);
    bool (*getEsrQRBMP)(Invoice& invoice, bool levelM, const std::string& path, int32_t extraHeight,
                        const print::TraceSink& trace, std::string* error, print::QrSymbol* made,
                        std::string* payload, int* writeError);
    bool (*createDataMatrixBitmap)(const Invoice& invoice, int targetVersion, const std::string& path,
                                   const print::TraceSink& trace, print::SymbolMatrix* made, int* writeError);
    std::string (*getGeometryBitmap)(const std::string& moduleFolder, const Invoice& invoice);
    std::string (*getSlipBitmap)(const std::string& moduleFolder, int kind);
    bool (*writeSlipGeometryPicture)(const std::string& path, bool red);
    bool (*writeSymbolPicture)(const print::SymbolMatrix& symbol, bool qr, bool onCanvas, const std::string& output);
    bool (*writeQrBillPartPicture)(const std::string& path, const print::QrBillTexts& texts,
                                   const print::SymbolMatrix* symbol, unsigned parts);
    double (*textWidthTwips)(const print::BoxFont& font, const std::string& utf8);
    std::vector<reportview::cups::PrinterData> (*printers)();
    bool (*findPrinter)(const std::string& name, reportview::cups::PrinterData* data);
    std::string (*defaultPrinter)();
};

struct SecurityModule {
    void (*close)(xml::CXmlSecurity& security);
    LONG (*setWorkingDir)(xml::CXmlSecurity& security, bool requests, const std::string& workingDir);
    LONG (*doSignature)(xml::CXmlSecurity& security, const std::string& inputFile, const std::string& outputFile,
                        const std::string& pfxFile, const std::wstring& password, const std::string& prefix);
    LONG (*doEncrypt)(xml::CXmlSecurity& security, const std::string& inputFile, const std::string& outputFile,
                      const std::string& derFile, const std::string& prefix);
};

// What the signing module asks of the core.
struct SecurityHost {
    void (*startXmlLibrary)();
};

struct RoutingModule {
    long (*httpGet)(const std::string& url, const std::string& caFile, std::string& answer);
};

// The core side (the shared core only): the module's table, loaded at the
// first call; nullptr when it cannot be loaded, with the reason in `why`.
const PrintModule* Print(std::string* why = nullptr);
const SecurityModule* Security(std::string* why = nullptr);
const RoutingModule* Routing(std::string* why = nullptr);
// The print module's table when it is already loaded, else nullptr: nothing is loaded.
const PrintModule* LoadedPrint();

}  // namespace rechnova::core::modules

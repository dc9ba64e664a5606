// The manager's XML loading road: LoadXML reads a generalInvoiceRequest file
// of version 4.50, 4.40 or 4.30 into the request. The file's schema name and
// version come from a text scan; its attached documents are moved out into
// staged files of the working folder; the reader of its version validates the
// rest and fills the request.
#include "objects/rechnova.h"

#include "model/amounts.h"
#include "objects/backgroundfree.h"
#include "objects/coresettings.h"
#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "objects/replacedinvoice.h"
#include "objects/textintake.h"
#include "xml/generalinvoiceresponsexml.h"
#include "xml/xmlhandler.h"
#include "xml/xmlvalueformats.h"

#include <rechnova/asciicase.h>
#include <rechnova/cbstr.h>
#include <rechnova/invoicebase.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using rechnova::core::CoreSettings;
using rechnova::core::ReplayText;
using rechnova::core::RunFrame;

namespace {

constexpr LONG kRequest450 = 1000450;
constexpr LONG kRequest440 = 1000440;
constexpr LONG kRequest430 = 1000430;
constexpr LONG kVersionNotSupported = 112;
constexpr LONG kNotARequest = 114;
using rechnova::ErrorId;

// Every staged reference of the loaded documents must be one that this
// load's split made, each once and in document order; a reference read from
// the file itself (it could name any file of the working folder) is dropped,
// so that neither a result getter nor a reset touches that file. Answers 0,
// or the number (from 1) of the first document at fault, or the count of
// documents plus 1 when a staged file found no document.
LONG TakeStagedFiles(RecordList<DocumentRecord>& documents, const std::vector<std::string>& staged) {
    LONG fault = 0;
    size_t next = 0;
    for (LONG i = 0; i < documents.GetSize(); ++i) {
        DocumentRecord& document = documents[i];
        if (document.bstrBase64File.IsEmpty()) continue;
        if (next < staged.size() && document.bstrBase64File.Utf8() == staged[next]) {
            ++next;
            continue;
        }
        document.bstrBase64File = CBstr(L"");
        if (fault == 0) fault = i + 1;
    }
    if (fault == 0 && next != staged.size()) fault = documents.GetSize() + 1;
    return fault;
}

// What a load replaces and frees off the caller's time: the service lists of
// the invoice held so far (by far its largest part) and the parsed document.
// The document goes last: the freeing of its large blocks makes the allocator
// merge the many small blocks freed before it there and then, not in the
// next call's first large allocation.
using Replaced = rechnova::core::ReplacedInvoice;
using rechnova::core::TakeServiceLists;

// The VAT lines of a balance added up by rate, the rate in percent as the
// writer writes it.
struct VatByRate {
    double rate;
    double vat = 0.0;
    double amount = 0.0;
};
void AddByRate(std::vector<VatByRate>& lines, const VatRateEntry& entry) {
    const double percent = rechnova::core::VatRatePercent(entry.dVatRate);
    auto found = std::find_if(lines.begin(), lines.end(),
                              [&](const VatByRate& line) { return std::fabs(line.rate - percent) < 1e-9; });
    if (found == lines.end()) found = lines.insert(lines.end(), VatByRate{percent});
    found->vat += entry.dVat;
    found->amount += entry.dAmount;
}

// The end of a load: the figures a loaded file states give way to those of
// its lines at once (balance and VAT lines as Finalize leaves them), so that
// the result object, the written file and the print show one balance. Every
// figure of the balance element that differs (its totals, prepaid and
// reminder amounts, and the VAT and amount of each VAT line by rate) goes to
// the session log with both figures, one line each, so that a billing office
// can find the file whose figures were changed; the VAT is compared as the
// file wrote it with the VAT that is shown and written (none without a VAT
// number, whose lines are written as one).
void SettleLoadedBalance(CGeneralInvoiceRequest& request) {
    // A figure is compared as the file wrote it: a part of a cent (10.005
    // kept as 10.01) is a difference, quoted as written.
    constexpr double kWrittenTolerance = 1e-6;
    const BalanceRecord stated = request.balance;
    const bool statedCreditAdvice = request.request.bCreditAdvice;
    std::vector<VatByRate> statedLines;
    for (const VatRateEntry& entry : request.vatRateList) AddByRate(statedLines, entry);
    request.ComputeTotals();
    request.CollapseVatRates();
    if (!request.m_pCommon) return;
    if (statedCreditAdvice && !request.request.bCreditAdvice)
        request.m_pCommon->Trace(L"payload of the loaded file: credit_advice true stated, not written (the flag "
                                 L"follows the sign of the total)");
    const bool vatShown = rechnova::core::ChargesVat(request);
    const BalanceRecord& computed = request.balance;
    auto compare = [&](const std::wstring& name, double statedFigure, double computedFigure) {
        // The computed figure as it is written: in whole cents.
        const std::wstring computedText = rechnova::core::AmountText(computedFigure);
        const std::string narrow(computedText.begin(), computedText.end());  // digits, '-' and '.'
        double written = computedFigure;
        std::from_chars(narrow.data(), narrow.data() + narrow.size(), written);
        if (!(std::fabs(written - statedFigure) > kWrittenTolerance)) return;
        // Whole cents as amounts are shown, a part of a cent with all its digits.
        const double cents = statedFigure * 100.0;
        const std::wstring statedText = std::fabs(cents - std::round(cents)) < kWrittenTolerance * 100.0
                                            ? rechnova::core::AmountText(statedFigure)
                                            : rechnova::xml::NumberText(statedFigure);
        request.m_pCommon->Trace(L"balance of the loaded file: " + name + L" " + statedText + L" stated, " +
                                 computedText + L" computed");
    };
    compare(L"amount", stated.dAmount, computed.dAmount);
    compare(L"amount_prepaid", stated.dAmountPrepaid, computed.dAmountPrepaid);
    compare(L"amount_reminder", stated.dAmountReminder, computed.dAmountReminder);
    compare(L"amount_obligations", stated.dAmountObligatory, computed.dAmountObligatory);
    compare(L"amount_due", stated.dAmountDue, computed.dAmountDue);
    compare(L"vat", stated.dAmountVat, vatShown ? computed.dAmountVat : 0.0);
    // Each rate of either side: a rate one side lacks counts 0 there.
    std::vector<VatByRate> computedLines;
    for (const VatRateEntry& entry : request.vatRateList) AddByRate(computedLines, entry);
    auto of = [](const std::vector<VatByRate>& lines, double rate) {
        for (const VatByRate& line : lines)
            if (std::fabs(line.rate - rate) < 1e-9) return line;
        return VatByRate{rate};
    };
    std::vector<VatByRate> rates = statedLines;
    for (const VatByRate& line : computedLines)
        if (std::none_of(rates.begin(), rates.end(), [&](const VatByRate& r) { return std::fabs(r.rate - line.rate) < 1e-9; }))
            rates.push_back(line);
    for (const VatByRate& rate : rates) {
        const VatByRate s = of(statedLines, rate.rate);
        const VatByRate c = of(computedLines, rate.rate);
        const std::wstring name = L"vat_rate " + rechnova::xml::NumberText(rate.rate);
        compare(name + L" vat", s.vat, c.vat);
        compare(name + L" amount", s.amount, c.amount);
    }
}


}  // namespace

LONG CRechnova::CheckSchemaName(const std::wstring& schemaName, LONG lVersion) {
    if (schemaName.empty()) return kVersionNotSupported;
    if (!rechnova::AsciiEqualNoCase(L"GeneralInvoiceRequest_" + std::to_wstring(lVersion) + L".xsd", schemaName)) {
        return kNotARequest;
    }
    switch (lVersion) {
        case 450: return kRequest450;
        case 440: return kRequest440;
        case 430: return kRequest430;
        default: return kVersionNotSupported;
    }
}

HRESULT CRechnova::LoadXML(BSTR bstrInputFile, BSTR* pbstrUsedSchema, IGeneralInvoiceRequest** ppIGeneralInvoiceRequest,
                           IGeneralInvoiceResult** ppIGeneralInvoiceResult, VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&]() -> LONG {
            if (!pbstrUsedSchema || !ppIGeneralInvoiceRequest || !ppIGeneralInvoiceResult) return E_POINTER;
            *pbstrUsedSchema = nullptr;
            *ppIGeneralInvoiceRequest = nullptr;
            *ppIGeneralInvoiceResult = nullptr;
            if (!m_pRequest || !m_pResult) return E_POINTER;
            // The file's name: a value no UTF-8 form carries (a lone surrogate) is refused by name
            // before the invoice held so far is dropped, never turned into a replacement that names
            // another file.
            CBstr inputFile;
            if (const LONG refused = rechnova::core::TakeArg(bstrInputFile, rechnova::core::TextKind::Path, 0,
                                                             &inputFile, m_pInvoiceBase, this, L"LoadXML(bstrInputFile)"))
                return refused;

            // Without a working folder the invoice held so far stays.
            const std::string workingDir = GetWorkingDir();
            if (workingDir.empty() || !FileExists(workingDir)) {
                const std::wstring where =
                    rechnova::core::WorkingDirFaultText(m_pInvoiceBase->language, GetWorkingDirFault());
                return m_pInvoiceBase->RaiseError(ErrorId::NoWorkingDir, this, where.c_str());
            }

            // From here on the old invoice is gone, whatever follows. Its
            // service lists are freed on the freeing thread once this load is done.
            Replaced replaced;
            TakeServiceLists(*m_pRequest, replaced);
            m_pRequest->Reset();
            struct HandOver {
                rechnova::core::BackgroundFree& freeing;
                Replaced& replaced;
                ~HandOver() { freeing.HandJob(rechnova::core::FreeInParts(std::move(replaced))); }
            } handOver{m_freeing, replaced};

            const std::string path = inputFile.Utf8();
            xmlHandler handler(this, workingDir, m_pInvoiceBase);
            xmlHandler::XSDInfo info;
            LONG status = handler.GetXSDInfo(path, info);
            if (status != 0) return status;
            *pbstrUsedSchema = SysAllocString(info.schemaFile.c_str());

            const LONG code = CheckSchemaName(info.schemaFile, info.version);
            if (code == kVersionNotSupported) {
                return m_pInvoiceBase->RaiseError(ErrorId::SchemaVersionIncompatible, this, std::to_wstring(info.version).c_str(), L"450");
            }
            if (code == kNotARequest) {
                return m_pInvoiceBase->RaiseError(ErrorId::XmlWrongSchema, this, inputFile, info.schemaFile.c_str());
            }

            // The attachments go into staged files; the reader gets the rest.
            const size_t maxTextBytes = static_cast<size_t>(CoreSettings::MaxXmlTextMB()) << 20;
            handler.SetSplitLimits(CoreSettings::MaxDocuments(), maxTextBytes);
            std::string text;
            status = handler.SplitXMLFile(path, info.prefixed ? L"invoice" : L"", text);
            if (status != 0) return status;

            InvoiceContext context = MakeInvoiceContext(info.version);
            context.maxXmlTextBytes = maxTextBytes;
            if (info.version == 450) {
                CGeneralInvoiceResponseXml450 reader;
                status = reader.LoadXML(*m_pRequest, context, info.version, text);
                replaced.document = reader.TakeDocument();
            } else {
                CGeneralInvoiceResponseXml440 reader;
                status = reader.LoadXML(*m_pRequest, context, info.version, text);
                replaced.document = reader.TakeDocument();
            }
            std::string().swap(text);
            const LONG staged = TakeStagedFiles(m_pRequest->documentList, handler.StagedFiles());
            if (status == 0 && staged != 0) {
                const DocumentRecord* document = m_pRequest->documentList.At(staged - 1);
                status = m_pInvoiceBase->RaiseError(ErrorId::DocumentExtract, this,
                                                    std::to_wstring(staged).c_str(),
                                                    document ? document->bstrStagedName.str().c_str() : L"");
            }
            if (status != 0) {
                // Nothing of a refused file stays: neither its invoice nor its staged files.
                handler.RemoveStagedFiles();
                m_pRequest->Reset();
                return status;
            }

            // One balance from here on: the one GetXML writes and Print shows.
            SettleLoadedBalance(*m_pRequest);

            status = m_pRequest->QueryInterface(IID_IGeneralInvoiceRequest,
                                                reinterpret_cast<void**>(ppIGeneralInvoiceRequest));
            if (status != 0) return status;
            return m_pResult->QueryInterface(IID_IGeneralInvoiceResult,
                                             reinterpret_cast<void**>(ppIGeneralInvoiceResult));
        },
        [&](LONG status) {
            return rechnova::replay::IRechnova::LoadXML(
                status, ReplayText(bstrInputFile), ReplayText(pbstrUsedSchema ? *pbstrUsedSchema : nullptr),
                ppIGeneralInvoiceRequest ? *ppIGeneralInvoiceRequest : nullptr,
                ppIGeneralInvoiceResult ? *ppIGeneralInvoiceResult : nullptr);
        });
}

// The XML generation road of the manager: IRechnova::GetXML.
//
// GetXML finalises the invoice for the target version (4.50; 4.40 or 4.30 on
// request), lets the request writer of that version build and validate the
// text, and writes the text into a new file of the working folder. The steps
// that come after the writer, each a function of its own below, each reading
// one file and writing a new one of the working folder:
//   WriteRequestFile   the file, with the staged base64 text of every attached
//                      document put where the writer left its placeholder
//   SignRequestFile    the signature of the payload with the sender's PKCS#12
//                      key (when the transport names one and the attributes
//                      allow it)
//   EncryptRequestFile the encryption of the body for the recipient's
//                      certificate (likewise)
// The file a step read is deleted after it, whether the step succeeded or
// not; the client gets the last file written.

#include "objects/rechnova.h"

#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "print/paymentrefusal.h"
#include "xml/generalinvoicerequestxml440.h"
#include "xml/generalinvoicerequestxml450.h"
#include "xml/xmlhandler.h"
#include "xml/xmlsecurity.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/sysutil.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using rechnova::ErrorId;

using rechnova::core::FrameCall;
using rechnova::core::ReplayText;
using rechnova::core::RunFrame;

namespace {

// Bits of the generation attributes read here.
constexpr LONG kExcludeEsrInPrint = 1;           // enExcludeESRInPrint
constexpr LONG kExcludeEsrParts = 0x7FE;         // the ten exclusions 2 to 1024
constexpr LONG kGenerateV430 = 524288;           // no name in the type library
constexpr LONG kProbe = -4242;                   // GetXML asks for the schema name only
constexpr LONG kEmptyTextNoCode = -4243;         // the writer answered 0 without text or code
constexpr LONG kEmptyTextStatus = 113;

// The namespace prefix of the invoice elements: "xmlns:invoice" without "xmlns:".
constexpr const char* kInvoicePrefix = "invoice";
// Error ids of the security steps: 600 + the failure category.
constexpr LONG kSecurityErrorBase = 600;

// True when the invoice holds a service in any of its lists.
bool HasServices(const Invoice& invoice) {
    if (!invoice.serviceExList.IsEmpty()) return true;
    for (const RecordList<ServiceRecord>& list : invoice.serviceLists)
        if (!list.IsEmpty()) return true;
    return false;
}

}  // namespace

void CRechnova::SetGenerationAttributes(LONG lGenerationAttributes) {
    m_lGenerationAttributes = lGenerationAttributes;
    if (lGenerationAttributes & kExcludeEsrInPrint) m_lGenerationAttributes |= kExcludeEsrParts;
}

void CRechnova::PatchValidationStatus(std::string& xml, LONG lValidationError) {
    // The root element's start tag: the first '<' that opens an element (not
    // a declaration, processing instruction or comment).
    size_t open = 0;
    while ((open = xml.find('<', open)) != std::string::npos) {
        if (open + 1 < xml.size() && xml[open + 1] != '?' && xml[open + 1] != '!') break;
        ++open;
    }
    if (open == std::string::npos) return;
    const size_t close = xml.find('>', open);
    if (close == std::string::npos) return;
    static constexpr std::string_view kName = "validation_status=\"";
    size_t at = open;
    while ((at = xml.find(kName, at)) != std::string::npos && at < close) {
        const char before = xml[at - 1];
        if (before == ' ' || before == '\t' || before == '\n' || before == '\r') {
            const size_t valueBegin = at + kName.size();
            const size_t valueEnd = xml.find('"', valueBegin);
            if (valueEnd == std::string::npos || valueEnd > close) return;
            xml.replace(valueBegin, valueEnd - valueBegin, std::to_string(lValidationError));
            return;
        }
        at += kName.size();
    }
}

InvoiceContext CRechnova::MakeInvoiceContext(LONG lTargetVersion) {
    InvoiceContext context;
    context.common = m_pInvoiceBase;
    context.errorKey = this;
    context.workingDir = [this] { return GetWorkingDir(); };
    context.tmpFilename = [this](const std::string& suffix) { return GetTmpFilename(suffix); };
    context.lGenerationAttributes = m_lGenerationAttributes;
    context.eModus = m_eModus;
    context.lTargetVersion = lTargetVersion;
    CGeneralInvoiceRequest* request = m_pRequest.get();
    context.resetInvoice = [request] { request->Reset(); };
    context.setModus = [this](ModusType eModus) { SetModusFromFile(eModus); };
    context.setDataLanguage = [request](LanguageType eLanguage) { return request->SetDataLanguage(eLanguage); };
    context.classifyTariffType = [request](YesNoType eIgnoreValidate, CBstr& tariffType, LONG* plListCode,
                                           LONG* plCheckerCode) {
        return request->ClassifyTariffType(eIgnoreValidate, tariffType, plListCode, plCheckerCode);
    };
    return context;
}

LONG CRechnova::GenerateXml(LONG lTargetVersion, LONG& lTimestamp, std::string& xml, LONG& lValidationError) {
    lValidationError = 0;
    xml.clear();
    // A setter of the head refused its last call: no file without the part it left unset or stale.
    if (const LONG refused = RefuseRefusedSetter()) return refused;
    LONG status = m_pRequest->DoFinalize(lTargetVersion, this);
    if (status != 0) return status;
    // Every file carries a payment slip: without one the answer names the calls that set it
    // (the status stays that of the writer's missing data).
    const CGeneralInvoiceRequest& request = *m_pRequest;
    // An empty request keeps the writer's first answer (its transport block).
    const bool invoiceToWrite = request.transport.bTransportPresent && request.invoice.bInvoicePresent;
    if (invoiceToWrite && !request.esr.bPresent && !request.esrRed.bPresent && !request.esrQR.bPresent &&
        !request.slipRefusal.bRefused)
        return m_pInvoiceBase->SetAbortCode(this, m_pInvoiceBase->GetErrorText(rechnova::ErrorNumber(ErrorId::PaymentSlipMissing)),
                                            CInvoiceBase::ErrorStatus(ErrorId::XmlDataMissing));
    // Nor without a service, which the schema asks for: the answer names the calls that add one.
    if (invoiceToWrite && !HasServices(request))
        return CInvoiceBase::RaiseOrStatus(m_pInvoiceBase, ErrorId::ServiceMissing, this);
    // An invoice that cannot be paid is not written, by the judgement every print asks, before
    // the writer's block checks: the 4.50 file's debitor, the slip it carries (set or loaded).
    rechnova::print::PaymentShown shown;
    shown.file = true;
    shown.debitor = invoiceToWrite && lTargetVersion == 450;
    shown.qrBill = true;
    shown.slip = true;
    status = RefuseUnpayable(shown);
    if (status != 0) return status;

    // The writer's tree is freed on the freeing thread once the writer is
    // done: freed beside the validation, its small blocks would be merged by
    // the validation's own allocations.
    std::vector<InvoiceContext::FreeJob> discarded;
    InvoiceContext context = MakeInvoiceContext(lTargetVersion);
    context.discard = [&discarded](InvoiceContext::FreeJob job) { discarded.push_back(std::move(job)); };
    if (lTargetVersion == 450) {
        CGeneralInvoiceRequestXml450 writer;
        status = writer.GenerateXML(*m_pRequest, context, lTimestamp, xml, lValidationError);
    } else {
        CGeneralInvoiceRequestXml440 writer;
        status = writer.GenerateXML(*m_pRequest, context, lTimestamp, xml, lValidationError);
    }
    for (InvoiceContext::FreeJob& job : discarded) m_freeing.HandJob(std::move(job));

    if (!xml.empty() && lValidationError != 0) PatchValidationStatus(xml, lValidationError);
    if (status == 0) xml += "    ";
    return status;
}

namespace {

// The steps after the writer. Each answers 0 or the status of its failure.

// Writes the text into `outputFile` (the name GetTmpFilename made; empty
// without a working folder, which the merge answers with error 507) with the
// documents merged in. A file that could not be written completely is removed.
LONG WriteRequestFile(CRechnova& manager, CInvoiceBase& common, std::string_view xml,
                      const std::string& outputFile) {
    LONG status = 0;
    {
        xmlHandler handler(&manager, manager.GetWorkingDir(), &common);
        status = handler.MergeXMLFile(xml, kInvoicePrefix, manager.GetRequest()->documentList, outputFile);
    }
    if (status != 0 && !outputFile.empty()) ::unlink(outputFile.c_str());
    return status;
}

// Raises 600 + the failure category with the security object's internal code
// and text; the status is the step's own result (10000 + that code).
LONG RaiseSecurityError(CRechnova& manager, CInvoiceBase& common, LONG stepResult) {
    const rechnova::xml::CXmlSecurity& security = manager.m_xmlSecurity;
    const std::wstring code = std::to_wstring(security.GetErrorCode());
    const std::wstring text = security.GetErrorText();
    common.RaiseError(FALSE, kSecurityErrorBase + security.GetErrorCategory(), &manager, code.c_str(), text.c_str());
    // Why the key or certificate failed (a wrong password, not PKCS#12, PEM
    // where DER is expected), in the module language, follows the table's text
    // in the abort text, which every client reads, and goes into the message
    // list and the session log.
    if (const auto& why = security.GetErrorReason(); why.id != 0) {
        const std::wstring insert = rechnova::sys::FromUtf8(why.insert);
        const wchar_t* inserts[3] = {insert.c_str(), nullptr, nullptr};
        const std::wstring reason = common.GetErrorText(why.id, inserts).str();
        const std::string line = rechnova::sys::ToUtf8(text + L": " + reason);
        AddExceptionMessage("%s", line.c_str());
        common.Trace(rechnova::sys::FromUtf8(line), security.GetErrorCode());
        LONG abortCode = 0;
        const CBstr abort = common.GetAbortInfoAndCode(&manager, &abortCode);
        common.SetAbortInfo(&manager, abortCode, CBstr(abort.str() + L": " + reason));
    }
    return stepResult;
}

// A new name in the working folder for the file that a security step writes.
// GetTmpFilename leaves an empty file under the name; the step refuses an
// existing output, so it is removed again.
std::string NewStepOutput(CRechnova& manager) {
    std::string name = manager.GetTmpFilename(".xml");
    if (!name.empty()) ::unlink(name.c_str());
    return name;
}

// Signs the payload of `currentFile` with the sender's PKCS#12 key into a new
// file, which becomes `currentFile`; the unsigned file is deleted either way.
LONG SignRequestFile(CRechnova& manager, CInvoiceBase& common, std::string& currentFile) {
    const TransportGroup& transport = manager.GetRequest()->transport;
    const std::string signedFile = NewStepOutput(manager);
    rechnova::xml::CXmlSecurity& security = manager.m_xmlSecurity;
    // The working folder exists: the merge has just written into it. A
    // failure here would show again in the step itself.
    static_cast<void>(security.SetWorkingDir(true, manager.GetWorkingDir()));
    const LONG result = security.DoSignature(currentFile, signedFile, transport.bstrFromPFXFile.Utf8(),
                                             transport.bstrFromPFXPassword.str(), kInvoicePrefix);
    ::unlink(currentFile.c_str());
    currentFile = signedFile;
    return result == 0 ? 0 : RaiseSecurityError(manager, common, result);
}

// Encrypts the body of `currentFile` for the recipient's DER certificate into
// a new file, which becomes `currentFile`; the input is deleted either way.
LONG EncryptRequestFile(CRechnova& manager, CInvoiceBase& common, std::string& currentFile) {
    const TransportGroup& transport = manager.GetRequest()->transport;
    const std::string encryptedFile = NewStepOutput(manager);
    rechnova::xml::CXmlSecurity& security = manager.m_xmlSecurity;
    static_cast<void>(security.SetWorkingDir(true, manager.GetWorkingDir()));
    const LONG result = security.DoEncrypt(currentFile, encryptedFile, transport.bstrToBinDERFile.Utf8(),
                                           kInvoicePrefix);
    ::unlink(currentFile.c_str());
    currentFile = encryptedFile;
    return result == 0 ? 0 : RaiseSecurityError(manager, common, result);
}

}  // namespace

HRESULT CRechnova::GetXML(LONG lGenerationAttributes, BSTR* pbstrOutputFile, LONG* plValidationError,
                          LONG* plTimestamp, BSTR* pbstrUsedSchema, IGeneralInvoiceResult** ppIGeneralInvoiceResult,
                          VARIANT_BOOL* pbStatus) {
    return RunFrame(
        Frame(), RECHNOVA_FRAME_SITE, pbStatus,
        [&](FrameCall& call) -> LONG {
            if (!pbstrOutputFile || !plValidationError || !plTimestamp || !pbstrUsedSchema) return E_POINTER;
            const bool probe = lGenerationAttributes == kProbe;
            const LONG attributes = probe ? 0 : lGenerationAttributes;
            SetGenerationAttributes(attributes);

            LONG version = 450;
            if (attributes & kGenerateV430) version = 430;
            if (attributes & enGenerateDowngradeToV440) version = 440;
            const std::wstring usedSchema = L"generalInvoiceRequest_" + std::to_wstring(version) + L".xsd";
            *pbstrUsedSchema = SysAllocString(usedSchema.c_str());

            *pbstrOutputFile = nullptr;
            if (ppIGeneralInvoiceResult) *ppIGeneralInvoiceResult = nullptr;
            *plValidationError = 0;
            *plTimestamp = 0;

            if (probe) {
                *pbstrOutputFile = SysAllocString(L"");
                if (pbStatus) *pbStatus = VARIANT_TRUE;
                call.skipEnd = true;
                return 0;
            }

            LONG timestamp = 0;
            LONG validationError = 0;
            std::string xml;  // UTF-8 from the writer to the file
            LONG status = GenerateXml(version, timestamp, xml, validationError);
            *plValidationError = validationError;
            *plTimestamp = timestamp;
            if (status == 0 && xml.empty()) {
                if (validationError == 0) *plValidationError = kEmptyTextNoCode;
                const std::wstring code = std::to_wstring(*plValidationError);
                m_pInvoiceBase->RaiseError(ErrorId::XmlNotWellFormed, this, code.c_str(),
                                           L"empty XML content due to unknown system error (2)");
                status = kEmptyTextStatus;
            }
            if (status != 0) return status;

            const TransportGroup& transport = m_pRequest->transport;
            const bool signing = !transport.bstrAskedPFXFile.IsEmpty() &&
                                 !(m_lGenerationAttributes & enGenerateXMLWithoutSignature);
            const bool encryption = !transport.bstrAskedDERFile.IsEmpty() &&
                                    !(m_lGenerationAttributes & enGenerateXMLWithoutEncryption);
            // A step asked for whose file SetTransport refused cannot run: the
            // setter's error, before anything is written (never a file unsigned
            // or in clear because a file was missing at SetTransport).
            if (const LONG refused = RefuseRefusedTransport(signing, encryption)) return refused;

            std::string outputFile = GetTmpFilename(".xml");
            if (outputFile.empty() && !GetWorkingDirFault().Empty()) {
                // No working folder: the error names the folder that was refused and why.
                const rechnova::core::WorkingDirFault& fault = GetWorkingDirFault();
                const std::wstring why = rechnova::core::WorkingDirReasonText(m_pInvoiceBase->language, fault);
                return m_pInvoiceBase->RaiseError(ErrorId::XmlWriteFailed, this, CBstr::FromUtf8(fault.folder),
                                                  why.c_str());
            }
            status = WriteRequestFile(*this, *m_pInvoiceBase, xml, outputFile);
            if (status != 0) return status;
            if (signing) {
                status = SignRequestFile(*this, *m_pInvoiceBase, outputFile);
                if (status != 0) return status;
            }
            if (encryption) {
                status = EncryptRequestFile(*this, *m_pInvoiceBase, outputFile);
                if (status != 0) return status;
            }

            *pbstrOutputFile = SysAllocString(CBstr::FromUtf8(outputFile));
            if (ppIGeneralInvoiceResult && m_pResult) {
                m_pResult->QueryInterface(IID_IGeneralInvoiceResult, reinterpret_cast<void**>(ppIGeneralInvoiceResult));
            }
            return 0;
        },
        [&](LONG status) {
            return rechnova::replay::IRechnova::GetXML(
                status, lGenerationAttributes, ReplayText(pbstrOutputFile ? *pbstrOutputFile : nullptr),
                plValidationError ? *plValidationError : 0, plTimestamp ? *plTimestamp : 0,
                ReplayText(pbstrUsedSchema ? *pbstrUsedSchema : nullptr),
                ppIGeneralInvoiceResult ? *ppIGeneralInvoiceResult : nullptr);
        });
}

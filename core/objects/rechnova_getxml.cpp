// The XML generation road of the manager: IRechnova::GetXML.
//
// GetXML finalises the invoice for the target version, lets the request
// writer of that version build and validate the text, and writes the text
// into a new file of the working folder. The steps that come after the
// writer, each a function of its own below:
//   WriteRequestFile   the file (the staged documents are not merged in yet:
//                      an invoice that carries documents is refused there)
//   SignRequestFile    the signature of the payload (not built yet: no step)
//   EncryptRequestFile the encryption of the body (not built yet: no step)
// Version 4.50 is written; a downgrade to 4.40 or 4.30 is answered with
// error 501 (POS -440 or -430) after Finalize, until the older writer exists.

#include "objects/rechnova.h"

#include "objects/generalinvoicerequest.h"
#include "objects/generalinvoiceresult.h"
#include "xml/generalinvoicerequestxml450.h"

#include <rechnova/sysutil.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using rechnova::core::FrameCall;
using rechnova::core::ReplayLine;
using rechnova::core::ReplayPointer;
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

// Writes the text as UTF-8 into the file that GetTmpFilename created.
// 0, or the errno of the failure.
int WriteUtf8File(const std::string& path, const std::wstring& text) {
    const std::string bytes = rechnova::sys::ToUtf8(text);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return error;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return errno;
    return 0;
}

}  // namespace

void CRechnova::SetGenerationAttributes(LONG lGenerationAttributes) {
    m_lGenerationAttributes = lGenerationAttributes;
    if (lGenerationAttributes & kExcludeEsrInPrint) m_lGenerationAttributes |= kExcludeEsrParts;
}

void CRechnova::PatchValidationStatus(std::wstring& xml, LONG lValidationError) {
    // The root element's start tag: the first '<' that opens an element (not
    // a declaration, processing instruction or comment).
    size_t open = 0;
    while ((open = xml.find(L'<', open)) != std::wstring::npos) {
        if (open + 1 < xml.size() && xml[open + 1] != L'?' && xml[open + 1] != L'!') break;
        ++open;
    }
    if (open == std::wstring::npos) return;
    const size_t close = xml.find(L'>', open);
    if (close == std::wstring::npos) return;
    static constexpr std::wstring_view kName = L"validation_status=\"";
    size_t at = open;
    while ((at = xml.find(kName, at)) != std::wstring::npos && at < close) {
        const wchar_t before = xml[at - 1];
        if (before == L' ' || before == L'\t' || before == L'\n' || before == L'\r') {
            const size_t valueBegin = at + kName.size();
            const size_t valueEnd = xml.find(L'"', valueBegin);
            if (valueEnd == std::wstring::npos || valueEnd > close) return;
            xml.replace(valueBegin, valueEnd - valueBegin, std::to_wstring(lValidationError));
            return;
        }
        at += kName.size();
    }
}

LONG CRechnova::GenerateXml(LONG lTargetVersion, LONG& lTimestamp, std::wstring& xml, LONG& lValidationError) {
    lValidationError = 0;
    xml.clear();
    LONG status = m_pRequest->DoFinalize(lTargetVersion, this);
    if (status != 0) return status;

    if (lTargetVersion == 450) {
        CGeneralInvoiceRequestXml450 writer;
        status = writer.GenerateXML(this, lTargetVersion, lTimestamp, xml, lValidationError);
    } else {
        // The 4.40/4.30 writer is not part of this library yet: the document
        // of that version cannot be made.
        const std::wstring position = std::to_wstring(-lTargetVersion);
        status = m_pInvoiceBase->RaiseError(FALSE, 501, this, position.c_str());
    }

    if (!xml.empty() && lValidationError != 0) PatchValidationStatus(xml, lValidationError);
    if (status == 0) xml += L"    ";
    return status;
}

namespace {

// The steps after the writer. Each answers 0 or the status of its failure.

// Writes the text into `outputFile`. Until the documents are merged into the
// file, an invoice that carries documents (and does not leave them out) is
// refused: its file would travel without them.
LONG WriteRequestFile(CRechnova& manager, CInvoiceBase& common, const std::wstring& xml,
                      const std::string& outputFile) {
    const CGeneralInvoiceRequest& request = *manager.GetRequest();
    if (!(manager.m_lGenerationAttributes & enGenerateXMLWithoutDocuments) && !request.documentList.IsEmpty()) {
        const DocumentRecord& first = request.documentList[0];
        const CBstr& name = first.bIsURL ? first.bstrURL : first.bstrStagedName;
        return common.RaiseError(FALSE, 250, &manager, L"1", name);
    }
    if (outputFile.empty()) {
        return common.RaiseError(FALSE, 507, &manager, L"", L"no working folder");
    }
    const int error = WriteUtf8File(outputFile, xml);
    if (error != 0) {
        ::unlink(outputFile.c_str());
        const CBstr path = CBstr::FromUtf8(outputFile);
        const CBstr text = CBstr::FromUtf8(rechnova::sys::SystemErrorText(error));
        return common.RaiseError(FALSE, 507, &manager, path, text);
    }
    return 0;
}

// Signing the payload with the sender's PKCS#12 key: not built yet.
LONG SignRequestFile(CRechnova&, std::string& /*outputFile*/) { return 0; }

// Encrypting the body for the recipient's certificate: not built yet.
LONG EncryptRequestFile(CRechnova&, std::string& /*outputFile*/) { return 0; }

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
            std::wstring xml;
            LONG status = GenerateXml(version, timestamp, xml, validationError);
            *plValidationError = validationError;
            *plTimestamp = timestamp;
            if (status == 0 && xml.empty()) {
                if (validationError == 0) *plValidationError = kEmptyTextNoCode;
                const std::wstring code = std::to_wstring(*plValidationError);
                m_pInvoiceBase->RaiseError(FALSE, 113, this, code.c_str(),
                                           L"empty XML content due to unknown system error (2)");
                status = kEmptyTextStatus;
            }
            if (status != 0) return status;

            const bool signing = m_pRequest->transport.bSigningAvailable &&
                                 !(m_lGenerationAttributes & enGenerateXMLWithoutSignature);
            const bool encryption = m_pRequest->transport.bEncryptionAvailable &&
                                    !(m_lGenerationAttributes & enGenerateXMLWithoutEncryption);

            std::string outputFile = GetTmpFilename(".xml");
            status = WriteRequestFile(*this, *m_pInvoiceBase, xml, outputFile);
            if (status != 0) {
                if (!outputFile.empty()) ::unlink(outputFile.c_str());
                return status;
            }
            if (signing) {
                status = SignRequestFile(*this, outputFile);
                if (status != 0) return status;
            }
            if (encryption) {
                status = EncryptRequestFile(*this, outputFile);
                if (status != 0) return status;
            }

            *pbstrOutputFile = SysAllocString(CBstr::FromUtf8(outputFile));
            if (ppIGeneralInvoiceResult && m_pResult) {
                m_pResult->QueryInterface(IID_IGeneralInvoiceResult, reinterpret_cast<void**>(ppIGeneralInvoiceResult));
            }
            return 0;
        },
        [&](LONG status) {
            return ReplayLine(L"%d\tIRechnova\tGetXML\t%d\t%ls\t%d\t%d\t%ls\t%lx", status, lGenerationAttributes,
                              ReplayText(pbstrOutputFile ? *pbstrOutputFile : nullptr),
                              plValidationError ? *plValidationError : 0, plTimestamp ? *plTimestamp : 0,
                              ReplayText(pbstrUsedSchema ? *pbstrUsedSchema : nullptr),
                              ReplayPointer(ppIGeneralInvoiceResult ? *ppIGeneralInvoiceResult : nullptr));
        });
}

// The 4.40/4.30 request writer: its frame (GenerateXML) and the root element.

#include "xml/generalinvoicerequestxml440.h"

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"

#include <rechnova/comutil.h>
#include <rechnova/invoicebase.h>

#include <memory>
#include <string>

using rechnova::xml::XmlDocument;

namespace {

// The declaration that the handed-back text begins with.
constexpr std::string_view kDeclarationWithoutEncoding = "<?xml version=\"1.0\" standalone=\"no\"?>";
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>";

}  // namespace

CGeneralInvoiceRequestXml440::CGeneralInvoiceRequestXml440() = default;
CGeneralInvoiceRequestXml440::~CGeneralInvoiceRequestXml440() = default;

LONG CGeneralInvoiceRequestXml440::GenerateXML(CRechnova* pManager, LONG lTargetVersion, LONG& lTimestamp,
                                               std::wstring& xml, LONG& lValidationError) {
    lTimestamp = 0;
    xml.clear();
    lValidationError = 0;
    m_pManager = pManager;
    m_pRequest = pManager ? pManager->GetRequest() : nullptr;
    m_pCommon = pManager ? pManager->GetInvoiceBase() : nullptr;
    m_lTargetVersion = lTargetVersion;
    m_lRecordCounter = 0;
    if (!m_pManager || !m_pRequest || !m_pCommon) return E_POINTER;
    if (lTargetVersion != kVersion440 && lTargetVersion != kVersion430) return E_INVALIDARG;

    // From the first serialisation on, every return hands out the request timestamp.
    bool built = false;
    const LONG status = Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // The older standards know no MIME restriction here: the schema judges
        // the documents' types.

        // The schema files in the module folder: both imports, then the request schema.
        for (const char* import : {kXencSchemaFile, kDsSchemaFile}) {
            const std::string path = rechnova::xml::SchemaFilePath(import);
            if (!CRechnova::FileExists(path)) {
                return m_pCommon->RaiseError(FALSE, 503, m_pManager, CBstr::FromUtf8(path));
            }
        }
        const std::string schemaFileName = "GeneralInvoiceRequest_" + std::to_string(m_lTargetVersion) + ".xsd";
        const std::string schemaPath = rechnova::xml::SchemaFilePath(schemaFileName);
        if (!CRechnova::FileExists(schemaPath)) {
            return m_pCommon->RaiseError(FALSE, 503, m_pManager, CBstr::FromUtf8(schemaPath));
        }
        // 4.30 and 4.40 share the invoice namespace of 4.50.
        if (m_xmlBase.AddSchema(schemaPath, kInvoiceNamespace) != 0) {
            return m_pCommon->RaiseError(FALSE, 503, m_pManager, CBstr::FromUtf8(schemaPath));
        }

        // The document; its declaration is written by the serialisation itself.
        std::unique_ptr<XmlDocument> doc;
        try {
            doc = std::make_unique<XmlDocument>();
        } catch (...) {
            return m_pCommon->RaiseError(FALSE, 501, m_pManager, kDocumentPosition);
        }

        const LONG written = WriteRequest(*doc, schemaFileName);
        if (written == E_FAIL) {
            lValidationError = 1;
            return m_pCommon->RaiseError(FALSE, 709, m_pManager);
        }
        if (written != 0) {
            lValidationError = 1;
            return written;
        }

        // First serialisation. Its failure is not looked at: the reload of
        // whatever text was obtained then fails and reports it.
        built = true;
        std::string text;
        try {
            text = doc->GetXmlUtf8();
        } catch (const com_error&) {
            text.clear();
        }

        // The validating reload.
        std::unique_ptr<XmlDocument> reloaded = m_xmlBase.LoadXMLUtf8(text, std::string(), false);
        lValidationError = m_xmlBase.ParseErrorCode();
        if (!reloaded) {
            // The parse-error text as it stands, also when it is empty.
            m_pCommon->SetAbortCode(m_pManager, m_xmlBase.ParseErrorText(), m_xmlBase.ParseErrorCode());
            const std::string errorFile = m_pManager->GetTmpFilename("_error.xml");
            if (!errorFile.empty() && !text.empty()) doc->Save(errorFile);
            return m_xmlBase.LoadResult();
        }

        // The handed-back text, with the declaration carrying its encoding (at
        // the start of the text only).
        if (text.starts_with(kDeclarationWithoutEncoding)) {
            text.replace(0, kDeclarationWithoutEncoding.size(), kDeclaration);
        }
        xml = CBstr::FromUtf8(text).str();
        if (xml.empty() && lValidationError == 0) {
            lValidationError = kEmptyTextValidationError;
            const std::wstring code = std::to_wstring(kEmptyTextValidationError);
            const std::wstring& parseErrorText = m_xmlBase.ParseErrorText();
            built = false;
            return m_pCommon->RaiseError(FALSE, 113, m_pManager, code.c_str(),
                                         parseErrorText.empty() ? L"empty XML stream due to unknown reasons"
                                                                : parseErrorText.c_str());
        }
        return 0;
    });
    if (status != 0) xml.clear();
    if (built) lTimestamp = m_pRequest->GetRequestTimestamp();
    return status;
}

LONG CGeneralInvoiceRequestXml440::WriteRequest(XmlDocument& doc, const std::string& schemaFileName) {
    return Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        const std::string schemaLocation =
            std::string(kInvoiceNamespace) + " " + rechnova::xml::LowerFirst(std::string_view(schemaFileName));
        const wchar_t* language = L"de";
        if (m_pRequest->eDataLanguage == enFrench) language = L"fr";
        else if (m_pRequest->eDataLanguage == enItalian) language = L"it";

        xmlNode* root = doc.CreateElement("invoice:request");
        XmlDocument::SetAttribute(root, "xmlns:xsi", std::string_view(kXsiNamespace));
        XmlDocument::SetAttribute(root, "xmlns:xenc", std::string_view(kXencNamespace));
        XmlDocument::SetAttribute(root, "xmlns:ds", std::string_view(kDsNamespace));
        XmlDocument::SetAttribute(root, "xmlns:invoice", std::string_view(kInvoiceNamespace));
        XmlDocument::SetAttribute(root, "xsi:schemaLocation", std::string_view(schemaLocation));
        XmlDocument::SetAttribute(root, "xmlns", std::string_view(kInvoiceNamespace));
        XmlDocument::SetAttribute(root, "language", std::wstring_view(language));
        XmlDocument::SetAttribute(root, "modus",
                                  std::wstring_view(m_pManager->GetModus() == enProduction ? L"production" : L"test"));
        XmlDocument::SetAttribute(root, "validation_status", static_cast<int32_t>(0));
        doc.AppendChild(root);

        const LONG processing = WriteProcessing(doc, root);
        if (processing != 0) return processing;
        return WritePayload(doc, root);
    });
}

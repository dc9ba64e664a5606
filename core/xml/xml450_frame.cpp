// The 4.50 request writer: its frame (GenerateXML), the root element and the
// MIME check of the attached documents.

#include "xml/generalinvoicerequestxml450.h"

#include "model/invoice.h"
#include "model/invoicecontext.h"

#include <rechnova/comutil.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>

#include <cstdio>
#include <string>

using rechnova::ErrorId;

using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;

namespace {

// The declaration that the handed-back text begins with.
constexpr std::string_view kDeclarationWithoutEncoding = "<?xml version=\"1.0\" standalone=\"no\"?>";
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>";

const wchar_t* W(const CBstr& text) { return text.IsNull() ? L"" : static_cast<const wchar_t*>(text); }

std::wstring FormatLoadError(const wchar_t* call, LONG result, LONG code) {
    wchar_t buf[160];
    std::swprintf(buf, sizeof buf / sizeof buf[0], L"MSXML2:IXMLDocument::%ls returned error <%d>/<%d>", call,
                  static_cast<int>(result), static_cast<int>(code));
    return buf;
}

}  // namespace

CGeneralInvoiceRequestXml450::CGeneralInvoiceRequestXml450() = default;
CGeneralInvoiceRequestXml450::~CGeneralInvoiceRequestXml450() = default;

LONG CGeneralInvoiceRequestXml450::RaiseMissingBlock(const wchar_t* block, const wchar_t* method) {
    return m_pCommon->RaiseError(ErrorId::BlockUndefined, m_pKey, block, method);
}

LONG CGeneralInvoiceRequestXml450::RaiseMissingAddress(const AddressRecord& address) {
    return RaiseMissingBlock(W(address.bstrBlockName), W(address.bstrMethodName));
}

LONG CGeneralInvoiceRequestXml450::CheckMimeTypes() {
    return rechnova::xml::CheckMimeTypes(*m_pCommon, m_pKey, m_pInvoice->documentList);
}

void CGeneralInvoiceRequestXml450::Bind(Invoice& invoice, const InvoiceContext& context) {
    m_pContext = &context;
    m_pKey = context.errorKey;
    m_pInvoice = &invoice;
    m_pCommon = context.common;
    m_lTargetVersion = context.lTargetVersion;
    m_lRecordCounter = 0;
    m_numbers.Clear();
}

bool CGeneralInvoiceRequestXml450::BeginGeneration(Invoice& invoice, const InvoiceContext& context,
                                                   LONG& lTimestamp, std::string& xml, LONG& lValidationError) {
    lTimestamp = 0;
    xml.clear();
    lValidationError = 0;
    Bind(invoice, context);
    return m_pCommon != nullptr;
}

LONG CGeneralInvoiceRequestXml450::AddRequestSchema(std::string& schemaFileName) {
    // Both imports, then the request schema.
    for (const char* import : {kXencSchemaFile, kDsSchemaFile}) {
        const std::string path = rechnova::xml::SchemaFilePath(import);
        if (!rechnova::sys::FileExists(path)) {
            return m_pCommon->RaiseError(ErrorId::SchemaNotLoaded, m_pKey, CBstr::FromUtf8(path));
        }
    }
    schemaFileName = "GeneralInvoiceRequest_" + std::to_string(m_lTargetVersion) + ".xsd";
    const std::string schemaPath = rechnova::xml::SchemaFilePath(schemaFileName);
    if (!rechnova::sys::FileExists(schemaPath)) {
        return m_pCommon->RaiseError(ErrorId::SchemaNotLoaded, m_pKey, CBstr::FromUtf8(schemaPath));
    }
    // Every version shares the invoice namespace.
    if (m_xmlBase.AddSchema(schemaPath, kInvoiceNamespace) != 0) {
        return m_pCommon->RaiseError(ErrorId::SchemaNotLoaded, m_pKey, CBstr::FromUtf8(schemaPath));
    }
    return 0;
}

LONG CGeneralInvoiceRequestXml450::WrittenStatus(LONG written, LONG& lValidationError) {
    if (written == 0 && m_numbers.Field()) {
        // A number its form would write as another value (NaN or an infinity as "0").
        lValidationError = 1;
        const std::wstring value = rechnova::core::DoubleToText(m_numbers.Value());
        return m_pCommon->RaiseError(ErrorId::AmountNotFinite, m_pKey, CBstr::FromUtf8(m_numbers.Field()), value.c_str());
    }
    if (written == 0) return 0;
    lValidationError = 1;
    if (written == E_FAIL) return m_pCommon->RaiseError(ErrorId::XmlDataMissing, m_pKey);
    return written;
}

LONG CGeneralInvoiceRequestXml450::HandBackText(std::string& text, std::string& xml, LONG& lValidationError,
                                                bool& built) {
    // The serialisation writes the declaration with its encoding; a
    // declaration without one is completed (at the start of the text only: the
    // same characters inside an element's text are client data).
    if (text.starts_with(kDeclarationWithoutEncoding)) {
        text.replace(0, kDeclarationWithoutEncoding.size(), kDeclaration);
    }
    xml = std::move(text);
    if (xml.empty() && lValidationError == 0) {
        lValidationError = kEmptyTextValidationError;
        const std::wstring code = std::to_wstring(kEmptyTextValidationError);
        const std::wstring& parseErrorText = m_xmlBase.ParseErrorText();
        built = false;
        return m_pCommon->RaiseError(ErrorId::XmlNotWellFormed, m_pKey, code.c_str(),
                                     parseErrorText.empty() ? L"empty XML stream due to unknown reasons"
                                                            : parseErrorText.c_str());
    }
    return 0;
}

LONG CGeneralInvoiceRequestXml450::GenerateXML(Invoice& invoice, const InvoiceContext& context, LONG& lTimestamp,
                                               std::string& xml, LONG& lValidationError) {
    if (!BeginGeneration(invoice, context, lTimestamp, xml, lValidationError)) return E_POINTER;
    const std::wstring position = std::to_wstring(-m_lTargetVersion);
    return GenerateDocument(lTimestamp, xml, lValidationError, position.c_str(), false);
}

LONG CGeneralInvoiceRequestXml450::GenerateDocument(LONG& lTimestamp, std::string& xml, LONG& lValidationError,
                                                    const wchar_t* documentPosition, bool bOlderForm) {
    // From the first serialisation on, every return hands out the request timestamp.
    bool built = false;
    const LONG status = GuardedAs(SourceName(), RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // MIME types of the attached documents, unless documents are left out.
        // The older standards know no MIME restriction here: the schema judges
        // the documents' types.
        if (!bOlderForm && !(m_pContext->lGenerationAttributes & enGenerateXMLWithoutDocuments)) {
            const LONG mime = CheckMimeTypes();
            if (mime != 0) return mime;
        }

        // The schema files in the module folder.
        std::string schemaFileName;
        if (const LONG schemas = AddRequestSchema(schemaFileName)) return schemas;

        // The document. Its declaration (version 1.0, UTF-8, standalone "no")
        // is written by the serialisation itself.
        std::unique_ptr<XmlDocument> doc;
        try {
            doc = std::make_unique<XmlDocument>();
        } catch (...) {
            return m_pCommon->RaiseError(ErrorId::XmlDocumentFailed, m_pKey, documentPosition);
        }

        if (const LONG written = WrittenStatus(WriteRequest(*doc, schemaFileName), lValidationError)) return written;

        // First serialisation; a failure is recorded (not in the older form)
        // and the validation below then fails.
        built = true;
        std::string text;
        try {
            text = doc->GetXmlUtf8();
        } catch (const com_error& e) {
            text.clear();
            if (!bOlderForm) {
                m_pCommon->SetAbortCode(m_pKey, FormatLoadError(L"get_xml", e.Error(), m_xmlBase.ParseErrorCode()),
                                        m_xmlBase.ParseErrorCode());
            }
        }

        // The document is handed to the caller to free; the serialised text is
        // validated against the schema as a stream (no tree), which also gives
        // the record of a failure.
        m_pContext->Discard([tree = std::shared_ptr<XmlDocument>(std::move(doc))](const std::atomic<bool>& stop) mutable {
            if (!tree->FreeTreeInParts(stop)) return false;
            tree.reset();
            return true;
        });
        m_xmlBase.SetLanguage(m_pCommon->language);  // the refusals the engine words itself
        const bool valid = m_xmlBase.ValidateUtf8(text);
        lValidationError = m_xmlBase.ParseErrorCode();
        if (!valid) {
            const LONG loadResult = m_xmlBase.LoadResult();
            const LONG code = m_xmlBase.ParseErrorCode();
            const std::wstring& parseErrorText = m_xmlBase.ParseErrorText();
            // The older form records the parse-error text as it stands, also when it is empty.
            m_pCommon->SetAbortCode(m_pKey,
                                    parseErrorText.empty() && !bOlderForm
                                        ? FormatLoadError(L"loadXML", loadResult, code)
                                        : parseErrorText,
                                    code);
            // The generated document, for the client to inspect.
            const std::string errorFile = m_pContext->TmpFilename("_error.xml");
            if (!errorFile.empty() && !text.empty()) {
                rechnova::xml::SaveTextFile(errorFile, text);
            } else if (!errorFile.empty() && !bOlderForm) {
                std::remove(errorFile.c_str());  // nothing to keep
            }
            return loadResult;
        }

        return HandBackText(text, xml, lValidationError, built);
    });
    if (status != 0) xml.clear();
    if (built) lTimestamp = m_pInvoice->GetRequestTimestamp();
    return status;
}

XmlElement* CGeneralInvoiceRequestXml450::AppendRootElement(XmlDocument& doc, const std::string& schemaFileName) {
    const std::string schemaLocation =
        std::string(kInvoiceNamespace) + " " + rechnova::xml::LowerFirst(std::string_view(schemaFileName));
    const wchar_t* language = L"de";
    if (m_pInvoice->eDataLanguage == enFrench) language = L"fr";
    else if (m_pInvoice->eDataLanguage == enItalian) language = L"it";

    XmlElement* root = doc.CreateElement("invoice:request");
    XmlDocument::SetAttribute(root, "xmlns:xsi", std::string_view(kXsiNamespace));
    XmlDocument::SetAttribute(root, "xmlns:xenc", std::string_view(kXencNamespace));
    XmlDocument::SetAttribute(root, "xmlns:ds", std::string_view(kDsNamespace));
    XmlDocument::SetAttribute(root, "xmlns:invoice", std::string_view(kInvoiceNamespace));
    XmlDocument::SetAttribute(root, "xsi:schemaLocation", std::string_view(schemaLocation));
    XmlDocument::SetAttribute(root, "xmlns", std::string_view(kInvoiceNamespace));
    XmlDocument::SetAttribute(root, "language", std::wstring_view(language));
    XmlDocument::SetAttribute(root, "modus",
                              std::wstring_view(m_pContext->eModus == enProduction ? L"production" : L"test"));
    XmlDocument::SetAttribute(root, "validation_status", static_cast<int32_t>(0));
    doc.AppendChild(root);
    return root;
}

LONG CGeneralInvoiceRequestXml450::WriteRequest(XmlDocument& doc, const std::string& schemaFileName) {
    return GuardedAs(SourceName(), RECHNOVA_FRAME_SITE, [&]() -> LONG {
        XmlElement* root = AppendRootElement(doc, schemaFileName);
        const LONG processing = WriteProcessing(doc, root);
        if (processing != 0) return processing;
        return WritePayload(doc, root);
    });
}

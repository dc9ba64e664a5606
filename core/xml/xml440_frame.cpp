// The 4.40/4.30 request writer: its frame (GenerateXML) and the root element.

#include "xml/generalinvoicerequestxml440.h"

#include "model/invoice.h"
#include "model/invoicecontext.h"

#include <rechnova/comutil.h>
#include <rechnova/invoicebase.h>

#include <memory>
#include <string>

using rechnova::ErrorId;

using rechnova::xml::XmlDocument;

CGeneralInvoiceRequestXml440::CGeneralInvoiceRequestXml440() = default;
CGeneralInvoiceRequestXml440::~CGeneralInvoiceRequestXml440() = default;

LONG CGeneralInvoiceRequestXml440::GenerateXML(Invoice& invoice, const InvoiceContext& context, LONG& lTimestamp,
                                               std::string& xml, LONG& lValidationError) {
    if (!BeginGeneration(invoice, context, lTimestamp, xml, lValidationError)) return E_POINTER;
    if (m_lTargetVersion != kVersion440 && m_lTargetVersion != kVersion430) return E_INVALIDARG;

    // From the first serialisation on, every return hands out the request timestamp.
    bool built = false;
    const LONG status = Guarded(RECHNOVA_FRAME_SITE, [&]() -> LONG {
        // The older standards know no MIME restriction here: the schema judges
        // the documents' types.

        // The schema files in the module folder.
        std::string schemaFileName;
        if (const LONG schemas = AddRequestSchema(schemaFileName)) return schemas;

        // The document; its declaration is written by the serialisation itself.
        std::unique_ptr<XmlDocument> doc;
        try {
            doc = std::make_unique<XmlDocument>();
        } catch (...) {
            return m_pCommon->RaiseError(ErrorId::XmlDocumentFailed, m_pKey, kDocumentPosition);
        }

        if (const LONG written = WrittenStatus(WriteRequest(*doc, schemaFileName), lValidationError)) return written;

        // First serialisation. Its failure is not looked at: the validation
        // of whatever text was obtained then fails and reports it.
        built = true;
        std::string text;
        try {
            text = doc->GetXmlUtf8();
        } catch (const com_error&) {
            text.clear();
        }

        // The tree is no longer needed: handed off to be freed beside the
        // validation, which reads the text as a stream.
        m_pContext->Discard(std::move(doc));

        // The validation of the serialised text against the schema.
        const bool valid = m_xmlBase.ValidateUtf8(text);
        lValidationError = m_xmlBase.ParseErrorCode();
        if (!valid) {
            // The parse-error text as it stands, also when it is empty.
            m_pCommon->SetAbortCode(m_pKey, m_xmlBase.ParseErrorText(), m_xmlBase.ParseErrorCode());
            const std::string errorFile = m_pContext->TmpFilename("_error.xml");
            if (!errorFile.empty() && !text.empty()) rechnova::xml::SaveTextFile(errorFile, text);
            return m_xmlBase.LoadResult();
        }
        return HandBackText(text, xml, lValidationError, built);
    });
    if (status != 0) xml.clear();
    if (built) lTimestamp = m_pInvoice->GetRequestTimestamp();
    return status;
}

// Single element functions of the 4.50 writer, run outside GenerateXML: the
// writer bound to a manager's request as GenerateXML binds it, and what one
// element function writes into an "invoice:body" of a small document, read
// back for XPath (prefix "invoice").
//
//   ElementOutput out = WriteElement(manager, [](Writer& w, XmlDocument& d, rechnova::xml::XmlElement* body) {
//       return w.WriteTreatment(d, body);
//   });
//   out.dom->SelectNodes("//invoice:treatment")
#pragma once

#include "objects/generalinvoicerequest.h"
#include "objects/rechnova.h"
#include "xml/generalinvoicerequestxml450.h"
#include "xml/xmlbase.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace rechnova::test {

inline constexpr const char* kInvoiceNs = "http://www.forum-datenaustausch.ch/invoice";

// The writer bound to a manager, as GenerateXML binds it.
class BoundWriter : public CGeneralInvoiceRequestXml450 {
public:
    explicit BoundWriter(CRechnova* manager) : m_context(manager->MakeInvoiceContext(450)) {
        Bind(*manager->GetRequest(), m_context);
    }

private:
    InvoiceContext m_context;
};

using ElementWriter =
    std::function<LONG(CGeneralInvoiceRequestXml450&, rechnova::xml::XmlDocument&, rechnova::xml::XmlElement*)>;

// What an element function wrote: its status, the document's text and the
// document read back (null when it cannot be read).
struct ElementOutput {
    LONG status = -1;
    std::string text;
    std::unique_ptr<rechnova::xml::XmlDocument> dom;
};

// Runs `write` with a fresh writer on the body element of a new document: the
// body is the root, or the child of an "invoice:request" root when
// `underRequest`; `keepBlanks` keeps blank text nodes when reading back.
inline ElementOutput WriteElement(CRechnova* manager, const ElementWriter& write, bool underRequest = false,
                                  bool keepBlanks = false) {
    using rechnova::xml::XmlDocument;
    BoundWriter writer(manager);
    XmlDocument doc;
    rechnova::xml::XmlElement* body = doc.CreateElement("invoice:body");
    rechnova::xml::XmlElement* root = underRequest ? doc.CreateElement("invoice:request") : body;
    XmlDocument::SetAttribute(root, "xmlns:invoice", std::string_view(kInvoiceNs));
    doc.AppendChild(root);
    if (underRequest) XmlDocument::AppendChild(root, body);
    ElementOutput out;
    out.status = write(writer, doc, body);
    out.text = doc.GetXmlUtf8();
    rechnova::xml::XmlBase reader;
    out.dom = reader.LoadXMLUtf8(out.text, std::string("xmlns:invoice='") + kInvoiceNs + "'", keepBlanks);
    EXPECT_TRUE(out.dom) << out.text;
    return out;
}

}  // namespace rechnova::test

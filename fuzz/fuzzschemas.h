// The published request schemas of the three versions, parsed once: what the
// invoice targets check their written files against, and what the value mutator
// keeps its changes within.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace rechnova::fuzz {

class RequestSchemas {
public:
    // Reads generalInvoiceRequest_450/440/430.xsd of `folder`; a schema that does not parse ends the run.
    explicit RequestSchemas(const std::string& folder) {
        for (int version : {450, 440, 430}) {
            const std::string path = folder + "/generalInvoiceRequest_" + std::to_string(version) + ".xsd";
            xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(path.c_str());
            xmlSchemaPtr schema = parser ? xmlSchemaParse(parser) : nullptr;
            if (parser) xmlSchemaFreeParserCtxt(parser);
            if (!schema) {
                std::fprintf(stderr, "the schema does not parse: %s\n", path.c_str());
                std::abort();
            }
            m_schemas[version] = schema;
        }
    }
    ~RequestSchemas() {
        for (auto& [version, schema] : m_schemas) xmlSchemaFree(schema);
    }
    RequestSchemas(const RequestSchemas&) = delete;
    RequestSchemas& operator=(const RequestSchemas&) = delete;

    // What the schema of a version finds at fault in a document: the element, and as its
    // message names them the attribute at fault, or for an element that is not expected
    // where it stands the elements expected in its place.
    struct Fault {
        xmlNode* element = nullptr;  // null when the validator names none
        std::string attribute;
        std::vector<std::string> expected;  // local names
        std::string message;                // the validator's
    };

    // The faults of `doc` against the schema of `version`, in the order found; empty when valid
    // (`options`: libxml2's schema validation options).
    std::vector<Fault> Faults(xmlDoc* doc, int version, int options = 0) const {
        std::vector<Fault> faults;
        const auto schema = m_schemas.find(version);
        xmlSchemaValidCtxtPtr validator = schema != m_schemas.end() ? xmlSchemaNewValidCtxt(schema->second) : nullptr;
        if (!validator) return {Fault()};
        if (options != 0) xmlSchemaSetValidOptions(validator, options);
        xmlSchemaSetValidStructuredErrors(validator, OnError, &faults);
        const int verdict = xmlSchemaValidateDoc(validator, doc);
        xmlSchemaFreeValidCtxt(validator);
        if (verdict != 0 && faults.empty()) faults.emplace_back();
        return faults;
    }

    bool Valid(xmlDoc* doc, int version) const { return Faults(doc, version).empty(); }

    // The faults of `doc` (as Faults), which is changed as a reader of the schema of `version`
    // sees it: each attribute it leaves out that the schema gives a default (or a fixed value)
    // put in with that value.
    std::vector<Fault> FillDefaults(xmlDoc* doc, int version) const {
        return Faults(doc, version, XML_SCHEMA_VAL_VC_I_CREATE);
    }

private:
    static void OnError(void* data, xmlErrorPtr error) {
        if (error == nullptr || error->level < XML_ERR_ERROR) return;
        Fault fault;
        auto* node = static_cast<xmlNode*>(error->node);
        if (node != nullptr && node->type == XML_ELEMENT_NODE) fault.element = node;
        const std::string message = error->message != nullptr ? error->message : "";
        fault.message = message;
        // "…, attribute 'name': …", "The attribute 'name' is required but missing."
        if (const size_t at = message.find("attribute '"); at != std::string::npos) {
            const size_t from = at + std::strlen("attribute '");
            fault.attribute = message.substr(from, message.find('\'', from) - from);
        }
        // "This element is not expected. Expected is ( {namespace}name )." or "… Expected is
        // one of ( {namespace}a, {namespace}b )."
        if (const size_t at = message.find("not expected. Expected is"); at != std::string::npos) {
            const size_t open = message.find('(', at), close = message.find(')', at);
            for (size_t from = open; from != std::string::npos && from < close;) {
                const size_t end = std::min(message.find(',', from + 1), close);
                std::string name = message.substr(from + 1, end - from - 1);
                name = name.substr(name.find('}') == std::string::npos ? 0 : name.find('}') + 1);
                name.erase(0, name.find_first_not_of(' '));
                name.erase(name.find_last_not_of(' ') + 1);
                if (!name.empty()) fault.expected.push_back(name);
                from = end < close ? end : std::string::npos;
            }
        }
        static_cast<std::vector<Fault>*>(data)->push_back(fault);
    }

    std::map<int, xmlSchemaPtr> m_schemas;
};

// The xsi:schemaLocation of a document's root; empty when it has none.
inline std::string SchemaLocation(xmlDoc* doc) {
    xmlNode* root = xmlDocGetRootElement(doc);
    if (root == nullptr) return {};
    xmlChar* location =
        xmlGetNsProp(root, reinterpret_cast<const xmlChar*>("schemaLocation"),
                     reinterpret_cast<const xmlChar*>("http://www.w3.org/2001/XMLSchema-instance"));
    std::string text = location != nullptr ? reinterpret_cast<const char*>(location) : "";
    xmlFree(location);
    return text;
}

// The version that a request names in its root's xsi:schemaLocation (the digits
// between the last "_" and ".xsd", as LoadXML reads them); 450 when that names none
// of the three.
inline int VersionOf(xmlDoc* doc) {
    const std::string text = SchemaLocation(doc);
    const size_t xsd = text.rfind(".xsd");
    const size_t underscore = xsd == std::string::npos ? std::string::npos : text.rfind('_', xsd);
    if (underscore == std::string::npos) return 450;
    const std::string digits = text.substr(underscore + 1, xsd - underscore - 1);
    return digits == "440" ? 440 : digits == "430" ? 430 : 450;
}

}  // namespace rechnova::fuzz

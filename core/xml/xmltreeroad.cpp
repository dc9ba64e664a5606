// The tree road of a load: a document whose type declares entities (or
// names an external subset or a parameter entity) is parsed into libxml2's
// tree, its entity expansion bounded before anything expands, validated on
// the tree and copied into a document's store.
#include "xml/xmlbase_parts.h"

#include <rechnova/errortable.h>
#include <rechnova/sysutil.h>

#include <libxml/entities.h>
#include <libxml/hash.h>
#include <libxml/valid.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rechnova::xml::internal {

namespace {

std::string DeclText(const xmlChar* s) { return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// A row of the error table in the sink's module language, as UTF-8; the
// inserts (what the file writes) stay as written.
std::string Worded(const ErrorSink& sink, ErrorId id, const std::string& a = {}, const std::string& b = {},
                   const std::string& c = {}) {
    return sys::ToUtf8(TableText(sink.language, id, sys::FromUtf8(a), sys::FromUtf8(b), sys::FromUtf8(c)));
}

// A name as written: "prefix:local" or "local".
std::string Qualified(const xmlNs* ns, const xmlChar* local) {
    std::string name;
    if (ns != nullptr && ns->prefix != nullptr) name.append(reinterpret_cast<const char*>(ns->prefix)).append(":");
    return name.append(reinterpret_cast<const char*>(local));
}

bool IsXmlBlank(const xmlChar* s) {
    if (s == nullptr) return true;
    for (; *s != 0; ++s) {
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    }
    return true;
}

// The bound of what a tree's entities expand to, taken before anything
// expands: each value's expanded length is added up from the lengths of the
// entities it refers to, one figure per entity (its own references
// included), so that neither the count nor a refusal costs more than the
// text and its declarations. A value within the bounds is then replaced by
// one text node holding the value expanded once, as libxml2 reads it when it
// substitutes entities (AppendList), so that the validator and the copy
// into the store read it in one piece instead of appending one copy of an
// entity at a time.
class EntityBound {
public:
    EntityBound(xmlDoc* doc, uint64_t maxValueBytes, uint64_t maxTotalBytes)
        : m_doc(doc), m_maxValue(maxValueBytes), m_maxTotal(maxTotalBytes) {}

    // False with `sink` filled when a value or all of them would pass the bounds.
    bool Apply(xmlNode* root, ErrorSink& sink) {
        uint64_t total = 0;
        for (xmlNode* node = root; node != nullptr;) {
            if (node->type == XML_ELEMENT_NODE) {
                for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
                    if (!Check(node, a, a->children, total, sink)) return false;
                }
                // The references in its content: the element's value.
                if (!Check(node, nullptr, node->children, total, sink)) return false;
            }
            if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
                node = node->children;
                continue;
            }
            while (node != root && node->next == nullptr) node = node->parent;
            node = node == root ? nullptr : node->next;
        }
        for (const auto& [attribute, length] : m_expand) Expand(attribute, length);
        return true;
    }

private:
    // Adds the value of a list (an attribute's children, or an element's
    // content) to the total; false when a bound is passed.
    bool Check(const xmlNode* element, xmlAttr* attribute, xmlNode* list, uint64_t& total, ErrorSink& sink) {
        bool references = false;
        uint64_t value = 0;
        for (xmlNode* node = list; node != nullptr; node = node->next) {
            uint64_t length = 0;
            const xmlEntity* entity = nullptr;
            if (node->type == XML_ENTITY_REF_NODE) {
                references = true;
                entity = xmlGetDocEntity(m_doc, node->name);
                length = entity != nullptr ? Length(entity) : Bytes(node->content);
            } else if (attribute != nullptr) {
                length = Bytes(node->content);
            } else {
                continue;  // the element's own text is the file's, counted by the file's bound
            }
            value = Add(value, length);
            total = Add(total, length);
            if (!references) continue;
            const char* name = entity != nullptr ? reinterpret_cast<const char*>(entity->name) : "";
            if (value > m_maxValue) return Refuse(sink, element, attribute, name, value, m_maxValue, false);
            if (total > m_maxTotal) return Refuse(sink, element, attribute, name, total, m_maxTotal, true);
        }
        if (references && attribute != nullptr) m_expand.emplace_back(attribute, value);
        return true;
    }

    static uint64_t Add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
    static uint64_t Bytes(const xmlChar* text) { return text != nullptr ? std::strlen(reinterpret_cast<const char*>(text)) : 0; }

    // The expanded length of an entity: its text and the entities it refers
    // to, each counted once however often it is referred to.
    uint64_t Length(const xmlEntity* entity) {
        if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY) return Bytes(entity->content);
        const auto known = m_lengths.find(entity);
        if (known != m_lengths.end()) return known->second;
        m_lengths[entity] = 0;  // a loop (refused by the parser) adds nothing
        const uint64_t length = ListLength(entity->children);
        m_lengths[entity] = length;
        return length;
    }

    uint64_t ListLength(const xmlNode* list) {
        uint64_t length = 0;
        if (list == reinterpret_cast<const xmlNode*>(-1)) return 0;  // libxml2 marks one being built
        for (const xmlNode* node = list; node != nullptr; node = node->next) {
            switch (node->type) {
                case XML_TEXT_NODE:
                case XML_CDATA_SECTION_NODE: length = Add(length, Bytes(node->content)); break;
                case XML_ENTITY_REF_NODE: {
                    const xmlEntity* entity = xmlGetDocEntity(m_doc, node->name);
                    length = Add(length, entity != nullptr ? Length(entity) : Bytes(node->content));
                    break;
                }
                case XML_ELEMENT_NODE: length = Add(length, ListLength(node->children)); break;
                default: break;
            }
        }
        return length;
    }

    // Appends the value of a list as a parser that substitutes entities
    // reads it: the text of the list itself as it stands (the parser has
    // normalized it already), and the replacement text of an entity with its
    // white space (a TAB, a CR or a line feed) normalized to a space, as
    // attribute-value normalization asks and libxml2 does with substitution.
    // libxml2's tree without substitution (xmlNodeListGetString) keeps that
    // white space, which would load another value than any other reader of
    // the file sees.
    void AppendList(std::string& out, const xmlNode* list, bool inEntity = false) {
        if (list == reinterpret_cast<const xmlNode*>(-1)) return;
        for (const xmlNode* node = list; node != nullptr; node = node->next) {
            if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
                if (node->content != nullptr) AppendText(out, reinterpret_cast<const char*>(node->content), inEntity);
            } else if (node->type == XML_ENTITY_REF_NODE) {
                const xmlEntity* entity = xmlGetDocEntity(m_doc, node->name);
                if (entity == nullptr) {
                    if (node->content != nullptr) out += reinterpret_cast<const char*>(node->content);
                } else if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
                    if (entity->content != nullptr) out += reinterpret_cast<const char*>(entity->content);
                } else {
                    AppendList(out, entity->children, true);
                }
            }
        }
    }

    static void AppendText(std::string& out, const char* text, bool normalize) {
        const size_t from = out.size();
        out += text;
        if (!normalize) return;
        for (size_t i = from; i < out.size(); ++i) {
            if (out[i] == '\t' || out[i] == '\n' || out[i] == '\r') out[i] = ' ';
        }
    }

    void Expand(xmlAttr* attribute, uint64_t length) {
        std::string value;
        value.reserve(static_cast<size_t>(length));
        AppendList(value, attribute->children);
        xmlNode* text = xmlNewDocTextLen(m_doc, reinterpret_cast<const xmlChar*>(value.data()), static_cast<int>(value.size()));
        if (text == nullptr) return;  // no memory: the value stays as the parser made it
        xmlFreeNodeList(attribute->children);
        text->parent = reinterpret_cast<xmlNode*>(attribute);
        attribute->children = attribute->last = text;
    }

    static bool Refuse(ErrorSink& sink, const xmlNode* element, const xmlAttr* attribute, const char* entity,
                       uint64_t length, uint64_t limit, bool all) {
        sink.failed = true;
        sink.code = XML_ERR_ENTITY_LOOP;  // libxml2's code for an entity that expands too far
        const std::string elementName = Qualified(element->ns, element->name);
        const std::string where =
            attribute != nullptr
                ? Worded(sink, ErrorId::EntityInAttribute, Qualified(attribute->ns, attribute->name), elementName)
                : Worded(sink, ErrorId::EntityInContent, elementName);
        const std::string beyond =
            Worded(sink, ErrorId::EntityBeyondLimit, std::to_string(length), std::to_string(limit));
        sink.message =
            Worded(sink, all ? ErrorId::EntityBeyondAll : ErrorId::EntityBeyondValue, where, entity, beyond);
        sink.line = static_cast<int>(xmlGetLineNo(element));
        sink.column = 0;
        return false;
    }

    xmlDoc* m_doc;
    uint64_t m_maxValue;
    uint64_t m_maxTotal;
    std::unordered_map<const xmlEntity*, uint64_t> m_lengths;
    std::vector<std::pair<xmlAttr*, uint64_t>> m_expand;
};

}  // namespace

void DropBlankText(xmlNode* node, bool preserve) {
    for (xmlNode* child = node->children; child != nullptr;) {
        xmlNode* next = child->next;
        if (child->type == XML_TEXT_NODE) {
            if (!preserve && IsXmlBlank(child->content)) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            }
        } else if (child->type == XML_ELEMENT_NODE) {
            bool keep = preserve;
            if (xmlChar* space = xmlGetNsProp(child, BAD_CAST "space", XML_XML_NAMESPACE)) {
                if (xmlStrEqual(space, BAD_CAST "preserve")) keep = true;
                else if (xmlStrEqual(space, BAD_CAST "default")) keep = false;
                xmlFree(space);
            }
            DropBlankText(child, keep);
        }
        child = next;
    }
}

xmlNode* FindEntityReference(xmlNode* node) {
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ENTITY_REF_NODE) return child;
        if (child->type == XML_ELEMENT_NODE) {
            if (xmlNode* found = FindEntityReference(child)) return found;
        }
    }
    return nullptr;
}

void RefuseEntityReference(ErrorSink& sink, const std::string& element, const std::string& entity, bool external,
                           int line) {
    sink.failed = true;
    sink.line = line;
    sink.column = 0;
    if (external) {
        // As an external subset: nothing outside the file is ever read.
        sink.code = XML_ERR_EXT_ENTITY_STANDALONE;
        sink.message = Worded(sink, ErrorId::ExternalEntityInElement, element, entity);
        return;
    }
    sink.code = XML_SCHEMAV_MISC;
    sink.message = Worded(sink, ErrorId::EntityReferenceInText, element, entity);
}

bool RefuseEntityReferences(xmlDoc* doc, ErrorSink& sink) {
    xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    const xmlNode* reference = root != nullptr ? FindEntityReference(root) : nullptr;
    if (reference == nullptr) return true;
    const xmlNode* element = reference->parent;
    const xmlEntity* entity = xmlGetDocEntity(doc, reference->name);
    const bool external = entity != nullptr && (entity->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY ||
                                                entity->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY);
    RefuseEntityReference(sink, Qualified(element->ns, element->name), DeclText(reference->name), external,
                          static_cast<int>(xmlGetLineNo(element)));
    return false;
}

// The stored copy of a libxml2 element tree (a document validated on its
// tree): names as written, attribute values with their entities replaced,
// an entity reference in content as the text it stands for.
void CopyIntoStore(XmlDocument::Store& store, const xmlDoc* doc, const xmlNode* root) {
    std::string name;
    auto qualified = [&](const xmlNs* ns, const xmlChar* local) {
        name.clear();
        if (ns != nullptr && ns->prefix != nullptr) name.append(reinterpret_cast<const char*>(ns->prefix)).append(":");
        name.append(reinterpret_cast<const char*>(local));
        return store.Name(name);
    };
    auto text = [](const xmlChar* content) {
        return content != nullptr ? std::string_view(reinterpret_cast<const char*>(content)) : std::string_view();
    };
    XmlElement* parent = nullptr;
    for (const xmlNode* node = root; node != nullptr;) {
        XmlElement* made = nullptr;
        switch (node->type) {
            case XML_ELEMENT_NODE: {
                made = store.NewNode(XmlNodeKind::Element, qualified(node->ns, node->name));
                if (node->ns != nullptr && node->ns->href != nullptr) made->uri = store.Name(text(node->ns->href));
                for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
                    name = "xmlns";
                    if (ns->prefix != nullptr) name.append(":").append(reinterpret_cast<const char*>(ns->prefix));
                    store.AppendAttribute(made, store.Name(name), text(ns->href));
                }
                for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
                    xmlChar* value = xmlNodeListGetString(const_cast<xmlDoc*>(doc), a->children, 1);
                    const std::string* attributeName = qualified(a->ns, a->name);
                    store.AppendAttribute(made, attributeName, text(value));
                    xmlFree(value);
                }
                if (parent != nullptr) XmlDocument::Store::Append(parent, made);
                else store.root = made;
                break;
            }
            case XML_TEXT_NODE: store.AppendTextNode(parent, XmlNodeKind::Text, nullptr, text(node->content)); break;
            case XML_CDATA_SECTION_NODE:
                store.AppendTextNode(parent, XmlNodeKind::CData, nullptr, text(node->content));
                break;
            case XML_COMMENT_NODE: store.AppendTextNode(parent, XmlNodeKind::Comment, nullptr, text(node->content)); break;
            case XML_PI_NODE:
                store.AppendTextNode(parent, XmlNodeKind::ProcessingInstruction, store.Name(text(node->name)),
                                     text(node->content));
                break;
            case XML_ENTITY_REF_NODE: {
                xmlChar* content = xmlNodeGetContent(node);
                store.AppendTextNode(parent, XmlNodeKind::Text, nullptr, text(content));
                xmlFree(content);
                break;
            }
            default: break;
        }
        if (made != nullptr && node->children != nullptr) {
            parent = made;
            node = node->children;
            continue;
        }
        while (node != root && node->next == nullptr) {
            node = node->parent;
            parent = parent != nullptr ? parent->parent : nullptr;
        }
        node = node == root ? nullptr : node->next;
    }
}

namespace {

// The qualified name of a declared attribute.
std::string DeclaredName(const xmlAttribute* a) {
    return a->prefix != nullptr ? DeclText(a->prefix) + ":" + DeclText(a->name) : DeclText(a->name);
}

// "SYSTEM \"s\"" or "PUBLIC \"p\" \"s\"": an external identifier as written.
std::string ExternalIdText(const xmlChar* publicId, const xmlChar* systemId) {
    if (publicId != nullptr) return "PUBLIC \"" + DeclText(publicId) + "\" \"" + DeclText(systemId) + "\"";
    return "SYSTEM \"" + DeclText(systemId) + "\"";
}

// An attribute-list declaration as the document type writes it, rebuilt from what the parser kept.
std::string AttributeDeclarationText(const xmlAttribute* a) {
    std::string type;
    switch (a->atype) {
        case XML_ATTRIBUTE_ID: type = "ID"; break;
        case XML_ATTRIBUTE_IDREF: type = "IDREF"; break;
        case XML_ATTRIBUTE_IDREFS: type = "IDREFS"; break;
        case XML_ATTRIBUTE_ENTITY: type = "ENTITY"; break;
        case XML_ATTRIBUTE_ENTITIES: type = "ENTITIES"; break;
        case XML_ATTRIBUTE_NMTOKEN: type = "NMTOKEN"; break;
        case XML_ATTRIBUTE_NMTOKENS: type = "NMTOKENS"; break;
        case XML_ATTRIBUTE_ENUMERATION:
        case XML_ATTRIBUTE_NOTATION: {
            type = a->atype == XML_ATTRIBUTE_NOTATION ? "NOTATION (" : "(";
            for (const xmlEnumeration* e = a->tree; e != nullptr; e = e->next)
                type += DeclText(e->name) + (e->next != nullptr ? "|" : "");
            type += ")";
            break;
        }
        default: type = "CDATA"; break;
    }
    return "<!ATTLIST " + DeclText(a->elem) + " " + DeclaredName(a) + " " + type +
           (a->def == XML_ATTRIBUTE_FIXED ? " #FIXED" : "") + " \"" + DeclText(a->defaultValue) + "\">";
}

void RefuseDeclaration(ErrorSink& sink, int code, std::string message) {
    sink.failed = true;
    sink.code = code;
    sink.message = std::move(message);
    sink.line = 0;
    sink.column = 0;
}

}  // namespace

bool RefuseDocumentTypeDeclarations(xmlDoc* doc, bool validating, ErrorSink& sink) {
    const xmlDtd* subset = doc != nullptr ? doc->intSubset : nullptr;
    if (subset == nullptr) return true;
    // Nothing outside the file is read: a document type that names a text
    // elsewhere would be judged without it.
    if (validating && (subset->ExternalID != nullptr || subset->SystemID != nullptr)) {
        RefuseDeclaration(sink, XML_ERR_EXT_ENTITY_STANDALONE,
                          Worded(sink, ErrorId::ExternalSubset, ExternalIdText(subset->ExternalID, subset->SystemID)));
        return false;
    }
    if (validating && subset->pentities != nullptr) {
        const xmlEntity* external = nullptr;
        xmlHashScan(
            static_cast<xmlHashTablePtr>(subset->pentities),
            [](void* payload, void* data, const xmlChar*) {
                const auto* entity = static_cast<const xmlEntity*>(payload);
                auto* into = static_cast<const xmlEntity**>(data);
                if (entity != nullptr && *into == nullptr && entity->etype == XML_EXTERNAL_PARAMETER_ENTITY)
                    *into = entity;
            },
            &external);
        if (external != nullptr) {
            RefuseDeclaration(sink, XML_ERR_EXT_ENTITY_STANDALONE,
                              Worded(sink, ErrorId::ExternalParameterEntity, DeclText(external->name),
                                     ExternalIdText(external->ExternalID, external->SystemID)));
            return false;
        }
    }
    if (subset->attributes == nullptr) return true;
    // A default (or #FIXED value) that the parser would add to a start tag:
    // the values of a request file are read from its start tags only. A
    // namespace declaration is named first, since it would also bind a prefix.
    struct Found {
        const xmlAttribute* declaration = nullptr;
        const xmlAttribute* other = nullptr;
    } found;
    xmlHashScan(
        static_cast<xmlHashTablePtr>(subset->attributes),
        [](void* payload, void* data, const xmlChar*) {
            const auto* attribute = static_cast<const xmlAttribute*>(payload);
            auto* into = static_cast<Found*>(data);
            if (attribute == nullptr || attribute->defaultValue == nullptr) return;
            // By the name as declared: "xmlns", or "xmlns:" and what follows it, if anything
            // (libxml2 keeps "xmlns:" unsplit, yet binds its default).
            const bool declaration = attribute->prefix != nullptr
                                         ? xmlStrEqual(attribute->prefix, BAD_CAST "xmlns")
                                         : xmlStrEqual(attribute->name, BAD_CAST "xmlns") ||
                                               xmlStrncmp(attribute->name, BAD_CAST "xmlns:", 6) == 0;
            const xmlAttribute*& slot = declaration ? into->declaration : into->other;
            if (slot == nullptr) slot = attribute;
        },
        &found);
    if (const xmlAttribute* a = found.declaration) {
        RefuseDeclaration(sink, XML_NS_ERR_UNDEFINED_NAMESPACE,
                          Worded(sink, ErrorId::NamespaceDeclarationDefault,
                                 DeclaredName(a) + "=\"" + DeclText(a->defaultValue) + "\"", DeclText(a->elem)));
        return false;
    }
    if (const xmlAttribute* a = validating ? found.other : nullptr) {
        // The element quoted with the declaration after it, as the text names it.
        RefuseDeclaration(sink, XML_DTD_ATTRIBUTE_DEFAULT,
                          Worded(sink, ErrorId::AttributeValueDefault, DeclText(a->defaultValue), DeclaredName(a),
                                 "'" + DeclText(a->elem) + "' (" + AttributeDeclarationText(a) + ")"));
        return false;
    }
    return true;
}

void BoundAttributeDeclarations(xmlParserCtxt* parser, AttributeDeclarationBound& bound, ErrorSink& sink) {
    if (parser == nullptr || parser->sax == nullptr) return;
    bound.sink = &sink;
    bound.next = parser->sax->attributeDecl;
    parser->_private = &bound;
    parser->sax->attributeDecl = [](void* context, const xmlChar* elem, const xmlChar* name, int type, int def,
                                    const xmlChar* defaultValue, xmlEnumeration* tree) {
        auto* ctxt = static_cast<xmlParserCtxt*>(context);
        auto* state = static_cast<AttributeDeclarationBound*>(ctxt->_private);
        if (++state->count <= AttributeDeclarationBound::kMaxDeclarations) {
            if (state->next != nullptr) {
                state->next(context, elem, name, type, def, defaultValue, tree);
            } else if (tree != nullptr) {
                xmlFreeEnumeration(tree);
            }
            return;
        }
        if (tree != nullptr) xmlFreeEnumeration(tree);  // the handler would have kept or freed it
        if (!state->sink->failed) {
            auto text = [](const xmlChar* s) { return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : std::string(); };
            state->sink->failed = true;
            state->sink->code = XML_ERR_ATTRIBUTE_REDEFINED;
            state->sink->message = Worded(*state->sink, ErrorId::TooManyAttributeDeclarations,
                                          std::to_string(AttributeDeclarationBound::kMaxDeclarations), text(name),
                                          text(elem));
            state->sink->line = ctxt->input != nullptr ? ctxt->input->line : 0;
            state->sink->column = 0;
        }
        xmlStopParser(ctxt);
    };
}

bool ApplyEntityBound(xmlDoc* doc, uint64_t maxValueBytes, uint64_t maxTotalBytes, ErrorSink& sink) {
    EntityBound bound(doc, maxValueBytes, maxTotalBytes);
    return bound.Apply(xmlDocGetRootElement(doc), sink);
}

}  // namespace rechnova::xml::internal

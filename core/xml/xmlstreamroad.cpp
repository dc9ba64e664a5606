// The stream road of a load: libxml2's parser reports events and builds no
// element tree; the validator's plug sees every event, and a document that
// is read goes into its store as the events come. A document type that
// declares what only a tree handles stops the stream; the load then takes
// the tree road (xmltreeroad.cpp).
#include "xml/xmlbase_parts.h"

#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/valid.h>

#include <cstring>
#include <string>

namespace rechnova::xml::internal {

namespace {

// An attribute value as the parser hands it on without entity substitution:
// an ampersand that the text wrote as a reference comes as "&#38;", which
// libxml2's own tree and the validator turn back into the character. Any
// other ampersand is an entity reference left unreplaced: false then, since
// the reference is no text of the value.
bool AppendAttributeValue(std::string& out, const xmlChar* begin, const xmlChar* end) {
    const auto* at = reinterpret_cast<const char*>(begin);
    const auto* stop = reinterpret_cast<const char*>(end);
    bool replaced = true;
    while (at < stop) {
        const char* amp = static_cast<const char*>(std::memchr(at, '&', static_cast<size_t>(stop - at)));
        if (amp == nullptr) break;
        out.append(at, static_cast<size_t>(amp - at));
        const bool escaped = stop - amp >= 5 && std::memcmp(amp, "&#38;", 5) == 0;
        replaced = replaced && escaped;
        out += '&';
        at = amp + (escaped ? 5 : 1);
    }
    out.append(at, static_cast<size_t>(stop - at));
    return replaced;
}

// The handler's user data stays the parser (the standard callbacks need it);
// the state hangs on the parser's private pointer.
StreamState& StateOf(void* context) {
    return *static_cast<StreamState*>(static_cast<xmlParserCtxt*>(context)->_private);
}

// Adds the element to the store: its namespace declarations, then its
// attributes (those that a DTD defaults are left out, as libxml2 leaves them).
void StoreStartElement(StoreBuilder& b, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                       int namespaceCount, const xmlChar** namespaces, int attributeCount, int defaultedCount,
                       const xmlChar** attributes) {
    b.Flush();
    XmlElement* element = b.store.NewNode(XmlNodeKind::Element, b.Name(prefix, localname));
    element->uri = b.Uri(uri);
    static const xmlChar kXmlns[] = "xmlns";
    for (int i = 0; i < namespaceCount; ++i) {
        const xmlChar* declared = namespaces[2 * i];
        const xmlChar* href = namespaces[2 * i + 1];
        const std::string* name = declared != nullptr ? b.Name(kXmlns, declared) : b.Name(nullptr, kXmlns);
        b.store.AppendAttribute(element, name, href != nullptr ? reinterpret_cast<const char*>(href) : "");
    }
    for (int i = 0; i < attributeCount - defaultedCount; ++i) {
        const xmlChar** a = attributes + 5 * i;
        const std::string* name = b.Name(a[1], a[0]);  // before the value: it may use the scratch
        b.scratch.clear();
        if (!AppendAttributeValue(b.scratch, a[3], a[4])) b.unreplacedReference = true;
        b.store.AppendAttribute(element, name, b.scratch);
    }
    if (b.current != nullptr) {
        XmlDocument::Store::Append(b.current, element);
    } else if (b.store.root == nullptr) {
        b.store.root = element;
    }
    b.current = element;
}

void StreamStartElement(void* context, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                        int namespaceCount, const xmlChar** namespaces, int attributeCount, int defaultedCount,
                        const xmlChar** attributes) {
    StreamState* state = &StateOf(context);
    state->rootSeen = true;
    const int line = state->parser->input != nullptr ? state->parser->input->line : 0;
    state->open.push_back({localname, line});
    if (state->builder != nullptr) {
        StoreStartElement(*state->builder, localname, prefix, uri, namespaceCount, namespaces, attributeCount,
                          defaultedCount, attributes);
    }
}

void StreamEndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    StreamState* state = &StateOf(context);
    if (!state->open.empty()) state->open.pop_back();
    if (StoreBuilder* b = state->builder; b != nullptr && b->current != nullptr) {
        b->Flush();
        b->current = b->current->parent;
    }
}

void StoreCharacters(void* context, const xmlChar* text, int length) {
    StateOf(context).builder->AddText(XmlNodeKind::Text, text, length);
}

void StoreCData(void* context, const xmlChar* text, int length) {
    StateOf(context).builder->AddText(XmlNodeKind::CData, text, length);
}

void StoreComment(void* context, const xmlChar* text) {
    StoreBuilder& b = *StateOf(context).builder;
    b.Flush();
    if (b.current != nullptr) {
        b.store.AppendTextNode(b.current, XmlNodeKind::Comment, nullptr,
                               text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
}

void StoreProcessingInstruction(void* context, const xmlChar* target, const xmlChar* data) {
    StoreBuilder& b = *StateOf(context).builder;
    b.Flush();
    if (b.current != nullptr && target != nullptr) {
        b.store.AppendTextNode(b.current, XmlNodeKind::ProcessingInstruction, b.store.Name(reinterpret_cast<const char*>(target)),
                               data != nullptr ? reinterpret_cast<const char*>(data) : "");
    }
}

void StreamReference(void* context, const xmlChar* name) {
    StreamState* state = &StateOf(context);
    if (state->referenceFound || state->open.empty()) return;
    state->referenceFound = true;
    state->referenceName = name ? reinterpret_cast<const char*>(name) : "";
    state->referenceParent = reinterpret_cast<const char*>(state->open.back().name);
    state->referenceLine = state->open.back().line;
}

// A document type declaration can declare entities, whose values only a tree
// road replaces. The stream road goes on through a document type that
// declares none: the parse stops (and the text is loaded again on the tree
// road) only when a general entity is declared, or an external subset or a
// parameter entity is named. An attribute-list declaration stops it too: the
// stream validator would see the defaults it declares, which libxml2's tree
// leaves out. The parser reports each declaration before any content,
// wherever the document type stands in the prolog.
void TakeTreeRoad(void* context) {
    StreamState& state = StateOf(context);
    state.doctypeSeen = true;
    xmlStopParser(state.parser);
}

void StreamDoctype(void* context, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId) {
    if (externalId != nullptr || systemId != nullptr) {
        TakeTreeRoad(context);
        return;
    }
    xmlSAX2InternalSubset(context, name, externalId, systemId);
}

void StreamEntityDecl(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
    TakeTreeRoad(context);
}

void StreamUnparsedEntityDecl(void* context, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
    TakeTreeRoad(context);
}

void StreamAttributeDecl(void* context, const xmlChar*, const xmlChar*, int, int, const xmlChar*,
                         xmlEnumeration* tree) {
    if (tree != nullptr) xmlFreeEnumeration(tree);  // the handler owns it
    TakeTreeRoad(context);
}

xmlEntity* StreamParameterEntity(void* context, const xmlChar*) {
    TakeTreeRoad(context);
    return nullptr;
}

}  // namespace

// Watches the document type for what only the tree road handles.
void WatchDoctype(xmlParserCtxt* parser) {
    xmlSAXHandler* sax = parser->sax;
    sax->internalSubset = StreamDoctype;
    sax->entityDecl = StreamEntityDecl;
    sax->unparsedEntityDecl = StreamUnparsedEntityDecl;
    sax->attributeDecl = StreamAttributeDecl;
    sax->getParameterEntity = StreamParameterEntity;
}

// Turns the parser's handler into one that builds no element tree: the
// validator's plug sees every event, the content stays a stream. The
// document node and its DTD are still made (by the standard handler), so that
// declared entities behave as they do in a load.
void UseStreamHandler(xmlParserCtxt* parser, StreamState& state) {
    xmlSAXHandler* sax = parser->sax;
    sax->startElementNs = StreamStartElement;
    sax->endElementNs = StreamEndElement;
    sax->startElement = nullptr;
    sax->endElement = nullptr;
    sax->characters = nullptr;
    sax->ignorableWhitespace = nullptr;
    sax->cdataBlock = nullptr;
    sax->comment = nullptr;
    sax->processingInstruction = nullptr;
    sax->reference = StreamReference;
    if (state.builder != nullptr) {
        sax->characters = StoreCharacters;
        sax->ignorableWhitespace = StoreCharacters;
        sax->cdataBlock = StoreCData;
        sax->comment = StoreComment;
        sax->processingInstruction = StoreProcessingInstruction;
    }
    state.parser = parser;
    parser->_private = &state;
}

}  // namespace rechnova::xml::internal

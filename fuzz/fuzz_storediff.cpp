// The document store against libxml2's own tree of the same bytes: each input
// is loaded by XmlBase::LoadXMLBytes and read by xmlCtxtReadMemory with
// XML_PARSE_NONET, once without a schema and once with the request schema of the
// input's own version (the one its root's xsi:schemaLocation names; the tree then
// validated by xmlSchemaValidateDoc). The store must load exactly what libxml2
// reads without an error, and with the schema exactly what is also valid. Of a
// loaded document, every element must hold what libxml2's tree holds: the name as
// written, the namespace URI, the attributes in order with their values
// (namespace declarations first, entities replaced), the text content, and the
// children in order: elements, and the runs of text, CDATA, comments and
// processing instructions between them. An entity reference in element content is
// read as the text it stands for. A document whose type declares entities (as
// libxml2 reads it, not by a search of its bytes) is compared too: the runs of text
// and of what entities stand for taken together, as libxml2 substitutes them, within
// the store's bound of expanded text (a document beyond it must be refused); its
// verdicts are those of libxml2's tree read with substitution (XML_PARSE_NOENT), and
// with the schema the store's rule besides: an entity reference left among element
// content cannot be validated, so such a document is refused. The store's own
// refusals of what libxml2 reads are no difference, and the store must refuse them:
// a document type that gives a namespace declaration a default, and one of more
// attribute declarations than its bound. A difference ends the run with the path of
// the element and what differs.
// The store grows where its parser's arrays and its own blocks grow: its custom mutator
// (one change in eight) widens an element to 63-65 or 255-257 attributes, lengthens an
// attribute value to just below, at or beyond 4 KiB or 64 KiB, or nests an element
// 250-258 deep; seeds made by fuzz_seeds (corpus/storediff) stand at those points. With
// RECHNOVA_FUZZ_COUNTS set, it writes at its end how far the documents that libxml2 read
// (and so the store loaded) reached: the most attributes on one element (namespace
// declarations among them), the longest attribute value, the deepest element.
#include "fuzzcheck.h"
#include "fuzzenv.h"
#include "fuzzschemas.h"

#include "xml/xmlbase.h"
#include "xml/xmlbase_parts.h"

#include <rechnova/sysutil.h>

#include <libxml/parser.h>
#include <libxml/entities.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace {

using rechnova::xml::XmlBase;
using rechnova::xml::XmlDocument;
using rechnova::xml::XmlElement;
using rechnova::xml::XmlNodeKind;

// The store's bound on the attribute declarations of a document type.
constexpr size_t kMaxAttributeDeclarations = rechnova::xml::internal::AttributeDeclarationBound::kMaxDeclarations;
const char kSchemaNamespace[] = "http://www.forum-datenaustausch.ch/invoice";
std::string SchemaFile(int version) {
    return std::string(RECHNOVA_FUZZ_SCHEMAS) + "/generalInvoiceRequest_" + std::to_string(version) + ".xsd";
}

std::string Text(const xmlChar* text) { return text != nullptr ? reinterpret_cast<const char*>(text) : ""; }

// libxml2's content of a node (an element, an attribute or an entity reference).
std::string ContentOf(const xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = Text(content);
    xmlFree(content);
    return text;
}

std::string Qualified(const xmlNs* ns, const xmlChar* name) {
    std::string qualified = ns != nullptr && ns->prefix != nullptr ? Text(ns->prefix) + ":" : std::string();
    return qualified + Text(name);
}

// The first error (not a warning) that libxml2 reports while it is caught.
struct Errors {
    bool failed = false;
    std::string first;
    static void On(void* context, xmlError* error) {
        auto* errors = static_cast<Errors*>(context);
        if (error == nullptr || error->level < XML_ERR_ERROR || errors->failed) return;
        errors->failed = true;
        errors->first = Text(reinterpret_cast<const xmlChar*>(error->message));
    }
};

void Quiet(void*, const char*, ...) {}

// What libxml2 makes of the bytes: its tree when it read them without an error,
// and whether the tree is valid against the schema of the input's version.
struct Reference {
    xmlDoc* doc = nullptr;
    bool read = false;
    bool valid = false;
    std::string why;         // libxml2's first error
    size_t declarations = 0;  // attribute declarations the parser reported, repeats included
    ~Reference() { xmlFreeDoc(doc); }
};

void ReadReference(std::string_view bytes, int options, const rechnova::fuzz::RequestSchemas& schemas,
                   Reference& out) {
    Errors errors;
    xmlSetStructuredErrorFunc(&errors, Errors::On);
    xmlSetGenericErrorFunc(nullptr, Quiet);
    xmlParserCtxt* parser = xmlNewParserCtxt();
    if (parser == nullptr) std::abort();
    // Counts the attribute declarations as the parser reports them, then lets libxml2 file them.
    static attributeDeclSAXFunc file = nullptr;
    static size_t* count = nullptr;
    file = parser->sax->attributeDecl;
    count = &out.declarations;
    parser->sax->attributeDecl = [](void* context, const xmlChar* elem, const xmlChar* name, int type, int def,
                                    const xmlChar* defaultValue, xmlEnumeration* tree) {
        ++*count;
        file(context, elem, name, type, def, defaultValue, tree);
    };
    out.doc = xmlCtxtReadMemory(parser, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                XML_PARSE_NONET | options);
    xmlFreeParserCtxt(parser);
    out.read = out.doc != nullptr && !errors.failed && xmlDocGetRootElement(out.doc) != nullptr;
    out.why = errors.first;
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    if (out.read) {
        const auto faults = schemas.Faults(out.doc, rechnova::fuzz::VersionOf(out.doc));
        out.valid = faults.empty();
        if (!faults.empty() && out.why.empty()) out.why = faults.front().message;
    }
}

// Whether the document type declares entities (general or parameter), as libxml2 read it.
bool DeclaresEntities(const xmlDoc* doc) {
    for (const xmlDtd* dtd : {doc->intSubset, doc->extSubset}) {
        if (dtd == nullptr) continue;
        for (const xmlNode* n = dtd->children; n != nullptr; n = n->next)
            if (n->type == XML_ENTITY_DECL) return true;
        if (dtd->entities != nullptr || dtd->pentities != nullptr) return true;
    }
    return false;
}

// Whether the document type gives a namespace declaration a default: an attribute named
// "xmlns", or "xmlns:" and whatever follows (nothing too: libxml2 binds a default of
// "xmlns:" as well). libxml2 binds that namespace, the store refuses a namespace no start
// tag shows.
bool DefaultsANamespace(const xmlDoc* doc) {
    for (const xmlDtd* dtd : {doc->intSubset, doc->extSubset}) {
        if (dtd == nullptr) continue;
        for (const xmlNode* n = dtd->children; n != nullptr; n = n->next) {
            if (n->type != XML_ATTRIBUTE_DECL) continue;
            const auto* a = reinterpret_cast<const xmlAttribute*>(n);
            if (a->defaultValue == nullptr) continue;
            const std::string name = a->prefix != nullptr ? Text(a->prefix) + ":" + Text(a->name) : Text(a->name);
            if (name == "xmlns" || name.starts_with("xmlns:")) return true;
        }
    }
    return false;
}

// Whether an entity reference stands among element content below the node.
bool ReferenceInContent(const xmlNode* node) {
    for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ENTITY_REF_NODE) return true;
        if (c->type == XML_ELEMENT_NODE && ReferenceInContent(c)) return true;
    }
    return false;
}

// The bytes of all attribute values and texts of a tree: what its entities expanded to, at most.
uint64_t TreeBytes(const xmlNode* node) {
    uint64_t bytes = 0;
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE)
            bytes += node->content != nullptr ? xmlStrlen(node->content) : 0;
        if (node->type != XML_ELEMENT_NODE) continue;
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) bytes += TreeBytes(a->children);
        bytes += TreeBytes(node->children);
    }
    return bytes;
}

// Whether the runs of text are compared taken together (a document that declares entities),
// and the bytes of its tree read with substitution.
bool g_joinTexts = false;
uint64_t g_expandedBytes = 0;

const char* KindName(XmlNodeKind kind) {
    switch (kind) {
        case XmlNodeKind::Element: return "element";
        case XmlNodeKind::Text: return "text";
        case XmlNodeKind::CData: return "CDATA";
        case XmlNodeKind::Comment: return "comment";
        case XmlNodeKind::ProcessingInstruction: return "processing instruction";
    }
    return "?";
}

// The kind that a node of libxml2's tree is read as; false for one the store does not keep.
bool KindOf(const xmlNode* node, XmlNodeKind& kind) {
    switch (node->type) {
        case XML_ELEMENT_NODE: kind = XmlNodeKind::Element; return true;
        case XML_TEXT_NODE:
        case XML_ENTITY_REF_NODE: kind = XmlNodeKind::Text; return true;
        case XML_CDATA_SECTION_NODE: kind = XmlNodeKind::CData; return true;
        case XML_COMMENT_NODE: kind = XmlNodeKind::Comment; return true;
        case XML_PI_NODE: kind = XmlNodeKind::ProcessingInstruction; return true;
        default: return false;
    }
}

[[noreturn]] void Differs(const std::string& where, const std::string& what, const std::string& tree,
                          const std::string& stored) {
    std::fprintf(stderr, "the store differs from libxml2's tree at %s: %s\n  libxml2: [%s]\n  store:   [%s]\n",
                 where.c_str(), what.c_str(), tree.c_str(), stored.c_str());
    std::abort();
}

// An attribute's value as a reader gets it: its text, and what each entity reference in it
// stands for with every white-space character a blank (the replacement text is normalized
// as the value is; a character reference in the entity's value was replaced when the
// entity was declared).
std::string AttributeValue(const xmlAttr* attribute) {
    if (!g_joinTexts) return ContentOf(reinterpret_cast<const xmlNode*>(attribute));
    std::string value;
    for (const xmlNode* c = attribute->children; c != nullptr; c = c->next) {
        if (c->type != XML_ENTITY_REF_NODE) {
            value += ContentOf(c);
            continue;
        }
        std::string replaced = ContentOf(c);
        for (char& ch : replaced)
            if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
        value += replaced;
    }
    return value;
}

void Compare(const xmlNode* tree, const XmlElement* stored, const std::string& where);

void CompareElement(const xmlNode* tree, const XmlElement* stored, const std::string& where) {
    const std::string name = Qualified(tree->ns, tree->name);
    if (XmlDocument::Name(stored) != name) Differs(where, "the name", name, std::string(XmlDocument::Name(stored)));
    const std::string uri = tree->ns != nullptr ? Text(tree->ns->href) : std::string();
    if (XmlDocument::NamespaceUri(stored) != uri)
        Differs(where, "the namespace URI", uri, std::string(XmlDocument::NamespaceUri(stored)));

    std::string expected, got;
    for (const xmlNs* ns = tree->nsDef; ns != nullptr; ns = ns->next)
        expected += (ns->prefix != nullptr ? "xmlns:" + Text(ns->prefix) : std::string("xmlns")) + "=\"" +
                    Text(ns->href) + "\" ";
    for (const xmlAttr* a = tree->properties; a != nullptr; a = a->next)
        expected += Qualified(a->ns, a->name) + "=\"" + AttributeValue(a) + "\" ";
    for (auto* a = XmlDocument::FirstAttribute(stored); a != nullptr; a = XmlDocument::NextAttribute(a))
        got += std::string(XmlDocument::AttributeName(a)) + "=\"" + std::string(XmlDocument::AttributeValue(a)) + "\" ";
    if (got != expected) Differs(where, "the attributes", expected, got);

    const std::string content = ContentOf(tree);
    if (XmlDocument::Content(stored) != content) Differs(where, "the text content", content, XmlDocument::Content(stored));

    const XmlElement* child = XmlDocument::FirstChild(stored);
    int position = 0;
    for (const xmlNode* c = tree->children; c != nullptr; c = c->next) {
        XmlNodeKind kind;
        if (!KindOf(c, kind)) continue;
        if (g_joinTexts && kind == XmlNodeKind::Text) {
            // The text up to the next node of another kind, on both sides.
            std::string expected, got;
            for (; c != nullptr && KindOf(c, kind) && kind == XmlNodeKind::Text; c = c->next) expected += ContentOf(c);
            for (; child != nullptr && XmlDocument::Kind(child) == XmlNodeKind::Text; child = XmlDocument::Next(child))
                got += std::string(XmlDocument::Text(child));
            ++position;
            if (got != expected) Differs(where + "/" + std::to_string(position) + ":text", "the text", expected, got);
            if (c == nullptr) break;
            c = c->prev;  // the loop steps on to the node after the text
            continue;
        }
        ++position;
        const std::string at = where + "/" + std::to_string(position) + ":" + KindName(kind) +
                               (kind == XmlNodeKind::Element ? "(" + Qualified(c->ns, c->name) + ")" : "");
        if (child == nullptr) Differs(at, "a child missing", KindName(kind), "");
        Compare(c, child, at);
        child = XmlDocument::Next(child);
    }
    if (child != nullptr)
        Differs(where, "a child more", "", std::string(KindName(XmlDocument::Kind(child))) + " " +
                                               std::string(XmlDocument::Kind(child) == XmlNodeKind::Element
                                                               ? XmlDocument::Name(child)
                                                               : XmlDocument::Text(child)));
}

void Compare(const xmlNode* tree, const XmlElement* stored, const std::string& where) {
    XmlNodeKind kind = XmlNodeKind::Element;
    KindOf(tree, kind);
    if (XmlDocument::Kind(stored) != kind)
        Differs(where, "the kind of node", KindName(kind), KindName(XmlDocument::Kind(stored)));
    switch (tree->type) {
        case XML_ELEMENT_NODE: CompareElement(tree, stored, where); return;
        case XML_ENTITY_REF_NODE: {
            const std::string text = ContentOf(tree);
            if (XmlDocument::Text(stored) != text)
                Differs(where, "the text of an entity reference", text, std::string(XmlDocument::Text(stored)));
            return;
        }
        case XML_PI_NODE:
            if (XmlDocument::Name(stored) != Text(tree->name))
                Differs(where, "the target of a processing instruction", Text(tree->name),
                        std::string(XmlDocument::Name(stored)));
            [[fallthrough]];
        default:
            if (XmlDocument::Text(stored) != Text(tree->content))
                Differs(where, "the text", Text(tree->content), std::string(XmlDocument::Text(stored)));
    }
}

struct Session {
    rechnova::fuzz::RequestSchemas schemas{RECHNOVA_FUZZ_SCHEMAS};
    XmlBase plain;
    std::map<int, XmlBase> validating;  // by version

    Session() {
        for (int version : {450, 440, 430})
            rechnova::fuzz::Check(validating[version].AddSchema(SchemaFile(version), kSchemaNamespace) == S_OK,
                                  "a request schema did not compile for the store");
    }
};

// One verdict of the store against libxml2's, and the documents compared when both loaded.
void CompareLoad(XmlBase& loader, std::string_view bytes, const Reference& reference, bool expected,
                 const char* which) {
    const std::unique_ptr<XmlDocument> stored = loader.LoadXMLBytes(bytes);
    // A document whose entities expand beyond the store's bound is refused by it before anything expands.
    if (expected && !stored && g_joinTexts && loader.Record().parseErrorCode == XML_ERR_ENTITY_LOOP &&
        g_expandedBytes >= XmlBase::kMaxValueBytes)
        return;
    // The store's own refusals of what libxml2 reads: a namespace bound by a default of the
    // document type, and more attribute declarations than its bound. It refuses them always.
    if (reference.doc != nullptr) {
        const bool defaultsANamespace = DefaultsANamespace(reference.doc);
        const bool beyondBound = reference.declarations > kMaxAttributeDeclarations;
        const LONG code = loader.Record().parseErrorCode;
        if (expected && !stored && code == XML_NS_ERR_UNDEFINED_NAMESPACE && defaultsANamespace) return;
        if (expected && !stored && code == XML_ERR_ATTRIBUTE_REDEFINED && beyondBound) return;
        if (stored && defaultsANamespace) {
            std::fprintf(stderr, "%s: the store loads a document type that gives a namespace declaration a default\n", which);
            std::abort();
        }
        if (stored && beyondBound) {
            std::fprintf(stderr, "%s: the store loads a document type of %zu attribute declarations (bound %zu)\n",
                         which, reference.declarations, kMaxAttributeDeclarations);
            std::abort();
        }
    }
    if ((stored != nullptr) != expected) {
        std::fprintf(stderr, "%s: libxml2 %s, the store %s\n  libxml2: %s\n  store:   %s\n", which,
                     expected ? "reads it" : "refuses it", stored ? "loads it" : "refuses it", reference.why.c_str(),
                     rechnova::sys::ToUtf8(loader.ParseErrorText()).c_str());
        std::abort();
    }
    if (!stored) return;
    rechnova::fuzz::Check(stored->DocumentElement() == nullptr, "a stored document holds a libxml2 tree");
    const xmlNode* root = xmlDocGetRootElement(reference.doc);
    rechnova::fuzz::Check(stored->Root() != nullptr, "a loaded document without a root");
    Compare(root, stored->Root(), std::string(which) + ":/" + Qualified(root->ns, root->name));
}

// How far a tree reaches at the store's growth points.
struct Reach {
    size_t attributes = 0;  // on one element, namespace declarations among them
    size_t value = 0;       // the longest attribute value, in bytes
    size_t depth = 0;       // of the deepest element
};

void Measure(const xmlNode* node, size_t depth, Reach& reach) {
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        size_t attributes = 0;
        for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) ++attributes;
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
            ++attributes;
            reach.value = std::max(reach.value, ContentOf(reinterpret_cast<const xmlNode*>(a)).size());
        }
        reach.attributes = std::max(reach.attributes, attributes);
        reach.depth = std::max(reach.depth, depth);
        Measure(node->children, depth + 1, reach);
    }
}

// The band of `n` among the growth points: the points themselves, and what lies between.
std::string Band(size_t n, std::initializer_list<size_t> points) {
    size_t below = 0;
    for (size_t point : points) {
        if (n == point) return std::to_string(n);
        if (n < point) return below + 1 == point ? std::to_string(below) : std::to_string(below + 1) + "-" + std::to_string(point - 1);
        below = point;
    }
    return ">" + std::to_string(below);
}

void CountReach(const xmlDoc* doc) {
    Reach reach;
    Measure(xmlDocGetRootElement(doc), 1, reach);
    rechnova::fuzz::CountReply("read: most attributes on one element", Band(reach.attributes, {0, 63, 64, 65, 255, 256, 257}));
    rechnova::fuzz::CountReply("read: longest attribute value (bytes)",
                               Band(reach.value, {0, 4095, 4096, 4097, 65535, 65536, 65537}));
    rechnova::fuzz::CountReply("read: deepest element", Band(reach.depth, {1, 254, 255, 256, 257}));
}

// The start tags of a text: where each one's name begins (after '<').
std::vector<size_t> StartTags(const std::string& text) {
    std::vector<size_t> tags;
    for (size_t at = text.find('<'); at != std::string::npos && at + 1 < text.size(); at = text.find('<', at + 1))
        if (std::isalpha(static_cast<unsigned char>(text[at + 1])) || text[at + 1] == '_') tags.push_back(at + 1);
    return tags;
}

template <class Random>
size_t Pick(Random& random, std::initializer_list<size_t> choices) {
    return *(choices.begin() + random() % choices.size());
}

// An element with 63-65 or 255-257 attributes: attributes of new names added after its name.
template <class Random>
void Widen(std::string& text, Random& random) {
    const std::vector<size_t> tags = StartTags(text);
    if (tags.empty()) return;
    size_t at = tags[random() % tags.size()];
    while (at < text.size() && !std::strchr(" \t\r\n/>", text[at])) ++at;
    const size_t end = text.find('>', at);
    const size_t present = end == std::string::npos ? 0 : std::count(text.begin() + at, text.begin() + end, '=');
    const size_t want = Pick(random, {63, 64, 65, 255, 256, 257});
    const size_t base = random() % 100000;
    std::string added;
    for (size_t k = present; k < want; ++k) added += " w" + std::to_string(base + k) + "=\"" + std::to_string(k) + "\"";
    text.insert(at, added);
}

// An attribute value just below, at or beyond 4 KiB or 64 KiB (its own bytes repeated), as the
// inputs' bound lets it (the longest seed's length).
template <class Random>
void Lengthen(std::string& text, Random& random, size_t maxSize) {
    std::vector<size_t> values;
    for (size_t at = text.find("=\""); at != std::string::npos; at = text.find("=\"", at + 2)) values.push_back(at + 2);
    if (values.empty()) return;
    const size_t begin = values[random() % values.size()];
    const size_t end = text.find('"', begin);
    if (end == std::string::npos) return;
    std::string value = text.substr(begin, end - begin);
    if (value.empty() || value.find_first_of("<&") != std::string::npos) value = "x";
    const size_t want = Pick(random, {4095, 4096, 4097, 65535, 65536, 65537});
    if (want <= end - begin || text.size() + want - (end - begin) > maxSize) return;
    std::string longer;
    while (longer.size() < want) longer += value;
    longer.resize(want);
    text.replace(begin, end - begin, longer);
}

// A chain of 250-258 nested elements inside an element.
template <class Random>
void Deepen(std::string& text, Random& random) {
    std::vector<size_t> ends;
    for (size_t tag : StartTags(text)) {
        const size_t end = text.find('>', tag);
        if (end != std::string::npos && text[end - 1] != '/') ends.push_back(end + 1);
    }
    if (ends.empty()) return;
    const size_t depth = 250 + random() % 9;
    std::string chain;
    for (size_t k = 0; k < depth; ++k) chain += "<d>";
    for (size_t k = 0; k < depth; ++k) chain += "</d>";
    text.insert(ends[random() % ends.size()], chain);
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    std::minstd_rand random(seed);
    if (random() % 8 != 0) return LLVMFuzzerMutate(data, size, maxSize);
    std::string text(reinterpret_cast<const char*>(data), size);
    switch (random() % 3) {
        case 0: Widen(text, random); break;
        case 1: Lengthen(text, random, maxSize); break;
        default: Deepen(text, random); break;
    }
    if (text.size() > maxSize || text.size() == size) return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, text.data(), text.size());
    return text.size();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rechnova::fuzz::WriteCountsAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rechnova::fuzz::BeginInput(data, size);
    static Session session;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Reference reference;
    ReadReference(bytes, 0, session.schemas, reference);
    if (reference.read) CountReach(reference.doc);
    // A document type that declares entities: the store expands each value once, as libxml2's
    // tree read with substitution shows it.
    g_joinTexts = reference.read && DeclaresEntities(reference.doc);
    bool referenceInContent = false;
    if (g_joinTexts) {
        referenceInContent = ReferenceInContent(xmlDocGetRootElement(reference.doc));
        // The store reads an entity reference among element content as the text it stands
        // for (markup and all as text): the elements are compared with the tree that shows the
        // reference, its text and the attribute values with what libxml2 substitutes.
        Reference substituted;
        ReadReference(bytes, XML_PARSE_NOENT, session.schemas, substituted);
        reference.valid = substituted.valid;
        reference.why = substituted.why;
        g_expandedBytes = substituted.read ? TreeBytes(xmlDocGetRootElement(substituted.doc)) : 0;
        // libxml2's own bounds of substitution refuse what the store may still expand: not judged.
        if (!substituted.read) return 0;
    }
    CompareLoad(session.plain, bytes, reference, reference.read, "without a schema");
    const int version = reference.read ? rechnova::fuzz::VersionOf(reference.doc) : 450;
    const std::string which = "with the " + std::to_string(version) + " schema";
    CompareLoad(session.validating.at(version), bytes, reference, reference.valid && !referenceInContent, which.c_str());
    return 0;
}

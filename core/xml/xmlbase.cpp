// XmlBase on libxml2: the schema cache, the validating load with the first
// failure's record and its text, and the schema's date and duration texts.
// The load chooses its road: the stream (xmlstreamroad.cpp) or, for a
// document type that declares entities, the tree (xmltreeroad.cpp); the
// document it gives is an XmlDocument (xmldocument.cpp).
#include "xml/xmlbase_parts.h"

#include "xml/xmlchar.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/comptr.h>
#include <rechnova/comutil.h>
#include <rechnova/errortable.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <libxml/catalog.h>
#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/valid.h>
#include <libxml/schemasInternals.h>
#include <libxml/xmlschemastypes.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlregexp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rechnova::xml {

namespace internal {

namespace {

bool RaisedWhileReadingInput(int domain) {
    return domain == XML_FROM_I18N || domain == XML_FROM_IO || domain == XML_FROM_BUFFER || domain == XML_FROM_MEMORY;
}

}  // namespace

void OnStructuredError(void* context, xmlError* error) {
    auto* sink = static_cast<ErrorSink*>(context);
    if (sink == nullptr || error == nullptr) return;
    if (error->level < XML_ERR_ERROR) {
        if (sink->firstWarning.empty() && error->message != nullptr) sink->firstWarning = error->message;
        return;
    }
    if (sink->failed) return;  // the first failure only
    sink->failed = true;
    sink->code = error->code;
    sink->message = error->message != nullptr ? error->message : "";
    xmlParserCtxt* parser = sink->parser;
    if (parser != nullptr && parser->input != nullptr) {
        // Validity errors while streaming carry no position: the parser's is where the
        // validator stands. Parser errors carry their own line and column.
        if (error->domain != XML_FROM_SCHEMASV && error->line > 0) {
            sink->line = error->line;
            sink->column = error->int2;
        } else {
            sink->line = parser->input->line;
            sink->column = parser->input->col;
        }
        // Conversion and input errors are raised while libxml2 grows its input
        // buffer, when the parser's pointers may still point into the old
        // block; counting the consumed bytes then would read freed memory.
        if (!RaisedWhileReadingInput(error->domain)) sink->bytes = xmlByteConsumed(parser);
    } else {
        sink->line = error->line;
        sink->column = error->int2;
    }
}

void OnGenericError(void*, const char*, ...) {}

namespace {

// A com_error with the HRESULT and a description for its error info.
com_error MakeComError(HRESULT hr, const std::string& description) {
    rechnova::ComPtr<IErrorInfo> info;
    rechnova::ComPtr<ICreateErrorInfo> create;
    if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
        std::wstring text = rechnova::sys::FromUtf8(description);
        create->SetDescription(text.data());
        info = create.As<IErrorInfo>(IID_IErrorInfo);
    }
    return com_error(hr, info.detach());
}

}  // namespace

void Throw(HRESULT hr, const std::string& description) { throw MakeComError(hr, description); }

}  // namespace internal

using namespace internal;

namespace {

const char kSourceName[] = "XmlBase";

// Characters (not bytes) in the first `bytes` bytes of a UTF-8 text.
long CharactersBefore(std::string_view utf8, long bytes) {
    if (bytes <= 0) return 0;
    const size_t end = std::min(static_cast<size_t>(bytes), utf8.size());
    long count = 0;
    for (size_t i = 0; i < end; ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++count;
    }
    return count;
}

struct DocFree {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};

bool EqualsNoCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        const char ca = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        const char cb = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (ca != cb) return false;
    }
    return *a == *b;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path with its last component matched without regard to case.
std::string ResolveNoCase(const std::string& path) {
    if (IsFile(path)) return path;
    const size_t cut = path.find_last_of('/');
    const std::string folder = cut == std::string::npos ? std::string(".") : path.substr(0, cut + 1);
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    std::string found = FindFileNoCase(folder, name);
    return found.empty() ? path : found;
}

// A text in memory that a parser reads in pieces, where it lies (the
// library's own memory parser would copy it whole first).
struct MemoryInput {
    const char* next;
    size_t left;

    static int Read(void* context, char* buffer, int length) {
        auto* input = static_cast<MemoryInput*>(context);
        const size_t n = std::min(input->left, static_cast<size_t>(std::max(length, 0)));
        std::memcpy(buffer, input->next, n);
        input->next += n;
        input->left -= n;
        return static_cast<int>(n);
    }
    static int Close(void*) { return 0; }
};

xmlParserCtxt* NewMemoryParser(MemoryInput& input) {
    return xmlCreateIOParserCtxt(nullptr, nullptr, MemoryInput::Read, MemoryInput::Close, &input,
                                 XML_CHAR_ENCODING_NONE);
}

}  // namespace

// ================================================================ library

void StartXmlLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        // The built-in schema types are otherwise made on first use, unguarded
        // against two threads compiling their first schemas at once.
        xmlSchemaInitTypes();
#ifdef LIBXML_CATALOG_ENABLED
        // Likewise the catalogs, which the entity loader consults first.
        xmlInitializeCatalog();
#endif
        // Local files only, for documents and for schema imports alike.
        xmlSetExternalEntityLoader(xmlNoNetExternalEntityLoader);
    });
}

std::string FindFileNoCase(const std::string& folder, const std::string& name) {
    if (name.empty()) return {};
    std::string base = folder.empty() ? std::string("./") : folder;
    if (base.back() != '/') base += '/';
    if (IsFile(base + name)) return base + name;
    if (name.find('/') != std::string::npos) return {};
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) return {};
    std::string best;
    while (dirent* entry = ::readdir(dir)) {
        if (!EqualsNoCase(entry->d_name, name.c_str())) continue;
        if (!IsFile(base + entry->d_name)) continue;
        if (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0) best = entry->d_name;
    }
    ::closedir(dir);
    return best.empty() ? std::string() : base + best;
}

std::string SchemaFilePath(const std::string& name) {
    // A schema found beside the module is taken from there from then on: setters
    // ask for it on every call. One not found is looked for again.
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> known;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = known.find(name); it != known.end()) return it->second;
    }
    const std::string folder = CInvoiceBase::GetModuleDirectory();
    std::string found = FindFileNoCase(folder, name);
    if (found.empty()) return folder + name;
    const std::lock_guard<std::mutex> lock(mutex);
    return known.emplace(name, std::move(found)).first->second;
}

namespace {

constexpr const char* kXsdNamespace = "http://www.w3.org/2001/XMLSchema";

bool IsXsdElement(const xmlNode* node, const char* local) {
    return node->type == XML_ELEMENT_NODE && node->ns != nullptr && node->ns->href != nullptr &&
           xmlStrEqual(node->ns->href, BAD_CAST kXsdNamespace) && xmlStrEqual(node->name, BAD_CAST local);
}

std::string PropertyOf(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, BAD_CAST name);
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// A qualified type name without its prefix.
std::string LocalTypeName(const std::string& qualified) {
    const size_t colon = qualified.rfind(':');
    return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
}

// The type of an attribute or element declaration: its type attribute, or
// the base of the restriction of its own simple type; empty for neither.
std::string DeclaredType(xmlNode* declaration) {
    const std::string type = PropertyOf(declaration, "type");
    if (!type.empty()) return LocalTypeName(type);
    for (xmlNode* child = declaration->children; child != nullptr; child = child->next) {
        if (!IsXsdElement(child, "simpleType")) continue;
        for (xmlNode* step = child->children; step != nullptr; step = step->next)
            if (IsXsdElement(step, "restriction")) return LocalTypeName(PropertyOf(step, "base"));
    }
    return std::string();
}

template <class Visit>
void VisitXsdTree(xmlNode* node, Visit&& visit) {
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        visit(node);
        VisitXsdTree(node->children, visit);
    }
}

FloatingPointNames ReadFloatingPointNames(const std::string& schemaPath) {
    FloatingPointNames names;
    xmlDoc* doc = xmlReadFile(schemaPath.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return names;
    // The named simple types by their base.
    std::unordered_map<std::string, std::string> bases;
    VisitXsdTree(xmlDocGetRootElement(doc), [&](xmlNode* node) {
        if (IsXsdElement(node, "simpleType") && !PropertyOf(node, "name").empty())
            bases[PropertyOf(node, "name")] = DeclaredType(node);
    });
    auto floating = [&](std::string type) {
        for (int step = 0; step < 64 && !type.empty(); ++step) {
            if (type == "double" || type == "float") return true;
            const auto base = bases.find(type);
            if (base == bases.end()) return false;
            type = base->second;
        }
        return false;
    };
    VisitXsdTree(xmlDocGetRootElement(doc), [&](xmlNode* node) {
        const bool attribute = IsXsdElement(node, "attribute");
        if (!attribute && !IsXsdElement(node, "element")) return;
        const std::string name = PropertyOf(node, "name");
        if (name.empty() || !floating(DeclaredType(node))) return;
        (attribute ? names.attributes : names.elements).insert(name);
    });
    xmlFreeDoc(doc);
    return names;
}


// The restriction facets of one derivation step into `facets`: lengths narrowed, the step's
// patterns as one group, the enumeration of the most derived step that has one.
void TakeRestrictionFacets(xmlNode* restriction, ValueFacets& facets) {
    std::vector<std::string> patterns;
    std::vector<std::string> enumeration;
    for (xmlNode* facet = restriction->children; facet != nullptr; facet = facet->next) {
        if (facet->type != XML_ELEMENT_NODE) continue;
        const std::string value = PropertyOf(facet, "value");
        size_t number = 0;
        const bool isNumber =
            std::from_chars(value.data(), value.data() + value.size(), number).ec == std::errc() && !value.empty();
        if (IsXsdElement(facet, "pattern")) patterns.push_back(value);
        else if (IsXsdElement(facet, "enumeration")) enumeration.push_back(value);
        else if (isNumber && (IsXsdElement(facet, "maxLength") || IsXsdElement(facet, "length")))
            facets.maxLength = std::min(facets.maxLength, number);
        if (isNumber && (IsXsdElement(facet, "minLength") || IsXsdElement(facet, "length")))
            facets.minLength = std::max(facets.minLength, number);
    }
    if (!patterns.empty()) facets.patterns.push_back(std::move(patterns));
    if (facets.enumeration.empty()) facets.enumeration = std::move(enumeration);
}

// The child of `node` that is the schema element `local`; null when none.
xmlNode* XsdChild(xmlNode* node, const char* local) {
    for (xmlNode* child = node != nullptr ? node->children : nullptr; child != nullptr; child = child->next)
        if (IsXsdElement(child, local)) return child;
    return nullptr;
}

ValueFacets ReadValueFacets(const std::string& schemaPath, const std::string& owner, const std::string& member) {
    ValueFacets facets;
    xmlDoc* doc = xmlReadFile(schemaPath.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return facets;
    xmlNode* root = xmlDocGetRootElement(doc);
    // The schema's named types, simple and complex.
    std::unordered_map<std::string, xmlNode*> types;
    for (xmlNode* node = root != nullptr ? root->children : nullptr; node != nullptr; node = node->next)
        if ((IsXsdElement(node, "simpleType") || IsXsdElement(node, "complexType")) && !PropertyOf(node, "name").empty())
            types[PropertyOf(node, "name")] = node;
    xmlNode* declaration = nullptr;
    if (const auto found = types.find(owner); found != types.end())
        VisitXsdTree(found->second->children, [&](xmlNode* node) {
            if (declaration == nullptr && (IsXsdElement(node, "element") || IsXsdElement(node, "attribute")) &&
                PropertyOf(node, "name") == member)
                declaration = node;
        });
    if (declaration != nullptr) {
        facets.declared = true;
        facets.required = IsXsdElement(declaration, "attribute") && PropertyOf(declaration, "use") == "required";
        // From the declaration's own simple type, or its named type, down the chain of bases.
        xmlNode* type = XsdChild(declaration, "simpleType");
        std::string next = LocalTypeName(PropertyOf(declaration, "type"));
        for (int step = 0; step < 64; ++step) {
            if (type == nullptr) {
                const auto named = types.find(next);
                if (named == types.end()) break;  // a built-in type: no further facets
                type = named->second;
            }
            xmlNode* derivation = XsdChild(type, "restriction");
            if (derivation == nullptr)
                if (xmlNode* content = XsdChild(type, "simpleContent"))
                    derivation = XsdChild(content, "restriction") ? XsdChild(content, "restriction")
                                                                   : XsdChild(content, "extension");
            if (derivation == nullptr) break;
            if (IsXsdElement(derivation, "restriction")) TakeRestrictionFacets(derivation, facets);
            type = XsdChild(derivation, "simpleType");
            next = LocalTypeName(PropertyOf(derivation, "base"));
        }
    }
    xmlFreeDoc(doc);
    return facets;
}

// True when the XML Schema pattern `pattern` matches the whole of `utf8`; a pattern that does
// not compile matches nothing.
bool MatchesPattern(const std::string& pattern, const std::string& utf8) {
    xmlRegexp* regexp = xmlRegexpCompile(BAD_CAST pattern.c_str());
    if (regexp == nullptr) return false;
    const bool matched = xmlRegexpExec(regexp, BAD_CAST utf8.c_str()) == 1;
    xmlRegFreeRegexp(regexp);
    return matched;
}

}  // namespace

const FloatingPointNames& FloatingPointNamesOf(const std::string& schemaPath) {
    static std::mutex mutex;
    static std::map<std::string, FloatingPointNames> read;
    const std::lock_guard<std::mutex> lock(mutex);
    auto found = read.find(schemaPath);
    if (found == read.end()) found = read.emplace(schemaPath, ReadFloatingPointNames(schemaPath)).first;
    return found->second;
}

const ValueFacets& ValueFacetsOf(const std::string& schemaPath, const std::string& owner, const std::string& member) {
    static std::mutex mutex;
    static std::map<std::string, ValueFacets> read;
    const std::lock_guard<std::mutex> lock(mutex);
    const std::string key = schemaPath + '\n' + owner + '\n' + member;
    auto found = read.find(key);
    if (found == read.end()) found = read.emplace(key, ReadValueFacets(schemaPath, owner, member)).first;
    return found->second;
}

FacetBreak BreakOfFacets(const ValueFacets& facets, std::wstring_view value) {
    if (value.size() < facets.minLength || value.size() > facets.maxLength) return FacetBreak::Length;
    const std::string utf8 = Utf8FromWide(value);
    if (!facets.enumeration.empty() &&
        std::find(facets.enumeration.begin(), facets.enumeration.end(), utf8) == facets.enumeration.end())
        return FacetBreak::Form;
    for (const std::vector<std::string>& step : facets.patterns)
        if (std::none_of(step.begin(), step.end(), [&](const std::string& p) { return MatchesPattern(p, utf8); }))
            return FacetBreak::Form;
    return FacetBreak::None;
}

bool ParseSelectionNamespaces(std::string_view text, std::vector<NamespaceDecl>& out) {
    out.clear();
    std::vector<NamespaceDecl> result;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t i = 0;
    const size_t n = text.size();
    while (true) {
        while (i < n && blank(text[i])) ++i;
        if (i == n) break;
        if (text.substr(i, 5) != "xmlns") return false;
        i += 5;
        std::string prefix;
        bool isDefault = true;
        if (i < n && text[i] == ':') {
            isDefault = false;
            ++i;
            while (i < n && text[i] != '=' && !blank(text[i]) && text[i] != ':') prefix += text[i++];
            if (prefix.empty()) return false;
        }
        while (i < n && blank(text[i])) ++i;
        if (i == n || text[i] != '=') return false;
        ++i;
        while (i < n && blank(text[i])) ++i;
        if (i == n || (text[i] != '\'' && text[i] != '"')) return false;
        const char quote = text[i++];
        const size_t close = text.find(quote, i);
        if (close == std::string_view::npos) return false;
        std::string uri(text.substr(i, close - i));
        i = close + 1;
        if (i < n && !blank(text[i])) return false;
        if (isDefault) continue;  // XPath 1.0 has no default namespace for names
        if (uri.empty()) return false;
        result.emplace_back(std::move(prefix), std::move(uri));
    }
    out = std::move(result);
    return true;
}

// ================================================================ XmlBase

XmlBase::XmlBase() { StartXmlLibrary(); }

XmlBase::~XmlBase() {
    if (m_schema != nullptr) xmlSchemaFree(m_schema);
}

void XmlBase::ClearRecord() { m_record = ParseErrorRecord(); }


HRESULT XmlBase::AddSchema(const std::string& schemaPath, const std::string& namespaceUri) {
    ClearRecord();
    if (namespaceUri.empty()) {
        if (m_schema != nullptr) xmlSchemaFree(m_schema);
        m_schema = nullptr;
        return S_OK;
    }
    try {
        const std::string path = ResolveNoCase(schemaPath);
        if (!IsFile(path)) Throw(E_FAIL, "The schema file '" + schemaPath + "' does not exist.");
        ErrorSink sink;
        ErrorScope scope(&sink);
        xmlSchemaParserCtxt* parser = xmlSchemaNewParserCtxt(path.c_str());
        if (parser == nullptr) Throw(E_OUTOFMEMORY, "The schema parser could not be created.");
        xmlSchemaSetParserStructuredErrors(parser, OnStructuredError, &sink);
        xmlSchema* schema = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
        if (schema == nullptr || sink.failed) {
            if (schema != nullptr) xmlSchemaFree(schema);
            std::string description = "The schema '" + path + "' could not be compiled";
            const std::string& why = !sink.message.empty() ? sink.message : sink.firstWarning;
            if (!why.empty()) description += ": " + TrimLineBreaks(why);
            Throw(E_FAIL, description);
        }
        const std::string target =
            schema->targetNamespace != nullptr ? reinterpret_cast<const char*>(schema->targetNamespace) : "";
        if (target != namespaceUri) {
            xmlSchemaFree(schema);
            Throw(E_FAIL, "The target namespace '" + target + "' of the schema '" + path + "' is not the namespace '" +
                              namespaceUri + "'.");
        }
        if (m_schema != nullptr) xmlSchemaFree(m_schema);
        m_schema = schema;
        return S_OK;
    } catch (com_error& e) {
        LogException(e, __TIMESTAMP__, kSourceName, __LINE__, false);
    } catch (...) {
        LogException(__TIMESTAMP__, kSourceName, __LINE__, false);
    }
    const int32_t code = LastExceptionCode();
    return code < 0 ? code : E_FAIL;
}

std::unique_ptr<XmlDocument> XmlBase::LoadXML(std::wstring_view text, const std::string& selectionNamespaces,
                                              bool preserveWhiteSpace) {
    const std::string utf8 = Utf8FromWide(text);
    return Load(utf8, text, selectionNamespaces, preserveWhiteSpace, false, true);
}

std::unique_ptr<XmlDocument> XmlBase::LoadXMLUtf8(std::string_view text, const std::string& selectionNamespaces,
                                                  bool preserveWhiteSpace) {
    return Load(text, std::wstring_view(), selectionNamespaces, preserveWhiteSpace, false, true);
}

std::unique_ptr<XmlDocument> XmlBase::LoadXMLBytes(std::string_view bytes) {
    return Load(bytes, std::wstring_view(), std::string(), true, true, true, true);
}

bool XmlBase::ValidateUtf8(std::string_view text) {
    Load(text, std::wstring_view(), std::string(), true, false, false);
    return m_record.loadResult == kLoaded;
}

std::unique_ptr<XmlDocument> XmlBase::Load(std::string_view utf8, std::wstring_view wide,
                                           const std::string& selectionNamespaces, bool preserveWhiteSpace,
                                           bool declaredEncoding, bool buildTree, bool intoStore, bool doctype) {
    ClearRecord();
    m_onTree = doctype;
    if (utf8.size() > static_cast<size_t>(INT_MAX)) {
        m_record.loadResult = E_OUTOFMEMORY;
        return nullptr;
    }

    // While streaming, the validator sees attribute values with their entity
    // references unreplaced; a text that declares entities is validated on
    // its tree instead, where the values are those that a reader gets. The
    // parser tells: a load whose document type declares what only the tree
    // road handles stops there and runs again with `doctype` set.
    const bool onTree = m_schema != nullptr && doctype;
    const bool watchDoctype = !doctype && (m_schema != nullptr || intoStore);
    // Without a libxml2 tree: the text is only streamed through the validator,
    // or into the store of a document for reading. A text that declares
    // entities goes into a tree first, which the store then copies.
    const bool storeStream = intoStore && !doctype;
    const bool streaming = (!buildTree || storeStream) && !onTree;

    ErrorSink sink;
    sink.language = m_language;
    StreamState stream;
    std::unique_ptr<XmlDocument> stored;
    std::optional<StoreBuilder> builder;
    if (intoStore) stored = std::make_unique<XmlDocument>();
    if (storeStream) {
        builder.emplace(*stored->m_store);
        stream.builder = &*builder;
    }
    xmlDoc* doc = nullptr;
    bool wellFormed = false;
    AttributeDeclarationBound attributeDeclarations;
    {
        ErrorScope scope(&sink);
        if (utf8.empty()) {
            // libxml2 makes no parser for an empty buffer; report what it says of one.
            sink.failed = true;
            sink.code = XML_ERR_DOCUMENT_EMPTY;
            sink.message = "Document is empty";
        } else {
            MemoryInput input{utf8.data(), utf8.size()};
            xmlParserCtxt* parser = NewMemoryParser(input);
            if (parser == nullptr) {
                m_record.loadResult = E_OUTOFMEMORY;
                return nullptr;
            }
            // No entity substitution, no DTD loading, no network. A text made from
            // a wide string is UTF-8 whatever its declaration says.
            // A document that is only read keeps short texts inside their nodes:
            // fewer allocations to build and to free.
            xmlCtxtUseOptions(parser, XML_PARSE_NONET | (declaredEncoding ? 0 : XML_PARSE_IGNORE_ENC));
            if (streaming) UseStreamHandler(parser, stream);
            if (doctype) BoundAttributeDeclarations(parser, attributeDeclarations, sink);
            if (watchDoctype) {
                stream.parser = parser;
                parser->_private = &stream;
                WatchDoctype(parser);
            }
            sink.parser = parser;
            xmlSchemaValidCtxt* validator = nullptr;
            xmlSchemaSAXPlugStruct* plug = nullptr;
            if (m_schema != nullptr && !onTree) {
                validator = xmlSchemaNewValidCtxt(m_schema);
                if (validator != nullptr) {
                    xmlSchemaSetValidStructuredErrors(validator, OnStructuredError, &sink);
                    plug = xmlSchemaSAXPlug(validator, &parser->sax, &parser->userData);
                }
                if (plug == nullptr) {
                    if (validator != nullptr) xmlSchemaFreeValidCtxt(validator);
                    xmlFreeParserCtxt(parser);
                    m_record.loadResult = E_OUTOFMEMORY;
                    return nullptr;
                }
            }
            xmlParseDocument(parser);
            if (plug != nullptr) xmlSchemaSAXUnplug(plug);
            sink.parser = nullptr;
            doc = parser->myDoc;
            parser->myDoc = nullptr;
            wellFormed = parser->wellFormed != 0;
            xmlFreeParserCtxt(parser);
            if (validator != nullptr) xmlSchemaFreeValidCtxt(validator);
            if (doctype && !sink.failed && wellFormed && doc != nullptr) {
                // Before anything expands the entities of the document type.
                if (RefuseDocumentTypeDeclarations(doc, onTree, sink) &&
                    ApplyEntityBound(doc, kMaxValueBytes, m_maxTextBytes, sink) && onTree)
                    RefuseEntityReferences(doc, sink);
            }
            if (onTree && !sink.failed && wellFormed && doc != nullptr) {
                validator = xmlSchemaNewValidCtxt(m_schema);
                if (validator == nullptr) {
                    xmlFreeDoc(doc);
                    m_record.loadResult = E_OUTOFMEMORY;
                    return nullptr;
                }
                xmlSchemaSetValidStructuredErrors(validator, OnStructuredError, &sink);
                xmlSchemaValidateDoc(validator, doc);
                xmlSchemaFreeValidCtxt(validator);
            }
        }
    }
    std::unique_ptr<xmlDoc, DocFree> owned(doc);
    if (stream.doctypeSeen) {
        owned.reset();
        stored.reset();
        return Load(utf8, wide, selectionNamespaces, preserveWhiteSpace, declaredEncoding, buildTree, intoStore, true);
    }
    const bool hasRoot = streaming ? stream.rootSeen : doc != nullptr && xmlDocGetRootElement(doc) != nullptr;

    if (!sink.failed && (!wellFormed || !hasRoot)) {
        sink.failed = true;
        sink.code = 0;
        sink.message = rechnova::sys::ToUtf8(TableText(m_language, ErrorId::XmlTextNotWellFormed));
    }
    if (!sink.failed && builder && builder->unreplacedReference) {
        // Never reached while the parser reports every document type
        // declaration; a reference is no text of the value it stands in.
        sink.failed = true;
        sink.code = XML_SCHEMAV_MISC;
        sink.message = rechnova::sys::ToUtf8(TableText(m_language, ErrorId::XmlAttributeReferenceUnreplaced));
    }
    if (!sink.failed && m_schema != nullptr && streaming && stream.referenceFound) {
        // The same failure as the tree road's, from the stream's record of the reference.
        RefuseEntityReference(sink, stream.referenceParent, stream.referenceName, false, stream.referenceLine);
    }

    if (sink.failed) {
        m_record.loadResult = kNotLoaded;
        m_record.parseErrorCode = sink.code != 0 ? sink.code : 1;
        m_record.reason = rechnova::sys::FromUtf8(TrimLineBreaks(sink.message));
        m_record.line = std::max(sink.line, 0);
        m_record.linepos = std::max(sink.column, 0);
        m_record.filepos = CharactersBefore(utf8, sink.bytes);
        if (m_record.srcText.empty()) {
            if (wide.data() != nullptr || utf8.empty()) {
                FillSrcText(wide, m_record);
            } else {
                FillSrcTextAround(utf8, sink.bytes, m_record);
            }
        }
        // A written text that holds a character XML cannot carry: the record
        // says which character and where, from the text itself.
        if (!buildTree && sink.code == XML_ERR_INVALID_CHAR) DescribeBadCharacter(utf8, m_record);
        BuildParseErrorText();
        return nullptr;
    }

    if (!buildTree) return nullptr;  // valid; m_record says kLoaded
    if (intoStore) {
        if (!storeStream) CopyIntoStore(*stored->m_store, doc, xmlDocGetRootElement(doc));
        return stored;
    }
    if (!preserveWhiteSpace) DropBlankText(reinterpret_cast<xmlNode*>(doc), false);
    std::vector<NamespaceDecl> ns;
    ParseSelectionNamespaces(selectionNamespaces, ns);  // a text that does not parse declares nothing
    auto document = std::make_unique<XmlDocument>(owned.get(), std::move(ns));
    owned.release();
    return document;
}

namespace {

// One character of a text as the writer encodes it (kWrittenNonScalar): UTF-8,
// and beyond U+10FFFF the longer forms of the same pattern; a byte that
// begins no such form stands for itself. The number of bytes it takes.
size_t DecodeWritten(std::string_view text, size_t at, uint32_t& c) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 1;
    if (lead >= 0xC0 && lead < 0xE0) length = 2;
    else if (lead >= 0xE0 && lead < 0xF0) length = 3;
    else if (lead >= 0xF0 && lead < 0xF8) length = 4;
    else if (lead >= 0xF8 && lead < 0xFC) length = 5;
    else if (lead >= 0xFC && lead < 0xFE) length = 6;
    else if (lead == 0xFE) length = 7;
    if (length == 1 || at + length > text.size()) {
        c = lead;
        return 1;
    }
    uint64_t value = length == 7 ? 0 : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            c = lead;
            return 1;
        }
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    c = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
    return length;
}

// The name that a tag beginning at `at` (just after its '<') gives.
std::string_view TagName(std::string_view text, size_t at) {
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\r' && text[end] != '\n' &&
           text[end] != '>' && text[end] != '/')
        ++end;
    return text.substr(at, end - at);
}

}  // namespace

void XmlBase::DescribeBadCharacter(std::string_view utf8, ParseErrorRecord& record) {
    // The first character that XML cannot carry: the one the parser stopped at.
    size_t at = 0;
    uint32_t c = 0;
    size_t length = 0;
    for (; at < utf8.size(); at += length) {
        length = DecodeWritten(utf8, at, c);
        if (!IsXmlChar(c)) break;
    }
    if (at >= utf8.size()) return;

    // Its place: inside a start tag (an attribute's value), or in the text of an element.
    const size_t tag = utf8.rfind('<', at);
    std::string element;
    std::string attribute;
    size_t excerptEnd = utf8.size();
    if (tag != std::string_view::npos) {
        const size_t closed = utf8.find('>', tag);
        if (closed != std::string_view::npos && closed < at) {
            // Text: the element whose start tag comes last before it.
            size_t start = tag;
            while (start != std::string_view::npos && start + 1 < utf8.size() &&
                   (utf8[start + 1] == '/' || utf8[start + 1] == '!' || utf8[start + 1] == '?'))
                start = start == 0 ? std::string_view::npos : utf8.rfind('<', start - 1);
            if (start != std::string_view::npos) element = std::string(TagName(utf8, start + 1));
            const size_t next = utf8.find('<', at);
            excerptEnd = next == std::string_view::npos ? utf8.size() : next;
        } else {
            element = std::string(TagName(utf8, tag + 1));
            // The attribute whose quoted value holds it.
            char quote = 0;
            size_t nameStart = 0;
            size_t nameEnd = 0;
            for (size_t i = tag + 1 + element.size(); i < at; ++i) {
                const char ch = utf8[i];
                if (quote != 0) {
                    if (ch == quote) quote = 0;
                } else if (ch == '"' || ch == '\'') {
                    quote = ch;
                } else if (ch == '=') {
                    nameEnd = i;
                    while (nameEnd > tag && (utf8[nameEnd - 1] == ' ' || utf8[nameEnd - 1] == '\t' ||
                                             utf8[nameEnd - 1] == '\r' || utf8[nameEnd - 1] == '\n'))
                        --nameEnd;
                    nameStart = nameEnd;
                    while (nameStart > tag && utf8[nameStart - 1] != ' ' && utf8[nameStart - 1] != '\t' &&
                           utf8[nameStart - 1] != '\r' && utf8[nameStart - 1] != '\n')
                        --nameStart;
                }
            }
            if (quote != 0 && nameEnd > nameStart) attribute = std::string(utf8.substr(nameStart, nameEnd - nameStart));
            excerptEnd = closed == std::string_view::npos ? utf8.size() : closed + 1;
        }
    }

    char number[16];
    std::snprintf(number, sizeof number, "0x%X", static_cast<unsigned>(c));
    std::string reason = std::string("Char ") + number + " out of allowed range";
    if (!attribute.empty()) reason += " in the value of attribute '" + attribute + "'";
    else if (!element.empty()) reason += " in the text";
    if (!element.empty()) reason += " of element '" + element + "'";
    record.reason = rechnova::sys::FromUtf8(reason);
    record.filepos = CharactersBefore(utf8, static_cast<long>(at));

    // The excerpt: the tag (or text) around the character, at most 300
    // characters before it and 100 after (the parse-error text shows 400),
    // each character XML cannot carry shown as U+FFFD.
    constexpr size_t kBefore = 300;
    constexpr size_t kAfter = 100;
    const size_t tagStart = tag == std::string_view::npos ? 0 : tag;
    size_t from = at;
    for (size_t n = 0; from > tagStart && n < kBefore; ++n) {
        --from;
        while (from > tagStart && (static_cast<unsigned char>(utf8[from]) & 0xC0) == 0x80) --from;
    }
    std::wstring excerpt;
    size_t after = 0;
    for (size_t i = from; i < excerptEnd && (i <= at || after < kAfter);) {
        uint32_t ch = 0;
        const size_t n = DecodeWritten(utf8, i, ch);
        excerpt += IsXmlChar(ch) ? static_cast<wchar_t>(ch) : L'\xFFFD';
        if (i > at) ++after;
        i += n;
    }
    record.srcText = std::move(excerpt);
}

void XmlBase::FillSrcTextAround(std::string_view utf8, long bytes, ParseErrorRecord& record) {
    // Only a window around the failure is widened, so that a refused large
    // text never has a wide copy.
    constexpr size_t kWindow = 65536;
    const size_t at = std::min(static_cast<size_t>(std::max(bytes, 0L)), utf8.size());
    if (at == 0) {
        FillSrcText(rechnova::sys::FromUtf8(std::string(utf8.substr(0, 2 * kWindow))), record);
        return;
    }
    size_t from = at > kWindow ? at - kWindow : 0;
    while (from > 0 && (static_cast<unsigned char>(utf8[from]) & 0xC0) == 0x80) --from;  // a whole character
    const std::wstring window = rechnova::sys::FromUtf8(std::string(utf8.substr(from, at - from + kWindow)));
    ParseErrorRecord local = record;
    local.filepos = CharactersBefore(utf8.substr(from), static_cast<long>(at - from));
    FillSrcText(window, local);
    record.srcText = local.srcText;
}

void XmlBase::FillSrcText(std::wstring_view text, ParseErrorRecord& record) {
    const long n = static_cast<long>(text.size());
    long p = record.filepos;
    if (p == 0) {
        long lineFeed = 0;  // position of the line feed before the line; 0 for line 1
        size_t from = 0;
        for (long i = 1; i < record.line; ++i) {
            const size_t found = text.find(L'\n', from);
            if (found == std::wstring_view::npos) break;
            lineFeed = static_cast<long>(found);
            from = found + 1;
        }
        p = lineFeed + record.linepos;
        record.filepos = p;
    }
    auto find = [&](std::wstring_view what, long from) -> long {
        if (from < 0 || from > n) return -1;
        const size_t found = text.find(what, static_cast<size_t>(from));
        return found == std::wstring_view::npos ? -1 : static_cast<long>(found);
    };
    auto at = [&](long i) -> wchar_t { return i >= 0 && i < n ? text[static_cast<size_t>(i)] : L'\0'; };
    const long a = find(L"</", p);
    const long b = find(L">", p);
    if (a < 0 && b < 0) return;

    const bool closingTag = (a > 0 && a < b) || (at(p - 1) != L'"' && at(p - 1) != L'/' && at(p + 2) != L'/');
    long start = 0;
    long end = -1;
    if (closingTag) {
        for (long i = p - 2; i >= 0; --i) {
            if (at(i) == L'<' && at(i + 1) == L'/') {
                start = i;
                break;
            }
        }
        if (b >= 0) {
            end = b;
        } else {
            const long next = find(L">", start);
            end = next >= 0 ? next : n - 1;
        }
    } else {
        for (long i = std::min(p, n) - 1; i >= 0; --i) {
            if (at(i) == L'<' && (i == p - 1 || at(i + 1) != L'/')) {
                start = i;
                break;
            }
        }
        if (b < 0) return;  // no end of the tag: no source text
        end = b;
    }
    if (end >= start && start < n) {
        record.srcText = std::wstring(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start + 1)));
    }
}

void XmlBase::BuildParseErrorText() {
    auto cut = [](const std::wstring& s) { return s.substr(0, 400); };
    wchar_t number[32];
    std::wstring text;
    std::swprintf(number, 32, L"0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(m_record.parseErrorCode)));
    text += L"errorCode: '" + std::wstring(number) + L"'\t";
    if (!m_record.reason.empty()) text += L"reason: '" + cut(m_record.reason) + L"'\t";
    if (m_record.line != 0) text += L"line: '" + std::to_wstring(m_record.line) + L"'\t";
    if (m_record.linepos != 0) text += L"linepos: '" + std::to_wstring(m_record.linepos) + L"'\t";
    if (m_record.filepos != 0) text += L"filepos: '" + std::to_wstring(m_record.filepos) + L"'\t";
    if (!m_record.srcText.empty()) text += L"srcText: '" + cut(m_record.srcText) + L"'\t";
    if (!m_record.url.empty()) text += L"url: '" + cut(m_record.url) + L"'\t";
    m_record.parseErrorText = std::move(text);
}

// ---------------------------------------------------------------- dates and durations

namespace {

// Reads `count` decimal digits at text[i] into value; false when one is missing.
bool Digits(std::string_view text, size_t& i, size_t count, int& value) {
    value = 0;
    for (size_t k = 0; k < count; ++k, ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool Take(std::string_view text, size_t& i, char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
}

}  // namespace

XmlBase::DateReading XmlBase::ReadDate(std::string_view text, DATE& date) {
    date = 0.0;
    if (text.empty()) return DateReading::kNoText;
    // A sign, or a year of more than four digits, lies outside years 100 to 9999.
    size_t i = 0;
    SYSTEMTIME st{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, i, 4, year) || !Take(text, i, '-') || !Digits(text, i, 2, month) || !Take(text, i, '-') ||
        !Digits(text, i, 2, day))
        return DateReading::kNotHeld;
    bool midnightAfter = false;
    if (i < text.size() && text[i] == 'T') {
        ++i;
        if (!Digits(text, i, 2, hour) || !Take(text, i, ':') || !Digits(text, i, 2, minute) || !Take(text, i, ':') ||
            !Digits(text, i, 2, second))
            return DateReading::kNotHeld;
        bool fractionZero = true;
        if (Take(text, i, '.')) {
            const size_t from = i;
            for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) fractionZero = fractionZero && text[i] == '0';
            if (i == from) return DateReading::kNotHeld;
        }
        // 24:00:00 is the midnight that ends the day: 00:00:00 of the next one.
        if (hour == 24 && minute == 0 && second == 0 && fractionZero) {
            hour = 0;
            midnightAfter = true;
        }
    }
    // The zone is read but not applied: the date and time stay as written.
    if (i < text.size() && text[i] == 'Z') {
        ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
        int zoneHours = 0, zoneMinutes = 0;
        if (!Digits(text, i, 2, zoneHours) || !Take(text, i, ':') || !Digits(text, i, 2, zoneMinutes) ||
            zoneHours * 60 + zoneMinutes > 14 * 60 || zoneMinutes > 59)
            return DateReading::kNotHeld;
    }
    if (i != text.size()) return DateReading::kNotHeld;
    if (midnightAfter) {
        // The next calendar day, before the range is judged: 0099-12-31T24:00:00 is 0100-01-01.
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0))
            return DateReading::kNotHeld;
        if (day++ == kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
            day = 1;
            if (month++ == 12) {
                month = 1;
                ++year;  // 10000 after 9999-12-31: beyond what DATE holds
            }
        }
    }
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    if (!SystemTimeToVariantTime(&st, &date)) {
        date = 0.0;
        return DateReading::kNotHeld;
    }
    return DateReading::kDate;
}

DATE XmlBase::TextToDate(const std::string& text) {
    DATE date = 0.0;
    return ReadDate(text, date) == DateReading::kDate ? date : 0.0;
}

std::optional<int64_t> XmlBase::DurationToSeconds(std::string_view text) {
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    size_t first = 0;
    size_t last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    const std::string_view s = text.substr(first, last - first);
    size_t i = 0;
    const bool negative = i < s.size() && s[i] == '-';
    if (negative) ++i;
    if (i >= s.size() || s[i] != 'P') return std::nullopt;
    ++i;
    // The designators in their order, with their seconds; a number beyond
    // 64 bits, or a fraction of a second, has no whole number of seconds.
    struct Unit {
        char designator;
        int64_t seconds;
        bool time;
    };
    static constexpr Unit kUnits[] = {{'Y', 31536000, false}, {'M', 2592000, false}, {'D', 86400, false},
                                      {'H', 3600, true},      {'M', 60, true},       {'S', 1, true}};
    int64_t sum = 0;
    bool inTime = false;
    bool any = false;
    size_t next = 0;  // the first unit still allowed
    while (i < s.size()) {
        if (s[i] == 'T') {
            if (inTime) return std::nullopt;
            inTime = true;
            ++i;
            next = std::max<size_t>(next, 3);
            if (i >= s.size()) return std::nullopt;  // a 'T' with nothing after it
            continue;
        }
        int64_t number = 0;
        const size_t from = i;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            if (__builtin_mul_overflow(number, int64_t{10}, &number) ||
                __builtin_add_overflow(number, int64_t{s[i] - '0'}, &number))
                return std::nullopt;
        }
        if (i == from) return std::nullopt;
        if (i < s.size() && s[i] == '.') {
            ++i;
            const size_t fraction = i;
            for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
                if (s[i] != '0') return std::nullopt;
            }
            if (i == fraction || i >= s.size() || s[i] != 'S') return std::nullopt;
        }
        if (i >= s.size()) return std::nullopt;
        size_t unit = next;
        while (unit < std::size(kUnits) && !(kUnits[unit].designator == s[i] && kUnits[unit].time == inTime)) ++unit;
        if (unit == std::size(kUnits)) return std::nullopt;
        int64_t part = 0;
        if (__builtin_mul_overflow(number, kUnits[unit].seconds, &part) || __builtin_add_overflow(sum, part, &sum))
            return std::nullopt;
        next = unit + 1;
        any = true;
        ++i;
    }
    if (!any) return std::nullopt;
    return negative ? -sum : sum;
}

}  // namespace rechnova::xml

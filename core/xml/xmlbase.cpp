// XmlBase and XmlDocument on libxml2: schema cache, validating load with the
// first failure's record, XPath selection, building and serialising.
#include "xml/xmlbase.h"

#include "xml/xmlchar.h"

#include <rechnova/calvynexcep.h>
#include <rechnova/comptr.h>
#include <rechnova/comutil.h>
#include <rechnova/invoicebase.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <libxml/SAX2.h>
#include <libxml/catalog.h>
#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/valid.h>
#include <libxml/schemasInternals.h>
#include <libxml/xmlschemastypes.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xmlsave.h>
#include <libxml/xpathInternals.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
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
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rechnova::xml {

namespace {

const char kSourceName[] = "XmlBase";

// ---------------------------------------------------------------- errors

// What libxml2 reported during one call on this thread.
struct ErrorSink {
    xmlParserCtxt* parser = nullptr;  // set during a load: its position locates validity errors
    bool failed = false;              // an error (not a warning) was reported
    int code = 0;
    std::string message;
    int line = 0;
    int column = 0;
    long bytes = 0;            // bytes of the text consumed when the error was reported
    std::string firstWarning;  // for descriptions when no error came
};

bool RaisedWhileReadingInput(int domain) {
    return domain == XML_FROM_I18N || domain == XML_FROM_IO || domain == XML_FROM_BUFFER || domain == XML_FROM_MEMORY;
}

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

// libxml2 writes some notes straight to the generic channel; they are not failures.
void OnGenericError(void*, const char*, ...) {}

// Routes this thread's libxml2 reports into a sink for the life of the scope.
class ErrorScope {
public:
    explicit ErrorScope(ErrorSink* sink)
        : m_structured(xmlStructuredError),
          m_structuredContext(xmlStructuredErrorContext),
          m_generic(xmlGenericError),
          m_genericContext(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(sink, OnStructuredError);
        xmlSetGenericErrorFunc(nullptr, OnGenericError);
    }
    ~ErrorScope() {
        xmlSetStructuredErrorFunc(m_structuredContext, m_structured);
        xmlSetGenericErrorFunc(m_genericContext, m_generic);
    }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

private:
    xmlStructuredErrorFunc m_structured;
    void* m_structuredContext;
    xmlGenericErrorFunc m_generic;
    void* m_genericContext;
};

std::string TrimLineBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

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

[[noreturn]] void Throw(HRESULT hr, const std::string& description) { throw MakeComError(hr, description); }

// ---------------------------------------------------------------- texts

const xmlChar* Xml(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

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

bool IsXmlBlank(const xmlChar* s) {
    if (s == nullptr) return true;
    for (; *s != 0; ++s) {
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    }
    return true;
}

// Drops the text nodes of white space alone below `node`, except where
// xml:space="preserve" is in force.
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

// The first entity reference below `node` in document order, or null.
xmlNode* FindEntityReference(xmlNode* node) {
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ENTITY_REF_NODE) return child;
        if (child->type == XML_ELEMENT_NODE) {
            if (xmlNode* found = FindEntityReference(child)) return found;
        }
    }
    return nullptr;
}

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

// The leading decimal digits of text[pos, pos+count) as a number; 0 when none.
int LeadingNumber(const std::string& text, size_t pos, size_t count) {
    int value = 0;
    for (size_t i = pos; i < text.size() && i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') break;
        value = value * 10 + (text[i] - '0');
    }
    return value;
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
    const std::string folder = CInvoiceBase::GetModuleDirectory();
    std::string found = FindFileNoCase(folder, name);
    return found.empty() ? folder + name : found;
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

// ================================================================ XmlDocument

// ---------------------------------------------------------------- the written document's store

// An attribute of a stored element; the name is the store's, the value in its blocks.
struct XmlStoredAttribute {
    const std::string* name;
    XmlStoredAttribute* next;
    const char* value;
    size_t length;
};

// A node of a stored document. An element has a name (and, loaded, the URI
// of its namespace); a text, CDATA section or comment has none and holds its
// text; a processing instruction has its target as name and its data as text.
struct XmlElement {
    XmlDocument::Store* store;
    const std::string* name;
    const std::string* uri;
    XmlElement* parent;
    XmlElement* first;
    XmlElement* last;
    XmlElement* next;
    XmlStoredAttribute* firstAttribute;
    XmlStoredAttribute* lastAttribute;
    const char* text;
    size_t textLength;
    XmlNodeKind kind;
};

// The nodes, attributes and values of a stored document in blocks of memory
// mapped for it alone: nothing per node on the heap, and the memory goes back
// to the system block by block when the document is freed. Names are kept
// once each.
class XmlDocument::Store {
public:
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() {
        while (!m_blocks.empty()) ReleaseLastBlock();
    }

    XmlElement* root = nullptr;
    // What the building calls counted of the serialised text (names, values,
    // the marks around them), before escaping.
    size_t textBytes = 0;

    // `bytes` of new memory at a multiple of `align` (a power of two): a
    // node's pointers aligned, a text's bytes packed.
    void* Take(size_t bytes, size_t align = kNodeAlign) {
        const size_t padding = (align - reinterpret_cast<uintptr_t>(m_next) % align) % align;
        if (bytes + padding > m_left) {
            NewBlock(bytes);  // a new block starts aligned for any node
            return Take(bytes, align);
        }
        void* at = m_next + padding;
        m_next += padding + bytes;
        m_left -= padding + bytes;
        return at;
    }

    // A copy of the bytes in the store (none for an empty text).
    const char* Copy(std::string_view bytes) {
        if (bytes.empty()) return nullptr;
        char* at = static_cast<char*>(Take(bytes.size(), 1));
        std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }

    XmlElement* NewNode(XmlNodeKind kind, const std::string* name) {
        return new (Take(sizeof(XmlElement)))
            XmlElement{this, name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, kind};
    }

    // A node with the text (copied) as the last child of `parent`.
    XmlElement* AppendTextNode(XmlElement* parent, XmlNodeKind kind, const std::string* name, std::string_view text) {
        XmlElement* node = NewNode(kind, name);
        node->text = Copy(text);
        node->textLength = text.size();
        Append(parent, node);
        return node;
    }

    // An attribute with the value (copied) after the element's last one.
    void AppendAttribute(XmlElement* element, const std::string* name, std::string_view value) {
        void* room = Take(sizeof(XmlStoredAttribute));
        auto* attribute = new (room) XmlStoredAttribute{name, nullptr, Copy(value), value.size()};
        (element->lastAttribute != nullptr ? element->lastAttribute->next : element->firstAttribute) = attribute;
        element->lastAttribute = attribute;
    }

    static void Append(XmlElement* parent, XmlElement* child) {
        child->parent = parent;
        child->next = nullptr;
        (parent->last != nullptr ? parent->last->next : parent->first) = child;
        parent->last = child;
    }

    // The store's copy of the name. Recently seen names are found by a
    // comparison of their bytes, without hashing.
    const std::string* Name(std::string_view name) {
        const size_t slot = (reinterpret_cast<uintptr_t>(name.data()) / 8 + name.size()) % kRecentNames;
        const std::string* recent = m_recent[slot];
        if (recent != nullptr && *recent == name) return recent;
        auto found = m_names.find(name);
        if (found == m_names.end()) found = m_names.emplace(name).first;
        m_recent[slot] = &*found;
        return &*found;
    }

    // Unmaps the newest block; false when none is left.
    bool ReleaseLastBlock() {
        if (m_blocks.empty()) return false;
        ::munmap(m_blocks.back().first, m_blocks.back().second);
        m_blocks.pop_back();
        m_next = nullptr;
        m_left = 0;
        root = nullptr;
        return true;
    }

private:
    static constexpr size_t kNodeAlign = alignof(XmlElement);
    static_assert(alignof(XmlStoredAttribute) <= kNodeAlign);
    static constexpr size_t kBlockBytes = size_t{1} << 20;
    static constexpr size_t kRecentNames = 64;

    void NewBlock(size_t bytes) {
        const size_t size = std::max(kBlockBytes, (bytes + 4095) & ~size_t{4095});
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) Throw(E_OUTOFMEMORY, "The XML document could not be built: no memory.");
        m_blocks.emplace_back(block, size);
        m_next = static_cast<char*>(block);
        m_left = size;
    }

    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>()(name); }
    };
    std::unordered_set<std::string, NameHash, std::equal_to<>> m_names;
    const std::string* m_recent[kRecentNames] = {};
    std::vector<std::pair<void*, size_t>> m_blocks;
    char* m_next = nullptr;
    size_t m_left = 0;
};

XmlDocument::XmlDocument() : m_doc(nullptr), m_store(std::make_unique<Store>()) { StartXmlLibrary(); }

XmlDocument::XmlDocument(xmlDoc* doc, std::vector<NamespaceDecl> ns) noexcept : m_doc(doc), m_ns(std::move(ns)) {}

XmlDocument::~XmlDocument() {
    if (m_doc != nullptr) xmlFreeDoc(m_doc);
}

bool XmlDocument::FreeTreeInParts(const std::atomic<bool>& stop) {
    if (m_store != nullptr) {
        // A block at a time.
        while (true) {
            if (stop.load(std::memory_order_relaxed)) return false;
            if (!m_store->ReleaseLastBlock()) return true;
        }
    }
    xmlNode* root = DocumentElement();
    if (root == nullptr) return true;
    // From the last child of each element (unlinked at no cost), descending
    // into elements that have element children, so that a part is one
    // element with its attributes and text.
    xmlNode* parent = root;
    while (parent != nullptr) {
        if (stop.load(std::memory_order_relaxed)) return false;
        xmlNode* child = parent->last;
        if (child == nullptr) {
            if (parent == root) return true;
            xmlNode* done = parent;
            parent = parent->parent;
            xmlUnlinkNode(done);
            xmlFreeNode(done);
            continue;
        }
        bool deep = false;
        if (child->type == XML_ELEMENT_NODE) {
            for (const xmlNode* grandchild = child->children; grandchild != nullptr && !deep;
                 grandchild = grandchild->next) {
                deep = grandchild->type == XML_ELEMENT_NODE;
            }
        }
        if (deep) {
            parent = child;
            continue;
        }
        xmlUnlinkNode(child);
        xmlFreeNode(child);
    }
    return true;
}

xmlNode* XmlDocument::DocumentElement() const noexcept {
    return m_doc != nullptr ? xmlDocGetRootElement(m_doc) : nullptr;
}

std::vector<xmlNode*> XmlDocument::SelectNodes(std::string_view xpath, xmlNode* context) const {
    if (m_doc == nullptr) Throw(E_INVALIDARG, "The XML document is empty.");
    if (context != nullptr && context->doc != m_doc) Throw(E_INVALIDARG, "The context node belongs to another document.");
    ErrorSink sink;
    ErrorScope scope(&sink);
    xmlXPathContext* x = xmlXPathNewContext(m_doc);
    if (x == nullptr) Throw(E_OUTOFMEMORY, "The XPath context could not be created.");
    for (const auto& [prefix, uri] : m_ns) xmlXPathRegisterNs(x, Xml(prefix), Xml(uri));
    x->node = context != nullptr ? context : reinterpret_cast<xmlNode*>(m_doc);
    const std::string expression(xpath);
    xmlXPathObject* result = xmlXPathEvalExpression(Xml(expression), x);
    xmlXPathFreeContext(x);
    if (result == nullptr) {
        std::string description = "The XPath expression '" + expression + "' is not valid";
        if (!sink.message.empty()) description += ": " + TrimLineBreaks(sink.message);
        Throw(E_FAIL, description + ".");
    }
    std::vector<xmlNode*> nodes;
    if (result->type == XPATH_NODESET && result->nodesetval != nullptr) {
        xmlXPathNodeSetSort(result->nodesetval);
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNode* node = result->nodesetval->nodeTab[i];
            // Namespace nodes are copies owned by the result, not nodes of the tree.
            if (node != nullptr && node->type != XML_NAMESPACE_DECL) nodes.push_back(node);
        }
    }
    xmlXPathFreeObject(result);
    return nodes;
}

xmlNode* XmlDocument::SelectSingleNode(std::string_view xpath, xmlNode* context) const {
    std::vector<xmlNode*> nodes = SelectNodes(xpath, context);
    return nodes.empty() ? nullptr : nodes.front();
}

// ---------------------------------------------------------------- building

namespace {

// The UTF-8 text of a wide value, kept per thread so that writing a large
// document allocates nothing per value.
std::string& ValueScratch() {
    thread_local std::string scratch;
    return scratch;
}

// A value as libxml2 keeps it: up to its first NUL character.
std::string_view UpToNul(std::string_view value) {
    const void* nul = value.empty() ? nullptr : std::memchr(value.data(), 0, value.size());
    return nul != nullptr ? value.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - value.data())) : value;
}

bool IsElementNode(const XmlElement* node) { return node != nullptr && node->kind == XmlNodeKind::Element; }

void CheckElement(const XmlElement* element, const char* what) {
    if (!IsElementNode(element)) Throw(E_INVALIDARG, what);
}

// Takes `child` out of its parent's children.
void Unlink(XmlElement* child) {
    XmlElement* parent = child->parent;
    if (parent == nullptr) return;
    XmlElement* before = nullptr;
    for (XmlElement* node = parent->first; node != nullptr && node != child; node = node->next) before = node;
    (before != nullptr ? before->next : parent->first) = child->next;
    if (parent->last == child) parent->last = before;
    child->parent = nullptr;
    child->next = nullptr;
}

}  // namespace

XmlElement* XmlDocument::CreateElement(std::string_view qualifiedName) {
    if (qualifiedName.empty()) Throw(E_INVALIDARG, "An element needs a name.");
    if (m_store == nullptr) Throw(E_INVALIDARG, "Elements are created in a document being written.");
    XmlElement* element = m_store->NewNode(XmlNodeKind::Element, m_store->Name(qualifiedName));
    m_store->textBytes += 2 * qualifiedName.size() + 5;  // <name></name>
    return element;
}

XmlElement* XmlDocument::AppendChild(XmlElement* parent, XmlElement* child) {
    if (!IsElementNode(parent) || child == nullptr || parent->store != child->store) {
        Throw(E_INVALIDARG, "appendChild needs a parent and a child.");
    }
    for (const XmlElement* above = parent; above != nullptr; above = above->parent) {
        if (above == child) Throw(E_FAIL, "The node could not be appended.");
    }
    Unlink(child);
    Store::Append(parent, child);
    return child;
}

XmlElement* XmlDocument::AppendChild(XmlElement* child) {
    CheckElement(child, "appendChild needs a child.");
    if (m_store == nullptr || child->store != m_store.get()) Throw(E_INVALIDARG, "appendChild needs a child.");
    if (m_store->root != nullptr && m_store->root != child) {
        Throw(E_FAIL, "Only one top level element is allowed in an XML document.");
    }
    Unlink(child);
    m_store->root = child;
    return child;
}

namespace {

// Sets the attribute to the value as it stands.
void SetStoredAttribute(XmlElement* element, std::string_view name, std::string_view value) {
    if (!IsElementNode(element) || name.empty()) {
        Throw(E_INVALIDARG, "setAttribute needs an element and a name.");
    }
    XmlDocument::Store& store = *element->store;
    const std::string* stored = store.Name(name);
    XmlStoredAttribute* attribute = element->firstAttribute;
    while (attribute != nullptr && attribute->name != stored) attribute = attribute->next;
    if (attribute == nullptr) {
        store.AppendAttribute(element, stored, value);
    } else {
        attribute->value = store.Copy(value);
        attribute->length = value.size();
    }
    store.textBytes += name.size() + value.size() + 4;  // name="value" and a space
}

// A client's wide text becomes the UTF-8 of the document through the one conversion of wide
// text (AppendUtf8FromWide; the page takes the same). A character that XML cannot carry (NUL, a
// lone surrogate, a value beyond U+10FFFF) is written as it stands in the UTF-8 pattern, not
// replaced or cut: the validation of the written text then refuses the text as it refuses a
// control character (code 9, naming the character and the place), instead of a file that
// silently says something else.
constexpr auto kWrittenNonScalar = rechnova::NonScalar::InPattern;

}  // namespace

void XmlDocument::SetAttribute(XmlElement* element, std::string_view name, std::string_view utf8Value) {
    SetStoredAttribute(element, name, UpToNul(utf8Value));
}

void XmlDocument::SetAttribute(XmlElement* element, std::string_view name, std::wstring_view value) {
    std::string& utf8 = ValueScratch();
    utf8.clear();
    rechnova::AppendUtf8FromWide(utf8, value, kWrittenNonScalar);
    SetStoredAttribute(element, name, utf8);
}

void XmlDocument::SetAttribute(XmlElement* element, std::string_view name, int32_t value) {
    char buffer[16];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    SetAttribute(element, name, std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

void XmlDocument::MoveAttributeBefore(XmlElement* element, std::string_view name, std::string_view before) {
    CheckElement(element, "The attribute needs an element.");
    XmlStoredAttribute* moved = nullptr;
    XmlStoredAttribute* movedPrevious = nullptr;
    XmlStoredAttribute* target = nullptr;
    XmlStoredAttribute* targetPrevious = nullptr;
    for (XmlStoredAttribute *a = element->firstAttribute, *previous = nullptr; a != nullptr; previous = a, a = a->next) {
        if (*a->name == name) moved = a, movedPrevious = previous;
        if (*a->name == before) target = a, targetPrevious = previous;
    }
    if (moved == nullptr || target == nullptr || moved == target || moved->next == target) return;
    // Out of the list, then in again before the target.
    (movedPrevious != nullptr ? movedPrevious->next : element->firstAttribute) = moved->next;
    if (element->lastAttribute == moved) element->lastAttribute = movedPrevious;
    if (targetPrevious == moved) targetPrevious = movedPrevious;
    (targetPrevious != nullptr ? targetPrevious->next : element->firstAttribute) = moved;
    moved->next = target;
}

void XmlDocument::SetText(XmlElement* element, std::wstring_view text) {
    CheckElement(element, "The text needs an element.");
    RemoveChildren(element);
    if (text.empty()) return;
    std::string& utf8 = ValueScratch();
    utf8.clear();
    rechnova::AppendUtf8FromWide(utf8, text, kWrittenNonScalar);
    element->store->AppendTextNode(element, XmlNodeKind::Text, nullptr, utf8);
    element->store->textBytes += utf8.size();
}

void XmlDocument::RemoveChildren(XmlElement* element) {
    CheckElement(element, "The children need an element.");
    for (XmlElement* child = element->first; child != nullptr;) {
        XmlElement* next = child->next;
        child->parent = nullptr;
        child->next = nullptr;
        child = next;
    }
    element->first = element->last = nullptr;
}

void XmlDocument::Rename(XmlElement* element, std::string_view qualifiedName) {
    CheckElement(element, "The name needs an element.");
    if (qualifiedName.empty()) Throw(E_INVALIDARG, "An element needs a name.");
    element->name = element->store->Name(qualifiedName);
}

std::string_view XmlDocument::Name(const XmlElement* node) {
    return node != nullptr && node->name != nullptr ? std::string_view(*node->name) : std::string_view();
}

XmlElement* XmlDocument::FirstChild(const XmlElement* node) { return node != nullptr ? node->first : nullptr; }

XmlElement* XmlDocument::LastChild(const XmlElement* node) { return node != nullptr ? node->last : nullptr; }

XmlElement* XmlDocument::Next(const XmlElement* node) { return node != nullptr ? node->next : nullptr; }

XmlElement* XmlDocument::ElementFrom(XmlElement* node) {
    while (node != nullptr && node->kind != XmlNodeKind::Element) node = node->next;
    return node;
}

XmlElement* XmlDocument::FirstElementChild(const XmlElement* node) { return ElementFrom(FirstChild(node)); }

// ---------------------------------------------------------------- reading a stored document

XmlElement* XmlDocument::Root() const noexcept { return m_store != nullptr ? m_store->root : nullptr; }

XmlNodeKind XmlDocument::Kind(const XmlElement* node) {
    if (node == nullptr) Throw(E_POINTER, "No node.");
    return node->kind;
}

std::string_view XmlDocument::NamespaceUri(const XmlElement* node) {
    return node != nullptr && node->uri != nullptr ? std::string_view(*node->uri) : std::string_view();
}

bool XmlDocument::IsElement(const XmlElement* node, std::string_view namespaceUri, std::string_view localName) {
    if (!IsElementNode(node) || NamespaceUri(node) != namespaceUri) return false;
    const std::string_view name = *node->name;
    const size_t colon = name.find(':');
    return (colon == std::string_view::npos ? name : name.substr(colon + 1)) == localName;
}

std::string_view XmlDocument::Text(const XmlElement* node) {
    return node != nullptr && node->kind != XmlNodeKind::Element ? std::string_view(node->text, node->textLength)
                                                                  : std::string_view();
}

std::string XmlDocument::Content(const XmlElement* node) {
    if (node == nullptr) Throw(E_POINTER, "No node.");
    if (node->kind != XmlNodeKind::Element) return std::string(Text(node));
    std::string content;
    // Every descendant in document order.
    const XmlElement* at = node->first;
    while (at != nullptr) {
        if (at->kind == XmlNodeKind::Text || at->kind == XmlNodeKind::CData) content.append(at->text, at->textLength);
        if (at->kind == XmlNodeKind::Element && at->first != nullptr) {
            at = at->first;
            continue;
        }
        while (at != node && at->next == nullptr) at = at->parent;
        at = at == node ? nullptr : at->next;
    }
    return content;
}

const XmlStoredAttribute* XmlDocument::FirstAttribute(const XmlElement* node) {
    return IsElementNode(node) ? node->firstAttribute : nullptr;
}

const XmlStoredAttribute* XmlDocument::NextAttribute(const XmlStoredAttribute* attribute) {
    return attribute != nullptr ? attribute->next : nullptr;
}

std::string_view XmlDocument::AttributeName(const XmlStoredAttribute* attribute) { return *attribute->name; }

std::string_view XmlDocument::AttributeValue(const XmlStoredAttribute* attribute) {
    return std::string_view(attribute->value, attribute->length);
}

// ---------------------------------------------------------------- serialising

namespace {

// What libxml2's serialisation to UTF-8 writes for a character of an
// attribute value or of a text; null for the character itself.
const char* AttributeEscape(char c) {
    switch (c) {
        case '\n': return "&#10;";
        case '\r': return "&#13;";
        case '\t': return "&#9;";
        case '"': return "&quot;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '&': return "&amp;";
        default: return nullptr;
    }
}

const char* TextEscape(char c) {
    switch (c) {
        case '\r': return "&#13;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '&': return "&amp;";
        default: return nullptr;
    }
}

// Appends the bytes with their escapes: runs of plain bytes at once.
template <const char* (*Escape)(char)>
void AppendEscaped(std::string& out, const char* bytes, size_t length) {
    size_t run = 0;
    for (size_t i = 0; i < length; ++i) {
        const char* escaped = Escape(bytes[i]);
        if (escaped == nullptr) continue;
        out.append(bytes + run, i - run);
        out.append(escaped);
        run = i + 1;
    }
    out.append(bytes + run, length - run);
}

// The element with its attributes and children, as libxml2 writes it
// without formatting: an element without children as "<name/>".
void AppendElement(std::string& out, const XmlElement* element) {
    const XmlElement* node = element;
    while (true) {
        // Down: the node's start (or the whole node when it has no children).
        if (node->kind != XmlNodeKind::Element) {
            AppendEscaped<TextEscape>(out, node->text, node->textLength);  // a written document holds texts only
        } else {
            out += '<';
            out += *node->name;
            for (const XmlStoredAttribute* a = node->firstAttribute; a != nullptr; a = a->next) {
                out += ' ';
                out += *a->name;
                out += "=\"";
                AppendEscaped<AttributeEscape>(out, a->value, a->length);
                out += '"';
            }
            if (node->first != nullptr) {
                out += '>';
                node = node->first;
                continue;
            }
            out += "/>";
        }
        // Up: the end tags of the elements whose last child is done.
        while (node != element && node->next == nullptr) {
            node = node->parent;
            out += "</";
            out += *node->name;
            out += '>';
        }
        if (node == element) return;
        node = node->next;
    }
}

// The output callback of libxml2's serialisation: appends each piece to the string.
int AppendToString(void* context, const char* buffer, int len) {
    try {
        static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(len));
        return len;
    } catch (...) {
        return -1;
    }
}

int CloseNothing(void*) { return 0; }

}  // namespace

std::string XmlDocument::GetXmlUtf8() const {
    std::string text;
    if (m_store != nullptr) {
        // The string is made as large as the building calls counted, with
        // room for escaped characters, so that a large document is not copied
        // again and again as the string grows.
        text.reserve(m_store->textBytes + m_store->textBytes / 8 + kTextRoom);
        text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n";
        if (m_store->root != nullptr) {
            AppendElement(text, m_store->root);
            text += '\n';
        }
        return text;
    }
    if (m_doc == nullptr) Throw(E_INVALIDARG, "The XML document is empty.");
    xmlSaveCtxt* save = xmlSaveToIO(AppendToString, CloseNothing, &text, "UTF-8", XML_SAVE_AS_XML);
    if (save == nullptr) Throw(E_OUTOFMEMORY, "The XML document could not be serialised.");
    const long saved = xmlSaveDoc(save, m_doc);
    const int closed = xmlSaveClose(save);
    if (saved < 0 || closed < 0) Throw(E_OUTOFMEMORY, "The XML document could not be serialised.");
    return text;
}

std::wstring XmlDocument::GetXml() const { return rechnova::sys::FromUtf8(GetXmlUtf8()); }

void XmlDocument::Save(const std::string& path) const { SaveTextFile(path, GetXmlUtf8()); }

void SaveTextFile(const std::string& path, std::string_view text) {
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        Throw(HRESULT_FROM_WIN32(error), "The file '" + path + "' cannot be written: " + std::strerror(error));
    }
    size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        if (!existed) ::unlink(path.c_str());
        Throw(HRESULT_FROM_WIN32(error), "The file '" + path + "' cannot be written: " + std::strerror(error));
    }
}

// ================================================================ XmlBase

XmlBase::XmlBase() { StartXmlLibrary(); }

XmlBase::~XmlBase() {
    if (m_schema != nullptr) xmlSchemaFree(m_schema);
}

void XmlBase::ClearRecord() { m_record = ParseErrorRecord(); }

namespace {

// What a validation without a tree sees of the document: whether it has a
// root element, and the first entity reference left unexpanded (with the
// element it stands in and that element's line, as a tree node records it).
struct StreamState {
    struct Open {
        const xmlChar* name;  // the parser's dictionary holds it
        int line;
    };
    bool rootSeen = false;
    std::vector<Open> open;
    bool referenceFound = false;
    std::string referenceName;
    std::string referenceParent;
    int referenceLine = 0;
    bool doctypeSeen = false;  // the parser met a document type declaration and was stopped
    xmlParserCtxt* parser = nullptr;
    struct StoreBuilder* builder = nullptr;  // set when the content goes into a store
};

// Builds a stored document from the parser's events: names as written (the
// parser's dictionary gives each name once, so they are kept by its
// pointers), attribute values as libxml2's own tree holds them, adjacent
// texts (and adjacent CDATA sections) joined into one node.
struct StoreBuilder {
    explicit StoreBuilder(XmlDocument::Store& s) : store(s) {}

    XmlDocument::Store& store;
    XmlElement* current = nullptr;  // the open element; null outside the root
    std::string pending;            // text not yet made a node
    XmlNodeKind pendingKind = XmlNodeKind::Text;
    bool hasPending = false;
    std::string scratch;
    bool unreplacedReference = false;  // an attribute value held an entity reference
    std::unordered_map<const void*, const std::string*> uris;
    std::unordered_map<const void*, std::unordered_map<const void*, const std::string*>> names;  // by prefix, local

    // The stored "prefix:local" (or "local").
    const std::string* Name(const xmlChar* prefix, const xmlChar* local) {
        const std::string*& found = names[prefix][local];
        if (found == nullptr) {
            scratch.clear();
            if (prefix != nullptr) scratch.append(reinterpret_cast<const char*>(prefix)).append(":");
            scratch.append(reinterpret_cast<const char*>(local));
            found = store.Name(scratch);
        }
        return found;
    }
    const std::string* Uri(const xmlChar* uri) {
        if (uri == nullptr) return nullptr;
        const std::string*& found = uris[uri];
        if (found == nullptr) found = store.Name(reinterpret_cast<const char*>(uri));
        return found;
    }
    void Flush() {
        if (!hasPending) return;
        hasPending = false;
        if (current != nullptr) store.AppendTextNode(current, pendingKind, nullptr, pending);
        pending.clear();
    }
    void AddText(XmlNodeKind kind, const xmlChar* text, int length) {
        if (current == nullptr || length <= 0) return;
        if (hasPending && pendingKind != kind) Flush();
        pendingKind = kind;
        hasPending = true;
        pending.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
    }
};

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

    // A name as written: "prefix:local" or "local".
    static std::string Qualified(const xmlNs* ns, const xmlChar* local) {
        std::string name;
        if (ns != nullptr && ns->prefix != nullptr) name.append(reinterpret_cast<const char*>(ns->prefix)).append(":");
        return name.append(reinterpret_cast<const char*>(local));
    }

    static bool Refuse(ErrorSink& sink, const xmlNode* element, const xmlAttr* attribute, const char* entity,
                       uint64_t length, uint64_t limit, bool all) {
        sink.failed = true;
        sink.code = XML_ERR_ENTITY_LOOP;  // libxml2's code for an entity that expands too far
        const std::string elementName = Qualified(element->ns, element->name);
        const std::string where = attribute != nullptr
                                      ? "Attribute '" + Qualified(attribute->ns, attribute->name) +
                                            "' of element '" + elementName + "'"
                                      : "The content of element '" + elementName + "'";
        sink.message = where + ": the entity '" + entity + "' expands " +
                       (all ? std::string("the values of the document to ") : std::string("the value to ")) +
                       std::to_string(length) + " bytes or more, beyond the limit of " + std::to_string(limit) +
                       " bytes" + (all ? " for all values together (maxXmlTextMB)" : " for one value") +
                       "; nothing was expanded.";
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
                EntityBound bound(doc, kMaxValueBytes, m_maxTextBytes);
                bound.Apply(xmlDocGetRootElement(doc), sink);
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
        sink.message = "The text is not a well-formed XML document.";
    }
    if (!sink.failed && builder && builder->unreplacedReference) {
        // Never reached while the parser reports every document type
        // declaration; a reference is no text of the value it stands in.
        sink.failed = true;
        sink.code = XML_SCHEMAV_MISC;
        sink.message = "An attribute value holds an entity reference that is not replaced.";
    }
    if (!sink.failed && m_schema != nullptr && streaming && stream.referenceFound) {
        // The same failure as below, from the stream's record of the reference.
        sink.failed = true;
        sink.code = XML_SCHEMAV_MISC;
        sink.message = "Element '" + stream.referenceParent + "': the entity reference '&" + stream.referenceName +
                       ";' is not expanded, so its content cannot be validated.";
        sink.line = stream.referenceLine;
    }
    if (!sink.failed && m_schema != nullptr && !streaming) {
        // Entity references stay unexpanded; their content would go unvalidated.
        if (xmlNode* reference = FindEntityReference(reinterpret_cast<xmlNode*>(xmlDocGetRootElement(doc)))) {
            sink.failed = true;
            sink.code = XML_SCHEMAV_MISC;
            const xmlNode* element = reference->parent;
            sink.message = "Element '" + std::string(reinterpret_cast<const char*>(element->name)) +
                           "': the entity reference '&" + reinterpret_cast<const char*>(reference->name) +
                           ";' is not expanded, so its content cannot be validated.";
            sink.line = static_cast<int>(xmlGetLineNo(element));
        }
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

DATE XmlBase::TextToDate(const std::string& text) {
    const size_t n = text.size();
    if (n < 5 || text[4] != '-') return 0.0;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(LeadingNumber(text, 0, 4));
    if (n < 8 || text[7] != '-') return 0.0;
    st.wMonth = static_cast<WORD>(LeadingNumber(text, 5, 2));
    st.wDay = static_cast<WORD>(LeadingNumber(text, 8, 2));
    size_t c = 10;
    if (n > 10 && text[10] == 'T') {
        st.wHour = static_cast<WORD>(LeadingNumber(text, 11, 2));
        if (n < 14 || text[13] != ':') return 0.0;
        st.wMinute = static_cast<WORD>(LeadingNumber(text, 14, 2));
        if (n < 17 || text[16] != ':') return 0.0;
        st.wSecond = static_cast<WORD>(LeadingNumber(text, 17, 2));
        c = 19;
        if (n > 19 && text[19] == '.') {
            c = 20;
            while (c < n && text[c] >= '0' && text[c] <= '9') ++c;  // the fraction does not count
        }
    }
    if (c < n && text[c] == 'Z') ++c;
    if (c < n && (text[c] == '+' || text[c] == '-')) {
        // The offset must be complete, but the date and time stay as written.
        if (c + 3 >= n || text[c + 3] != ':') return 0.0;
    }
    DATE date = 0.0;
    if (!SystemTimeToVariantTime(&st, &date)) return 0.0;
    return date;
}

LONG XmlBase::DurationToSeconds(const std::string& text) {
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; };
    size_t first = 0;
    size_t last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    std::string s = text.substr(first, last - first);
    if (s.empty()) return 0;
    for (char& ch : s) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    const int64_t sign = s[0] == '-' ? -1 : 1;
    const size_t t = std::min(s.find('T'), s.size());
    size_t cursor = s.find('P');
    if (cursor == std::string::npos) return 0;

    int64_t sum = 0;
    // Adds the number between the cursor and the designator (when found) and moves there.
    auto take = [&](char designator, int64_t seconds, size_t limit) {
        const size_t at = s.find(designator, cursor);
        if (at == std::string::npos || at >= limit) return;
        // Numbers are capped at the 32-bit range, where the result is capped anyway.
        int64_t number = 0;
        for (size_t i = cursor + 1; i < at && s[i] >= '0' && s[i] <= '9'; ++i) {
            number = std::min<int64_t>(number * 10 + (s[i] - '0'), INT32_MAX);
        }
        sum += number * seconds;
        cursor = at;
    };
    take('Y', 31536000, s.size());
    take('M', 2592000, t);
    take('D', 86400, s.size());
    const size_t time = s.find('T', cursor);
    if (time != std::string::npos) {
        cursor = time;
        take('H', 3600, s.size());
        take('M', 60, s.size());
        take('S', 1, s.size());
    }
    const int64_t result = sign * sum;
    return static_cast<LONG>(std::clamp<int64_t>(result, INT32_MIN, INT32_MAX));
}

}  // namespace rechnova::xml

// The pieces that the roads of an XML load share: the error sink that
// collects what libxml2 reports during one call, the store that keeps a
// document's nodes, and the entry points of the stream road
// (xmlstreamroad.cpp) and of the tree road (xmltreeroad.cpp) that the load
// in XmlBase (xmlbase.cpp) chooses between. Private to core/xml.
#pragma once

#include "xml/xmlbase.h"

#include <rechnova/comutil.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rechnova::xml {

namespace internal {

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
    int32_t language = 1;      // the module language of the refusals the engine words itself
};

// Records the first error of a call in the sink given as context.
void OnStructuredError(void* context, xmlError* error);

// libxml2 writes some notes straight to the generic channel; they are not failures.
void OnGenericError(void*, const char*, ...);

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

inline std::string TrimLineBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Throws a com_error with the HRESULT and a description for its error info.
[[noreturn]] void Throw(HRESULT hr, const std::string& description);

}  // namespace internal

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
    // The UTF-8 text of a wide value on its way into the store: kept with the
    // document, so that writing it allocates nothing per value and the room
    // goes with the document (a thread that wrote it keeps nothing).
    std::string valueScratch;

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
        if (block == MAP_FAILED) internal::Throw(E_OUTOFMEMORY, "The XML document could not be built: no memory.");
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

namespace internal {

// ---------------------------------------------------------------- the stream road (xmlstreamroad.cpp)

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

// Turns the parser's handler into one that builds no element tree (the
// content streams through the validator, or into the store when the state
// has a builder).
void UseStreamHandler(xmlParserCtxt* parser, StreamState& state);

// Watches the document type for what only the tree road handles.
void WatchDoctype(xmlParserCtxt* parser);

// ---------------------------------------------------------------- the tree road (xmltreeroad.cpp)

// Drops the text nodes of white space alone below `node`, except where
// xml:space="preserve" is in force.
void DropBlankText(xmlNode* node, bool preserve);

// The first entity reference below `node` in document order, or null.
xmlNode* FindEntityReference(xmlNode* node);

// An entity reference in an element's text: the validator reads no
// unexpanded content, so the file is refused naming the element and the
// entity (an external one as never read), with what to write instead.
void RefuseEntityReference(ErrorSink& sink, const std::string& element, const std::string& entity, bool external,
                           int line);
// False with `sink` filled when an element's text below the root holds an
// entity reference; checked before the validator runs, which would answer
// with a text of its own internals.
bool RefuseEntityReferences(xmlDoc* doc, ErrorSink& sink);

// The stored copy of a libxml2 element tree.
void CopyIntoStore(XmlDocument::Store& store, const xmlDoc* doc, const xmlNode* root);

// False with `sink` filled when the document type declares a default for a
// namespace declaration (an attribute "xmlns" or "xmlns:..."): the parser
// would bind a namespace that no start tag shows, which the split of a
// request file, reading the start tags, cannot see. When the text is
// validated, also when it names an external subset or declares an external
// parameter entity (neither is ever read, so the file would be judged without
// them), or declares a default or a #FIXED value for any other attribute (a
// value that no start tag shows).
bool RefuseDocumentTypeDeclarations(xmlDoc* doc, bool validating, ErrorSink& sink);
// The attribute declarations of a document type on the tree road, counted as
// the parser reports them: libxml2 files each declared default at a cost that
// grows with the number declared before it (some 40,000 of them take minutes),
// so that beyond a bound far above anything a request file declares the parse
// stops and the sink tells why. Uses the parser's _private.
struct AttributeDeclarationBound {
    static constexpr size_t kMaxDeclarations = 1024;
    size_t count = 0;
    ErrorSink* sink = nullptr;
    attributeDeclSAXFunc next = nullptr;
};
void BoundAttributeDeclarations(xmlParserCtxt* parser, AttributeDeclarationBound& bound, ErrorSink& sink);


// Bounds what the entities of the tree expand to before anything expands;
// false with `sink` filled when a value or all of them would pass a bound.
bool ApplyEntityBound(xmlDoc* doc, uint64_t maxValueBytes, uint64_t maxTotalBytes, ErrorSink& sink);

}  // namespace internal

}  // namespace rechnova::xml

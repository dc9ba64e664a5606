// XmlDocument: a document built by a writer or loaded for reading, kept in
// its own store (or, loaded by XmlBase::LoadXML, in libxml2's tree), read
// by its nodes and by XPath, and serialised into text or a file.
#include "xml/xmlbase_parts.h"

#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <libxml/xpath.h>
#include <libxml/xmlsave.h>
#include <libxml/xpathInternals.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rechnova::xml {

using internal::ErrorScope;
using internal::ErrorSink;
using internal::Throw;
using internal::TrimLineBreaks;

namespace {

const xmlChar* Xml(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

}  // namespace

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
    CheckElement(element, "setAttribute needs an element and a name.");
    std::string& utf8 = element->store->valueScratch;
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
    std::string& utf8 = element->store->valueScratch;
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

}  // namespace rechnova::xml

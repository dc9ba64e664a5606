// XmlBase: the XML DOM and schema engine of the request writers and readers,
// on libxml2. Each writer and reader holds its own XmlBase as a member; nothing
// is shared between them. It keeps
// - one schema cache: the compiled schema of the last successful AddSchema,
//   loaded from local files only (imports from the schema's own folder);
// - a validating load of an XML text into a document, with the record of the
//   first failure (code, reason, line, column, position, source text) and a
//   readable parse-error text;
// - the conversions of xs:date/xs:dateTime and xs:duration texts.
//
// XmlDocument is the document: the loaded one that a reader walks with XPath,
// or the one that a writer builds element by element and serialises.
//
// libxml2 is started once per process (StartXmlLibrary) and never cleaned up.
// Every parse runs with XML_PARSE_NONET and without entity substitution or DTD
// loading; the process-wide entity loader refuses network addresses, so that
// neither a document nor a schema import reaches the network.
//
// How libxml2 reports a failed load (the parse-error record):
//   parse error code  the libxml2 error code (xmlError.code: a parser code such
//                     as 76 XML_ERR_TAG_NAME_MISMATCH, or a schema code such as
//                     1871 XML_SCHEMAV_ELEMENT_CONTENT); 1 if it were 0
//   reason            the libxml2 message without its trailing line break
//   line, linepos     the parser's position when the failure was reported, from 1:
//                     for a well-formedness error the place of the error; for a
//                     validity error found at a start tag the end of that tag
//                     (where its '>' or '/>' stands), for one found at an end
//                     tag (missing content) the character after that end tag
//   filepos           that position as a character offset from 0 in the text
//   url               empty: texts are loaded from memory
//   source text       cut out of the text by the source-text fallback
// Only the first failure is recorded; warnings are not failures.
//
// Texts inside are wide; the XML texts handed in and out are converted to and
// from UTF-8 at this edge.
#pragma once

#include <rechnova/com.h>

#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rechnova::xml {

// Starts libxml2 for this process (once; later calls do nothing) and installs
// the entity loader that refuses network addresses. Never cleaned up.
void StartXmlLibrary();

// The file `name` in `folder`, the name compared without regard to case: the
// exact name when that file exists, else the first entry (in byte order) whose
// name equals it ignoring ASCII case. `folder` may end in '/'. Empty when the
// folder holds no such file.
std::string FindFileNoCase(const std::string& folder, const std::string& name);

// The full path of a schema file by its published name in the module folder
// (the folder of the core library, where the build puts the schemas), found
// without regard to case; the folder and `name` as given when there is none,
// so that a failure can name the path that was looked for.
std::string SchemaFilePath(const std::string& name);

// The local names that a schema file types as xs:double or xs:float, directly
// or through a simple type restricting one: the values that may be written
// "NaN", "INF", "-INF" or beyond the range of a double. Attributes and
// elements apart. Read once per path for the process; empty sets when the
// file cannot be read.
struct FloatingPointNames {
    std::set<std::string> attributes;
    std::set<std::string> elements;
};
const FloatingPointNames& FloatingPointNamesOf(const std::string& schemaPath);

// What a schema lets the value of one element or attribute be: the facets of its simple type and
// of every type that type restricts or extends, read from the schema file itself, so that a
// setter judges a value by the published limits and not by a copy of them.
struct ValueFacets {
    bool declared = false;  // the schema declares the member in the owner
    bool required = false;  // an attribute of use="required"
    size_t minLength = 0;
    size_t maxLength = SIZE_MAX;  // SIZE_MAX: none
    // The patterns of each derivation step: a value matches one pattern of every step.
    std::vector<std::vector<std::string>> patterns;
    std::vector<std::string> enumeration;  // the most derived step's; empty: any value
};
// The facets of the member `member` (an element or attribute name) declared inside the complex
// type `owner` of the schema file at `schemaPath`. Read once per path for the process; a member
// the file does not declare (or a file that cannot be read) has `declared` false and no facets.
const ValueFacets& ValueFacetsOf(const std::string& schemaPath, const std::string& owner, const std::string& member);

// How `value` breaks the facets: its length (in characters) outside minLength..maxLength, or a
// pattern or enumeration it does not match. None for a value they allow.
enum class FacetBreak { None, Length, Form };
FacetBreak BreakOfFacets(const ValueFacets& facets, std::wstring_view value);

// A namespace declaration for XPath: prefix and URI.
using NamespaceDecl = std::pair<std::string, std::string>;

// Parses a selection-namespaces text: declarations xmlns:prefix='uri' or
// xmlns:prefix="uri", separated by white space; a default declaration
// xmlns='uri' is accepted and has no effect in XPath 1.0. False (and `out`
// empty) when the text holds anything else.
bool ParseSelectionNamespaces(std::string_view text, std::vector<NamespaceDecl>& out);

// Writes UTF-8 text into a file (created with mode 0600, or truncated).
// Throws com_error with the system error on failure; a partly written new file
// is removed.
void SaveTextFile(const std::string& path, std::string_view text);

// A node of a document kept in its own store instead of a libxml2 tree: one
// being written, or one loaded for reading only (XmlBase::LoadXMLBytes). Such
// a document is only built, then serialised or read, and thrown away; its
// store holds a node, an attribute and a value in a few bytes each, in large
// blocks.
struct XmlElement;
// An attribute of such a node (a namespace declaration of a loaded element among them).
struct XmlStoredAttribute;

// What a stored node is.
enum class XmlNodeKind : uint8_t { Element, Text, CData, Comment, ProcessingInstruction };

class XmlDocument {
public:
    // A new empty document for writing: version "1.0", standalone "no". Its
    // nodes are XmlElement, not libxml2 nodes (get() is null).
    XmlDocument();
    // Takes ownership of a libxml2 document; `ns` are the declarations that
    // SelectSingleNode and SelectNodes know.
    explicit XmlDocument(xmlDoc* doc, std::vector<NamespaceDecl> ns = {}) noexcept;
    ~XmlDocument();

    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    xmlDoc* get() const noexcept { return m_doc; }
    // The root element, or null.
    xmlNode* DocumentElement() const noexcept;
    const std::vector<NamespaceDecl>& SelectionNamespaces() const noexcept { return m_ns; }

    // Frees the tree below the root element a subtree at a time while `stop`
    // is false (the destructor frees what is left); true when only the root
    // is left, false when it stopped before. A written document frees its
    // store a block at a time; its root is then gone too.
    bool FreeTreeInParts(const std::atomic<bool>& stop);

    // ------------------------------------------------ selection (XPath 1.0)
    // The nodes that the expression selects from `context` (the document when
    // null), in document order, with the declared prefixes. An expression that
    // gives no node set selects nothing. An expression that does not compile or
    // evaluate throws com_error(E_FAIL) with libxml2's description.
    std::vector<xmlNode*> SelectNodes(std::string_view xpath, xmlNode* context = nullptr) const;
    // The first of them, or null.
    xmlNode* SelectSingleNode(std::string_view xpath, xmlNode* context = nullptr) const;

    // ------------------------------------------------ building
    // Names are taken as written: "invoice:request" is an element of that name,
    // and "xmlns:invoice" set as an attribute is an attribute among the others.
    // The text therefore keeps the attributes in call order. A failing call
    // throws com_error (E_INVALIDARG for a missing node or name, E_OUTOFMEMORY
    // when libxml2 cannot allocate).

    // A new element of this document, not yet in the tree. An element that is
    // never appended is freed with the document.
    XmlElement* CreateElement(std::string_view qualifiedName);
    // Appends `child` (not yet in the tree) as the last child of `parent`;
    // returns the child.
    static XmlElement* AppendChild(XmlElement* parent, XmlElement* child);
    // Appends `child` as the root element.
    XmlElement* AppendChild(XmlElement* child);
    // Sets an attribute (a new one goes last; an existing one keeps its place
    // and takes the value). The value is text, escaped when serialised. A
    // UTF-8 value ends at its first NUL. A wide value is written whole: a
    // surrogate pair as one character, and a character XML cannot carry
    // (NUL, a lone surrogate, beyond U+10FFFF) as it stands, so that the
    // validation of the written text refuses it (code 9) as it refuses a
    // control character; SetText does the same.
    static void SetAttribute(XmlElement* element, std::string_view name, std::wstring_view value);
    static void SetAttribute(XmlElement* element, std::string_view name, std::string_view utf8Value);
    // A 32-bit integer, written in decimal.
    static void SetAttribute(XmlElement* element, std::string_view name, int32_t value);
    // Moves the attribute `name` just before the attribute `before`; nothing
    // when the element lacks either.
    static void MoveAttributeBefore(XmlElement* element, std::string_view name, std::string_view before);
    // Replaces the element's children with one text node (none for an empty text).
    static void SetText(XmlElement* element, std::wstring_view text);
    // Removes the element's children.
    static void RemoveChildren(XmlElement* element);
    // Gives the element another name.
    static void Rename(XmlElement* element, std::string_view qualifiedName);

    // ------------------------------------------------ walking a written document
    // The name as written; empty for a text node.
    static std::string_view Name(const XmlElement* node);
    // The first and last child node, the next sibling; null when there is none.
    static XmlElement* FirstChild(const XmlElement* node);
    static XmlElement* LastChild(const XmlElement* node);
    static XmlElement* Next(const XmlElement* node);
    // The first element among the children (text nodes skipped), or null.
    static XmlElement* FirstElementChild(const XmlElement* node);
    // The node itself when it is an element, else its next sibling element; null when none.
    static XmlElement* ElementFrom(XmlElement* node);

    // ------------------------------------------------ reading a loaded document (LoadXMLBytes)
    // The root element; null for a document without a store.
    XmlElement* Root() const noexcept;
    static XmlNodeKind Kind(const XmlElement* node);
    // The element's namespace URI; empty when it has none.
    static std::string_view NamespaceUri(const XmlElement* node);
    // Whether the node is an element of that namespace and local name.
    static bool IsElement(const XmlElement* node, std::string_view namespaceUri, std::string_view localName);
    // The text of a text, CDATA, comment or processing-instruction node; empty for an element.
    static std::string_view Text(const XmlElement* node);
    // The text content: of an element every descendant text and CDATA
    // section in document order, of another node its own text.
    static std::string Content(const XmlElement* node);
    // The attributes in document order: a loaded element's namespace
    // declarations first ("xmlns", "xmlns:p"), as libxml2 lists them.
    static const XmlStoredAttribute* FirstAttribute(const XmlElement* node);
    static const XmlStoredAttribute* NextAttribute(const XmlStoredAttribute* attribute);
    // The name as written ("p:name") and the value.
    static std::string_view AttributeName(const XmlStoredAttribute* attribute);
    static std::string_view AttributeValue(const XmlStoredAttribute* attribute);

    // ------------------------------------------------ serialising
    // The document as UTF-8 text: the declaration
    // <?xml version="1.0" encoding="UTF-8" standalone="no"?>, a line feed, the
    // tree without added indentation, a line feed. Throws com_error on failure.
    std::string GetXmlUtf8() const;
    // The same as wide text.
    std::wstring GetXml() const;
    // Writes GetXmlUtf8() into the file (created with mode 0600, or truncated).
    // Throws com_error with the system error on failure; a partly written new
    // file is removed.
    void Save(const std::string& path) const;

    // The store of a written document (defined with the building calls).
    class Store;

private:
    friend class XmlBase;  // loads into the store

    xmlDoc* m_doc;
    std::vector<NamespaceDecl> m_ns;
    // The nodes of a written document; null for a loaded one.
    std::unique_ptr<Store> m_store;
    // Room beyond the counted text for the declaration and what callers append.
    static constexpr size_t kTextRoom = 256;
};

class XmlBase {
public:
    // Load results.
    enum : LONG {
        kLoaded = 0,
        kNotLoaded = 1,  // not well formed or not valid
    };

    // The parse-error record of the last AddSchema or LoadXML.
    struct ParseErrorRecord {
        LONG loadResult = 0;      // 0 loaded, 1 not well formed or not valid, negative: a failed call
        LONG parseErrorCode = 0;  // libxml2's code; 0 when nothing failed
        std::wstring reason;
        std::wstring url;
        LONG line = 0;     // from 1; 0 unknown
        LONG linepos = 0;  // from 1; 0 unknown
        LONG filepos = 0;  // character offset from 0; 0 unknown
        std::wstring srcText;
        std::wstring parseErrorText;
    };

    XmlBase();
    virtual ~XmlBase();

    XmlBase(const XmlBase&) = delete;
    XmlBase& operator=(const XmlBase&) = delete;

    // Compiles the schema file for the namespace URI and keeps it as the schema
    // cache. The file's name is matched without regard to case in its folder;
    // its imports load from local files only. An empty URI keeps an empty cache
    // (loads are then not validated). 0 on success; on failure (file missing,
    // schema not compiled, its target namespace not the URI) the failure is
    // recorded in the exception message list, the earlier cache stays and the
    // result is the recorded HRESULT (E_FAIL).
    [[nodiscard]] HRESULT AddSchema(const std::string& schemaPath, const std::string& namespaceUri);

    // Loads the text into a document, validated against the schema cache when
    // one with a schema is kept. `selectionNamespaces` declares the prefixes for
    // XPath (see ParseSelectionNamespaces; a text that does not parse declares
    // none and does not stop the load). Without `preserveWhiteSpace`, text nodes
    // of white space alone are dropped (except under xml:space="preserve").
    // Entity references are not expanded: a validating load refuses a text
    // that holds one among element content (code 1879 XML_SCHEMAV_MISC), since
    // the content behind it could not be validated. A text whose document
    // type declares a general entity (or an attribute list), or names an
    // external subset or a parameter entity, is validated on its tree,
    // attribute values with their entities replaced, which are the values
    // that a reader gets, within the bounds of SetTextLimit; a document type
    // that declares nothing of that stays on the stream. An undeclared prefix
    // is a failure too.
    // Returns the document, or null with the record filled: load result 1 and
    // the first failure for a text that is not well formed or not valid, a
    // negative load result when the load could not be run.
    std::unique_ptr<XmlDocument> LoadXML(std::wstring_view text, const std::string& selectionNamespaces,
                                         bool preserveWhiteSpace);
    // The same for a UTF-8 text.
    std::unique_ptr<XmlDocument> LoadXMLUtf8(std::string_view text, const std::string& selectionNamespaces,
                                             bool preserveWhiteSpace);
    // The same for the bytes of a file, read in the encoding that their
    // byte-order mark or declaration names (UTF-8 without either); bytes that
    // are not well-formed in that encoding are a parse failure. The bytes are
    // parsed where they lie, without a copy; white space is kept. The
    // document is for reading only: its nodes are kept in its own store
    // (Root(), no libxml2 tree, no XPath), the attribute values with their
    // entities replaced.
    std::unique_ptr<XmlDocument> LoadXMLBytes(std::string_view bytes);

    // Validates UTF-8 text against the schema of AddSchema as a stream,
    // without building a tree: the parse-error record is the one that
    // LoadXMLUtf8 leaves for the same text (code, reason, line, column,
    // source text). True when the text is well formed and valid.
    bool ValidateUtf8(std::string_view text);

    // The bound of all attribute values together (and of the content that
    // entity references stand for) once the entities of a document type are
    // expanded; 64 MiB unless set. One value may hold kMaxValueBytes at most
    // (libxml2's own limit of a text). A text whose entities would pass
    // either bound is refused before anything expands (code 89, naming the
    // entity, the attribute and the limit).
    void SetTextLimit(uint64_t bytes) noexcept { m_maxTextBytes = bytes; }
    // The module language of the refusals the engine words itself (what a
    // document type declares, an entity that expands too far): 1 German (the
    // default), 2 French, 3 Italian. libxml2's own texts stay as it gives them.
    void SetLanguage(int32_t language) noexcept { m_language = language; }
    static constexpr uint64_t kMaxValueBytes = 10000000;

    // Whether the last load went the tree road (its document type declared
    // what only a tree replaces) instead of the stream.
    bool LoadedOnTree() const noexcept { return m_onTree; }

    const ParseErrorRecord& Record() const noexcept { return m_record; }
    LONG LoadResult() const noexcept { return m_record.loadResult; }
    LONG ParseErrorCode() const noexcept { return m_record.parseErrorCode; }
    const std::wstring& ParseErrorText() const noexcept { return m_record.parseErrorText; }

    // What an xs:date or xs:dateTime text reads as: no text at all, a date
    // the DATE type holds, or a text that is no date DATE can hold (a year
    // outside 0100 to 9999, a sign or a longer year, a malformed text).
    enum class DateReading { kNoText, kDate, kNotHeld };
    // An xs:date or xs:dateTime text ("YYYY-MM-DD", optionally "Thh:mm:ss" with
    // a fraction, then "Z" or an offset "+hh:mm"/"-hh:mm") as a DATE in `date`
    // (0.0 unless kDate). The zone must be complete but is not applied and the
    // fraction is dropped: the date and time stay as written. "24:00:00" is
    // 00:00:00 of the next day.
    static DateReading ReadDate(std::string_view text, DATE& date);
    // The same as a DATE, 0.0 for every text that ReadDate reads as no date.
    static DATE TextToDate(const std::string& text);
    // An xs:duration text (blanks around it ignored) as seconds, a year
    // counted as 365 days and a month as 30 days; none when the text is no
    // duration, when it has a fraction of a second other than zeros, or when
    // its seconds lie beyond 64 bits.
    static std::optional<int64_t> DurationToSeconds(std::string_view text);

    // The source-text fallback on the loaded text (characters, positions from
    // 0): computes the record's filepos from line and linepos when it is 0 and
    // cuts the tag text around that position into its source text.
    static void FillSrcText(std::wstring_view text, ParseErrorRecord& record);
    // The same on a window of a UTF-8 text around the failure at byte
    // offset `bytes`; the record's filepos is left as it is.
    static void FillSrcTextAround(std::string_view utf8, long bytes, ParseErrorRecord& record);

    // A written text that the parser refused for a character XML cannot
    // carry (code 9): the record names that character (its code point, also
    // beyond U+10FFFF), the attribute whose value or the element whose text
    // holds it, its position, and the tag text around it.
    static void DescribeBadCharacter(std::string_view utf8, ParseErrorRecord& record);

private:
    void ClearRecord();
    void BuildParseErrorText();
    // intoStore: the document is kept in its own store for reading only.
    // doctype: the text's document type needs the tree road (a load that finds so
    // runs again with it set).
    std::unique_ptr<XmlDocument> Load(std::string_view utf8, std::wstring_view wide,
                                      const std::string& selectionNamespaces, bool preserveWhiteSpace,
                                      bool declaredEncoding, bool buildTree, bool intoStore = false,
                                      bool doctype = false);

    ParseErrorRecord m_record;
    xmlSchema* m_schema = nullptr;  // null: no cache, or an empty one
    uint64_t m_maxTextBytes = uint64_t{64} << 20;
    int32_t m_language = 1;
    bool m_onTree = false;
};

}  // namespace rechnova::xml

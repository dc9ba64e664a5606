// Reading report forms with libxml2: no network, no entities, no DTD.
#include "reportform.h"
#include "rendertext.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <set>

namespace rechnova::reportview {

namespace {

// Elements are matched by this exact URI, not by prefix: a form may use any prefix or a default
// namespace, but one without the namespace is refused.
constexpr const char* kNamespace = "urn:rechnova:reportform:1";

// Frees the whole tree on every return from LoadFormFile. Node pointers taken from the document
// are good only while its owner lives.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// An element outside any namespace has a null ns, so that is tested before href is read.
bool IsElement(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0 && node->ns &&
           xmlStrcmp(node->ns->href, BAD_CAST kNamespace) == 0;
}

// False means absent, and *value then keeps what it held; an attribute that is present but empty
// gives true and an empty text. libxml2 hands out a copy, which has to be released here.
bool Attribute(const xmlNode* node, const char* name, std::string* value) {
    xmlChar* text = xmlGetNoNsProp(node, BAD_CAST name);
    if (!text) return false;
    *value = reinterpret_cast<const char*>(text);
    xmlFree(text);
    return true;
}

// A whole-number attribute within +-kMaxTwips; absent keeps *value. False for a value that is
// no number or out of that range.
bool NumberAttribute(const xmlNode* node, const char* name, int32_t* value) {
    std::string text;
    if (!Attribute(node, name, &text)) return true;
    const char* end = text.data() + text.size();
    int32_t number = 0;
    // from_chars takes neither leading blanks nor a plus sign and stops at the first foreign
    // character: "120pt" yields 120 with ptr at the "p", so the test against end refuses it. An
    // empty value and one too big for 32 bits come back as an error code.
    auto [ptr, ec] = std::from_chars(text.data(), end, number);
    if (ec != std::errc() || ptr != end || number < -kMaxTwips || number > kMaxTwips) return false;
    *value = number;
    return true;
}

// The text of nested elements is included and white space stays as written.
std::string Content(const xmlNode* node) {
    xmlChar* text = xmlNodeGetContent(node);
    std::string result = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return result;
}

// The system's reason why `path` cannot be opened for reading (EISDIR for a folder), 0 where it
// can: the fault is then in its text. A FIFO is not waited for.
int OpenFailure(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat status;
    // Opening a folder read-only succeeds, so only its mode gives it away. The cause is stored
    // before close, which may change errno.
    const int cause = ::fstat(fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    ::close(fd);
    return cause;
}

// Always false, so that a caller can set the reason and return in one statement; a null error
// drops the text.
bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// The name is read first because the later refusals quote it. After false the object may be half
// filled, and LoadFormFile discards it.
bool ReadObject(const xmlNode* node, FormObject* object, const std::string& path, int32_t language,
                std::string* error) {
    if (!Attribute(node, "name", &object->name) || object->name.empty())
        return Fail(error, RenderText(language, ErrorId::RenderFormObjectUnnamed, path));
    std::string kind;
    // The assignment is also the test: kKindNone is 0, the answer for an unknown word and for the
    // empty one of a missing attribute.
    if (!Attribute(node, "kind", &kind) || !(object->kind = KindFromWord(kind)))
        return Fail(error, RenderText(language, ErrorId::RenderFormObjectKind, path, object->name, kind));
    if (!NumberAttribute(node, "left", &object->left) || !NumberAttribute(node, "top", &object->top) ||
        !NumberAttribute(node, "width", &object->width) || !NumberAttribute(node, "height", &object->height))
        return Fail(error, RenderText(language, ErrorId::RenderFormObjectPlace, path, object->name,
                                      std::to_string(kMaxTwips)));
    // Only sizes must not be negative; left and top may go down to -kMaxTwips.
    if (object->width < 0 || object->height < 0)
        return Fail(error, RenderText(language, ErrorId::RenderFormObjectNegative, path, object->name));
    // These three are optional, so the results are ignored and an absent one stays empty.
    Attribute(node, "format", &object->format);
    Attribute(node, "attributes", &object->attributes);
    Attribute(node, "after-attributes", &object->afterAttributes);
    object->text = Content(node);
    return true;
}

}  // namespace

int KindFromWord(const std::string& word) {
    if (word == "text") return kKindText;
    if (word == "wrapped-text") return kKindWrappedText;
    if (word == "line") return kKindLine;
    if (word == "box") return kKindBox;
    if (word == "image") return kKindImage;
    return kKindNone;
}

// The form is reset first, which gives absent page sizes their A4 defaults. Sections are added as
// they are read, so after false the form may hold those before the fault.
bool LoadFormFile(const std::string& path, FormScript* form, std::string* error, int32_t language) {
    *form = FormScript();
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        // A file that cannot be opened is named by the system's reason in the module language;
        // libxml2's own text (in English) only says why a file it read is no XML.
        if (const int cause = OpenFailure(path))
            return Fail(error, RenderText(language, ErrorId::RenderFormUnreadable, path,
                                          RenderSystemReason(language, cause)));
        const xmlError* last = xmlGetLastError();
        std::string reason = last && last->message ? last->message : "not readable";
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        return Fail(error, RenderText(language, ErrorId::RenderFormUnreadable, path, reason));
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !IsElement(root, "form")) return Fail(error, RenderText(language, ErrorId::RenderFormNoForm, path));
    // An absent size passes with its default, while a written 0 is refused.
    if (!NumberAttribute(root, "page-width", &form->pageWidth) ||
        !NumberAttribute(root, "page-height", &form->pageHeight) || form->pageWidth <= 0 || form->pageHeight <= 0)
        return Fail(error, RenderText(language, ErrorId::RenderFormPageSize, path, std::to_string(kMaxTwips)));
    for (const xmlNode* s = root->children; s; s = s->next) {
        // Blanks, comments and loose text between elements are skipped.
        if (s->type != XML_ELEMENT_NODE) continue;
        if (!IsElement(s, "section")) return Fail(error, RenderText(language, ErrorId::RenderFormUnexpectedElement, path, (const char*)s->name));
        FormSection section;
        Attribute(s, "name", &section.name);
        // Made anew for each section, so two sections may use the same object name.
        std::set<std::string> names;
        for (const xmlNode* o = s->children; o; o = o->next) {
            if (o->type != XML_ELEMENT_NODE) continue;
            if (!IsElement(o, "object")) return Fail(error, RenderText(language, ErrorId::RenderFormUnexpectedElement, path, (const char*)o->name));
            FormObject object;
            if (!ReadObject(o, &object, path, language, error)) return false;
            // The section being read is not in the list yet, hence the + 1: with two stored, the
            // message names section 3.
            if (!names.insert(object.name).second)
                return Fail(error, RenderText(language, ErrorId::RenderFormObjectTwice, path, object.name,
                                              std::to_string(form->sections.size() + 1)));
            section.objects.push_back(std::move(object));
        }
        // A section without objects is kept too, as leaving it out would shift the numbers of
        // those after it.
        form->sections.push_back(std::move(section));
    }
    return true;
}

}  // namespace rechnova::reportview

// A value-level mutator of XML files for libFuzzer's custom mutator: an input
// that libxml2 reads is changed as a document, and the change is kept only when the
// published schema of the input's version finds no more fault in the result than in
// the input, so that most inputs of a run load and the run reaches what lies behind
// the load. One change a call:
// an attribute value replaced by another of its enumeration or boolean as the
// schemas declare it for that element (by name alone where they do not tell; a
// fixed one stays), or an attribute value or element text
// replaced by another of its kind (a code of digits of the same length, a whole
// number, a decimal, a date, a date and time, a duration, a value the same attribute
// or element has elsewhere in the document; now and then a kind's edges: the hour 24,
// years 0001 and 9999, 2^31, 2^32-1 and -2^31-1, P0D; another text gets another letter or digit, or now
// and then libFuzzer's byte mutations); an element repeated after itself, two
// sibling elements swapped, or an element removed. Where a service's factor changed,
// its amounts mostly follow (LoadXML refuses a service whose amount is not the
// product of its factors). Up to eight changes are tried; one call in ten takes its
// change unchecked, so that files the schema refuses still come.
// An input that the schema refuses (a byte mutation's or an unchecked change's) is
// first mended where the validator finds fault (see Mend); one that stays broken is
// left, one time in two, for a seed file that is not. The document is written back in
// UTF-8, with an XML declaration when the input had one. An input that libxml2 does
// not read at all, or a result larger than allowed, is left to libFuzzer's own byte
// mutations. The choices follow from libFuzzer's seed alone.
#pragma once

#include "fuzzschemas.h"

#include <libxml/chvalid.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xmlstring.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace rechnova::fuzz {

// What a value of a schema type stands for, by the built-in type its type derives from:
// a string's text as written (kText), a text of a type that is no string, its white space
// collapsed (kToken: NMTOKEN, anyURI, base64Binary), a number (kNumber), a date or date and
// time (kDateTime), a duration (kDuration), a boolean (kBoolean).
enum class ValueKind { kText, kToken, kNumber, kDateTime, kDuration, kBoolean };

// The kind of a built-in schema type (its local name); none for a name that is none.
inline std::optional<ValueKind> BuiltInKind(const std::string& type) {
    static const std::map<std::string, ValueKind> kinds = {
        {"string", ValueKind::kText},          {"normalizedString", ValueKind::kToken},
        {"token", ValueKind::kToken},          {"NMTOKEN", ValueKind::kToken},
        {"anyURI", ValueKind::kToken},         {"base64Binary", ValueKind::kToken},
        {"double", ValueKind::kNumber},        {"float", ValueKind::kNumber},
        {"decimal", ValueKind::kNumber},       {"integer", ValueKind::kNumber},
        {"int", ValueKind::kNumber},           {"long", ValueKind::kNumber},
        {"short", ValueKind::kNumber},         {"unsignedInt", ValueKind::kNumber},
        {"unsignedLong", ValueKind::kNumber},  {"unsignedShort", ValueKind::kNumber},
        {"dateTime", ValueKind::kDateTime},    {"date", ValueKind::kDateTime},
        {"duration", ValueKind::kDuration},    {"boolean", ValueKind::kBoolean},
    };
    const auto found = kinds.find(type);
    return found != kinds.end() ? std::optional<ValueKind>(found->second) : std::nullopt;
}

// What the schemas say of the attributes: the values of an enumeration or a
// boolean, by the attribute's owner (the element, or the named type of the
// elements that use it) and name, and by name alone; the names that hold a
// fixed value; the kind of each attribute's and each element text's type (ValueKind).
struct AttributeKinds {
    std::map<std::string, std::vector<std::string>> choices;  // "owner|name" and "name"
    std::map<std::string, std::set<std::string>> elementTypes;  // element name: its named types
    std::set<std::string> fixed;
    std::map<std::string, std::set<ValueKind>> valueKinds;  // "owner|name", "name", and "element/" for its text

    // The attributes that the request schemas of the three versions in `folder` declare.
    static AttributeKinds FromSchemas(const std::string& folder) {
        AttributeKinds read;
        for (const char* version : {"450", "440", "430"})
            read.Read(folder + "/generalInvoiceRequest_" + version + ".xsd");
        return read;
    }

    // Adds the attributes that a schema file declares (named simple types with an
    // enumeration resolved by their local name).
    void Read(const std::string& schemaFile) {
        xmlDoc* doc = xmlReadFile(schemaFile.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (doc == nullptr) return;
        std::map<std::string, std::vector<std::string>> named;
        std::map<std::string, std::string> bases;  // a named simple type or type of simple content: its base
        Walk(xmlDocGetRootElement(doc), [&](xmlNode* node) {
            if (Is(node, "simpleType") && Has(node, "name")) named[Prop(node, "name")] = Enumeration(node);
            if (Is(node, "element") && Has(node, "name") && Has(node, "type"))
                elementTypes[Prop(node, "name")].insert(Local(Prop(node, "type")));
            if ((Is(node, "simpleType") || Is(node, "complexType")) && Has(node, "name"))
                if (const std::string base = BaseOf(node); !base.empty()) bases[Prop(node, "name")] = base;
        });
        // The kind of a type by its name, its bases followed to the built-in one.
        const auto kindOf = [&](std::string type) -> std::optional<ValueKind> {
            for (int step = 0; step < 16; ++step) {
                const auto base = bases.find(type);
                if (base == bases.end()) return BuiltInKind(type);
                type = base->second;
            }
            return std::nullopt;
        };
        // The kind of a declaration: of its named type, or of the base of its own simple type.
        const auto declared = [&](xmlNode* node) {
            return Has(node, "type") ? kindOf(Local(Prop(node, "type"))) : kindOf(BaseOf(node));
        };
        Walk(xmlDocGetRootElement(doc), [&](xmlNode* node) {
            if (Is(node, "element") && Has(node, "name"))
                if (const auto kind = declared(node)) valueKinds[Prop(node, "name") + "/"].insert(*kind);
            if (Is(node, "attribute") && Has(node, "name"))
                if (const auto kind = declared(node))
                    for (const std::string& key : {Prop(node, "name"), Owner(node) + "|" + Prop(node, "name")})
                        valueKinds[key].insert(*kind);
        });
        Walk(xmlDocGetRootElement(doc), [&](xmlNode* node) {
            if (!Is(node, "attribute") || !Has(node, "name")) return;
            const std::string name = Prop(node, "name");
            if (Has(node, "fixed")) fixed.insert(name);
            const std::string type = Local(Prop(node, "type"));
            std::vector<std::string> values = Enumeration(node);
            if (type == "boolean") values = {"true", "false", "1", "0"};
            if (const auto found = named.find(type); found != named.end())
                values.insert(values.end(), found->second.begin(), found->second.end());
            for (const std::string& key : {name, Owner(node) + "|" + name}) {
                auto& known = choices[key];
                known.insert(known.end(), values.begin(), values.end());
            }
        });
        xmlFreeDoc(doc);
    }

    // The values for an attribute of an element; null when the schemas name none.
    const std::vector<std::string>* For(const std::string& element, const std::string& name) const {
        std::vector<const std::vector<std::string>*> found;
        auto add = [&](const std::string& key) {
            if (const auto at = choices.find(key); at != choices.end() && !at->second.empty()) found.push_back(&at->second);
        };
        add(element + "|" + name);
        if (const auto types = elementTypes.find(element); types != elementTypes.end())
            for (const std::string& type : types->second) add(type + "|" + name);
        if (found.empty()) add(name);
        return found.empty() ? nullptr : found.front();
    }

    // Whether any of the schemas gives an element of this name a text (a simple type or
    // simple content).
    bool HasText(const std::string& element) const { return valueKinds.count(element + "/") != 0; }

    // The kind of an attribute of an element (`attribute` empty: of the element's text), looked
    // up as For looks up choices; none where the schemas declare none, or two kinds by a name alone.
    std::optional<ValueKind> KindOf(const std::string& element, const std::string& attribute) const {
        const auto one = [&](const std::string& key) -> std::optional<ValueKind> {
            const auto at = valueKinds.find(key);
            if (at == valueKinds.end() || at->second.size() != 1) return std::nullopt;
            return *at->second.begin();
        };
        if (attribute.empty()) return one(element + "/");
        if (const auto kind = one(element + "|" + attribute)) return kind;
        if (const auto types = elementTypes.find(element); types != elementTypes.end())
            for (const std::string& type : types->second)
                if (const auto kind = one(type + "|" + attribute)) return kind;
        return one(attribute);
    }

private:
    static std::string Local(const std::string& name) { return name.substr(name.find(':') + 1); }
    // The local name of the base of a declaration's own simple type or simple content (its
    // restriction or extension, directly or in an anonymous simpleType, simpleContent or
    // complexType of simple content); empty when it has none.
    static std::string BaseOf(xmlNode* declaration) {
        for (xmlNode* node = declaration->children; node != nullptr; node = node->next) {
            if ((Is(node, "restriction") || Is(node, "extension")) && Has(node, "base")) return Local(Prop(node, "base"));
            if (Is(node, "simpleType") || Is(node, "simpleContent") || Is(node, "complexType"))
                if (std::string base = BaseOf(node); !base.empty()) return base;
        }
        return {};
    }
    // The named element or complex type that a declaration lies in; empty when none.
    static std::string Owner(xmlNode* node) {
        for (xmlNode* up = node->parent; up != nullptr && up->type == XML_ELEMENT_NODE; up = up->parent)
            if ((Is(up, "element") || Is(up, "complexType") || Is(up, "attributeGroup")) && Has(up, "name"))
                return Prop(up, "name");
        return {};
    }
    static bool Is(const xmlNode* node, const char* name) {
        return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
    }
    static bool Has(xmlNode* node, const char* name) { return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)); }
    static std::string Prop(xmlNode* node, const char* name) {
        xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
        std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return text;
    }
    template <typename Visit>
    static void Walk(xmlNode* node, const Visit& visit) {
        for (; node != nullptr; node = node->next) {
            if (node->type != XML_ELEMENT_NODE) continue;
            visit(node);
            Walk(node->children, visit);
        }
    }
    // The enumeration values below a declaration.
    static std::vector<std::string> Enumeration(xmlNode* declaration) {
        std::vector<std::string> values;
        Walk(declaration->children, [&](xmlNode* node) {
            if (Is(node, "enumeration")) values.push_back(Prop(node, "value"));
        });
        return values;
    }
};

// Visits `root` and the elements below it in document order.
template <typename Visit>
void VisitElements(xmlNode* root, const Visit& visit) {
    for (xmlNode* node = root; node != nullptr;) {
        if (node->type == XML_ELEMENT_NODE) visit(node);
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        while (node != root && node->next == nullptr) node = node->parent;
        node = node == root ? nullptr : node->next;
    }
}

// The value of an attribute.
inline std::string ValueOf(const xmlAttr* a) {
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
    std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// The text of an element that holds one text node alone; null for any other.
inline const char* TextOf(const xmlNode* element) {
    const xmlNode* child = element->children;
    return child != nullptr && child->type == XML_TEXT_NODE && child->next == nullptr
               ? reinterpret_cast<const char*>(child->content)
               : nullptr;
}

// The element's content set to the text `value` (its special characters escaped).
inline void SetText(xmlNode* element, const std::string& value) {
    xmlChar* escaped = xmlEncodeSpecialChars(element->doc, reinterpret_cast<const xmlChar*>(value.c_str()));
    xmlNodeSetContent(element, escaped);
    xmlFree(escaped);
}

// The attribute values (by attribute name) and element texts (by element name) of
// sample files that the schemas accept: where a broken value has no other in its own
// document, a sample's value mends it.
struct SampleValues {
    std::map<std::string, std::vector<std::string>> attributes;
    std::map<std::string, std::vector<std::string>> texts;
    std::vector<std::string> documents;  // each file as libxml2 writes it

    // The values of the .xml files of `folder` that are valid, read in the order of their
    // names (so that a seed of the mutator makes one mutation of an input).
    static SampleValues FromFolder(const std::string& folder, const RequestSchemas& schemas) {
        std::set<std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (entry.path().extension() == ".xml") files.insert(entry.path().string());
        SampleValues read;
        for (const std::string& file : files) read.Read(file, schemas);
        return read;
    }

    // Adds the values of `file` when it is valid against the schema of its version.
    void Read(const std::string& file, const RequestSchemas& schemas) {
        xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (doc != nullptr && !schemas.Valid(doc, VersionOf(doc))) {
            xmlFreeDoc(doc);
            doc = nullptr;
        }
        if (doc == nullptr) return;
        std::map<std::string, std::set<std::string>> values, contents;
        VisitElements(xmlDocGetRootElement(doc), [&](xmlNode* node) {
            for (xmlAttr* a = node->properties; a != nullptr; a = a->next)
                values[reinterpret_cast<const char*>(a->name)].insert(ValueOf(a));
            if (const char* text = TextOf(node)) contents[reinterpret_cast<const char*>(node->name)].insert(text);
        });
        xmlChar* text = nullptr;
        int length = 0;
        xmlDocDumpMemoryEnc(doc, &text, &length, "UTF-8");
        if (text != nullptr && length > 0)
            documents.emplace_back(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
        xmlFree(text);
        xmlFreeDoc(doc);
        for (auto& [name, set] : values) attributes[name].insert(attributes[name].end(), set.begin(), set.end());
        for (auto& [name, set] : contents) texts[name].insert(texts[name].end(), set.begin(), set.end());
    }
};

// `value` (a sign and digits; what follows the first character that is not one is
// dropped, none read as 0) plus `step` (-99..99), written as digits however many it
// has, without leading zeros; a value that was not negative stays so (its step below
// zero taken as a step above it: 3 - 5 is 2).
inline std::string StepDigits(const std::string& value, int step) {
    const bool sign = !value.empty() && value[0] == '-';
    size_t end = sign ? 1 : 0;
    while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
    std::string digits = value.substr(sign ? 1 : 0, end - (sign ? 1 : 0));
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    const bool negative = sign && !digits.empty();  // "-0" is 0
    // |value| plus or minus `by` (0..99) on the digits; `by` beyond |value| on subtraction
    // gives by - |value| and flips the sign.
    const auto add = [](std::string& d, int by) {
        int carry = by;
        for (size_t i = d.size(); i-- > 0 && carry != 0;) {
            const int sum = d[i] - '0' + carry;
            d[i] = static_cast<char>('0' + sum % 10);
            carry = sum / 10;
        }
        if (carry != 0) d.insert(0, std::to_string(carry));
    };
    bool resultNegative = negative;
    const int by = step < 0 ? -step : step;
    if ((step < 0) == negative || digits.empty()) {
        const bool zero = digits.empty();
        if (zero) digits = "0";
        add(digits, by);
        resultNegative = zero ? step < 0 : negative;
    } else if (digits.size() > 2 || std::stoi(digits) >= by) {
        // Subtract by adding the ten's complement of `by` and dropping the carry.
        int borrow = by;
        for (size_t i = digits.size(); i-- > 0 && borrow != 0;) {
            int d = digits[i] - '0' - borrow % 10;
            borrow /= 10;
            if (d < 0) {
                d += 10;
                ++borrow;
            }
            digits[i] = static_cast<char>('0' + d);
        }
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        if (digits.empty()) digits = "0";
    } else {
        digits = std::to_string(by - std::stoi(digits));
        resultNegative = !negative;
    }
    if (digits == "0") resultNegative = false;
    // A value that was not negative keeps its sign.
    if (!negative) resultNegative = false;
    return (resultNegative ? "-" : "") + digits;
}

class XmlValueMutator {
public:
    // `kinds` (may be null) keeps attribute values within their enumerations; `schemas` (may
    // be null) keeps the changes within the schema of the input's version; `samples` (may be
    // null) lends values to mend faults with.
    XmlValueMutator(unsigned seed, const AttributeKinds* kinds, const RequestSchemas* schemas,
                    const SampleValues* samples)
        : m_random(Scramble(seed)), m_kinds(kinds), m_schemas(schemas), m_samples(samples) {}

    // The mutated input in `data` (at most `maxSize` bytes); its size.
    size_t Mutate(uint8_t* data, size_t size, size_t maxSize) {
        // A broken input is read as libxml2 recovers it, so that what byte mutations
        // broke comes back as a document instead of breaking more from then on.
        const std::string text = Characters(data, size);
        const std::string* source = &text;
        xmlDoc* doc = Read(text);
        size_t faults = 0;
        bool mended = doc != nullptr && (Mend(doc, VersionOf(doc), faults) ||
                                         text != std::string_view(reinterpret_cast<const char*>(data), size));
        // An input that stays broken is, one time in two, left for a sample that is not.
        if ((doc == nullptr || faults > 0) && m_samples != nullptr && !m_samples->documents.empty() && Pick(2) == 0) {
            xmlFreeDoc(doc);
            source = &m_samples->documents[Pick(m_samples->documents.size())];
            doc = Read(*source);
            faults = 0;
            mended = true;
        }
        if (doc == nullptr) return LLVMFuzzerMutate(data, size, maxSize);
        const int version = VersionOf(doc);
        const std::string location = SchemaLocation(doc);
        // Written as it came: without an XML declaration when it had none, lest it grow.
        const bool declared = source->compare(0, 5, "<?xml") == 0;
        // A change must leave no more faults than the input had; one in kUnchecked is
        // taken unchecked, so that files the schema refuses still come now and then.
        const bool checked = m_schemas != nullptr && Pick(kUnchecked) != 0;
        size_t written = 0;
        for (int attempt = 0; attempt < kAttempts && written == 0; ++attempt) {
            xmlDoc* trial = xmlCopyDoc(doc, 1);
            if (trial == nullptr) break;
            Collect(trial);
            bool changed = Change();
            if (changed && checked)
                changed = SchemaLocation(trial) == location && m_schemas->Faults(trial, version).size() <= faults;
            if (changed) written = Write(trial, declared, data, maxSize);
            xmlFreeDoc(trial);
        }
        if (written == 0 && mended) written = Write(doc, declared, data, maxSize);
        xmlFreeDoc(doc);
        return written != 0 ? written : LLVMFuzzerMutate(data, size, maxSize);
    }

private:
    static constexpr int kAttempts = 8;    // changes tried on one input
    static constexpr size_t kUnchecked = 10;
    static constexpr int kMendRounds = 12;  // faults mended on one input at the most
    static constexpr size_t kMendTries = 3;  // values tried for one fault from each source

    // The seed with its bits mixed (the finalizer of MurmurHash3): the first numbers of
    // minstd_rand follow its seed almost linearly, so neighbouring seeds would choose alike.
    static unsigned Scramble(unsigned seed) {
        uint32_t x = seed;
        x = (x ^ (x >> 16)) * 0x85ebca6bu;
        x = (x ^ (x >> 13)) * 0xc2b2ae35u;
        return x ^ (x >> 16);
    }

    size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }

    // The document of `text` as libxml2 reads or recovers it; null when it holds no element.
    static xmlDoc* Read(const std::string& text) {
        xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_RECOVER);
        if (doc != nullptr && xmlDocGetRootElement(doc) == nullptr) {
            xmlFreeDoc(doc);
            doc = nullptr;
        }
        return doc;
    }

    // One change of the collected document; false when none was made.
    bool Change() {
        switch (Pick(12)) {
            case 0: case 1: case 2: case 3: case 4: case 5: return ChangeAttribute();
            case 6: case 7: case 8: return ChangeText();
            case 9: return Repeat();
            case 10: return Swap();
            default: return Remove();
        }
    }

    // The input with a '?' for each byte that is not a character of XML in UTF-8 (a byte
    // mutation's, which libxml2 would keep in the tree as it stands); an input that
    // declares another encoding stays as it is.
    static std::string Characters(const uint8_t* data, size_t size) {
        std::string text(reinterpret_cast<const char*>(data), size);
        const std::string head = text.substr(0, std::min<size_t>(text.find("?>"), 100));
        const size_t encoding = head.find("encoding=");
        if (encoding != std::string::npos) {
            const std::string named = head.substr(std::min(encoding + 10, head.size()), 5);
            if (named != "UTF-8" && named != "utf-8") return text;
        }
        for (size_t at = 0; at < text.size();) {
            int length = static_cast<int>(std::min<size_t>(text.size() - at, 4));
            const int c = xmlGetUTF8Char(reinterpret_cast<const unsigned char*>(text.data() + at), &length);
            if (c < 0 || length <= 0 || !xmlIsCharQ(c)) {
                text[at++] = '?';
                continue;
            }
            at += static_cast<size_t>(length);
        }
        return text;
    }

    // `doc` in UTF-8 into `data` when it fits in `maxSize`, with an XML declaration when
    // `declared`; its size, or 0.
    static size_t Write(xmlDoc* doc, bool declared, uint8_t* data, size_t maxSize) {
        xmlBufferPtr buffer = xmlBufferCreate();
        if (buffer == nullptr) return 0;
        xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", declared ? 0 : XML_SAVE_NO_DECL);
        const bool saved = save != nullptr && xmlSaveDoc(save, doc) >= 0;
        if (save != nullptr) xmlSaveClose(save);
        const size_t length = static_cast<size_t>(std::max(xmlBufferLength(buffer), 0));
        const bool fits = saved && length > 0 && length <= maxSize;
        if (fits) std::memcpy(data, xmlBufferContent(buffer), length);
        xmlBufferFree(buffer);
        return fits ? length : 0;
    }

    // Mends where the schema finds fault with `doc` (as a byte mutation or an unchecked
    // change left it): an attribute gets another value of its enumeration or one that the
    // same attribute has elsewhere, or goes (one that is missing comes with such a value);
    // an element gets the text that another of its name has, the name expected in its
    // place, or goes. A mend is kept when it leaves fewer faults. True when one was made;
    // `left` the faults that remain.
    bool Mend(xmlDoc* doc, int version, size_t& left) {
        left = 0;
        if (m_schemas == nullptr) return false;
        std::vector<RequestSchemas::Fault> faults = m_schemas->Faults(doc, version);
        if (faults.empty()) return false;
        Collect(doc);  // the values to take; the nodes are not used from here on
        bool mended = false;
        for (int round = 0; round < kMendRounds && !faults.empty(); ++round) {
            std::vector<RequestSchemas::Fault> after;
            bool done = false;
            for (size_t i = 0; i < faults.size() && i < kMendTries && !done; ++i)
                done = faults[i].element != nullptr && MendAt(doc, version, faults[i], faults.size(), after);
            if (!done) break;
            faults = std::move(after);
            mended = true;
        }
        left = faults.size();
        return mended;
    }

    static const std::vector<std::string>* Find(const std::map<std::string, std::vector<std::string>>& values,
                                                const std::string& name) {
        const auto found = values.find(name);
        return found != values.end() ? &found->second : nullptr;
    }

    // Up to kMendTries of `values`, picked at random.
    std::vector<std::string> Some(const std::vector<std::string>* values) {
        std::vector<std::string> picked;
        if (values == nullptr) return picked;
        for (size_t i = 0; i < kMendTries && !values->empty(); ++i) picked.push_back((*values)[Pick(values->size())]);
        return picked;
    }

    bool MendAt(xmlDoc* doc, int version, const RequestSchemas::Fault& fault, size_t count,
                std::vector<RequestSchemas::Fault>& after) {
        auto fewer = [&] {
            after = m_schemas->Faults(doc, version);
            return after.size() < count;
        };
        xmlNode* element = fault.element;
        const auto* attribute = reinterpret_cast<const xmlChar*>(fault.attribute.c_str());
        if (!fault.attribute.empty()) {
            // The request's own attributes are in no namespace (an xsi: one is left alone).
            std::vector<std::string> values;
            if (m_kinds != nullptr)
                values = Some(m_kinds->For(reinterpret_cast<const char*>(element->name), fault.attribute));
            for (const std::string& value : Some(Find(m_values, fault.attribute))) values.push_back(value);
            if (m_samples != nullptr)
                for (const std::string& value : Some(Find(m_samples->attributes, fault.attribute)))
                    values.push_back(value);
            xmlAttr* a = xmlHasNsProp(element, attribute, nullptr);
            const bool had = a != nullptr && a->type == XML_ATTRIBUTE_NODE;
            const std::string old = had ? ValueOf(a) : std::string();
            for (const std::string& value : values) {
                xmlSetProp(element, attribute, reinterpret_cast<const xmlChar*>(value.c_str()));
                if (fewer()) return true;
            }
            xmlUnsetProp(element, attribute);
            if (had && fewer()) return true;
            if (had) xmlSetProp(element, attribute, reinterpret_cast<const xmlChar*>(old.c_str()));
            return false;
        }
        // Text between the elements of an element that holds elements alone.
        std::vector<xmlNode*> stray;
        bool holdsElements = false;
        for (xmlNode* child = element->children; child != nullptr; child = child->next) {
            holdsElements = holdsElements || child->type == XML_ELEMENT_NODE;
            if (child->type == XML_TEXT_NODE && !xmlIsBlankNode(child)) stray.push_back(child);
        }
        if (holdsElements && !stray.empty()) {
            std::vector<std::string> was;
            for (xmlNode* text : stray) {
                was.emplace_back(reinterpret_cast<const char*>(text->content));
                xmlNodeSetContent(text, reinterpret_cast<const xmlChar*>(" "));
            }
            if (fewer()) return true;
            for (size_t i = 0; i < stray.size(); ++i)
                xmlNodeSetContent(stray[i], reinterpret_cast<const xmlChar*>(was[i].c_str()));
        }
        if (element->parent == nullptr || element->parent->type != XML_ELEMENT_NODE) return false;
        if (const char* text = TextOf(element)) {
            const std::string old = text;
            const std::string name = reinterpret_cast<const char*>(element->name);
            std::vector<std::string> values = Some(Find(m_texts, name));
            if (m_samples != nullptr)
                for (const std::string& value : Some(Find(m_samples->texts, name))) values.push_back(value);
            for (const std::string& value : values) {
                SetText(element, value);
                if (fewer()) return true;
            }
            SetText(element, old);
        }
        // An element of the parent's namespace expected in its place (a name or prefix
        // that a byte mutation changed).
        const std::string was = reinterpret_cast<const char*>(element->name);
        xmlNs* ns = element->ns;
        for (size_t i = 0; i < fault.expected.size() && i < kMendTries; ++i) {
            xmlNodeSetName(element, reinterpret_cast<const xmlChar*>(fault.expected[i].c_str()));
            xmlSetNs(element, element->parent->ns);
            if (fewer()) return true;
        }
        xmlNodeSetName(element, reinterpret_cast<const xmlChar*>(was.c_str()));
        xmlSetNs(element, ns);
        xmlNode* parent = element->parent;
        xmlNode* next = element->next;
        xmlUnlinkNode(element);
        if (fewer()) {
            xmlFreeNode(element);
            return true;
        }
        if (next != nullptr) xmlAddPrevSibling(next, element);
        else xmlAddChild(parent, element);
        return false;
    }

    void Collect(xmlNode* root) {
        m_elements.clear();
        m_attributes.clear();
        m_textElements.clear();
        m_values.clear();
        m_texts.clear();
        VisitElements(root, [&](xmlNode* node) {
            m_elements.push_back(node);
            for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
                m_attributes.push_back(a);
                m_values[reinterpret_cast<const char*>(a->name)].push_back(ValueOf(a));
            }
            if (const char* text = TextOf(node)) {
                m_textElements.push_back(node);
                m_texts[reinterpret_cast<const char*>(node->name)].push_back(text);
            }
        });
    }
    void Collect(xmlDoc* doc) { Collect(xmlDocGetRootElement(doc)); }


    static bool All(const std::string& text, const char* allowed) {
        return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
    }

    // Another value of the kind that `value` has.
    std::string Another(const std::string& value, const std::vector<std::string>* same) {
        if (same != nullptr && same->size() > 1 && Pick(2) == 0) return (*same)[Pick(same->size())];
        char buffer[64];
        const bool date = value.size() >= 10 && All(value.substr(0, 10), "0123456789-") && value[4] == '-' &&
                          value[7] == '-';
        if (date) {
            // Now and then the edges: years 0001 and 9999, a last day of a month, the hour 24.
            static const size_t kYears[] = {1, 9999, 1899, 100, 99};
            const bool edge = Pick(4) == 0;
            const size_t year = edge ? kYears[Pick(std::size(kYears))] : 1900 + Pick(200);
            const size_t month = edge && Pick(2) == 0 ? 12 : 1 + Pick(12);
            std::snprintf(buffer, sizeof buffer, "%04zu-%02zu-%02zu", year, month, edge && month == 12 ? 31 : 1 + Pick(28));
            std::string made = buffer;
            if (value.size() > 10 && value[10] == 'T') {
                if (edge || Pick(8) == 0) made += "T24:00:00";
                else {
                    std::snprintf(buffer, sizeof buffer, "T%02zu:%02zu:%02zu", Pick(24), Pick(60), Pick(60));
                    made += buffer;
                }
            }
            return made;
        }
        if (value.size() > 1 && value[0] == 'P' && All(value.substr(1), "0123456789YMWD")) {
            // A duration: no time at all, a year, a month, or some days.
            static const char* const kEdges[] = {"P0D", "P1Y", "P1M", "P2147483647D", "P2147483648D"};
            if (Pick(2) == 0) return kEdges[Pick(std::size(kEdges))];
            return "P" + std::to_string(Pick(400)) + "D";
        }
        if (value == "true" || value == "false") return Pick(2) ? "true" : "false";
        if (All(value, "0123456789") && value.size() > 4 && Pick(8) != 0) {
            // A code of digits (a number of a party, a reference): other digits, the same length.
            std::string code = value;
            for (size_t i = 0; i < 1 + Pick(3); ++i) code[Pick(code.size())] = static_cast<char>('0' + Pick(10));
            return code;
        }
        if (All(value, "-0123456789")) {
            // The bounds of 32 bits and just beyond them: 2^31, 2^32-1, -2^31-1.
            static const long long kEdges[] = {0,          1,           -1,          2,           9,
                                               10,         99,          100,         999999,      2147483647,
                                               -2147483648LL, 2147483648LL, 4294967295LL, -2147483649LL};
            if (Pick(4) == 0) return std::to_string(kEdges[Pick(std::size(kEdges))]);
            // Mostly a step near the value, keeping its sign (of any length: stepped as digits).
            return StepDigits(value, static_cast<int>(Pick(21)) - 10);
        }
        if (All(value, "-0123456789.") && value.find('.') != std::string::npos) {
            static const char* const kEdges[] = {"0", "0.01", "-0.01", "1.5", "99999999.99", "0.005", "-1"};
            if (Pick(4) == 0) return kEdges[Pick(std::size(kEdges))];
            std::snprintf(buffer, sizeof buffer, "%.2f", std::atof(value.c_str()) * (0.5 + Pick(100) / 50.0));
            return buffer;
        }
        if (Pick(4) != 0) {
            // Most texts keep their form: a letter or digit changed for another of its kind.
            std::string text = value;
            if (text.empty()) return "x";
            char& c = text[Pick(text.size())];
            if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + Pick(26));
            else if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + Pick(26));
            else if (c >= '0' && c <= '9') c = static_cast<char>('0' + Pick(10));
            return text;
        }
        // A text of no such kind: libFuzzer's byte mutations, with room to grow a little.
        std::string text = value;
        text.resize(value.size() + 16);
        text.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(text.data()), value.size(), text.size()));
        return text;
    }

    bool ChangeAttribute() {
        if (m_attributes.empty()) return false;
        xmlAttr* a = m_attributes[Pick(m_attributes.size())];
        const std::string name = reinterpret_cast<const char*>(a->name);
        std::string value;
        if (m_kinds != nullptr && m_kinds->fixed.count(name) != 0) return false;
        const std::vector<std::string>* choices =
            m_kinds != nullptr ? m_kinds->For(reinterpret_cast<const char*>(a->parent->name), name) : nullptr;
        if (choices != nullptr && Pick(10) != 0) {
            value = (*choices)[Pick(choices->size())];
        } else {
            value = Another(ValueOf(a), Find(m_values, name));
        }
        xmlSetNsProp(a->parent, a->ns, a->name, reinterpret_cast<const xmlChar*>(value.c_str()));
        // Mostly a service's amounts follow a change of its factors, as LoadXML checks them.
        if (name.compare(0, 6, "amount") != 0 && Pick(8) != 0) Balance(a->parent);
        return true;
    }

    // A number attribute of `element`; `absent` when it has none.
    static double Number(xmlNode* element, const std::string& name, double absent) {
        xmlChar* value = xmlGetProp(element, reinterpret_cast<const xmlChar*>(name.c_str()));
        const double number = value != nullptr ? std::atof(reinterpret_cast<const char*>(value)) : absent;
        xmlFree(value);
        return number;
    }

    static bool HasAttribute(xmlNode* element, const std::string& name) {
        return xmlHasProp(element, reinterpret_cast<const xmlChar*>(name.c_str())) != nullptr;
    }

    static void SetAmount(xmlNode* element, const std::string& name, double amount) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", amount);
        xmlSetProp(element, reinterpret_cast<const xmlChar*>(name.c_str()), reinterpret_cast<const xmlChar*>(text));
    }

    // The amounts of a service (an element with a quantity and an amount) set to the
    // products of its factors: amount = quantity x unit x unit_factor x external_factor,
    // or with a medical and a technical part (unit_mt, unit_tt) each part the product of
    // its unit, unit factor, scale factor and external factor and the quantity, and the
    // amount their sum. A factor that is absent counts as 1.
    static void Balance(xmlNode* element) {
        if (!HasAttribute(element, "amount") || !HasAttribute(element, "quantity")) return;
        const double quantity = Number(element, "quantity", 0);
        if (HasAttribute(element, "unit_mt") || HasAttribute(element, "unit_tt")) {
            double total = 0;
            for (const std::string part : {"_mt", "_tt"}) {
                const double amount = std::round(quantity * Number(element, "unit" + part, 0) *
                                                 Number(element, "unit_factor" + part, 1) *
                                                 Number(element, "scale_factor" + part, 1) *
                                                 Number(element, "external_factor" + part, 1) * 100) / 100;
                if (HasAttribute(element, "amount" + part)) SetAmount(element, "amount" + part, amount);
                total += amount;
            }
            SetAmount(element, "amount", total);
            return;
        }
        if (!HasAttribute(element, "unit")) return;
        SetAmount(element, "amount", quantity * Number(element, "unit", 0) * Number(element, "unit_factor", 1) *
                                         Number(element, "external_factor", 1));
    }

    bool ChangeText() {
        if (m_textElements.empty()) return false;
        xmlNode* element = m_textElements[Pick(m_textElements.size())];
        SetText(element, Another(reinterpret_cast<const char*>(element->children->content),
                                 Find(m_texts, reinterpret_cast<const char*>(element->name))));
        return true;
    }

    // An element below the root, or null.
    xmlNode* Inner() {
        if (m_elements.size() < 2) return nullptr;
        return m_elements[1 + Pick(m_elements.size() - 1)];
    }

    bool Repeat() {
        xmlNode* element = Inner();
        if (element == nullptr) return false;
        xmlNode* copy = xmlDocCopyNode(element, element->doc, 1);
        return copy != nullptr && xmlAddNextSibling(element, copy) != nullptr;
    }

    bool Swap() {
        xmlNode* element = Inner();
        if (element == nullptr) return false;
        xmlNode* next = element->next;
        while (next != nullptr && next->type != XML_ELEMENT_NODE) next = next->next;
        if (next == nullptr) return false;
        xmlUnlinkNode(next);
        return xmlAddPrevSibling(element, next) != nullptr;
    }

    bool Remove() {
        xmlNode* element = Inner();
        if (element == nullptr) return false;
        xmlUnlinkNode(element);
        xmlFreeNode(element);
        return true;
    }

    std::minstd_rand m_random;
    const AttributeKinds* m_kinds;
    const RequestSchemas* m_schemas;
    const SampleValues* m_samples;
    std::vector<xmlNode*> m_elements;
    std::vector<xmlAttr*> m_attributes;
    std::vector<xmlNode*> m_textElements;  // elements that hold one text node alone
    std::map<std::string, std::vector<std::string>> m_values;  // attribute name: its values
    std::map<std::string, std::vector<std::string>> m_texts;   // element name: the texts of m_textElements
};

}  // namespace rechnova::fuzz

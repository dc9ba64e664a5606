// A value-level mutator of XML files for libFuzzer's custom mutator: an input
// that libxml2 reads is changed as a document, so that a change mostly keeps a
// file that passes the schema passing it, and the run reaches what lies behind
// the load. One change a call:
// an attribute value replaced by another of its enumeration or boolean as the
// schemas declare it for that element (by name alone where they do not tell; a
// fixed one stays), or an attribute value or element text
// replaced by another of its kind (a code of digits of the same length, a whole
// number, a decimal, a date, a date and time, a value the same attribute has
// elsewhere in the document; another text gets another letter or digit, or now
// and then libFuzzer's byte mutations); an element repeated after itself, two
// sibling elements swapped, or an element removed. The document is written back
// in UTF-8. A broken input is changed as libxml2 recovers it; one that it does
// not read at all, or a result larger than allowed, is left to libFuzzer's own
// byte mutations.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace rechnova::fuzz {

// What the schemas say of the attributes: the values of an enumeration or a
// boolean, by the attribute's owner (the element, or the named type of the
// elements that use it) and name, and by name alone; the names that hold a
// fixed value.
struct AttributeKinds {
    std::map<std::string, std::vector<std::string>> choices;  // "owner|name" and "name"
    std::map<std::string, std::set<std::string>> elementTypes;  // element name: its named types
    std::set<std::string> fixed;

    // Adds the attributes that a schema file declares (named simple types with an
    // enumeration resolved by their local name).
    void Read(const std::string& schemaFile) {
        xmlDoc* doc = xmlReadFile(schemaFile.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (doc == nullptr) return;
        std::map<std::string, std::vector<std::string>> named;
        Walk(xmlDocGetRootElement(doc), [&](xmlNode* node) {
            if (Is(node, "simpleType") && Has(node, "name")) named[Prop(node, "name")] = Enumeration(node);
            if (Is(node, "element") && Has(node, "name") && Has(node, "type"))
                elementTypes[Prop(node, "name")].insert(Local(Prop(node, "type")));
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

private:
    static std::string Local(const std::string& name) { return name.substr(name.find(':') + 1); }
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

class XmlValueMutator {
public:
    // `kinds` (may be null) keeps attribute values within their enumerations.
    XmlValueMutator(unsigned seed, const AttributeKinds* kinds) : m_random(seed), m_kinds(kinds) {}

    // The mutated input in `data` (at most `maxSize` bytes); its size.
    size_t Mutate(uint8_t* data, size_t size, size_t maxSize) {
        // A broken input is read as libxml2 recovers it, so that what byte mutations
        // broke comes back as a document instead of breaking more from then on.
        xmlDoc* doc = xmlReadMemory(reinterpret_cast<const char*>(data), static_cast<int>(size), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_RECOVER);
        if (doc == nullptr || xmlDocGetRootElement(doc) == nullptr) {
            xmlFreeDoc(doc);
            return LLVMFuzzerMutate(data, size, maxSize);
        }
        Collect(xmlDocGetRootElement(doc));
        bool changed = false;
        for (int attempt = 0; attempt < 4 && !changed; ++attempt) {
            switch (Pick(12)) {
                case 0: case 1: case 2: case 3: case 4: case 5: changed = ChangeAttribute(); break;
                case 6: case 7: case 8: changed = ChangeText(); break;
                case 9: changed = Repeat(); break;
                case 10: changed = Swap(); break;
                default: changed = Remove(); break;
            }
        }
        xmlChar* text = nullptr;
        int length = 0;
        if (changed) xmlDocDumpMemoryEnc(doc, &text, &length, "UTF-8");
        xmlFreeDoc(doc);
        if (text == nullptr || length <= 0 || static_cast<size_t>(length) > maxSize) {
            xmlFree(text);
            return LLVMFuzzerMutate(data, size, maxSize);
        }
        std::memcpy(data, text, static_cast<size_t>(length));
        xmlFree(text);
        return static_cast<size_t>(length);
    }

private:
    size_t Pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }

    void Collect(xmlNode* root) {
        for (xmlNode* node = root; node != nullptr;) {
            if (node->type == XML_ELEMENT_NODE) {
                m_elements.push_back(node);
                for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
                    m_attributes.push_back(a);
                    m_values[reinterpret_cast<const char*>(a->name)].push_back(Value(a));
                }
                if (node->children != nullptr && node->children->type == XML_TEXT_NODE && node->children->next == nullptr)
                    m_texts.push_back(node);
            }
            if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
                node = node->children;
                continue;
            }
            while (node != root && node->next == nullptr) node = node->parent;
            node = node == root ? nullptr : node->next;
        }
    }

    static std::string Value(const xmlAttr* a) {
        xmlChar* value = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(a));
        std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return text;
    }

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
            std::snprintf(buffer, sizeof buffer, "%04zu-%02zu-%02zu", 1900 + Pick(200), 1 + Pick(12), 1 + Pick(28));
            std::string made = buffer;
            if (value.size() > 10 && value[10] == 'T') {
                std::snprintf(buffer, sizeof buffer, "T%02zu:%02zu:%02zu", Pick(24), Pick(60), Pick(60));
                made += buffer;
            }
            return made;
        }
        if (value == "true" || value == "false") return Pick(2) ? "true" : "false";
        if (All(value, "0123456789") && value.size() > 4) {
            // A code of digits (a number of a party, a reference): other digits, the same length.
            std::string code = value;
            for (size_t i = 0; i < 1 + Pick(3); ++i) code[Pick(code.size())] = static_cast<char>('0' + Pick(10));
            return code;
        }
        if (All(value, "-0123456789")) {
            static const long long kEdges[] = {0, 1, -1, 2, 9, 10, 99, 100, 999999, 2147483647, -2147483648LL};
            if (Pick(4) == 0) return std::to_string(kEdges[Pick(std::size(kEdges))]);
            // Mostly a step near the value, keeping its sign.
            const long long was = std::atoll(value.c_str());
            const long long n = was + static_cast<long long>(Pick(21)) - 10;
            return std::to_string(was >= 0 && n < 0 ? -n : n);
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
            const auto same = m_values.find(name);
            value = Another(Value(a), same != m_values.end() ? &same->second : nullptr);
        }
        xmlSetNsProp(a->parent, a->ns, a->name, reinterpret_cast<const xmlChar*>(value.c_str()));
        return true;
    }

    bool ChangeText() {
        if (m_texts.empty()) return false;
        xmlNode* element = m_texts[Pick(m_texts.size())];
        const std::string value = Another(reinterpret_cast<const char*>(element->children->content), nullptr);
        xmlChar* escaped = xmlEncodeSpecialChars(element->doc, reinterpret_cast<const xmlChar*>(value.c_str()));
        xmlNodeSetContent(element, escaped);
        xmlFree(escaped);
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
    std::vector<xmlNode*> m_elements;
    std::vector<xmlAttr*> m_attributes;
    std::vector<xmlNode*> m_texts;  // elements that hold one text node alone
    std::map<std::string, std::vector<std::string>> m_values;
};

}  // namespace rechnova::fuzz

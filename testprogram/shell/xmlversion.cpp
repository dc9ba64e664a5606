// XML version detection.
#include "shell/xmlversion.h"

#include <rechnova/asciicase.h>
#include <rechnova/textconv.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace rechnova::testprog {

namespace {

// A text that begins with the byte-order mark of UTF-16 or UTF-32 read in its
// code units, each below U+0080 as its character and any other as '?': enough
// to find the declaration and the schema location (the core reads the file
// itself). Another text is returned as it is.
std::string AsciiOfMarkedUnits(const std::string& bytes) {
    struct Mark {
        const char* bytes;
        size_t width;
        bool little;
    };
    // The four-byte marks come first because FF FE 00 00 also begins with the two-byte mark FF FE;
    // tried the other way round, UTF-32 text would be split into two-byte units.
    static const Mark kMarks[] = {{"\xFF\xFE\0\0", 4, true}, {"\0\0\xFE\xFF", 4, false}, {"\xFF\xFE", 2, true},
                                  {"\xFE\xFF", 2, false}};
    for (const Mark& mark : kMarks) {
        // The width is passed explicitly because two of the marks hold zero bytes, which would end
        // a C string early.
        if (bytes.compare(0, mark.width, mark.bytes, mark.width) != 0) continue;
        std::string text;
        // Starts behind the mark; an incomplete unit at the end is dropped.
        for (size_t at = mark.width; at + mark.width <= bytes.size(); at += mark.width) {
            uint32_t unit = 0;
            for (size_t k = 0; k < mark.width; ++k) {
                // k counts from the lowest byte in both orders: big-endian 00 3C reads 3C at k = 0
                // and 00 at k = 1, giving 0x3C, '<'.
                const uint32_t byte = static_cast<unsigned char>(bytes[mark.little ? at + k : at + mark.width - 1 - k]);
                unit |= byte << (8 * k);
            }
            text += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
        return text;
    }
    return bytes;
}

}  // namespace

std::string ReadXmlFile(const std::string& path, bool* missing) {
    struct stat st {};
    // A path that exists but cannot be opened gives an empty text with *missing false, so a caller
    // can tell the two apart.
    if (missing) *missing = ::stat(path.c_str(), &st) != 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string text = AsciiOfMarkedUnits(bytes.str());
    size_t start = text.find("<?xml");
    if (start != std::string::npos && start > 0) text.erase(0, start);
    return text;
}

int32_t ParseSchemaLocation(const std::string& text, int32_t* version, std::string* schemaName) {
    *version = 0;
    schemaName->clear();
    try {
        size_t p = text.find("invoice:request");
        if (p == std::string::npos) p = text.find("request");
        // With neither name found the search covers the text from its start up to the first '>'.
        size_t from = p == std::string::npos ? 0 : p + 1;
        size_t q = text.find('>', from);
        if (q == std::string::npos) return kSchemaLocationMissing;
        std::string tag = text.substr(from, q - from + 1);
        size_t c = rechnova::AsciiLower(tag).find(".xsd");
        if (c == std::string::npos) return kSchemaLocationMissing;
        std::string piece;
        // A line feed is dropped, so a name broken across lines is joined again, while a carriage
        // return or tab becomes a blank and separates like one.
        for (char ch : tag.substr(0, c + 4)) {
            if (ch == '\n') continue;
            piece += (ch == '\r' || ch == '\t') ? ' ' : ch;
        }
        // In a "namespace file.xsd" pair the file name follows the last blank.
        size_t blank = piece.rfind(' ');
        std::string name = blank == std::string::npos ? piece : piece.substr(blank + 1);
        size_t underscore = name.rfind('_');
        if (underscore == std::string::npos || name.size() < 4) return kSchemaLocationMissing;
        int32_t v = 0;
        // Reads the digits between the last underscore and ".xsd": "_450.xsd" goes 4, 45, 450. The
        // bound on v ends the loop at 999999 at the latest, so it cannot overflow.
        for (size_t i = underscore + 1; i < name.size() - 4 && std::isdigit(static_cast<unsigned char>(name[i])) && v < 100000;
             ++i)
            v = v * 10 + (name[i] - '0');
        if (v == 0) return kSchemaLocationMissing;
        *version = v;
        *schemaName = name;
        return 0;
    } catch (...) {
        return kSchemaLocationMissing;
    }
}

int32_t DetectXmlVersion(const std::string& path, int32_t coreVersion, std::wstring* kindVersion) {
    std::string text = ReadXmlFile(path);
    if (text.empty()) return kXmlVersionRefused;
    int32_t version = 0;
    std::string name;
    if (ParseSchemaLocation(text, &version, &name) != 0) return kXmlVersionRefused;
    name = rechnova::AsciiLower(name);
    const char* kind = nullptr;
    bool accepted = false;
    if (name.find("generalinvoicerequest") != std::string::npos) {
        kind = "G";
        // A core takes its own version and older ones: 440 accepts 430 and refuses 450.
        accepted = version <= coreVersion;
    } else if (name.find("mdinvoicerequest") != std::string::npos) {
        kind = "M";
        accepted = version >= 400 && coreVersion != 410;
    } else if (name.find("hospitalinvoicerequest") != std::string::npos) {
        kind = "H";
        accepted = version >= 400 && coreVersion != 410;
    } else if (name.find("invoicereminderrequest") != std::string::npos) {
        kind = "R";
        accepted = version == 400 && coreVersion != 410;
    }
    // An unknown schema name leaves accepted false, so kind is never null below; on refusal
    // *kindVersion stays untouched.
    if (!accepted) return kXmlVersionRefused;
    if (kindVersion) *kindVersion = WideFromUtf8(kind + std::to_string(version));
    return version;
}

}  // namespace rechnova::testprog

// The document kind and schema version an invoice file declares, told
// without an XML parser from the schema file name in the root element's start
// tag, and whether the chosen core takes it.
#pragma once

#include <cstdint>
#include <string>

namespace rechnova::testprog {

// Result of a file that cannot be read, placed or accepted.
inline constexpr int32_t kXmlVersionRefused = -300;
// Result of ParseSchemaLocation for a text without a usable schema file name.
inline constexpr int32_t kSchemaLocationMissing = -100;

// The file's bytes from "<?xml" on (a byte-order mark or other leading bytes
// dropped; a file with a UTF-16 or UTF-32 mark in its characters below U+0080,
// any other as '?'); empty when the file cannot be read. *missing is set when
// it does not exist.
std::string ReadXmlFile(const std::string& path, bool* missing = nullptr);

// The schema file name ("generalInvoiceRequest_450.xsd") and version (450)
// named in the root start tag: 0, or kSchemaLocationMissing.
int32_t ParseSchemaLocation(const std::string& text, int32_t* version, std::string* schemaName);

// The schema version of the file when the core of version `coreVersion`
// (absolute backend code) takes it, with the kind and version text ("G450",
// "M400", "H400", "R400"); kXmlVersionRefused otherwise.
int32_t DetectXmlVersion(const std::string& path, int32_t coreVersion, std::wstring* kindVersion = nullptr);

}  // namespace rechnova::testprog

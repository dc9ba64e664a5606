// Settings files with the semantics of Windows private-profile files:
// section and key names compare without case, integers read like atoi,
// a missing file, section or key gives the default, a write creates the file
// and the section. Writes go to a temporary file that replaces the original,
// under a lock, so readers never see half a file. Files are UTF-8.
#pragma once

#include <string>
#include <vector>

namespace rechnova::ini {

// Names compare without regard to ASCII case, after trimming blanks; the first
// section and the first key of a name count.

// The integer value of key, read like atoi (leading blanks, sign, digits; other text gives 0;
// beyond the 32-bit range it saturates); def when the key is missing or its value is empty.
int GetInt(const std::string& file, const std::wstring& section, const std::wstring& key, int def);
// The value of key, trimmed of blanks and freed of one pair of enclosing quotes ('...' or "...");
// def, without its trailing blanks, when the file, the section or the key is missing.
std::wstring GetString(const std::string& file, const std::wstring& section, const std::wstring& key,
                       const std::wstring& def);
// Sets key in section, creating the file and the section when they are missing; every other
// line of the file stays as it is. false when the file cannot be written, and when a name or
// the value would not read back as written: a line break or NUL anywhere, a '=' in the key, a
// key beginning with ';' or '['.
bool WriteString(const std::string& file, const std::wstring& section, const std::wstring& key,
                 const std::wstring& value);
bool WriteInt(const std::string& file, const std::wstring& section, const std::wstring& key, int value);
// Remove the key's line, or the section's header with all its lines. true also when there was
// nothing to remove (a missing file is not created); false when the file cannot be written.
bool DeleteKey(const std::string& file, const std::wstring& section, const std::wstring& key);
bool DeleteSection(const std::string& file, const std::wstring& section);
// The names in file order, each once; empty when the file or the section is missing.
std::vector<std::wstring> SectionNames(const std::string& file);
std::vector<std::wstring> KeyNames(const std::string& file, const std::wstring& section);

}  // namespace rechnova::ini

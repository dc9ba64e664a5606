// Settings files with the semantics of Windows private-profile files:
// section and key names compare without case, integers read like atoi,
// a missing file, section or key gives the default, a write creates the file
// and the section. Writes go to a temporary file that replaces the original,
// under a lock, so readers never see half a file. Files are UTF-8.
#pragma once

#include <string>
#include <vector>

namespace rechnova::ini {

// The integer value of key, read like atoi (leading blanks, sign, digits; other text gives 0);
// def when the key is missing.
int GetInt(const std::string& file, const std::wstring& section, const std::wstring& key, int def);
std::wstring GetString(const std::string& file, const std::wstring& section, const std::wstring& key,
                       const std::wstring& def);
// false when the file cannot be written.
bool WriteString(const std::string& file, const std::wstring& section, const std::wstring& key,
                 const std::wstring& value);
bool WriteInt(const std::string& file, const std::wstring& section, const std::wstring& key, int value);
bool DeleteKey(const std::string& file, const std::wstring& section, const std::wstring& key);
bool DeleteSection(const std::string& file, const std::wstring& section);
std::vector<std::wstring> SectionNames(const std::string& file);
std::vector<std::wstring> KeyNames(const std::string& file, const std::wstring& section);

}  // namespace rechnova::ini

// The choices of the main dialog read as plain values: the chosen version and
// test number of a test-data entry, the generation attribute of a
// version-handling entry, the print-template text, the language number, the
// entries of the lists by version. The dialog (and the batch mode) keep the
// lists; these functions only read their texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rechnova::testprog {

// "open XML file...": the test-data entry that opens a file.
inline constexpr const wchar_t* kOpenXmlFileEntry = L"open XML file...";

// The version of a test-data entry ("G450: Test 01 - ..." gives 450; an
// opened file "G440: File 02 - x.xml" gives 440 and sets *isFile); 0 for an
// empty entry or one that does not begin with digits after its kind letter.
int32_t GetSelectedVersion(const std::wstring& entry, bool* isFile = nullptr);
// The number after "test " of the entry (leading digits), 0 when none.
int32_t GetSelectedTestNumber(const std::wstring& entry);

// The entry of an opened file: "%s: File %2.2d - %s" with the kind and
// version text, its number in the loaded-file list (from 1) and its name.
std::wstring OpenedFileEntry(const std::wstring& kindVersion, size_t number, const std::wstring& fileName);
// The number of the opened-file entry, 0 when the entry names no opened file.
size_t OpenedFileNumber(const std::wstring& entry);

// The version-handling entries of a version with their generation attributes.
struct VersionHandling {
    const wchar_t* entry;
    int32_t attributes;
};
std::vector<VersionHandling> VersionHandlingEntries(int32_t version);
// The generation attribute of the chosen version-handling entry under the
// chosen version (absolute backend code).
int32_t GetGenerationAttribute(const std::wstring& entry, int32_t version);

// The test-data titles of a version (the scenarios the program holds).
std::vector<std::wstring> TestDataTitles(int32_t version);

// The print-template text: empty when no form is chosen; otherwise folder +
// form name, with the prefix flag preceded by "Summary=" or "Detail=" (from
// 4.30) or "patSummary=" / "hcDetail=" (below 4.30) when the lower-cased name
// holds "summary" or "detail" (detail wins).
std::wstring BuildTemplateName(const std::string& templateFolder, const std::wstring& chosenForm, int32_t version,
                               bool withPrefix);

}  // namespace rechnova::testprog

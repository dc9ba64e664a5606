// The dialog's choices read from their entry texts.
#include "shell/dialogchoices.h"

#include "scenarios/scenario.h"

#include <rechnova/asciicase.h>
#include <rechnova/textconv.h>

#include <cstdio>
#include <cwctype>

namespace rechnova::testprog {

namespace {

// The leading digits of the text as a number, 0 when it begins with none.
int32_t LeadingNumber(const std::wstring& text, size_t from, size_t maxDigits = 9) {
    // At the default limit of nine digits the result is at most 999999999, which fits int32_t; a
    // higher limit could overflow.
    int32_t n = 0;
    for (size_t i = from; i < text.size() && i - from < maxDigits && std::iswdigit(text[i]); ++i)
        n = n * 10 + (text[i] - L'0');
    return n;
}

// A word counts only found past the first character, as the dialog's tests have it.
bool FoundPastStart(const std::wstring& text, const wchar_t* word) {
    // Only the first occurrence is looked at, so a text that begins with the word is refused even
    // when the word comes again later.
    size_t pos = text.find(word);
    return pos != std::wstring::npos && pos > 0;
}

}  // namespace

int32_t GetSelectedVersion(const std::wstring& entry, bool* isFile) {
    // Set before the early return, so the caller's flag is defined for an empty entry too.
    if (isFile) *isFile = false;
    if (entry.empty()) return 0;
    std::wstring lower = rechnova::AsciiLower(entry);
    size_t start = (lower[0] == L'g' || lower[0] == L'm' || lower[0] == L'h') ? 1 : 0;
    // "G450: File 02 - x.xml" starts reading at index 1 and gives 450. The file mark "0: file "
    // begins with the version's last digit, here at index 3.
    int32_t version = LeadingNumber(lower, start, 3);
    if (isFile && FoundPastStart(lower, L"0: file ")) *isFile = true;
    return version;
}

int32_t GetSelectedTestNumber(const std::wstring& entry) {
    std::wstring lower = rechnova::AsciiLower(entry);
    size_t pos = lower.find(L"test ");
    // In "G450: Test 01 - ..." the word is found at 6, and reading from 11 gives 1.
    return pos == std::wstring::npos ? 0 : LeadingNumber(lower, pos + 5);
}

std::wstring OpenedFileEntry(const std::wstring& kindVersion, size_t number, const std::wstring& fileName) {
    wchar_t digits[24];
    // Pads to two digits: 2 becomes "02", 100 stays "100". OpenedFileNumber reads this form back,
    // so the two must change together.
    swprintf(digits, 24, L"%2.2zu", number);
    return kindVersion + L": File " + digits + L" - " + fileName;
}

size_t OpenedFileNumber(const std::wstring& entry) {
    // The whole number is read, not two digits: the hundredth file stays reachable.
    std::wstring lower = rechnova::AsciiLower(entry);
    size_t pos = lower.find(L"0: file ");
    if (pos == std::wstring::npos || pos == 0) return 0;
    // 8 is the length of the mark "0: file ", which leads to the first digit.
    return static_cast<size_t>(LeadingNumber(lower, pos + 8));
}

// GetGenerationAttribute finds its value by the words "downgrade" and "430" in these texts and
// repeats the numbers, so a changed text or number must be changed there as well.
std::vector<VersionHandling> VersionHandlingEntries(int32_t version) {
    switch (version) {
    case 450: return {{L"standard behavior V450", 0}, {L"force downgrade to V440", 1048576}};
    case 440:
        return {{L"standard behavior V440", 0},
                {L"force downgrade to V430", -223456780},
                {L"force downgrade to V410/V400", -234567890}};
    case 430: return {{L"standard behavior V430", 0}, {L"force downgrade to V410/V400", -223456780}};
    case 410: return {{L"standard behavior V410", 0}};
    default: return {};
    }
}

int32_t GetGenerationAttribute(const std::wstring& entry, int32_t version) {
    if (!FoundPastStart(entry, L"downgrade")) return 0;
    if (version == 450) return 1048576;
    // "force downgrade to V430" holds "430" and gives -223456780; the V410/V400 entry does not and
    // gives -234567890.
    if (version == 440) return FoundPastStart(entry, L"430") ? -223456780 : -234567890;
    return -223456780;
}

std::vector<std::wstring> TestDataTitles(int32_t version) { return ScenarioTitles(version); }

std::wstring BuildTemplateName(const std::string& templateFolder, const std::wstring& chosenForm, int32_t version,
                               bool withPrefix) {
    if (chosenForm.empty()) return std::wstring();
    std::wstring folder = WideFromUtf8(templateFolder);
    if (!folder.empty() && folder.back() != L'/') folder += L'/';
    std::wstring name = folder + chosenForm;
    if (!withPrefix) return name;
    // The search runs over folder and form name together. With folder "/forms", form "Summary.vps"
    // and version 450 the result is "Summary=/forms/Summary.vps"; with an empty folder the word
    // stands at the start and gets no prefix.
    std::wstring lower = rechnova::AsciiLower(name);
    const wchar_t* prefix = L"";
    if (FoundPastStart(lower, L"summary")) prefix = version >= 430 ? L"Summary=" : L"patSummary=";
    // A second test instead of an else, so that a later match replaces the summary prefix.
    if (FoundPastStart(lower, L"detail")) prefix = version >= 430 ? L"Detail=" : L"hcDetail=";
    return prefix + name;
}

}  // namespace rechnova::testprog

// Settings files of any content: every write that answers true reads back as
// the value that a reader is promised (blanks around it trimmed, one pair of
// enclosing quotes removed), and a later write to another key loses nothing.
#include "fuzzenv.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\v' || c == L'\f' || c == L'\r'; }

std::wstring Trim(const std::wstring& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// What GetString answers for a value that WriteString stored.
std::wstring ReadsAs(const std::wstring& value) {
    std::wstring text = Trim(value);
    if (text.size() >= 2 && (text[0] == L'"' || text[0] == L'\'') && text.back() == text[0])
        text = text.substr(1, text.size() - 2);
    return text;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    auto fold = [](wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; };
    const std::wstring x = Trim(a), y = Trim(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (fold(x[i]) != fold(y[i])) return false;
    return true;
}

void Check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rechnova::fuzz::FuzzFolders folders;
    const std::string file = folders.root() + "/in/settings.ini";
    FuzzedDataProvider provider(data, size);
    auto text = [&]() { return rechnova::sys::FromUtf8(provider.ConsumeRandomLengthString(64)); };
    const std::wstring section1 = text(), key1 = text(), value1 = text();
    const std::wstring section2 = text(), key2 = text(), value2 = text();
    rechnova::fuzz::WriteFile(file, provider.ConsumeRemainingBytesAsString());

    using namespace rechnova::ini;
    const bool first = WriteString(file, section1, key1, value1);
    if (first) Check(GetString(file, section1, key1, L"\x1") == ReadsAs(value1), "the first write does not read back");
    const bool second = WriteString(file, section2, key2, value2);
    if (second) Check(GetString(file, section2, key2, L"\x1") == ReadsAs(value2), "the second write does not read back");
    if (first && second && !(SameName(section1, section2) && SameName(key1, key2)))
        Check(GetString(file, section1, key1, L"\x1") == ReadsAs(value1), "the second write lost the first");
    // Reading any file never fails.
    for (const std::wstring& name : SectionNames(file)) KeyNames(file, name);
    return 0;
}

// Settings files of any content, read and written. A small model of the
// private-profile rules of its own (lines ended by LF, CR LF or a lone CR;
// "[name]" up to the last ']' opens a section; "key = value" up to the first
// '='; ';' starts a comment; names and values trimmed of blanks and compared
// without ASCII case; a value freed of one pair of enclosing quotes; the first
// section and the first key of a name count) says what the reader must answer
// for the file as it was given, and again after each write: the written key
// reads back as written and every other key of the file keeps its value.
//
// The input: six names and values (section, key, value of two writes), each
// ended by a backslash and one more byte, then the file.
#include "fuzzcheck.h"
#include "fuzzenv.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace {

using rechnova::fuzz::Check;

constexpr const wchar_t* kBlanks = L" \t\v\f\r";

std::wstring Stripped(const std::wstring& text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::wstring::npos) return L"";
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::wstring Folded(std::wstring name) {
    name = Stripped(name);
    for (wchar_t& c : name)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return name;
}

std::wstring Unquoted(std::wstring value) {
    value = Stripped(value);
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// The file as the model reads it: sections in order, each with its keys in order.
struct Model {
    struct Section {
        std::wstring name;
        std::vector<std::pair<std::wstring, std::wstring>> keys;  // name as written, value as read
    };
    std::vector<Section> sections;

    explicit Model(std::string bytes) {
        if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
        size_t at = 0;
        while (at < bytes.size()) {
            size_t end = bytes.find_first_of("\r\n", at);
            if (end == std::string::npos) end = bytes.size();
            Take(Stripped(rechnova::sys::FromUtf8(bytes.substr(at, end - at))));
            at = end;
            if (at < bytes.size()) at += bytes.compare(at, 2, "\r\n") == 0 ? 2 : 1;
        }
    }

    void Take(const std::wstring& line) {
        if (line.empty() || line[0] == L';') return;
        const size_t close = line.rfind(L']');
        if (line[0] == L'[' && close != std::wstring::npos) {
            sections.push_back({Stripped(line.substr(1, close - 1)), {}});
            return;
        }
        const size_t equals = line.find(L'=');
        if (equals == std::wstring::npos || sections.empty()) return;
        sections.back().keys.emplace_back(Stripped(line.substr(0, equals)), Unquoted(line.substr(equals + 1)));
    }

    const Section* Find(const std::wstring& section) const {
        for (const Section& s : sections)
            if (Folded(s.name) == Folded(section)) return &s;
        return nullptr;
    }
    std::optional<std::wstring> Get(const std::wstring& section, const std::wstring& key) const {
        if (const Section* s = Find(section))
            for (const auto& [name, value] : s->keys)
                if (Folded(name) == Folded(key)) return value;
        return std::nullopt;
    }
    std::vector<std::wstring> SectionNames() const { return Once(sections, [](const Section& s) { return s.name; }); }
    std::vector<std::wstring> KeyNames(const std::wstring& section) const {
        const Section* s = Find(section);
        return s ? Once(s->keys, [](const auto& k) { return k.first; }) : std::vector<std::wstring>{};
    }
    // Every (section, key) that counts, by folded names, with its value.
    std::map<std::pair<std::wstring, std::wstring>, std::wstring> Values() const {
        std::map<std::pair<std::wstring, std::wstring>, std::wstring> values;
        for (const Section& s : sections)
            for (const auto& [name, value] : s.keys) values.emplace(std::pair{Folded(s.name), Folded(name)}, value);
        // emplace keeps the first of a name; a later section of the same name does not count.
        for (auto it = values.begin(); it != values.end();)
            it = Get(it->first.first, it->first.second) == it->second ? std::next(it) : values.erase(it);
        return values;
    }

    template <class List, class Name>
    static std::vector<std::wstring> Once(const List& list, Name name) {
        std::vector<std::wstring> names, folded;
        for (const auto& item : list) {
            const std::wstring n = name(item);
            bool seen = false;
            for (const std::wstring& f : folded) seen = seen || f == Folded(n);
            if (!seen) {
                names.push_back(n);
                folded.push_back(Folded(n));
            }
        }
        return names;
    }
};

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reader answers what the model reads from the file, for the given names and for all names.
Model AgreeWithModel(const std::string& file, const std::vector<std::pair<std::wstring, std::wstring>>& asked) {
    using namespace rechnova::ini;
    Model model(ReadAll(file));
    for (const auto& [section, key] : asked)
        Check(GetString(file, section, key, L"\x1") == model.Get(section, key).value_or(L"\x1"),
              "GetString differs from the model");
    Check(SectionNames(file) == model.SectionNames(), "SectionNames differs from the model");
    for (const Model::Section& s : model.sections) {
        Check(KeyNames(file, s.name) == model.KeyNames(s.name), "KeyNames differs from the model");
        for (const auto& k : s.keys)
            Check(GetString(file, s.name, k.first, L"\x1") == model.Get(s.name, k.first).value_or(L"\x1"),
                  "GetString of a key of the file differs from the model");
    }
    return model;
}

// A successful write changed the written key only.
void CheckWrite(const Model& before, const Model& after, const std::wstring& section, const std::wstring& key,
                const std::wstring& value) {
    Check(after.Get(section, key) == Unquoted(value), "a write does not read back as written");
    auto old = before.Values(), now = after.Values();
    old.erase({Folded(section), Folded(key)});
    now.erase({Folded(section), Folded(key)});
    Check(old == now, "a write changed another key");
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

    const std::vector<std::pair<std::wstring, std::wstring>> asked = {{section1, key1}, {section2, key2}};
    Model model = AgreeWithModel(file, asked);
    for (const auto& [section, key, value] : {std::tuple{section1, key1, value1}, std::tuple{section2, key2, value2}}) {
        if (!rechnova::ini::WriteString(file, section, key, value)) continue;
        Model after = AgreeWithModel(file, asked);
        CheckWrite(model, after, section, key, value);
        model = std::move(after);
    }
    return 0;
}

// Case of the engine's own names: keywords and keys, template names and output options,
// language codes, schema names, switches, file extensions, interface and method names. Only
// the ASCII letters A-Z and a-z fold, whatever the process's or the thread's locale (in a
// Turkish locale towlower('I') is U+0131 and strcasecmp("FILE", "file") is not 0). Texts meant
// for people are not folded here.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace rechnova {

template <typename Char>
constexpr Char AsciiLowerChar(Char c) noexcept {
    return (c >= Char('A') && c <= Char('Z')) ? Char(c - Char('A') + Char('a')) : c;
}
template <typename Char>
constexpr Char AsciiUpperChar(Char c) noexcept {
    return (c >= Char('a') && c <= Char('z')) ? Char(c - Char('a') + Char('A')) : c;
}

namespace detail {
template <typename Text, typename Fold>
Text FoldEach(Text text, Fold fold) {
    for (auto& c : text) c = fold(c);
    return text;
}
}  // namespace detail

// The text with its ASCII letters in upper or lower case; every other character stays.
inline std::wstring AsciiUpper(std::wstring text) { return detail::FoldEach(std::move(text), AsciiUpperChar<wchar_t>); }
inline std::wstring AsciiLower(std::wstring text) { return detail::FoldEach(std::move(text), AsciiLowerChar<wchar_t>); }
inline std::string AsciiUpper(std::string text) { return detail::FoldEach(std::move(text), AsciiUpperChar<char>); }
inline std::string AsciiLower(std::string text) { return detail::FoldEach(std::move(text), AsciiLowerChar<char>); }

// True when the texts are equal once their ASCII letters are folded.
template <typename Char>
constexpr bool AsciiEqualNoCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
    return true;
}
inline bool AsciiEqualNoCase(std::string_view a, std::string_view b) noexcept { return AsciiEqualNoCase<char>(a, b); }
inline bool AsciiEqualNoCase(std::wstring_view a, std::wstring_view b) noexcept {
    return AsciiEqualNoCase<wchar_t>(a, b);
}

// Where `part` first occurs in `text` once their ASCII letters are folded; npos when nowhere.
template <typename Char>
constexpr size_t AsciiFindNoCase(std::basic_string_view<Char> text, std::basic_string_view<Char> part) noexcept {
    for (size_t at = 0; part.size() <= text.size() && at <= text.size() - part.size(); ++at)
        if (AsciiEqualNoCase(text.substr(at, part.size()), part)) return at;
    return std::basic_string_view<Char>::npos;
}
inline size_t AsciiFindNoCase(std::string_view text, std::string_view part) noexcept {
    return AsciiFindNoCase<char>(text, part);
}
inline size_t AsciiFindNoCase(std::wstring_view text, std::wstring_view part) noexcept {
    return AsciiFindNoCase<wchar_t>(text, part);
}
// Whether `part` occurs in `text` once their ASCII letters are folded.
inline bool AsciiContainsNoCase(std::string_view text, std::string_view part) noexcept {
    return AsciiFindNoCase(text, part) != std::string_view::npos;
}
inline bool AsciiContainsNoCase(std::wstring_view text, std::wstring_view part) noexcept {
    return AsciiFindNoCase(text, part) != std::wstring_view::npos;
}

}  // namespace rechnova

// The one name-maker for files the engine names from a caller's or a loaded name: staged
// documents, the read-back copies of a loaded file's documents and the pages of an EMF print.
#include <rechnova/sysutil.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace rechnova::sys {

namespace {

constexpr size_t kLongestName = NAME_MAX;      // bytes of one name in a folder
constexpr size_t kLongestPath = PATH_MAX - 1;  // bytes of a whole path, without its NUL

// Bytes of a wide character in UTF-8 (a value that is no character is written as U+FFFD).
size_t Utf8Bytes(wchar_t c) {
    const auto u = static_cast<uint32_t>(c);
    return u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 || u > 0x10FFFF ? 3 : 4;
}

size_t Utf8Bytes(std::wstring_view text) {
    size_t n = 0;
    for (wchar_t c : text) n += Utf8Bytes(c);
    return n;
}

// Printable ASCII, the letters of every script and a combining mark on a kept character stay.
std::wstring Cleaned(std::wstring_view text) {
    std::wstring clean;
    bool onKept = false;  // the character before was kept: a mark after it belongs to it
    for (wchar_t c : NfcText(text)) {
        const auto u = static_cast<char32_t>(c);
        const bool keep = (u >= 0x21 && u <= 0x7E) || (u > 0x7F && IsLetter(u)) || (onKept && IsCombiningMark(u));
        if (keep) clean += c;
        onKept = keep;
    }
    return clean;
}

}  // namespace

std::wstring CleanFileBase(std::wstring_view base) {
    std::wstring clean = Cleaned(base);
    // Leading dots go with the marks on them: the name would be a hidden file for the receiver.
    size_t start = 0;
    while (start < clean.size() &&
           (clean[start] == L'.' || (start > 0 && IsCombiningMark(static_cast<char32_t>(clean[start])))))
        ++start;
    clean.erase(0, start);
    return clean.empty() ? std::wstring(L"unknown") : clean;
}

FileNameParts SplitFileName(std::wstring_view name) {
    const size_t cut = name.find_last_of(L"/\\");
    if (cut != std::wstring_view::npos) name.remove_prefix(cut + 1);
    FileNameParts parts{CleanFileBase(name), std::wstring()};
    const size_t dot = name.rfind(L'.');
    if (dot == std::wstring_view::npos || dot == 0) return parts;
    const std::wstring extension = Cleaned(name.substr(dot + 1));
    // An extension longer than a quarter of the longest name counts as part of the base.
    if (extension.empty() || Utf8Bytes(extension) + 1 > kLongestName / 4) return parts;
    parts.base = CleanFileBase(name.substr(0, dot));
    parts.extension = L"." + extension;
    return parts;
}

std::wstring FitFileName(std::wstring_view base, std::wstring_view tail, size_t folderBytes) {
    const size_t tailBytes = Utf8Bytes(tail);
    // The whole path, folder and name, within the longest path the system takes.
    if (folderBytes >= kLongestPath) return std::wstring();
    const size_t longest = std::min(kLongestName, kLongestPath - folderBytes);
    if (tailBytes >= longest) return std::wstring();
    const size_t room = longest - tailBytes;
    size_t bytes = 0, characters = 0;
    while (characters < base.size() && bytes + Utf8Bytes(base[characters]) <= room)
        bytes += Utf8Bytes(base[characters++]);
    size_t keep = GraphemeCut(base, characters);
    // A letter whose marks alone pass the room is cut after its last mark that fits: the base
    // never gives way to the tail alone.
    if (keep == 0) keep = characters;
    if (keep == 0 && !base.empty()) return std::wstring();
    return std::wstring(base.substr(0, keep)) + std::wstring(tail);
}

}  // namespace rechnova::sys

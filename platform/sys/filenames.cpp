// The one name-maker for files the engine names from a caller's or a loaded name: staged
// documents, the read-back copies of a loaded file's documents and the pages of an EMF print.
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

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

// ---------------------------------------------------------------- files beside a caller's file

int OpenFolderOf(const std::string& path, int* folder, std::string* name) {
    const size_t slash = path.rfind('/');
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *folder = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*folder < 0) return errno;
    if (name->empty()) {
        ::close(*folder);
        *folder = -1;
        return EISDIR;
    }
    return 0;
}

int CreateUniqueAt(int folder, const std::string& prefix, const std::string& suffix, unsigned mode, int* fd,
                   std::string* name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = prefix;
        for (int i = 0; i < 6; ++i) candidate += kLetters[pick(random)];
        candidate += suffix;
        *fd = ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
        if (*fd >= 0) {
            *name = candidate;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

namespace {

// Runs `act` on the folder's descriptor and the name of `path`; its answer, or why the folder
// cannot be opened.
template <typename Act>
int AtFolderOf(const std::string& path, Act act) {
    int folder = -1;
    std::string name;
    if (const int error = OpenFolderOf(path, &folder, &name)) return error;
    const int result = act(folder, name);
    ::close(folder);
    return result;
}

}  // namespace

int ReserveBeside(const std::string& prefix, const std::string& suffix, std::string* path) {
    // The prefix may end in '/' (a folder alone): the new name then starts with nothing of it.
    const size_t slash = prefix.rfind('/');
    const std::string start = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    const std::string folderPath = slash == std::string::npos ? std::string() : prefix.substr(0, slash + 1);
    return AtFolderOf(folderPath + "x", [&](int folder, const std::string&) {
        int fd = -1;
        std::string name;
        if (const int error = CreateUniqueAt(folder, start + ".rnv", suffix, 0600, &fd, &name)) return error;
        ::close(fd);
        *path = folderPath + name;
        return 0;
    });
}

int RemoveBeside(const std::string& path) {
    return AtFolderOf(path, [](int folder, const std::string& name) {
        return ::unlinkat(folder, name.c_str(), 0) == 0 ? 0 : errno;
    });
}

int MoveBeside(const std::string& from, const std::string& to) {
    return AtFolderOf(from, [&](int fromFolder, const std::string& fromName) {
        return AtFolderOf(to, [&](int toFolder, const std::string& toName) {
            return ::renameat(fromFolder, fromName.c_str(), toFolder, toName.c_str()) == 0 ? 0 : errno;
        });
    });
}

int RegularFileBeside(const std::string& path) {
    return AtFolderOf(path, [](int folder, const std::string& name) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, 0) != 0) return errno;
        return S_ISREG(st.st_mode) ? 0 : ENOENT;
    });
}

}  // namespace rechnova::sys

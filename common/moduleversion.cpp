// Module version records and the session-start system lines.
#include <rechnova/moduleversion.h>

#include <rechnova/asciicase.h>
#include <rechnova/sysutil.h>

#include <libxml/xmlversion.h>
#include <libxml/globals.h>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// One module's compiled-in version record.
struct VersionRecord {
    // Matched against a path's last component without regard to ASCII case, so it holds no
    // directory.
    const char* fileName;
    // ReadVersion packs these in pairs into two 32-bit words, so each must fit in 16 bits.
    WORD major, minor, build, revision;
    // Both become the eight hex digits in the string keys: 0x0807 and 1252 give "080704e4".
    WORD langID, charset;
    // Name and value pairs of the string table, ending with a null name.
    const char* const (*strings)[2];
};

// The null pair at the end stops the copy loop in ReadVersion; without it the loop would run past
// the table.
const char* const kCoreStrings[][2] = {
    {"FileDescription", "Rechnova450 Module"},
    {"FileVersion", rechnova::kCoreModuleVersion},
    {"InternalName", "Rechnova450"},
    {"OriginalFilename", rechnova::kCoreModuleFileName},
    {"ProductName", "Rechnova450"},
    {"ProductVersion", rechnova::kCoreModuleVersion},
    {nullptr, nullptr},
};

const VersionRecord kRecords[] = {
    {rechnova::kCoreModuleFileName, 4, 50, 34, 0, 0x0807, 1252, kCoreStrings},
};

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Looks up the name as given first, then the name behind symbolic links, so a link with another
// name still finds its record. When realpath fails, the second name stays empty and is skipped.
const VersionRecord* FindRecord(const std::string& path) {
    std::string names[2] = {BaseName(path), std::string()};
    if (char* real = realpath(path.c_str(), nullptr)) {
        names[1] = BaseName(real);
        std::free(real);
    }
    for (const std::string& name : names) {
        if (name.empty()) continue;
        for (const VersionRecord& r : kRecords)
            if (rechnova::AsciiEqualNoCase(r.fileName, name)) return &r;
    }
    return nullptr;
}

// The record in the file's "rechnova_version" section, read from the ELF
// section table without loading the file. False for a file that is no 64-bit
// little-endian ELF file, has no such section or holds no valid record there.
bool ReadEmbeddedRecord(const std::string& path, VS_FIXEDFILEINFO& record) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // A short read counts as a failure, so no caller goes on with a partly filled structure.
    auto readAt = [fd](void* to, size_t size, uint64_t offset) {
        return ::pread(fd, to, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    };
    bool found = false;
    Elf64_Ehdr header;
    // The order matters: the header's fields are looked at only after it was read whole, and the
    // later checks of the section table rely on the entry size and name table index tested here.
    if (::fstat(fd, &st) == 0 && readAt(&header, sizeof header, 0) &&
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64 &&
        header.e_ident[EI_DATA] == ELFDATA2LSB && header.e_shentsize == sizeof(Elf64_Shdr) &&
        header.e_shstrndx < header.e_shnum) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        // Subtracting and dividing instead of adding offsets keeps huge header values from
        // wrapping round. With 64-byte entries, a size of 1000 and a table at 800, 200 / 64 gives
        // 3, so indexes 0 to 2 pass.
        auto section = [&](unsigned index, Elf64_Shdr& to) {
            return header.e_shoff <= size && index < (size - header.e_shoff) / sizeof(Elf64_Shdr) &&
                   readAt(&to, sizeof to, header.e_shoff + uint64_t(index) * sizeof(Elf64_Shdr));
        };
        Elf64_Shdr names;
        if (section(header.e_shstrndx, names) && names.sh_offset <= size && names.sh_size <= size - names.sh_offset) {
            static const char kName[] = RECHNOVA_VERSION_SECTION;
            // Section 0 is the reserved null entry of ELF.
            for (unsigned i = 1; i < header.e_shnum && !found; ++i) {
                Elf64_Shdr s;
                // Has room for the terminating null, which the comparison includes, so a longer
                // name that merely begins the same does not match. Near the end of the name table
                // fewer bytes are read and the rest stay zero.
                char name[sizeof kName] = {};
                if (!section(i, s) || s.sh_name >= names.sh_size) continue;
                const uint64_t available = std::min<uint64_t>(sizeof name, names.sh_size - s.sh_name);
                if (!readAt(name, available, names.sh_offset + s.sh_name) || std::memcmp(name, kName, sizeof kName) != 0)
                    continue;
                // The section may be larger than the record; only its start is read. The signature
                // is tested last, so `record` may already be overwritten when the result is false.
                found = s.sh_type == SHT_PROGBITS && s.sh_size >= sizeof record && s.sh_offset <= size &&
                        sizeof record <= size - s.sh_offset && readAt(&record, sizeof record, s.sh_offset) &&
                        record.dwSignature == kFixedFileInfoSignature;
                // The first section of this name decides; a bad record there ends the search.
                if (!found) break;
            }
        }
    }
    ::close(fd);
    return found;
}

bool IsFile(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The file of a module loaded in this process, by its full path or its file name.
std::string LoadedModulePath(const char* name) {
    struct Search {
        const char* name;
        std::string found;
    } search{name, std::string()};
    // A nonzero return ends the walk, so the first match wins. Entries without a name, as the main
    // program has, are skipped.
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            if (!info->dlpi_name || !*info->dlpi_name) return 0;
            const std::string path = info->dlpi_name;
            if (path == s->name || rechnova::AsciiEqualNoCase(BaseName(path), s->name)) {
                s->found = path;
                return 1;
            }
            return 0;
        },
        &search);
    return search.found;
}

// "major.minor.patch" of a libxml2 version number such as "20914".
std::string DottedXmlVersion(const char* number) {
    // Without a runtime number, the version of the headers compiled against stands in.
    if (!number || !*number) return LIBXML_DOTTED_VERSION;
    char* end = nullptr;
    const long v = std::strtol(number, &end, 10);
    // A number with a suffix, or one not above zero, is returned unchanged. Otherwise 20914 splits
    // into 2, 914 % 100 = 9 wait
    if (*end != '\0' || v <= 0) return number;
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
}

}  // namespace

// The block of one read: the sub-block paths of the record's strings with their values.
struct CModuleVersion::Block {
    std::map<std::string, std::string> values;
};

CModuleVersion::CModuleVersion() : VS_FIXEDFILEINFO{} {}

// Defaulted here because Block is a complete type only from this point on.
CModuleVersion::~CModuleVersion() = default;

// Clears the previous result first, so a failed read leaves zeroed fixed information and no
// strings. An embedded record takes precedence over the built-in table, but supplies only the
// "FileVersion" string.
bool CModuleVersion::ReadVersion(const char* name) {
    m_translation.charset = 1252;
    static_cast<VS_FIXEDFILEINFO&>(*this) = VS_FIXEDFILEINFO{};
    m_pVersionInfo.reset();

    std::string path;
    // An existing regular file wins over a loaded module of the same name; a null name asks for
    // the path ModulePath gives for null.
    if (name && IsFile(name)) {
        path = name;
    } else if (name) {
        path = LoadedModulePath(name);
        if (path.empty()) return false;
    } else {
        path = rechnova::sys::ModulePath(nullptr);
        if (path.empty()) return false;
    }

    // Read into a local, because a rejected record may leave its bytes behind.
    VS_FIXEDFILEINFO own;
    if (ReadEmbeddedRecord(path, own)) {
        const DWORD ms = own.dwFileVersionMS, ls = own.dwFileVersionLS;
        char text[64];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
        auto block = std::make_unique<Block>();
        char prefix[64];
        // The prefix must be built from the same m_translation that GetValue uses, or the lookup
        // would miss.
        std::snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04x%04x\\", m_translation.langID,
                      m_translation.charset);
        block->values[std::string(prefix) + "FileVersion"] = text;
        m_pVersionInfo = std::move(block);
        static_cast<VS_FIXEDFILEINFO&>(*this) = own;
        return true;
    }

    const VersionRecord* record = FindRecord(path);
    if (!record) return false;

    auto block = std::make_unique<Block>();
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04x%04x\\", record->langID, record->charset);
    for (auto* s = record->strings; (*s)[0]; ++s) block->values[std::string(prefix) + (*s)[0]] = (*s)[1];
    m_pVersionInfo = std::move(block);

    dwSignature = kFixedFileInfoSignature;
    dwStrucVersion = 0x00010000;
    dwFileVersionMS = dwProductVersionMS = DWORD(record->major) << 16 | record->minor;
    dwFileVersionLS = dwProductVersionLS = DWORD(record->build) << 16 | record->revision;
    dwFileFlagsMask = 0x3F;
    dwFileType = 2;  // a library

    // GetValue builds its key from these, so they must equal the pair used in the prefix above.
    m_translation.langID = record->langID;
    m_translation.charset = record->charset;
    return dwSignature == kFixedFileInfoSignature;
}

// Rebuilds the full key under which ReadVersion stored the string. No successful read, a null key
// and an unknown key all give an empty string.
std::string CModuleVersion::GetValue(const char* key) const {
    if (!m_pVersionInfo || !key) return std::string();
    char entry[512];
    std::snprintf(entry, sizeof entry, "\\StringFileInfo\\%04x%04x\\%s", m_translation.langID,
                  m_translation.charset, key);
    auto it = m_pVersionInfo->values.find(entry);
    return it == m_pVersionInfo->values.end() ? std::string() : it->second;
}

namespace rechnova {

// When uname fails, the version stays empty and the name is still set.
void GetOSInfo(std::string& name, std::string& version) {
    name = sys::OsDescription();
    version.clear();
    struct utsname u;
    if (uname(&u) == 0) version = std::string(u.release) + " " + u.machine;
}

// Gives "#path#created#modified#size#" with both times in seconds, or "#path#ERR#" when either the
// status or the creation time cannot be had.
std::string DescribeFile(const std::string& path) {
    struct stat st;
    time_t created = 0;
    if (::stat(path.c_str(), &st) != 0 || !sys::FileCreationTime(path, &created))
        return "#" + path + "#ERR#";
    return "#" + path + "#" + std::to_string(static_cast<long long>(created)) + "#" +
           std::to_string(static_cast<long long>(st.st_mtime)) + "#" +
           std::to_string(static_cast<long long>(st.st_size)) + "#";
}

std::string SystemInfoLine() {
    std::string name, version;
    GetOSInfo(name, version);
    return "**** system info: " + name + "#" + version + "#";
}

std::string XmlParserInfoLine() {
    // The address of a libxml2 function leads to the file that holds it.
    const std::string path = sys::ModulePath(reinterpret_cast<const void*>(&xmlCheckVersion));
    if (path.empty() || path == sys::ModulePath(nullptr))
        return "**** XML parser info !!!!!!!!!! not possible due to errors";
    // DescribeFile already ends in "#", so the version follows without a separator.
    return "**** XML parser info: " + DescribeFile(path) + DottedXmlVersion(xmlParserVersion) + "#libxml2#";
}

std::string PrintEngineInfoLine(const std::string& cairoFile, const std::string& cairoVersion,
                                const std::string& pangoVersion) {
    // An empty file name is the sign that there is no print engine to describe; the overload
    // without parameters relies on it.
    if (cairoFile.empty()) return "**** print engine info !!!!!!!!!! not possible due to errors";
    return "**** print engine info: " + DescribeFile(cairoFile) + cairoVersion + "#cairo with pango " + pangoVersion +
           "#";
}

namespace {
// Stays null until SetPrintEngineInfoSource is called.
std::atomic<InfoLineSource> g_printEngineInfo{nullptr};
}

std::string PrintEngineInfoLine() {
    // Loaded once, so the pointer tested is the one called even if another thread replaces it in
    // between.
    const InfoLineSource source = g_printEngineInfo.load();
    return source ? source() : PrintEngineInfoLine(std::string(), std::string(), std::string());
}

// Passing null brings back the "not possible" line.
void SetPrintEngineInfoSource(InfoLineSource source) { g_printEngineInfo.store(source); }

}  // namespace rechnova

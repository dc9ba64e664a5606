// Settings of the REST server.
#include "serversettings.h"

#include <rechnova/asciicase.h>
#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace rechnova::rest {

namespace {

// Reads and writes the server's settings in the [Settings] section of one ini file, and names the
// log file in the same folder. An Init variant picks the folder and sets both paths; an object
// still without an ini path runs Init() at its first use, through EnsureInit. The getters ask the
// ini file at each call, and several of them write a default back when the key is missing, unless
// the object is read-only. One number grammar serves both the size and count limits and the
// refusals that StartRefusal gathers before a start.
const std::wstring kSettings = L"Settings";

std::wstring Wide(const std::string& text) { return sys::FromUtf8(text); }

// A text made up only of the given characters comes back empty. Trimming stops at the first other
// character from the right: "a/ /" with "/" gives "a/ ".
std::string TrimRight(std::string text, const char* chars) {
    size_t end = text.find_last_not_of(chars);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// The service name with its first letter in lower case: the default endpoint path.
std::string DefaultEndpointPath() {
    std::string path = kServiceName;
    path[0] = AsciiLowerChar(path[0]);
    return path;
}

// The numeric keys an administrator edits, by their grammar: sizes and counts
// are whole decimal digits; the log level and the idle limit are whole numbers
// that may carry a minus (their negative values have a meaning of their own).
struct NumericKey {
    const wchar_t* key;
    bool takesMinus;
};
// NumberRefusal knows just the keys listed here, so a new numeric setting must be added to be
// checked at start. A key read through GetByteLimit must have false here, as that method parses
// without a minus.
constexpr NumericKey kNumericKeys[] = {
    {L"logLevel", true},           {L"Interface_Max_Inactivity_Sec", true}, {L"MaxUploadBytes", false},
    {L"MaxJsonBytes", false},      {L"MaxManagers", false},                 {L"MaxManagersPerClient", false},
    {L"MaxWorkingFolderBytes", false},
};

// Compares the characters, not the pointers, and with case. Null means that the key has no number
// grammar.
const NumericKey* FindNumericKey(const wchar_t* key) {
    for (const NumericKey& numeric : kNumericKeys)
        if (std::wstring_view(numeric.key) == key) return &numeric;
    return nullptr;
}

// The value of a numeric key as its grammar reads it (the blanks around it are
// gone already); none, with the reason in `why`, when the grammar refuses it.
std::optional<int64_t> ParseNumber(const std::wstring& text, bool takesMinus, std::string* why) {
    // Where no minus is allowed it stays among the digits and fails the test below. A lone "-"
    // leaves no digits and is refused too, as are a plus sign and blanks inside.
    const bool negative = takesMinus && !text.empty() && text[0] == L'-';
    const std::wstring digits = negative ? text.substr(1) : text;
    const bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](wchar_t c) { return c >= L'0' && c <= L'9'; });
    if (!whole) {
        *why = takesMinus ? "a whole decimal number expected (digits, a minus first for a negative one)"
                          : "whole decimal digits expected";
        return std::nullopt;
    }
    // The keys that take a minus are read elsewhere with ini::GetInt, so they must fit an int; the
    // others may use all 64 bits.
    const int64_t most = takesMinus ? INT_MAX : INT64_MAX;
    int64_t value = 0;
    for (wchar_t c : digits) {
        // The bound is tested before the multiplication, so value never overflows. For 2147483648
        // the last step has value 214748364 and digit 8: the positive bound is (2147483647 - 8) /
        // 10 = 214748363, so it is refused; with a minus the bound is 214748364 and it passes as
        // INT_MIN.
        const int digit = c - L'0';
        // A negative bound is one more than the positive one.
        if (value > (most - digit + (negative ? 1 : 0)) / 10) {
            *why = negative ? "at least " + std::to_string(INT_MIN) : "at most " + std::to_string(most);
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace

// The path comes without its leading slash, which is added here; SetPort cuts it off the old
// endpoint for that reason.
std::string DefaultEndpoint(int port, const std::string& path) {
    return "http://localhost:" + std::to_string(port) + "/" + path;
}

// With a path given, the log lies beside the ini file. With an empty one m_iniPath stays empty,
// which makes EnsureInit choose the data folder later and replace this log path.
CServerSettings::CServerSettings(std::string iniPath, bool readOnly)
    : m_iniPath(std::move(iniPath)), m_readOnly(readOnly) {
    size_t slash = m_iniPath.find_last_of('/');
    m_logPath = (slash == std::string::npos ? std::string() : m_iniPath.substr(0, slash + 1)) + kServiceName +
                ".log.txt";
}

int CServerSettings::Init(std::string* refusal) { return InitIn(sys::DataFolder() + "/", refusal); }

int CServerSettings::InitForService() {
    const std::string folder = ServiceDataFolder();
    // Created private as systemd's state folder would be; a caller without the
    // right to create it reads the defaults (and a write then fails).
    ::mkdir(folder.c_str(), 0700);
    return InitIn(folder + "/");
}

// Unlike InitForService this makes no folder. The flag must be set before InitIn, which would
// otherwise write a missing logLevel.
int CServerSettings::InitForServiceReadOnly() {
    m_readOnly = true;
    return InitIn(ServiceDataFolder() + "/");
}

// Defaults alone pass through here; the setters write to the ini file directly and do not look at
// m_readOnly.
void CServerSettings::WriteDefault(const wchar_t* key, const std::wstring& value) {
    if (!m_readOnly) ini::WriteString(m_iniPath, kSettings, key, value);
}

// An empty variable counts as unset. Trailing slashes go, since callers add their own:
// "/srv/data//" gives "/srv/data", while "/" stays.
std::string CServerSettings::ServiceDataFolder() {
    const char* folder = std::getenv("RECHNOVA_SERVICE_DATA_DIR");
    std::string path = folder && *folder ? folder : std::string("/var/lib/") + kServiceName;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Copies the caller's registry into the service folder; false when the copy could not be put in
// place. The copy is built under a temporary name and renamed, so the old registry stays whole
// until the new one is complete.
bool CServerSettings::PlaceServiceRegistry(const std::string& from) {
    const std::string to = ServiceDataFolder() + "/" + kServiceRegistryName;
    std::error_code error;
    if (!from.empty() && std::filesystem::exists(from, error)) {
        // When both names lead to the same file there is nothing to copy.
        if (std::filesystem::equivalent(from, to, error)) return true;
        const std::string temporary = to + ".new";
        // A leftover of an interrupted run would make copy_file fail, as it does not overwrite by
        // default.
        std::filesystem::remove(temporary, error);
        // The mode is narrowed before the rename, so the file has it from the moment it bears its
        // final name.
        if (!std::filesystem::copy_file(from, temporary, error) || ::chmod(temporary.c_str(), 0600) != 0 ||
            ::rename(temporary.c_str(), to.c_str()) != 0) {
            std::filesystem::remove(temporary, error);
            return false;
        }
    }
    // Without a registry of the caller's the service's own stays (or is missing, like the caller's).
    return true;
}

// Gives the ini file and the registry to the owner and group of their folder, so that files
// written by root do not stay root's. Does nothing for other users; a chown that fails is passed
// over.
void CServerSettings::AdoptFolderOwner() {
    if (::geteuid() != 0 || m_iniPath.empty()) return;
    const std::string folder = m_iniPath.substr(0, m_iniPath.find_last_of('/'));
    struct stat owner {};
    if (::stat(folder.c_str(), &owner) != 0) return;
    for (const std::string& path : {m_iniPath, folder + "/" + kServiceRegistryName}) {
        struct stat info {};
        // lstat looks at the entry itself: a symbolic link is no regular file and is left alone,
        // as is a missing file.
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            (info.st_uid != owner.st_uid || info.st_gid != owner.st_gid))
            if (::chown(path.c_str(), owner.st_uid, owner.st_gid) != 0) continue;
    }
}

// Returns 0 only when the caller passed `refusal` and the file was refused, else 1. The paths must
// be set first: StartRefusal calls EnsureInit, which would start Init again on an empty m_iniPath.
int CServerSettings::InitIn(const std::string& folder, std::string* refusal) {
    m_iniPath = folder + kServiceName + ".ini";
    m_logPath = folder + kServiceName + ".log.txt";
    // A file refused is left as it is: nothing is written into it.
    if (refusal && !(*refusal = StartRefusal()).empty()) return 0;
    // -1 stands for a missing key here and in GetLogLevel.
    int level = ini::GetInt(m_iniPath, kSettings, L"logLevel", -1);
    if (level == -1) {
        WriteDefault(L"logLevel", L"1");
        level = 1;
    }
    m_logLevel = level;
    return 1;
}

// Asks for no refusal, so an ini file with bad numbers does not stop this late initialisation.
void CServerSettings::EnsureInit() {
    if (m_iniPath.empty()) Init();
}

const std::string& CServerSettings::IniPath() {
    EnsureInit();
    return m_iniPath;
}

const std::string& CServerSettings::LogPath() {
    EnsureInit();
    return m_logPath;
}

// The endpoint without trailing blanks or slashes, cut to 99 bytes. A missing one is written as
// the default and returned.
std::string CServerSettings::GetEndpoint() {
    EnsureInit();
    std::string endpoint = sys::ToUtf8(ini::GetString(m_iniPath, kSettings, L"Endpoint", L""));
    if (endpoint.size() > 99) endpoint.resize(99);
    if (endpoint.empty()) {
        endpoint = DefaultEndpoint(kDefaultPort, DefaultEndpointPath());
        WriteDefault(L"Endpoint", Wide(endpoint));
    }
    return TrimRight(TrimRight(endpoint, " \t\r\n"), "/");
}

// Asks the ini file again instead of returning m_logLevel, which keeps the value found by InitIn.
unsigned CServerSettings::GetLogLevel() {
    EnsureInit();
    int level = ini::GetInt(m_iniPath, kSettings, L"logLevel", -1);
    if (level == -1) {
        WriteDefault(L"logLevel", L"1");
        return 1;
    }
    return static_cast<unsigned>(level);
}

int CServerSettings::GetMaxInactivitySec() {
    EnsureInit();
    const int marker = -10;
    int seconds = ini::GetInt(m_iniPath, kSettings, L"Interface_Max_Inactivity_Sec", marker);
    if (seconds == marker) {
        WriteDefault(L"Interface_Max_Inactivity_Sec", Wide(std::to_string(kDefaultInactivitySec)));
        return kDefaultInactivitySec;
    }
    // A configured value below the minimum is raised to it; the ini file keeps what was entered.
    return std::max(seconds, kMinInactivitySec);
}

int64_t CServerSettings::GetProcStartTime() {
    EnsureInit();
    std::string text = sys::ToUtf8(ini::GetString(m_iniPath, kSettings, L"ProcStartTime", L"0"));
    // Text that does not begin with a number reads as 0, the same as a missing key.
    return std::strtoll(text.c_str(), nullptr, 10);
}

void CServerSettings::SetProcStartTime(int64_t time) {
    EnsureInit();
    ini::WriteString(m_iniPath, kSettings, L"ProcStartTime", Wide(std::to_string(time)));
}

// A size or count limit of [Settings]: the default written when the key is
// missing; values below 1, and one the grammar refuses, count as the default.
int64_t CServerSettings::GetByteLimit(const wchar_t* key, int64_t fallback) {
    EnsureInit();
    const std::wstring text = ini::GetString(m_iniPath, kSettings, key, L"");
    if (text.empty()) {
        WriteDefault(key, Wide(std::to_string(fallback)));
        return fallback;
    }
    std::string why;
    // "-5" and "12k" fail the grammar, "0" passes it but is below 1: all three give the fallback.
    // The entry is not overwritten, so NumberRefusal can still report it.
    const std::optional<int64_t> value = ParseNumber(text, false, &why);
    return !value || *value < 1 ? fallback : *value;
}

// Tells whether a usable value is present, without writing a default. For a key outside
// kNumericKeys being non-empty is enough.
bool CServerSettings::HasSetting(const wchar_t* key) {
    EnsureInit();
    return !ini::GetString(m_iniPath, kSettings, key, L"").empty() && NumberRefusal(key).empty();
}

// An empty result means no objection: the key is not numeric, is missing, or parses.
// MaxJsonBytes=12k gives a text ending in "MaxJsonBytes=12k is refused: whole decimal digits
// expected".
std::string CServerSettings::NumberRefusal(const wchar_t* key) {
    EnsureInit();
    const NumericKey* numeric = FindNumericKey(key);
    if (!numeric) return {};
    const std::wstring text = ini::GetString(m_iniPath, kSettings, key, L"");
    std::string why;
    if (text.empty() || ParseNumber(text, numeric->takesMinus, &why)) return {};
    return m_iniPath + ": [Settings] " + sys::ToUtf8(key) + "=" + sys::ToUtf8(text) + " is refused: " + why;
}

std::vector<std::string> CServerSettings::NumberRefusals() {
    std::vector<std::string> refusals;
    for (const NumericKey& numeric : kNumericKeys)
        if (std::string refusal = NumberRefusal(numeric.key); !refusal.empty()) refusals.push_back(std::move(refusal));
    return refusals;
}

// Gives the reason why the server should not start with this ini file, empty when there is none.
// The file is read raw before its numbers are checked, so an unreadable file is reported as such
// and not taken for one with missing keys.
std::string CServerSettings::StartRefusal() {
    EnsureInit();
    const std::string cannot = "the settings file " + m_iniPath + " cannot be read: ";
    struct stat info {};
    // A missing file is no refusal: the defaults apply. Other failures, such as a folder that may
    // not be searched, are reported.
    if (::stat(m_iniPath.c_str(), &info) != 0)
        return errno == ENOENT ? std::string() : cannot + std::strerror(errno);
    // The type is checked before opening, because opening a FIFO for reading would wait for a
    // writer.
    if (S_ISDIR(info.st_mode)) return cannot + "it is a folder";
    if (!S_ISREG(info.st_mode)) return cannot + "it is not a regular file";
    const int fd = ::open(m_iniPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cannot + std::strerror(errno);
    std::string bytes;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) != 0) {
        // A read interrupted by a signal is tried again; other errors end the loop with got below
        // 0.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    // Kept before close, which may change errno.
    const int readError = got < 0 ? errno : 0;
    ::close(fd);
    if (readError) return cannot + std::strerror(readError);
    if (bytes.find('\0') != std::string::npos) return cannot + "it is not text (it holds a NUL byte)";
    const std::vector<std::string> refusals = NumberRefusals();
    std::string all;
    for (const std::string& refusal : refusals) all += (all.empty() ? "" : "; ") + refusal;
    return all;
}

int64_t CServerSettings::GetMaxUploadBytes() { return GetByteLimit(L"MaxUploadBytes", kDefaultMaxUploadBytes); }

int64_t CServerSettings::GetMaxJsonBytes() { return GetByteLimit(L"MaxJsonBytes", kDefaultMaxJsonBytes); }

int64_t CServerSettings::GetMaxManagers() { return GetByteLimit(L"MaxManagers", kDefaultMaxManagers); }

int64_t CServerSettings::GetMaxManagersPerClient() {
    return GetByteLimit(L"MaxManagersPerClient", kDefaultMaxManagersPerClient);
}

int64_t CServerSettings::GetMaxWorkingFolderBytes() {
    return GetByteLimit(L"MaxWorkingFolderBytes", kDefaultMaxWorkingFolderBytes);
}

std::string CServerSettings::GetTlsCertificateFile() {
    EnsureInit();
    return sys::ToUtf8(ini::GetString(m_iniPath, kSettings, L"TlsCertificateFile", L""));
}

std::string CServerSettings::GetTlsKeyFile() {
    EnsureInit();
    return sys::ToUtf8(ini::GetString(m_iniPath, kSettings, L"TlsKeyFile", L""));
}

// -1 when the key is missing; CheckInstalled takes only values above 0 as installed.
int CServerSettings::GetIsInstalled() {
    EnsureInit();
    return ini::GetInt(m_iniPath, kSettings, L"isInstalled", -1);
}

void CServerSettings::SetIsInstalled(bool installed) {
    EnsureInit();
    ini::WriteInt(m_iniPath, kSettings, L"isInstalled", installed ? 1 : 0);
}

// True only when a new endpoint was written. False also covers a port out of range or already set,
// and `failure` is filled only when the write fails.
bool CServerSettings::SetPort(unsigned port, std::string* failure) {
    if (port < static_cast<unsigned>(kMinPort) || port > static_cast<unsigned>(kMaxPort)) return false;
    const std::string endpoint = GetEndpoint();
    // scheme "://" host ":" port "/" path: the ':' before the port is the first at or after index 6.
    size_t colon = endpoint.size() > 6 ? endpoint.find(':', 6) : std::string::npos;
    std::string path;
    unsigned current = 0;
    if (colon != std::string::npos) {
        size_t slash = endpoint.find('/', colon);
        current = static_cast<unsigned>(std::strtoul(endpoint.substr(colon + 1, slash - colon - 1).c_str(), nullptr, 10));
        if (slash != std::string::npos) path = endpoint.substr(slash + 1);
    }
    if (port == current) return false;
    // Cleared so that the message below names a system error only if the write set one.
    errno = 0;
    if (!ini::WriteString(m_iniPath, kSettings, L"Endpoint", Wide(DefaultEndpoint(static_cast<int>(port), path)))) {
        if (failure) *failure = m_iniPath + " cannot be written" + (errno ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }
    return true;
}

bool CServerSettings::CheckInstalled(const std::string& commandLine) {
    if (GetIsInstalled() > 0) return true;
    // Lets the installing run itself pass; the switch is found anywhere in the command line, in
    // either case.
    if (AsciiContainsNoCase(commandLine, "-install")) return true;
    const char* program = "RechnovaServer450";
    std::fprintf(stderr, "%s\n\n", program);
    std::fprintf(stderr,
                 "RestWebservice <%s> is not yet installed!\n\nInstall the Restserver with Admin Priviledges by "
                 "the command\n\t%s -install\n \n",
                 program, program);
    return false;
}

// Tests the effective user, so a program started through sudo counts as elevated.
bool CServerSettings::IsElevated() { return geteuid() == 0; }

}  // namespace rechnova::rest

// The REST server's settings file RechnovaServer450.ini in the data folder.
// Every getter reads the file anew, so an edit takes effect at the next read;
// a getter whose key is missing writes the default back, so that a first start
// leaves a complete [Settings] section to edit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rechnova::rest {

// Service and program names of the server.
constexpr const char* kServiceName = "RechnovaServer450";
constexpr const char* kDisplayName = "RechnovaServer450";
constexpr const char* kServiceDescription = "Service entry point for RechnovaServer450";
// The installed service's copy of the class registry, in its data folder.
constexpr const char* kServiceRegistryName = "registry";

class CServerSettings {
public:
    static constexpr int kDefaultPort = 35340;
    static constexpr int kMinPort = 15001;
    static constexpr int kMaxPort = 65499;
    static constexpr int kMinInactivitySec = 300;
    static constexpr int kDefaultInactivitySec = 3600;
    static constexpr int64_t kDefaultMaxUploadBytes = 64LL * 1024 * 1024;
    static constexpr int64_t kDefaultMaxJsonBytes = 4LL * 1024 * 1024;
    static constexpr int64_t kDefaultMaxManagers = 5000;
    static constexpr int64_t kDefaultMaxManagersPerClient = 2000;
    static constexpr int64_t kDefaultMaxWorkingFolderBytes = 1024LL * 1024 * 1024;

    CServerSettings() = default;
    // Settings of a given ini file (the module log's path beside it); read-only:
    // no default is ever written into it.
    explicit CServerSettings(std::string iniPath, bool readOnly = false);

    // Composes the paths of the ini file and the module log in the data folder
    // ($RECHNOVA_DATA_DIR, else the engine's library folder) and reads the log level
    // (default written). Always 1.
    // With `refusal`, a settings file that exists but cannot serve (StartRefusal)
    // is left untouched, the reason put there, and 0 returned.
    int Init(std::string* refusal = nullptr);
    // Init on the installed service's data folder (ServiceDataFolder, created
    // 0700 when missing) instead of the caller's: the admin commands act on the
    // one settings file that the service reads.
    int InitForService();
    // As InitForService, but neither the folder nor a default is written: for
    // the commands that only show (help, status).
    int InitForServiceReadOnly();

    // The data folder of the installed unit, systemd's %S/RechnovaServer450:
    // $RECHNOVA_SERVICE_DATA_DIR, else /var/lib/RechnovaServer450.
    static std::string ServiceDataFolder();
    // Copies the class registry file `from` into the service's data folder (the
    // service's account cannot read the caller's). true when in place.
    bool PlaceServiceRegistry(const std::string& from);
    // As root: gives the settings file and the registry copy the owner of their
    // folder (the service's account), so that the service can still read them.
    void AdoptFolderOwner();

    const std::string& IniPath();
    const std::string& LogPath();

    // [Settings] Endpoint, trailing blanks and '/' removed; the default
    // "http://localhost:35340/rechnovaServer450" is written when the key is missing or empty.
    std::string GetEndpoint();
    // [Settings] logLevel; 1 written when missing.
    unsigned GetLogLevel();
    // [Settings] Interface_Max_Inactivity_Sec, at least 300; 3600 written when missing.
    int GetMaxInactivitySec();
    // [Settings] ProcStartTime, 0 when missing.
    int64_t GetProcStartTime();
    void SetProcStartTime(int64_t time);
    // [Settings] MaxUploadBytes: the size limit of an uploaded file, 64 MiB written
    // when missing; values below 1 count as the default.
    int64_t GetMaxUploadBytes();
    // [Settings] MaxJsonBytes: the size limit of a JSON request body, 4 MiB written
    // when missing; values below 1 count as the default.
    int64_t GetMaxJsonBytes();
    // [Settings] MaxManagers and MaxManagersPerClient: how many managers the
    // server keeps in total and for one client address (5000 and 2000 written
    // when missing); MaxWorkingFolderBytes: the bound of the managers' files in
    // the working folder, 1 GiB written when missing. Values below 1 count as the default.
    int64_t GetMaxManagers();
    int64_t GetMaxManagersPerClient();
    int64_t GetMaxWorkingFolderBytes();
    // [Settings] TlsCertificateFile and TlsKeyFile (PEM) for an https endpoint; empty when unset.
    std::string GetTlsCertificateFile();
    std::string GetTlsKeyFile();
    // Whether [Settings] holds the key with a value that can be taken (the file
    // read as it is now): a numeric key's value must be one its grammar takes.
    bool HasSetting(const wchar_t* key);
    // The numeric keys (logLevel, Interface_Max_Inactivity_Sec, MaxUploadBytes,
    // MaxJsonBytes, MaxManagers, MaxManagersPerClient, MaxWorkingFolderBytes)
    // are whole decimal digits, blanks around them allowed; the log level and the
    // idle limit may carry a minus. The refusal of the key's value, naming the
    // file, the key and the value ("<file>: [Settings] MaxUploadBytes=5 MB is
    // refused: whole decimal digits expected"); empty when it is taken or missing.
    std::string NumberRefusal(const wchar_t* key);
    // The refusals of every numeric key, in the order above.
    std::vector<std::string> NumberRefusals();
    // Why the settings file cannot serve a start: it exists but cannot be read
    // (a folder, not a regular file, no permission, not text: a NUL byte) or a
    // numeric key holds a value its grammar refuses. Empty for a file that can
    // serve and for a missing one (made with the defaults).
    std::string StartRefusal();
    // [Settings] isInstalled; -1 when missing.
    int GetIsInstalled();
    void SetIsInstalled(bool installed);

    // Rewrites the endpoint as http://localhost:<port>/<old path> when the port
    // lies in 15001..65499 and differs from the current one. true when written;
    // a write that fails puts its reason into `failure`.
    bool SetPort(unsigned port, std::string* failure = nullptr);

    // true when the server may go on: installed, or the command line holds "-INSTALL"
    // (upper-cased). Otherwise writes the "not yet installed" text to stderr.
    bool CheckInstalled(const std::string& commandLine);

    // The process runs with administrative rights (effective user root).
    static bool IsElevated();

private:
    void EnsureInit();
    int InitIn(const std::string& folder, std::string* refusal = nullptr);
    int64_t GetByteLimit(const wchar_t* key, int64_t fallback);
    // A default written back for a missing key (not when read-only).
    void WriteDefault(const wchar_t* key, const std::wstring& value);

    std::string m_iniPath;
    std::string m_logPath;
    int m_logLevel = 0;
    bool m_readOnly = false;
};

// The default endpoint URL with the given port and path.
std::string DefaultEndpoint(int port, const std::string& path);

}  // namespace rechnova::rest

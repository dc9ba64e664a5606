// Printer profiles: conversions, the printers of the machine, the workstation
// section and the profile lock.
#include "print/printprofile.h"

#include <rechnova/ini.h>
#include <rechnova/sysutil.h>

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace rechnova::print {

// ---------------------------------------------------------------- printers

namespace {

// Gives the profile code its view of the machine: which printers exist, which workstation section
// of a profile applies, and whether a dialog may be shown. Printer questions go through one
// replaceable directory, with CUPS answering while none is installed. The section name is built
// from host name, session and user under the profile lock, and the dialog checks read the
// environment anew at each call.
class CupsDirectory : public PrinterDirectory {
public:
    std::vector<PrinterData> Printers() override { return reportview::cups::Printers(); }
    bool Find(const std::wstring& name, PrinterData* data) override {
        return !name.empty() && reportview::cups::FindPrinter(sys::ToUtf8(name), data);
    }
    std::wstring DefaultPrinter() override { return sys::FromUtf8(reportview::cups::DefaultPrinter()); }
};

std::mutex g_directoryMutex;
std::unique_ptr<PrinterDirectory> g_directory;  // guarded by g_directoryMutex; null: CUPS

}  // namespace

PrinterDirectory& CurrentPrinterDirectory() {
    static CupsDirectory cups;
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    return g_directory ? *g_directory : cups;
}

// The directory installed before is destroyed here, so a reference to it from
// CurrentPrinterDirectory must not be used past this call.
void SetPrinterDirectory(std::unique_ptr<PrinterDirectory> directory) {
    std::lock_guard<std::mutex> lock(g_directoryMutex);
    g_directory = std::move(directory);
}

// ---------------------------------------------------------------- workstation and lock

std::unique_lock<std::recursive_mutex> LockProfiles() {
    static std::recursive_mutex mutex;
    return std::unique_lock<std::recursive_mutex>(mutex);
}

std::wstring ComputerName() {
    std::wstring name = sys::FromUtf8(sys::HostName());
    // Cut before trimming, so that a blank or backslash left at the end by the cut goes too.
    if (name.size() > 47) name.resize(47);
    while (!name.empty() && (iswspace(name.back()) || name.back() == L'\\')) name.pop_back();
    return name;
}

std::wstring WorkstationSectionName(const std::string& profile) {
    // The mutex is recursive, so a caller that already holds the profile lock can come here on the
    // same thread.
    auto lock = LockProfiles();
    const wchar_t* const kMissing = L"\x01missing";
    std::wstring hostex = ini::GetString(profile, L"Globals", L"HOSTEX_ENABLED", kMissing);
    // An empty value differs from the sentinel: nothing is written back for it, and it counts as 0
    // below.
    if (hostex == kMissing) {
        ini::WriteString(profile, L"Globals", L"HOSTEX_ENABLED", L"0");  // a failed write-back is silent
        hostex = L"0";
    }
    std::wstring name = ComputerName();
    if (std::atoi(sys::ToUtf8(hostex).c_str()) > 0) {
        std::string session;
        if (const char* value = std::getenv("SESSIONNAME")) session = value;
        if (session.size() > 200) session.resize(200);
        // The "#" must come after the first character: "RDP-Tcp#5" adds the user, "Console" and
        // "#123" do not.
        if (session.size() >= 4 && session.find('#', 1) != std::string::npos) {
            std::string user;
            if (const passwd* pw = getpwuid(getuid())) user = pw->pw_name;
            std::erase(user, ' ');
            name += L"@" + sys::FromUtf8(user);
        }
    }
    return name.empty() ? L"PrinterSetup" : name;
}

// The mark lives in the environment: it reaches every copy of the core in the process (a server
// activates the core as a module of its own).
constexpr const char* kServerProcess = "RECHNOVA_SERVER_PROCESS";

bool InteractiveSessionAvailable() {
    // Unset, empty or exactly "0" means no server; other text, even "00" or "false", marks one.
    const char* server = std::getenv(kServerProcess);
    if (server && *server && std::strcmp(server, "0") != 0) return false;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

bool DialogsAllowed(bool forcedAsService) { return !forcedAsService && InteractiveSessionAvailable(); }

void SetServerProcess() { setenv(kServerProcess, "1", 1); }

}  // namespace rechnova::print

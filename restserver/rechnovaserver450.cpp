// Start-up and run modes of the REST server program.
#include "rechnovaserver450.h"

#include "keptobjects.h"
#include "methoddispatch.h"
#include "modulelogfile.h"

#include <rechnova/com.h>
#include <rechnova/logappend.h>
#include <rechnova/registry.h>

#include <rechnova/sysutil.h>

#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <vector>

namespace rechnova::rest {
namespace {

// Where a service's program and libraries belong, said when -install finds them where systemd's unit cannot reach.
constexpr const char* kSystemPrefixHint =
    "Install the engine into a system prefix (cmake --install build --prefix /opt/rechnova) and run -install from "
    "there, or serve in the foreground with -debug.";

}  // namespace

CRechnovaServer450::~CRechnovaServer450() { m_endpointHandler.reset(); }

std::unique_ptr<CEndpointHandler> CRechnovaServer450::MakeEndpointHandler(const std::string& endpoint,
                                                                          const std::string& iniPath) {
    return std::make_unique<CEndpointHandler>(web::uri(endpoint), iniPath, std::make_unique<CMethodDispatch>());
}

bool CRechnovaServer450::OpenListener(const std::string& endpoint) {
    ModuleLog().Open(static_cast<int>(m_settings->GetLogLevel()), m_settings->LogPath());
    char line[512];
    std::snprintf(line, sizeof line, "Start listening on endpoint <%s>...", endpoint.c_str());
    ModuleLog().WriteComment(1, line);
    m_settings->SetProcStartTime(static_cast<int64_t>(time(nullptr)));
    // The reason is told whole, however long the paths it names.
    std::string failed = "Listening on endpoint <" + endpoint + "> failed";
    try {
        m_endpointHandler = MakeEndpointHandler(endpoint, m_settings->IniPath());
        m_endpointHandler->open().wait();
        return true;
    } catch (const std::exception& error) {
        failed += std::string(": ") + error.what();
    } catch (...) {
    }
    ModuleLog().WriteComment(0, failed);
    std::fprintf(stderr, "%s\n", failed.c_str());
    m_endpointHandler.reset();
    CloseListening(endpoint);
    return false;
}

void CRechnovaServer450::CloseListening(const std::string& endpoint) {
    char line[512];
    std::snprintf(line, sizeof line, "End listening on endpoint <%s>...", endpoint.c_str());
    ModuleLog().WriteComment(1, line);
    m_settings->SetProcStartTime(0);
}

int CRechnovaServer450::InitInstance(const std::vector<std::string>& args) {
    CoInitialize(nullptr);
    CBaseServiceCommandLineInfo info;
    unsigned port = 0;
    ParseCommandLine(args, info, port);
    // The service and the admin commands share one settings file: the service's
    // own (its unit sets the data folder); -debug uses the caller's. Help and
    // status (also asked for by no or an unknown switch) only read it.
    const int command = info.m_command;
    const bool listening = command == CBaseServiceCommandLineInfo::kDebug ||
                           (command == CBaseServiceCommandLineInfo::kRun && StartedByServiceManager());
    const bool showing = !listening && (command == CBaseServiceCommandLineInfo::kRun ||
                                        command == CBaseServiceCommandLineInfo::kHelp ||
                                        command == CBaseServiceCommandLineInfo::kStatus);
    m_settings = std::make_unique<CServerSettings>();
    if (listening) {
        // A settings file that exists but cannot be read, or holds a number its
        // grammar refuses, stops the start: serving on defaults would answer the
        // configured endpoint's clients with nothing. Only a missing file is made.
        std::string refusal;
        if (!m_settings->Init(&refusal)) {
            std::fprintf(stderr, "%s: %s: the server does not start\n", kServiceName, refusal.c_str());
            return 1;
        }
    } else if (showing) {
        m_settings->InitForServiceReadOnly();
    } else {
        m_stateFolderExisted = std::filesystem::exists(CServerSettings::ServiceDataFolder());
        m_settings->InitForService();
        // An admin command that changes the service's settings needs to write them.
        const std::string folder = CServerSettings::ServiceDataFolder();
        int error = ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
        // Missing: why it could not be made.
        if (error == ENOENT) error = ::mkdir(folder.c_str(), 0700) == 0 ? 0 : errno;
        if (error != 0) {
            std::fprintf(stderr, "%s: the service's state folder %s %s (%s)%s\n",
                         args.size() > 1 ? args[1].c_str() : kServiceName, folder.c_str(),
                         "cannot be written", std::strerror(error),
                         ::geteuid() != 0 ? ": run it as root" : "");
            return 1;
        }
    }
    const int code = RunCommand(args, info, port);
    if (!listening && !showing) {
        // An admin command that failed leaves no state folder that it made.
        std::error_code ignored;
        if (code != 0 && !m_stateFolderExisted)
            std::filesystem::remove_all(CServerSettings::ServiceDataFolder(), ignored);
        m_settings->AdoptFolderOwner();
    }
    return code;
}

int CRechnovaServer450::RunCommand(const std::vector<std::string>& args, CBaseServiceCommandLineInfo& info,
                                   unsigned port) {
    std::string commandLine;
    for (const std::string& arg : args) commandLine += arg + " ";
    // Started by the service manager, the process runs as the installed unit;
    // the foreground run, help and status need no installation.
    // -uninstall does without one: it removes what a failed -install left.
    const bool needsInstallation = info.m_command == CBaseServiceCommandLineInfo::kInstall ||
                                   info.m_command == CBaseServiceCommandLineInfo::kSetPort;
    if (needsInstallation && !m_settings->CheckInstalled(commandLine)) return 1;

    const std::string endpoint = m_settings->GetEndpoint();
    CBaseService service(m_settings->GetMaxInactivitySec(), endpoint, m_settings->GetProcStartTime(), kServiceName,
                         kDisplayName, 1, kServiceDescription);
    service.SetRecordedInstalled(m_settings->GetIsInstalled() > 0);
    switch (info.m_command) {
        case CBaseServiceCommandLineInfo::kRun: {
            if (!StartedByServiceManager()) {
                info.m_command = CBaseServiceCommandLineInfo::kStatus;
                service.ProcessShellCommand(info);
                return 0;
            }
            if (!OpenListener(endpoint)) return 1;
            service.SetEndpointHandler(m_endpointHandler.get());
            const bool ran = service.ProcessShellCommand(info);
            CloseListening(endpoint);
            if (service.Abandoned()) EndAbandoning();
            return ran ? 0 : 1;
        }
        case CBaseServiceCommandLineInfo::kDebug: {
            if (!OpenListener(endpoint)) return 1;
            for (int i = 0; i < kDebugWaits && !service.WaitForStop(kDebugWaitMs); ++i) {
            }
            const bool stopped = service.StopServing(*m_endpointHandler);
            CloseListening(endpoint);
            if (!stopped) EndAbandoning();
            return 0;
        }
        case CBaseServiceCommandLineInfo::kSetPort: {
            if (port < static_cast<unsigned>(CServerSettings::kMinPort) ||
                port > static_cast<unsigned>(CServerSettings::kMaxPort)) {
                std::fprintf(stderr, "-setport: the port must lie between %d and %d\n", CServerSettings::kMinPort,
                             CServerSettings::kMaxPort);
                return 1;
            }
            std::string failure;
            if (m_settings->SetPort(port, &failure)) {
                std::printf("The endpoint is now <%s>: restart the service to listen there "
                            "(systemctl restart %s).\n",
                            m_settings->GetEndpoint().c_str(), kServiceName);
                return 0;
            }
            if (!failure.empty()) {
                std::fprintf(stderr, "-setport: %s%s\n", failure.c_str(), ::geteuid() != 0 ? ": run it as root" : "");
                return 1;
            }
            std::printf("The endpoint <%s> already uses port %u: nothing changed.\n", endpoint.c_str(), port);
            return 0;
        }
        case CBaseServiceCommandLineInfo::kInstall: return InstallCommand(service, info);
        case CBaseServiceCommandLineInfo::kUninstall: return UninstallCommand(service, info);
        default: return service.ProcessShellCommand(info) ? 0 : 1;
    }
}

int CRechnovaServer450::InstallCommand(CBaseService& service, const CBaseServiceCommandLineInfo& info) {
    service.SetEcho(true);
    const std::string folder = CServerSettings::ServiceDataFolder();
    const std::string registryCopy = folder + "/" + kServiceRegistryName;
    const bool registryExisted = std::filesystem::exists(registryCopy);
    // A rehearsal writes the unit into a folder of the caller's own, which systemd does not
    // read: it judges as root's install does, and names what that would refuse without refusing.
    const bool rehearsal = CBaseService::UnitFolder() != CBaseService::kSystemUnitFolder;
    std::vector<std::string> refusedBySystemd;
    // A service of systemd's runs the program under its own account: a program
    // that account cannot reach would install a unit that never starts.
    if (const std::string reason = CBaseService::ServiceUnreachableReason(sys::ModulePath(nullptr));
        !reason.empty()) {
        if (!rehearsal) {
            UndoInstall(registryExisted);
            std::fprintf(stderr, "-install: %s.\n%s\n", reason.c_str(), kSystemPrefixHint);
            return 1;
        }
        refusedBySystemd.push_back(reason);
    }
    // A service that could create no manager would answer every client 404: the registry
    // it gets must name the core, and under systemd every file it names must be reachable.
    if (const std::string problem = CBaseService::ServiceRegistryProblem(!rehearsal); !problem.empty()) {
        UndoInstall(registryExisted);
        std::fprintf(stderr, "-install: %s. Nothing is installed.\n", problem.c_str());
        return 1;
    }
    if (rehearsal) {
        if (const std::string problem = CBaseService::ServiceRegistryProblem(true); !problem.empty())
            refusedBySystemd.push_back(problem);
    }
    for (const std::string& reason : refusedBySystemd)
        std::fprintf(stderr,
                     "-install: warning: a rehearsal (the unit goes to %s, which systemd does not read); root's "
                     "-install into %s would refuse this: %s.\n",
                     CBaseService::UnitFolder().c_str(), CBaseService::kSystemUnitFolder, reason.c_str());
    if (!refusedBySystemd.empty()) std::fprintf(stderr, "%s\n", kSystemPrefixHint);
    if (!m_settings->PlaceServiceRegistry(registry::FilePath())) {
        std::fprintf(stderr, "-install: the class registry %s cannot be copied into %s\n", registry::FilePath().c_str(),
                     folder.c_str());
        UndoInstall(registryExisted);
        return 1;
    }
    if (service.ProcessShellCommand(info)) {
        m_settings->SetIsInstalled(true);
        return 0;
    }
    UndoInstall(registryExisted);
    std::fprintf(stderr,
                 "-install: nothing is installed%s. Without systemd, serve in the foreground with "
                 "%s -debug (your data folder and registry); to see the unit and settings that -install writes, run "
                 "it with RECHNOVA_UNIT_DIR and RECHNOVA_SERVICE_DATA_DIR naming folders of your own.\n",
                 m_stateFolderExisted ? "" : (" (" + folder + " is removed again)").c_str(), kServiceName);
    return 1;
}

void CRechnovaServer450::UndoInstall(bool registryExisted) {
    const std::string folder = CServerSettings::ServiceDataFolder();
    std::error_code error;
    if (!m_stateFolderExisted) {
        // Made by this run: it holds only what the run wrote.
        std::filesystem::remove_all(folder, error);
        return;
    }
    if (!registryExisted) std::filesystem::remove(folder + "/" + kServiceRegistryName, error);
    m_settings->SetIsInstalled(false);
}

int CRechnovaServer450::UninstallCommand(CBaseService& service, const CBaseServiceCommandLineInfo& info) {
    service.SetEcho(true);
    if (m_settings->GetIsInstalled() > 0) {
        const bool done = service.ProcessShellCommand(info);
        if (done) m_settings->SetIsInstalled(false);
        return done ? 0 : 1;
    }
    // Not installed: what a failed -install left, the unit file and with it a
    // state folder that holds nothing but the settings and registry copy it
    // wrote (a service that ran keeps its folder: its log is there). Without a
    // unit the folder stays, but for one that this run made.
    std::vector<std::string> removed;
    const std::string unit = service.UnitPath();
    const bool unitLeft = std::filesystem::exists(std::filesystem::symlink_status(unit));
    if (unitLeft) {
        if (!service.RemoveLeftUnit()) return 1;
        removed.push_back(unit);
    }
    const std::string folder = CServerSettings::ServiceDataFolder();
    std::error_code error;
    bool onlyInstallFiles = true;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name != std::string(kServiceName) + ".ini" && name != kServiceRegistryName) onlyInstallFiles = false;
    }
    if (!error && onlyInstallFiles && (unitLeft || !m_stateFolderExisted) &&
        std::filesystem::remove_all(folder, error) > 0 && !error && m_stateFolderExisted)
        removed.push_back(folder);
    if (removed.empty()) {
        std::fprintf(stderr, "RestWebservice <%s> is not installed: nothing to uninstall.\n", kServiceName);
        return 1;
    }
    std::string list;
    for (const std::string& path : removed) list += (list.empty() ? "" : ", ") + path;
    std::printf("RestWebservice <%s> was not installed; removed what an earlier -install left: %s\n", kServiceName,
                list.c_str());
    return 0;
}

void CRechnovaServer450::EndAbandoning() {
    // The endpoint handler serves requests that did not end: destroying it would
    // wait for them. The log is written through; the process ends here.
    ModuleLog().WriteComment(0, "end session");
    ModuleLog().Close();
    std::fflush(nullptr);
    std::_Exit(0);
}

int CRechnovaServer450::ExitInstance() {
    m_endpointHandler.reset();
    m_settings.reset();
    ModuleLog().Close();
    return 0;
}

int RunServerProgram(int argc, char** argv) {
    // A server shows no dialog: the core it activates refuses previews, object adjustments and
    // setup dialogs at once (read by the core from the environment, before any thread starts).
    setenv("RECHNOVA_SERVER_PROCESS", "1", 1);
    // A write past the file-size limit fails with EFBIG (a log line or a file
    // that cannot be written, told as such) instead of ending the server.
    std::signal(SIGXFSZ, SIG_IGN);
    // For good: the logs learn a lowered limit from the line that meets it.
    sys::MeetFileSizeLimitByWrites();
    // Every thread (the listener's included) leaves SIGTERM and SIGINT to one
    // waiting thread, which turns them into the stop control.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);  // reads the settings again
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([stopSignals] {
        bool stopping = false;
        for (;;) {
            int received = 0;
            if (sigwait(&stopSignals, &received) != 0) continue;
            if (received == SIGHUP) {
                if (CBaseService* service = CBaseService::Current()) service->ReloadSettings();
                continue;
            }
            if (CBaseService* service = CBaseService::Current()) {
                service->Handler(1);
            } else {
                std::_Exit(128 + received);  // no service yet: nothing to close
            }
            if (!stopping) {
                stopping = true;
                // Whatever a request or a release does, a stop ends the process within
                // kStopDeadline of its last progress: a stop that is still releasing
                // kept objects (thousands of managers) is not cut.
                std::thread([] {
                    for (uint64_t seen = ReleasedObjectCount();;) {
                        std::this_thread::sleep_for(CRechnovaServer450::kStopDeadline);
                        const uint64_t released = ReleasedObjectCount();
                        if (released == seen) break;
                        seen = released;
                    }
                    ModuleLog().WriteComment(0, "Stop did not end the process in time: ending it now");
                    std::fflush(nullptr);
                    std::_Exit(1);
                }).detach();
            }
        }
    }).detach();

    std::vector<std::string> args(argv, argv + argc);
    CRechnovaServer450 app;
    const int code = app.InitInstance(args);
    app.ExitInstance();
    return code;
}

}  // namespace rechnova::rest

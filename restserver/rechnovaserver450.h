// The REST server program RechnovaServer450: decides at start-up whether to run
// as the systemd service, run the listener in the foreground (-debug), or carry
// out one administrative command, and returns the process's exit code.
#pragma once

#include "baseservice.h"
#include "endpointhandler.h"
#include "serversettings.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace rechnova::rest {

class CRechnovaServer450 {
public:
    // Seconds of the foreground run: 100 waits of 7 seconds.
    static constexpr int kDebugWaits = 100;
    static constexpr int kDebugWaitMs = 7000;
    // The latest end of the process after a stop signal, counted from the stop's
    // last released kept object.
    static constexpr std::chrono::milliseconds kStopDeadline{4000};

    CRechnovaServer450() = default;
    ~CRechnovaServer450();

    // Runs the mode chosen by the arguments; the exit code (0 success).
    int InitInstance(const std::vector<std::string>& args);
    int ExitInstance();

    CEndpointHandler* EndpointHandler() { return m_endpointHandler.get(); }
    // The listener of the service and the foreground run, as built from the
    // settings file (not yet listening); throws when it cannot be built.
    static std::unique_ptr<CEndpointHandler> MakeEndpointHandler(const std::string& endpoint, const std::string& iniPath);

private:
    int RunCommand(const std::vector<std::string>& args, CBaseServiceCommandLineInfo& info, unsigned port);
    // Opens the module log and the listener; false (logged) when the listener cannot open.
    bool OpenListener(const std::string& endpoint);
    void CloseListening(const std::string& endpoint);
    // -install and -uninstall; their exit codes.
    int InstallCommand(CBaseService& service, const CBaseServiceCommandLineInfo& info);
    int UninstallCommand(CBaseService& service, const CBaseServiceCommandLineInfo& info);
    // Takes back what a failed -install wrote: the state folder when this run
    // made it, else the class registry copy it placed (the flag then says "0").
    void UndoInstall(bool registryExisted);
    // Ends the process after a stop that left requests in progress.
    [[noreturn]] static void EndAbandoning();

    std::unique_ptr<CServerSettings> m_settings;
    std::unique_ptr<CEndpointHandler> m_endpointHandler;
    // The service's state folder was there before this admin command ran.
    bool m_stateFolderExisted = true;
};

// main(): blocks SIGTERM and SIGINT for every thread and turns them into the stop control.
int RunServerProgram(int argc, char** argv);

}  // namespace rechnova::rest

// The service framework of the REST server on systemd: installs and removes the
// unit RechnovaServer450.service, runs the service main loop (READY to systemd
// once listening, an idle sweep every half idle limit, a clean stop on SIGTERM or
// SIGINT), and prints the help and status texts. The command line is parsed into
// one command by CBaseServiceCommandLineInfo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace rechnova::rest {

class CEndpointHandler;

// Service states as reported.
enum ServiceState : int {
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4,
    kContinuePending = 5,
    kPausePending = 6,
    kPaused = 7,
};

class CBaseServiceCommandLineInfo {
public:
    enum Command : int { kRun = 0, kInstall = 1, kUninstall = 2, kDebug = 3, kHelp = 4, kStatus = 5, kSetPort = 6 };

    virtual ~CBaseServiceCommandLineInfo() = default;
    // A parameter with the flag (it began with '-' or '/') sets the command by its
    // word; unknown words and parameters without the flag change nothing.
    virtual void ParseParam(const std::string& param, bool flag, bool last);

    int m_command = kRun;
};

// Fills the command and the port from the arguments (argv[0] is the program).
void ParseCommandLine(const std::vector<std::string>& args, CBaseServiceCommandLineInfo& info, unsigned& port);

class CBaseService {
public:
    CBaseService(int maxInactivitySec, std::string endpoint, int64_t procStartTime, std::string serviceName,
                 std::string displayName, int controlsAccepted, std::string description);
    virtual ~CBaseService();

    CBaseService(const CBaseService&) = delete;
    CBaseService& operator=(const CBaseService&) = delete;

    // The one instance of the process (the control entry goes through it); null when none.
    static CBaseService* Current();

    void SetEndpointHandler(CEndpointHandler* handler) { m_endpointHandler = handler; }
    // The endpoint handler reads its settings again (SIGHUP).
    void ReloadSettings();
    // Admin commands echo their log lines: level 1 to stdout, failures to stderr.
    void SetEcho(bool echo) { m_echo = echo; }

    // Dispatches a control: 1 stop, 2 pause, 3 continue, 4 interrogate, 5 shutdown.
    virtual void Handler(int control);
    // The service's life: running, sweeps on every time-out, on stop the listener
    // is closed and every kept object released; then stopped.
    virtual void ServiceMain();
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnInterrogate();
    virtual void OnShutdown();
    virtual void OnUserControl(int control);
    // Runs ServiceMain when the service manager started the process; false (with
    // the "Standalone run?" trace) otherwise.
    virtual bool Run();
    // Writes the unit into the unit folder and, with systemctl (UsesSystemctl),
    // enables it; when systemctl fails, the unit file is removed again (an older
    // one put back).
    virtual bool Install();
    virtual bool GetFailureActions(int actions[3]);
    // Disables and removes the unit; a running service is not stopped.
    virtual bool Uninstall();
    virtual bool ReservedHook() { return true; }
    virtual void DebugRun() { ServiceMain(); }
    virtual void ShowHelp();
    virtual void ShowStatus();

    // Runs the command; the result of Run, Install or Uninstall for 0, 1 and 2, else true.
    bool ProcessShellCommand(const CBaseServiceCommandLineInfo& info);

    bool RegisterCtrlHandler();
    void ReportStatusToSCM(int state, int exitCode, int specificExitCode, int checkPoint, int waitHint);
    void ReportStatusToSCM();
    int CurrentState();

    // Waits for the stop event up to `milliseconds`; true when it was signalled.
    bool WaitForStop(int64_t milliseconds);

    // How long a stop waits for the requests in progress.
    static constexpr std::chrono::milliseconds kStopWait{2000};
    // Closes the listener and releases every kept object; when requests are
    // still in progress after kStopWait, logs it, releases nothing and returns
    // false: the process must then end without destroying the handler.
    bool StopServing(CEndpointHandler& handler);
    // A stop left requests behind (StopServing returned false).
    bool Abandoned();

    // systemd's folder of the administrator's units.
    static constexpr const char* kSystemUnitFolder = "/etc/systemd/system";
    // The unit folder: $RECHNOVA_UNIT_DIR, else kSystemUnitFolder.
    static std::string UnitFolder();
    // systemctl is asked (daemon-reload, enable, disable, show) for systemd's own
    // unit folder, and for any folder when $RECHNOVA_SYSTEMCTL names the program
    // to run in its place (tests only).
    static bool UsesSystemctl();
    // Why the service's own account (DynamicUser=yes, ProtectHome=read-only)
    // could not run the program (or, `library`, load the library) at `path`: the path
    // is relative, or it (as named or where its links lead) lies under /home, /root or
    // /run/user, under /tmp or /var/tmp (PrivateTmp=yes hides them), a folder on its
    // way is closed to other users, or the file's mode keeps them out. Empty when it can.
    static std::string ServiceUnreachableReason(const std::string& path, bool library = false);
    // Why the class registry that -install copies for the service ($RECHNOVA_REGISTRY,
    // else the caller's) could not serve: it is missing, names no core, or names a core
    // that does not exist; when `sandboxed` (the unit systemd runs), also a program or
    // library it names that the service's account cannot reach. Empty when it can.
    static std::string ServiceRegistryProblem(bool sandboxed);
    std::string UnitPath() const;
    // Removes a unit file that a failed -install left (disabled first when
    // systemctl is asked, whatever it answers); false (logged) when it stays.
    bool RemoveLeftUnit();
    // Whether the settings record an installation: the status then tells an
    // installed unit from one that a failed -install left.
    void SetRecordedInstalled(bool installed) { m_recordedInstalled = installed; }
    // The unit file's text for the program at `programPath`.
    std::string UnitText(const std::string& programPath) const;
    // The program name the help and status texts show.
    static constexpr const char* kProgramName = "RechnovaServer450";

private:
    // A line of the module log, echoed to the terminal when echo is on: as
    // `shown` when that is given (the user's words, without the log's trace tag).
    void Log(int level, const std::string& text, const std::string& shown = {});
    // The state that systemd reports for the unit, and whether it knows the unit; false when it cannot be asked.
    bool QueryState(int& state, bool& exists);
    std::string HelpLines() const;
    std::string BuildLine() const;

    int m_maxInactivitySec;
    int64_t m_procStartTime;
    std::string m_endpoint;
    bool m_statusRegistered = false;
    int m_controlsAccepted;
    int m_currentState = kStopped;
    std::string m_serviceName;
    std::string m_displayName;
    std::string m_description;
    CEndpointHandler* m_endpointHandler = nullptr;
    bool m_echo = false;
    bool m_recordedInstalled = true;

    std::mutex m_cs;  // guards the state fields and the stop event
    std::condition_variable m_stopEvent;
    bool m_stopSignalled = false;
    bool m_abandoned = false;
};

// The process was started by the service manager as a notify service.
bool StartedByServiceManager();

}  // namespace rechnova::rest

// Service framework and command line of the REST server on systemd.
#include "baseservice.h"

#include "endpointhandler.h"
#include "modulelogfile.h"

#include <rechnova/asciicase.h>
#include <rechnova/registry.h>
#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>
#include <rechnova/version.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <optional>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

// Runs the REST server under systemd and manages its unit file. ParseCommandLine picks a command
// and ProcessShellCommand carries it out: run, install, uninstall, debug, help or status.
// ServiceMain reports readiness, then sleeps on m_stopEvent between sanity checks until OnStop,
// reached through Handler on another thread, sets m_stopSignalled; then it closes the endpoint
// handler. m_cs guards the state and the stop and abandoned flags, g_currentLock only the pointer
// to the current service. Install and Uninstall change the unit file and let systemctl know when
// UsesSystemctl says that systemd reads it.
extern char** environ;

namespace rechnova::rest {

namespace {

// UnitFolder falls back to this folder, and UsesSystemctl compares with it to tell whether systemd
// reads the unit.
constexpr const char* kDefaultUnitFolder = CBaseService::kSystemUnitFolder;

// What the server needs of the system: its state folder, TCP on its endpoint,
// local sockets; the rest is closed.
constexpr const char* kUnitConfinement =
    "NoNewPrivileges=yes\n"
    "PrivateTmp=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "PrivateDevices=yes\n"
    "DevicePolicy=closed\n"
    "PrivateUsers=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "KeyringMode=private\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n";

// Guards the pointer below, which the constructor, the destructor and Current touch. It is
// separate from m_cs, which belongs to one service object.
std::mutex g_currentLock;
CBaseService* g_current = nullptr;

// Fills the single %s of `format`. The result is cut at 511 characters, so long texts such as
// paths and reasons are appended to it by the callers instead.
std::string Format(const char* format, const std::string& text) {
    char line[512];
    std::snprintf(line, sizeof line, format, text.c_str());
    return line;
}

std::string Format(const char* format, int number) {
    char line[512];
    std::snprintf(line, sizeof line, format, number);
    return line;
}

// Runs systemctl with fixed arguments (no shell); its exit code, -1 when it
// cannot run. Its standard output goes to `output` when given.
int RunSystemctl(const std::vector<std::string>& args, std::string* output = nullptr) {
    // RECHNOVA_SYSTEMCTL names another program to run in place of systemctl; unset or empty means
    // the real one, looked up in PATH by posix_spawnp. UsesSystemctl reads the same variable.
    const char* replaced = std::getenv("RECHNOVA_SYSTEMCTL");
    const std::string program = replaced && *replaced ? replaced : "systemctl";
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers are taken only once argv is complete: a later insert could move the strings and
    // leave them dangling. The null at the end is what exec expects.
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);

    // Both ends close on exec, so the child keeps only the copy that dup2 puts on its standard
    // output, where the flag is cleared.
    int pipeFds[2] = {-1, -1};
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // systemctl starts as from a shell: no signal blocked, none ignored (this
    // process blocks its stop signals for one thread and ignores SIGXFSZ).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, &attributes, raw.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now, so read returns 0 once systemctl has ended. The
    // output is drained before waitpid: a child blocked on a full pipe would never exit.
    std::string text;
    if (spawned == 0) {
        char buffer[512];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) return -1;
    if (output) *output = text;
    // A systemctl ended by a signal has no exit code and counts as -1, like one that could not be
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes `text` as the file `path` (0644) through a temporary file renamed into
// place; 0, or the errno of the step that failed (nothing is left then).
int WriteUnitFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, so the text never
    // goes into a file that a link points to.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    if (written) {
        // A short write counts as a failure. In the two lines below the call stands before `&&
        // written`, so the mode is set and the descriptor closed even after an earlier step
        // failed. The fchmod is needed because the umask may have taken bits from the 0644 given
        // to open.
        written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        written = ::fchmod(fd, 0644) == 0 && written;
        written = ::close(fd) == 0 && written;
    }
    // The temporary file lies in the same folder, so the rename replaces the unit in one step: a
    // reader finds the old text or the new one, never half of it.
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return 0;
    // Kept before unlink, which may set errno itself. EIO stands in when no step left an errno, so
    // a failure is never returned as 0.
    const int error = errno ? errno : EIO;
    ::unlink(temporary.c_str());
    return error;
}

// A value in a unit file, quoted: '%', '\' and '"' escaped; a control character
// and every byte that is not UTF-8 written \xNN, which systemd reads back as
// that byte (a unit file is UTF-8 text, one setting a line: a raw newline would
// end the setting, a Latin-1 byte would have systemd ignore it).
std::string UnitValue(const std::string& text) {
    // Goes through the text one character at a time: DecodeUtf8 moves `at` past what it read, and
    // the bytes from `from` to `at` are then written either plain or all as \xNN. So /opt/50%
    // becomes "/opt/50%%", a tab becomes \x09 and a lone byte E9 becomes \xE9, while a valid
    // two-byte character is copied as it is.
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const size_t from = at;
        char32_t c = 0;
        const bool plain = DecodeUtf8(text, at, c) && c >= 0x20 && c != 0x7F;
        for (size_t i = from; i < at; ++i) {
            const char byte = text[i];
            if (!plain) out += Format("\\x%02X", static_cast<int>(static_cast<unsigned char>(byte)));
            else if (byte == '%') out += "%%";
            else if (byte == '\\' || byte == '"') out += std::string("\\") + byte;
            else out += byte;
        }
    }
    return out + "\"";
}

// Whether `path` holds a character that systemd takes in no program's name: a
// control character, a quote or a backslash (its unit would never start).
bool SystemdRefusesProgramPath(const std::string& path) {
    return std::any_of(path.begin(), path.end(), [](char c) {
        // The cast matters: where char is signed, the bytes of a non-ASCII UTF-8 character are
        // negative and would otherwise pass for control characters.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '\\';
    });
}

}  // namespace

// systemd sets NOTIFY_SOCKET for a unit of Type=notify, which is the type UnitText writes. Run
// uses this to refuse a start by hand, and the status reports use it to stay silent without a
// manager.
bool StartedByServiceManager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

// ---------------------------------------------------------------- command line

void CBaseServiceCommandLineInfo::ParseParam(const std::string& param, bool flag, bool /*last*/) {
    // Words without a dash or slash choose nothing, and an unknown flag leaves the command as it
    // was. Each known flag overwrites the one before, so "-install -status" ends as kStatus.
    if (!flag) return;
    const std::string word = AsciiLower(param);
    if (word == "install") m_command = kInstall;
    else if (word == "remove" || word == "uninstall") m_command = kUninstall;
    else if (word == "debug") m_command = kDebug;
    else if (word == "help" || word == "?") m_command = kHelp;
    else if (word == "status") m_command = kStatus;
    else if (word == "setport") m_command = kSetPort;
}

// Resets both results first, so an empty command line means kRun with port 0. The port also stays
// 0 when nothing follows -setport or when what follows does not start with a number.
void ParseCommandLine(const std::vector<std::string>& args, CBaseServiceCommandLineInfo& info, unsigned& port) {
    port = 0;
    info.m_command = CBaseServiceCommandLineInfo::kRun;
    // Starts at 1 because args[0] is the program's own name.
    for (size_t i = 1; i < args.size(); ++i) {
        std::string param = args[i];
        bool flag = false;
        if (!param.empty() && (param[0] == '-' || param[0] == '/')) {
            // "--help" as "-help"
            param.erase(0, param.rfind("--", 0) == 0 ? 2 : 1);
            flag = true;
        }
        info.ParseParam(param, flag, i + 1 == args.size());
        if (AsciiLower(param) == "setport") {
            // The ++i consumes the number, so that the loop does not hand it to ParseParam as a
            // parameter: "-setport 8080" gives one ParseParam call and port 8080.
            if (i + 1 < args.size()) port = static_cast<unsigned>(std::strtoul(args[++i].c_str(), nullptr, 10));
        }
    }
}

// ---------------------------------------------------------------- service

CBaseService::CBaseService(int maxInactivitySec, std::string endpoint, int64_t procStartTime, std::string serviceName,
                           std::string displayName, int controlsAccepted, std::string description)
    : m_maxInactivitySec(maxInactivitySec),
      m_procStartTime(procStartTime),
      m_endpoint(std::move(endpoint)),
      m_controlsAccepted(controlsAccepted),
      m_serviceName(std::move(serviceName)),
      m_displayName(std::move(displayName)),
      m_description(std::move(description)) {
    // The service constructed last is the one Current returns.
    std::lock_guard<std::mutex> guard(g_currentLock);
    g_current = this;
}

// Clears the pointer only if it is still this object's, so destroying an older service does not
// hide a newer one.
CBaseService::~CBaseService() {
    std::lock_guard<std::mutex> guard(g_currentLock);
    if (g_current == this) g_current = nullptr;
}

// The lock covers reading the pointer, not the use of the object: the caller needs the service to
// outlive its use.
CBaseService* CBaseService::Current() {
    std::lock_guard<std::mutex> guard(g_currentLock);
    return g_current;
}

// The module log gets `text`, with its trace wording. With m_echo set the console gets `shown`
// instead, or `text` when `shown` is empty; level 2 and above goes to stderr, the rest to stdout.
void CBaseService::Log(int level, const std::string& text, const std::string& shown) {
    ModuleLog().WriteComment(level, text);
    if (m_echo) std::fprintf(level >= 2 ? stderr : stdout, "%s\n", (shown.empty() ? text : shown).c_str());
}

// Entry point for control codes: 1 stop, 2 pause, 3 continue, 4 interrogate, 5 shutdown; other
// numbers go to OnUserControl.
void CBaseService::Handler(int control) {
    switch (control) {
        case 1: OnStop(); break;
        case 2: OnPause(); break;
        case 3: OnContinue(); break;
        case 4: OnInterrogate(); break;
        case 5: OnShutdown(); break;
        default: OnUserControl(control); break;
    }
    // A stop reports itself before it wakes the main thread, which may end the
    // process at once.
    if (control != 1) ReportStatusToSCM();
}

// The order counts: the state changes first because ReportStatusToSCM reads it to decide whether
// to send STOPPING=1, and the stop flag comes last because it lets ServiceMain go on to its end.
// m_cs is released in between, since ReportStatusToSCM takes it again through CurrentState and a
// std::mutex cannot be locked twice by one thread.
void CBaseService::OnStop() {
    {
        std::lock_guard<std::mutex> guard(m_cs);
        m_currentState = kStopPending;
    }
    Log(1, Format("CService::ServiceMain: <%s> successfully stopped...", m_displayName));
    ReportStatusToSCM();
    {
        // Set under the lock that WaitForStop holds while it tests the flag; otherwise the change
        // could fall between its test and its sleep and the wake-up would be lost.
        std::lock_guard<std::mutex> guard(m_cs);
        m_stopSignalled = true;
    }
    m_stopEvent.notify_all();
}

// Changes the state only: the loop in ServiceMain does not look at it. ReloadSettings does nothing
// while the state is kPaused.
void CBaseService::OnPause() {
    std::lock_guard<std::mutex> guard(m_cs);
    m_currentState = kPaused;
}

void CBaseService::OnContinue() {
    std::lock_guard<std::mutex> guard(m_cs);
    m_currentState = kContinuePending;
}

void CBaseService::OnInterrogate() { ReportStatusToSCM(); }

void CBaseService::OnShutdown() { Log(1, Format("CService::ServiceMain: <%s> successfully shutdown...", m_displayName)); }

void CBaseService::OnUserControl(int /*control*/) {}

int CBaseService::CurrentState() {
    std::lock_guard<std::mutex> guard(m_cs);
    return m_currentState;
}

bool CBaseService::RegisterCtrlHandler() {
    // SIGTERM and SIGINT reach Handler(1) through the server's signal thread.
    std::lock_guard<std::mutex> guard(m_cs);
    // Nothing is registered with the system here; the flag just records that the service got this
    // far, and the result is true each time.
    m_statusRegistered = true;
    return true;
}

// Stores the state and tells systemd when it has a word for it. The unnamed parameters are
// accepted but have no effect.
void CBaseService::ReportStatusToSCM(int state, int /*exitCode*/, int /*specificExitCode*/, int /*checkPoint*/,
                                     int /*waitHint*/) {
    {
        std::lock_guard<std::mutex> guard(m_cs);
        m_currentState = state;
    }
    // Only running and stop pending have a message. READY=1 is what ends systemd's wait for a
    // Type=notify unit; for kStopped nothing is sent, as systemd sees the process end.
    const char* message = state == kRunning ? "READY=1\nSTATUS=listening" : state == kStopPending ? "STOPPING=1"
                                                                                               : nullptr;
    if (message && StartedByServiceManager() && sd_notify(0, message) < 0)
        Log(2, Format("TRACE(baseService01): Failed in call to ReportStatusToSCM::SetServiceStatus - lastError:[%d]",
                      errno));
}

// Reports the stored state without changing it. Only a pending stop is sent, so a repeated READY=1
// does not arise from Handler or OnInterrogate.
void CBaseService::ReportStatusToSCM() {
    const int state = CurrentState();
    if (state == kStopPending && StartedByServiceManager() && sd_notify(0, "STOPPING=1") < 0)
        Log(2, Format("TRACE(baseService02): Failed in call to ReportStatusToSCM::SetServiceStatus - lastError:[%d]",
                      errno));
}

// True once a stop was signalled, false when the time ran out. The predicate covers a stop that
// came before the wait, which then returns at once, and spurious wake-ups, which go on waiting.
bool CBaseService::WaitForStop(int64_t milliseconds) {
    std::unique_lock<std::mutex> guard(m_cs);
    return m_stopEvent.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_stopSignalled; });
}

// The service's whole life on the main thread; returns only after a stop. Readiness is reported
// before the loop, so the endpoint has to be set up by the time this is called.
void CBaseService::ServiceMain() {
    const bool registered = RegisterCtrlHandler();
    Log(2, Format("TRACE(myService01): myService::RegisterCtrlHandler() returned [%s]", registered ? "OK" : "ERR"));
    ReportStatusToSCM(kRunning, 0, 0, 1, 0);
    char line[256];
    std::snprintf(line, sizeof line, "CService::ServiceMain: <%s,timeout=%ds> successfully started...",
                  m_displayName.c_str(), m_maxInactivitySec);
    Log(1, line);
    // Wakes at half the inactivity timeout, seconds times 500 being milliseconds: a timeout of 60
    // s gives a check every 30 000 ms. The cast comes before the multiplication, which from about
    // 4.3 million seconds on would overflow a 32-bit int.
    while (!WaitForStop(static_cast<int64_t>(m_maxInactivitySec) * 500)) {
        if (m_endpointHandler) m_endpointHandler->RunSanityChecks(false);
    }
    if (m_endpointHandler) StopServing(*m_endpointHandler);
    ReportStatusToSCM(kStopped, 0, 0, 1, 0);
}

// Does nothing without a handler or outside kRunning, so no reload starts once OnStop has set the
// state. m_cs is held during the handler's reload, which therefore must not call back into methods
// here that take it, such as CurrentState.
void CBaseService::ReloadSettings() {
    std::lock_guard<std::mutex> guard(m_cs);
    if (m_endpointHandler && m_currentState == kRunning) m_endpointHandler->ReloadSettings();
}

// True when the requests ended within kStopWait and the handler was shut down fully. False when
// some are still open: Shutdown is then left out, only what is unused is released, and m_abandoned
// is set for Abandoned to report.
bool CBaseService::StopServing(CEndpointHandler& handler) {
    if (handler.CloseWithin(kStopWait)) {
        handler.Shutdown();
        return true;
    }
    // A call that does not end (it hangs in the core) must not keep the process:
    // what it uses stays, everything else is released, and the process ends
    // without waiting for it.
    char line[256];
    std::snprintf(line, sizeof line, "CService::ServiceMain: <%s> requests still open after %d ms, not waiting for them",
                  m_displayName.c_str(), static_cast<int>(kStopWait.count()));
    Log(1, line);
    handler.ReleaseUnused();
    std::lock_guard<std::mutex> guard(m_cs);
    m_abandoned = true;
    return false;
}

// Tells whoever ends the process that a request is still running and using its objects, so that
// these are not torn down under it.
bool CBaseService::Abandoned() {
    std::lock_guard<std::mutex> guard(m_cs);
    return m_abandoned;
}

// Blocks in ServiceMain until the stop when systemd started the process. Otherwise returns false
// at once; the logged ENOENT is a fixed number, not the result of a failed call.
bool CBaseService::Run() {
    if (!StartedByServiceManager()) {
        Log(2, Format("TRACE(baseService04): Standalone run? --- failed in call to StartServiceCtrlDispatcher with "
                      "err=[%d]",
                      ENOENT));
        return false;
    }
    ServiceMain();
    return true;
}

// Three actions, 1 meaning restart. UnitText looks at the first one only, and at the return value:
// false leaves all restart settings out of the unit.
bool CBaseService::GetFailureActions(int actions[3]) {
    actions[0] = actions[1] = actions[2] = 1;  // restart
    return true;
}

// RECHNOVA_UNIT_DIR redirects the unit file; an empty value counts as unset. With another folder
// UsesSystemctl is false, unless systemctl is replaced too.
std::string CBaseService::UnitFolder() {
    const char* folder = std::getenv("RECHNOVA_UNIT_DIR");
    return folder && *folder ? folder : kDefaultUnitFolder;
}

std::string CBaseService::UnitPath() const { return UnitFolder() + "/" + m_serviceName + ".service"; }

// Builds the complete unit from the service's names and `programPath`; it writes nothing, that is
// left to Install.
std::string CBaseService::UnitText(const std::string& programPath) const {
    int actions[3] = {0, 0, 0};
    // The const_cast is there because GetFailureActions is not a const method.
    const bool restart = const_cast<CBaseService*>(this)->GetFailureActions(actions) && actions[0] == 1;
    std::string text;
    text += "[Unit]\n";
    if (!m_description.empty()) text += "Description=" + m_description + "\n";
    text += "After=network.target\n";
    if (restart) {
        // Restarted after a failure, one second later, at most three times within an hour.
        text += "StartLimitIntervalSec=3600\n";
        // systemd counts every start, the first one included, so 4 allows the first start and
        // three restarts within the 3600 s.
        text += "StartLimitBurst=4\n";
    }
    text += "\n[Service]\n";
    // systemd regards the service as started only when READY=1 arrives, which ReportStatusToSCM
    // sends on kRunning. NotifyAccess=main accepts such messages from the main process alone.
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + UnitValue(programPath) + "\n";
    if (restart) {
        text += "Restart=on-failure\n";
        text += "RestartSec=1\n";
    }
    // An unprivileged account of its own with a private state folder for the
    // settings, the module log and its archive.
    text += "DynamicUser=yes\n";
    // Creates the folder that the two Environment lines below point into, so the name has to be
    // the same in all three. With ProtectSystem=strict most of the file system is read-only to the
    // service, while this folder stays writable.
    text += "StateDirectory=" + m_serviceName + "\n";
    text += "StateDirectoryMode=0700\n";
    text += "UMask=0077\n";
    // Descriptors for many clients (the server keeps its connections below the
    // limit) and a bound on memory, so that a flood of large requests cannot
    // take the host's: reclaimed above MemoryHigh, ended (and restarted) at MemoryMax.
    text += "LimitNOFILE=16384\n";
    text += "MemoryHigh=1536M\n";
    text += "MemoryMax=2G\n";
    // %S: systemd's state folder. The settings and the copy of the class
    // registry that -install places there are the ones the admin commands use.
    text += "Environment=\"RECHNOVA_DATA_DIR=%S/" + m_serviceName + "\"\n";
    text += "Environment=\"RECHNOVA_REGISTRY=%S/" + m_serviceName + "/" + kServiceRegistryName + "\"\n";
    text += kUnitConfinement;
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

// False for a unit written to some other folder: systemd does not read it there, so Install and
// Uninstall only handle the file. A replacement for systemctl is called for whichever folder is
// set.
bool CBaseService::UsesSystemctl() {
    const char* replaced = std::getenv("RECHNOVA_SYSTEMCTL");
    return UnitFolder() == kDefaultUnitFolder || (replaced && *replaced);
}

namespace {

// Why the service's own account could not use the file at the absolute `path`, judged by
// this name of it; empty when it can.
std::string UnreachableAt(const std::string& text, bool library) {
    // Compares with the slash included, so /home/x and /home itself lie under /home but /homework
    // does not.
    auto under = [&text](const std::string& root) {
        return text == root || text.compare(0, root.size() + 1, root + "/") == 0;
    };
    for (const char* root : {"/home", "/root", "/run/user"}) {
        if (under(root))
            return text + " lies under " + root +
                   ", which the service cannot use: it runs under an account of its own (DynamicUser=yes) that may "
                   "not enter a user's folders, which the unit keeps read-only (ProtectHome=read-only)";
    }
    // The service's account is one of the "others": every folder on the way must
    // let it pass, a program must be readable and executable to it, a library readable.
    const mode_t needed = library ? 04 : 05;
    struct stat info {};
    if (::stat(text.c_str(), &info) == 0 && (info.st_mode & needed) != needed)
        return text + (library ? " cannot be read" : " cannot be run") + " by other users (mode " +
               Format("%04o", static_cast<int>(info.st_mode & 07777)) +
               "), so not by the service's own account (DynamicUser=yes)";
    // Climbs from the file to the root, where execute permission for others is enough: 0711
    // passes, 0700 does not. The stop at root_path is needed because the parent of "/" is "/"
    // again and the loop would not end.
    const std::filesystem::path file = text;
    for (std::filesystem::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 01) == 0)
            return "the folder " + folder.string() + " is closed to other users (mode " +
                   Format("%04o", static_cast<int>(info.st_mode & 07777)) +
                   "), so the service's own account (DynamicUser=yes) cannot reach " + text;
        if (folder == folder.root_path()) break;
    }
    for (const char* root : {"/tmp", "/var/tmp"}) {
        if (under(root))
            return text + " lies under " + root + ", which the service does not see: the unit gives it a " + root +
                   " of its own (PrivateTmp=yes)";
    }
    return {};
}

}  // namespace

std::string CBaseService::ServiceUnreachableReason(const std::string& path, bool library) {
    // The service resolves a relative name against its own folder, not the caller's.
    if (path.empty() || path.front() != '/')
        return (path.empty() ? std::string("an empty path") : path) +
               " is no absolute path, so the service would look for it in a folder of its own";
    // The name as given (a link under /tmp leads nowhere in the service's own /tmp) and
    // the file it leads to are both to be reachable.
    std::error_code error;
    // weakly_canonical follows links and accepts a path whose last parts do not exist; when it
    // fails, the name as given is checked twice, which does no harm.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) resolved = path;
    // A link /tmp/server to /opt/server is refused for its own name, even though the file it leads
    // to could be used. The first reason found is returned.
    for (const std::string& name : {std::filesystem::path(path).lexically_normal().string(), resolved.string()}) {
        const std::string reason = UnreachableAt(name, library);
        if (!reason.empty()) return reason;
    }
    return {};
}

// Returns why the class registry would not serve the service, or an empty string. The checks go
// from the file to the core's entry and then to each server named, and the first problem ends
// them. With `sandboxed` false only the core's path is checked, for being absolute and existing;
// with true every server is, and its reach by the service's account too.
std::string CBaseService::ServiceRegistryProblem(bool sandboxed) {
    const std::string file = registry::FilePath();
    // A file that is there but cannot be read is named with why, never as missing.
    const std::string unread = registry::ReadProblem();
    struct stat info {};
    if (unread.empty() && (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)))
        return "there is no class registry at " + file +
               " to copy for the service, so it could create no manager: register the engine's parts first "
               "(regsvr P/lib/libRechnova450.so, the validators' libraries, ctlEnroll)";
    // Two steps: the program name leads to a class id, and that id's InprocServer32 value to the
    // core library. Either one missing leaves `core` empty.
    const std::optional<std::wstring> clsid = registry::GetValue(L"Rechnova450.Rechnova\\CLSID");
    const std::optional<std::wstring> core =
        clsid ? registry::GetValue(L"CLSID\\" + *clsid + L"\\InprocServer32") : std::nullopt;
    if ((!core || core->empty()) && !unread.empty()) return unread + ", so the service could create no manager";
    if (!core || core->empty())
        return "the class registry " + file +
               " names no core (Rechnova450.Rechnova), so the service could create no manager: register it first "
               "(regsvr P/lib/libRechnova450.so)";
    // Every program and library the copy names is loaded by the service's own account.
    for (const std::wstring& key : registry::SubKeys(L"CLSID")) {
        for (const wchar_t* server : {L"InprocServer32", L"LocalServer32"}) {
            const std::optional<std::wstring> value = registry::GetValue(L"CLSID\\" + key + L"\\" + server);
            if (!value || value->empty()) continue;
            const std::string path = sys::ToUtf8(*value);
            // Compares the path, not the class id, so other classes served by the same library
            // count as the core as well.
            const bool isCore = *value == *core;
            if (!isCore && !sandboxed) continue;
            if (path.front() != '/')
                return "the class registry " + file + " names " + registry::PrintablePath(path) + " (" +
                       sys::ToUtf8(key) + "), which is no absolute path: register the installed file instead";
            if (::stat(path.c_str(), &info) != 0)
                return "the class registry " + file + " names " + registry::PrintablePath(path) + " (" +
                       sys::ToUtf8(key) + "), which does not exist: register the installed file instead";
            if (!sandboxed) continue;
            // Of the two key names only InprocServer32 begins with I, so this is true for a
            // library, which must be readable, and false for a program, which must be executable
            // too.
            const std::string reason = ServiceUnreachableReason(path, *server == L'I');
            if (!reason.empty())
                return "the class registry " + file + " names " + registry::PrintablePath(path) + " (" +
                       sys::ToUtf8(key) + "): " + reason;
        }
    }
    return {};
}

// Checks the program's path and the unit folder before it writes anything, then writes the unit
// and has systemctl reload and enable it. If systemctl fails, the folder is brought back to its
// earlier state. True means installed and enabled, not started; where UsesSystemctl is false, only
// the file is written.
bool CBaseService::Install() {
    const std::string program = sys::ModulePath(nullptr);
    const std::string folder = UnitFolder();
    // A unit whose program systemd refuses would never start: nothing is written.
    if (SystemdRefusesProgramPath(program)) {
        const std::string why = "the program's path " + registry::PrintablePath(program) +
                                " holds a control character, a quote or a backslash, which systemd takes in no "
                                "program's name: move the program to a folder without them";
        Log(2,
            Format("TRACE(baseService05): Failed to open Install::CBaseServiceControlManager::open - lastError:[%d]",
                   EINVAL) +
                " - " + why,
            "-install: " + why);
        return false;
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        const int error = errno ? errno : ENOTDIR;
        const std::string why = "the unit folder " + folder + ": " + std::strerror(error);
        Log(2,
            Format("TRACE(baseService05): Failed to open Install::CBaseServiceControlManager::open - lastError:[%d]",
                   error) +
                " - " + why,
            "-install: " + why);
        return false;
    }
    const std::string path = UnitPath();
    // An older unit is put back when systemctl refuses the new one.
    std::string previous;
    // Only a regular file is kept for restoring; lstat makes sure that a symbolic link is not
    // taken for one.
    const bool hadPrevious = ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    if (hadPrevious) {
        std::ifstream in(path, std::ios::binary);
        previous.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The unit text (its %S left for systemd).
    if (const int error = WriteUnitFile(path, UnitText(program)); error != 0) {
        const std::string why = path + ": " + std::strerror(error) +
                                (error == EACCES || error == EPERM || error == EROFS ? "; -install needs root" : "");
        Log(2,
            Format("TRACE(baseService06): Failed to create Install::CNTScmService::create - lastError:[%d]", error) +
                " - " + why,
            "-install: " + why);
        return false;
    }
    if (UsesSystemctl()) {
        const int reload = RunSystemctl({"daemon-reload"});
        // enable runs only after a successful reload. Otherwise `enable` takes the reload's code,
        // so that the one test below covers both failures.
        const int enable = reload == 0 ? RunSystemctl({"enable", m_serviceName + ".service"}) : reload;
        if (enable != 0) {
            if (hadPrevious) WriteUnitFile(path, previous);
            else ::unlink(path.c_str());
            // systemd has already read the new unit, so it is told again after the file was put
            // back. If the first reload failed, a second is not tried.
            if (reload == 0) RunSystemctl({"daemon-reload"});
            // The likeliest cause first: without root nothing else matters. sd_booted returns a
            // positive number only where systemd is the running init system.
            const char* why = ::geteuid() != 0 ? "; -install needs root"
                              : sd_booted() <= 0 ? "; this system does not run systemd"
                                                 : "";
            const std::string what = std::string("systemctl ") + (reload == 0 ? "enable" : "daemon-reload") +
                                     (enable < 0 ? " cannot be run" : " failed") + why + "; the unit " + path +
                                     (hadPrevious ? " is as it was" : " is removed again");
            Log(2,
                Format("TRACE(baseService06): Failed to create Install::CNTScmService::create - lastError:[%d]",
                       enable) +
                    " - " + what,
                "-install: " + what);
            return false;
        }
    }
    Log(1, Format("CService::Install: [%s] was successfully installed!", m_serviceName));
    return true;
}

// Disables first, then deletes the file, then reloads. If systemctl cannot disable the unit, the
// file stays, so the command can be repeated. The error logged is systemctl's exit code or -1 in
// that case, and an errno when the deletion failed.
bool CBaseService::Uninstall() {
    const std::string path = UnitPath();
    struct stat info {};
    // lstat does not follow links, so a unit that is a link to a missing file still counts as
    // there and can be removed.
    if (::lstat(path.c_str(), &info) != 0) {
        Log(2, Format("TRACE(baseService11): Failed in call to Uninstall::CNTScmService::open - lastError:[%d]", errno));
        return false;
    }
    const bool systemdFolder = UsesSystemctl();
    int error = systemdFolder ? RunSystemctl({"disable", m_serviceName + ".service"}) : 0;
    if (error == 0 && ::unlink(path.c_str()) != 0) error = errno;
    if (error != 0) {
        Log(2, Format("TRACE(baseService11): Failed in call to Uninstall::CNTScmService::deleteService - "
                      "lastError:[%d]",
                      error));
        return false;
    }
    if (systemdFolder) RunSystemctl({"daemon-reload"});
    Log(1, Format("CService::Uninstall: [%s] was successfully uninstalled!", m_serviceName));
    return true;
}

// More lenient than Uninstall, because it clears up after an -install that may have stopped
// anywhere: the result of disable is ignored and a unit file that is already gone counts as
// success.
bool CBaseService::RemoveLeftUnit() {
    const std::string path = UnitPath();
    const bool systemd = UsesSystemctl();
    // A failed -install may have enabled it before failing: disabled when systemctl can.
    if (systemd) RunSystemctl({"disable", m_serviceName + ".service"});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // Saved at once, since building the log text could change errno.
        const int error = errno;
        Log(2, Format("TRACE(baseService11): Failed in call to Uninstall::CNTScmService::deleteService - "
                      "lastError:[%d]",
                      error) +
                   " - " + path + ": " + std::strerror(error));
        return false;
    }
    if (systemd) RunSystemctl({"daemon-reload"});
    return true;
}

std::string CBaseService::BuildLine() const {
    char line[256];
    std::snprintf(line, sizeof line, "RestWebservice <%s> - Build %s%s\n\n", kProgramName, RECHNOVA_VERSION,
                  RECHNOVA_REST_SERVER_BUILD);
    return line;
}

std::string CBaseService::HelpLines() const {
    // One column for the descriptions: a terminal shows them in a fixed-width font.
    return "    -setport x      defines the restful endpoint port\n"
           "    -install        install service\n"
           "    -uninstall      uninstall service\n"
           "    -status         status of service\n"
           "    -debug          serves 700 s in the foreground (caller's data folder)\n"
           "    -help           shows this help\n\n";
}

void CBaseService::ShowHelp() {
    std::string text = BuildLine();
    text += "Active Endpoint: <" + m_endpoint + ">\n\n";
    text += "Command line parameters:\n";
    text += HelpLines();
    std::printf("%s\n\n%s", kProgramName, text.c_str());
    std::fflush(stdout);
}

// Gives the unit's state and whether it exists. False means that systemd was not or could not be
// asked: `state` is then 0, while `exists` still tells whether the unit file is there, so it can
// be used even then.
bool CBaseService::QueryState(int& state, bool& exists) {
    state = 0;
    struct stat info {};
    exists = ::stat(UnitPath().c_str(), &info) == 0;
    if (!UsesSystemctl()) return false;  // a folder that systemd does not read
    std::string output;
    if (RunSystemctl({"show", "--property=LoadState,ActiveState,SubState", m_serviceName + ".service"}, &output) != 0)
        return false;
    // Reads one value out of lines of the form name=value. In
    // "LoadState=loaded\nActiveState=active\n" the name ActiveState is found at 17 and the line
    // ends at 35, so 6 characters from 29 are returned: "active". A missing name gives an empty
    // string.
    auto field = [&output](const std::string& name) {
        size_t at = output.find(name + "=");
        if (at == std::string::npos) return std::string();
        size_t end = output.find('\n', at);
        return output.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
    };
    const std::string load = field("LoadState");
    const std::string active = field("ActiveState");
    // A masked unit exists too. For other answers, such as a unit that systemd could not load, the
    // file's presence decides, but not-found overrules the file.
    exists = load == "loaded" || load == "masked" || (load != "not-found" && exists);
    // An active state not listed here leaves `state` at 0, which ShowStatus prints as unknown.
    if (active == "active" || active == "reloading") state = kRunning;
    else if (active == "activating") state = kStartPending;
    else if (active == "deactivating") state = kStopPending;
    else if (active == "inactive" || active == "failed") state = kStopped;
    return true;
}

void CBaseService::ShowStatus() {
    // Indexed by the state number, so the order has to follow the state constants from 1 to 7;
    // entry 0 serves for anything outside them.
    static const char* const kStateTexts[] = {"unknown",
                                              "service is stopped",
                                              "service is starting",
                                              "service is stopping",
                                              "service is running",
                                              "service continue is pending",
                                              "service pause is pending",
                                              "service is paused"};
    int state = 0;
    bool exists = false;
    // The return value is not needed: after a failed query the state is 0 and prints as unknown,
    // and `exists` comes from the unit file.
    QueryState(state, exists);
    const char* stateText = state >= 1 && state <= 7 ? kStateTexts[state] : kStateTexts[0];

    std::string text = BuildLine();
    text += "\n\nStatus information\n" + std::string(92, '-') + "\n";
    text += "Active Endpoint:          <" + m_endpoint + ">\n";
    const char* existence = !exists ? "not installed"
                            : m_recordedInstalled
                                ? "installed"
                                : "not installed; a failed -install left the unit, -uninstall removes it";
    text += std::string("Service existance:        <") + existence + ">\n";
    text += std::string("Service current state:    <") + stateText + ">\n";
    text += "Interface maxInactivity:  <" + Format("%d s", m_maxInactivitySec) + ">\n";
    // The start time is printed only for a running service with a known start; 0 stands for an
    // unknown one.
    if (state == kRunning && m_procStartTime > 0) {
        const time_t start = static_cast<time_t>(m_procStartTime);
        struct tm local {};
        localtime_r(&start, &local);
        char when[64];
        std::strftime(when, sizeof when, "%d.%m.%Y %H:%M:%S", &local);
        // Held at 0 or more, in case the clock was set back after the start.
        int64_t up = std::max<int64_t>(0, static_cast<int64_t>(time(nullptr)) - m_procStartTime);
        char uptime[64];
        // Days, hours, minutes and seconds: 93784 s gives 1:02:03:04, from 86400 + 2 * 3600 + 3 *
        // 60 + 4.
        std::snprintf(uptime, sizeof uptime, "%lld:%02lld:%02lld:%02lld", static_cast<long long>(up / 86400),
                      static_cast<long long>(up / 3600 % 24), static_cast<long long>(up / 60 % 60),
                      static_cast<long long>(up % 60));
        text += std::string("Service start time:       <") + when + ">\n";
        text += std::string("Service uptime:           <") + uptime + ">\n";
    }
    text += "\n\nCommand line:\n" + HelpLines();
    std::printf("Status of <%s>\n\n%s", kProgramName, text.c_str());
    std::fflush(stdout);
}

// The result is the command's success. Run, Install and Uninstall can fail; debug, help and status
// count as done once they return. kSetPort falls to the default, which does nothing and returns
// true.
bool CBaseService::ProcessShellCommand(const CBaseServiceCommandLineInfo& info) {
    switch (info.m_command) {
        case CBaseServiceCommandLineInfo::kRun: return Run();
        case CBaseServiceCommandLineInfo::kInstall: return Install();
        case CBaseServiceCommandLineInfo::kUninstall: return Uninstall();
        case CBaseServiceCommandLineInfo::kDebug: DebugRun(); return true;
        case CBaseServiceCommandLineInfo::kHelp: ShowHelp(); return true;
        case CBaseServiceCommandLineInfo::kStatus: ShowStatus(); return true;
        default: return true;
    }
}

}  // namespace rechnova::rest

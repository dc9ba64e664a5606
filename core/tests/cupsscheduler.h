// A CUPS scheduler of the test's own: cupsd with a private configuration and
// spool under a temporary folder, listening on a free loopback port, with
// queues whose device is a small backend that keeps each job's document and
// options in a folder. CUPS_SERVER points this process's CUPS calls at it.
#pragma once

#include <rechnova/test/environment.h>
#include <rechnova/test/freeport.h>
#include <rechnova/test/shell.h>

#include <cups/cups.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace rechnova::test {

// Start has to succeed before the queue and job methods are of use: it lays out the folder, writes
// the configuration and forks cupsd. Those methods then reach the daemon at m_server, through
// lpadmin and lpstat or over an IPP connection of their own. Jobs end up as files in OutFolder().
class CupsScheduler {
public:
    ~CupsScheduler() {
        // The daemon is stopped and reaped first, so that it no longer writes into the tree being
        // removed. An empty m_root means no folder was ever made.
        Stop();
        if (!m_root.empty()) std::filesystem::remove_all(m_root);
    }

    // Starts the scheduler in a folder of its own (the scheduler's helpers run as its user "lp"
    // when started as root, so it cannot lie in a test's private folder); false with the reason
    // when it cannot start.
    bool Start(std::string* why) {
        // mkdtemp overwrites the six X in place, so the template has to be a writable string.
        std::string root = "/tmp/rechnova-cups-XXXXXX";
        if (!mkdtemp(root.data())) {
            *why = "no folder for the scheduler";
            return false;
        }
        // Kept as soon as the folder exists, so that the destructor removes it even when a later
        // step returns false.
        m_root = root;
        // The port is chosen before cupsd runs because the Listen line, the client commands and
        // JobAttributes all have to name the same one.
        m_port = FreePort();
        m_server = "127.0.0.1:" + std::to_string(m_port);
        // Parents stand before their children, since mkdir makes one level at a time. The empty
        // entry is the root itself, which already exists, so that call changes nothing.
        for (const char* dir : {"", "/conf", "/spool", "/cache", "/state", "/log", "/tmp", "/bin", "/bin/backend",
                                "/bin/daemon", "/bin/filter", "/out"})
            mkdir((root + dir).c_str(), 0755);
        // mkdtemp leaves the folder at 0700, which would shut out helpers running as another user.
        // 0711 lets them pass through to paths they know without listing the folder.
        chmod(root.c_str(), 0711);
        // The backend may run as another user and writes its files here. A separate chmod is
        // needed because the umask cuts the mode given to mkdir.
        chmod((root + "/out").c_str(), 0777);
        // ServerBin below points at the private bin folder, so cupsd looks for its cups-exec
        // helper there and finds the installed one through this link.
        symlink("/usr/lib/cups/daemon/cups-exec", (root + "/bin/daemon/cups-exec").c_str());
        // Called without arguments the script answers device discovery. For a job, $1 is the job
        // id, $5 the options and $6 the document, which comes on standard input when $6 is absent.
        // Job 7 leaves job-7.pdf and job-7.options, and a failed copy exits with 1 before the
        // options are written.
        WriteFileText(root + "/bin/backend/spool",
                      "#!/bin/sh\n"
                      "[ $# -eq 0 ] && { echo 'direct spool \"Unknown\" \"Spool folder\"'; exit 0; }\n"
                      "dir=${DEVICE_URI#spool:}\n"
                      "if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi > \"$dir/job-$1.pdf\" || exit 1\n"
                      "printf '%s\\n' \"$5\" > \"$dir/job-$1.options\"\n"
                      "chmod 644 \"$dir/job-$1.pdf\" \"$dir/job-$1.options\"\n");
        // cupsd runs a backend as root only when group and others have no access to it, so with
        // 0755 this one runs as the unprivileged user.
        chmod((root + "/bin/backend/spool").c_str(), 0755);
        // A driver description that hands PDF through unchanged, with A4, Letter and duplex.
        WriteFileText(root + "/conf/spool.ppd",
                      "*PPD-Adobe: \"4.3\"\n"
                      "*FormatVersion: \"4.3\"\n"
                      "*FileVersion: \"1.0\"\n"
                      "*LanguageVersion: English\n"
                      "*LanguageEncoding: ISOLatin1\n"
                      "*PCFileName: \"RECHNOVA.PPD\"\n"
                      "*Manufacturer: \"Rechnova\"\n"
                      "*Product: \"(Spool Printer)\"\n"
                      "*ModelName: \"Rechnova Spool Printer\"\n"
                      "*ShortNickName: \"Rechnova Spool Printer\"\n"
                      "*NickName: \"Rechnova Spool Printer\"\n"
                      "*PSVersion: \"(3010.000) 0\"\n"
                      "*LanguageLevel: \"3\"\n"
                      "*ColorDevice: False\n"
                      "*DefaultColorSpace: Gray\n"
                      "*FileSystem: False\n"
                      "*Throughput: \"1\"\n"
                      "*LandscapeOrientation: Plus90\n"
                      "*TTRasterizer: Type42\n"
                      "*cupsVersion: 2.4\n"
                      "*cupsFilter2: \"application/pdf application/pdf 0 -\"\n"
                      "*OpenUI *PageSize/Media Size: PickOne\n"
                      "*OrderDependency: 10 AnySetup *PageSize\n"
                      "*DefaultPageSize: A4\n"
                      "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
                      "*PageSize Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
                      "*CloseUI: *PageSize\n"
                      "*OpenUI *PageRegion: PickOne\n"
                      "*OrderDependency: 10 AnySetup *PageRegion\n"
                      "*DefaultPageRegion: A4\n"
                      "*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
                      "*PageRegion Letter/US Letter: \"<</PageSize[612 792]>>setpagedevice\"\n"
                      "*CloseUI: *PageRegion\n"
                      "*DefaultImageableArea: A4\n"
                      "*ImageableArea A4/A4: \"0 0 595 842\"\n"
                      "*ImageableArea Letter/US Letter: \"0 0 612 792\"\n"
                      "*DefaultPaperDimension: A4\n"
                      "*PaperDimension A4/A4: \"595 842\"\n"
                      "*PaperDimension Letter/US Letter: \"612 792\"\n"
                      "*OpenUI *Duplex/2-Sided Printing: PickOne\n"
                      "*OrderDependency: 10 AnySetup *Duplex\n"
                      "*DefaultDuplex: None\n"
                      "*Duplex None/Off: \"<</Duplex false>>setpagedevice\"\n"
                      "*Duplex DuplexNoTumble/Long Edge: \"<</Duplex true/Tumble false>>setpagedevice\"\n"
                      "*Duplex DuplexTumble/Short Edge: \"<</Duplex true/Tumble true>>setpagedevice\"\n"
                      "*CloseUI: *Duplex\n"
                      "*DefaultFont: Courier\n"
                      "*Font Courier: Standard \"(001.004S)\" Standard ROM\n");
        // The policy asks for no authentication, so lpadmin can add queues without a password.
        // Listening on the loopback address alone keeps that open access on this machine.
        WriteFileText(root + "/conf/cupsd.conf",
                      "Listen " + m_server + "\nLogLevel debug\nBrowsing No\nDefaultAuthType None\nWebInterface No\n"
                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                      "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        // Each path lies under root, which keeps the run apart from a system scheduler. ErrorLog
        // is the file that a failed start reports and LogTail searches.
        WriteFileText(root + "/conf/cups-files.conf",
                      "ServerRoot " + root + "/conf\nServerBin " + root + "/bin\nRequestRoot " + root +
                          "/spool\nCacheDir " + root + "/cache\nStateDir " + root + "/state\nTempDir " + root +
                          "/tmp\nAccessLog " + root + "/log/access_log\nErrorLog " + root +
                          "/log/error_log\nPageLog " + root + "/log/page_log\nSandboxing Relaxed\n");
        // Checked before the fork, since a missing program would otherwise show only as a child
        // that exits with 127.
        if (access("/usr/sbin/cupsd", X_OK) != 0) {
            *why = "cupsd is not installed (cups-daemon)";
            return false;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // -f keeps cupsd in the foreground, so m_pid stays the daemon's own process, which
            // waitpid and Stop rely on.
            execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (root + "/conf/cupsd.conf").c_str(), "-s",
                  (root + "/conf/cups-files.conf").c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and buffered output
            // that the child copied from the test process.
            _exit(127);
        }
        setenv("CUPS_SERVER", m_server.c_str(), 1);
        // 100 tries with a pause of 100 ms give the daemon at least 10 seconds to answer.
        for (int i = 0; i < 100; ++i) {
            if (Shell("lpstat -h " + m_server + " -r").output.find("is running") != std::string::npos) return true;
            int status = 0;
            // WNOHANG returns 0 while cupsd still runs, so a daemon that quits at once, over its
            // configuration for example, is reported without waiting out the loop.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The child is already reaped, and the system may give its pid to another process,
                // which Stop must not signal.
                m_pid = -1;
                *why = "cupsd exited at start: " + ReadFileText(root + "/log/error_log");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        *why = "cupsd does not answer on " + m_server;
        Stop();
        return false;
    }

    void Stop() {
        // Waiting after SIGTERM means the daemon is gone when Stop returns. A second call finds -1
        // and skips this block.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        unsetenv("CUPS_SERVER");
    }

    const std::string& Server() const { return m_server; }
    // The last job lines of the scheduler's log, for failure messages.
    std::string LogTail() const {
        // The argv and envp lines are dropped before tail counts, so they take none of the 25
        // places.
        return Shell("grep '\\[Job ' " + ShellQuote(m_root + "/log/error_log") + " | grep -v 'envp\\|argv' | tail -n 25").output;
    }
    std::string OutFolder() const { return m_root + "/out"; }

    // A queue whose jobs land in OutFolder(); true when lpadmin took it.
    bool AddQueue(const std::string& name, std::string* output) {
        // After -p, -E enables the queue and makes it accept jobs. The scheme "spool" picks the
        // backend script, which strips that prefix to get the folder. 2>&1 brings lpadmin's error
        // messages into output.
        auto outcome = Shell("lpadmin -h " + m_server + " -p " + ShellQuote(name) + " -E -v " +
                             ShellQuote("spool:" + OutFolder()) + " -P " + ShellQuote(m_root + "/conf/spool.ppd") +
                             " 2>&1");
        *output = outcome.output;
        return outcome.status == 0;
    }
    bool SetDefault(const std::string& name) {
        return Shell("lpadmin -h " + m_server + " -d " + ShellQuote(name)).status == 0;
    }

    // Waits until lpstat lists the job among the completed ones.
    bool WaitCompleted(const std::string& queue, int job) {
        // The trailing space ends the number, so that waiting for "q-1 " is not satisfied by "q-12
        // ".
        const std::string id = queue + "-" + std::to_string(job) + " ";
        for (int i = 0; i < 100; ++i) {
            if (Shell("lpstat -h " + m_server + " -W completed -o " + ShellQuote(queue)).output.find(id) !=
                std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The job's attributes as the scheduler keeps them (Get-Job-Attributes), values as text.
    std::map<std::string, std::string> JobAttributes(int job) {
        std::map<std::string, std::string> attributes;
        // Blocking mode with a connect timeout of 10000 ms. Without a connection the caller gets
        // an empty map.
        http_t* http = httpConnect2("127.0.0.1", m_port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000,
                                    nullptr);
        if (!http) return attributes;
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        const std::string uri = "ipp://" + m_server + "/jobs/" + std::to_string(job);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
        // cupsDoRequest frees the request whatever the outcome, so only the response is deleted
        // here.
        if (ipp_t* response = cupsDoRequest(http, request, "/")) {
            for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
                // Separators between attribute groups have no name, and a null name cannot become
                // a map key.
                if (!ippGetName(a)) continue;
                char value[1024];
                // The text is cut to fit the buffer, at most 1023 characters. When a name occurs
                // twice, the later value replaces the earlier.
                ippAttributeString(a, value, sizeof value);
                attributes[ippGetName(a)] = value;
            }
            ippDelete(response);
        }
        httpClose(http);
        return attributes;
    }

private:
    std::string m_root, m_server;
    int m_port = 0;
    // -1 stands for no child. Stop signals only a positive pid, because kill with -1 would reach
    // every process the user may signal.
    pid_t m_pid = -1;
};

}  // namespace rechnova::test

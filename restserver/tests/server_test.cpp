// The program RechnovaServer450 as an administrator and a client meet it: its
// command line, the systemd unit, the foreground and the service run.
#include "baseservice.h"
#include "httpserver.h"
#include "rechnovaserver450.h"
#include "resttest.h"
#include "serversettings.h"

#include "../../core/print/tests/lsan_print_suppressions.h"

#include <rechnova/ini.h>
#include <rechnova/registry.h>
#include <rechnova/sysutil.h>

#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <future>
#include <sstream>
#include <thread>

extern char** environ;

namespace rechnova::rest {
namespace {

using test::Curl;
using test::HttpReply;
using test::ReadFileText;
using test::ShellQuote;
using test::WriteFileText;
using web::json::value;

const std::string kProgram = RECHNOVA_BIN_DIR "/RechnovaServer450";

class ServerTest : public test::RestTest {
protected:
    void TearDown() override {
        Stop();
        RestTest::TearDown();
    }

    test::ShellOutcome Run(const std::string& args, bool joinErrors = true) {
        return test::Capture(ShellQuote(kProgram) + " " + args, joinErrors);
    }
    std::wstring Setting(const wchar_t* key) { return ini::GetString(IniFile(), L"Settings", key, L"(missing)"); }

    // An installed server on a free loopback port with its working folder below <root>/work.
    void Configure() {
        m_port = test::FreePort();
        m_base = "http://127.0.0.1:" + std::to_string(m_port) + "/rechnovaServer450";
        WriteFileText(IniFile(), "[Settings]\r\nEndpoint=" + m_base + "\r\nisInstalled=1\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                     WorkDir() + "\r\n");
    }
    // Starts the program (or `program`, which runs it) in the background; its
    // output goes to <root>/out.txt.
    void Start(const std::vector<std::string>& args, const std::string& program = kProgram) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = m_root + "/out.txt";
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        ASSERT_EQ(posix_spawn(&m_pid, program.c_str(), &actions, nullptr, raw.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Serves in the foreground (-debug) and makes one manager: its handle (empty when either failed).
    std::string ServeWithManager() {
        Start({"-debug"});
        EXPECT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
        HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
        EXPECT_EQ(created.status, 200) << created.body;
        return created.status == 200 ? std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64())
                                     : std::string();
    }
    // Serves in the foreground (-debug) under a lowered descriptor limit.
    void ServeWithDescriptorLimit(rlim_t limit) {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        Start({"-debug"});  // the program takes the lowered limit
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    bool WaitForListener() {
        for (int i = 0; i < 300; ++i) {
            if (Curl("GET", m_base + "/x").status != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Sends SIGTERM and waits for the exit code (-1 when it did not end in 60 s).
    int Stop() {
        if (m_pid <= 0) return -1;
        ::kill(m_pid, SIGTERM);
        return Wait();
    }
    int Wait() {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
        return -1;
    }
    // The server's peak resident size (VmHWM) in kB; -1 when unknown.
    long PeakKb() {
        const std::string status = ReadFileText("/proc/" + std::to_string(m_pid) + "/status");
        const size_t at = status.find("VmHWM:");
        return at == std::string::npos ? -1L : std::stol(status.substr(at + 6));
    }
    // The leak checker's options for a server that prints: the font libraries'
    // caches stay until it ends, and so may what a thread holds until it ends
    // (glibc's nodes of its thread_local destructors, libxml2's state of the
    // thread) when the core's freeing thread ends while the checker looks at
    // the exit: the dynamic core's own end, which joins that thread, comes after it.
    std::string PrintingServerLeakOptions() {
        const std::string suppressions = m_root + "/lsan.supp";
        WriteFileText(suppressions, RECHNOVA_PRINT_LSAN_SUPPRESSIONS "leak:__cxa_thread_atexit_impl\nleak:xmlGetGlobalState\n");
        return "suppressions=" + suppressions;
    }
    std::string Body(const std::string& text) {
        const std::string path = m_root + "/body" + std::to_string(++m_bodies);
        WriteFileText(path, text);
        return path;
    }
    // Whether this test may mount a tmpfs in a mount namespace (root, unshare -m).
    static bool MountsSmallDisks() { return ::geteuid() == 0 && test::Shell("unshare -m true").status == 0; }
    // A payable 4.50 invoice file, and a PDF scan of 20,016 bytes filled with `fill`.
    std::string PayableSample() {
        const std::string sample = m_root + "/in.xml";
        rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
        return sample;
    }
    std::string Scan(char fill) { return Body("%PDF-1.4\n" + std::string(20000, fill) + "\n%%EOF\n"); }
    // Which folders lie on the small disk: the server's working folder, the core's, or both.
    enum class OnSmallDisk { kWorkingFolder, kCoreFolder, kBoth };
    // Serves (-debug) in a mount namespace of its own with a tmpfs of 4 MiB at
    // `small` for the folders `on` names (the others in the work folder);
    // `settings`: more lines of [Settings]. The small disk as the server sees it.
    std::string ServeOnSmallDisk(const std::string& small, OnSmallDisk on, const std::string& settings = {}) {
        Configure();
        std::filesystem::create_directories(small);
        const std::string work = on == OnSmallDisk::kCoreFolder ? WorkDir() : small;
        const std::string core = on == OnSmallDisk::kWorkingFolder ? WorkDir() : small;
        WriteFileText(IniFile(), "[Settings]\r\nEndpoint=" + m_base + "\r\nisInstalled=1\r\n" + settings +
                                     "[PARAMS]\r\nTMPDIR_CSIDL=" + work + "\r\n");
        WriteFileText(DataDir() + "/Rechnova450.ini", "[PARAMS]\r\nTMPDIR_CSIDL=" + core + "\r\n");
        Start({"-m", "sh", "-c",
               "mount -t tmpfs -o size=4m tmpfs " + ShellQuote(small) + " && exec " + ShellQuote(kProgram) + " -debug"},
              "/usr/bin/unshare");
        EXPECT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
        return "/proc/" + std::to_string(m_pid) + "/root" + small;
    }
    // Fills a disk to its last byte but `room` (a file "filler" on it).
    static void FillDisk(const std::string& disk, int64_t room = 0) {
        {
            std::ofstream filler(disk + "/filler", std::ios::binary);
            const std::string block(4096, 'f');
            while (filler.write(block.data(), block.size())) {
            }
        }
        if (room > 0)
            std::filesystem::resize_file(disk + "/filler", std::filesystem::file_size(disk + "/filler") - room);
    }
    // The handles of a new manager, the request and result of the invoice it loaded.
    struct Invoice {
        std::string manager, request, result;
    };
    // A new manager that loaded `sample` (its upload) and took each file of
    // `documents` (PDF uploads) as a document of the invoice.
    Invoice LoadWithDocuments(const std::string& sample, const std::vector<std::string>& documents) {
        Invoice invoice;
        const HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
        EXPECT_EQ(created.status, 200) << created.body;
        if (created.status != 200) return invoice;
        invoice.manager = std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64());
        const HttpReply loaded = Curl(
            "POST", m_base + "/IRechnova/LoadXML?pIRechnova=" + invoice.manager + "&bstrInputFile=in.xml",
            "application/octet-stream", sample);
        EXPECT_EQ(loaded.status, 200) << loaded.body;
        if (loaded.status != 200) return invoice;
        const value handles = value::parse(loaded.body);
        invoice.request = std::to_string(handles.at("pIGeneralInvoiceRequest").as_number().to_int64());
        invoice.result = std::to_string(handles.at("pIGeneralInvoiceResult").as_number().to_int64());
        for (size_t i = 0; i < documents.size(); ++i)
            EXPECT_EQ(Curl("POST",
                           m_base + "/IGeneralInvoiceRequest/AddDocument?pIGeneralInvoiceRequest=" + invoice.request +
                               "&eIsURL=0&bstrSource=scan" + std::to_string(i + 1) +
                               ".pdf&bstrTitle=Scan&bstrMimeType=application/pdf",
                           "application/octet-stream", documents[i])
                          .status,
                      200);
        return invoice;
    }
    // A file that a reply's path offers for download, fetched.
    // An invoice file that carries `documents` in base64: written by the
    // server itself (GetXML of an invoice that took them, downloaded).
    std::string WrittenWithDocuments(const std::string& sample, const std::vector<std::string>& documents) {
        const Invoice writer = LoadWithDocuments(sample, documents);
        if (writer.manager.empty()) return {};
        const HttpReply written =
            Curl("POST", m_base + "/IRechnova/GetXML", "application/json",
                 Body("{\"pIRechnova\":" + writer.manager + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}"));
        EXPECT_EQ(written.status, 200) << written.body;
        if (written.status != 200) return {};
        return Body(Download(value::parse(written.body).at("pbstrOutputFile").as_string()).body);
    }
    HttpReply Download(const std::string& path) {
        EXPECT_EQ(path.rfind("/rechnovaServer450/files/", 0), 0u) << path;
        return Curl("GET", m_base + path.substr(std::string("/rechnovaServer450").size()));
    }

    pid_t m_pid = 0;
    int m_port = 0;
    std::string m_base;
    int m_bodies = 0;
};

const char* const kHelpLines =
    "    -setport x      defines the restful endpoint port\n"
    "    -install        install service\n"
    "    -uninstall      uninstall service\n"
    "    -status         status of service\n"
    "    -debug          serves 700 s in the foreground (caller's data folder)\n"
    "    -help           shows this help\n\n";

const std::string kHelpText = std::string("RechnovaServer450\n\nRestWebservice <RechnovaServer450> - Build 4.50.001\n\n"
                                          "Active Endpoint: <http://localhost:35340/rechnovaServer450>\n\n"
                                          "Command line parameters:\n") +
                              kHelpLines;

// The commands before the service is installed: showing ones answer and
// change nothing (no state folder, no settings file), the others refuse with
// their reason and a non-zero exit.
TEST_F(ServerTest, CommandsBeforeInstallation) {
    const std::string service = m_root + "/service";
    test::ScopedEnv serviceData("RECHNOVA_SERVICE_DATA_DIR", service);
    const std::string notInstalled =
        "RestWebservice <RechnovaServer450> is not yet installed!\n\nInstall the Restserver with Admin "
        "Priviledges by the command\n\tRechnovaServer450 -install\n \n";
    const struct {
        const char* args;
        int status;
        std::string says;  // on stdout and stderr
    } cases[] = {
        {"-help", 0, kHelpText},
        {"--help", 0, kHelpText},
        {"/?", 0, kHelpText},
        {"", 0, "Service existance:        <not installed>\n"},
        {"-foo", 0, "Service existance:        <not installed>\n"},
        {"-status", 0, "Service existance:        <not installed>\n"},
        {"-setport 20000", 1, notInstalled},
        {"-uninstall", 1, "RestWebservice <RechnovaServer450> is not installed: nothing to uninstall.\n"},
    };
    for (const auto& c : cases) {
        test::ShellOutcome r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
        if (c.status == 0) {
            EXPECT_NE(r.output.find(kHelpLines), std::string::npos) << c.args;
        }
        // A command that fails takes back the state folder it made.
        EXPECT_FALSE(std::filesystem::exists(service)) << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(LogFile()));
    // The foreground run needs no installation: it serves with the caller's data folder.
    Configure();
    ini::DeleteKey(IniFile(), L"Settings", L"isInstalled");
    Start({"-debug"});
    EXPECT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(std::filesystem::exists(LogFile()));
}

TEST_F(ServerTest, HelpAndSetPort) {
    ini::WriteInt(IniFile(), L"Settings", L"isInstalled", 1);
    test::ShellOutcome help = Run("-help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output, kHelpText);

    struct Case {
        const char* port;
        int exit;
        std::wstring endpoint;
    };
    const Case cases[] = {
        {"15000", 1, L"http://localhost:35340/rechnovaServer450"},
        {"15001", 0, L"http://localhost:15001/rechnovaServer450"},
        {"15001", 0, L"http://localhost:15001/rechnovaServer450"},
        {"65499", 0, L"http://localhost:65499/rechnovaServer450"},
        {"65500", 1, L"http://localhost:65499/rechnovaServer450"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(std::string("-setport ") + c.port).status, c.exit) << c.port;
        EXPECT_EQ(Setting(L"Endpoint"), c.endpoint) << c.port;
    }
    EXPECT_NE(Run("-setport 20000").output.find("restart the service"), std::string::npos);
    // Settings that cannot be written (here: no file may grow): refused with the reason.
    test::ShellOutcome full =
        test::Capture("trap '' XFSZ; ulimit -f 0; " + ShellQuote(kProgram) + " -setport 20001");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.output.find("-setport: " + IniFile() + " cannot be written"), std::string::npos) << full.output;
    EXPECT_EQ(Setting(L"Endpoint"), L"http://localhost:20000/rechnovaServer450");
}

TEST_F(ServerTest, InstallStatusAndUninstall) {
    const std::string unit = UnitDir() + "/RechnovaServer450.service";
    ASSERT_TRUE(RegisterCore());
    test::ShellOutcome installed = Run("-install", false);
    ASSERT_EQ(installed.status, 0);
    EXPECT_EQ(installed.output, "CService::Install: [RechnovaServer450] was successfully installed!\n");
    EXPECT_EQ(Setting(L"isInstalled"), L"1");
    const std::string text = ReadFileText(unit);
    for (const char* line : {"Description=Service entry point for RechnovaServer450\n", "Type=notify\n",
                             "Restart=on-failure\n", "RestartSec=1\n", "StartLimitIntervalSec=3600\n",
                             "DynamicUser=yes\n", "StateDirectory=RechnovaServer450\n", "LimitNOFILE=16384\n",
                             "MemoryMax=2G\n",
                             "Environment=\"RECHNOVA_DATA_DIR=%S/RechnovaServer450\"\n",
                             "WantedBy=multi-user.target\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("ExecStart=\"" + std::filesystem::canonical(kProgram).string() + "\"\n"), std::string::npos);
    // The service reads the copy of the class registry in its own data folder.
    EXPECT_NE(text.find("Environment=\"RECHNOVA_REGISTRY=%S/RechnovaServer450/registry\"\n"), std::string::npos);
    // systemd's own check of the unit, and its rating of the unit's confinement.
    test::ShellOutcome verified = test::Shell("systemd-analyze verify " + ShellQuote(unit));
    EXPECT_EQ(verified.status, 0) << verified.output;
    test::ShellOutcome rated = test::Shell("systemd-analyze security --offline=yes " + ShellQuote(unit));
    const size_t level = rated.output.find("Overall exposure level for RechnovaServer450.service: ");
    ASSERT_NE(level, std::string::npos) << rated.output;
    EXPECT_LT(std::stod(rated.output.substr(level + 55)), 4.0) << rated.output.substr(level);

    test::ShellOutcome status = Run("-status", false);
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.output, std::string("Status of <RechnovaServer450>\n\n"
                                         "RestWebservice <RechnovaServer450> - Build 4.50.001\n\n"
                                         "\n\nStatus information\n") +
                                 std::string(92, '-') +
                                 "\nActive Endpoint:          <http://localhost:35340/rechnovaServer450>\n"
                                 "Service existance:        <installed>\n"
                                 "Service current state:    <unknown>\n"
                                 "Interface maxInactivity:  <3600 s>\n"
                                 "\n\nCommand line:\n" +
                                 kHelpLines);

    test::ShellOutcome removed = Run("-uninstall", false);
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.output, "CService::Uninstall: [RechnovaServer450] was successfully uninstalled!\n");
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_EQ(Setting(L"isInstalled"), L"0");
    EXPECT_NE(Run("-status").output.find("Service existance:        <not installed>\n"), std::string::npos);

    // The status tells whether the unit exists.
    ini::WriteInt(IniFile(), L"Settings", L"isInstalled", 1);
    EXPECT_NE(Run("-status").output.find("Service existance:        <not installed>\n"), std::string::npos);
    // A failing uninstall says so, exits non-zero and leaves the flag.
    test::ShellOutcome failed = Run("-remove 2>&1 >/dev/null", false);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.output.find("TRACE(baseService11): Failed in call to Uninstall::CNTScmService::open - lastError:[2]"),
              std::string::npos)
        << failed.output;
    EXPECT_EQ(Setting(L"isInstalled"), L"1");
    // An install into a folder that does not exist fails likewise and records it.
    test::ScopedEnv missing("RECHNOVA_UNIT_DIR", m_root + "/no-such-folder");
    test::ShellOutcome noFolder = Run("-install");
    EXPECT_EQ(noFolder.status, 1);
    EXPECT_NE(noFolder.output.find("-install: the unit folder " + m_root + "/no-such-folder: No such file or directory"),
              std::string::npos)
        << noFolder.output;
    EXPECT_EQ(noFolder.output.find("TRACE("), std::string::npos) << noFolder.output;
    EXPECT_EQ(Setting(L"isInstalled"), L"0");
}

// -install from copies of the program in folders of every name writes a unit
// whose program systemd finds (its own check of the unit looks for the file):
// an umlaut, a Latin-1 byte (no UTF-8: written \xFC, which systemd reads
// back as that byte), a blank, '%' and '$' alike. A path with a control
// character (a raw newline would end the setting), a quote or a backslash,
// which systemd takes in no program's name, is refused before anything is
// written, naming the path with control bytes escaped.
TEST_F(ServerTest, InstallFromFoldersOfEveryNameWritesAUnitThatFindsTheProgram) {
    const struct {
        const char* name;
        const char* shown;  // how the refusal names the folder; null: installed
    } cases[] = {
        {"B\xC3\xBCro", nullptr},
        {"B\xFCro", nullptr},
        {"Mein Ordner 100% $HOME", nullptr},
        {"a\nExecStartPre=true", "a\\x0AExecStartPre=true"},
        {"\"quoted\"", "\"quoted\""},
        {"back\\slash", "back\\slash"},
    };
    const std::string unit = UnitDir() + "/RechnovaServer450.service";
    ASSERT_TRUE(RegisterCore());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = m_root + "/" + c.name;
        const std::string copy = folder + "/RechnovaServer450";
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ASSERT_TRUE(std::filesystem::copy_file(kProgram, copy));
        const test::ShellOutcome installed = test::Capture(ShellQuote(copy) + " -install");
        if (c.shown) {
            EXPECT_EQ(installed.status, 1) << installed.output;
            EXPECT_NE(installed.output.find("-install: the program's path " + m_root + "/" + c.shown +
                                            "/RechnovaServer450 holds a control character, a quote or a backslash"),
                      std::string::npos)
                << installed.output;
            EXPECT_FALSE(std::filesystem::exists(unit));
            EXPECT_NE(Setting(L"isInstalled"), L"1");
            continue;
        }
        ASSERT_EQ(installed.status, 0) << installed.output;
        const test::ShellOutcome verified = test::Shell("systemd-analyze verify " + ShellQuote(unit));
        EXPECT_EQ(verified.status, 0) << verified.output << ReadFileText(unit);
        EXPECT_EQ(test::Capture(ShellQuote(copy) + " -uninstall").status, 0);
    }
}

// An output that cannot be offered is refused, never answered 200 with an
// empty path: the server's working folder on a small disk of its own (a tmpfs
// in a mount namespace of the server), with the core's folder on another file
// system or on the same, and that disk full. GetXML, the document getter and
// Print each answer a refusal naming the cause; the disk freed, the same call
// is served and its file downloaded (a GetNextDocument called again as it
// stands hands out the document it refused, byte for byte); every row ends with
// nothing left in the working folder, also when a list was refused after a copy
// of its first document was made.
TEST_F(ServerTest, AnOutputThatCannotBeOfferedIsRefused) {
    if (!MountsSmallDisks()) {
        GTEST_SKIP() << "a tmpfs in a mount namespace needs root and unshare -m";
    }
    ASSERT_TRUE(RegisterCore());
    test::ScopedEnv lsan("LSAN_OPTIONS", PrintingServerLeakOptions());
    const std::string sample = PayableSample();
    const std::string scan = Scan('x');
    const std::string scan2 = Scan('y');
    const std::string small = m_root + "/small";
    const std::string getXml = ",\"lGenerationAttributes\":0,\"plTimestamp\":0}";
    const std::string print = ",\"bstrPrintTemplate\":\"summary4patient\",\"lGenerationAttributes\":0,"
                              "\"ePrintPreview\":0,\"eAddressRight\":0,\"eSortTimeTariff\":0,\"bstrSenderID\":\"\","
                              "\"plTimestamp\":0}";
    struct Case {
        const char* what;
        bool coreOnSmallDisk;  // the core's folder on the full disk too
        std::string method;    // "IRechnova/GetXML", ...
        int code;              // the refusal's abortCode
        std::string says;      // a part of its text
        std::string before;    // a call that sets the cursor before the refused call
        bool beforeRetry;      // and again before the call that is served (else the refusal must have left it)
        int64_t room;          // bytes left free on the full disk
        std::string bytes;     // a file whose bytes the download must be (empty: not compared)
        bool fileSizeLimit = false;  // the server's file-size limit refuses in place of the full disk
    };
    const Case cases[] = {
        {"GetXML, two file systems", false, "IRechnova/GetXML", 415,
         "The download copy of the XML file of [IRechnova::GetXML] could not be written: no space left on device", "",
         false, 0, ""},
        {"GetXML, one file system", true, "IRechnova/GetXML", 1020, "", "", false, 0, ""},
        {"GetFirstDocument, two file systems", false, "IGeneralInvoiceResult/GetFirstDocument", 415,
         "The download copy of the document's source of [IGeneralInvoiceResult::GetFirstDocument] could not be "
         "written: no space left on device",
         "", false, 0, scan},
        {"GetFirstDocument, one file system", true, "IGeneralInvoiceResult/GetFirstDocument", 415,
         "could not be written: no space left on device", "", false, 0, scan},
        {"GetNextDocument, two file systems", false, "IGeneralInvoiceResult/GetNextDocument", 415,
         "The download copy of the document's source of [IGeneralInvoiceResult::GetNextDocument] could not be "
         "written: no space left on device",
         "IGeneralInvoiceResult/GetFirstDocument", true, 0, scan2},
        // The refusal leaves the walk before the document: the retry hands out the same one.
        {"GetNextDocument retried as it stands", false, "IGeneralInvoiceResult/GetNextDocument", 415,
         "could not be written: no space left on device", "IGeneralInvoiceResult/GetFirstDocument", false, 0, scan2},
        {"GetDocuments, two file systems", false, "IGeneralInvoiceResult/GetDocuments", 415,
         "The download copy of the source of document 1 of [IGeneralInvoiceResult::GetDocuments] could not be "
         "written: no space left on device",
         "", false, 0, scan},
        // The copy of the first document is made, the second's refused: the list leaves neither.
        {"GetDocuments, room for one copy", false, "IGeneralInvoiceResult/GetDocuments", 415,
         "The download copy of the source of document 2 of [IGeneralInvoiceResult::GetDocuments] could not be "
         "written: no space left on device",
         "", false, 24 * 1024, scan},
        {"Print, two file systems", false, "IRechnova/Print", 0, "", "", false, 0, ""},
        // The file-size limit of the server's process (the core's writes too)
        // refuses the document's file: the walk stays before the document as well.
        {"GetNextDocument refused by the file-size limit, retried as it stands", false,
         "IGeneralInvoiceResult/GetNextDocument", 0, "", "IGeneralInvoiceResult/GetFirstDocument", false, 0, scan2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string disk =
            ServeOnSmallDisk(small, c.coreOnSmallDisk ? OnSmallDisk::kBoth : OnSmallDisk::kWorkingFolder);
        const std::string folder = ServerFolder(disk);
        const auto post = [&](const std::string& method, const std::string& json) {
            return Curl("POST", m_base + "/" + method, "application/json", Body(json));
        };
        const Invoice invoice = LoadWithDocuments(sample, {scan, scan2});
        ASSERT_FALSE(invoice.result.empty());
        const std::string& m = invoice.manager;
        const std::string& x = invoice.result;
        const std::string json = c.method.rfind("IRechnova/", 0) == 0
                                     ? "{\"pIRechnova\":" + m + (c.method == "IRechnova/Print" ? print : getXml)
                                     : "{\"pIGeneralInvoiceResult\":" + x + "}";
        std::string offered;  // the replies that offered files
        const auto setCursor = [&] {
            if (!c.before.empty()) {
                const HttpReply set = post(c.before, json);
                ASSERT_EQ(set.status, 200) << set.body;
                offered += set.body;
            }
        };
        setCursor();
        // The disk filled to its last byte, or the server's files held to 4 KiB.
        const std::string limit = "prlimit --pid " + std::to_string(m_pid) + " --fsize=";
        if (c.fileSizeLimit) {
            ASSERT_EQ(test::Shell(limit + "4096:").status, 0);  // the soft limit alone
        } else {
            FillDisk(disk, c.room);
        }
        const HttpReply refused = post(c.method, json);
        EXPECT_EQ(refused.status, 400) << refused.body;
        if (refused.status == 400) {
            const value body = value::parse(refused.body);
            if (c.code) {
                EXPECT_EQ(body.at("abortCode").as_integer(), c.code) << refused.body;
            }
            EXPECT_NE(body.at("pbstrAbort").as_string().find(c.says), std::string::npos) << refused.body;
        }
        // Freed: served, and its file downloaded.
        if (c.fileSizeLimit) {
            ASSERT_EQ(test::Shell(limit + "unlimited:").status, 0);
        }
        std::filesystem::remove(disk + "/filler");
        if (c.beforeRetry) setCursor();
        const HttpReply served = post(c.method, json);
        ASSERT_EQ(served.status, 200) << served.body;
        offered += served.body;
        const value answer = value::parse(served.body);
        const value& first = answer.is_array() ? answer.at(0) : answer;
        const std::string key = first.has_field("pbstrOutputFile") ? "pbstrOutputFile"
                                : first.has_field("pbstrPDFFile")   ? "pbstrPDFFile"
                                                                    : "pbstrSource";
        const std::string path = first.at(key).as_string();
        ASSERT_EQ(path.rfind("/rechnovaServer450/files/", 0), 0u) << served.body;
        EXPECT_EQ(Curl("PUT", m_base + "/IRechnova/PutDestructRechnova", "application/json",
                       Body("{\"pIRechnova\":" + m + "}"))
                      .status,
                  200);
        const HttpReply downloaded = Curl("GET", m_base + path.substr(std::string("/rechnovaServer450").size()));
        EXPECT_EQ(downloaded.status, 200);
        if (!c.bytes.empty()) {
            EXPECT_TRUE(downloaded.body == ReadFileText(c.bytes)) << c.bytes;
        }
        // Nothing is left but what was offered and is kept for a second
        // download: no part of a refused copy, no upload; the stop takes the rest.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename();
            if (entry.is_regular_file()) {
                EXPECT_NE(offered.find(name), std::string::npos) << name;
            }
        }
        EXPECT_EQ(Stop(), 0) << ReadFileText(m_root + "/out.txt").substr(0, 4000);
    }
}

// A document getter whose document the server cannot offer leaves the walk of
// the documents where the calls left it, whatever refused the download copy:
// the disk (the working folder on a full tmpfs), the server's file-size limit,
// or the bound of the client's files (its room taken by uploads of a second
// instance of its own); and so does the core's refusal of a document it
// cannot decode (761, its folder on a full tmpfs, the invoice loaded from a
// file that carries the documents), of GetNextDocument and of GetDocuments.
// The refusal names its cause and leaves the working folder and the core's
// folders as they were (and the core's refusal the result's abort text). With room again (the disk freed, the limit lifted,
// the second instance destroyed) a GetNextDocument hands out the document it
// refused, byte for byte; after a refused GetFirstDocument the walk is still
// at the second document (the next is "none") and GetFirstDocument hands out
// the first.
TEST_F(ServerTest, ARefusedDocumentLeavesTheWalkWhereItWas) {
    if (!MountsSmallDisks()) {
        GTEST_SKIP() << "a tmpfs in a mount namespace needs root and unshare -m";
    }
    ASSERT_TRUE(RegisterCore());
    const std::string sample = PayableSample();
    const std::string scan = Scan('x');
    const std::string scan2 = Scan('y');
    enum class By { kDisk, kFileSizeLimit, kBound, kCoreDisk };
    const struct {
        const char* what;
        By by;
        bool first;        // GetFirstDocument refused (else GetNextDocument, or `list`)
        std::string says;  // a part of the refusal's text (415, or 761 for the core's disk)
        const char* list = nullptr;  // the list refused in place of GetNextDocument
    } cases[] = {
        {"the disk, GetFirstDocument", By::kDisk, true,
         "The download copy of the document's source of [IGeneralInvoiceResult::GetFirstDocument] could not be "
         "written: no space left on device"},
        {"the disk, GetNextDocument", By::kDisk, false,
         "The download copy of the document's source of [IGeneralInvoiceResult::GetNextDocument] could not be "
         "written: no space left on device"},
        {"the file-size limit, GetFirstDocument", By::kFileSizeLimit, true,
         "The download copy of the document's source of [IGeneralInvoiceResult::GetFirstDocument] could not be "
         "written: the file-size limit is reached"},
        {"the file-size limit, GetNextDocument", By::kFileSizeLimit, false,
         "The download copy of the document's source of [IGeneralInvoiceResult::GetNextDocument] could not be "
         "written: the file-size limit is reached"},
        {"the bound, GetFirstDocument", By::kBound, true,
         "[IGeneralInvoiceResult::GetFirstDocument] needs 20016 bytes, this client holds"},
        {"the bound, GetNextDocument", By::kBound, false,
         "[IGeneralInvoiceResult::GetNextDocument] needs 20016 bytes, this client holds"},
        {"the core's disk, GetNextDocument", By::kCoreDisk, false,
         "kann nicht decodiert werden! (28=No space left on device)"},
        {"the core's disk, GetDocuments", By::kCoreDisk, false,
         "kann nicht decodiert werden! (28=No space left on device)", "GetDocuments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool core = c.by == By::kCoreDisk;
        const std::string disk = ServeOnSmallDisk(m_root + "/small", core ? OnSmallDisk::kCoreFolder : OnSmallDisk::kWorkingFolder,
                                                  "MaxWorkingFolderBytes=1000000\r\n");
        const Invoice invoice = core ? LoadWithDocuments(WrittenWithDocuments(sample, {scan, scan2}), {})
                                     : LoadWithDocuments(sample, {scan, scan2});
        ASSERT_FALSE(invoice.result.empty());
        const std::string json = Body("{\"pIGeneralInvoiceResult\":" + invoice.result + "}");
        const auto get = [&](const char* getter) {
            return Curl("POST", m_base + "/IGeneralInvoiceResult/" + getter, "application/json", json);
        };
        // The walk at the second document for GetFirstDocument, at the first for GetNextDocument.
        ASSERT_EQ(get("GetFirstDocument").status, 200);
        if (c.first) {
            ASSERT_EQ(get("GetNextDocument").status, 200);
        }
        const std::string limit = "prlimit --pid " + std::to_string(m_pid) + " --fsize=";
        std::string heavy;  // the second instance that takes the client's room
        if (c.by == By::kDisk || core) FillDisk(disk);
        if (c.by == By::kFileSizeLimit) {
            ASSERT_EQ(test::Shell(limit + "4096:").status, 0);  // the soft limit alone
        }
        if (c.by == By::kBound) {
            const HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
            ASSERT_EQ(created.status, 200);
            heavy = std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64());
            // Uploads of halving sizes until one of 2 KiB no longer fits.
            int uploads = 0;
            int64_t size = 256 * 1024;
            while (size >= 2048 && uploads < 100) {
                const HttpReply taken = Curl("POST",
                                             m_base + "/IRechnova/LoadXML?pIRechnova=" + heavy + "&bstrInputFile=fill" +
                                                 std::to_string(++uploads) + ".xml",
                                             "application/octet-stream", Body(std::string(size, 'z')));
                ASSERT_NE(taken.status, 0);
                if (taken.status != 200 && value::parse(taken.body).at("abortCode").as_integer() == 415) size /= 2;
            }
            ASSERT_LT(size, 2048) << "the uploads never filled the client's room";
        }
        const std::string held = test::Snapshot(disk) + test::Snapshot(WorkDir());
        const HttpReply refused = get(c.first ? "GetFirstDocument" : c.list ? c.list : "GetNextDocument");
        ASSERT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(value::parse(refused.body).at("abortCode").as_integer(), core ? 761 : 415) << refused.body;
        EXPECT_NE(value::parse(refused.body).at("pbstrAbort").as_string().find(c.says), std::string::npos)
            << refused.body;
        EXPECT_TRUE(test::Snapshot(disk) + test::Snapshot(WorkDir()) == held);
        // The core's refusal stays the result's abort text until the walk goes on.
        if (core) {
            const HttpReply info = get("GetAbortInfo");
            EXPECT_EQ(info.status, 200) << info.body;
            if (info.status == 200) {
                EXPECT_NE(value::parse(info.body).at("pbstrAbort").as_string().find(c.says), std::string::npos)
                    << info.body;
            }
        }
        // Room again.
        if (c.by == By::kDisk || core) std::filesystem::remove(disk + "/filler");
        if (c.by == By::kFileSizeLimit) {
            ASSERT_EQ(test::Shell(limit + "unlimited:").status, 0);
        }
        if (c.by == By::kBound) {
            ASSERT_EQ(Curl("PUT", m_base + "/IRechnova/PutDestructRechnova", "application/json",
                           Body("{\"pIRechnova\":" + heavy + "}"))
                          .status,
                      200);
        }
        if (c.first) {
            EXPECT_EQ(get("GetNextDocument").status, 204);
        }
        const HttpReply served = get(c.first ? "GetFirstDocument" : "GetNextDocument");
        EXPECT_EQ(served.status, 200) << served.body;
        if (served.status == 200) {
            const HttpReply downloaded = Download(value::parse(served.body).at("pbstrSource").as_string());
            EXPECT_EQ(downloaded.status, 200);
            EXPECT_TRUE(downloaded.body == ReadFileText(c.first ? scan : scan2));
        }
        EXPECT_EQ(Stop(), 0) << ReadFileText(m_root + "/out.txt").substr(0, 4000);
    }
}

// With the core's folder on a full disk of its own (a tmpfs in a mount
// namespace of the server, the working folder elsewhere) every refusal of the
// core names the system's reason, and a folder of the server it names is said
// to be hidden: LoadXML of an invoice with a document (760), the getter of a
// loaded document that is decoded now (761), AddDocument (765); GetXML (1020)
// and Print (815, the payment part's picture of a summary) name it as a write
// failure. Each leaves the core's disk as it was.
TEST_F(ServerTest, ACoreFolderOnAFullDiskIsNamedAsTheCause) {
    if (!MountsSmallDisks()) {
        GTEST_SKIP() << "a tmpfs in a mount namespace needs root and unshare -m";
    }
    ASSERT_TRUE(RegisterCore());
    const std::string sample = PayableSample();
    const std::string scan = Scan('x');
    const std::string disk = ServeOnSmallDisk(m_root + "/small", OnSmallDisk::kCoreFolder);
    // An invoice file that carries a document, and an instance that holds a request for AddDocument.
    const std::string withDocument = WrittenWithDocuments(sample, {scan});
    const Invoice writer = LoadWithDocuments(sample, {});
    ASSERT_FALSE(writer.request.empty());
    ASSERT_NE(ReadFileText(withDocument).find("base64"), std::string::npos);
    // One instance loaded it with room (its document not decoded yet), one is to load it.
    const Invoice loaded = LoadWithDocuments(withDocument, {});
    ASSERT_FALSE(loaded.result.empty());
    const HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
    ASSERT_EQ(created.status, 200);
    const std::string loader = std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64());
    FillDisk(disk);
    const auto printBody = [&](const std::string& form) {
        return Body("{\"pIRechnova\":" + writer.manager + ",\"bstrPrintTemplate\":\"" + form +
                    "\",\"lGenerationAttributes\":0,\"ePrintPreview\":0,\"eAddressRight\":0,\"eSortTimeTariff\":0,"
                    "\"bstrSenderID\":\"\",\"plTimestamp\":0}");
    };
    const struct {
        const char* what;
        std::string url;          // after the endpoint
        std::string contentType;
        std::string body;         // a file
        int code;
        std::string says;         // a part of the refusal's text
    } cases[] = {
        {"LoadXML", "/IRechnova/LoadXML?pIRechnova=" + loader + "&bstrInputFile=with-document.xml",
         "application/octet-stream", withDocument, 760,
         "kann nicht aus dem XML-File extrahiert werden! (28=No space left on device)"},
        {"GetFirstDocument", "/IGeneralInvoiceResult/GetFirstDocument", "application/json",
         Body("{\"pIGeneralInvoiceResult\":" + loaded.result + "}"), 761,
         "kann nicht decodiert werden! (28=No space left on device)"},
        {"AddDocument",
         "/IGeneralInvoiceRequest/AddDocument?pIGeneralInvoiceRequest=" + writer.request +
             "&eIsURL=0&bstrSource=scan.pdf&bstrTitle=Scan&bstrMimeType=application/pdf",
         "application/octet-stream", scan, 765,
         "Das Dokument 'scan.pdf' kann nicht auf das Arbeitsverzeichnis '(a folder of the server, hidden)' kopiert "
         "werden (28=No space left on device)."},
        // The core's own files of GetXML and Print: a write failure with the system's reason in the module
        // language.
        {"GetXML", "/IRechnova/GetXML", "application/json",
         Body("{\"pIRechnova\":" + writer.manager + ",\"lGenerationAttributes\":0,\"plTimestamp\":0}"), 1020,
         "der Datenträger ist voll; schaffen Sie Platz, oder wählen Sie einen anderen Ordner"},
        {"Print, a summary's payment part", "/IRechnova/Print", "application/json", printBody("summary4patient"), 815,
         "das Bild des Zahlteils kann nicht geschrieben werden ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = test::Snapshot(disk);
        const HttpReply refused = Curl("POST", m_base + c.url, c.contentType, c.body);
        ASSERT_EQ(refused.status, 400) << refused.body;
        const value answer = value::parse(refused.body);
        EXPECT_EQ(answer.at("abortCode").as_integer(), c.code) << refused.body;
        EXPECT_NE(answer.at("pbstrAbort").as_string().find(c.says), std::string::npos) << refused.body;
        EXPECT_TRUE(test::Snapshot(disk) == before);
    }
    EXPECT_EQ(Stop(), 0) << ReadFileText(m_root + "/out.txt").substr(0, 4000);
}

// A Print whose core folder lies on a disk that fills at any of its writes (the room left
// stepped by a page: the payment part's picture, the QR symbol file, the second picture) either
// offers a PDF whose text and pages are those printed with room, or fails as its output not
// written (815) naming the system's reason, the core's disk left as it was; never a success
// with a part of the page left out. A detail form of a tiers garant invoice of the military
// insurance writes nothing there (no QR symbol, no DataMatrix): it is served whole.
TEST_F(ServerTest, APrintOnACoreDiskThatFillsIsWholeOrFailsSayingWhy) {
    if (!MountsSmallDisks()) {
        GTEST_SKIP() << "a tmpfs in a mount namespace needs root and unshare -m";
    }
    ASSERT_TRUE(RegisterCore());
    const std::string disk = ServeOnSmallDisk(m_root + "/small", OnSmallDisk::kCoreFolder);
    const Invoice writer = LoadWithDocuments(PayableSample(), {});
    ASSERT_FALSE(writer.manager.empty());
    const auto print = [&](const std::string& form) {
        return Curl("POST", m_base + "/IRechnova/Print", "application/json",
                    Body("{\"pIRechnova\":" + writer.manager + ",\"bstrPrintTemplate\":\"" + form +
                         "\",\"lGenerationAttributes\":0,\"ePrintPreview\":0,\"eAddressRight\":0,"
                         "\"eSortTimeTariff\":0,\"bstrSenderID\":\"\",\"plTimestamp\":0}"));
    };
    // The offered PDF's text and its pages drawn small.
    const std::string pdf = m_root + "/offered.pdf";
    const auto pages = [&](const HttpReply& served) {
        WriteFileText(pdf, Download(value::parse(served.body).at("pbstrPDFFile").as_string()).body);
        return test::Shell("pdftotext -layout " + ShellQuote(pdf) + " -").output +
               test::Shell("pdftoppm -r 20 -gray " + ShellQuote(pdf) + " | md5sum").output;
    };
    for (const char* form : {"summary4patient", "detail"}) {
        SCOPED_TRACE(form);
        const HttpReply reference = print(form);
        ASSERT_EQ(reference.status, 200) << reference.body;
        const std::string whole = pages(reference);
        bool refused = false;
        for (int64_t room = 0; room <= 160 * 1024; room += 4096) {
            SCOPED_TRACE("room " + std::to_string(room));
            FillDisk(disk, room);
            const std::string held = test::Snapshot(disk);
            const HttpReply answer = print(form);
            if (answer.status == 200) {
                EXPECT_TRUE(pages(answer) == whole) << "a print answered success with pages other than with room";
            } else {
                refused = true;
                EXPECT_EQ(answer.status, 400) << answer.body;
                const value body = value::parse(answer.body);
                EXPECT_EQ(body.at("abortCode").as_integer(), 815) << answer.body;
                // The core's own files name the reason in the module language; the report
                // renderer's texts stay as it gives them.
                const std::string abort = body.at("pbstrAbort").as_string();
                EXPECT_TRUE(abort.find("der Datenträger ist voll; schaffen Sie Platz") != std::string::npos ||
                            abort.find("No space left on device") != std::string::npos)
                    << answer.body;
                EXPECT_TRUE(test::Snapshot(disk) == held) << "the core's disk changed";
            }
            std::filesystem::remove(disk + "/filler");
        }
        // The payment part's files need the core's disk; the detail form none.
        EXPECT_EQ(refused, std::string(form) == "summary4patient");
    }
    EXPECT_EQ(Stop(), 0) << ReadFileText(m_root + "/out.txt").substr(0, 4000);
}

// A server whose class registry is missing, or names no core, says so to the client
// (without its folders) and in its log (naming the file), instead of a bare 404.
// Once the registry names a core, every failure names the registry, the path
// it gives and the step that failed: the loader's reason (no file, a text
// file, a folder), a library without the entry point, an entry point that
// serves no such class or answers success without a class factory, a local
// server whose program is missing.
TEST_F(ServerTest, AServerWithoutAnEngineSaysWhy) {
    Configure();
    std::filesystem::remove(RegistryFile());
    Start({"-debug"});
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    const std::string text = m_root + "/core.txt";
    WriteFileText(text, "not a library");
    std::string libm;
    for (const char* path : {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6",
                             "/lib64/libm.so.6", "/usr/lib64/libm.so.6"})
        if (libm.empty() && std::filesystem::exists(path)) libm = path;
    const struct {
        const char* what;
        std::function<void()> make;
        std::string says;         // after "could not be created - "
        bool namesRegistry;       // the answer names the registry (it names a core by then)
    } cases[] = {
        {"no registry", [] {}, "the server finds no class registry", false},
        {"no core in it",
         [] {
             ASSERT_EQ(test::Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " +
                                   ShellQuote(RECHNOVA_LIB_DIR "/libReportView.so"))
                           .status,
                       0);
         },
         "the server's class registry names no core (Rechnova450.Rechnova)", false},
        {"a missing file", [&] { ASSERT_TRUE(RegisterCore()); }, "", true},
        {"a text file", [] {}, "", true},
        {"a folder", [] {}, "", true},
        {"a library without the entry point", [] {}, "", true},
        {"a library whose entry point serves no such class", [] {}, "", true},
        {"a library whose entry point answers success without a factory", [] {}, "", true},
        {"a local server whose program is missing", [] {}, "", true},
    };
    const std::string paths[] = {"", "", m_root + "/gone.so", text, m_root, libm, RECHNOVA_LIB_DIR "/libReportView.so",
                                 RECHNOVA_NULL_FACTORY, m_root + "/gone-server"};
    const std::string steps[] = {"", "", "cannot be loaded: ", "cannot be loaded: ", "cannot be loaded: ",
                                 "loads but has no entry point DllGetClassObject",
                                 "gives no class factory: its entry point DllGetClassObject answered 0x",
                                 "gives no class factory: its entry point DllGetClassObject answered 0x00000000 without one",
                                 "made no manager: the server program " + m_root + "/gone-server cannot be run: No such file or directory"};
    // The key that names the path: the library's, or (no library) the local server's program.
    const bool local[] = {false, false, false, false, false, false, false, false, true};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        c.make();
        std::string says = c.says;
        if (c.namesRegistry) {
            if (paths[i].empty()) {
                std::cout << "[ SKIPPED  ] the row '" << c.what << "': no such library here\n";
                continue;
            }
            const std::optional<std::wstring> clsid = registry::GetValue(L"Rechnova450.Rechnova\\CLSID");
            ASSERT_TRUE(clsid);
            ASSERT_EQ(registry::SetValue(L"CLSID\\" + *clsid + L"\\InprocServer32", L"",
                                         local[i] ? std::wstring() : sys::FromUtf8(paths[i])),
                      S_OK);
            if (local[i]) {
                ASSERT_EQ(registry::SetValue(L"CLSID\\" + *clsid + L"\\LocalServer32", L"", sys::FromUtf8(paths[i])), S_OK);
            }
            says = "the core registered in " + RegistryFile() + " at " + paths[i] + " " + steps[i];
        }
        const HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
        EXPECT_EQ(created.status, 400) << created.body;
        EXPECT_NE(created.body.find("\"abortCode\":404"), std::string::npos) << created.body;
        EXPECT_NE(created.body.find("could not be created - " + says), std::string::npos) << created.body;
        if (!c.namesRegistry) {
            EXPECT_EQ(created.body.find(RegistryFile()), std::string::npos) << created.body;
            EXPECT_EQ(AwaitLines(LogFile(), "**** " + says + ": " + RegistryFile(), 1).size(), 1u) << says;
        } else {
            EXPECT_EQ(AwaitLines(LogFile(), "**** " + says, 1).size(), 1u) << says;
        }
    }
}

TEST_F(ServerTest, ForegroundRunServesAndReleasesEverythingOnSigterm) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    Start({"-debug"});
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    EXPECT_GT(std::stoll(test::ReadFileText(IniFile()).substr(test::ReadFileText(IniFile()).find("ProcStartTime=") + 14)), 0);

    HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string m = std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64());
    HttpReply request = Curl("GET", m_base + "/IRechnova/GetGeneralInvoiceRequest?pIRechnova=" + m);
    ASSERT_EQ(request.status, 200);
    const std::string r = std::to_string(value::parse(request.body).at("pIGeneralInvoiceRequest").as_number().to_int64());
    HttpReply address = Curl("GET", m_base + "/IGeneralInvoiceRequest/GetCreateAddress?pIGeneralInvoiceRequest=" + r);
    ASSERT_EQ(address.status, 200);
    const std::string a = std::to_string(value::parse(address.body).at("pIAddress").as_number().to_int64());

    // Protocol errors of the real program, one reply each.
    struct Case {
        const char* method;
        std::string path;
        const char* type;
        std::string body;
        int id;
        std::string text;
    };
    const Case cases[] = {
        {"GET", "/IRechnova", "", "", 401, "The URI path [/IRechnova] is not valid"},
        {"GET", "/IAddress/GetType?pIAddress=7", "", "", 402, "The given interface instance [IAddress::7] does not exist"},
        {"GET", "/IAddress/NoSuch?pIAddress=" + a, "", "", 403, "The given interface method [IAddress::NoSuch] does not exist"},
        {"POST", "/IAddress/SetPostal", "application/json", "\"text\"", 405, "The <application/json> could not be read correctly"},
        {"POST", "/IAddress/SetPostal", "text/xml", "{}", 406,
         "The content-type <text/xml> is not allowed - it must be <application/json>"},
        {"PUT", "/IAddress/PutDestructAddress", "application/json", "{x", 409, "The <application/json> can not be decoded"},
        {"PUT", "/IAddress/PutDestructAddress", "application/json", "{}", 410,
         "The interface address <IAddress> is undefined or null"},
    };
    for (const Case& c : cases) {
        HttpReply reply = Curl(c.method, m_base + c.path, c.type, c.body.empty() ? "" : Body(c.body));
        EXPECT_EQ(reply.status, 400) << c.path;
        EXPECT_EQ(reply.body, "{\"abortCode\":" + std::to_string(c.id) + ",\"pbstrAbort\":\"" + c.text + "\"}");
    }

    // An upload lands in the working folder and downloads unchanged; the core
    // refuses it as an invoice.
    const std::string bytes = "<?xml version=\"1.0\"?>\n<invoice>\xc3\xa4</invoice>\n";
    HttpReply upload = Curl("POST", m_base + "/IRechnova/LoadXML?pIRechnova=" + m + "&bstrInputFile=in.xml",
                            "application/octet-stream", Body(bytes));
    EXPECT_EQ(upload.status, 400);
    std::vector<std::string> stored;
    for (const auto& entry : std::filesystem::directory_iterator(WorkingFolder())) stored.push_back(entry.path().filename());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(Curl("GET", m_base + "/files/" + stored[0]).body, bytes);

    EXPECT_EQ(Stop(), 0) << ReadFileText(m_root + "/out.txt");
    EXPECT_EQ(Setting(L"ProcStartTime"), L"0");
    const auto released = LinesWith(LogFile(), "COMInstanceDel");
    ASSERT_EQ(released.size(), 3u);
    EXPECT_NE(released[0].find("interface=[IAddress] address=[" + a + "] location=[sanity]"), std::string::npos);
    EXPECT_NE(released[1].find("interface=[IGeneralInvoiceRequest] address=[" + r + "] location=[sanity]"),
              std::string::npos);
    EXPECT_NE(released[2].find("interface=[IRechnova] address=[" + m + "] location=[sanity]"), std::string::npos);
    EXPECT_EQ(LinesWith(LogFile(), "<!-- End listening on endpoint <" + m_base + ">... ").size(), 1u);
    EXPECT_EQ(LinesWith(LogFile(), "<!-- end session ").size(), 1u);
}

// A server that was killed (no stop released anything) leaves its files and its
// managers' core folders; the next server on the folder removes them before it
// serves: a dead server's files are never served.
TEST_F(ServerTest, RestartAfterAKillServesNothingTheDeadServerLeft) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    const std::string m = ServeWithManager();
    ASSERT_FALSE(m.empty());
    HttpReply upload = Curl("POST", m_base + "/IRechnova/LoadXML?pIRechnova=" + m + "&bstrInputFile=in.xml",
                            "application/octet-stream", Body("<invoice/>"));
    std::vector<std::string> stored;
    for (const auto& entry : std::filesystem::directory_iterator(WorkingFolder()))
        if (entry.is_regular_file()) stored.push_back(entry.path().filename());
    ASSERT_EQ(stored.size(), 1u) << upload.body;
    const std::string coreParent = rechnova::test::CoreProductFolder(WorkDir());
    const auto coreFolders = [&] { return std::distance(std::filesystem::directory_iterator(coreParent), {}); };
    ASSERT_EQ(coreFolders(), 1);
    ::kill(m_pid, SIGKILL);
    EXPECT_EQ(Wait(), 128 + SIGKILL);

    Start({"-debug"});
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    EXPECT_EQ(Curl("GET", m_base + "/files/" + stored[0]).status, 404);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(WorkingFolder()), {}), 0);
    EXPECT_EQ(coreFolders(), 0);
    EXPECT_EQ(Stop(), 0);
}

// A client that saw an answer finds its call in the module log, even when the
// server is killed the next moment: the reply waits for the call's entry. Rows:
// property reads answered on the I/O thread, refused calls answered by a worker.
TEST_F(ServerTest, EveryAnsweredCallIsInTheLogWhenTheServerIsKilled) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    const char* const kinds[] = {"/IRechnova/GetModus?pIRechnova=", "/IAddress/GetType?pIAddress=9"};
    size_t answered = 0;
    for (int round = 0; round < 6; ++round) {
        const std::string m = ServeWithManager();
        ASSERT_FALSE(m.empty());
        std::atomic<bool> stop{false};
        std::vector<std::vector<std::string>> seen(8);
        std::vector<std::thread> clients;
        for (size_t c = 0; c < seen.size(); ++c) {
            clients.emplace_back([&, c] {
                test::RawClient client(m_port);
                for (int i = 0; client.Connected() && !stop; ++i) {
                    const std::string tag = "r" + std::to_string(round) + "c" + std::to_string(c) + "n" + std::to_string(i);
                    const std::string path = "/rechnovaServer450" + std::string(kinds[(c + i) % 2]) + m + "&tag=" + tag;
                    if (!client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
                    const std::string reply = client.ReceiveReply(5);
                    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.find("\r\n\r\n") == std::string::npos) break;
                    seen[c].push_back(tag);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 50 * round));
        ::kill(m_pid, SIGKILL);
        EXPECT_EQ(Wait(), 128 + SIGKILL);
        stop = true;
        for (std::thread& client : clients) client.join();
        const std::string log = ReadFileText(LogFile());
        for (const auto& tags : seen) {
            for (const std::string& tag : tags) {
                ++answered;
                const bool found = log.find("&quot;tag&quot;:&quot;" + tag + "&quot;}") != std::string::npos;
                EXPECT_TRUE(found) << "answered, not logged: " << tag;
            }
        }
    }
    EXPECT_GT(answered, 100u);
}

// Two servers of one user: the working folder is one server's alone. A second
// server of the same practice on the same folder refuses to start, naming the
// folder and the setting; another practice's server, on a folder of its own
// that it cannot have, refuses naming why; on a base of its own it serves nothing the first made, not even
// the same file dropped into its folder. The first serves its file to the
// client it made it for only.
TEST_F(ServerTest, AWorkingFolderServesOneServerAndItsFilesTheirClient) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    const std::string m = ServeWithManager();
    ASSERT_FALSE(m.empty());
    Curl("POST", m_base + "/IRechnova/LoadXML?pIRechnova=" + m + "&bstrInputFile=in.xml", "application/octet-stream",
         Body("<invoice/>"));
    std::vector<std::string> stored;
    for (const auto& entry : std::filesystem::directory_iterator(WorkingFolder())) stored.push_back(entry.path().filename());
    ASSERT_EQ(stored.size(), 1u);
    const pid_t first = m_pid;
    const std::string firstBase = m_base;
    const std::string firstFolder = WorkingFolder();  // the first practice's

    const std::string secondData = m_root + "/second";
    const std::string secondWork = m_root + "/second-work";
    std::filesystem::create_directories(secondData);
    std::filesystem::create_directories(secondWork);
    test::ScopedEnv data("RECHNOVA_DATA_DIR", secondData);
    // Each start takes a port free just then: one chosen long before may have gone to another test.
    std::string secondBase;
    const auto configureSecond = [&](const std::string& folder) {
        secondBase = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/rechnovaServer450";
        WriteFileText(secondData + "/RechnovaServer450.ini", "[Settings]\r\nEndpoint=" + secondBase +
                                                                "\r\nisInstalled=1\r\n[PARAMS]\r\nTMPDIR_CSIDL=" + folder +
                                                                "\r\n");
    };
    // The same folder (a server of the same practice, its settings naming the same base): refused at the start.
    m_pid = 0;
    {
        test::ScopedEnv samePractice("RECHNOVA_DATA_DIR", DataDir());
        Start({"-debug"});
        EXPECT_EQ(Wait(), 1);
        const std::string out = ReadFileText(m_root + "/out.txt");
        EXPECT_NE(out.find("the working folder " + firstFolder + " is used by another running server"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("[PARAMS] TMPDIR_CSIDL in " + IniFile()), std::string::npos) << out;
        EXPECT_TRUE(std::filesystem::exists(firstFolder + stored[0]));  // the first server's file stays
    }

    // A folder it cannot take, make or write: refused at the start, exit 1,
    // naming the folder, the setting and the reason, before it listens. The
    // user's own temporary folder (tried after the setting's) is the same base
    // here, so no other folder stands in.
    {
        const std::string base = m_root + "/broken";
        const std::string broken = ServerFolder(base).substr(0, ServerFolder(base).size() - 1);
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", base);
        const struct {
            const char* what;
            std::function<void()> make;
            std::string text;
            bool permission;  // permission bits, which do not bind root
        } refusals[] = {
            {"a regular file", [&] { WriteFileText(broken, "x"); },
             "no working folder can be had: " + broken + " is refused (not a folder)", false},
            {"a dangling symlink", [&] { std::filesystem::create_directory_symlink(base + "/gone", broken); },
             "no working folder can be had: " + broken + " is refused (a symbolic link)", false},
            {"not writable", [&] { ::mkdir(broken.c_str(), 0500); },
             "the working folder " + broken + "/ cannot be used (Permission denied)", true},
            {"not readable (cannot be opened for the lock)", [&] { ::mkdir(broken.c_str(), 0300); },
             "the working folder " + broken + "/ cannot be used (Permission denied)", true},
        };
        for (const auto& c : refusals) {
            SCOPED_TRACE(c.what);
            if (c.permission && ::geteuid() == 0) {
                std::cout << "[ SKIPPED  ] the row '" << c.what << "': permission bits do not bind root\n";
                continue;
            }
            std::filesystem::remove_all(base);
            std::filesystem::create_directories(std::filesystem::path(broken).parent_path());
            for (std::filesystem::path up = broken; up.parent_path().string().size() >= base.size();)
                ::chmod((up = up.parent_path()).c_str(), 0700);
            c.make();
            configureSecond(base);
            Start({"-debug"});
            EXPECT_EQ(Wait(), 1);
            const std::string refused = ReadFileText(m_root + "/out.txt");
            EXPECT_NE(refused.find(c.text + ": name a folder of this user's own that the server may write with "
                                            "[PARAMS] TMPDIR_CSIDL in " + secondData + "/RechnovaServer450.ini"),
                      std::string::npos)
                << refused;
            EXPECT_EQ(refused.find("start listening"), std::string::npos) << refused;
            if (!std::filesystem::is_symlink(broken)) ::chmod(broken.c_str(), 0700);
        }
    }

    // A folder of its own: it starts, and a file it did not make is missing there.
    configureSecond(secondWork);
    Start({"-debug"});
    m_base = secondBase;
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    const std::string secondFolder = ServerFolder(secondWork);
    std::filesystem::copy_file(firstFolder + stored[0], secondFolder + stored[0]);
    const struct {
        std::string base;
        const char* peer;
        int status;
    } cases[] = {
        {secondBase, "127.0.0.1", 404},
        {secondBase, "127.0.0.2", 404},
        {firstBase, "127.0.0.2", 404},
        {firstBase, "127.0.0.1", 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Curl("GET", c.base + "/files/" + stored[0], "", "", std::string("--interface ") + c.peer).status,
                  c.status)
            << c.base << " " << c.peer;
    EXPECT_EQ(Stop(), 0);
    m_pid = first;
    m_base = firstBase;
}

namespace {
// What lies below a folder, for a before-and-after comparison: each entry's
// path, kind and bytes (a link: its target); empty when the folder is missing.
std::string FolderSnapshot(const std::string& folder) {
    std::string text;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::filesystem::path path = it->path();
        text += path.string();
        if (it->is_symlink()) text += " -> " + std::filesystem::read_symlink(path).string();
        else if (it->is_directory()) text += "/";
        else text += " [" + ReadFileText(path) + "]";
        text += "\n";
    }
    return text;
}
}  // namespace

// Two practices (each its own data folder and class registry) whose servers'
// settings name one base: each server takes a folder of its own there, so both
// run side by side; a call of each leaves its file in its own folder only and
// each serves its own file alone; the start-up sweep of one (after it was
// killed) empties its own folders and leaves the other's as they were.
TEST_F(ServerTest, TwoPracticesServeSideBySideOnOneBase) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    struct Practice {
        std::string base;     // the endpoint
        std::string folder;   // the server's working folder
        std::string manager;  // the handle of its manager
        std::string file;     // the name its upload was kept under
        std::vector<std::string> folders;  // what is its own below the shared base
    };
    const auto upload = [&](Practice& practice) {
        HttpReply stored = Curl("POST", practice.base + "/IRechnova/LoadXML?pIRechnova=" + practice.manager +
                                            "&bstrInputFile=in.xml",
                                "application/octet-stream", Body("<invoice/>"));
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(practice.folder))
            if (entry.is_regular_file()) names.push_back(entry.path().filename());
        ASSERT_EQ(names.size(), 1u) << stored.body;
        practice.file = names[0];
    };
    Practice a{m_base, WorkingFolder(), ServeWithManager(), {}, {}};
    ASSERT_FALSE(a.manager.empty());
    a.folders = {a.folder, a.folder.substr(0, a.folder.size() - 1) + ".managers",
                 rechnova::test::CoreProductFolder(WorkDir())};
    upload(a);
    const pid_t first = m_pid;

    // The second practice: its own data folder and registry, the same base.
    Practice b;
    pid_t second = 0;
    struct Reap {
        pid_t& pid;
        ~Reap() {
            if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    } reapSecond{second};
    {
        const std::string data = m_root + "/practice-b";
        std::filesystem::create_directories(data);
        test::ScopedEnv dataFolder("RECHNOVA_DATA_DIR", data);
        test::ScopedEnv registry("RECHNOVA_REGISTRY", data + "/registry");
        ASSERT_TRUE(RegisterCore());
        b.base = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/rechnovaServer450";
        WriteFileText(data + "/Rechnova450.ini", ReadFileText(DataDir() + "/Rechnova450.ini"));  // the same base
        WriteFileText(data + "/RechnovaServer450.ini", "[Settings]\r\nEndpoint=" + b.base +
                                                           "\r\nisInstalled=1\r\n[PARAMS]\r\nTMPDIR_CSIDL=" + WorkDir() +
                                                           "\r\n");
        b.folder = WorkingFolder();
        b.folders = {b.folder, b.folder.substr(0, b.folder.size() - 1) + ".managers",
                     rechnova::test::CoreProductFolder(WorkDir())};
        m_base = b.base;
        b.manager = ServeWithManager();
        second = m_pid;
    }
    m_pid = first;
    m_base = a.base;
    ASSERT_FALSE(b.manager.empty()) << ReadFileText(m_root + "/out.txt");
    upload(b);
    for (size_t i = 0; i < a.folders.size(); ++i) EXPECT_NE(a.folders[i], b.folders[i]);
    const struct {
        const Practice& server;
        const Practice& owner;
        int status;
    } downloads[] = {{a, a, 200}, {b, b, 200}, {a, b, 404}, {b, a, 404}};
    for (const auto& d : downloads)
        EXPECT_EQ(Curl("GET", d.server.base + "/files/" + d.owner.file).status, d.status)
            << d.server.base << " " << d.owner.file;
    EXPECT_FALSE(std::filesystem::exists(a.folder + b.file));
    EXPECT_FALSE(std::filesystem::exists(b.folder + a.file));

    // The first practice's server is killed and started again: its start sweeps its own folders only.
    std::vector<std::string> before;
    for (const std::string& folder : b.folders) before.push_back(FolderSnapshot(folder));
    EXPECT_NE(FolderSnapshot(b.folders[2]), "");  // the manager's core folder
    ::kill(first, SIGKILL);
    EXPECT_EQ(Wait(), 128 + SIGKILL);
    Start({"-debug"});
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    EXPECT_EQ(FolderSnapshot(a.folder), "");
    EXPECT_EQ(FolderSnapshot(a.folders[2]), "");
    for (size_t i = 0; i < b.folders.size(); ++i) EXPECT_EQ(FolderSnapshot(b.folders[i]), before[i]) << b.folders[i];
    EXPECT_EQ(Curl("GET", b.base + "/files/" + b.file).status, 200);
    EXPECT_EQ(Stop(), 0);
    m_pid = second;
    second = 0;
    EXPECT_EQ(Stop(), 0);
}

// The working folder under other spellings (a trailing slash, "..", a link
// to its base, the user's temporary folder standing in for a refused setting)
// is the same folder: a second server refuses it. Removed while
// the first server runs, its calls add no file; made again, it is the first
// server's once a call of it comes first, else the second server's, and the
// first then adds no file to it, naming the folder.
TEST_F(ServerTest, AWorkingFolderMadeAgainIsStillOneServersAlone) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    const std::string m = ServeWithManager();
    ASSERT_FALSE(m.empty());
    const pid_t first = m_pid;
    const std::string firstBase = m_base;
    const std::string folder = WorkingFolder();
    const auto upload = [&] {
        return Curl("POST", firstBase + "/IRechnova/LoadXML?pIRechnova=" + m + "&bstrInputFile=in.xml",
                    "application/octet-stream", Body("<invoice/>"));
    };
    const auto files = [&] {
        std::error_code error;
        return std::distance(std::filesystem::directory_iterator(folder, error), {});
    };
    const auto remake = [&] {
        std::filesystem::remove_all(folder);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    };

    // A second server of the same practice: its data folder is the first's, reached through a link (the
    // practice is the folder resolved), so the settings it is given are the first's file, which the first
    // reads again for its limits only.
    const std::string secondData = m_root + "/second";
    std::filesystem::create_directory_symlink(DataDir(), secondData);
    test::ScopedEnv data("RECHNOVA_DATA_DIR", secondData);
    // Each start takes a port free just then: one chosen long before may have gone to another test.
    std::string secondBase;
    const auto startSecond = [&](const std::string& setting) {
        secondBase = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/rechnovaServer450";
        WriteFileText(secondData + "/RechnovaServer450.ini", "[Settings]\r\nEndpoint=" + secondBase +
                                                                "\r\nisInstalled=1\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                                                setting + "\r\n");
        m_pid = 0;
        Start({"-debug"});
    };
    const auto refused = [&] {
        EXPECT_EQ(Wait(), 1);
        const std::string out = ReadFileText(m_root + "/out.txt");
        EXPECT_NE(out.find(" is used by another running server"), std::string::npos) << out;
    };

    std::filesystem::create_directory_symlink(WorkDir(), m_root + "/alias");
    const std::string leaf = std::filesystem::path(WorkDir()).filename();
    for (const std::string& spelling : {WorkDir() + "/", WorkDir() + "/../" + leaf, m_root + "/alias"}) {
        SCOPED_TRACE(spelling);
        startSecond(spelling);
        refused();
    }
    // The setting's folder refused, the user's temporary folder stands in and is
    // held: the text says why the folder named is not the setting's.
    {
        test::ScopedEnv runtime("XDG_RUNTIME_DIR", WorkDir());
        ::chmod(WorkDir().c_str(), 0700);  // a runtime folder is private
        WriteFileText(m_root + "/plain", "x");
        startSecond(m_root + "/plain");
        refused();
        const std::string out = ReadFileText(m_root + "/out.txt");
        EXPECT_NE(out.find("the working folder " + folder +
                           " (the user's temporary folder: the folder of [PARAMS] TMPDIR_CSIDL is refused, " + m_root +
                           "/plain"),
                  std::string::npos)
            << out;
    }

    // Removed: no call adds a file, and the reply names the folder.
    std::filesystem::remove_all(folder);
    HttpReply lost = upload();
    EXPECT_EQ(lost.status, 400);
    EXPECT_NE(lost.body.find("\"The working folder " + folder + " was removed or replaced while this server runs"),
                  std::string::npos)
            << lost.body;
    // Made again, a call of the first server comes first: the folder is its own.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    upload();
    EXPECT_EQ(files(), 1);
    startSecond(WorkDir());
    refused();
    // Made again, the second server comes first: the first adds no file to its folder.
    remake();
    startSecond(WorkDir());
    m_base = secondBase;
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    lost = upload();
    EXPECT_NE(lost.body.find("\"The working folder " + folder + " was removed or replaced while this server runs"),
                  std::string::npos)
            << lost.body;
    EXPECT_EQ(files(), 0);
    // The second server's start left the first's note of its live core folder:
    // a note goes only with its folder.
    const std::string note = folder.substr(0, folder.size() - 1) + ".managers/" + m;
    ASSERT_TRUE(std::filesystem::is_symlink(note));
    const std::string coreFolder = std::filesystem::read_symlink(note);
    EXPECT_TRUE(std::filesystem::is_directory(coreFolder)) << coreFolder;
    EXPECT_EQ(Stop(), 0);
    // The first server dies: the next start on its settings removes its folder, and the note with it.
    ::kill(first, SIGKILL);
    m_pid = first;
    EXPECT_EQ(Wait(), 128 + SIGKILL);
    {
        test::ScopedEnv own("RECHNOVA_DATA_DIR", DataDir());
        Configure();  // the first's settings again (the second's were written over them), on a port free now
        Start({"-debug"});
    }
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    EXPECT_FALSE(std::filesystem::exists(coreFolder)) << coreFolder;
    EXPECT_FALSE(std::filesystem::is_symlink(note));
}

// The listener as the program builds it from settings that name no limit: a
// body has its first minute, then one second more for every 64 KiB that came.
// A trickle is cut in its 61st second, a body at 64 KiB/s never, and the
// largest upload the settings allow is cut by 1085 s whatever its pace.
TEST_F(ServerTest, ABodyKeepsTheDefaultFloorRate) {
    Configure();
    CServerSettings settings;
    settings.Init();
    const auto handler = CRechnovaServer450::MakeEndpointHandler(settings.GetEndpoint(), settings.IniPath());
    const ConnectionLimits& limits = handler->Connections();
    const struct {
        const char* what;
        int64_t received;
        std::chrono::milliseconds at;
        bool cut;
    } cases[] = {
        {"nothing, in its first minute", 0, std::chrono::seconds(60), false},
        {"nothing, after its first minute", 0, std::chrono::milliseconds(60001), true},
        {"1 KiB/s, in its 61st second", 61 * 1024, std::chrono::seconds(61), true},
        {"64 KiB/s, after 17 minutes", 1024LL * 64 * 1024, std::chrono::seconds(1024), false},
        {"the largest upload, at any pace", settings.GetMaxUploadBytes(), std::chrono::seconds(1085), true},
    };
    for (const auto& c : cases) EXPECT_EQ(BodyAllowance(limits, c.received) < c.at, c.cut) << c.what;
}

// Descriptors run short: with a limit of 300 the server's cap is 172
// connections, 86 of one peer. Two peers hold their shares with uploads whose
// bodies trickle, each a connection and a file: the files count under the cap
// and the peer's limit, so the process keeps descriptors of its own (it never
// reaches its limit), every upload is taken or refused 503 at its header (never
// a call that failed for want of a descriptor), and a third peer is answered
// within 1 s.
TEST_F(ServerTest, UploadFilesCountUnderTheConnectionCap) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    ServeWithDescriptorLimit(300);
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
    ASSERT_EQ(created.status, 200);
    const std::string m = std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64());
    std::vector<std::unique_ptr<test::RawClient>> uploads;
    for (const char* peer : {"127.0.0.1", "127.0.0.2"}) {
        for (int i = 0; i < 86; ++i) {
            uploads.push_back(std::make_unique<test::RawClient>(m_port, peer));
            uploads.back()->Send("POST /rechnovaServer450/IRechnova/LoadXML?pIRechnova=" + m +
                                 "&bstrInputFile=in.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 "Content-Type: application/octet-stream\r\nContent-Length: 100\r\n\r\n<");
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto descriptors = [this] {
        return std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd"), {});
    };
    EXPECT_LT(descriptors(), 290);
    test::RawClient third(m_port, "127.0.0.3");
    const auto asked = std::chrono::steady_clock::now();
    third.Send("GET /rechnovaServer450/IRechnova/GetModus?pIRechnova=" + m + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = third.ReceiveReply(10);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_TRUE(answer.rfind("HTTP/1.1 200", 0) == 0 || answer.rfind("HTTP/1.1 503", 0) == 0) << answer;
    int taken = 0;
    for (auto& upload : uploads) {
        upload->Send(std::string(99, 'x'));
        const std::string reply = upload->ReceiveReply(20);
        EXPECT_EQ(reply.find("\"abortCode\":407"), std::string::npos) << reply;
        if (reply.rfind("HTTP/1.1 400", 0) == 0) ++taken;  // the core refuses the text as an invoice
        else EXPECT_TRUE(reply.empty() || reply.rfind("HTTP/1.1 503", 0) == 0) << reply;
    }
    EXPECT_GT(taken, 0);
    EXPECT_EQ(Stop(), 0);
}

// Under a file-size limit the server lives on when its log reaches it: the
// module log goes into the archive before a line could meet the limit (no line
// lost), a write past the limit fails instead of ending the process, the server still answers,
// an upload that meets the limit is refused 415 naming the file and why, and
// the stop ends with status 0.
TEST_F(ServerTest, FileSizeLimitFailsWritesInsteadOfEndingTheServer) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 64 * 1024;
    // The program takes the lowered limit; this process writes nothing meanwhile.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    Start({"-debug"});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    const std::string m = [&] {
        HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
        EXPECT_EQ(created.status, 200) << created.body;
        return std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64());
    }();
    // Calls until the module log has met the limit (each writes a line).
    std::string config;
    for (int i = 0; i < 600; ++i)
        config += "url = \"" + m_base + "/IRechnova/GetModus?pIRechnova=" + m + "\"\noutput = \"/dev/null\"\n";
    WriteFileText(m_root + "/many.curl", config);
    test::Capture("curl -s --noproxy '*' -K " + ShellQuote(m_root + "/many.curl"), false);
    // The module log met the limit less a line and went into the archive, a new one was begun.
    const std::string archived = DataDir() + "/archive/" + std::to_string([] {
        const time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        return local.tm_year + 1900;
    }()) + "/RechnovaServer450_001.log.txt";
    EXPECT_GE(std::filesystem::file_size(archived), 60u * 1024);
    EXPECT_LE(std::filesystem::file_size(archived), 64u * 1024);
    EXPECT_LT(std::filesystem::file_size(LogFile()), 64u * 1024);
    EXPECT_EQ(ReadFileText(LogFile()).find("could not be written"), std::string::npos);  // no line lost
    EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + m).status, 200);
    const HttpReply upload = Curl("POST", m_base + "/IRechnova/LoadXML?pIRechnova=" + m + "&bstrInputFile=big.xml",
                                  "application/octet-stream", Body(std::string(100 * 1024, 'x')));
    EXPECT_EQ(upload.status, 400);
    EXPECT_NE(upload.body.find("\"abortCode\":415"), std::string::npos) << upload.body;
    EXPECT_NE(upload.body.find("\"pbstrAbort\":\"The upload [big.xml] could not be written: the file-size limit is reached"),
              std::string::npos)
        << upload.body;
    EXPECT_EQ(Stop(), 0) << ReadFileText(m_root + "/out.txt");
}

// The server reads no file-size limit before a log line (it learns a lowered
// limit from the line that meets it). Under a limit lowered while it runs,
// both logs go on in new files and every call is answered: no line is lost,
// every call's module-log entry is in a file of the log, whole, and the
// archived full files hold whole lines only. With a limit so low that no line
// fits after a new file's head the calls are answered, their lines lost,
// counted, and noted in each log once the limit is lifted; no piece of them stays.
TEST_F(ServerTest, LogsGoOnInNewFilesUnderALimitLoweredWhileTheServerRuns) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    const std::string archive = DataDir() + "/archive/" + std::to_string([] {
        const time_t now = time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        return local.tm_year + 1900;
    }());
    // The module log's files, the archived ones first.
    const auto moduleLog = [&] {
        std::vector<std::string> files;
        for (int n = 1;; ++n) {
            char name[48];
            std::snprintf(name, sizeof name, "/RechnovaServer450_%03d.log.txt", n);
            if (!std::filesystem::exists(archive + name)) break;
            files.push_back(ReadFileText(archive + name));
        }
        files.push_back(ReadFileText(LogFile()));
        return files;
    };
    const auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
        return n;
    };
    // Every line of a file ends with CR LF, and every entry line is the whole element.
    const auto whole = [](const std::string& text) {
        if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) return false;
        for (size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
            const std::string line = text.substr(pos, end - pos);
            if (line.find(":entry ") != std::string::npos && line.compare(line.size() - 2, 2, "/>") != 0) return false;
        }
        return true;
    };
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "the limit a few bytes past the smaller log" : "no line fits after a head");
        std::filesystem::remove_all(DataDir() + "/archive");
        std::filesystem::remove(LogFile());
        std::filesystem::remove(SessionLogFile());
        const std::string m = ServeWithManager();
        ASSERT_FALSE(m.empty());
        const auto call = [&] { return Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + m).status; };
        for (int i = 0; i < 5; ++i) ASSERT_EQ(call(), 200);
        const std::string module = ReadFileText(LogFile());
        const std::string session = ReadFileText(SessionLogFile());
        const size_t perCall = count(module, "GetModus") / 5;
        ASSERT_GT(perCall, 0u) << module;
        const std::string sessionHeadEnd = "kavrinLog.xsd\">\r\n";
        ASSERT_NE(module.find("<!-- start session"), std::string::npos) << module;
        ASSERT_NE(session.find(sessionHeadEnd), std::string::npos) << session;
        const size_t heads = std::max(module.find("<!-- start session"), session.find(sessionHeadEnd) + sessionHeadEnd.size());
        const size_t limit = fits ? std::min(module.size(), session.size()) + 10 : heads + 20;
        const std::string prlimit = "prlimit --pid " + std::to_string(m_pid) + " --fsize=";
        ASSERT_EQ(test::Shell(prlimit + std::to_string(limit) + ":").status, 0);  // the soft limit alone
        for (int i = 0; i < 10; ++i) EXPECT_EQ(call(), 200);
        ASSERT_EQ(test::Shell(prlimit + "unlimited:").status, 0);
        EXPECT_EQ(call(), 200);
        const std::vector<std::string> modules = moduleLog();
        const std::string sessionNow = ReadFileText(SessionLogFile());
        EXPECT_GE(modules.size(), 2u);  // archived at the limit
        for (const std::string& text : modules) EXPECT_TRUE(whole(text)) << text;
        EXPECT_TRUE(whole(sessionNow)) << sessionNow;
        size_t entries = 0;
        for (const std::string& text : modules) entries += count(text, "GetModus");
        if (fits) {
            EXPECT_EQ(entries, 16 * perCall);  // every call's entry
            for (const std::string& text : modules) EXPECT_EQ(text.find("could not be written"), std::string::npos) << text;
            EXPECT_EQ(sessionNow.find("could not be written"), std::string::npos) << sessionNow;
        } else {
            EXPECT_EQ(entries, 6 * perCall);  // the ten calls' entries lost
            const std::string note = "line(s) could not be written to this log: File too large -->\r\n";
            EXPECT_NE(modules.back().find("<!-- **** " + std::to_string(10 * perCall) + " " + note), std::string::npos)
                << modules.back();
            EXPECT_NE(sessionNow.find(note), std::string::npos) << sessionNow;
            EXPECT_EQ(count(modules.back(), "GetModus"), perCall) << modules.back();  // the call after the limit
        }
        EXPECT_EQ(Stop(), 0) << ReadFileText(m_root + "/out.txt").substr(0, 4000);
    }
}

// Descriptors run short with managers: under a limit of 256 (a cap of 128, 64
// of one peer) each manager's folder lock counts under the cap, and managers
// keep half of a peer's share (32). Managers are made until refused: every one
// made has its folder locked in the core's product folder and noted, a refused
// one is answered 414 and leaves no folder anywhere, the client's connections
// are still served, and the stop leaves nothing.
TEST_F(ServerTest, ManagerFolderLocksCountUnderTheDescriptorCap) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    ServeWithDescriptorLimit(256);
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");

    std::vector<std::string> managers;
    HttpReply refused;
    for (int i = 0; i < 150 && refused.status == 0; ++i) {
        HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
        if (created.status == 200) managers.push_back(std::to_string(value::parse(created.body).at("pIRechnova").as_number().to_int64()));
        else refused = created;
    }
    ASSERT_EQ(managers.size(), 32u);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("\"abortCode\":414"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("the limit of 32 instances of this client"), std::string::npos) << refused.body;
    EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + managers.back()).status, 200);

    // Every manager folder lies in the product folder, each noted; none elsewhere.
    const auto managerFolders = [&] {
        std::vector<std::string> found;
        for (auto it = std::filesystem::recursive_directory_iterator(m_root); it != decltype(it)(); ++it)
            if (it->is_directory() && !it->is_symlink() && it->path().filename().string().rfind("Fakturo450_", 0) == 0) {
                found.push_back(it->path().parent_path().string());
                it.disable_recursion_pending();
            }
        return found;
    };
    const std::string product = rechnova::test::CoreProductFolder(WorkDir());
    const std::string notes = WorkingFolder().substr(0, WorkingFolder().size() - 1) + ".managers";
    const std::vector<std::string> folders = managerFolders();
    EXPECT_EQ(folders.size(), managers.size());
    for (const std::string& parent : folders) EXPECT_EQ(parent, product);
    EXPECT_EQ(static_cast<size_t>(std::distance(std::filesystem::directory_iterator(notes), {})), managers.size());
    const auto descriptors = std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd"), {});
    EXPECT_LT(descriptors, 250);

    // The last manager works as the first; one released makes room for another.
    HttpReply loaded = Curl("POST", m_base + "/IRechnova/LoadXML?pIRechnova=" + managers.back() + "&bstrInputFile=in.xml",
                            "application/octet-stream", Body("<invoice/>"));
    EXPECT_EQ(loaded.body.find("\"abortCode\":407"), std::string::npos) << loaded.body;
    EXPECT_EQ(Curl("PUT", m_base + "/IRechnova/PutDestructRechnova", "application/json",
                   Body("{\"pIRechnova\":" + managers.front() + "}"))
                  .status,
              200);
    EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetCreateRechnova").status, 200);

    EXPECT_EQ(Stop(), 0);
    EXPECT_TRUE(managerFolders().empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(notes), {}), 0);
}

// An outside client with curl and jq builds, writes, loads, prints and releases.
TEST_F(ServerTest, OutsideClientBuildsAndReadsInvoicesOverRestOnly) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    test::ScopedEnv lsan("LSAN_OPTIONS", PrintingServerLeakOptions());
    Start({"-debug"});
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    const std::string scratch = m_root + "/client";
    std::filesystem::create_directory(scratch);
    const std::string sample = m_root + "/payable.xml";
    rechnova::test::WritePayableQrSample(RECHNOVA_SAMPLE_DIR "/elexis_450_tg_mvg_qr.xml", sample);
    const test::ShellOutcome run =
        test::Capture("bash " + ShellQuote(RECHNOVA_TEST_DATA "/rest_client.sh") + " " +
                      ShellQuote(m_base) + " " + ShellQuote(RECHNOVA_SCHEMA_DIR) + " " +
                      ShellQuote(sample) + " " + ShellQuote(scratch));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ServerTest, ServiceRunTellsSystemdWhenListeningAndWhenStopping) {
    Configure();
    ini::DeleteKey(IniFile(), L"Settings", L"isInstalled");  // started by the service manager: the installed unit
    const std::string socketPath = m_root + "/notify";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto receive = [fd] {
        char buffer[256] = {};
        ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    };
    {
        test::ScopedEnv notify("NOTIFY_SOCKET", socketPath);
        Start({});
    }
    const std::string ready = receive();
    EXPECT_EQ(ready.rfind("READY=1", 0), 0u) << ready;
    EXPECT_NE(Curl("GET", m_base + "/x").status, 0);  // listening once READY arrived
    ::kill(m_pid, SIGTERM);
    EXPECT_EQ(receive(), "STOPPING=1");
    EXPECT_EQ(Wait(), 0);
    ::close(fd);
    EXPECT_EQ(LinesWith(LogFile(), "CService::ServiceMain: <RechnovaServer450,timeout=3600s> successfully started...").size(), 1u);
    EXPECT_EQ(LinesWith(LogFile(), "CService::ServiceMain: <RechnovaServer450> successfully stopped...").size(), 1u);
    EXPECT_EQ(LinesWith(LogFile(), "End   of CEndpointHandler::RunSanityChecks(doDelete) = (0,0)").size(), 1u);
}

TEST_F(ServerTest, HttpsEndpointWithTheConfiguredCertificate) {
    const std::string key = m_root + "/key.pem";
    const std::string certificate = m_root + "/cert.pem";
    const test::ShellOutcome made = test::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                                "-addext subjectAltName=IP:127.0.0.1 -keyout " + ShellQuote(key) +
                                                " -out " + ShellQuote(certificate));
    ASSERT_EQ(made.status, 0) << made.output;
    Configure();
    m_base = "https://127.0.0.1:" + std::to_string(m_port) + "/rechnovaServer450";
    ini::WriteString(IniFile(), L"Settings", L"Endpoint", sys::FromUtf8(m_base));
    ini::WriteString(IniFile(), L"Settings", L"TlsCertificateFile", sys::FromUtf8(certificate));
    ini::WriteString(IniFile(), L"Settings", L"TlsKeyFile", sys::FromUtf8(key));
    // OpenSSL keeps an error queue per thread of the HTTP library, which is still
    // running when the leak check looks at the ending process.
    const std::string suppressions = m_root + "/lsan.supp";
    WriteFileText(suppressions, "leak:libcrypto.so\n");
    test::ScopedEnv lsan("LSAN_OPTIONS", "suppressions=" + suppressions);
    Start({"-debug"});
    HttpReply reply;
    for (int i = 0; i < 300 && reply.status == 0; ++i) {
        reply = Curl("GET", m_base + "/IRechnova", "", "", "--cacert " + ShellQuote(certificate));
        if (reply.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "{\"abortCode\":401,\"pbstrAbort\":\"The URI path [/IRechnova] is not valid\"}");
    // Plain HTTP on that port gets no answer of the REST protocol.
    EXPECT_NE(Curl("GET", "http://127.0.0.1:" + std::to_string(m_port) + "/rechnovaServer450/IRechnova").status, 400);
    EXPECT_EQ(Stop(), 0) << ReadFileText(m_root + "/out.txt");
}

TEST_F(ServerTest, ListenerThatCannotOpenEndsWithAFailure) {
    Configure();
    // The port is taken by another listener.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    test::ShellOutcome run = Run("-debug");
    ::close(fd);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Listening on endpoint <" + m_base + "> failed"), std::string::npos) << run.output;
    EXPECT_EQ(LinesWith(LogFile(), "Listening on endpoint <" + m_base + "> failed").size(), 1u);
    EXPECT_EQ(Setting(L"ProcStartTime"), L"0");
}

// A start with a settings file that exists but cannot be read, or holds a number
// its grammar refuses, ends at once with 1 naming the file and why: it never
// serves on defaults, and leaves the data folder as it was (no log, no defaults).
TEST_F(ServerTest, ASettingsFileThatCannotServeStopsTheStart) {
    const struct {
        const char* name;
        std::string line;  // added to a good file; empty: the file is a folder
        std::string said;  // after "RechnovaServer450: "
    } cases[] = {
        {"a folder", "", "the settings file " + IniFile() + " cannot be read: it is a folder"},
        {"not text", std::string("logLevel=1\0", 11), "the settings file " + IniFile() + " cannot be read: it is not text"},
        {"a size with its unit", "MaxUploadBytes=5 MB",
         IniFile() + ": [Settings] MaxUploadBytes=5 MB is refused: whole decimal digits expected"},
        {"an exponent", "MaxJsonBytes=2e6", IniFile() + ": [Settings] MaxJsonBytes=2e6 is refused"},
        {"a count beyond 64 bits", "MaxManagers=99999999999999999999",
         IniFile() + ": [Settings] MaxManagers=99999999999999999999 is refused: at most 9223372036854775807"},
        {"a negative bound", "MaxWorkingFolderBytes=-1", IniFile() + ": [Settings] MaxWorkingFolderBytes=-1 is refused"},
        {"an idle limit in hex", "Interface_Max_Inactivity_Sec=0x10",
         IniFile() + ": [Settings] Interface_Max_Inactivity_Sec=0x10 is refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(IniFile());
        std::filesystem::remove(LogFile());
        Configure();
        if (!c.line.empty()) {
            std::string content = ReadFileText(IniFile());
            content.insert(content.find("[PARAMS]"), c.line + "\r\n");
            WriteFileText(IniFile(), content);
        } else {
            std::filesystem::remove(IniFile());
            std::filesystem::create_directory(IniFile());
        }
        const std::string before = c.line.empty() ? std::string() : ReadFileText(IniFile());
        Start({"-debug"});
        EXPECT_EQ(Wait(), 1);
        const std::string said = ReadFileText(m_root + "/out.txt");
        EXPECT_NE(said.find(std::string("RechnovaServer450: ") + c.said), std::string::npos) << said;
        EXPECT_NE(said.find("the server does not start"), std::string::npos) << said;
        if (!c.line.empty()) {
            EXPECT_EQ(ReadFileText(IniFile()), before);
        }
        EXPECT_FALSE(std::filesystem::exists(LogFile()));
        EXPECT_FALSE(std::filesystem::exists(WorkingFolder()));
        EXPECT_EQ(Curl("GET", m_base + "/x").status, 0);
    }
}

// systemctl, started by -install, starts with no signal blocked and none
// ignored, whatever the server itself blocks or ignores.
TEST_F(ServerTest, SystemctlStartsWithDefaultSignals) {
    const std::string seen = m_root + "/systemctl-signals";
    const std::string systemctl = m_root + "/systemctl";
    test::ScopedEnv serviceData("RECHNOVA_SERVICE_DATA_DIR", m_root + "/service");
    test::ScopedEnv fake("RECHNOVA_SYSTEMCTL", systemctl);
    ASSERT_TRUE(RegisterCore());  // -install goes on to systemctl only with a registry that can serve
    // Read by the shell's own builtins: a child (grep) would race the shell, which
    // blocks every signal while it starts one and restores its mask afterwards.
    WriteFileText(systemctl, "#!/bin/sh\nwhile read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; "
                             "done </proc/self/status >>" + ShellQuote(seen) + "\nexit 1\n");
    ::chmod(systemctl.c_str(), 0700);
    EXPECT_EQ(Run("-install").status, 1);
    // The masks of signals 1-31 (the C library keeps two of its own above them).
    const std::string masks = ReadFileText(seen);
    const size_t blocked = masks.find("SigBlk:\t"), ignored = masks.find("SigIgn:\t");
    ASSERT_TRUE(blocked != std::string::npos && ignored != std::string::npos) << masks;
    EXPECT_EQ(std::stoull(masks.substr(blocked + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << masks;
    EXPECT_EQ(std::stoull(masks.substr(ignored + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << masks;
}

// An -install that systemctl refuses (no systemd, or not root) leaves nothing
// behind and says what to do instead; -uninstall removes what an install of
// an older build left; the uninstall texts do not ask to install.
TEST_F(ServerTest, FailedInstallLeavesNothingBehind) {
    const std::string service = m_root + "/service";
    const std::string unit = UnitDir() + "/RechnovaServer450.service";
    const std::string calls = m_root + "/systemctl-calls";
    const std::string systemctl = m_root + "/systemctl";
    test::ScopedEnv serviceData("RECHNOVA_SERVICE_DATA_DIR", service);
    test::ScopedEnv fake("RECHNOVA_SYSTEMCTL", systemctl);
    ASSERT_TRUE(RegisterCore());
    auto systemctlAnswers = [&](int status) {
        WriteFileText(systemctl,
                      "#!/bin/sh\necho \"$*\" >>" + ShellQuote(calls) + "\nexit " + std::to_string(status) + "\n");
        ::chmod(systemctl.c_str(), 0700);
        std::filesystem::remove(calls);
    };

    systemctlAnswers(1);
    test::ShellOutcome failed = Run("-install");
    EXPECT_EQ(failed.status, 1);
    const std::vector<std::string> failedSays = {"systemctl daemon-reload failed",
                                                 "the unit " + unit + " is removed again",
                                                 "nothing is installed (" + service + " is removed again)",
                                                 "RechnovaServer450 -debug", "RECHNOVA_UNIT_DIR"};
    for (const std::string& says : failedSays)
        EXPECT_NE(failed.output.find(says), std::string::npos) << says << "\n" << failed.output;
    // The user reads no internal trace tag.
    EXPECT_EQ(failed.output.find("TRACE("), std::string::npos) << failed.output;
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::exists(service));
    EXPECT_EQ(ReadFileText(calls), "daemon-reload\n");

    // A state folder that was there (the settings of an earlier install) stays,
    // with the registry as it was and the flag "0".
    std::filesystem::create_directory(service);
    WriteFileText(service + "/RechnovaServer450.ini",
                  "[Settings]\r\nEndpoint=http://localhost:20000/rechnovaServer450\r\n");
    EXPECT_EQ(Run("-install").status, 1);
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::exists(service + "/registry"));
    EXPECT_EQ(ini::GetString(service + "/RechnovaServer450.ini", L"Settings", L"isInstalled", L""), L"0");
    EXPECT_EQ(ini::GetString(service + "/RechnovaServer450.ini", L"Settings", L"Endpoint", L""),
              L"http://localhost:20000/rechnovaServer450");

    // What an older build's failed install left: the unit and the state folder.
    WriteFileText(unit, "[Unit]\n");
    WriteFileText(service + "/registry", "caller's registry\n");
    EXPECT_NE(Run("-status").output.find("Service existance:        <not installed; a failed -install left the unit, "
                                         "-uninstall removes it>\n"),
              std::string::npos);
    std::filesystem::remove(calls);
    test::ShellOutcome cleaned = Run("-uninstall");
    EXPECT_EQ(cleaned.status, 0) << cleaned.output;
    EXPECT_EQ(cleaned.output, "RestWebservice <RechnovaServer450> was not installed; removed what an earlier -install "
                              "left: " + unit + ", " + service + "\n");
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_FALSE(std::filesystem::exists(service));
    EXPECT_EQ(ReadFileText(calls), "disable RechnovaServer450.service\ndaemon-reload\n");
    test::ShellOutcome again = Run("-uninstall");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.output, "RestWebservice <RechnovaServer450> is not installed: nothing to uninstall.\n");
    EXPECT_FALSE(std::filesystem::exists(service));
    // The folder of a service that ran (its log is there) is kept.
    std::filesystem::create_directory(service);
    WriteFileText(service + "/RechnovaServer450.log.txt", "log\n");
    EXPECT_EQ(Run("-uninstall").status, 1);
    EXPECT_TRUE(std::filesystem::exists(service + "/RechnovaServer450.log.txt"));

    // With systemctl answering, the unit is enabled through it and stays.
    systemctlAnswers(0);
    test::ShellOutcome installed = Run("-install");
    EXPECT_EQ(installed.status, 0) << installed.output;
    EXPECT_TRUE(std::filesystem::exists(unit));
    EXPECT_EQ(ReadFileText(calls), "daemon-reload\nenable RechnovaServer450.service\n");
    // A reinstall that systemctl refuses puts the older unit back; the flag says it failed.
    const std::string before = ReadFileText(unit);
    systemctlAnswers(1);
    EXPECT_EQ(Run("-install").status, 1);
    EXPECT_EQ(ReadFileText(unit), before);
    EXPECT_EQ(ini::GetString(service + "/RechnovaServer450.ini", L"Settings", L"isInstalled", L""), L"0");
}

// A program the service's own account cannot reach is refused by -install into
// systemd's folder, with the reason.
TEST(ServiceUnreachable, HomeFoldersAndClosedFolders) {
    rechnova::test::TempEnvironment env;
    const std::string closed = env.Root() + "/closed";
    std::filesystem::create_directories(closed + "/bin");
    WriteFileText(closed + "/bin/RechnovaServer450", "");
    ::chmod((closed + "/bin/RechnovaServer450").c_str(), 0755);
    ::chmod(closed.c_str(), 0700);
    // A link the service's /tmp does not hold, to a program it could run.
    char links[] = "/tmp/rechnova-link-XXXXXX";
    ASSERT_NE(::mkdtemp(links), nullptr);
    ::chmod(links, 0755);
    const std::string link = std::string(links) + "/env";
    ASSERT_EQ(::symlink("/usr/bin/env", link.c_str()), 0);
    const struct {
        std::string program;
        std::string reason;  // part of the reason; empty: reachable
        bool library = false;
    } cases[] = {
        {"/home/anna/rechnova/bin/RechnovaServer450", "lies under /home, which the service cannot use"},
        {"/root/rechnova/bin/RechnovaServer450", "lies under /root"},
        {"/run/user/1000/rechnova/bin/RechnovaServer450", "lies under /run/user"},
        {"/home", "lies under /home"},
        {closed + "/bin/RechnovaServer450", "the folder " + closed + " is closed to other users (mode 0700)"},
        {"/tmp/rechnova/bin/RechnovaServer450", "lies under /tmp, which the service does not see"},
        {"/var/tmp/rechnova/lib/libRechnova450.so", "lies under /var/tmp, which the service does not see"},
        {"/tmpfiles/rechnova/bin/RechnovaServer450", ""},
        {"/homework/rechnova/bin/RechnovaServer450", ""},
        {"/usr/bin/env", ""},
        {link, "lies under /tmp, which the service does not see"},
        {"lib/libRechnova450.so", "is no absolute path"},
        {"/etc/passwd", "cannot be run by other users (mode 0644)"},
        {"/etc/passwd", "", true},  // a library needs to be readable only
    };
    for (const auto& c : cases) {
        const std::string reason = CBaseService::ServiceUnreachableReason(c.program, c.library);
        if (c.reason.empty()) {
            EXPECT_EQ(reason, "") << c.program;
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.program << ": " << reason;
        }
    }
    ::chmod(closed.c_str(), 0700 | 0055);
    std::filesystem::remove_all(links);
}

// -install refuses a class registry that could not serve: none, one without the
// core, one whose core is gone; for the unit systemd runs, also one that names a
// program or library the service cannot reach (here under /tmp, which PrivateTmp
// hides). Nothing is installed then.
TEST_F(ServerTest, InstallRefusesARegistryThatCannotServe) {
    const std::string unit = UnitDir() + "/RechnovaServer450.service";
    const std::string file = RegistryFile();
    auto refused = [&](const std::string& says) {
        const test::ShellOutcome outcome = Run("-install");
        EXPECT_EQ(outcome.status, 1) << outcome.output;
        EXPECT_NE(outcome.output.find("-install: " + says), std::string::npos) << says << "\n" << outcome.output;
        EXPECT_FALSE(std::filesystem::exists(unit));
        EXPECT_NE(Setting(L"isInstalled"), L"1");
    };
    std::filesystem::remove(file);
    refused("there is no class registry at " + file);
    const test::ShellOutcome renderer =
        test::Shell(ShellQuote(RECHNOVA_BIN_DIR "/regsvr") + " " + ShellQuote(RECHNOVA_LIB_DIR "/libReportView.so"));
    ASSERT_EQ(renderer.status, 0) << renderer.output;
    refused("the class registry " + file + " names no core (Rechnova450.Rechnova)");
    // A core whose registered file is gone since (a prefix removed).
    ASSERT_TRUE(RegisterCore());
    const std::optional<std::wstring> clsid = registry::GetValue(L"Rechnova450.Rechnova\\CLSID");
    ASSERT_TRUE(clsid.has_value());
    const std::string gone = m_root + "/gone/libRechnova450.so";
    ASSERT_EQ(registry::SetValue(L"CLSID\\" + *clsid + L"\\InprocServer32", L"", sys::FromUtf8(gone)), S_OK);
    refused("the class registry " + file + " names " + gone + " (" + sys::ToUtf8(*clsid) + "), which does not exist");
    // A relative name: the service would resolve it against a folder of its own.
    ASSERT_EQ(registry::SetValue(L"CLSID\\" + *clsid + L"\\InprocServer32", L"", L"lib/libRechnova450.so"), S_OK);
    refused("the class registry " + file + " names lib/libRechnova450.so (" + sys::ToUtf8(*clsid) +
            "), which is no absolute path");
    ASSERT_TRUE(RegisterCore());
    const test::ShellOutcome installed = Run("-install");
    EXPECT_EQ(installed.status, 0) << installed.output;
    // The unit's sandbox sees the registered core unless the build tree itself lies
    // where the service cannot look (under /tmp or a home folder): then it names a library there.
    const std::string coreUnseen = CBaseService::ServiceUnreachableReason(RECHNOVA_LIB_DIR "/libRechnova450.so", true);
    if (coreUnseen.empty())
        EXPECT_EQ(CBaseService::ServiceRegistryProblem(true), "");
    else
        EXPECT_NE(CBaseService::ServiceRegistryProblem(true).find(" names " RECHNOVA_LIB_DIR "/"), std::string::npos)
            << coreUnseen;
    // Under systemd's sandbox a library under /tmp is out of the service's sight.
    char hidden[] = "/tmp/rechnova-hidden-XXXXXX";
    const int fd = ::mkstemp(hidden);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::chmod(hidden, 0755);
    EXPECT_EQ(registry::SetValue(L"CLSID\\{00000000-0000-0000-0000-000000000097}\\InprocServer32", L"",
                                 sys::FromUtf8(hidden)),
              S_OK);
    EXPECT_EQ(CBaseService::ServiceRegistryProblem(false), "");
    const std::string sandboxed = CBaseService::ServiceRegistryProblem(true);
    EXPECT_NE(sandboxed.find(std::string(hidden) + " lies under /tmp, which the service does not see"),
              std::string::npos)
        << sandboxed;
    ::unlink(hidden);
}

// A rehearsal (the unit into a folder of the caller's own) judges as root's -install does:
// what that would refuse (a program or a registered library under /tmp, which the unit's
// PrivateTmp hides) is named as a warning, and the rehearsal still installs, exit 0.
TEST_F(ServerTest, RehearsalWarnsWhatRootsInstallWouldRefuse) {
    ASSERT_TRUE(RegisterCore());
    char hidden[] = "/tmp/rechnova-rehearsal-XXXXXX";
    ASSERT_NE(::mkdtemp(hidden), nullptr);
    ::chmod(hidden, 0755);
    const std::string copy = std::string(hidden) + "/RechnovaServer450";
    ASSERT_TRUE(std::filesystem::copy_file(kProgram, copy));
    const std::string library = std::string(hidden) + "/libHidden.so";
    WriteFileText(library, "");
    ::chmod(library.c_str(), 0644);
    const std::string warning = "-install: warning: a rehearsal (the unit goes to " + UnitDir() +
                                ", which systemd does not read); root's -install into /etc/systemd/system would "
                                "refuse this: ";
    const struct {
        std::string program;
        bool hiddenLibrary;  // the registry names a library under /tmp as well
        std::string refused;
    } cases[] = {
        {copy, false, copy + " lies under /tmp, which the service does not see"},
        {kProgram, true, "the class registry " + RegistryFile() + " names " + library},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        if (c.hiddenLibrary) {
            ASSERT_EQ(registry::SetValue(L"CLSID\\{00000000-0000-0000-0000-000000000098}\\InprocServer32", L"",
                                         sys::FromUtf8(library)),
                      S_OK);
        }
        const test::ShellOutcome installed = test::Capture(ShellQuote(c.program) + " -install");
        EXPECT_EQ(installed.status, 0) << installed.output;
        EXPECT_NE(installed.output.find(warning), std::string::npos) << installed.output;
        EXPECT_NE(installed.output.find(c.refused), std::string::npos) << installed.output;
        EXPECT_NE(installed.output.find("was successfully installed!"), std::string::npos) << installed.output;
        EXPECT_EQ(Setting(L"isInstalled"), L"1");
        EXPECT_EQ(test::Capture(ShellQuote(c.program) + " -uninstall").status, 0);
    }
    std::filesystem::remove_all(hidden);
}

// The admin commands act on the installed service's settings, whatever data
// folder the caller has, and place a registry the service can read.
TEST_F(ServerTest, AdminCommandsShareTheServicesSettingsFile) {
    const std::string service = m_root + "/service";
    const std::string caller = m_root + "/caller";
    std::filesystem::create_directory(caller);
    ASSERT_TRUE(RegisterCore());
    const std::string callers = ReadFileText(RegistryFile());
    test::ScopedEnv serviceData("RECHNOVA_SERVICE_DATA_DIR", service);
    test::ScopedEnv callerData("RECHNOVA_DATA_DIR", caller);

    ASSERT_EQ(Run("-install").status, 0);
    const std::string ini = service + "/RechnovaServer450.ini";
    EXPECT_EQ(ini::GetString(ini, L"Settings", L"isInstalled", L""), L"1");
    EXPECT_EQ(ReadFileText(service + "/registry"), callers);
    struct stat info {};
    ASSERT_EQ(::stat(service.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(Run("-setport 20000").status, 0);
    EXPECT_EQ(ini::GetString(ini, L"Settings", L"Endpoint", L""), L"http://localhost:20000/rechnovaServer450");
    EXPECT_NE(Run("-status").output.find("Active Endpoint:          <http://localhost:20000/rechnovaServer450>"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(caller + "/RechnovaServer450.ini"));
    // The service (started by the unit with its data folder) reads the same file.
    CServerSettings settings(ini);
    EXPECT_EQ(settings.GetEndpoint(), "http://localhost:20000/rechnovaServer450");
}

// A stop ends the process within a few seconds whatever its clients do: uploads
// that trickle in, a client that stops in the middle of its headers, a download
// of a FIFO planted in the working folder.
TEST_F(ServerTest, StopEndsTheProcessWithStuckClients) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    std::filesystem::create_directories(WorkingFolder());
    ::chmod((WorkDir() + "/kavrin").c_str(), 0700);
    ::chmod(WorkingFolder().c_str(), 0700);
    ASSERT_EQ(::mkfifo((WorkingFolder() + "pipe.xml").c_str(), 0600), 0);
    const std::string m = ServeWithManager();
    ASSERT_FALSE(m.empty());

    std::vector<std::unique_ptr<test::RawClient>> clients;
    for (int i = 0; i < 41; ++i) {
        clients.push_back(std::make_unique<test::RawClient>(m_port));
        clients.back()->Send("POST /rechnovaServer450/IRechnova/LoadXML?pIRechnova=" + m +
                             "&bstrInputFile=in.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/octet-stream\r\nContent-Length: 8500\r\n\r\n<");
    }
    clients.push_back(std::make_unique<test::RawClient>(m_port));
    clients.back()->Send("GET /rechnovaServer450/IRechnova/GetCreateRechnova HTTP/1.1\r\nHo");
    auto fifo = std::async(std::launch::async, [this] {
        return Curl("GET", m_base + "/files/pipe.xml", "", "", "--max-time 30");
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const auto start = std::chrono::steady_clock::now();
    ::kill(m_pid, SIGTERM);
    int status = -1;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(m_pid, 0) << "still running 30 s after SIGTERM";
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fifo.get().status, 404);
    EXPECT_EQ(LinesWith(LogFile(), "<!-- end session ").size(), 1u);
}

// A stop with thousands of kept managers releases every one of them and ends
// with status 0 and its "end session" line: the stop's backstop does not cut a
// stop that is still releasing.
TEST_F(ServerTest, StopReleasesManyKeptManagersAndEndsItsSession) {
    Configure();
    ASSERT_TRUE(RegisterCore());
    Start({"-debug"});
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    constexpr int kClients = 4;
    constexpr int kManagersEach = 500;
    std::vector<std::future<int>> created;
    for (int c = 0; c < kClients; ++c) {
        created.push_back(std::async(std::launch::async, [this] {
            web::http::client::http_client client(m_base);
            int made = 0;
            for (int i = 0; i < kManagersEach; ++i) {
                web::http::http_response reply = client.request(web::http::methods::GET, "/IRechnova/GetCreateRechnova").get();
                made += reply.status_code() == web::http::status_codes::OK ? 1 : 0;
                reply.extract_string().get();
            }
            return made;
        }));
    }
    int managers = 0;
    for (auto& made : created) managers += made.get();
    ASSERT_EQ(managers, kClients * kManagersEach);

    EXPECT_EQ(Stop(), 0) << ReadFileText(m_root + "/out.txt");
    EXPECT_EQ(LinesWith(LogFile(), "interface=[IRechnova]").size(), static_cast<size_t>(managers));
    EXPECT_EQ(LinesWith(LogFile(), "Stop did not end the process in time").size(), 0u);
    EXPECT_EQ(LinesWith(LogFile(), "<!-- end session ").size(), 1u);
}

// Bodies over their limits leave the server's memory as it was: refused by their
// declared length before they are read, or cut off at the limit when they come
// in chunks. The peak is the server's VmHWM.
TEST_F(ServerTest, BodiesOverTheirLimitsLeaveThePeakMemory) {
    Configure();
    ini::WriteString(IniFile(), L"Settings", L"MaxJsonBytes", L"1048576");
    ini::WriteString(IniFile(), L"Settings", L"MaxUploadBytes", L"1048576");
    ASSERT_TRUE(RegisterCore());
    const std::string m = ServeWithManager();
    ASSERT_FALSE(m.empty());
    const long before = PeakKb();
    ASSERT_GT(before, 0);

    const size_t size = 64u << 20;
    const std::string body = m_root + "/big";
    {
        std::string json = "{\"pIRechnova\":" + m + ",\"bstrText\":\"";
        json += std::string(size - json.size() - 2, 'x') + "\"}";
        WriteFileText(body, json);
    }
    const std::string chunked = "-H 'Transfer-Encoding: chunked'";
    const std::string upload = m_base + "/IRechnova/LoadXML?pIRechnova=" + m + "&bstrInputFile=big.xml";
    struct Case {
        const char* what;
        std::string method, url, type, extra;
    };
    const Case cases[] = {
        {"JSON with its length", "PUT", m_base + "/IRechnova/SetLogo", "application/json", ""},
        {"JSON in chunks", "POST", m_base + "/IRechnova/SetLogo", "application/json", chunked},
        {"upload with its length", "POST", upload, "application/octet-stream", ""},
        {"upload in chunks", "POST", upload, "application/octet-stream", chunked},
    };
    for (const Case& c : cases) {
        HttpReply reply = Curl(c.method, c.url, c.type, body, c.extra + " --max-time 60");
        // A client still sending when the connection ends may miss the reply
        // (curl then shows nothing, or only the "100 Continue" before it).
        if (reply.status != 0 && reply.status != 100) {
            EXPECT_EQ(reply.status, 400) << c.what;
            EXPECT_NE(reply.body.find("\"abortCode\":413"), std::string::npos) << c.what << ": " << reply.body;
        }
    }
    // Still serving, with no stored copy of the refused uploads.
    EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + m).status, 200);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(WorkingFolder()), {}), 0);
    const long after = PeakKb();
    // A body held whole would raise the peak by at least its 64 MiB; what is read
    // of these (some MiB, more with the sanitizer's quarantine) stays well below half.
    EXPECT_LT(after - before, 32 * 1024) << "VmHWM " << before << " kB before, " << after << " kB after";
    EXPECT_EQ(Stop(), 0);
}

// 64 clients send a JSON body at MaxJsonBytes (1 MiB) at once, of small members
// (whose parsed values would take many times the text: refused unparsed past
// the value budget) or of one long text (parsed): the bodies in flight are held
// to a budget (those past it are answered 503 at once), so the server's peak
// grows by less than 256 MiB, and it still serves.
TEST_F(ServerTest, ConcurrentJsonBodiesStayWithinTheirBudget) {
    Configure();
    ini::WriteString(IniFile(), L"Settings", L"MaxJsonBytes", L"1048576");
    ASSERT_TRUE(RegisterCore());
    const std::string m = ServeWithManager();
    ASSERT_FALSE(m.empty());
    std::string members = "{\"pIRechnova\":" + m;
    for (int i = 0; members.size() < (1u << 20) - 16; ++i) members += ",\"a" + std::to_string(i) + "\":1";
    members += "}";
    std::string text = "{\"pIRechnova\":" + m + ",\"bstrText\":\"";
    text += std::string((1u << 20) - text.size() - 2, 'x') + "\"}";
    for (const std::string* json : {&members, &text}) {
        const long before = PeakKb();
        ASSERT_GT(before, 0);
        const std::string body = m_root + "/body.json";
        WriteFileText(body, *json);
        std::string command = "for i in $(seq 64); do curl -sS --noproxy '*' --max-time 60 -o /dev/null -w '%{http_code}\\n' -X PUT"
                              " -H 'Content-Type: application/json' --data-binary @" + ShellQuote(body) + " " +
                              ShellQuote(m_base + "/IRechnova/SetLogo") + " & done; wait";
        const test::ShellOutcome outcome = test::Capture(command, false);
        std::istringstream lines(outcome.output);
        int served = 0;
        int refused = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line == "503") ++refused;
            else if (line == "200" || line == "400") ++served;
        }
        EXPECT_GT(served, 0) << outcome.output;
        EXPECT_EQ(served + refused, 64) << outcome.output;
        EXPECT_LT(PeakKb() - before, 256 * 1024) << "VmHWM " << before << " kB before, " << PeakKb() << " kB after";
        EXPECT_EQ(Curl("GET", m_base + "/IRechnova/GetModus?pIRechnova=" + m).status, 200);
    }
    EXPECT_EQ(Stop(), 0);
}

// A class registry that is there but cannot be read is named with why by both of the server's
// readers, never taken for a missing one or one without the core: -install (which would copy it
// for the service) refuses naming the file and what it is, and a server's creation of a manager
// answers 404 saying the registry cannot be read while its log names the file and why.
TEST_F(ServerTest, InstallAndCreationSayWhyTheRegistryIsNotRead) {
    const std::string folder = m_root + "/forms";
    const std::string file = folder + "/registry";
    const struct {
        const char* name;
        mode_t type;  // what the path names; 0: RECHNOVA_REGISTRY is the relative "forms/registry"
        std::string says;
    } forms[] = {
        {"a FIFO", S_IFIFO, "is not read: it is a FIFO, not a regular file"},
        {"a socket", S_IFSOCK, "is not read: it is a socket, not a regular file"},
        {"a folder holding a FIFO", S_IFDIR, "is not read: it is a FIFO, not a regular file"},
        {"more than 16 MiB", S_IFREG, "is not read: it holds more than the 16 MiB (16777216 bytes)"},
        {"lines not understood", S_IFLNK, "holds lines that are not understood, which look-ups skip: line 3"},
        {"a relative path", 0, "is not read: its path is relative"},
    };
    const auto make = [&](mode_t type) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        if (type == S_IFIFO) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else if (type == S_IFSOCK) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(file.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(fd);
        } else if (type == S_IFDIR) {  // the path names a folder: its file "registry" is a FIFO
            std::filesystem::create_directory(file);
            ASSERT_EQ(::mkfifo((file + "/registry").c_str(), 0600), 0);
        } else if (type == S_IFREG) {
            WriteFileText(file, std::string((16u << 20) + 1, '\n'));
        } else if (type == S_IFLNK) {  // the core's key behind a line a writer refuses
            WriteFileText(file, "; the core\n[Rechnova450.Rechnova\\CLSID] ; its class\n@=\"{x}\" junk\n");
        }
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        make(form.type);
        const std::string named = form.type == 0 ? "forms/registry" : file;
        test::ScopedEnv registry("RECHNOVA_REGISTRY", named);
        const test::ShellOutcome installed = test::Capture("cd " + ShellQuote(m_root) + " && " + ShellQuote(kProgram) +
                                                           " -install");
        EXPECT_EQ(installed.status, 1) << installed.output;
        const std::string read = form.type == S_IFDIR ? file + "/registry" : named;
        EXPECT_NE(installed.output.find("-install: the class registry " + read + " " + form.says), std::string::npos)
            << installed.output;
        EXPECT_FALSE(std::filesystem::exists(UnitDir() + "/RechnovaServer450.service"));
    }
    // The creation: a server whose registry path names each form in turn.
    Configure();
    test::ScopedEnv registry("RECHNOVA_REGISTRY", file);
    make(S_IFREG);
    Start({"-debug"});
    ASSERT_TRUE(WaitForListener()) << ReadFileText(m_root + "/out.txt");
    for (const auto& form : forms) {
        if (form.type == 0) continue;  // a relative path: -install above
        SCOPED_TRACE(form.name);
        make(form.type);
        const HttpReply created = Curl("GET", m_base + "/IRechnova/GetCreateRechnova");
        EXPECT_EQ(created.status, 400) << created.body;
        EXPECT_NE(created.body.find("\"abortCode\":404"), std::string::npos) << created.body;
        EXPECT_NE(created.body.find("could not be created - the server's class registry cannot be read whole"),
                  std::string::npos)
            << created.body;
        EXPECT_EQ(created.body.find(file), std::string::npos) << created.body;
        const std::string read = form.type == S_IFDIR ? file + "/registry" : file;
        EXPECT_EQ(AwaitLines(LogFile(), "**** the class registry " + read + " " + form.says, 1).size(), 1u);
    }
}

}  // namespace
}  // namespace rechnova::rest

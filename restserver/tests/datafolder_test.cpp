// Where each program keeps its settings and logs: without $RECHNOVA_DATA_DIR,
// in the folder of the engine's libraries, never beside the program.
#include "resttest.h"

#include <rechnova/sysutil.h>
#include <rechnova/test/shell.h>

#include <csignal>
#include <functional>
#include <set>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace rechnova::rest {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::WriteFileText;

class DataFolderTest : public test::RestTest {
protected:
    // A library folder of its own: a copy of the platform library, which the
    // programs load first through LD_LIBRARY_PATH and which decides their data folder.
    std::string Lib() const { return m_root + "/prefix/lib"; }

    void SetUp() override {
        RestTest::SetUp();
        fs::create_directories(Lib());
        fs::copy_file(RECHNOVA_LIB_DIR "/librechnova_platform.so", Lib() + "/librechnova_platform.so");
        m_env.emplace_back(std::make_unique<ScopedEnv>("RECHNOVA_DATA_DIR", std::nullopt));
        const char* old = std::getenv("LD_LIBRARY_PATH");
        m_env.emplace_back(
            std::make_unique<ScopedEnv>("LD_LIBRARY_PATH", Lib() + (old && *old ? ":" + std::string(old) : "")));
    }

    // Runs a program until it ends by itself, or until `done` holds and then
    // SIGTERM ends it; false when it ran on past 60 s.
    static bool RunUntil(const std::vector<std::string>& args, const std::function<bool()>& done) {
        std::vector<std::string> argv = args;
        std::vector<char*> raw;
        for (std::string& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        for (int i = 0; i < 600; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
            if (done && done()) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return false;
    }
};

TEST_F(DataFolderTest, EachProgramWritesIntoTheLibraryFolder) {
    // The in-process core's folder is the one its library shares with the platform library.
    EXPECT_EQ(sys::DataFolder(), RECHNOVA_LIB_DIR);
    const int port = test::FreePort();
    WriteFileText(Lib() + "/RechnovaServer450.ini",
                  "[Settings]\r\nEndpoint=http://127.0.0.1:" + std::to_string(port) +
                      "/rechnovaServer450\r\nisInstalled=1\r\n[PARAMS]\r\nTMPDIR_CSIDL=" + WorkDir() + "\r\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> written;  // files that must appear in the library folder
        std::string until;                 // a file whose text holds `untilText` ends the run
        std::string untilText;
    };
    const Case cases[] = {
        {{RECHNOVA_BIN_DIR "/RechnovaServer450", "-debug"},
         {"RechnovaServer450.ini", "RechnovaServer450.log.txt"},
         "RechnovaServer450.log.txt",
         "Start listening"},
        {{RECHNOVA_BIN_DIR "/oopProxyRechnova450", "-Embedding"}, {"oopProxyRechnovaApp450.ini"}, "", ""},
        {{RECHNOVA_BIN_DIR "/ctlEnroll", "-h"}, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const std::string lib = Lib();
        auto done = [&]() {
            return !c.until.empty() && test::ReadFileText(lib + "/" + c.until).find(c.untilText) != std::string::npos;
        };
        EXPECT_TRUE(RunUntil(c.args, c.until.empty() ? std::function<bool()>() : done));
        for (const std::string& file : c.written) EXPECT_TRUE(fs::exists(Lib() + "/" + file)) << file;
    }
    // Nothing beside the programs, nothing but these in the library folder.
    for (const char* file : {"RechnovaServer450.ini", "RechnovaServer450.log.txt", "oopProxyRechnovaApp450.ini"})
        EXPECT_FALSE(fs::exists(std::string(RECHNOVA_BIN_DIR) + "/" + file)) << file;
    const std::set<std::string> allowed = {"librechnova_platform.so", "RechnovaServer450.ini",
                                           "RechnovaServer450.log.txt", "oopProxyRechnovaApp450.ini",
                                           "oopProxyRechnova450.log.txt"};
    for (const auto& entry : fs::directory_iterator(Lib()))
        if (entry.is_regular_file()) {
            EXPECT_EQ(allowed.count(entry.path().filename().string()), 1u) << entry.path();
        }
}

}  // namespace
}  // namespace rechnova::rest

// The REST server program as a peer of a core test: started on a free loopback port with the
// test's data and working folders, called with curl, stopped by its process id.
#pragma once

#include <rechnova/test/environment.h>
#include <rechnova/test/freeport.h>
#include <rechnova/test/shell.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace rechnova::test {

class RestPeer {
public:
    ~RestPeer() { Stop(); }

    // Starts the server with an endpoint of its own in the data folder's settings, its output
    // to `outFile`; true once it answers.
    bool Start(const std::string& dataDir, const std::string& workDir, const std::string& outFile) {
        m_base = "http://127.0.0.1:" + std::to_string(FreePort()) + "/rechnovaServer450";
        WriteFileText(dataDir + "/RechnovaServer450.ini", "[Settings]\r\nEndpoint=" + m_base +
                                                              "\r\nisInstalled=1\r\n[PARAMS]\r\nTMPDIR_CSIDL=" +
                                                              workDir + "\r\n");
        const std::string program = RECHNOVA_BIN_DIR "/RechnovaServer450";
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-debug"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawn(&m_server, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return false;
        for (int i = 0; i < 300; ++i) {
            if (Shell("curl -sS --noproxy '*' -o /dev/null " + ShellQuote(m_base + "/x")).status == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the REST server did not listen: " << ReadFileText(outFile);
        return false;
    }
    void Stop() {
        if (m_server <= 0) return;
        ::kill(m_server, SIGTERM);
        for (int i = 0; i < 600 && ::waitpid(m_server, nullptr, WNOHANG) != m_server; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(m_server, SIGKILL);
        ::waitpid(m_server, nullptr, 0);
        m_server = 0;
    }
    // The reply's body to the call, its HTTP status in `*status` when asked; a body, when given,
    // is sent from the file with its type.
    std::string Call(const std::string& method, const std::string& path, const std::string& type = "",
                     const std::string& bodyFile = "", int* status = nullptr) const {
        std::string command = "curl -sS --noproxy '*' -X " + method;
        if (!type.empty()) command += " -H " + ShellQuote("Content-Type: " + type);
        if (!bodyFile.empty()) command += " --data-binary @" + ShellQuote(bodyFile);
        if (status) command += " -w '\\n%{http_code}'";
        std::string out = Shell(command + " " + ShellQuote(m_base + path)).output;
        if (status) {
            const size_t last = out.rfind('\n');
            *status = last == std::string::npos ? 0 : std::atoi(out.c_str() + last + 1);
            out.resize(last == std::string::npos ? 0 : last);
        }
        return out;
    }

private:
    pid_t m_server = 0;
    std::string m_base;
};

}  // namespace rechnova::test

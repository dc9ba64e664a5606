// The REST benchmarks' server: a temporary environment with the core
// registered, the server's settings file, and the endpoint handler with the
// method dispatch listening on a free loopback port.
#pragma once

#include "endpointhandler.h"
#include "methoddispatch.h"

#include <rechnova/test/environment.h>
#include <rechnova/test/freeport.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace rechnova::bench {

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"); -1 when there is none.
inline long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

struct RestBenchServer {
    // false (with a message) when the core could not be registered. `settings`:
    // lines of the server's [Settings] section ("MaxManagersPerClient=100\r\n").
    bool Start(const std::string& settings = "") {
        const std::string regsvr = RECHNOVA_BIN_DIR "/regsvr " RECHNOVA_LIB_DIR "/libRechnova450.so >/dev/null 2>&1";
        if (std::system(regsvr.c_str()) != 0) {
            std::fprintf(stderr, "the core could not be registered\n");
            return false;
        }
        ini = folders.DataDir() + "/RechnovaServer450.ini";
        rechnova::test::WriteFileText(ini, "[Settings]\r\n" + settings + "[PARAMS]\r\nTMPDIR_CSIDL=" + folders.WorkDir() + "\r\n");
        base = "http://127.0.0.1:" + std::to_string(rechnova::test::FreePort()) + "/rechnovaServer450";
        handler = std::make_unique<rest::CEndpointHandler>(web::uri(base), ini, std::make_unique<rest::CMethodDispatch>());
        handler->open().wait();
        return true;
    }

    rechnova::test::TempEnvironment folders;
    std::string ini;
    std::string base;
    std::unique_ptr<rest::CEndpointHandler> handler;
};

}  // namespace rechnova::bench

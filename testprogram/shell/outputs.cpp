// Output folder, program folder and the desktop opener.
#include "shell/outputs.h"

#include <rechnova/sysutil.h>
#include <rechnova/textconv.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace rechnova::testprog {

namespace {

// An empty folder stays empty, so a missing folder does not turn into "/", the root.
std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

// Creates the folder and its missing parents, 0700.
bool MakeFolders(const std::string& folder) {
    // Each round cuts the path at the next slash and creates that prefix: "/a/b/" gives "/a",
    // "/a/b" and last "/a/b/" itself, where EEXIST counts as success.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = folder.find('/', pos + 1);
        std::string part = folder.substr(0, pos);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

bool UsableInPrintTemplate(const std::string& path) {
    if (path.find_first_of(",();=\\") != std::string::npos || !IsWellFormedUtf8(path)) return false;
    for (const char* marker : {"@@@", "###", "&&&", "~~~"})
        if (path.find(marker) != std::string::npos) return false;
    return true;
}

bool RemoveOldPdf(const std::string& path, std::string& why) {
    struct stat st {};
    // lstat looks at a link itself, not at its target, so a link to a regular file is also refused
    // below.
    if (::lstat(path.c_str(), &st) != 0) return true;  // nothing there
    if (!S_ISREG(st.st_mode)) {
        why = path + " exists and is no regular file: it is not replaced";
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        why = path + " cannot be removed: " + std::strerror(errno);
        return false;
    }
    return true;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    // stat follows links: a link whose target is gone counts as not existing.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string AbsolutePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    // With the current folder "/home/u", "out" becomes "/home/u/out".
    return ::getcwd(cwd, sizeof cwd) ? WithSlash(cwd) + path : path;
}

std::string OutputFolder() {
    if (const char* set = std::getenv("RECHNOVA_TEST_OUTPUT"); set && *set) {
        std::string folder = WithSlash(AbsolutePath(set));
        // A folder that was asked for but cannot be made gives an empty result; the places further
        // down are not tried instead.
        return MakeFolders(folder) ? folder : std::string();
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) && ::access(cwd, W_OK) == 0) return WithSlash(cwd);
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.local/share";
    if (base.empty()) return std::string();
    // The base may come from the environment as a relative path, hence AbsolutePath before the
    // program's own subfolder is added.
    std::string folder = WithSlash(AbsolutePath(base)) + "rechnova/RechnovaTest/";
    return MakeFolders(folder) ? folder : std::string();
}

std::string ProgramFolder() { return WithSlash(rechnova::sys::ModuleFolder(nullptr)); }

std::string DefaultTemplateFolder() {
    std::string program = ProgramFolder();
    std::string lib = program + "../lib/";
    // The core library decides, not the folder: a ../lib/ without it is passed over.
    if (!PathExists(lib + "libRechnova450.so")) return program;
    char resolved[PATH_MAX];
    // realpath takes out the ".." and drops the closing slash, which WithSlash puts back.
    return ::realpath(lib.c_str(), resolved) ? WithSlash(resolved) : lib;
}

bool OpenWithDesktop(const std::string& path) {
    if (const char* off = std::getenv("RECHNOVA_NO_OPEN"); off && *off) return true;
    // Two forks, so that the opener is not our child and leaves no zombie.
    pid_t child = rechnova::sys::ForkForExec();
    if (child < 0) return false;
    if (child == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            rechnova::sys::DefaultSignalsForExec();
            const char* argv[] = {"xdg-open", path.c_str(), nullptr};
            ::execvp(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The status tells whether the second fork worked. The 127 of a failed exec ends the
    // grandchild and does not arrive here.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace rechnova::testprog

// Client locales made with localedef inside folders of the test's own.
#include "rechnova/test/locale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace rechnova::test {

// Compiles each locale in a child process and hands out its folder; ScopedLocale names that folder
// in the environment, switches the process over and undoes both in its destructor. The mutex is
// held during the compile, so a second caller waits for the result. A failure is kept as an empty
// path and not tried again.
const std::string& LocaleFolder(const std::string& name)
{
    // The folders live as long as the process: every test of a program shares one compile of
    // each locale (localedef takes a few seconds).
    static std::mutex mutex;
    // Never deleted. Map elements do not move on insertion, so the returned references stay valid.
    static auto* folders = new std::map<std::string, std::pair<TempFolder*, std::string>>;
    const std::lock_guard<std::mutex> lock(mutex);
    auto found = folders->find(name);
    if (found != folders->end()) return found->second.second;
    auto* folder = new TempFolder("rechnova-locale");
    std::string path;
    if (folder->Ok()) {
        // "de_DE.UTF-8" gives the source "de_DE"; the target keeps the full name.
        const std::string source = name.substr(0, name.find('.'));
        const std::string target = folder->Path() + "/" + name;
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("localedef", "localedef", "-i", source.c_str(), "-f", "UTF-8", target.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only when execlp failed; _exit skips the exit handlers copied from the
            // parent.
            _exit(127);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            path = folder->Path();
    }
    if (path.empty()) std::fprintf(stderr, "localedef could not make %s in %s\n", name.c_str(), folder->Path().c_str());
    return folders->emplace(name, std::make_pair(folder, path)).first->second.second;
}

ScopedLocale::ScopedLocale(const char* name)
{
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied, because a later setlocale may overwrite the string.
    m_previous = previous ? previous : "C";
    const std::string& folder = LocaleFolder(name);
    if (folder.empty()) return;
    m_locpath = std::make_unique<ScopedEnv>("LOCPATH", folder);
    m_lcAll = std::make_unique<ScopedEnv>("LC_ALL", name);
    // The empty name reads the environment, so both variables must be set before.
    if (!std::setlocale(LC_ALL, "")) return;
    if (std::string(name) == kTurkishLocale) {
        m_ok = std::towlower(L'I') == 0x131 && std::towupper(L'i') == 0x130;
    } else {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        m_ok = std::string(text) == "0,5";
    }
}

ScopedLocale::~ScopedLocale()
{
    std::setlocale(LC_ALL, m_previous.c_str());
    m_lcAll.reset();
    m_locpath.reset();
}

}  // namespace rechnova::test

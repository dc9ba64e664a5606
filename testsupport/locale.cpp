// A decimal-comma locale made with localedef inside a folder of the test's own.
#include "rechnova/test/locale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace rechnova::test {

const std::string& DecimalCommaLocaleFolder()
{
    // The folder lives as long as the process: every test of a program shares one compile
    // (localedef takes a few seconds).
    static TempFolder* folder = nullptr;
    static std::string path;
    static std::once_flag once;
    std::call_once(once, [] {
        folder = new TempFolder("rechnova-locale");
        if (!folder->Ok()) return;
        const std::string target = folder->Path() + "/" + kDecimalCommaLocale;
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("localedef", "localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            path = folder->Path();
        else
            std::fprintf(stderr, "localedef could not make %s in %s\n", kDecimalCommaLocale, folder->Path().c_str());
    });
    return path;
}

ScopedDecimalCommaLocale::ScopedDecimalCommaLocale()
{
    const char* previous = std::setlocale(LC_ALL, nullptr);
    m_previous = previous ? previous : "C";
    const std::string& folder = DecimalCommaLocaleFolder();
    if (folder.empty()) return;
    m_locpath = std::make_unique<ScopedEnv>("LOCPATH", folder);
    m_lcAll = std::make_unique<ScopedEnv>("LC_ALL", kDecimalCommaLocale);
    if (!std::setlocale(LC_ALL, "")) return;
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    m_ok = std::string(text) == "0,5";
}

ScopedDecimalCommaLocale::~ScopedDecimalCommaLocale()
{
    std::setlocale(LC_ALL, m_previous.c_str());
    m_lcAll.reset();
    m_locpath.reset();
}

}  // namespace rechnova::test

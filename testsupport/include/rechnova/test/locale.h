// Client locales made for the tests: a process locale that writes a decimal
// comma, as a client that takes its locale from a German, French or Italian
// desktop has, and a Turkish one, whose case mapping of "i" and "I" is not
// ASCII's (towupper('i') is U+0130, towlower('I') is U+0131).
//
// LocaleFolder makes a locale from the system's locale sources with
// localedef, once per process and name, inside a temporary folder of its own
// that lives until the process ends. ScopedLocale then puts it in force for
// its lifetime: LOCPATH and LC_ALL in the environment (so that child
// processes started meanwhile take it too) and setlocale(LC_ALL, "") for this
// process, as a desktop program does; the former locale and variables come
// back at the end.
#pragma once

#include <memory>
#include <string>

#include "rechnova/test/environment.h"

namespace rechnova::test {

// The locales' names as LC_ALL takes them.
inline constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";
inline constexpr const char* kTurkishLocale = "tr_TR.UTF-8";

// The folder to name in LOCPATH that holds the locale (one of the names above);
// empty when localedef could not make it (the reason went to standard error).
const std::string& LocaleFolder(const std::string& name);
inline const std::string& DecimalCommaLocaleFolder() { return LocaleFolder(kDecimalCommaLocale); }

class ScopedLocale {
public:
    explicit ScopedLocale(const char* name);
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    ~ScopedLocale();

    // True when the process now has the locale: for the decimal-comma locale,
    // printf("%.1f", 0.5) gives "0,5"; for the Turkish one, towlower('I') is U+0131.
    bool Ok() const { return m_ok; }

private:
    std::string m_previous;  // setlocale(LC_ALL, nullptr) before
    std::unique_ptr<ScopedEnv> m_locpath, m_lcAll;
    bool m_ok = false;
};

class ScopedDecimalCommaLocale : public ScopedLocale {
public:
    ScopedDecimalCommaLocale() : ScopedLocale(kDecimalCommaLocale) {}
};

class ScopedTurkishLocale : public ScopedLocale {
public:
    ScopedTurkishLocale() : ScopedLocale(kTurkishLocale) {}
};

}  // namespace rechnova::test

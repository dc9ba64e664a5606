// A process locale that writes a decimal comma, as a client that takes its
// locale from a German, French or Italian desktop has.
//
// DecimalCommaLocale makes de_DE.UTF-8 from the system's locale sources with
// localedef, once per process, inside a temporary folder of its own that
// lives until the process ends. ScopedDecimalCommaLocale then puts it in force
// for its lifetime: LOCPATH and LC_ALL in the environment (so that child
// processes started meanwhile take it too) and setlocale(LC_ALL, "") for this
// process, as a desktop program does; the former locale and variables come
// back at the end.
#pragma once

#include <memory>
#include <string>

#include "rechnova/test/environment.h"

namespace rechnova::test {

// The folder to name in LOCPATH that holds de_DE.UTF-8; empty when localedef
// could not make it (the reason went to standard error).
const std::string& DecimalCommaLocaleFolder();

// The locale's name as LC_ALL takes it.
inline constexpr const char* kDecimalCommaLocale = "de_DE.UTF-8";

class ScopedDecimalCommaLocale {
public:
    ScopedDecimalCommaLocale();
    ScopedDecimalCommaLocale(const ScopedDecimalCommaLocale&) = delete;
    ScopedDecimalCommaLocale& operator=(const ScopedDecimalCommaLocale&) = delete;
    ~ScopedDecimalCommaLocale();

    // True when the process now writes a decimal comma (printf("%.1f", 0.5) gives "0,5").
    bool Ok() const { return m_ok; }

private:
    std::string m_previous;  // setlocale(LC_ALL, nullptr) before
    std::unique_ptr<ScopedEnv> m_locpath, m_lcAll;
    bool m_ok = false;
};

}  // namespace rechnova::test

// C numeric conventions for the engine's work, whatever the caller's locale.
//
// A client that takes its locale from the environment (setlocale(LC_ALL, ""))
// may write a decimal comma; the engine's numbers (XML, JSON, settings, the
// PDF and SVG text that libraries write and read, libxml2's schema checks of
// xs:double) must not follow it. NumericScope puts LC_NUMERIC "C" in force
// for the calling thread for its lifetime, through uselocale, and gives the
// thread its former locale back at the end. The other categories stay the
// caller's (character classes, messages), and the caller's global locale is
// never touched.
//
// It stands at every entry into the engine: the core's method frame (every
// interface member, constructors), the renderer's member guard, the
// validators' entries and the threads the engine starts for its own work.
// Nested scopes cost one query each: a thread that already writes a decimal
// point changes nothing.
#pragma once

#include <locale.h>

namespace rechnova::sys {

class NumericScope {
public:
    NumericScope() noexcept;
    ~NumericScope();
    NumericScope(const NumericScope&) = delete;
    NumericScope& operator=(const NumericScope&) = delete;

private:
    locale_t m_previous = static_cast<locale_t>(nullptr);  // null: nothing was changed
};

// The whole "C" locale, made once per process and never freed: for the _l functions
// (strtod_l) where a text of the engine's own is read whatever the thread's locale.
locale_t CLocale() noexcept;

// True when the calling thread's locale writes and reads numbers as C does
// (a point as the decimal separator).
bool NumericIsC() noexcept;

}  // namespace rechnova::sys

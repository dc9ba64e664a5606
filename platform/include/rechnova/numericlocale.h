// The "C" locale for the engine's work, whatever the caller's locale.
//
// A client that takes its locale from the environment (setlocale(LC_ALL, ""))
// may write a decimal comma or fold letters as Turkish does; the engine's
// numbers (XML, JSON, settings, the PDF and SVG text that libraries write and
// read, libxml2's schema checks of xs:double) and its own names must not
// follow it. NumericScope puts one "C" locale, made once for the process, in
// force for the calling thread for its lifetime, through uselocale, and gives
// the thread its former locale back at the end. The caller's global locale is
// neither read nor touched: another client thread may change it (setlocale)
// during a call, and the engine's thread does not see that change.
//
// It stands at every entry into the engine: the core's method frame (every
// interface member, constructors), the renderer's member guard, the
// validators' entries and the threads the engine starts for its own work.
// A scope inside another costs one query and changes nothing.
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

// The whole "C" locale, made once per process and never freed: the locale of every scope, and
// for the _l functions (strtod_l) where a text of the engine's own is read whatever the thread's locale.
locale_t CLocale() noexcept;

}  // namespace rechnova::sys

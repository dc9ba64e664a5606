// The "C" locale for the calling thread, restored on the way out.
#include "rechnova/numericlocale.h"

namespace rechnova::sys {

locale_t CLocale() noexcept {
    // Made once and shared by every thread; never derived from the global locale, which a client
    // thread may change (and glibc free) at any moment.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

NumericScope::NumericScope() noexcept {
    const locale_t c = CLocale();
    if (!c) return;
    // uselocale(nullptr) only reads the thread's own setting: a scope inside another changes nothing.
    if (uselocale(static_cast<locale_t>(nullptr)) == c) return;
    m_previous = uselocale(c);
}

NumericScope::~NumericScope() {
    if (m_previous) uselocale(m_previous);
}

}  // namespace rechnova::sys

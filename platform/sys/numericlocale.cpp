// C numeric conventions for the calling thread, restored on the way out.
#include "rechnova/numericlocale.h"

#include <cstring>
#include <langinfo.h>
#include <map>
#include <mutex>
#include <string>

namespace rechnova::sys {

namespace {

// The locale `from` with LC_NUMERIC "C" (null when none can be made).
locale_t WithCNumbers(locale_t from) {
    locale_t copy = duplocale(from);
    if (!copy) return static_cast<locale_t>(nullptr);
    locale_t numeric = newlocale(LC_NUMERIC_MASK, "C", copy);
    if (!numeric) freelocale(copy);
    return numeric;
}

// The copies of the global locale, one per name the process's locale has had, made once and kept
// for the life of the process: a thread may still use one after the global locale has changed, and
// every thread on the global locale shares it (glibc's newlocale leaves a few bytes behind per call
// when LOCPATH is set).
locale_t GlobalWithCNumbers(const std::string& name) {
    static std::mutex mutex;
    static auto* copies = new std::map<std::string, locale_t>;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = copies->find(name);
    if (found != copies->end()) return found->second;
    const locale_t made = WithCNumbers(LC_GLOBAL_LOCALE);
    if (made) copies->emplace(name, made);
    return made;
}

// The copy for the calling thread's locale, kept per thread for its next scopes; made again when
// the thread's locale (or, for a thread on the global locale, the global locale's name) has changed.
struct NumericCopy {
    locale_t from = static_cast<locale_t>(nullptr);
    std::string globalName;
    locale_t made = static_cast<locale_t>(nullptr);
    bool owned = false;  // a copy of a thread locale of the caller's own, freed here

    NumericCopy() = default;
    NumericCopy(const NumericCopy&) = delete;
    NumericCopy& operator=(const NumericCopy&) = delete;
    ~NumericCopy() { Drop(); }

    void Drop() {
        if (made && owned) freelocale(made);
        made = static_cast<locale_t>(nullptr);
    }

    locale_t For(locale_t current) {
        const bool global = current == LC_GLOBAL_LOCALE;
        const char* name = global ? setlocale(LC_ALL, nullptr) : nullptr;
        if (global && !name) return static_cast<locale_t>(nullptr);
        if (made && from == current && (!global || globalName == name)) return made;
        Drop();
        made = global ? GlobalWithCNumbers(name) : WithCNumbers(current);
        owned = !global;
        from = current;
        globalName = global ? name : "";
        return made;
    }
};

thread_local NumericCopy t_numeric;

}  // namespace

locale_t CLocale() noexcept {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// A locale whose decimal separator is the point reads and writes numbers as "C" does (its
// thousands separator only shows with the ' flag, which nothing of the engine uses).
bool NumericIsC() noexcept {
    const char* point = nl_langinfo(RADIXCHAR);
    return point && std::strcmp(point, ".") == 0;
}

NumericScope::NumericScope() noexcept {
    if (NumericIsC()) return;
    const locale_t current = uselocale(static_cast<locale_t>(nullptr));
    locale_t numeric = static_cast<locale_t>(nullptr);
    try {
        numeric = t_numeric.For(current);
    } catch (...) {
    }
    if (!numeric) numeric = CLocale();  // no copy could be made (out of memory)
    if (numeric) m_previous = uselocale(numeric);
}

NumericScope::~NumericScope() {
    if (m_previous) uselocale(m_previous);
}

}  // namespace rechnova::sys

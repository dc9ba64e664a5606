// The error table and its lookup: compiled-in texts in place of a string
// resource, with the insert rules of the Windows message formatter.
#include <rechnova/errortable.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <iterator>

namespace rechnova {
namespace {

// Ids ascending. German, French, Italian.
#define RECHNOVA_ERROR(name, id, german, french, italian) {id, #name, german, french, italian},
#define RECHNOVA_LABEL(id, german, french, italian) {id, nullptr, german, french, italian},
// Rows built by RECHNOVA_LABEL carry a null name, so code that prints the name must test for it
// first.
constexpr ErrorTableEntry kEntries[] = {
#include <rechnova/errortable.inc>
};
#undef RECHNOVA_ERROR
#undef RECHNOVA_LABEL

// The comparison is strict, so a duplicate id fails the build just as a misplaced one does. The
// binary search in FindEntry relies on this order.
constexpr bool IdsAscending() {
    for (size_t i = 1; i < std::size(kEntries); ++i)
        if (kEntries[i - 1].id >= kEntries[i].id) return false;
    return true;
}
static_assert(IdsAscending(), "error table ids must ascend");
// Adding or removing a row in the included table means changing this number too.
static_assert(std::size(kEntries) == 457, "the error table holds 457 ids");

// The search stops at the first id not below the wanted one, so the equality test is needed: with
// ids 10 and 20, looking for 15 stops at 20 and gives null.
const ErrorTableEntry* FindEntry(int32_t id) {
    auto it = std::lower_bound(std::begin(kEntries), std::end(kEntries), id,
                               [](const ErrorTableEntry& e, int32_t v) { return e.id < v; });
    return (it != std::end(kEntries) && it->id == id) ? &*it : nullptr;
}

}  // namespace

std::span<const ErrorTableEntry> ErrorTableEntries() { return kEntries; }

uint16_t ErrorTableLanguageId(int32_t language) {
    switch (language) {
    case 2: return kLangFrench;
    case 3: return kLangItalian;
    case 4: return kLangEnglish;
    default: return kLangGerman;
    }
}

// On false, *text stays untouched. A text longer than maxChars is cut silently and still counts as
// found.
bool LoadTableString(int32_t id, uint16_t languageId, size_t maxChars, std::wstring* text) {
    const ErrorTableEntry* e = FindEntry(id);
    if (!e) return false;
    const wchar_t* s = nullptr;
    switch (languageId) {
    case kLangGerman: s = e->german; break;
    case kLangFrench: s = e->french; break;
    case kLangItalian: s = e->italian; break;
    default: return false;
    }
    text->assign(s, std::min(std::wcslen(s), maxChars));
    return true;
}

// Replaces %1 to %3 with the inserts and %% with a single percent sign. *out is written only on
// success; a result longer than maxChars gives false.
bool FillInserts(const std::wstring& templ, const wchar_t* const inserts[3], size_t maxChars,
                 std::wstring* out) {
    std::wstring result;
    result.reserve(templ.size());
    for (size_t i = 0; i < templ.size(); ++i) {
        const wchar_t c = templ[i];
        if (c != L'%' || i + 1 >= templ.size()) {
            result += c;
            continue;
        }
        const wchar_t next = templ[i + 1];
        if (next == L'%') {
            result += L'%';
            ++i;
        } else if (next >= L'1' && next <= L'9') {
            // The formatter reads up to two digits as the insert number.
            size_t digits = 1;
            int number = next - L'0';
            // A digit straight after an insert joins its number: "%15" means insert 15, not insert
            // 1 followed by a 5.
            if (i + 2 < templ.size() && templ[i + 2] >= L'0' && templ[i + 2] <= L'9') {
                number = number * 10 + (templ[i + 2] - L'0');
                digits = 2;
            }
            if (number <= 3) {
                if (inserts && inserts[number - 1]) result += inserts[number - 1];
            } else {
                // Numbers above 3 stay as written. For "%12", digits is 2, so three characters are
                // copied, percent sign included.
                result.append(templ, i, digits + 1);
            }
            // Moves to the last digit; the loop's own increment then steps past it.
            i += digits;
        } else {
            // Only the percent sign is copied here, as in "%x" or "%0"; the next round handles the
            // character after it.
            result += c;
        }
        if (result.size() > maxChars) return false;
    }
    // Plain characters skip the check inside the loop through continue, so the final length is
    // tested here.
    if (result.size() > maxChars) return false;
    *out = std::move(result);
    return true;
}

std::wstring LoadErrorText(int32_t language, int32_t id, const wchar_t* const inserts[3]) {
    static const wchar_t* const kNone[3] = {nullptr, nullptr, nullptr};
    if (!inserts) inserts = kNone;

    // The template of the module language (German for English and unknown
    // languages, which have no texts of their own), filled without a length
    // limit: the text is ours, so a long path neither switches the text to
    // another language nor is cut.
    std::wstring templ;
    // English always fails the first lookup, because LoadTableString has no case for it, and then
    // gets the German text. An id absent from the table fails both.
    if (!LoadTableString(id, ErrorTableLanguageId(language), kLanguageTextMax, &templ) &&
        !LoadTableString(id, kLangGerman, kDefaultTextMax, &templ)) {
        wchar_t buffer[128];
        std::swprintf(buffer, std::size(buffer),
                      L"Error description not found in the string table!\n\n(resourceID = '%d')", id);
        return buffer;
    }
    std::wstring text;
    // No length exceeds npos, so the result can't be false and is dropped.
    static_cast<void>(FillInserts(templ, inserts, std::wstring::npos, &text));
    return text;
}

std::wstring TableText(int32_t language, ErrorId id, const std::wstring& a, const std::wstring& b,
                       const std::wstring& c) {
    const wchar_t* inserts[3] = {a.c_str(), b.c_str(), c.c_str()};
    return LoadErrorText(language, ErrorNumber(id), inserts);
}

// Codes without a case keep SystemOther. Each row receives the error number as insert 1, whether
// or not its text uses it.
std::wstring SystemReasonText(int32_t language, int error) {
    ErrorId row = ErrorId::SystemOther;
    switch (error) {
    case ENOSPC: row = ErrorId::SystemNoSpace; break;
    case EACCES:
    case EPERM: row = ErrorId::SystemNoPermission; break;
    case EROFS: row = ErrorId::SystemReadOnly; break;
    case ENOTDIR: row = ErrorId::SystemNotFolder; break;
    case EISDIR: row = ErrorId::SystemIsFolder; break;
    case EEXIST: row = ErrorId::SystemExists; break;
    case ENOENT: row = ErrorId::SystemNotFound; break;
    case ENAMETOOLONG: row = ErrorId::SystemNameTooLong; break;
    case EDQUOT: row = ErrorId::SystemQuota; break;
    case EIO: row = ErrorId::SystemInputOutput; break;
    case EFBIG: row = ErrorId::SystemFileTooLarge; break;
    default: break;
    }
    const std::wstring number = std::to_wstring(error);
    const wchar_t* inserts[3] = {number.c_str(), nullptr, nullptr};
    return LoadErrorText(language, ErrorNumber(row), inserts);
}

}  // namespace rechnova

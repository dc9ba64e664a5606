// The error table: the core's numbered messages and the fixed labels of its
// printed forms, each in German (Switzerland), French (Switzerland) and
// Italian (Switzerland). German is the default language; English has no
// texts of its own and gets the German ones.
//
// The rows live in <rechnova/errortable.inc>; each message row names its id,
// and those names make the `ErrorId` enumeration below.
//
// Texts use the inserts %1, %2 and %3 of the Windows message formatter and
// `%%` for a literal percent sign (label 4101 becomes "... %d ..." for the
// form filler's own printf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// The routing directory's host; the texts of error 685 name it.
#define RECHNOVA_ROUTING_DIRECTORY_HOST "lumeroute.rechnova.ch"

namespace rechnova {

inline constexpr char kRoutingDirectoryHost[] = RECHNOVA_ROUTING_DIRECTORY_HOST;

// Language ids of the table.
inline constexpr uint16_t kLangGerman = 0x0807;   // German (Switzerland), the default
inline constexpr uint16_t kLangFrench = 0x100C;   // French (Switzerland)
inline constexpr uint16_t kLangItalian = 0x0810;  // Italian (Switzerland)
inline constexpr uint16_t kLangEnglish = 0x0409;  // English (United States): no texts

// Length limits of a table text (a template, before its inserts), in characters.
inline constexpr size_t kDefaultTextMax = 511;   // German text
inline constexpr size_t kLanguageTextMax = 1023; // French and Italian text

// The messages of the table by name; the value is the table id.
enum class ErrorId : int32_t {
#define RECHNOVA_ERROR(name, id, german, french, italian) name = id,
#define RECHNOVA_LABEL(id, german, french, italian)
#include <rechnova/errortable.inc>
#undef RECHNOVA_ERROR
#undef RECHNOVA_LABEL
};

// The table id of a named message.
constexpr int32_t ErrorNumber(ErrorId id) { return static_cast<int32_t>(id); }

struct ErrorTableEntry {
    int32_t id;
    const char* name;  // the message's `ErrorId` name; null for a form label
    const wchar_t* german;
    const wchar_t* french;
    const wchar_t* italian;
};

// Every entry, ids ascending.
std::span<const ErrorTableEntry> ErrorTableEntries();

// The language id of a module language: 2 French, 3 Italian, 4 English,
// 1 and every other value German.
uint16_t ErrorTableLanguageId(int32_t language);

// The text of `id` in the language `languageId`, cut to `maxChars`
// characters. False when the table has no text of that id in that language.
[[nodiscard]] bool LoadTableString(int32_t id, uint16_t languageId, size_t maxChars, std::wstring* text);

// Fills a template as the message formatter does: %1, %2 and %3 take the
// inserts (a null insert counts as empty; inserts are not expanded again),
// `%%` gives one percent sign, and any other `%` sequence stays as written.
// False, with `out` untouched, when the result would be longer than maxChars.
[[nodiscard]] bool FillInserts(const std::wstring& templ, const wchar_t* const inserts[3], size_t maxChars,
                 std::wstring* out);

// The text of `id` in a module language with its inserts filled (`inserts`
// may be null for none). An id the table does not hold gives
// "Error description not found in the string table!\n\n(resourceID = '<id>')".
// The text is always in the module language and keeps its inserts whole,
// however long they are (a path is named as it is).
std::wstring LoadErrorText(int32_t language, int32_t id, const wchar_t* const inserts[3]);

// The text of a named message in a module language, with up to three inserts.
std::wstring TableText(int32_t language, ErrorId id, const std::wstring& a = {}, const std::wstring& b = {},
                       const std::wstring& c = {});

// Why a file or folder could not be written or made, for the system error
// `error` (an errno value), in a module language, with its remedy where
// there is one: the engine's refusals insert this in place of the system's
// own (English) text. An error without a row of its own is named by number.
std::wstring SystemReasonText(int32_t language, int error);

}  // namespace rechnova

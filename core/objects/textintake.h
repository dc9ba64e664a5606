// The text intake of the setters: what a client's text becomes before it is stored.
#pragma once

#include <rechnova/cbstr.h>
#include <rechnova/com.h>

#include <initializer_list>
#include <string>
#include <string_view>

class CInvoiceBase;

namespace rechnova::core {

// The schema's lengths of the free texts that the written file carries whole.
constexpr size_t kServiceTextLength = 350;
constexpr size_t kDiagnosisTextLength = 350;

// A client's text as every setter reads it: the whole BSTR by its length, so that a text is
// never cut at a NUL it holds; null is the empty text. Every setter that stores a client's
// text takes it through one of the intakes below (TakeArg), which refuse a NUL and every
// other character XML cannot carry where it comes in (130).
std::wstring_view WholeText(BSTR text);
// The same as a stored text.
CBstr TextArg(BSTR text);

// The intake of each kind of value, used alike by the setters, the REST parameters (which reach
// the setters) and the values of a loaded file that the request judges again. Each answers 0,
// or the status of the error it raised through `common` under `key` naming `field`; `*out` is
// then left as it was.
//
// The stored form of a client's text: composed (NFC), in the single-byte code page, a Latin letter
// that it cannot hold as its base letter (rechnova::SingleByteForm). A text with a character
// that has no such form (Hebrew, Arabic, an emoji) is refused rather than stored with '?', and
// so is a NUL: error 130 is raised through `common` under `key`, naming `field` and the first
// such character's code point ("U+05D0", "U+0000"; a surrogate pair as the one character it
// stands for), and its status answered; `*out` is then left as it was. 0 on success. Every
// character that XML cannot carry (a lone surrogate, U+FFFE), every control character but tab,
// line feed and carriage return (NUL, BEL, DEL, the C1 controls), and every private-use or
// unassigned code point is refused alike, before the code page's step
// (rechnova::FirstRefusedCharacter, the one check of every kind).
LONG TakeText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
              const std::wstring& field);

// An identifier or other text where a number is meant (an SSN, a reference, an account): as
// TakeText, after every decimal digit of any script was read as its ASCII digit ("٧٥٦" and
// "７５６" give "756").
LONG TakeNumberText(std::wstring_view text, std::wstring* out, CInvoiceBase* common, const void* key,
                    const std::wstring& field);

// A free text (a service text, a remark, a diagnosis, a title): composed to NFC, any script
// kept; a character XML cannot carry, a control character but tab and line breaks, and a
// private-use or unassigned code point (no installed font draws it) are refused with 130, and a text longer than `maxLength`
// characters (the schema's length; 0 for none) with 131 naming the argument and the length.
LONG TakeFreeText(std::wstring_view text, size_t maxLength, std::wstring* out, CInvoiceBase* common,
                  const void* key, const std::wstring& field);
// The same for a client's argument, read whole (WholeText); null is the empty text.
LONG TakeFreeArg(BSTR text, size_t maxLength, CBstr* out, CInvoiceBase* common, const void* key,
                 const std::wstring& field);

// The kinds of value a setter stores, each with its intake: a code or other identifier
// (TakeText), an identifier where digits are meant (TakeNumberText), a free text
// (TakeFreeText), a path or link that must stay as given to name its file (only what XML cannot
// carry, the control characters and a combining mark at its start, which composes with nothing,
// are refused; nothing composed or converted).
enum class TextKind { Code, Number, Free, Path };

// A client's argument (read whole, null the empty text) taken by the intake of its kind; a stored
// form longer than `maxLength` characters (the schema's length of the value where the file
// carries it whole; 0 for none) is refused with 131 naming the argument and the length. 0, or the
// status of the refusal with `*out` left as it was.
LONG TakeArg(BSTR text, TextKind kind, size_t maxLength, CBstr* out, CInvoiceBase* common, const void* key,
             const std::wstring& field);

// The arguments of one call, each by TakeArg in order: 0, or the status of the first refusal
// (the outputs of the arguments before it are then set, those after it left as they were).
struct ArgIntake {
    BSTR text;
    TextKind kind;
    size_t maxLength;
    CBstr* out;
    const wchar_t* field;
};
LONG TakeArgs(std::initializer_list<ArgIntake> args, CInvoiceBase* common, const void* key);

// The place of a value in the written file: the complex type of the published 4.50 request
// schema that declares it and the element or attribute it becomes.
struct FilePlace {
    const char* owner;
    const char* member;
};
// A value a setter stores as the file writes it, judged against the facets the published schema
// gives its place (read from the schema file, xml::ValueFacetsOf): 0 when the file can carry it;
// else 131 for a length beyond the schema's maximum (naming `field` and the length) or 137 for a
// form or list it does not match (naming `field`, the value and the form), raised through
// `common` under `key`. An empty value is judged only where the file requires the attribute.
LONG RefuseOutsideSchema(std::wstring_view value, FilePlace place, CInvoiceBase* common, const void* key,
                         const std::wstring& field);

}  // namespace rechnova::core

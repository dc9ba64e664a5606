// CBstr: the core's shared wide text, a reference-counted wrapper around a
// BSTR (the role of _bstr_t), with the text operations of the core.
//
// - Copies share one buffer. An operation that changes a text whose buffer is
//   shared first makes a private copy or builds a new buffer, so other holders
//   never see the change. Operations that change the length always build a new
//   buffer of the exact length.
// - A text is either null (no buffer, as after assigning a null pointer) or a
//   buffer of 0 or more units. Null and empty differ where the operations say
//   so; comparisons with == treat them as equal.
// - Positions are 0-based unit indexes, "not found" is -1, counts are unit
//   counts. Positions and counts out of range never read or write outside the
//   text.
// - Case and white space follow the C run time in the "C" locale, whatever
//   locale the process sets: MakeUpper, MakeLower and CompareNoCase map only
//   the ASCII letters; white space is U+0009 to U+000D and U+0020.
//
// One CBstr object is used by one thread at a time; copies of it may live on
// other threads (the reference count is atomic).
#pragma once

#include <rechnova/com.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <string>

class CBstr {
public:
    // The null text.
    CBstr() noexcept : m_data(nullptr) {}
    CBstr(std::nullptr_t) noexcept : m_data(nullptr) {}
    // A copy of a zero-terminated text; a null pointer gives the null text.
    CBstr(const wchar_t* text);
    CBstr(const std::wstring& text);
    // An existing BSTR: copied when copy is true, else owned from now on (freed with the last holder).
    CBstr(BSTR bstr, bool copy);
    // A text in the single-byte code page (Windows-1252); a null pointer gives the null text.
    explicit CBstr(const char* ansi);
    // A UTF-8 text (files, XML, JSON).
    static CBstr FromUtf8(const std::string& utf8);

    CBstr(const CBstr& other) noexcept;
    CBstr(CBstr&& other) noexcept : m_data(other.m_data) { other.m_data = nullptr; }
    CBstr& operator=(const CBstr& other) noexcept;
    CBstr& operator=(CBstr&& other) noexcept;
    CBstr& operator=(const wchar_t* text);
    CBstr& operator=(const std::wstring& text);
    ~CBstr() { Release(); }

    // ------------------------------------------------------------ access
    bool IsNull() const noexcept { return Buffer() == nullptr; }
    // Null or no units.
    bool IsEmpty() const noexcept { return length() == 0; }
    // The length in units; 0 for the null text.
    unsigned length() const noexcept { return SysStringLen(Buffer()); }
    int GetLength() const noexcept { return static_cast<int>(length()); }
    // The shared buffer (null for the null text); not to be changed or freed.
    operator const wchar_t*() const noexcept { return Buffer(); }
    BSTR GetBSTR() const noexcept { return Buffer(); }
    // A new BSTR with the same units for the caller to free (an [out] value); null for the null text.
    BSTR copy() const;
    // Takes over a BSTR (freed with the last holder); the previous buffer is released.
    void Attach(BSTR bstr);
    // Hands the buffer to the caller, who frees it; the text becomes null.
    BSTR Detach();
    // Releases the text and returns the place where an [out] BSTR is to be stored.
    BSTR* GetAddress();

    std::wstring str() const { return std::wstring(Buffer() ? Buffer() : L"", length()); }
    // The text in the single-byte code page; characters it cannot hold become '?'.
    std::string Ansi() const;
    std::string Utf8() const;

    CBstr& operator+=(const CBstr& other);
    friend CBstr operator+(const CBstr& a, const CBstr& b);
    friend CBstr operator+(const CBstr& a, const wchar_t* b) { return a + CBstr(b); }
    friend CBstr operator+(const wchar_t* a, const CBstr& b) { return CBstr(a) + b; }
    // Unit by unit; null equals empty.
    friend bool operator==(const CBstr& a, const CBstr& b) noexcept { return Equal(a.Buffer(), b.Buffer()); }
    friend bool operator==(const CBstr& a, const wchar_t* b) noexcept;
    friend bool operator==(const wchar_t* a, const CBstr& b) noexcept { return b == a; }
    friend bool operator!=(const CBstr& a, const CBstr& b) noexcept { return !(a == b); }
    friend bool operator!=(const CBstr& a, const wchar_t* b) noexcept { return !(a == b); }
    friend bool operator!=(const wchar_t* a, const CBstr& b) noexcept { return !(b == a); }

    // ------------------------------------------------------------ operations
    // The unit at index; 0 out of range and for the null text.
    OLECHAR GetAt(int index) const noexcept;
    // Replaces the unit at index; nothing out of range or for the null text.
    void SetAt(int index, OLECHAR unit);

    // First or last position of a unit, or of a text; -1 when absent or when the text is null.
    // The From forms search at or after start and give -1 when start is outside the text.
    // An empty s is found at the start.
    int FindChar(OLECHAR unit) const noexcept;
    int FindCharFrom(OLECHAR unit, int start) const noexcept;
    int ReverseFind(OLECHAR unit) const noexcept;
    int Find(const CBstr& s) const noexcept;
    int FindFrom(const CBstr& s, int start) const noexcept;
    // Negative, 0 or positive as _wcsicmp; 0 when either text is null.
    int CompareNoCase(const CBstr& s) const noexcept;

    // The units [index, index + count); count 0 reaches to the end. With index 0 and
    // count >= length the result shares this text; beyond the end it is the null text.
    CBstr Mid(int index, int count = 0) const;
    // Mid(0, count): count 0 or count >= length gives all of the text.
    CBstr Left(int count) const;
    // The last count units; count > length gives all, count 0 the empty text (this text when empty).
    CBstr Right(int count) const;

    // Inserts s before index (an index beyond the end or negative appends) and returns the new
    // length; a null s changes nothing; 0 for the null text.
    int Insert(int index, const CBstr& s);
    // Removes count units from index (to the end when that is reached) and returns the new length;
    // nothing when count is 0 or index is outside the text; 0 for the null text.
    int Delete(int index, int count);
    // Removes every occurrence of the unit and returns their number; 0 for the unit 0.
    int Remove(OLECHAR unit);
    // Replaces every occurrence of old, left to right without overlap, by replacement (null: empty)
    // and returns their number; 0 when old is null or empty.
    int Replace(const CBstr& old, const CBstr& replacement);
    // Replaces every occurrence of the unit old by replacement and returns their number; 0 when equal.
    int ReplaceChar(OLECHAR old, OLECHAR replacement);
    void MakeUpper();
    void MakeLower();
    // Remove the leading or trailing run of white space or of one unit; all of it gives the
    // empty text. A null text stays null.
    void TrimLeft();
    void TrimRight();
    void TrimLeftChar(OLECHAR unit);
    void TrimRightChar(OLECHAR unit);

    // printf-style formatting into this text with the C library's wide formatter: %ls takes a
    // wide text (pass CBstr values as (const wchar_t*)), %s a narrow one converted under the
    // current locale. The output is cut after 43008 units. Nothing happens when format is null.
    void Format(const wchar_t* format, ...);
    void FormatV(const wchar_t* format, va_list args);

    // When a length-changing operation cannot allocate its new buffer, the text becomes null
    // and the operation returns 0. Other operations that cannot allocate throw std::bad_alloc.

private:
    struct Data {
        std::atomic<long> refs;
        BSTR bstr;
    };

    BSTR Buffer() const noexcept { return m_data ? m_data->bstr : nullptr; }
    void Release() noexcept;
    // Makes this text hold bstr alone (null bstr: the null text); false when bstr is null.
    bool Take(BSTR bstr) noexcept;
    // A buffer of its own before a change in place; throws std::bad_alloc.
    void MakePrivate();
    static bool Equal(BSTR a, BSTR b) noexcept;

    Data* m_data;
};

// CBstr: shared, reference-counted, copy-on-write wide text (see cbstr.h).
#include <rechnova/cbstr.h>

#include <rechnova/asciicase.h>
#include <rechnova/sysutil.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <vector>

namespace {

// A new BSTR of length units copied from text (zeros when text is null); null when it cannot be had.
BSTR Alloc(const wchar_t* text, size_t length) noexcept {
    if (length > INT_MAX) return nullptr;  // positions are 32-bit
    return SysAllocStringLen(text, static_cast<UINT>(length));
}

BSTR AllocOrThrow(const wchar_t* text, size_t length) {
    BSTR bstr = Alloc(text, length);
    if (!bstr) throw std::bad_alloc();
    return bstr;
}

bool IsWhite(wchar_t c) noexcept { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Position of the first occurrence of needle in text at or after start, or -1.
int Search(const wchar_t* text, size_t length, const wchar_t* needle, size_t needleLength, size_t start) noexcept {
    if (needleLength > length) return -1;
    for (size_t i = start; i + needleLength <= length; ++i)
        if (std::wmemcmp(text + i, needle, needleLength) == 0) return static_cast<int>(i);
    return -1;
}

// The sizes of the formatting buffers tried in turn; output longer than the last is cut to it.
constexpr size_t kFormatSteps[] = {2048, 6144, 12288, 20480, 30720, 43008};
constexpr size_t kFormatLimit = kFormatSteps[sizeof kFormatSteps / sizeof kFormatSteps[0] - 1];

}  // namespace

// ---------------------------------------------------------------- construction

CBstr::CBstr(const wchar_t* text) : m_data(nullptr) {
    if (text) Attach(AllocOrThrow(text, std::wcslen(text)));
}

CBstr::CBstr(const std::wstring& text) : m_data(nullptr) { Attach(AllocOrThrow(text.data(), text.size())); }

CBstr::CBstr(BSTR bstr, bool copy) : m_data(nullptr) {
    if (bstr && copy) bstr = AllocOrThrow(bstr, SysStringLen(bstr));
    Attach(bstr);
}

CBstr::CBstr(const char* ansi) : m_data(nullptr) {
    if (ansi) *this = rechnova::sys::FromCp1252(ansi);
}

CBstr CBstr::FromUtf8(const std::string& utf8) { return CBstr(rechnova::sys::FromUtf8(utf8)); }

CBstr::CBstr(const CBstr& other) noexcept : m_data(other.m_data) {
    if (m_data) m_data->refs.fetch_add(1, std::memory_order_relaxed);
}

CBstr& CBstr::operator=(const CBstr& other) noexcept {
    if (other.m_data) other.m_data->refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    m_data = other.m_data;
    return *this;
}

CBstr& CBstr::operator=(CBstr&& other) noexcept {
    if (this != &other) {
        Release();
        m_data = other.m_data;
        other.m_data = nullptr;
    }
    return *this;
}

CBstr& CBstr::operator=(const wchar_t* text) {
    *this = CBstr(text);
    return *this;
}

CBstr& CBstr::operator=(const std::wstring& text) {
    *this = CBstr(text);
    return *this;
}

void CBstr::Release() noexcept {
    if (!m_data) return;
    if (m_data->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        SysFreeString(m_data->bstr);
        delete m_data;
    }
    m_data = nullptr;
}

bool CBstr::Take(BSTR bstr) noexcept {
    Release();
    if (!bstr) return false;
    m_data = new (std::nothrow) Data{{1}, bstr};
    if (!m_data) {
        SysFreeString(bstr);
        return false;
    }
    return true;
}

void CBstr::MakePrivate() {
    if (!m_data || !m_data->bstr || m_data->refs.load(std::memory_order_acquire) == 1) return;
    BSTR own = AllocOrThrow(m_data->bstr, length());
    if (!Take(own)) throw std::bad_alloc();
}

// ---------------------------------------------------------------- access

BSTR CBstr::copy() const {
    BSTR bstr = Buffer();
    return bstr ? AllocOrThrow(bstr, length()) : nullptr;
}

void CBstr::Attach(BSTR bstr) {
    if (!bstr) {
        Release();
        return;
    }
    if (!Take(bstr)) throw std::bad_alloc();
}

BSTR CBstr::Detach() {
    BSTR bstr = Buffer();
    if (!bstr) {
        Release();
        return nullptr;
    }
    if (m_data->refs.load(std::memory_order_acquire) == 1) {
        m_data->bstr = nullptr;
    } else {
        bstr = AllocOrThrow(bstr, length());
    }
    Release();
    return bstr;
}

BSTR* CBstr::GetAddress() {
    Release();
    m_data = new Data{{1}, nullptr};
    return &m_data->bstr;
}

std::string CBstr::Ansi() const { return rechnova::sys::ToCp1252(str()); }
std::string CBstr::Utf8() const { return rechnova::sys::ToUtf8(str()); }

CBstr& CBstr::operator+=(const CBstr& other) {
    *this = *this + other;
    return *this;
}

CBstr operator+(const CBstr& a, const CBstr& b) {
    if (a.IsNull() && b.IsNull()) return CBstr();
    const size_t la = a.length(), lb = b.length();
    BSTR sum = AllocOrThrow(nullptr, la + lb);
    if (la) std::wmemcpy(sum, a.Buffer(), la);
    if (lb) std::wmemcpy(sum + la, b.Buffer(), lb);
    return CBstr(sum, false);
}

bool operator==(const CBstr& a, const wchar_t* b) noexcept {
    const size_t la = a.length();
    const size_t lb = b ? std::wcslen(b) : 0;
    return la == lb && (la == 0 || std::wmemcmp(a.Buffer(), b, la) == 0);
}

bool CBstr::Equal(BSTR a, BSTR b) noexcept {
    const UINT la = SysStringLen(a), lb = SysStringLen(b);
    return la == lb && (la == 0 || std::wmemcmp(a, b, la) == 0);
}

// ---------------------------------------------------------------- search

OLECHAR CBstr::GetAt(int index) const noexcept {
    if (index < 0 || static_cast<unsigned>(index) >= length()) return 0;
    return Buffer()[index];
}

void CBstr::SetAt(int index, OLECHAR unit) {
    if (index < 0 || static_cast<unsigned>(index) >= length()) return;
    if (Buffer()[index] == unit) return;
    MakePrivate();
    Buffer()[index] = unit;
}

int CBstr::FindChar(OLECHAR unit) const noexcept { return FindCharFrom(unit, 0); }

int CBstr::FindCharFrom(OLECHAR unit, int start) const noexcept {
    const unsigned len = length();
    if (start < 0 || static_cast<unsigned>(start) >= len) return -1;
    const wchar_t* found = std::wmemchr(Buffer() + start, unit, len - start);
    return found ? static_cast<int>(found - Buffer()) : -1;
}

int CBstr::ReverseFind(OLECHAR unit) const noexcept {
    const BSTR text = Buffer();
    for (unsigned i = length(); i > 0; --i)
        if (text[i - 1] == unit) return static_cast<int>(i - 1);
    return -1;
}

int CBstr::Find(const CBstr& s) const noexcept {
    if (IsNull() || s.IsNull()) return -1;
    return Search(Buffer(), length(), s.Buffer(), s.length(), 0);
}

int CBstr::FindFrom(const CBstr& s, int start) const noexcept {
    const unsigned len = length();
    if (IsNull() || s.IsNull() || start < 0 || static_cast<unsigned>(start) >= len) return -1;
    return Search(Buffer(), len, s.Buffer(), s.length(), static_cast<size_t>(start));
}

int CBstr::CompareNoCase(const CBstr& s) const noexcept {
    if (IsNull() || s.IsNull()) return 0;
    const BSTR a = Buffer(), b = s.Buffer();
    const unsigned la = length(), lb = s.length();
    // As the C run time compares: unit by unit in lower case, the shorter text ending in a 0.
    // Units are compared unsigned (a text from outside may hold any 32-bit unit), giving the
    // sign only: the difference of two such units does not fit an int.
    for (unsigned i = 0;; ++i) {
        const auto ca = static_cast<uint32_t>(i < la ? rechnova::AsciiLowerChar(a[i]) : 0);
        const auto cb = static_cast<uint32_t>(i < lb ? rechnova::AsciiLowerChar(b[i]) : 0);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (i >= la && i >= lb) return 0;
    }
}

// ---------------------------------------------------------------- parts

CBstr CBstr::Mid(int index, int count) const {
    const int len = GetLength();
    if (index < 0 || index > len) return CBstr();
    if (count == 0) count = len - index;
    if (index == 0 && count >= len) return *this;
    if (count < 0 || count > len - index) return CBstr();
    return CBstr(AllocOrThrow(Buffer() + index, static_cast<size_t>(count)), false);
}

CBstr CBstr::Left(int count) const { return Mid(0, count); }

CBstr CBstr::Right(int count) const {
    const int len = GetLength();
    if (count >= len) return *this;
    if (count <= 0) return CBstr(AllocOrThrow(nullptr, 0), false);
    return CBstr(AllocOrThrow(Buffer() + (len - count), static_cast<size_t>(count)), false);
}

// ---------------------------------------------------------------- length changes

int CBstr::Insert(int index, const CBstr& s) {
    if (IsNull()) return 0;
    const int len = GetLength();
    const unsigned add = s.length();
    if (s.IsNull() || add == 0) return len;
    if (index < 0 || index > len) index = len;
    // s may share this text's buffer: copy before the old buffer goes.
    BSTR fresh = static_cast<size_t>(len) + add > INT_MAX ? nullptr : Alloc(nullptr, static_cast<size_t>(len) + add);
    if (fresh) {
        std::wmemcpy(fresh, Buffer(), static_cast<size_t>(index));
        std::wmemcpy(fresh + index, s.Buffer(), add);
        std::wmemcpy(fresh + index + add, Buffer() + index, static_cast<size_t>(len - index));
    }
    return Take(fresh) ? GetLength() : 0;
}

int CBstr::Delete(int index, int count) {
    if (IsNull()) return 0;
    const int len = GetLength();
    if (count <= 0 || index < 0 || index >= len) return len;
    if (count > len - index) count = len - index;
    BSTR fresh = Alloc(nullptr, static_cast<size_t>(len - count));
    if (fresh) {
        std::wmemcpy(fresh, Buffer(), static_cast<size_t>(index));
        std::wmemcpy(fresh + index, Buffer() + index + count, static_cast<size_t>(len - index - count));
    }
    return Take(fresh) ? GetLength() : 0;
}

int CBstr::Remove(OLECHAR unit) {
    if (IsNull() || unit == 0) return 0;
    const BSTR text = Buffer();
    const unsigned len = length();
    unsigned removed = 0;
    for (unsigned i = 0; i < len; ++i) removed += text[i] == unit;
    if (removed == 0) return 0;
    BSTR fresh = Alloc(nullptr, len - removed);
    if (fresh) {
        unsigned out = 0;
        for (unsigned i = 0; i < len; ++i)
            if (text[i] != unit) fresh[out++] = text[i];
    }
    return Take(fresh) ? static_cast<int>(removed) : 0;
}

int CBstr::Replace(const CBstr& old, const CBstr& replacement) {
    const unsigned oldLen = old.length();
    if (IsNull() || oldLen == 0) return 0;
    const BSTR text = Buffer();
    const unsigned len = length();
    std::vector<unsigned> at;
    for (int i = Search(text, len, old.Buffer(), oldLen, 0); i >= 0;
         i = Search(text, len, old.Buffer(), oldLen, static_cast<size_t>(i) + oldLen))
        at.push_back(static_cast<unsigned>(i));
    if (at.empty()) return 0;
    const unsigned newLen = replacement.length();
    const size_t total = len - at.size() * oldLen + at.size() * static_cast<size_t>(newLen);
    BSTR fresh = Alloc(nullptr, total);
    if (fresh) {
        size_t out = 0, from = 0;
        for (unsigned pos : at) {
            std::wmemcpy(fresh + out, text + from, pos - from);
            out += pos - from;
            if (newLen) std::wmemcpy(fresh + out, replacement.Buffer(), newLen);
            out += newLen;
            from = pos + oldLen;
        }
        std::wmemcpy(fresh + out, text + from, len - from);
    }
    return Take(fresh) ? static_cast<int>(at.size()) : 0;
}

int CBstr::ReplaceChar(OLECHAR old, OLECHAR replacement) {
    if (IsNull() || old == replacement) return 0;
    const unsigned len = length();
    int count = 0;
    for (unsigned i = 0; i < len; ++i) count += Buffer()[i] == old;
    if (count == 0) return 0;
    MakePrivate();
    const BSTR text = Buffer();
    for (unsigned i = 0; i < len; ++i)
        if (text[i] == old) text[i] = replacement;
    return count;
}

void CBstr::MakeUpper() {
    const unsigned len = length();
    for (unsigned i = 0; i < len; ++i) {
        if (rechnova::AsciiUpperChar(Buffer()[i]) == Buffer()[i]) continue;
        MakePrivate();
        const BSTR text = Buffer();
        for (; i < len; ++i) text[i] = rechnova::AsciiUpperChar(text[i]);
    }
}

void CBstr::MakeLower() {
    const unsigned len = length();
    for (unsigned i = 0; i < len; ++i) {
        if (rechnova::AsciiLowerChar(Buffer()[i]) == Buffer()[i]) continue;
        MakePrivate();
        const BSTR text = Buffer();
        for (; i < len; ++i) text[i] = rechnova::AsciiLowerChar(text[i]);
    }
}

void CBstr::TrimLeft() {
    const unsigned len = length();
    unsigned skip = 0;
    while (skip < len && IsWhite(Buffer()[skip])) ++skip;
    if (skip) Take(Alloc(Buffer() + skip, len - skip));
}

void CBstr::TrimRight() {
    const unsigned len = length();
    unsigned keep = len;
    while (keep > 0 && IsWhite(Buffer()[keep - 1])) --keep;
    if (keep != len) Take(Alloc(Buffer(), keep));
}

void CBstr::TrimLeftChar(OLECHAR unit) {
    const unsigned len = length();
    unsigned skip = 0;
    while (skip < len && Buffer()[skip] == unit) ++skip;
    if (skip) Take(Alloc(Buffer() + skip, len - skip));
}

void CBstr::TrimRightChar(OLECHAR unit) {
    const unsigned len = length();
    unsigned keep = len;
    while (keep > 0 && Buffer()[keep - 1] == unit) --keep;
    if (keep != len) Take(Alloc(Buffer(), keep));
}

// ---------------------------------------------------------------- format

void CBstr::Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        FormatV(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void CBstr::FormatV(const wchar_t* format, va_list args) {
    if (!format) return;
    std::vector<wchar_t> buffer;
    for (size_t size : kFormatSteps) {
        buffer.assign(size + 1, L'\0');  // room for the terminator
        va_list attempt;
        va_copy(attempt, args);
        int written = std::vswprintf(buffer.data(), buffer.size(), format, attempt);
        va_end(attempt);
        if (written >= 0) {
            Attach(AllocOrThrow(buffer.data(), static_cast<size_t>(written)));
            return;
        }
    }
    // Too long even for the last buffer: keep the first kFormatLimit units of the output. The C
    // library leaves a too small buffer's content unspecified, so format once more into a stream.
    wchar_t* all = nullptr;
    size_t allLength = 0;
    FILE* stream = open_wmemstream(&all, &allLength);
    if (!stream) throw std::bad_alloc();
    va_list attempt;
    va_copy(attempt, args);
    std::vfwprintf(stream, format, attempt);
    va_end(attempt);
    std::fclose(stream);
    BSTR cut = Alloc(all, allLength < kFormatLimit ? allLength : kFormatLimit);
    std::free(all);
    if (!cut) throw std::bad_alloc();
    Attach(cut);
}

// GUID constants, GUID text form and parsing.
#include "internal.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

// Defines the well-known GUIDs and converts between GUIDs and their braced text. GuidToString and
// GuidFromString do the work, and the exported functions add the COM conventions around them: null
// checks, error codes and buffer ownership. Text is written with upper-case digits but read in
// either case. The parsing functions set their output to GUID_NULL for a null text and for one
// they cannot resolve.
const GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
const IID IID_NULL = GUID_NULL;
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
const IID IID_ICreateErrorInfo = {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

namespace rechnova {

// Counted without the terminating null: 2 braces, 4 hyphens and 32 hex digits. Buffers need one
// character more.
constexpr size_t kGuidTextChars = 38;  // "{" 8-4-4-4-12 "}"

namespace {

// The value 0 to 15, or -1 for a character that is no hex digit, which GuidFromString tests for.
int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}
}  // namespace

std::wstring GuidToString(REFGUID g) {
    wchar_t buf[kGuidTextChars + 1];
    std::swprintf(buf, kGuidTextChars + 1, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Accepts just the exact 38-character form and leaves *guid untouched on failure. A null guid
// makes it a pure syntax check.
bool GuidFromString(const std::wstring& text, GUID* guid) {
    if (text.size() != kGuidTextChars || text.front() != L'{' || text.back() != L'}') return false;
    // Positions of the hex digit pairs' first digits, in byte order of the text.
    uint8_t bytes[16];
    size_t pos = 1;
    for (int i = 0; i < 16; ++i) {
        // These are the hyphens' places in the text: after the brace, 8 digits fill positions 1 to
        // 8, so the first hyphen is at 9, and groups of 4 put the others at 14, 19 and 24.
        if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
            if (text[pos] != L'-') return false;
            ++pos;
        }
        int hi = HexValue(text[pos]), lo = HexValue(text[pos + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = uint8_t(hi * 16 + lo);
        pos += 2;
    }
    // Sixteen pairs and four hyphens from position 1 end at 37, the closing brace.
    if (pos != kGuidTextChars - 1) return false;
    if (guid) {
        // The text shows the first three fields as numbers, most significant digit first, so they
        // are assembled by shifting; copying the bytes would swap them on a little-endian machine.
        // Data4 is a plain byte sequence and is copied.
        guid->Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
        guid->Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
        guid->Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
        std::memcpy(guid->Data4, bytes + 8, 8);
    }
    return true;
}

}  // namespace rechnova

extern "C" {

// A braced GUID, or else a registered ProgID (as on Windows).
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
    if (!pclsid) return E_INVALIDARG;
    if (!lpsz) {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    if (rechnova::GuidFromString(lpsz, pclsid)) return S_OK;
    // A text that begins with a brace is a malformed GUID and is not looked up as a ProgID.
    if (lpsz[0] != L'{' && SUCCEEDED(CLSIDFromProgID(lpsz, pclsid))) return S_OK;
    *pclsid = GUID_NULL;
    return CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) {
    if (!lpiid) return E_INVALIDARG;
    if (!lpsz) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    if (rechnova::GuidFromString(lpsz, lpiid)) return S_OK;
    *lpiid = GUID_NULL;
    // Unlike CLSIDFromString, there is no name to fall back on, and the error code differs.
    return E_INVALIDARG;
}

// The number of characters written including the terminating null; 0 when cchMax is too small.
INT StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, INT cchMax) {
    // The buffer must hold 39 characters: a cchMax of 38 returns 0 and writes nothing.
    if (!lpsz || cchMax < INT(rechnova::kGuidTextChars + 1)) return 0;
    std::wstring text = rechnova::GuidToString(rguid);
    std::wmemcpy(lpsz, text.c_str(), text.size() + 1);
    return INT(text.size() + 1);
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (!lplpsz) return E_INVALIDARG;
    std::wstring text = rechnova::GuidToString(rclsid);
    // Allocated with CoTaskMemAlloc because the caller owns the text and frees it with
    // CoTaskMemFree.
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    *lplpsz = out;
    if (!out) return E_OUTOFMEMORY;
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    return S_OK;
}

}  // extern "C"

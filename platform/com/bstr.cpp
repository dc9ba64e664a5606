// BSTR, VARIANT subset, task memory and the text helpers of the COM substitute.
//
// A BSTR points at the first character of a block laid out as on Windows: a
// 32-bit byte count, the characters, a terminating null character. Null and
// empty strings stay distinct: SysAllocString(L"") gives a valid empty BSTR.
#include "internal.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPrefix = sizeof(UINT);
// The byte count must fit the 32-bit prefix.
constexpr UINT kMaxChars = (UINT_MAX - sizeof(OLECHAR)) / sizeof(OLECHAR);

UINT* PrefixOf(BSTR bstr) { return reinterpret_cast<UINT*>(reinterpret_cast<char*>(bstr) - kPrefix); }

}  // namespace

extern "C" {

BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch) {
    if (cch > kMaxChars) return nullptr;
    char* block = static_cast<char*>(std::malloc(kPrefix + (size_t(cch) + 1) * sizeof(OLECHAR)));
    if (!block) return nullptr;
    UINT bytes = cch * UINT(sizeof(OLECHAR));
    std::memcpy(block, &bytes, kPrefix);
    BSTR bstr = reinterpret_cast<BSTR>(block + kPrefix);
    if (pch)
        std::memcpy(bstr, pch, size_t(cch) * sizeof(OLECHAR));
    else
        std::memset(bstr, 0, size_t(cch) * sizeof(OLECHAR));
    bstr[cch] = L'\0';
    return bstr;
}

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    size_t len = std::wcslen(psz);
    if (len > kMaxChars) return nullptr;
    return SysAllocStringLen(psz, UINT(len));
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* pch, UINT cch) {
    if (!pbstr) return FALSE;
    // Allocate first: pch may point into the old string.
    BSTR fresh = SysAllocStringLen(pch, cch);
    if (!fresh) return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr) return FALSE;
    if (!psz) {
        SysFreeString(*pbstr);
        *pbstr = nullptr;
        return TRUE;
    }
    size_t len = std::wcslen(psz);
    if (len > kMaxChars) return FALSE;
    return SysReAllocStringLen(pbstr, psz, UINT(len));
}

void SysFreeString(BSTR bstr) {
    if (bstr) std::free(PrefixOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    UINT bytes;
    std::memcpy(&bytes, PrefixOf(bstr), kPrefix);
    return bytes;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / UINT(sizeof(OLECHAR)); }

// ---------------------------------------------------------------- VARIANT
void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg) return;
    std::memset(static_cast<void*>(pvarg), 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
}

static bool IsSupportedType(VARTYPE vt) {
    if (vt & VT_BYREF) {  // a reference to the caller's storage: copied and cleared as a pointer
        vt = VARTYPE(vt & ~VT_BYREF);
        if (vt == VT_VARIANT) return true;
        if (vt == VT_EMPTY || vt == VT_NULL) return false;
    }
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_UI1:
    case VT_UI4: case VT_I8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg) return E_INVALIDARG;
    if (!IsSupportedType(pvarg->vt)) return DISP_E_BADVARTYPE;
    switch (pvarg->vt) {
    case VT_BSTR:
        SysFreeString(pvarg->bstrVal);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (pvarg->punkVal) pvarg->punkVal->Release();
        break;
    default:
        break;
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    if (!IsSupportedType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) return hr;
    VARIANT copy = *pvargSrc;
    if (copy.vt == VT_BSTR && copy.bstrVal) {
        copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((copy.vt == VT_UNKNOWN || copy.vt == VT_DISPATCH) && copy.punkVal) {
        copy.punkVal->AddRef();
    }
    *pvargDest = copy;
    return S_OK;
}

// ---------------------------------------------------------------- task memory
void* CoTaskMemAlloc(size_t cb) { return std::malloc(cb ? cb : 1); }
void CoTaskMemFree(void* pv) { std::free(pv); }

}  // extern "C"

// ---------------------------------------------------------------- text helpers
namespace rechnova::detail {

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

std::wstring LowerCase(std::wstring text) {
    for (wchar_t& c : text) c = FoldCase(c);
    return text;
}

}  // namespace rechnova::detail

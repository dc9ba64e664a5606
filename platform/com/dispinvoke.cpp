// IDispatch's late binding over the type information: names to DISPIDs, and
// DISPPARAMS to the one-VARIANT-per-parameter call of a generated invoker.
#include <rechnova/dispinvoke.h>

#include <climits>
#include <new>
#include <vector>

namespace rechnova::dispatch {

namespace {

// Turns names into DISPIDs and an IDispatch call into one call of a generated invoker, both driven
// by the same slot table. DispatchGetIDsOfNames numbers parameters by position, and DispatchInvoke
// uses those numbers as indexes when it places named arguments. An invocation finds its slot, maps
// the caller's arguments to parameters, copies inputs into VARIANTs it owns, calls the invoker and
// then moves the outputs back. Names match without regard to ASCII case, and a null name matches
// nothing.
bool NameIs(std::string_view name, const OLECHAR* text) {
    if (!text) return false;
    size_t i = 0;
    for (; i < name.size(); ++i) {
        wchar_t a = text[i], b = wchar_t(static_cast<unsigned char>(name[i]));
        if (!a) return false;
        if (a >= L'A' && a <= L'Z') a = wchar_t(a - L'A' + L'a');
        if (b >= L'A' && b <= L'Z') b = wchar_t(b - L'A' + L'a');
        if (a != b) return false;
    }
    return text[i] == 0;
}

// Owns the call's VARIANTs: cleared whatever way the call ends.
struct Arguments {
    std::vector<VARIANT> values;
    explicit Arguments(size_t n) : values(n) {
        for (VARIANT& v : values) VariantInit(&v);
    }
    // Clears whatever is still held, so code that moves a value out must reset its source with
    // VariantInit; otherwise a BSTR or interface would be released twice.
    ~Arguments() {
        for (VARIANT& v : values) VariantClear(&v);
    }
};

// An [in] or [in,out] argument as the invoker's own copy (read through VT_BYREF).
HRESULT CopyIn(const VARIANT& given, VARIANT* own) {
    if (given.vt == (VT_BYREF | VT_VARIANT)) return given.pvarVal ? VariantCopy(own, given.pvarVal) : E_POINTER;
    // Stripping VT_BYREF gives the plain type, so VT_BYREF | VT_I4 arrives as a VT_I4 holding the
    // referenced number.
    if (given.vt & VT_BYREF) return VariantChangeType(own, &given, 0, VARTYPE(given.vt & ~VT_BYREF));
    return VariantCopy(own, &given);
}

// Writes an [out] value into the caller's VT_BYREF argument, converted to its type;
// an [in,out] argument's old BSTR or interface is released first.
HRESULT StoreOut(VARIANT& given, VARIANT& value, bool inOut) {
    if (!(given.vt & VT_BYREF)) return S_OK;  // not a reference: the caller does not want the value
    if (!given.byref) return E_POINTER;
    VARTYPE target = VARTYPE(given.vt & ~VT_BYREF);
    if (target == VT_VARIANT) {
        // Only an [in,out] target is cleared: an [out] one may be uninitialised, and clearing it
        // would release garbage.
        if (inOut) VariantClear(given.pvarVal);
        *given.pvarVal = value;
        // The caller now owns the contents; emptying the source keeps Arguments from releasing
        // them.
        VariantInit(&value);
        return S_OK;
    }
    VARIANT converted;
    VariantInit(&converted);
    // Converting into a temporary first leaves the caller's variable untouched when the conversion
    // fails.
    HRESULT hr = VariantChangeType(&converted, &value, 0, target);
    if (FAILED(hr)) return hr;
    // For strings and interfaces the pointer in the temporary passes to the caller, which is why
    // those cases do not clear it.
    switch (target) {
    case VT_I2: *given.piVal = converted.iVal; break;
    case VT_I4: *given.plVal = converted.lVal; break;
    case VT_R8: *given.pdblVal = converted.dblVal; break;
    case VT_DATE: *given.pdate = converted.date; break;
    case VT_BOOL: *given.pboolVal = converted.boolVal; break;
    case VT_BSTR:
        if (inOut) SysFreeString(*given.pbstrVal);
        *given.pbstrVal = converted.bstrVal;
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (inOut && *given.ppunkVal) (*given.ppunkVal)->Release();
        *given.ppunkVal = converted.punkVal;
        break;
    default:
        // The conversion worked but there is no way to store this type, so the temporary's
        // contents are released here.
        VariantClear(&converted);
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

// Consumes the thread's error record: GetErrorInfo hands over its reference, so it is released
// here, and the two strings pass to whoever receives the EXCEPINFO. With no record, only scode is
// set.
void FillExcepInfo(EXCEPINFO* info, HRESULT hr) {
    *info = EXCEPINFO{};
    info->scode = hr;
    IErrorInfo* error = nullptr;
    if (GetErrorInfo(0, &error) == S_OK && error) {
        error->GetSource(&info->bstrSource);
        error->GetDescription(&info->bstrDescription);
        error->Release();
    }
}

}  // namespace

// The kind is part of the key because a property's get and put can share a DISPID. The result
// points into info.slots, which DispatchInvoke relies on to compute the slot's index.
const typeinfo::Slot* FindSlot(const typeinfo::Interface& info, DISPID dispid, SlotKind kind) {
    for (const typeinfo::Slot& s : info.slots)
        if (s.dispid == dispid && s.kind == kind) return &s;
    return nullptr;
}

HRESULT DispatchGetIDsOfNames(const typeinfo::Interface& info, REFIID riid, LPOLESTR* names, UINT count,
                              DISPID* ids) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (count == 0) return S_OK;
    if (!names || !ids) return E_POINTER;
    // Filled in advance so that names which are not found report DISPID_UNKNOWN.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    // The member: a method, or a property whose get (else put) gives the parameter names.
    const typeinfo::Slot* member = nullptr;
    for (const typeinfo::Slot& s : info.slots) {
        if (!NameIs(s.name, names[0])) continue;
        // The first match stays, except that a put gives way to a later slot of another kind.
        if (!member || (member->kind == SlotKind::PropPut && s.kind != SlotKind::PropPut)) member = &s;
    }
    if (!member) return DISP_E_UNKNOWNNAME;
    ids[0] = member->dispid;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
        // A parameter's DISPID is its zero-based position, so the second parameter gets 1.
        for (size_t k = 0; k < member->params.size(); ++k)
            if (NameIs(member->params[k].name, names[i])) ids[i] = static_cast<DISPID>(k);
        // One unknown parameter name fails the call, but the remaining names are still resolved.
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT DispatchInvoke(const typeinfo::Interface& info, SlotCall call, void* iface, DISPID dispid, REFIID riid,
                       WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!params) params = &none;
    // Checked before the subtraction below, which would wrap around if there were more named
    // arguments than arguments.
    if (params->cNamedArgs > params->cArgs || (params->cArgs && !params->rgvarg) ||
        (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;

    const typeinfo::Slot* slot = nullptr;
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        slot = FindSlot(info, dispid, SlotKind::PropPut);
    } else {
        // A caller may set both flags when it cannot tell a method from a property read; the
        // method is tried first.
        if (flags & DISPATCH_METHOD) slot = FindSlot(info, dispid, SlotKind::Method);
        if (!slot && (flags & DISPATCH_PROPERTYGET)) slot = FindSlot(info, dispid, SlotKind::PropGet);
    }
    if (!slot) return DISP_E_MEMBERNOTFOUND;

    try {
        const size_t n = slot->params.size();
        const UINT positional = params->cArgs - params->cNamedArgs;
        // The caller's argument of each parameter, and its index in rgvarg.
        std::vector<VARIANT*> given(n, nullptr);
        std::vector<UINT> where(n, UINT_MAX);
        // Positional arguments stand in reverse order after the named ones. With three arguments,
        // one of them named, parameter 0 comes from rgvarg[2], parameter 1 from rgvarg[1], and
        // rgvarg[0] is the named one.
        for (UINT k = 0; k < positional; ++k) {
            // The return value goes through result, so a positional argument that reaches its
            // parameter is one too many.
            if (k >= n || slot->params[k].direction == Direction::OutRetval) return DISP_E_BADPARAMCOUNT;
            where[k] = params->cArgs - 1 - k;
            given[k] = &params->rgvarg[where[k]];
        }
        for (UINT i = 0; i < params->cNamedArgs; ++i) {
            DISPID id = params->rgdispidNamedArgs[i];
            size_t k = SIZE_MAX;
            if (id == DISPID_PROPERTYPUT && slot->kind == SlotKind::PropPut && n > 0) {
                k = n - 1;  // the new value is the put's last parameter
            } else if (id >= 0 && static_cast<size_t>(id) < n && slot->params[id].direction != Direction::OutRetval) {
                k = static_cast<size_t>(id);
            }
            // Also refuses a parameter given twice, whether by position and name or by two names.
            if (k == SIZE_MAX || given[k]) return ArgumentFailure(DISP_E_PARAMNOTFOUND, i, argErr);
            where[k] = i;
            given[k] = &params->rgvarg[i];
        }

        Arguments args(n);
        for (size_t k = 0; k < n; ++k) {
            Direction d = slot->params[k].direction;
            if (d != Direction::In && d != Direction::InOut) continue;
            // Inputs are required; an [out] parameter may be left out, and its value is then
            // dropped.
            if (!given[k]) return DISP_E_BADPARAMCOUNT;
            if (HRESULT hr = CopyIn(*given[k], &args.values[k]); FAILED(hr))
                return ArgumentFailure(hr, where[k], argErr);
        }

        UINT failedParam = UINT_MAX;
        // The invoker identifies the method by its index in info.slots, and failedParam stays
        // UINT_MAX unless it blames a parameter.
        HRESULT hr = call(iface, static_cast<size_t>(slot - info.slots.data()), args.values, &failedParam);
        // The invoker counts parameters, while the caller expects an index in rgvarg; where
        // translates. Nothing is written back on this path.
        if (failedParam != UINT_MAX) return ArgumentFailure(hr, where[failedParam], argErr);

        // Runs even when hr is a failure, so outputs reach the caller before the error is
        // reported.
        for (size_t k = 0; k < n; ++k) {
            Direction d = slot->params[k].direction;
            if (d == Direction::OutRetval) {
                if (result) {
                    // The old contents are released first, so the caller must pass an initialised
                    // VARIANT.
                    VariantClear(result);
                    *result = args.values[k];
                    VariantInit(&args.values[k]);
                }
            } else if (d != Direction::In && given[k]) {
                if (HRESULT stored = StoreOut(*given[k], args.values[k], d == Direction::InOut); FAILED(stored))
                    return ArgumentFailure(stored, where[k], argErr);
            }
        }
        // Without an EXCEPINFO to fill, the member's own failure code is returned instead of
        // DISP_E_EXCEPTION.
        if (FAILED(hr) && excepInfo) {
            FillExcepInfo(excepInfo, hr);
            return DISP_E_EXCEPTION;
        }
        return hr;
    } catch (const std::bad_alloc&) {
        // Keeps an allocation failure in the vectors from leaving a COM call as a C++ exception.
        return E_OUTOFMEMORY;
    }
}

}  // namespace rechnova::dispatch

// Late binding over the type information that tools/idlc generates.
//
// A generated invoker (<rechnova/<Library>_invoker.h>) calls a member of an
// interface by its slot with one VARIANT per parameter, in declaration order:
// [in] and [in,out] arguments are converted to the parameter's kind
// (VariantChangeType), the member is called with typed arguments, and [out],
// [in,out] and [out,retval] values come back in the same VARIANTs (VT_BSTR,
// VT_I4 for long and enumerations, VT_R8, VT_DATE, VT_BOOL, VT_DISPATCH; the
// VARIANT then owns the value). IDispatch::Invoke, the REST dispatch and the
// cross-process stubs all call members this way:
//
//   std::vector<VARIANT> args(slot.params.size());     // VariantInit'ed, inputs filled
//   HRESULT hr = rechnova::dispatch::Invoke(pManager, 1, SlotKind::Method, args);
//   ... args[i] holds the out values; VariantClear each afterwards.
//
// IDispatchInvokeImpl<I> is IDispatch for a dual interface I with a generated
// invoker: GetIDsOfNames (member names and parameter names, without case) and
// Invoke (positional and named arguments; VT_BYREF arguments receive [out]
// values; a failed HRESULT becomes DISP_E_EXCEPTION with the thread's error
// information in EXCEPINFO). GetTypeInfoCount answers 0: there are no
// ITypeInfo objects.
#pragma once

#include <rechnova/com.h>
#include <rechnova/comobj.h>
#include <rechnova/typeinfo.h>

#include <cstddef>
#include <span>

namespace rechnova::dispatch {

using typeinfo::BaseType;
using typeinfo::Direction;
using typeinfo::SlotKind;

// The VARIANT type that carries a parameter kind.
constexpr VARTYPE VariantTypeOf(BaseType base) {
    switch (base) {
    case BaseType::Bstr: return VT_BSTR;
    case BaseType::Long:
    case BaseType::Enum: return VT_I4;
    case BaseType::Double: return VT_R8;
    case BaseType::Date: return VT_DATE;
    case BaseType::VariantBool: return VT_BOOL;
    case BaseType::Interface: return VT_DISPATCH;
    }
    return VT_EMPTY;
}

// A parameter's value while an invoker calls the member (T is the parameter's C++
// type without the [out] pointer; Iid the interface's IID for interface kinds).
// Load converts an argument into it; Store moves it into an argument. What it
// still owns (a BSTR, an interface reference) is freed with it.
template <BaseType B, class T, const IID* Iid = nullptr>
class Value {
public:
    T value{};

    Value() = default;
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    ~Value() { Free(); }

    HRESULT Load(const VARIANT& arg) {
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = VariantChangeType(&v, &arg, 0, B == BaseType::Interface ? VARTYPE(VT_UNKNOWN) : VariantTypeOf(B));
        if (FAILED(hr)) return hr;
        Free();
        if constexpr (B == BaseType::Bstr) {
            value = v.bstrVal;
        } else if constexpr (B == BaseType::Long || B == BaseType::Enum) {
            value = static_cast<T>(v.lVal);
        } else if constexpr (B == BaseType::Double) {
            value = v.dblVal;
        } else if constexpr (B == BaseType::Date) {
            value = v.date;
        } else if constexpr (B == BaseType::VariantBool) {
            value = v.boolVal;
        } else {
            if (v.punkVal) {
                hr = v.punkVal->QueryInterface(*Iid, reinterpret_cast<void**>(&value));
                v.punkVal->Release();
                if (FAILED(hr)) {
                    value = nullptr;
                    return DISP_E_TYPEMISMATCH;
                }
            }
        }
        return S_OK;
    }

    void Store(VARIANT& arg) {
        VariantClear(&arg);
        arg.vt = VariantTypeOf(B);
        if constexpr (B == BaseType::Bstr) {
            arg.bstrVal = value;
            value = nullptr;
        } else if constexpr (B == BaseType::Long || B == BaseType::Enum) {
            arg.lVal = static_cast<LONG>(value);
        } else if constexpr (B == BaseType::Double) {
            arg.dblVal = value;
        } else if constexpr (B == BaseType::Date) {
            arg.date = value;
        } else if constexpr (B == BaseType::VariantBool) {
            arg.boolVal = value;
        } else {
            arg.pdispVal = value;
            value = nullptr;
        }
    }

private:
    void Free() {
        if constexpr (B == BaseType::Bstr) {
            SysFreeString(value);
            value = nullptr;
        } else if constexpr (B == BaseType::Interface) {
            if (value) value->Release();
            value = nullptr;
        }
    }
};

// A failed conversion of argument `index`: tells the caller which one.
inline HRESULT ArgumentFailure(HRESULT hr, size_t index, UINT* argErr) {
    if (argErr) *argErr = static_cast<UINT>(index);
    return hr;
}

// What a generated invoker declares for each interface I (specialised in <rechnova/<Library>_invoker.h>):
//   static const typeinfo::Interface& Info();
//   static HRESULT InvokeSlot(I* iface, size_t slot, std::span<VARIANT> args, UINT* argErr);
// InvokeSlot answers DISP_E_BADPARAMCOUNT when args does not hold one VARIANT per
// parameter, DISP_E_BADINDEX for an unknown slot, a conversion's failure with
// *argErr set to the parameter's index, or the member's HRESULT.
template <class I>
struct InterfaceTraits;

// The slot of a member by DISPID and kind; null when there is none.
const typeinfo::Slot* FindSlot(const typeinfo::Interface& info, DISPID dispid, SlotKind kind);

// Calls the member `dispid` of kind `kind` of iface with one VARIANT per
// parameter (see above). DISP_E_MEMBERNOTFOUND when there is no such member.
template <class I>
HRESULT Invoke(I* iface, DISPID dispid, SlotKind kind, std::span<VARIANT> args, UINT* argErr = nullptr) {
    if (!iface) return E_POINTER;
    const typeinfo::Interface& info = InterfaceTraits<I>::Info();
    const typeinfo::Slot* slot = FindSlot(info, dispid, kind);
    if (!slot) return DISP_E_MEMBERNOTFOUND;
    return InterfaceTraits<I>::InvokeSlot(iface, static_cast<size_t>(slot - info.slots.data()), args, argErr);
}

// The typed call of one slot, with the interface pointer as void*.
using SlotCall = HRESULT (*)(void* iface, size_t slot, std::span<VARIANT> args, UINT* argErr);

// IDispatch::GetIDsOfNames and IDispatch::Invoke over the type information of one interface.
HRESULT DispatchGetIDsOfNames(const typeinfo::Interface& info, REFIID riid, LPOLESTR* names, UINT count,
                              DISPID* ids);
HRESULT DispatchInvoke(const typeinfo::Interface& info, SlotCall call, void* iface, DISPID dispid, REFIID riid,
                       WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr);

// IDispatch of a dual interface I that has a generated invoker (no ITypeInfo
// objects, as IDispatchImpl; late binding through the invoker).
template <class I>
class IDispatchInvokeImpl : public IDispatchImpl<I> {
public:
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return DispatchGetIDsOfNames(InterfaceTraits<I>::Info(), riid, names, count, ids);
    }
    HRESULT Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excepInfo, UINT* argErr) override {
        return DispatchInvoke(InterfaceTraits<I>::Info(), &CallSlot, static_cast<I*>(this), dispid, riid, flags,
                              params, result, excepInfo, argErr);
    }

private:
    static HRESULT CallSlot(void* iface, size_t slot, std::span<VARIANT> args, UINT* argErr) {
        return InterfaceTraits<I>::InvokeSlot(static_cast<I*>(iface), slot, args, argErr);
    }
};

}  // namespace rechnova::dispatch

// CKinds: the object behind the test interface IKinds (RpcTest.idl), served
// by the local-server tests and the socket protocol's fuzz target, and passed
// back to them for callbacks.
#pragma once

#include <rechnova/RpcTest.h>
#include <rechnova/comobj.h>
#include <rechnova/comptr.h>

#include <algorithm>
#include <chrono>
#include <thread>

// The object behind the interface, in the server and (for callbacks) in the client.
class CKinds : public rechnova::CComObjectRootEx<rechnova::CComSingleThreadModel>,
               public rechnova::IDispatchImpl<IKinds>,
               public rechnova::ISupportErrorInfoImpl<&IID_IKinds> {
public:
    BEGIN_COM_MAP(CKinds)
        COM_INTERFACE_ENTRY(IKinds)
        COM_INTERFACE_ENTRY(IDispatch)
        COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    // A caller may pass null for any [out] pointer: E_POINTER then, as the engine's objects answer.
    HRESULT EchoText(BSTR in, BSTR* out, VARIANT_BOOL* wasNull) override {
        if (!out || !wasNull) return E_POINTER;
        *out = in ? SysAllocStringLen(in, SysStringLen(in)) : nullptr;
        *wasNull = in ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    HRESULT EchoValues(LONG l, KindType e, double d, DATE dt, VARIANT_BOOL b, LONG* pl, KindType* pe, double* pd,
                       DATE* pdt, VARIANT_BOOL* pb) override {
        if (!pl || !pe || !pd || !pdt || !pb) return E_POINTER;
        *pl = l;
        *pe = e;
        *pd = d;
        *pdt = dt;
        *pb = b;  // exactly as it came: 1 is no VARIANT_TRUE
        return S_OK;
    }
    HRESULT Bump(LONG* value, VARIANT_BOOL* status) override {
        if (!value || !status) return E_POINTER;
        *value += 1;
        *status = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT Answer(LONG result, BSTR error, VARIANT_BOOL* status) override {
        if (!status) return E_POINTER;
        *status = result == 0 ? VARIANT_TRUE : VARIANT_FALSE;
        if (result < 0) {
            ICreateErrorInfo* create = nullptr;
            CreateErrorInfo(&create);
            create->SetDescription(error);
            create->SetGUID(IID_IKinds);
            create->SetSource(const_cast<wchar_t*>(L"RpcTest.Kinds"));
            rechnova::ComPtr<IErrorInfo> info;
            create->QueryInterface(IID_IErrorInfo, info.put_void());
            SetErrorInfo(0, info.get());
            create->Release();
        }
        return result;
    }
    HRESULT GetSelf(VARIANT_BOOL fail, IKinds** self, VARIANT_BOOL* status) override {
        if (!self || !status) return E_POINTER;
        *status = fail ? VARIANT_FALSE : VARIANT_TRUE;
        if (fail) return E_FAIL;
        return static_cast<IKinds*>(this)->QueryInterface(IID_IKinds, reinterpret_cast<void**>(self));
    }
    HRESULT IsSelf(IKinds* other, VARIANT_BOOL* self) override {
        if (!self) return E_POINTER;
        *self = other == static_cast<IKinds*>(this) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT CallBack(IKinds* other, BSTR text, BSTR* echo, VARIANT_BOOL* status) override {
        if (!other) return E_POINTER;
        return other->EchoText(text, echo, status);
    }
    HRESULT get_LiveObjects(LONG* value) override {
        if (!value) return E_POINTER;
        *value = rechnova::LiveObjectCount();
        return S_OK;
    }
    // A call that runs long, as one that opens a dialog: sleeps for the time
    // asked (at most s_mostHoldMs).
    HRESULT Hold(LONG milliseconds, VARIANT_BOOL* status) override {
        if (!status) return E_POINTER;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<LONG>(milliseconds, 0, s_mostHoldMs)));
        *status = VARIANT_TRUE;
        return S_OK;
    }

    // A call that works long: computes for the time asked (at most s_mostHoldMs).
    HRESULT Spin(LONG milliseconds, VARIANT_BOOL* status) override {
        if (!status) return E_POINTER;
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(std::clamp<LONG>(milliseconds, 0, s_mostHoldMs));
        volatile unsigned sum = 0;
        while (std::chrono::steady_clock::now() < until)
            for (unsigned i = 0; i < 1000; ++i) sum = sum + i;
        *status = VARIANT_TRUE;
        return S_OK;
    }

    static inline LONG s_mostHoldMs = 10000;  // set before the server serves
};
